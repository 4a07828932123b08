// Allocation failures at the archive library's entry points.
//
// Where the global new goes through the allocator chain, a failed allocation
// of a standard container or of a plain new throws std::bad_alloc. The
// library's entry points are C-style (a result, the last error and a record):
// no exception may leave them. An entry point runs its body through
// ZFileGuardMemory, which turns the exception into ZFILE_ERROR_NOT_ENOUGH_MEMORY
// and the entry point's failure value. What the body holds when the
// exception passes must be owned by objects that release it on unwinding
// (ZFileScopedRelease below, holders, containers).
#pragma once

#include <new>

#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHandles.h"

namespace System_Kavex {

/// body() or, when it throws std::bad_alloc, `failed` after reporting
/// ZFILE_ERROR_NOT_ENOUGH_MEMORY with the entry point's name.
template <typename Result, typename Body>
Result ZFileGuardMemory(const char* entry, Result failed, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ZFileReportError(ZFILE_ERROR_NOT_ENOUGH_MEMORY, ZFileMessages::kNotEnoughMemory, entry);
    return failed;
  }
}

/// Calls release(object) at the end of the scope unless dismissed: the
/// reference a function holds while it may still fail or throw.
template <typename T, bool (*ReleaseFn)(T*)>
class ZFileScopedRelease {
 public:
  explicit ZFileScopedRelease(T* object) : object_(object) {}
  ~ZFileScopedRelease() {
    if (object_) (void)ReleaseFn(object_);
  }
  ZFileScopedRelease(const ZFileScopedRelease&) = delete;
  ZFileScopedRelease& operator=(const ZFileScopedRelease&) = delete;
  /// The caller keeps the reference from now on.
  T* Dismiss() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  T* object_;
};

}  // namespace System_Kavex
