// Patch application: an old file and one patch, both in memory, give the new
// file. The patch's transform decides how: BSDiff data applied by the patch
// library, Ogg Vorbis data decoded to WAV, or the new file itself. Every
// failure is a status that names the patch. Bytes that are no patch at all
// are the new file as they stand.
#pragma once

#include <cstdint>

#include "Engine/InstallerFile.h"
#include "Engine/InstallerStatus.h"

namespace Tessaril {
namespace Patch {
class Patch;
}  // namespace Patch
}  // namespace Tessaril

namespace VNUpdate {

/// ApplyPatchOrCopy.
InstallerStatus ApplyPatchData(const char* patchName, const uint8_t* oldBytes, uint32_t oldLength,
                               const uint8_t* patchBytes, uint32_t patchLength, ByteBuffer& result);
/// Opens the patch bytes: no patch, the bytes are the new file; a patch of
/// target size 0, an empty file; otherwise `result` is sized to the target
/// and filled by PTCApply. The old bytes are never changed.
InstallerStatus ApplyPatchOrCopy(const char* patchName, const uint8_t* oldBytes, uint32_t oldLength,
                                 const uint8_t* patchBytes, uint32_t patchLength, ByteBuffer& result);
/// By transform: BSD0, BSDP and COUP through ApplyBSDiffPatch, CPOG through
/// ApplyOggTransform, COPY through ApplyCopyTransform; any other is an error.
/// `result` holds the target size.
InstallerStatus PTCApply(const char* patchName, Tessaril::Patch::Patch* patch, ByteBuffer& result,
                         const uint8_t* oldBytes, uint32_t oldLength);
/// Verifies the old bytes against the patch, then applies it into `result`.
InstallerStatus ApplyBSDiffPatch(const char* patchName, Tessaril::Patch::Patch* patch, ByteBuffer& result,
                                 const uint8_t* oldBytes, uint32_t oldLength);
/// The transform data is Ogg Vorbis: `result` becomes its WAV image.
InstallerStatus ApplyOggTransform(Tessaril::Patch::Patch* patch, ByteBuffer& result);
/// The transform data is the new file: copies the target size from it. Data
/// shorter than the target size is refused.
InstallerStatus ApplyCopyTransform(const char* patchName, Tessaril::Patch::Patch* patch, ByteBuffer& result);

}  // namespace VNUpdate

/// True when the bytes open as a patch whose transform needs the old file
/// (any but COPY and CPOG); false for every other input.
bool PatchNeedsSource(const uint8_t* bytes, uint32_t length);
