// The headless front end: no windows, no pages and no sounds. The thread of
// a MainThreadLoop stands in for the UI thread (without one, every calling
// thread does), the sheets take their first (affirmative) answer as an
// unattended run would, no folder chooser opens, and the controller's
// answers (Headless/HeadlessController.h) give the rest. It is the front end
// of every program that links this layer, from the program's start.
#include "Headless/HeadlessBridge.h"

#include <deque>

#include "Controller/FrontEnd.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/Lock.h"

namespace {

/// A call queued for the UI thread; `done`, when set, is signalled once it ran.
struct QueuedCall {
  InstallerThreadFunction function;
  void* argument;
  Tessaril::Lock::Event* done;
};

struct UIQueue {
  Tessaril::Lock::OwnedMutex lock;
  Tessaril::Lock::Event posted;  // a call was queued
  std::deque<QueuedCall> calls;
  bool running = false;  // a loop lives on some thread
  UIQueue() { Tessaril::Lock::EventCreate(&posted); }
};

// Never destroyed: its destruction among the exit's destructors, after the
// system stopped the process's other threads, brought Wine's teardown down.
UIQueue& Queue() {
  static UIQueue* const queue = new UIQueue;
  return *queue;
}

thread_local bool tIsLoopThread = false;

/// Runs the first queued call; false when none was queued.
bool RunOne() {
  UIQueue& queue = Queue();
  QueuedCall call{};
  {
    Tessaril::Lock::ScopedMutex hold(queue.lock.Get());
    if (queue.calls.empty()) return false;
    call = queue.calls.front();
    queue.calls.pop_front();
  }
  call.function(call.argument);
  if (call.done) (void)Tessaril::Lock::EventSignal(call.done);
  return true;
}

}  // namespace

namespace Headless {

MainThreadLoop::MainThreadLoop() {
  UIQueue& queue = Queue();
  Tessaril::Lock::ScopedMutex hold(queue.lock.Get());
  queue.running = true;
  tIsLoopThread = true;
}

MainThreadLoop::~MainThreadLoop() {
  while (RunOne()) {
  }
  UIQueue& queue = Queue();
  Tessaril::Lock::ScopedMutex hold(queue.lock.Get());
  queue.running = false;
  tIsLoopThread = false;
  // A call queued after the last look runs here, on the closing thread.
  while (!queue.calls.empty()) {
    const QueuedCall call = queue.calls.front();
    queue.calls.pop_front();
    call.function(call.argument);
    if (call.done) (void)Tessaril::Lock::EventSignal(call.done);
  }
}

void MainThreadLoop::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (!RunOne()) (void)Tessaril::Lock::EventWaitForever(&Queue().posted);
  }
}

}  // namespace Headless

namespace {

class HeadlessFrontEnd final : public Headless::Answers {
 public:
  void RunOnUIThread(InstallerThreadFunction function, void* argument, bool wait) override;
};

void HeadlessFrontEnd::RunOnUIThread(InstallerThreadFunction function, void* argument, bool wait) {
  if (!function) return;
  UIQueue& queue = Queue();
  Tessaril::Lock::Event done;
  bool queued = false;
  {
    Tessaril::Lock::ScopedMutex hold(queue.lock.Get());
    if (queue.running && !tIsLoopThread) {
      if (wait) Tessaril::Lock::EventCreate(&done);
      queue.calls.push_back(QueuedCall{function, argument, wait ? &done : nullptr});
      (void)Tessaril::Lock::EventSignal(&queue.posted);
      queued = true;
    }
  }
  if (!queued) {
    function(argument);
    return;
  }
  if (wait) {
    (void)Tessaril::Lock::EventWaitForever(&done);
    Tessaril::Lock::EventClose(&done);
  }
}

// Never destroyed: a worker's late call during the exit still finds it.
[[maybe_unused]] const bool kFrontEndSet = (SetFrontEnd(new HeadlessFrontEnd), true);

}  // namespace
