#pragma once

// Prints the copyright banner for -h: a fixed text, the build year, a second
// fixed text. The texts are kept scrambled in the binary so that they cannot
// be patched with a plain string search.
void UPDTBannerPrint(const char* buildDate);

// Prints the usage text of -h.
void UPDTUsagePrint();
