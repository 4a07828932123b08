// The install's progress: a stack of nested ranges, each a slice of its
// parent's slice, so that an operation or a job reports 0 to 1 of its own
// without knowing where it stands in the whole. Every change becomes an
// absolute position, posted to the user interface only once it has moved
// forward by 0.001 or more. One mutex around each operation keeps the
// install thread and the write worker apart.
#pragma once

#include <cstdint>
#include <vector>

#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Allocator_STL.h"

class ProgressModel {
 public:
  ProgressModel();

  /// Only the root range {0, 1} remains; last reported, timed and cursor 0.
  void Reset();
  /// A sub-range of the innermost one (start and size in its units); reports
  /// its position 0.
  void PushRange(float start, float size);
  void PopRange();
  /// Reports position p (0 to 1) of the innermost range.
  void SetPosition(float p);
  float GetCursor();
  void SetCursor(float cursor);
  /// Marks the innermost range as timed.
  void StartTimedRange();
  /// One finished step of `size` at the cursor, in one hold of the lock (a
  /// worker's step must not interleave with the install thread's ranges):
  /// the range {cursor, size} reported full, the cursor moved past it.
  void CompleteStep(float size);

  /// The absolute position last posted (without the 0.001 lead).
  float GetLastReported();
  size_t GetDepth();

 private:
  struct Level {
    float offset;  // absolute position of the range's 0
    float scale;   // absolute length of the range
    bool timed;
  };
  void Report(float p);  // the mutex held

  Tessaril::Lock::OwnedMutex mutex_;
  std::vector<Level, Tessaril::Memory::AllocSTL<Level>> levels_;  // innermost last; never empty
  float lastReported_ = 0;
  bool timed_ = false;
  uint32_t timedStart_ = 0;  // tick milliseconds
  float timedOffset_ = 0;
  float timedScale_ = 0;
  float cursor_ = 0;  // where the next sub-range starts, in the innermost range's units
};

/// The one global model.
ProgressModel& GetProgressModel();
