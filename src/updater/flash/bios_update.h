// The hardware version and the BIOS flash with the vendor's tool.
#pragma once

#include <cstddef>

// First line of the kernel's hardware version (at most size - 1 characters),
// cut at the first "-j"; the newline stays unless the cut removed it.
// 0, or -1 (no buffer, file not readable, no line).
int GetHwVersion(char* buffer, std::size_t size);

// The current BIOS version number (0 to 100) or -1.
int GetBiosVersion();
// The number after the first three characters of a BIOS version line, 0 to
// 100, or -1 (nothing after the prefix, or out of range).
int ParseBiosVersion(const char* line);

// Flashes "bios.ROM" of the working directory when the hardware needs it.
// 0 (flashed, or nothing to do) or -1; the caller logs "fail to upgrade BIOS".
int UpdateBios();

struct utsname;
// UpdateBios for the kernel `kernel` identifies (null: its identification
// could not be read). UpdateBios passes the running kernel's; the kernel
// release decides only whether the prebuilt module may be installed.
int UpdateBiosOnKernel(const utsname* kernel);
