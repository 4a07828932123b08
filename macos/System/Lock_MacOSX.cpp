// macOS body of the lock services: recursive POSIX mutexes, kqueue user
// events and the compiler's atomic operations. Only POSIX (and Darwin, through
// macos/Compat) code lives here; on Linux the kqueue calls are our stand-in.
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "Compat/Kqueue.h"
#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Lock {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Mutex::storage), "Mutex storage too small");
static_assert(alignof(pthread_mutex_t) <= alignof(Mutex), "Mutex storage misaligned");

static pthread_mutex_t* Native(Mutex* mutex) {
  return reinterpret_cast<pthread_mutex_t*>(mutex->storage);
}

// One recursive attribute shared by every mutex of the program.
static pthread_mutexattr_t g_recursiveAttribute;
static OnceFlag g_attributeOnce;

static void InitRecursiveAttribute(uintptr_t) {
  pthread_mutexattr_init(&g_recursiveAttribute);
  pthread_mutexattr_settype(&g_recursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}

void InitMutex(Mutex* mutex) {
  CallOnce(InitRecursiveAttribute, &g_attributeOnce, 0);
  pthread_mutex_init(Native(mutex), &g_recursiveAttribute);
}

void EnterMutex(Mutex* mutex) { pthread_mutex_lock(Native(mutex)); }

Mutex* TryEnterMutex(Mutex* mutex) {
  return pthread_mutex_trylock(Native(mutex)) == 0 ? mutex : nullptr;
}

int LeaveMutex(Mutex* mutex) {
  pthread_mutex_unlock(Native(mutex));
  return 0;
}

void DestroyMutex(Mutex* mutex) { pthread_mutex_destroy(Native(mutex)); }

}  // namespace Lock
}  // namespace Tessaril

// Each event gets its own identifier; the first is 1.
static volatile int32_t g_eventIdentifiers = 0;

void System_Lock::CreateEventHandle(Tessaril::Lock::Event* event) {
  event->state.store(0, std::memory_order_relaxed);
  event->queue = kqueue();
  event->ident = static_cast<uintptr_t>(Tessaril::Lock::AtomicIncrement(&g_eventIdentifiers));
  if (event->queue < 0) return;
  struct kevent change;
  EV_SET(&change, event->ident, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  kevent(event->queue, &change, 1, nullptr, 0, nullptr);
}

// The signal lives in the event's state word; the queue only wakes threads
// that went to sleep on it. Signalling an event nobody sleeps on, and waiting
// for one that is already signalled, are a single atomic operation each: the
// pool's hand-off does both for every job.
namespace {

using Tessaril::Lock::Event;

constexpr uint32_t kSignalled = 1;
constexpr uint32_t kSleeper = 2;  // one waiter asleep on the queue

int64_t NowNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Clears the signal when it is set; true when this call cleared it.
bool TakeSignal(Event* event) {
  uint32_t state = event->state.load(std::memory_order_relaxed);
  while (state & kSignalled)
    if (event->state.compare_exchange_weak(state, state & ~kSignalled, std::memory_order_acquire,
                                           std::memory_order_relaxed))
      return true;
  return false;
}

// 1 when the signal was taken, 0 at the deadline (negative: none), -1 when
// the queue failed. A wake-up from the queue only means "look again": the
// trigger may be stale, or another waiter may have taken the signal first.
int WaitForSignal(Event* event, int64_t deadline) {
  for (;;) {
    if (TakeSignal(event)) return 1;
    timespec timeout = {0, 0};
    if (deadline >= 0) {
      const int64_t left = deadline - NowNanoseconds();
      if (left <= 0) return 0;
      timeout.tv_sec = time_t(left / 1000000000);
      timeout.tv_nsec = long(left % 1000000000);
    }
    if (event->queue < 0) return -1;
    // Counted as a sleeper in the same word as the signal: a signal set
    // after this sees the sleeper and triggers the queue.
    uint32_t state = event->state.load(std::memory_order_relaxed);
    bool sleeping = false;
    while (!(state & kSignalled) && !sleeping)
      sleeping = event->state.compare_exchange_weak(state, state + kSleeper,
                                                    std::memory_order_acq_rel,
                                                    std::memory_order_relaxed);
    if (!sleeping) continue;  // signalled meanwhile
    struct kevent fired;
    const int got =
        kevent(event->queue, nullptr, 0, &fired, 1, deadline >= 0 ? &timeout : nullptr);
    const int error = errno;
    event->state.fetch_sub(kSleeper, std::memory_order_relaxed);
    if (got < 0 && error != EINTR) return -1;
  }
}

}  // namespace

namespace Tessaril {
namespace Lock {

void EventCreate(Event* event) { System_Lock::CreateEventHandle(event); }

bool EventSignal(Event* event) {
  if (event->queue < 0) return false;
  uint32_t state = event->state.load(std::memory_order_relaxed);
  do {
    if (state & kSignalled) return true;  // an auto-reset event does not count signals
  } while (!event->state.compare_exchange_weak(state, state | kSignalled,
                                               std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
  if (state < kSleeper) return true;
  struct kevent change;
  EV_SET(&change, event->ident, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  return kevent(event->queue, &change, 1, nullptr, 0, nullptr) == 0;
}

Event* EventWait(Event* event, uint32_t milliseconds) {
  const int64_t deadline = NowNanoseconds() + int64_t(milliseconds) * 1000000;
  return WaitForSignal(event, deadline) == 1 ? event : nullptr;
}

int EventWaitForever(Event* event) { return WaitForSignal(event, -1) == 1 ? 0 : -1; }

bool EventWaitSignalled(Event* event) { return EventWaitForever(event) == 0; }

bool EventDestroy(Event* event) {
  struct kevent change;
  EV_SET(&change, event->ident, EVFILT_USER, EV_DELETE, 0, 0, nullptr);
  kevent(event->queue, &change, 1, nullptr, 0, nullptr);
  return close(event->queue) == 0;
}

void EventClose(Event* event) {
  if (event->queue < 0) return;
  EventDestroy(event);
  event->queue = -1;
}

int32_t AtomicIncrement(volatile int32_t* counter) {
  return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int32_t AtomicDecrement(volatile int32_t* counter) {
  return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

bool AtomicCompareExchange(volatile int32_t* target, int32_t value, int32_t expected) {
  return __atomic_compare_exchange_n(target, &expected, value, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

}  // namespace Lock

namespace Thread {
bool Sleep(uint32_t milliseconds) {
  timespec left = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return true;
}
}  // namespace Thread

}  // namespace Tessaril
