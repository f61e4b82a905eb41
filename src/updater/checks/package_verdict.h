// The verdict of the -p mode: may the update go ahead, go ahead after the user
// has been told something, or not at all. The explanation, in the user's
// language, goes to the verdict file for the update service to show.
#pragma once

#include "updater/runtime/settings.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char kVerdictPath[] = "/tmp/customized_reason";

// 0 when there is nothing to tell; 62 when the verdict file holds a verdict or
// the check itself failed. Reads the program path and the language of the run
// settings. A passive node of a high-availability pair answers 0 at once and
// leaves the verdict file alone.
int CheckPackageSizeFullVolume(const RunSettings& settings);

// The release an old installed system must install first, by its combined
// version and build number.
const char* RequiredReleaseLabel(int combined, int buildNumber);

// Copies `tmpl` into `out` (cut to `size`) with its first "%s" replaced by
// `value`. The template comes with the package: any other '%' is kept as text.
void FillTemplate(const char* tmpl, const char* value, char* out, size_t size);

// "<program dir>/texts/<language>/strings" into `out` (cut to `size`). False
// when the language could name something outside the texts folder (empty, "/"
// in it, "." or "..") or the path does not fit.
bool StringsFilePath(const char* programDir, const char* language, char* out, size_t size);

// True when the first part of a "Ledgerly" version text reads as the major
// version 1 or 2, the releases that must move to the newer one. False for a
// text that does not start with a number.
bool LedgerlyMajorIsOld(const char* firstPart);
