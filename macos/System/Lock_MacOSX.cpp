// macOS body of the lock services: recursive POSIX mutexes, the kqueue user
// event an event's waiters sleep on and the compiler's atomic operations.
// Only POSIX (and Darwin, through macos/Compat) code lives here; on Linux the
// kqueue calls are our stand-in.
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
  event->queue = kqueue();
  event->ident = static_cast<uintptr_t>(Tessaril::Lock::AtomicIncrement(&g_eventIdentifiers));
  if (event->queue < 0) return;
  struct kevent change;
  EV_SET(&change, event->ident, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  kevent(event->queue, &change, 1, nullptr, 0, nullptr);
}

bool System_Lock::HasEventHandle(const Tessaril::Lock::Event* event) { return event->queue >= 0; }

bool System_Lock::WakeEventSleeper(Tessaril::Lock::Event* event) {
  struct kevent change;
  EV_SET(&change, event->ident, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  return kevent(event->queue, &change, 1, nullptr, 0, nullptr) == 0;
}

int System_Lock::SleepOnEvent(Tessaril::Lock::Event* event, uint32_t milliseconds) {
  timespec timeout;
  timeout.tv_sec = milliseconds / 1000;
  timeout.tv_nsec = long(milliseconds % 1000) * 1000000;
  struct kevent fired;
  const int got = kevent(event->queue, nullptr, 0, &fired, 1,
                         milliseconds == kSleepForever ? nullptr : &timeout);
  if (got >= 0) return got > 0 ? 1 : 0;
  return errno == EINTR ? 1 : -1;  // interrupted: the caller looks again
}

namespace Tessaril {
namespace Lock {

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
