// The streaming storage switched on for a test or a test's second process:
// the manifest text that names the servers and one streamed file, and the
// session that loads it as the global manifest, installs the streaming
// storage and puts the streaming layer on the default stack, undoing all of
// it at the end. Header-only, over the archive library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Storage/FileStackStreaming.h"
#include "Tessaril/Streaming/Manifest.h"
#include "Tessaril/Streaming/Queue.h"
#include "Tessaril/Streaming/StreamingStorage.h"

namespace TestSupport {

/// A manifest of one file `name` of `size` bytes, version 7, in the split
/// layout, served by every location (mirrors that may be deactivated) as
/// piece files of `splitSize` data bytes in MD5 blocks of `blockSize`.
inline std::string StreamingManifest(const std::vector<std::string>& locations, const std::string& name,
                                     uint64_t size, size_t blockSize, size_t splitSize) {
  std::string text;
  for (size_t i = 0; i < locations.size(); ++i) {
    text += "server=mirror" + std::to_string(i) + "\r\n\tlocation=" + locations[i] +
            "\r\n\tmaxretry=12\r\n\tcandeactivate=1\r\n";
  }
  text += "transport=md5\r\n\tmd5size=" + std::to_string(blockSize) + "\r\n\tsplitsize=" +
          std::to_string(splitSize) + "\r\n";
  text += "file=game\r\n\tname=" + name + "\r\n\tsize=" + std::to_string(size) +
          "\r\n\tfileversion=7\r\n\tflags=32768\r\n\ttransportitem=md5\r\n";
  return text;
}

/// Streaming switched on over the manifest, its files below `root`; `ok`
/// tells whether the manifest loaded (the reason in *why otherwise).
class StreamingSession {
 public:
  StreamingSession(const std::string& manifest, const std::string& root, std::string* why) {
    ok = Tessaril::Streaming::GetManifestInfo()->Load(manifest.data(), manifest.size(), root.c_str(), why);
    Tessaril::Streaming::InstallStreamingStorage();
    Tessaril::Streaming::SetStreamingActive(true);
    Tessaril::File::FileStack::PushDefault(Tessaril::Streaming::FileStack_Streaming::CreateLayer());
  }
  ~StreamingSession() {
    Tessaril::Streaming::FileStack_Streaming::Uninstall();
    Tessaril::Streaming::SetStreamingActive(false);
    Tessaril::Streaming::UninstallStreamingStorage();
    Tessaril::Streaming::ReleaseManifestInfo();
  }
  StreamingSession(const StreamingSession&) = delete;
  StreamingSession& operator=(const StreamingSession&) = delete;

  bool ok = false;
};

}  // namespace TestSupport
