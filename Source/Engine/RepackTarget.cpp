// The defaults of a repack target: success for the steps a target may leave
// alone, and the refusals of what only archive targets can do.
#include "Engine/RepackTarget.h"

namespace {

// Callers pass only the bare method name, which ends the message: "DoKVXCopy" gives
// "(RepackTarget::DoKVXCopy)", so the text tells which call reached a target that has no archive.
InstallerStatus NotAnArchive(const char* method) {
  return InstallerStatus::Error(FormatString("Current target is not an KVX archive. (RepackTarget::%s)", method));
}

}  // namespace

InstallerStatus RepackTarget::ConflictCheck(const char*, uint32_t) { return InstallerStatus(); }
InstallerStatus RepackTarget::ConflictCheckContainer() { return InstallerStatus(); }
// The flags come back unchanged, so a target adds no compression of its own unless it overrides
// this, as KVXTarget does to set its compression flag.
uint32_t RepackTarget::SelectCompression(const char*, uint32_t flags) { return flags; }
InstallerStatus RepackTarget::SpareHookA(uint32_t, uint32_t, uint32_t, uint32_t) { return InstallerStatus(); }
InstallerStatus RepackTarget::Preflight(const char*) { return InstallerStatus(); }
InstallerStatus RepackTarget::Postflight(const char*) { return InstallerStatus(); }
InstallerStatus RepackTarget::ReleaseTarget() { return InstallerStatus(); }

InstallerStatus RepackTarget::OpenCompressor(uint32_t, uint32_t, HZFile** out) {
  // Cleared before the refusal, so that a caller who looks at the handle despite the error finds
  // null; a null `out` is accepted.
  if (out) *out = nullptr;
  return NotAnArchive("OpenCompressor");
}

InstallerStatus RepackTarget::DoKVXCopy(KVXFile&, const char*) { return NotAnArchive("DoKVXCopy"); }

InstallerStatus RepackTarget::GetKVXArchive(HZArchive* out) {
  if (out) *out = HZArchive();
  return NotAnArchive("GetKVXArchive");
}

InstallerStatus RepackTarget::SetKVXVersion(uint32_t) {
  return InstallerStatus::Error("Current target is not a streamed KVX archive. (RepackTarget::SetKVXVersion)");
}

InstallerStatus RepackTarget::SetBitField(uint32_t, uint32_t, uint32_t, uint32_t) {
  return InstallerStatus::Error("Current target does not support BitFields. (RepackTarget::SetBitField)");
}

ByteString RepackTarget::GetPlannedPath(const char*) { return ByteString(); }
ByteString RepackTarget::GetFillablePath(const char*) { return ByteString(); }

// False means the output was not taken and nothing was counted; FileTarget overrides this and
// returns true once the sizes are in the installer's totals.
bool RepackTarget::TakeFilledOutput(const char*, uint32_t, const char*, bool) { return false; }

InstallerStatus RepackTarget::TakeFilledBytes(HZFile*, uint32_t) {
  return InstallerStatus::Error("Current target writes its outputs itself. (RepackTarget::TakeFilledBytes)");
}
