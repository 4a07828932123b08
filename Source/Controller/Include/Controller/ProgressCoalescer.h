// The progress shown on the UI thread, as the install's threads leave it:
// the newest value and the newest step text wait in one record, and one
// wake-up at most is on its way to the UI thread. A file's text comes some
// two thousand times a second; a queued message and a repaint for each
// would cost the UI thread more than the page's painting itself.
// The progress display's (Controller/ProgressDisplay.h); the wake-up is a
// call the front end runs on its UI thread.
#pragma once

#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Allocator_STL.h"

class ProgressCoalescer {
 public:
  /// What waited for the UI thread since its last take.
  struct Pending {
    bool hasValue = false;
    float value = 0;  // the newest value above 0 (0: none came)
    bool hasText = false;
    bool force = false;  // one of the texts taken over was forced
    Tessaril::Sys::String text;
    Tessaril::Sys::String format;
  };

  ProgressCoalescer() = default;
  ProgressCoalescer(const ProgressCoalescer&) = delete;
  ProgressCoalescer& operator=(const ProgressCoalescer&) = delete;

  // Any thread. True when the caller must post the wake-up: the UI thread
  // is not already going to look. A caller whose post fails calls
  // Take(true) and drops what it gets, so that the next store posts again.
  [[nodiscard]] bool StoreValue(float value);
  [[nodiscard]] bool StoreText(const char* text, const char* format, bool force);

  /// The UI thread: everything stored since the last take. With rearm a
  /// store after it posts a wake-up; without, the UI thread has promised to
  /// look again by itself (its next tick takes with rearm), so that a burst
  /// costs one wake-up per tick rather than one per store.
  Pending Take(bool rearm);

 private:
  [[nodiscard]] bool Arm();

  Tessaril::Lock::OwnedMutex mutex_;
  Pending pending_;
  bool posted_ = false;  // the UI thread will look without a new wake-up
};
