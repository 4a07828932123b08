// The defaults of a repack target.
#include "Engine/RepackTarget.h"

uint32_t RepackTarget::SelectCompression(const char*, uint32_t flags) { return flags; }

InstallerStatus RepackTarget::OpenCompressor(uint32_t, uint32_t, HZFile** out) {
  if (out) *out = nullptr;
  return InstallerStatus::Error("Current target is not an KVX archive. (RepackTarget::OpenCompressor)");
}
