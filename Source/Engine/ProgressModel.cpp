// The progress model.
#include "Engine/ProgressModel.h"

#include "Engine/ControllerServices.h"
#include "Tessaril/Time.h"

namespace {

// The smallest forward move that is posted, and the lead of a posted value.
constexpr float kStep = 0.001f;

// A function-local static is built on the first call, so a caller running during another file's
// static initialisation still gets a finished model.
ProgressModel& BuildModel() {
  static ProgressModel model;
  return model;
}
[[maybe_unused]] ProgressModel& kModelBuilt = BuildModel();

}  // namespace

// The root range maps 0..1 onto itself. The other methods read levels_.back() without a check, so
// this entry must stay.
ProgressModel::ProgressModel() { levels_.push_back({0.0f, 1.0f, false}); }

void ProgressModel::Reset() {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  levels_.clear();
  levels_.push_back({0.0f, 1.0f, false});
  // Report drops backward moves, so without this a new run starting at 0 would post nothing until
  // it passed the old value.
  lastReported_ = 0;
  timed_ = false;
  cursor_ = 0;
}

// Start and size are fractions of the current range and are stored as absolute values, so Report
// needs only the top level. Pushing (0.5, 0.5) twice from the root gives {0.5, 0.5}, then {0.75,
// 0.25}.
void ProgressModel::PushRange(float start, float size) {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  const Level top = levels_.back();
  levels_.push_back({top.offset + top.scale * start, top.scale * size, false});
  Report(0.0f);
}

void ProgressModel::PopRange() {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  if (levels_.back().timed) timed_ = false;
  // The root range stays, whatever a caller's nesting.
  if (levels_.size() > 1) levels_.pop_back();
}

void ProgressModel::SetPosition(float p) {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  Report(p);
}

float ProgressModel::GetCursor() {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  return cursor_;
}

void ProgressModel::SetCursor(float cursor) {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  cursor_ = cursor;
}

// With the cursor at 0.25 and a size of 0.25 on the root range, this reports 0.25, then 0.5, and
// leaves the cursor at 0.5.
void ProgressModel::CompleteStep(float size) {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  const float start = cursor_;
  const Level top = levels_.back();
  levels_.push_back({top.offset + top.scale * start, top.scale * size, false});
  Report(0.0f);
  cursor_ = start + size;
  Report(1.0f);
  levels_.pop_back();
}

void ProgressModel::StartTimedRange() {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  Level& top = levels_.back();
  top.timed = true;
  timed_ = true;
  timedOffset_ = top.offset;
  timedScale_ = top.scale;
  timedStart_ = static_cast<uint32_t>(Tessaril::Time::GetTickMilliseconds());
}

float ProgressModel::GetLastReported() {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  return lastReported_;
}

size_t ProgressModel::GetDepth() {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  return levels_.size();
}

// The callers hold mutex_. The lead is posted but not stored: 0.5 posts 0.501 and keeps 0.5, so a
// following 0.5005 is dropped.
void ProgressModel::Report(float p) {
  const Level& top = levels_.back();
  const float absolute = top.offset + top.scale * p;
  if (absolute - lastReported_ < kStep) return;
  const float posted = absolute + kStep;
  PostProgressValue(posted < 1.0f ? posted : 1.0f);
  lastReported_ = absolute;
}

ProgressModel& GetProgressModel() { return BuildModel(); }
