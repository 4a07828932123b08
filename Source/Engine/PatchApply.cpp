// Patch application by transform type.
#include "Engine/PatchApply.h"

#include <cstring>
#include <memory>
#include <string>

#include "Engine/InstallerOgg.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Patch.h"

namespace {

using Tessaril::Patch::Patch;

// Null bytes give a null patch without calling the library. The returned pointer owns the patch,
// so callers need no cleanup on their early returns.
std::unique_ptr<Patch> Open(const uint8_t* bytes, uint32_t length) {
  return std::unique_ptr<Patch>(bytes ? Tessaril::Patch::OpenPatch(bytes, length) : nullptr);
}

// "{ErrorApplyingPatch%s} " for the patch followed by the detail.
InstallerStatus PatchError(const char* patchName, const ByteString& detail) {
  // The patch name becomes part of the symbol's name: "Data" gives "{ErrorApplyingPatchData}", and
  // a null name gives "{ErrorApplyingPatch}".
  ByteString message = FormatLocalized("{ErrorApplyingPatch%s} ", patchName ? patchName : "");
  message += detail;
  return InstallerStatus::ErrorWithAction(message, Action(kActionFile, ""));
}

}  // namespace

namespace VNUpdate {

InstallerStatus ApplyPatchData(const char* patchName, const uint8_t* oldBytes, uint32_t oldLength,
                               const uint8_t* patchBytes, uint32_t patchLength, ByteBuffer& result) {
  return ApplyPatchOrCopy(patchName, oldBytes, oldLength, patchBytes, patchLength, result);
}

InstallerStatus ApplyPatchOrCopy(const char* patchName, const uint8_t* oldBytes, uint32_t oldLength,
                                 const uint8_t* patchBytes, uint32_t patchLength, ByteBuffer& result) {
  const std::unique_ptr<Patch> patch = Open(patchBytes, patchLength);
  // Data that does not open as a patch is taken as the complete new file and copied; the old bytes
  // play no part.
  if (!patch) {
    if (!result.Resize(patchLength)) return PatchError(patchName, "(Out of memory.) (VNUpdate::ApplyPatchOrCopy)");
    // The guard allows a null pointer with length 0, which yields an empty result.
    if (patchLength) std::memcpy(result.Data(), patchBytes, patchLength);
    return InstallerStatus();
  }
  const uint32_t targetSize = patch->GetTargetSize();
  // The buffer must have its final size before PTCApply, because the BSDiff and copy transforms
  // take the output length from result.Count().
  if (!result.Resize(0) || !result.Resize(targetSize))
    return PatchError(patchName, "(Out of memory.) (VNUpdate::ApplyPatchOrCopy)");
  // An empty target is finished here, whatever the transform type and without verifying the old
  // bytes.
  if (targetSize == 0) return InstallerStatus();
  return PTCApply(patchName, patch.get(), result, oldBytes, oldLength);
}

InstallerStatus PTCApply(const char* patchName, Patch* patch, ByteBuffer& result, const uint8_t* oldBytes,
                         uint32_t oldLength) {
  const uint32_t tag = patch->GetTransformType();
  switch (tag) {
    case Tessaril::Patch::kTagBSDiffPacked:
    case Tessaril::Patch::kTagBSDiff:
    case Tessaril::Patch::kTagCopyUnpacked:
      return ApplyBSDiffPatch(patchName, patch, result, oldBytes, oldLength);
    case Tessaril::Patch::kTagCopyOgg:
      return ApplyOggTransform(patch, result);
    case Tessaril::Patch::kTagCopy:
      return ApplyCopyTransform(patchName, patch, result);
    default:
      return PatchError(patchName, FormatLocalized("(Unknown patch type: %d.) {ContactTechSupport} (VNUpdate::PTCApply)",
                                                   static_cast<int>(static_cast<int32_t>(tag))));
  }
}

InstallerStatus ApplyBSDiffPatch(const char* patchName, Patch* patch, ByteBuffer& result, const uint8_t* oldBytes,
                                 uint32_t oldLength) {
  std::string verifyText;
  // Verify runs against the old bytes first, and Apply only if it succeeds. When Verify fails, its
  // text leads the error detail.
  if (patch->Verify(oldBytes, oldLength, &verifyText)) {
    if (patch->Apply(oldBytes, oldLength, result.Data(), result.Count())) return InstallerStatus();
    // The failure is now Apply's, so text left by a successful Verify must not appear in the
    // message.
    verifyText.clear();
  }
  ByteString detail(verifyText.c_str());
  detail += FormatLocalized("(PTCApply_BSDiff failed.) {ContactTechSupport} (VNUpdate::PTCApply)");
  return PatchError(patchName, detail);
}

InstallerStatus ApplyOggTransform(Patch* patch, ByteBuffer& result) {
  uint32_t length = 0;
  const uint8_t* data = patch->GetTransformData(&length);
  // With null data the length is passed as 0, whatever GetTransformData stored. The decompressor's
  // status is returned as it is, without the patch name.
  return InstallerDecompressOgg(data, data ? length : 0, result);
}

InstallerStatus ApplyCopyTransform(const char* patchName, Patch* patch, ByteBuffer& result) {
  uint32_t length = 0;
  const uint8_t* data = patch->GetTransformData(&length);
  // The copy takes the whole target: shorter data would be read past its end.
  if (!data || length < result.Count())
    return PatchError(patchName, FormatLocalized("(Copy data is shorter than the file.) {ContactTechSupport} "
                                                 "(VNUpdate::ApplyCopyTransform)"));
  // Longer data is accepted and its tail ignored: for a target of 100 bytes, 120 bytes of data
  // supply the first 100, while 80 are refused above.
  if (result.Count()) std::memcpy(result.Data(), data, result.Count());
  return InstallerStatus();
}

}  // namespace VNUpdate

// Tells whether applying these bytes uses the old file. It must agree with ApplyPatchOrCopy and
// PTCApply: plain data and the copy and Ogg transforms do without it. Other types, unknown ones
// included, answer true; kTagCopyUnpacked is among them because it goes through Verify on the old
// bytes.
bool PatchNeedsSource(const uint8_t* bytes, uint32_t length) {
  const std::unique_ptr<Patch> patch = Open(bytes, length);
  if (!patch) return false;
  const uint32_t tag = patch->GetTransformType();
  return tag != Tessaril::Patch::kTagCopy && tag != Tessaril::Patch::kTagCopyOgg;
}
