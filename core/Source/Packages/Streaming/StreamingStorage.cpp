// The streaming storage put together (see Tessaril/Streaming/StreamingStorage.h).
#include "Tessaril/Streaming/StreamingStorage.h"

#include <string>
#include <vector>

#include "Tessaril/Storage/FileStackStreaming.h"
#include "Tessaril/Streaming/Manifest.h"
#include "Tessaril/Streaming/Transport.h"

namespace Tessaril {
namespace Streaming {
namespace {

// The global manifest as the streaming layer's catalog.
class ManifestCatalog : public IStreamingCatalog {
 public:
  int32_t GetPathId(const char* path) override { return GetManifestInfo()->GetPathId(path); }
  // An unknown id returns false with the entry untouched, so its fields mean something only after
  // true.
  bool FindFile(int32_t id, CatalogEntry* entry) override {
    const Manifests::FileItem* file = GetManifestInfo()->FindFile(id);
    if (!file) return false;
    entry->size = file->size;
    entry->version = file->fileVersion;
    entry->flags = uint32_t(file->flags);
    return true;
  }
  // The qualifier picks the namespace's function. Without it the name would resolve to this
  // method, which would call itself without end; Shutdown below needs it for the same reason.
  bool IsStreamedFile(const char* path) override { return Streaming::IsStreamedFile(path); }
  void ListFiles(const char* folder, std::vector<std::string>* names) override {
    *names = GetManifestInfo()->ListFiles(folder);
  }
  void ListSubfolders(const char* folder, std::vector<std::string>* names) override {
    *names = GetManifestInfo()->ListSubfolders(folder);
  }
  Storage::StorageTracker* GetTracker() override { return &GetManifestInfo()->tracker; }
  void Shutdown() override { Streaming::Shutdown(); }
};

ManifestCatalog g_catalog;

}  // namespace

void InstallStreamingStorage() {
  SetStreamingCatalog(&g_catalog);
  (void)Storage::SetRemoteRangeReader(&ReadRemoteRange);
  Storage::SetTransferCounter([](int64_t bytes) { GetRateTracker().AddBytes(bytes); });
}

void UninstallStreamingStorage() {
  // The catalog is cleared only while it is still this one, so one installed later by other code
  // stays. The reader and the counter are cleared whatever they hold.
  if (GetStreamingCatalog() == &g_catalog) SetStreamingCatalog(nullptr);
  (void)Storage::SetRemoteRangeReader(nullptr);
  Storage::SetTransferCounter(nullptr);
}

bool ReadRemoteRange(int32_t fileId, int64_t fileSize, void* buffer, int64_t offset, uint32_t length) {
  ManifestInfo* manifest = GetManifestInfo();
  // Held across the whole transfer, because the file item, its transport and the server list are
  // used through pointers obtained from the manifest. The single exit below pairs it with Release
  // on success and failure alike.
  manifest->AddRef();
  bool ok = false;
  if (const Manifests::FileItem* file = manifest->FindFile(fileId)) {
    Transport::TransferRequest request;
    request.transport = file->transport;
    request.url = manifest->GetFileURL(fileId);
    request.relativePath = manifest->GetFileRelativeURL(fileId);
    request.retryLimit = manifest->GetRetryLimit(request.url.c_str(), fileId);
    request.serverList = manifest->GetServerList();
    // An empty URL fails here without a transfer, and the next line then leaves the servers alone,
    // since no address was tried.
    ok = !request.url.empty() && Transport::DownloadByScheme(request, buffer, fileSize, offset, length);
    if (!ok && !request.url.empty()) manifest->DeactivateServer(request.url.c_str(), fileId);
  }
  manifest->Release();
  return ok;
}

}  // namespace Streaming
}  // namespace Tessaril
