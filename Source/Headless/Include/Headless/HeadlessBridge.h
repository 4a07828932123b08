// The headless bridge's UI thread: the thread that runs a flow stands in for
// it while a MainThreadLoop lives there. Calls other threads hand to the UI
// thread (InstallerRunOnMainThread) wait in its queue until the loop runs
// them; without a loop, or from the loop's own thread, they run at once.
#pragma once

#include <functional>

namespace Headless {

class MainThreadLoop {
 public:
  /// Makes the calling thread the UI thread; one loop at a time.
  MainThreadLoop();
  /// Runs what is still queued, then calls run at once again.
  ~MainThreadLoop();
  MainThreadLoop(const MainThreadLoop&) = delete;
  MainThreadLoop& operator=(const MainThreadLoop&) = delete;

  /// Runs the queued calls, in order, until done() holds after one of them
  /// (or before the first).
  void RunUntil(const std::function<bool()>& done);
};

}  // namespace Headless
