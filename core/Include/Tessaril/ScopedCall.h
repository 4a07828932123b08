// Scope guards and the guarded callback.
//
// ScopedCall and ScopedCall2 call a function with one or two arguments when
// they leave scope, unless dismissed; they close files and archives and free
// buffers on every way out of a function. Arguments are pointer-sized, as
// they carry handles and buffer addresses. The makers of the guards the
// system uses (file close, archive close, buffer free, storage release) live
// beside the calls they guard.
//
// GuardedCallback is a callback that another thread may clear or cancel while
// it is being invoked.
#pragma once

#include <atomic>
#include <cstdint>

#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Util {

class ScopedCall {
 public:
  typedef void (*Function)(uintptr_t argument);

  ScopedCall(Function function, uintptr_t argument)
      : dismissed_(false), function_(function), argument_(argument) {}
  /// Calls function(argument) unless dismissed; whatever it throws is dropped.
  ~ScopedCall() {
    if (dismissed_ || !function_) return;
    try {
      function_(argument_);
    } catch (...) {
    }
  }
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;

  /// Nothing is called at scope exit.
  void Dismiss() { dismissed_ = true; }
  bool IsDismissed() const { return dismissed_; }

 private:
  bool dismissed_;      // set by Dismiss
  Function function_;   // called at scope exit; null = none
  uintptr_t argument_;  // its argument
};

class ScopedCall2 {
 public:
  typedef void (*Function)(uintptr_t first, uintptr_t second);

  ScopedCall2(Function function, uintptr_t first, uintptr_t second)
      : dismissed_(false), function_(function), first_(first), second_(second) {}
  /// Calls function(first, second) unless dismissed; whatever it throws is dropped.
  ~ScopedCall2() {
    if (dismissed_ || !function_) return;
    try {
      function_(first_, second_);
    } catch (...) {
    }
  }
  ScopedCall2(const ScopedCall2&) = delete;
  ScopedCall2& operator=(const ScopedCall2&) = delete;

  void Dismiss() { dismissed_ = true; }
  bool IsDismissed() const { return dismissed_; }

 private:
  bool dismissed_;     // set by Dismiss
  Function function_;  // called at scope exit; null = none
  uintptr_t first_;    // its first argument
  uintptr_t second_;   // its second argument
};

}  // namespace Util
}  // namespace Tessaril

/// A callback that one thread invokes while another may clear it or cancel it.
/// The callback is called only with the mutex held, so Clear (which takes the
/// mutex) returns only once a running call has finished; after that the
/// callback is never called again.
class GuardedCallback {
 public:
  typedef bool (*Callback)(void* userData, int32_t value);

  GuardedCallback(Callback callback = nullptr, void* userData = nullptr);
  ~GuardedCallback();
  GuardedCallback(const GuardedCallback&) = delete;
  GuardedCallback& operator=(const GuardedCallback&) = delete;

  /// False when there is no callback or it was cancelled; else, under the
  /// mutex, callback(user data, 0)'s result (false when it was cleared
  /// meanwhile).
  bool Invoke();
  /// Replaces the callback and its user data (waits for a running call).
  void Set(Callback callback, void* userData);
  /// Removes the callback (waits for a running call).
  void Clear() { Set(nullptr, nullptr); }
  /// Makes every later Invoke return false without calling.
  void Cancel() { cancelled_.store(1); }
  bool IsCancelled() const { return cancelled_.load() != 0; }

 private:
  std::atomic<Callback> callback_;  // null = none; read again under the mutex
  void* userData_;                  // handed to the callback; written under the mutex
  Tessaril::Lock::Mutex mutex_;     // held while the callback runs
  std::atomic<int32_t> cancelled_;  // non-zero once cancelled
};
