// Preallocation of large files, the generic half: writing zeros in chunks
// with progress and cancel, the choice between extending (the system
// layer's PreallocateFast) and writing, and the preparation of an Open that
// asks for preallocation.
#include <algorithm>
#include <memory>
#include <new>

#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace File {

namespace {

// Both bounds apply to the request's chunkSize, which is also the size of the zero buffer held in
// memory during the writing.
constexpr uint32_t kChunkMin = 1000000;
constexpr uint32_t kChunkMax = 100000000;

// The text in what must contain exactly one %s, filled with the handle's path or with nothing when
// there is none. The result is false in every case, so callers can return it directly.
bool SlowFailure(const char* what, FileHandle* handle) {
  char message[1024];
  String::Format(message, sizeof(message), what, handle && handle->path ? handle->path : "");
  SetLastErrorCode(kErrorUnsupported);
  ReportError(kErrorUnsupported, message, kFacilityFile);
  return false;
}

// Opening under the topmost streaming layer keeps the zeros out of it; without such a layer the
// whole default stack is used. On success the caller must close the handle.
bool OpenBelowStreaming(const char* path, uint32_t flags, FileHandle** handle) {
  return CreateParentDirectory(path) &&
         OpenOnStack(FileStack::BorrowDefaultBelowStreaming(), path, flags, handle);
}

}  // namespace

// The status set here matters later: PrepareOpenPreallocation reads an unchanged
// kPreallocateNotDone as a preallocation that never took place.
void InitPreallocateRequest(PreallocateRequest* request) {
  if (!request) return;
  request->size = 0;
  request->status = kPreallocateNotDone;
  request->progress = nullptr;
  request->user = nullptr;
  request->chunkSize = kChunkMin;
}

// Bytes already in the file below the target are kept, and only the missing tail is written. An
// empty file with a target of 2500000 and the smallest chunk gets writes of 1000000, 1000000 and
// 500000 bytes.
bool PreallocateSlow(FileHandle* handle, PreallocateRequest* request) {
  if (!handle || !request) {
    SetLastErrorCode(kErrorInvalid);
    return false;
  }
  // A chunkSize of 0 becomes 1000000, so each pass of the loop below advances and the loop ends.
  uint32_t chunk = std::min(std::max(request->chunkSize, kChunkMin), kChunkMax);
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[chunk]());
  if (!zeros) return SlowFailure("PreallocateSlow - memory - %s", handle);

  // Without the current size the zeros would go to the wrong place.
  FileInfo info{};
  if (!GetHandleInfo(handle, &info)) return SlowFailure("PreallocateSlow - filesize - %s", handle);
  uint64_t target = request->size;
  uint64_t current = info.size;
  // A longer file is cut to the target; the loop then has nothing to write and the request still
  // ends as written.
  if (current > target) {
    if (!SetFileSize(handle, int64_t(target))) {
      return SlowFailure("PreallocateSlow - filewrite - %s", handle);
    }
    current = target;
  }
  while (current < target) {
    // The minimum is taken in 64 bits, since a remainder above 4 GiB would lose its high bits if
    // narrowed first.
    uint32_t count = uint32_t(std::min<uint64_t>(target - current, chunk));
    if (!WriteAtCount(handle, zeros.get(), int64_t(current), count)) {
      return SlowFailure("PreallocateSlow - filewrite - %s", handle);
    }
    current += count;
    // The callback gets the position in the file, not the bytes written by this call, so a file
    // that had 3000000 bytes first reports a larger value. Returning false on the last chunk still
    // counts as canceled.
    if (request->progress && !request->progress(current, request->user)) {
      request->status = kPreallocateCanceled;
      return SlowFailure("PreallocateSlow - canceled - %s", handle);
    }
  }
  request->status = kPreallocateWritten;
  return true;
}

bool PreallocateSlowByPath(const char* path, uint32_t flags, PreallocateRequest* request) {
  if (!path || !*path || !request) {
    SetLastErrorCode(kErrorInvalid);
    return false;
  }
  FileHandle* handle = nullptr;
  // With the preallocation bits cleared, this open cannot ask for another preallocation.
  if (!OpenBelowStreaming(path, flags & ~kOpenPreallocateMask, &handle)) return false;
  bool ok = PreallocateSlow(handle, request);
  if (!Close(handle)) ok = false;
  return ok;
}

bool Preallocate(FileHandle* handle, PreallocateRequest* request) {
  if (!handle || !request) {
    SetLastErrorCode(kErrorInvalid);
    return false;
  }
  uint32_t flags = handle->openFlags;
  // With both bits set, writing is the fallback for a failed extension; with neither, the result
  // is false and the request stays untouched.
  if ((flags & kOpenPreallocateFast) && PreallocateFast(handle, request)) return true;
  if (flags & kOpenPreallocateSlow) return PreallocateSlow(handle, request);
  return false;
}

bool PreallocateByPath(const char* path, uint32_t flags, PreallocateRequest* request) {
  if (!path || !*path || !request) {
    SetLastErrorCode(kErrorInvalid);
    return false;
  }
  uint32_t openFlags = flags & ~kOpenPreallocateMask;
  // The choice reads the original flags, because openFlags no longer carries the bits that select
  // the form.
  if ((flags & kOpenPreallocateFast) && PreallocateFastByPath(path, openFlags, request)) return true;
  if (flags & kOpenPreallocateSlow) return PreallocateSlowByPath(path, openFlags, request);
  return false;
}

// True lets the open go ahead, also when no preallocation was asked for. The status decides, not
// the call's result, so the request must arrive as kPreallocateNotDone.
bool PrepareOpenPreallocation(FileStackOp* op) {
  if (!op || !(op->flags & kOpenPreallocateMask) || !op->preallocation) return true;
  (void)PreallocateByPath(op->path, op->flags, op->preallocation);
  int32_t status = op->preallocation->status;
  if (status == kPreallocateNotDone || status == kPreallocateCanceled) return false;
  // The open that follows must keep what was just preallocated.
  op->flags &= ~(kOpenTruncate | kOpenCreateAlways | kOpenCreateNew);
  return true;
}

bool OpenPreallocated(const char* path, uint32_t flags, PreallocateRequest* request,
                      FileHandle** handle) {
  if (!handle) {
    SetLastErrorCode(kErrorInvalid);
    return false;
  }
  *handle = nullptr;
  if (!path) {
    SetLastErrorCode(kErrorInvalid);
    return false;
  }
  FileStackOp op{};
  op.operation = kSlotOpen;
  op.path = path;
  op.flags = flags;
  op.preallocation = request;
  // A dispatch that succeeds without delivering a file counts as failure, so true guarantees a
  // handle.
  if (!FileStack::Dispatch(FileStack::BorrowDefault(), &op) || !op.file) return false;
  *handle = op.file;
  return true;
}

}  // namespace File
}  // namespace Tessaril
