// Platform-neutral part of the lock services: the run-once guard and the
// events' signal word. Only truly platform-independent code lives here; the
// primitives themselves (and the system object a waiter sleeps on) are in
// Lock_Win32.cpp and macos/System/Lock_MacOSX.cpp.
#include <chrono>

#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Lock {

namespace {

// The event's state word: the signal, and the waiters asleep on the system
// object. Both in one word, so that a signal set after a waiter counted
// itself sees that waiter and wakes it, and a waiter that counts itself after
// the signal was set sees the signal. Signalling an event nobody sleeps on,
// and waiting for one that is signalled, are one atomic operation each: the
// thread pool's hand-off does both for every job.
constexpr uint32_t kSignalled = 1;
constexpr uint32_t kSleeper = 2;

// Clears the signal when it is set; true when this call cleared it.
bool TakeSignal(Event* event) {
  uint32_t state = event->state.load(std::memory_order_relaxed);
  while (state & kSignalled)
    if (event->state.compare_exchange_weak(state, state & ~kSignalled, std::memory_order_acquire,
                                           std::memory_order_relaxed))
      return true;
  return false;
}

// 1 when the signal was taken, 0 at the time-out, -1 when the system object
// failed. A wake-up only means "look again": it may be left over from a
// sleeper that timed out, or another waiter may have taken the signal first.
int WaitForSignal(Event* event, bool forever, uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = forever ? Clock::time_point() : Clock::now();
  for (;;) {
    if (TakeSignal(event)) return 1;
    uint32_t left = System_Lock::kSleepForever;
    if (!forever) {
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (elapsed >= int64_t(milliseconds)) return 0;
      left = milliseconds - static_cast<uint32_t>(elapsed);
    }
    if (!System_Lock::HasEventHandle(event)) return -1;
    uint32_t state = event->state.load(std::memory_order_relaxed);
    bool asleep = false;
    while (!(state & kSignalled) && !asleep)
      asleep = event->state.compare_exchange_weak(state, state + kSleeper, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed);
    if (!asleep) continue;  // signalled meanwhile
    const int woken = System_Lock::SleepOnEvent(event, left);
    event->state.fetch_sub(kSleeper, std::memory_order_relaxed);
    if (woken < 0) return -1;
  }
}

}  // namespace

void EventCreate(Event* event) {
  event->state.store(0, std::memory_order_relaxed);
  System_Lock::CreateEventHandle(event);
}

bool EventSignal(Event* event) {
  if (!System_Lock::HasEventHandle(event)) return false;
  uint32_t state = event->state.load(std::memory_order_relaxed);
  do {
    if (state & kSignalled) return true;  // an auto-reset event does not count signals
  } while (!event->state.compare_exchange_weak(state, state | kSignalled, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
  return state < kSleeper || System_Lock::WakeEventSleeper(event);
}

Event* EventWait(Event* event, uint32_t milliseconds) {
  return WaitForSignal(event, false, milliseconds) == 1 ? event : nullptr;
}

int EventWaitForever(Event* event) { return WaitForSignal(event, true, 0) == 1 ? 0 : -1; }

bool EventWaitSignalled(Event* event) { return EventWaitForever(event) == 0; }

void CallOnce(void (*function)(uintptr_t), OnceFlag* flag, uintptr_t argument) {
  if (flag->done.load(std::memory_order_acquire)) return;
  // The counter is never lowered, so only the first arrival ever runs.
  if (flag->entries.fetch_add(1, std::memory_order_acq_rel) + 1 == 1) {
    function(argument);
    flag->done.store(true, std::memory_order_release);
    return;
  }
  while (!flag->done.load(std::memory_order_acquire)) Thread::Sleep(1);
}

}  // namespace Lock
}  // namespace Tessaril
