// Locks, events, atomics and run-once guards: the synchronisation primitives
// every other part of the system is built on.
//
// Mutex is recursive; Event is auto-reset (a wait consumes the signal and
// releases one waiter; a signal with no waiter stays pending). Both are plain
// records embedded by value in their owner and set up and torn down by the
// calls below. Bodies: Lock_Win32.cpp (critical sections, address waits) and
// macos/System/Lock_MacOSX.cpp (POSIX mutexes, kqueue user events).
#pragma once

#include <atomic>
#include <cstdint>

#include "Tessaril/Sys/Platform.h"

namespace Tessaril {
namespace Lock {

/// A recursive mutex: the owner may enter again and leaves as often as it
/// entered. Opaque storage sized for a critical section or a pthread mutex.
struct Mutex {
  alignas(16) unsigned char storage[64];
};

/// An auto-reset event, unsignalled when created. The signal lives in the
/// state word; the system object only puts waiters to sleep and wakes them,
/// so a signal that finds nobody asleep and a wait that finds the event
/// signalled make no system call.
struct Event {
#if TESSARIL_OS_WIN32
  // The Win32 event, or the event itself where its waiters sleep on `state`
  // (WaitOnAddress); null when none was created.
  void* handle = nullptr;
#else
  int queue = -1;          // kqueue descriptor; -1 when none was created
  uintptr_t ident = 0;     // identifier of the queue's one user event
#endif
  std::atomic<uint32_t> state{0};  // bit 0: signalled; the rest counts the sleepers, in steps of 2
};

/// State of a run-once guard; zero-initialised static storage.
struct OnceFlag {
  std::atomic<bool> done{false};     // set (release) once the function has returned
  std::atomic<int32_t> entries{0};   // raised by every caller; the one who sees 1 runs
};

void InitMutex(Mutex* mutex);
void EnterMutex(Mutex* mutex);
/// Returns the mutex when the caller now owns it (it must leave it), else null.
[[nodiscard]] Mutex* TryEnterMutex(Mutex* mutex);
int LeaveMutex(Mutex* mutex);
void DestroyMutex(Mutex* mutex);

void EventCreate(Event* event);
bool EventSignal(Event* event);
/// Waits at most `milliseconds`; the event when it was signalled, null on
/// time-out or failure. A time-out of 0 polls.
Event* EventWait(Event* event, uint32_t milliseconds);
/// Waits without time-out; 0 when signalled.
int EventWaitForever(Event* event);
/// True when the wait (without time-out) ended by the signal.
bool EventWaitSignalled(Event* event);
bool EventDestroy(Event* event);
/// Destroys the event when one was created and marks it empty.
void EventClose(Event* event);

/// Atomic 32-bit counters; every operation is a full barrier and the
/// increment and decrement return the new value.
int32_t AtomicIncrement(volatile int32_t* counter);
int32_t AtomicDecrement(volatile int32_t* counter);
/// Stores `value` when the current value equals `expected`; true when stored.
bool AtomicCompareExchange(volatile int32_t* target, int32_t value, int32_t expected);

/// Runs `function(argument)` exactly once per flag. Callers that arrive while
/// it runs return only after it has finished. The argument is pointer-sized so
/// that an object's address can be passed.
void CallOnce(void (*function)(uintptr_t), OnceFlag* flag, uintptr_t argument);

/// Enters a mutex for the lifetime of the holder.
class ScopedMutex {
 public:
  explicit ScopedMutex(Mutex* mutex) : mutex_(mutex) { EnterMutex(mutex_); }
  ~ScopedMutex() { LeaveMutex(mutex_); }
  ScopedMutex(const ScopedMutex&) = delete;
  ScopedMutex& operator=(const ScopedMutex&) = delete;

 private:
  Mutex* mutex_;
};

/// A mutex owned by a C++ object: initialised with it and destroyed with it.
class OwnedMutex {
 public:
  OwnedMutex() { InitMutex(&mutex_); }
  ~OwnedMutex() { DestroyMutex(&mutex_); }
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;
  Mutex* Get() { return &mutex_; }
  void Enter() { EnterMutex(&mutex_); }
  void Leave() { LeaveMutex(&mutex_); }

 private:
  Mutex mutex_;
};

}  // namespace Lock

namespace Thread {
/// Sleeps the calling thread; always true.
bool Sleep(uint32_t milliseconds);
}  // namespace Thread

}  // namespace Tessaril

namespace System_Lock {
/// The creation step of EventCreate: stores a new auto-reset, unsignalled
/// system object.
void CreateEventHandle(Tessaril::Lock::Event* event);
/// True when the event has its system object.
bool HasEventHandle(const Tessaril::Lock::Event* event);
/// Wakes one thread asleep in SleepOnEvent, or lets the next one to sleep
/// return at once; wake-ups before a sleep count as one. False on failure.
bool WakeEventSleeper(Tessaril::Lock::Event* event);
/// Time-out of SleepOnEvent that never expires.
constexpr uint32_t kSleepForever = 0xffffffffu;
/// Sleeps until woken or for at most `milliseconds`: 1 when woken (or
/// interrupted), 0 at the time-out, -1 on failure.
int SleepOnEvent(Tessaril::Lock::Event* event, uint32_t milliseconds);
}  // namespace System_Lock
