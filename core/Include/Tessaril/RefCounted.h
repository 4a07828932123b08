// Intrusive reference counting for objects that travel between threads
// (jobs, job data, archive I/O units). A new object starts at 0; the first
// RefPtr raises it to 1, and whoever drops it to 0 deletes the object through
// its virtual destructor, on its own thread.
#pragma once

#include <cstdint>
#include <utility>

#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Lock {

class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) : refCount_(0) {}  // a copy is a new object
  RefCounted& operator=(const RefCounted&) { return *this; }
  virtual ~RefCounted() = default;

  void AddRef() { AtomicIncrement(&refCount_); }
  /// Drops one reference; deletes the object at 0.
  void Release() {
    if (AtomicDecrement(&refCount_) == 0) delete this;
  }
  int32_t GetRefCount() const { return refCount_; }

 private:
  volatile int32_t refCount_ = 0;
};

}  // namespace Lock

namespace Jobs {

class JobData;
/// Drops one reference to the job data, deleting it at 0.
void ReleaseJobData(JobData* data);

/// Intrusive pointer to a RefCounted object (or null).
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(T* object) : object_(object) {  // NOLINT: implicit by design, like the raw pointer it holds
    if (object_) object_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
  RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}
  ~RefPtr() { Reset(); }

  /// Adds the new reference before dropping the old one: self-assignment is safe.
  RefPtr& operator=(const RefPtr& other) {
    Assign(other.object_);
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) {
      T* old = object_;
      object_ = std::exchange(other.object_, nullptr);
      if (old) old->Release();
    }
    return *this;
  }
  RefPtr& operator=(T* object) {
    Assign(object);
    return *this;
  }

  void Reset() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const RefPtr& other) const { return object_ == other.object_; }
  bool operator!=(const RefPtr& other) const { return object_ != other.object_; }

 private:
  void Assign(T* object) {
    if (object) object->AddRef();
    T* old = object_;
    object_ = object;
    if (old) old->Release();
  }

  T* object_ = nullptr;
};

}  // namespace Jobs
}  // namespace Tessaril
