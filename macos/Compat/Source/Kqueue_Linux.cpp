// Linux stand-in for kqueue user events, on eventfd.
//
// A queue is a non-blocking eventfd. NOTE_TRIGGER adds 1 to its counter; a
// wait polls for readability and reads, which resets the counter: that is the
// EV_CLEAR behaviour (a pending trigger is fetched once, two triggers before a
// wait are fetched as one). A waiter that loses the read to another waiter
// goes on waiting for the rest of its time. Only one user event per queue is
// supported, which is all the macOS layer registers.
#include "Compat/Kqueue.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

// Identifier of the user event registered on each queue, indexed by descriptor.
std::mutex g_identLock;
std::vector<uintptr_t>* g_idents = nullptr;  // never freed: descriptors outlive static teardown

void SetIdent(int kq, uintptr_t ident) {
  std::lock_guard<std::mutex> hold(g_identLock);
  if (!g_idents) g_idents = new std::vector<uintptr_t>();
  if (static_cast<size_t>(kq) >= g_idents->size()) g_idents->resize(kq + 1, 0);
  (*g_idents)[kq] = ident;
}

uintptr_t GetIdent(int kq) {
  std::lock_guard<std::mutex> hold(g_identLock);
  if (!g_idents || static_cast<size_t>(kq) >= g_idents->size()) return 0;
  return (*g_idents)[kq];
}

int64_t NowNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

extern "C" int kqueue(void) { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

extern "C" int kevent(int kq, const struct kevent* changelist, int nchanges,
                      struct kevent* eventlist, int nevents, const struct timespec* timeout) {
  for (int i = 0; i < nchanges; ++i) {
    const struct kevent& change = changelist[i];
    if (change.filter != EVFILT_USER) {
      errno = EINVAL;
      return -1;
    }
    if (change.flags & EV_ADD) SetIdent(kq, change.ident);
    if (change.flags & EV_DELETE) SetIdent(kq, 0);
    if (change.fflags & NOTE_TRIGGER) {
      uint64_t one = 1;
      if (write(kq, &one, sizeof one) != sizeof one) return -1;
    }
  }
  if (nevents <= 0 || !eventlist) return 0;

  const bool forever = timeout == nullptr;
  const int64_t deadline =
      forever ? 0 : NowNanoseconds() + int64_t(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
  for (;;) {
    int waitMs = -1;
    if (!forever) {
      int64_t left = deadline - NowNanoseconds();
      if (left < 0) left = 0;
      waitMs = static_cast<int>((left + 999999) / 1000000);
    }
    pollfd entry = {kq, POLLIN, 0};
    int ready = poll(&entry, 1, waitMs);
    if (ready < 0) return -1;  // EINTR reaches the caller, as kevent's does
    if (ready > 0) {
      uint64_t count;
      if (read(kq, &count, sizeof count) == sizeof count) {
        eventlist[0] = {GetIdent(kq), EVFILT_USER, EV_CLEAR, NOTE_TRIGGER, 0, nullptr};
        return 1;
      }
      if (errno != EAGAIN) return -1;
      // Another waiter fetched the trigger first.
    }
    if (!forever && NowNanoseconds() >= deadline) return 0;
  }
}
