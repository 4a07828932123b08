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

#include <atomic>

namespace {

// Identifier of the user event registered on each queue, indexed by
// descriptor: blocks of kBlockSize entries, made on first use and never freed
// (descriptors outlive static teardown). Looked up without a lock, since a
// wait that fires reads it.
constexpr size_t kBlockSize = 1024;
constexpr size_t kBlockCount = 4096;  // descriptors up to 4 Mi; beyond them the identifier reads 0
using IdentBlock = std::atomic<uintptr_t>;
std::atomic<IdentBlock*> g_identBlocks[kBlockCount];

IdentBlock* FindBlock(int kq, bool create) {
  const size_t index = static_cast<size_t>(kq) / kBlockSize;
  if (kq < 0 || index >= kBlockCount) return nullptr;
  IdentBlock* block = g_identBlocks[index].load(std::memory_order_acquire);
  if (block || !create) return block;
  IdentBlock* made = new IdentBlock[kBlockSize]();
  if (g_identBlocks[index].compare_exchange_strong(block, made, std::memory_order_acq_rel))
    return made;
  delete[] made;  // another thread made it first
  return block;
}

void SetIdent(int kq, uintptr_t ident) {
  if (IdentBlock* block = FindBlock(kq, ident != 0))
    block[static_cast<size_t>(kq) % kBlockSize].store(ident, std::memory_order_release);
}

uintptr_t GetIdent(int kq) {
  IdentBlock* block = FindBlock(kq, false);
  return block ? block[static_cast<size_t>(kq) % kBlockSize].load(std::memory_order_acquire) : 0;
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
