// The manifest reader on arbitrary text: it must refuse or accept without
// fault, and whatever it accepts must write back as text that reads again
// into items that write the same text. Accepted text is then loaded into a
// manifest and looked up through every query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Tessaril/Streaming/Manifest.h"

using namespace Tessaril::Streaming;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);  // exactly the input: an overrun shows
  const char* bytes = text.empty() ? "" : text.data();
  std::vector<Manifests::ManifestItem*> items;
  std::string why;
  if (!ReadManifestText(bytes, text.size(), &items, &why)) {
    if (!items.empty() || why.empty()) fuzz::Fail();
    return 0;
  }
  std::string written;
  std::vector<char> buffer(4096);
  for (Manifests::ManifestItem* item : items) {
    item->Write(buffer.data(), buffer.size());
    written += buffer.data();
    delete item;
  }
  std::vector<Manifests::ManifestItem*> again;
  if (written.size() < 4000) {
    // Text cut by a full buffer need not read back; shorter text must.
    if (!ReadManifestText(written.data(), written.size(), &again, &why)) fuzz::Fail();
    std::string rewritten;
    for (Manifests::ManifestItem* item : again) {
      item->Write(buffer.data(), buffer.size());
      rewritten += buffer.data();
      delete item;
    }
    if (rewritten != written) fuzz::Fail();
  }

  ManifestInfo* manifest = new ManifestInfo;
  manifest->AddRef();
  if (manifest->Load(bytes, text.size(), "FuzzRoot", &why)) {
    for (const auto& file : manifest->files) {
      (void)manifest->GetFileURL(file.first);
      (void)manifest->GetRetryLimit(manifest->GetFileURL(file.first).c_str(), file.first);
      manifest->DeactivateServer("http://", file.first);
    }
    (void)manifest->ListSubfolders("FuzzRoot");
    (void)manifest->ListFiles("FuzzRoot");
    (void)manifest->PickServerLocation({});
    // Slots built from usage windows: a weight at every hour, never negative.
    for (const auto& server : manifest->servers) {
      for (int hour = 0; hour < 24; ++hour) {
        Tessaril::Time::Timestamp t = 0;
        if (!ParseTimeOfDay((std::to_string(hour) + ":00").c_str(), &t) || server.second->GetSlotWeight(t) < 0)
          fuzz::Fail();
      }
    }
  }
  manifest->Release();
  return 0;
}
