// The second process of the resumed-fetch test: fetches one streamed file
// whole through the streaming storage (the queue on its worker thread, the
// storage unit, the transport, the split partial copy) and reports as it
// goes, so that the test can kill it once a known part is resident.
//
//   ResumedFetchTestChild MANIFEST ROOT NAME STEP PROGRESS
//
// MANIFEST is a file holding the manifest text, ROOT the local folder of the
// streamed file NAME. The file is fetched in ranges of STEP bytes, in order,
// each by a blocking fetch that the queue's worker serves; after each one a
// line "resident END" is appended to the file PROGRESS (the bytes [0, END)
// are resident and recorded), and at the end "received N", N being the bytes
// the transport received in this process.
// Exit codes: 0 the whole file is resident; 1 a fetch failed; 2 the setup
// failed (manifest, open, queue); 100 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "StreamingSession.h"
#include "Tessaril/File.h"
#include "Tessaril/Process.h"
#include "Tessaril/Storage/FileStackStreaming.h"
#include "Tessaril/Storage/StorageUnit.h"
#include "Tessaril/Streaming/Queue.h"
#include "Tessaril/Streaming/StreamingStorage.h"
#include "Tessaril/Streaming/Transport.h"

namespace {

using namespace Tessaril;

// One whole line per report, written before the next fetch starts (the
// file API: under Wine the paths are the test's).
void Report(const char* path, const char* what, long long value) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%s %lld\n", what, value);
  File::FileHandle* file = nullptr;
  if (!File::Open(path, File::kOpenWrite | File::kOpenAppend | File::kOpenCreateAlways | File::kOpenShareRead, &file))
    return;
  (void)File::WriteCount(file, line, uint32_t(length));
  (void)File::Close(file);
}

int Fetch(const std::string& local, int64_t step, const char* progress) {
  File::FileHandle* file = nullptr;
  if (!File::Open(local.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &file)) return 2;
  Storage::StorageUnit* unit = Streaming::FileStack_Streaming::UnitOf(file);
  Streaming::BasicQueue queue;
  int code = 2;
  if (unit && queue.Start(false)) {
    Streaming::SetQueue(&queue);
    auto* record = new Streaming::UnitStorageRecord(unit);
    const int64_t size = unit->GetSize();
    code = 0;
    for (int64_t at = 0; at < size && code == 0; at += step) {
      const int64_t length = size - at < step ? size - at : step;
      int32_t answer = -1;
      if (!Streaming::FetchRange(&answer, record, at, length, 0)) {
        code = 1;
        break;
      }
      Report(progress, "resident", at + length);
    }
    Streaming::SetQueue(nullptr);
    queue.Stop();
    record->Release();
  }
  (void)File::Close(file);
  return code;
}

}  // namespace

int main() {
  const Process::CommandLine& line = Process::GetCommandLine();
  if (line.Count() < 6) return 100;
  const char* manifestPath = line.Get(1);
  const std::string root = line.Get(2);
  const std::string name = line.Get(3);
  const int64_t step = std::strtoll(line.Get(4), nullptr, 10);
  const char* progress = line.Get(5);
  const std::vector<uint8_t> text = TestSupport::ReadBytes(manifestPath);
  const std::string manifest(text.begin(), text.end());
  if (step <= 0 || manifest.empty()) return 100;
  int code = 2;
  {
    std::string why;
    TestSupport::StreamingSession session(manifest, root, &why);
    if (session.ok) code = Fetch(root + "/" + name, step, progress);
  }
  Report(progress, "received", Streaming::Transport::GetSettings().bytesReceived.load());
  return code;
}
