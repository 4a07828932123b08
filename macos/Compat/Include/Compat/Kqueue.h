// kqueue user events for the macOS layer.
//
// On Darwin this is the system's kqueue. Elsewhere (the posix build on Linux)
// Kqueue_Linux.cpp supplies the subset the layer uses: one EVFILT_USER event
// per queue, added with EV_ADD | EV_CLEAR, fired with NOTE_TRIGGER and deleted
// with EV_DELETE. A queue is a real descriptor, so close() ends it.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <sys/types.h>
#include <sys/event.h>
#include <sys/time.h>
#else
#include <stdint.h>
#include <time.h>

struct kevent {
  uintptr_t ident;  // identifier of the event
  int16_t filter;   // EVFILT_USER only
  uint16_t flags;   // EV_ADD, EV_DELETE, EV_CLEAR
  uint32_t fflags;  // NOTE_TRIGGER
  intptr_t data;
  void* udata;
};

#define EVFILT_USER (-10)
#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_CLEAR 0x0020
#define NOTE_TRIGGER 0x01000000

#define EV_SET(kevp, a, b, c, d, e, f) \
  do {                                 \
    struct kevent* kev_ = (kevp);      \
    kev_->ident = (a);                 \
    kev_->filter = (b);                \
    kev_->flags = (c);                 \
    kev_->fflags = (d);                \
    kev_->data = (e);                  \
    kev_->udata = (f);                 \
  } while (0)

extern "C" {
/// A new queue descriptor, or -1 with errno set.
int kqueue(void);
/// Applies the changes, then waits up to `timeout` (null: forever) for one
/// triggered event. Returns the number of events stored, 0 on time-out, or -1
/// with errno set (EINTR when a signal interrupted the wait).
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout);
}
#endif
