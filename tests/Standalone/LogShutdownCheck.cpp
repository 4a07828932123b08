// The log's shutdown through the registry, as at exit: when the last use of
// "Tessaril::Log" goes, its shutdown runs while the services it uses are
// still there. It writes out what the open files still buffer, ends the flush
// thread and frees the manager; threads that go on logging meanwhile neither
// crash nor write, and every later call does nothing. A program of its own:
// the log cannot be started again.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

// First: it brings windows.h, whose name macros File.h then undoes.
#include "../Support/ScratchFolder.h"
#include "Tessaril/File.h"
#include "Tessaril/Log.h"
#include "Tessaril/Process.h"
#include "Tessaril/Thread.h"
#include "Tessaril/Using.h"

namespace Log = Tessaril::Log;
namespace File = Tessaril::File;

static int g_failures = 0;
static int g_passes = 0;

static void Check(bool ok, const char* what) {
  if (ok) {
    ++g_passes;
  } else {
    ++g_failures;
    std::printf("FAILED: %s\n", what);
  }
}

static std::string ReadText(const std::string& path) {
  File::FileHandle* handle = nullptr;
  if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &handle))
    return "<missing>";
  std::string text;
  char buffer[4096];
  for (;;) {
    uint32_t count = sizeof buffer;
    if (!File::Read(handle, buffer, &count) || count == 0) break;
    text.append(buffer, count);
  }
  (void)File::Close(handle);
  return text;
}

static std::atomic<bool> g_stop{false};
static std::atomic<int> g_writes{0};
static std::string g_busyName;

static int32_t KeepLogging(void*) {
  while (!g_stop.load()) {
    Log::Printf(0, g_busyName.c_str(), "busy %d\n", g_writes.fetch_add(1));
  }
  return 0;
}

int main() {
  char working[File::kPathBufferSize];
  if (!File::GetWorkingDirectory(working, sizeof working)) {
    std::printf("no working folder\n");
    return 1;
  }
  // The generator is seeded from the millisecond clock: copies started in
  // the same millisecond draw the same number, but never share a process id.
  const std::string root = std::string(working) + "/LogShutdownCheck_" +
                           std::to_string(TestSupport::ProcessId()) + "_" +
                           std::to_string(Tessaril::System::NextRandom());
  const std::string name = root + "/kept.log";
  g_busyName = root + "/busy.log";

  Log::Printf(0, name.c_str(), "buffered line %d\n", 1);
  Check(Log::GetState() == Log::kStateRunning, "the first line starts the log");
  Check(ReadText(name).find("buffered line 1") == std::string::npos, "the line waits in the file's buffer");

  Tessaril::Thread::ThreadRecord* writers[4] = {};
  for (auto*& writer : writers)
    Check(Tessaril::Thread::Create(KeepLogging, nullptr, &writer, "writer", 0, 0), "a writer starts");
  while (g_writes.load() < 200) Tessaril::Thread::Sleep(1);

  // The module's own holder is the last user: dropping its use runs the shutdown.
  Tessaril::Using::Release("Tessaril::Log");
  Check(Log::GetState() == Log::kStateShutDown, "the registry ran the shutdown");
  Check(Log::GetManager() == nullptr, "the manager is gone");
  const int writesAtShutdown = g_writes.load();
  while (g_writes.load() < writesAtShutdown + 1000) Tessaril::Thread::Sleep(1);
  g_stop.store(true);
  for (auto* writer : writers) {
    (void)Tessaril::Thread::Join(writer);
    (void)Tessaril::Thread::Release(writer);
  }

  const std::string kept = ReadText(name);
  Check(kept.find("# System started at ") != std::string::npos, "the start header reached the file");
  Check(kept.find("buffered line 1") != std::string::npos, "the shutdown wrote out the buffer");
  const std::string busy = ReadText(g_busyName);
  Check(busy.find("busy 0") != std::string::npos, "the busy file was written before the shutdown");
  const size_t last = busy.rfind('\n');
  Check(last == busy.size() - 1, "the busy file ends with a whole line");

  Log::Printf(0, name.c_str(), "after the shutdown\n");
  Log::Printf(0, (root + "/new.log").c_str(), "after the shutdown\n");
  Log::CloseFiles(0);
  Check(!Log::Lock(0), "Lock fails after the shutdown");
  Log::Initialize();
  Check(Log::GetManager() == nullptr, "Initialize makes no new manager");
  Log::Shutdown();  // a second shutdown does nothing
  Check(ReadText(name) == kept, "nothing more reaches an old file");
  Check(ReadText(root + "/new.log") == "<missing>", "no new file is made");
  Check(ReadText(g_busyName) == busy, "the writers wrote nothing after the shutdown");

  // The services the log used outlived it: the file layer still works.
  Check(File::RemoveDirectoryTree(root.c_str()), "the file layer is still there");
  // Balance the holder's release at exit.
  (void)Tessaril::Using::Acquire("Tessaril::Log");

  std::printf("%d passed, %d failed\n", g_passes, g_failures);
  return g_failures == 0 ? 0 : 1;
}
