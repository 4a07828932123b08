// Internal to the archive I/O layers: the one platform query they need.
#pragma once

#include <cstdint>

/// Bytes per sector of the volume that holds `path`, for the unbuffered
/// layer's alignment; 0 when it cannot be read. Bodies:
/// ZFileSectorSize_Win32.cpp and macos/Packages/Kavex/ZFileSectorSize_MacOSX.cpp.
uint32_t ZFileQueryVolumeSectorSize(const char* path);
