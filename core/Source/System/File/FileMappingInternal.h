// Inside file mappings: what the generic half (FileMapping.cpp) asks of the
// platform bodies (macos/System/FileMapping_MacOSX.cpp, FileMapping_Win32.cpp).
#pragma once

#include <cstdint>

#include "Tessaril/FileMapping.h"

namespace Tessaril {
namespace File {

/// Fills `mapping` (zeroed; offset and size set, checked against the file)
/// with a mapping of the handle's file. False, with the error context set,
/// when the volume is refused or the system cannot map it; nothing is left
/// mapped then.
[[nodiscard]] bool MapFileRegion(FileHandle* handle, uint32_t advice, FileMapping* mapping);
/// Undoes MapFileRegion.
void UnmapFileRegion(FileMapping* mapping);
/// The system's advice for bytes of the mapped region.
void AdviseFileRegion(FileMapping* mapping, const uint8_t* start, uint64_t size, uint32_t advice);
/// The identity and size of the handle's file now; false when it cannot be read.
[[nodiscard]] bool GetFileIdentity(FileHandle* handle, uint64_t id[2], uint64_t* size);
/// Whether the file of the handle the mapping was made through still holds
/// the mapped range (it may have been shrunk meanwhile where the system allows it).
[[nodiscard]] bool MappedRangeStands(FileHandle* handle, const FileMapping* mapping);

}  // namespace File
}  // namespace Tessaril
