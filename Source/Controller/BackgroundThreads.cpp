// The user-interface-data unpacker and the install-CD sets it unpacks.
#include "Controller/BackgroundThreads.h"

#include <atomic>

#include "Controller/FrontEnd.h"
#include "Controller/PageRuntime.h"
#include "Controller/InstallerEngine.h"
#include "Engine/ResourceLookup.h"
#include "Engine/SymbolTable.h"

namespace {

InstallerStatus UnpackFolder(const ByteString& folder, int32_t kind, uint32_t flags) {
  return UnpackInstallerDataArchive(folder, true, kind, flags);
}

std::atomic<FolderUnpacker> gUnpacker{&UnpackFolder};

}  // namespace

// The package's quiet switch and its command for the package, the closing
// quote in place of the stored text's garbled escape of it.
const char kVCRuntimeArguments[] = "/q:a /c:\"msiexec /i vcredist.msi /qn\"";

void SetFolderUnpacker(FolderUnpacker unpacker) { gUnpacker.store(unpacker ? unpacker : &UnpackFolder); }

void UnpackUIDataThread(void*) {
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetUIDataUnpackState(InstallerEngine::kUnpacking);
  (void)UnpackInstallCDSet("Unpack", 2, 0);
  engine.SetUIDataUnpackState(InstallerEngine::kUnpackFinished);
}

bool StartUIDataUnpacker() {
  // Claimed here, not in the thread: two licence steps in a row must not
  // start two unpackers before the first one has run.
  InstallerEngine& engine = GetInstallerEngine();
  static std::atomic<bool> claimed{false};
  if (engine.GetUIDataUnpackState() != InstallerEngine::kUnpackNotStarted || claimed.exchange(true)) return false;
  InstallerBeginThread(&UnpackUIDataThread, nullptr);
  return true;
}

InstallerStatus UnpackInstallCDSet(const char* set, int32_t kind, uint32_t flags) {
  const FolderUnpacker unpack = gUnpacker.load();
  const ByteString name = set ? set : "";
  const Symbols& symbols = GetSymbols();
  const InstallerProductDefs& defs = GetInstallerProductDefs();
  ByteString suffixes[2];
  int count = 0;
  suffixes[count++] = symbols.IsDefined("ProductCode") ? symbols.Expand("\\{ProductCode}") : ByteString();
  if (kind != 1) suffixes[count++] = "\\ALL";

  InstallerStatus result;
  for (int i = 0; i < count; ++i) {
    ByteString folder = FormatString("InstallCD\\%s\\", name.c_str());
    if (defs.IsDefined("LocCode")) {
      const ByteString local =
          defs.Expand(FormatString("InstallCD%s\\{LocCode}\\%s\\", suffixes[i].c_str(), name.c_str()));
      result.Assign(unpack(local, kind, flags));
      if (result.IsFatal()) break;
      folder = defs.Expand(FormatString("InstallCD%s\\Global\\%s\\", suffixes[i].c_str(), name.c_str()));
    }
    result.Merge(unpack(folder, kind, flags));
    if (result.IsFatal()) break;
  }
  return result;
}
