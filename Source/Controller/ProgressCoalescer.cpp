#include "Controller/ProgressCoalescer.h"

#include <utility>

bool ProgressCoalescer::Arm() {
  if (posted_) return false;
  posted_ = true;
  return true;
}

bool ProgressCoalescer::StoreValue(float value) {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  pending_.hasValue = true;
  // A value of 0 moves nothing; it must not hide a newer-than-shown value.
  if (value > 0) pending_.value = value;
  return Arm();
}

bool ProgressCoalescer::StoreText(const char* text, const char* format, bool force) {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  pending_.hasText = true;
  // A forced text was meant to show at once: its successor takes its turn.
  pending_.force = pending_.force || force;
  pending_.text = text ? text : "";
  pending_.format = format ? format : "";
  return Arm();
}

ProgressCoalescer::Pending ProgressCoalescer::Take(bool rearm) {
  Tessaril::Lock::ScopedMutex hold(mutex_.Get());
  Pending taken = std::move(pending_);
  pending_ = Pending();
  if (rearm) posted_ = false;
  return taken;
}
