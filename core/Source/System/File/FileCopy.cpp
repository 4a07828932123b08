// The chunked copy behind the system layers' Copy slots, built from the
// public calls on the default stack, and the same copy with the data moved by
// a system layer's own way (CopyWith) for when no layer above it has to see
// the chunks (CopyNeedsChunks).
//
// A copy never leaves a half-written target behind and never destroys the
// old target before the new one is complete: with overwrite the data goes
// to a temporary name beside the target, which replaces the old target only
// once every byte is written.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace File {

namespace {

constexpr uint64_t kCopyChunk = 10485760;  // 10 MiB per read and write
constexpr int kTemporaryNameTries = 16;

std::atomic<uint32_t> g_temporaryCounter{0};

void Report(int32_t code, const char* format, const char* path) {
  char message[1024];
  String::Format(message, sizeof(message), format, path);
  SetLastErrorCode(code);
  ReportError(code, message, kFacilityFile);
}

// A name beside `to` that nothing uses yet, opened for writing; the name is
// left in `name`.
bool OpenTemporary(const char* to, Sys::String* name, FileHandle** handle) {
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    char suffix[32];
    uint32_t stamp = g_temporaryCounter.fetch_add(1) * 2654435761u ^
                     uint32_t(reinterpret_cast<uintptr_t>(name));
    String::Format(suffix, sizeof(suffix), ".copy%x", stamp);
    *name = to;
    *name += suffix;
    if (Open(name->c_str(), kOpenWrite | kOpenCreateNew, handle)) return true;
    if (GetPathKind(name->c_str()) == kPathMissing) return false;  // not a name clash
  }
  return false;
}

// Puts `temporary` in the place of `to`. The old target is moved aside
// first and restored when the new one cannot take its place.
bool ReplaceTarget(const char* temporary, const char* to) {
  if (GetPathKind(to) == kPathMissing) return Move(temporary, to);
  Sys::String aside(temporary);
  aside += ".old";
  if (!Move(to, aside.c_str())) return false;
  if (!Move(temporary, to)) {
    (void)Move(aside.c_str(), to);
    return false;
  }
  (void)Delete(aside.c_str());
  return true;
}

// The slots whose calls a chunked copy makes (CopyNeedsChunks).
constexpr int32_t kChunkedCopySlots[] = {kSlotOpen,   kSlotClose,   kSlotGetFileInfo,
                                         kSlotReadAt, kSlotWriteAt, kSlotGetPathKind,
                                         kSlotMove,   kSlotDelete};

bool SeesChunkedCopy(const FileStackLayer* layer) {
  for (int32_t slot : kChunkedCopySlots) {
    if (layer->operations[slot]) return true;
  }
  return false;
}

}  // namespace

bool CopyDataChunked(FileHandle* source, FileHandle* target, uint64_t offset, uint64_t size) {
  if (offset >= size) return true;
  uint32_t chunk = uint32_t(std::min(size - offset, kCopyChunk));
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk]);
  if (!buffer) {
    SetLastErrorCode(kErrorUnsupported);
    return false;
  }
  while (offset < size) {
    uint32_t count = uint32_t(std::min<uint64_t>(size - offset, chunk));
    if (!ReadAt(source, buffer.get(), int64_t(offset), &count)) return false;
    if (count == 0) {
      // The source ended early (it shrank while being copied).
      SetLastErrorCode(kErrorRead);
      return false;
    }
    if (!WriteAtCount(target, buffer.get(), int64_t(offset), count)) return false;
    offset += count;
  }
  return true;
}

bool CopyNeedsChunks(const FileStackOps* system) {
  FileStack stack = FileStack::BorrowDefault();
  // The holder keeps the top alive and every layer its lower one.
  for (const FileStackLayer* layer = stack.GetTop(); layer; layer = layer->lower) {
    if (layer->kind == system) return false;
    if (SeesChunkedCopy(layer)) return true;
  }
  return true;
}

bool CopyChunked(const char* from, const char* to, bool overwrite) {
  return CopyWith(from, to, overwrite, nullptr);
}

bool CopyWith(const char* from, const char* to, bool overwrite, CopyDataBody body) {
  if (!from || !to || !*from || !*to) {
    SetLastErrorCode(kErrorInvalid);
    return false;
  }
  FileHandle* source = nullptr;
  if (!Open(from, kOpenRead | kOpenShareRead | kOpenExisting, &source)) {
    SetLastErrorCode(kErrorCopySource);
    return false;
  }
  // The size must be known: a copy of an unknown size would be empty.
  FileInfo info{};
  if (!GetHandleInfo(source, &info)) {
    (void)Close(source);
    Report(kErrorInvalid, "Copy - size unknown - %s", from);
    return false;
  }

  Sys::String temporary;
  FileHandle* target = nullptr;
  bool opened = overwrite ? OpenTemporary(to, &temporary, &target)
                          : Open(to, kOpenWrite | kOpenCreateAlways | kOpenCreateNew, &target);
  if (!opened) {
    (void)Close(source);
    SetLastErrorCode(kErrorOpen);
    return false;
  }
  const char* written = overwrite ? temporary.c_str() : to;

  bool ok = body ? body(source, target, info.size) : CopyDataChunked(source, target, 0, info.size);
  // The failure's own code survives the closes and the clean-up below.
  int32_t code = ok ? 0 : GetLastErrorCode();
  (void)Close(source);
  if (!Close(target) && ok) {
    ok = false;
    code = kErrorWrite;
  }
  if (ok && overwrite && !ReplaceTarget(written, to)) {
    ok = false;
    code = kErrorInvalid;
  }
  if (!ok) {
    (void)Delete(written);
    SetLastErrorCode(code ? code : kErrorWrite);
  }
  return ok;
}

}  // namespace File
}  // namespace Tessaril
