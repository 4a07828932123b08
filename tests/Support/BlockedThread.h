// Telling that another thread is blocked, for the tests that prove a call
// waits: the thread announces that it is about to make the call, and the
// kernel's view of it then shows it asleep. No pause says "blocked".
//
// A thread that wrongly goes on does not make the wait hang: the test names
// what it does once it is through (`returned`), the wait ends on that, and
// the check that follows fails.
//
// The kernel's view is Linux's /proc; Wine runs Win32 threads as Linux
// threads, so the winelib build reads it too. A thread that sleeps briefly
// on its way to the call (a lock inside it) may be taken for blocked: that
// can only hide a fault, never fail sound code. Where there is no such view
// (a native Windows or macOS build) one pause after the announcement stands
// in, with the same one-sided error.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Tessaril/Thread.h"
#include "WaitUntil.h"

#if defined(__linux__)
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace TestSupport {

/// How long a build without a kernel view of its threads lets an announced
/// thread reach its call, in milliseconds.
constexpr uint32_t kNoKernelViewPauseMs = 50;

/// The kernel's id of the calling thread; 0 where the tests cannot read the
/// kernel's view of threads.
inline long KernelThreadId() {
#if defined(__linux__)
  return static_cast<long>(syscall(SYS_gettid));
#else
  return 0;
#endif
}

/// 1 when the kernel shows the thread waiting (asleep or in an uninterruptible
/// wait), 0 when it runs or is gone, -1 where there is no kernel view.
inline int KernelShowsAsleep(long threadId) {
#if defined(__linux__)
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", threadId);
  FILE* file = std::fopen(path, "r");
  if (!file) return 0;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  // "id (name) state ...": the name may hold spaces and parentheses.
  const char* nameEnd = read ? std::strrchr(line, ')') : nullptr;
  if (!nameEnd || nameEnd[1] != ' ') return 0;
  return nameEnd[2] == 'S' || nameEnd[2] == 'D' ? 1 : 0;
#else
  (void)threadId;
  return -1;
#endif
}

/// The kernel's ids of the process's threads; empty where there is no kernel
/// view.
inline std::vector<long> KernelThreadIds() {
  std::vector<long> ids;
#if defined(__linux__)
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.push_back(std::strtol(entry->d_name, nullptr, 10));
    closedir(tasks);
  }
#endif
  return ids;
}

/// The one thread that has come since `before` (KernelThreadIds); 0 when
/// there is no such one.
inline long NewKernelThread(const std::vector<long>& before) {
  long found = 0;
  for (long id : KernelThreadIds()) {
    bool known = false;
    for (long old : before) known = known || old == id;
    if (known) continue;
    if (found) return 0;
    found = id;
  }
  return found;
}

/// One thread's announcement that it is about to block, and the wait of
/// another thread until it has.
class BlockWatch {
 public:
  /// On the watched thread, right before the call that should block.
  void AboutToBlock() { Announce(KernelThreadId()); }
  /// For a thread that cannot announce itself (one the code under test
  /// starts), by the thread that found its kernel id; 0 (none found) falls
  /// back to the pause of a build without a kernel view.
  void Announce(long threadId) {
    threadId_.store(threadId);
    announced_.store(true);
  }

  /// True once the watched thread has announced and the kernel shows it
  /// asleep, or once `returned()` holds (it went on: the caller's check
  /// fails); false only when the patience ran out.
  template <class Returned>
  [[nodiscard]] bool WaitUntilBlocked(Returned returned) const {
    if (!WaitUntil([&] { return announced_.load() || returned(); })) return false;
    if (returned()) return true;
    const long threadId = threadId_.load();
    if (threadId == 0 || KernelShowsAsleep(threadId) < 0) {
      (void)Tessaril::Thread::Sleep(kNoKernelViewPauseMs);
      return true;
    }
    return WaitUntil([&] { return returned() || KernelShowsAsleep(threadId) == 1; });
  }

 private:
  std::atomic<long> threadId_{0};
  std::atomic<bool> announced_{false};
};

}  // namespace TestSupport
