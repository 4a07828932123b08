// The reader of the older installer's uninstall log on hostile bytes: it
// never reads past the log, and what it keeps are texts the import can write
// (not empty, at most the longest string, no control characters).
#include <cstdint>

#include "../tests/Support/OldLogMemoryInput.h"
#include "Engine/OldInstallation.h"
#include "FuzzInput.h"

namespace {

void CheckText(const ByteString& text) {
  if (text.empty() || text.size() > kOldLogMaxString) fuzz::Fail();
  for (const char c : text)
    if (static_cast<uint8_t>(c) < 0x20) fuzz::Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the input's size, so that an over-read shows.
  std::vector<uint8_t> bytes = fuzz::Block(size);
  if (size > 0) std::memcpy(bytes.data(), data, size);
  TestSupport::OldLogMemoryInput input(bytes.data(), size);
  OldUninstallLog log;
  const InstallerStatus status = ReadOldUninstallLog(input, static_cast<uint32_t>(size), "GIIUnin.dat", log);
  if (status.IsFatal()) return 0;
  if (input.Position() != size) fuzz::Fail();
  for (const ByteString& path : log.files) CheckText(path);
  for (const ByteString& path : log.folders) CheckText(path);
  for (const OldLogRegistryValue& value : log.registry) {
    CheckText(value.first);
    CheckText(value.second);
  }
  return 0;
}
