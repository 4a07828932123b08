// The small layers of the archive I/O stack: the two bottoms (disk file and
// memory buffer) and the pass-through layers base offset, checksum,
// unbuffered and lock. Each keeps its state behind one pointer of the unit,
// made at its Open and freed at its Close.
//
// Layers below may change a request's fields on the way down (the base
// offset adds itself to the offset), so a layer that needs a field after
// passing down keeps its own copy first.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Memory.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ZFileIOLayers.h"

namespace {

constexpr int64_t kLimit32 = int64_t(1) << 32;

// The OS error the file layer stores when it cannot make a handle's record.
#if TESSARIL_OS_WIN32
constexpr uint32_t kNoMemoryOSError = 8;  // ERROR_NOT_ENOUGH_MEMORY
#else
constexpr uint32_t kNoMemoryOSError = ENOMEM;
#endif

template <typename T>
T* AllocateState(const char* what, size_t size = sizeof(T)) {
  void* block = nullptr;
  if (!Tessaril::Memory::AllocateTagged(&block, static_cast<uint32_t>(size), 0, __FILE__, __LINE__, what)) {
    ZFileSetLastError(ZFILE_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return new (block) T();
}

template <typename T>
void FreeState(T* state, const char* what) {
  if (!state) return;
  state->~T();
  Tessaril::Memory::FreeTagged(state, 0, __FILE__, __LINE__, what);
}

void* AllocateBytes(uint32_t size, const char* what) {
  void* block = nullptr;
  if (!Tessaril::Memory::AllocateTagged(&block, size, 0, __FILE__, __LINE__, what)) {
    ZFileSetLastError(ZFILE_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return block;
}

void FreeBytes(void* block, const char* what) { Tessaril::Memory::FreeTagged(block, 0, __FILE__, __LINE__, what); }

bool PassDownAs(const KvxstackLayer* layer, KvxstackOp* from, int32_t code) {
  KvxstackOp op{};
  op.code = code;
  op.unit = from->unit;
  const bool ok = KvxstackPassDown(layer, &op);
  from->offset = op.offset;
  return ok;
}

// ---- Kvxstack_File ---------------------------------------------------------

bool FileOpen(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  const char* path = op->alternateName ? op->alternateName : op->name;
  if (!path) return false;
  if (!Tessaril::File::Open(path, op->openFlags, &unit->file)) {
    unit->file = nullptr;
    // The file layer ran out of memory for its record: told as such, so
    // that a caller does not take the file for missing or locked.
    if (GetLastErrorCode() == Tessaril::File::kErrorOpen && GetThreadErrorContext() &&
        GetThreadErrorContext()->osError == kNoMemoryOSError)
      ZFileSetLastError(ZFILE_ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const size_t length = std::strlen(path);
  char* copy = length < 0xFFFFFFFFu ? static_cast<char*>(AllocateBytes(static_cast<uint32_t>(length + 1), "IOUnit name"))
                                    : nullptr;
  if (!copy) {
    (void)Tessaril::File::Close(unit->file);
    unit->file = nullptr;
    return false;
  }
  std::memcpy(copy, path, length + 1);
  unit->name = copy;
  uint64_t size = 0;
  (void)Tessaril::File::GetHandleSize(unit->file, &size);  // 0 when unknown, as before
  unit->entry.storedSize = size;
  unit->entry.fileSize = size;
  unit->position = 0;
  return true;
}

bool FileClose(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  FreeBytes(unit->name, "IOUnit name");
  unit->name = nullptr;
  // The file layer frees the handle whatever the outcome.
  const bool closed = Tessaril::File::Close(unit->file);
  unit->file = nullptr;
  return closed;
}

bool FileRead(const KvxstackLayer*, KvxstackOp* op) {
  return Tessaril::File::ReadAt(op->unit->file, op->buffer, op->offset, &op->count);
}

// A write, size change or flush that failed on a full disk is reported in
// the library's own codes as a full disk, so that what the user reads says
// what to do. Always false.
bool ReportWriteFailure(const IOUnit* unit) {
  if (GetLastErrorCode() == Tessaril::File::kErrorDiskFull)
    ZFileReportError(ZFILE_ERROR_DISK_FULL, ZFileMessages::kWriteDiskFull, unit->name ? unit->name : "");
  return false;
}

bool FileWrite(const KvxstackLayer*, KvxstackOp* op) {
  return Tessaril::File::WriteAt(op->unit->file, op->buffer, op->offset, &op->count) || ReportWriteFailure(op->unit);
}

bool FileFlush(const KvxstackLayer*, KvxstackOp* op) {
  return Tessaril::File::Flush(op->unit->file) || ReportWriteFailure(op->unit);
}

// A size that cannot be read fails: it must not pass for an empty file.
bool FileGetSize(const KvxstackLayer*, KvxstackOp* op) {
  uint64_t size = 0;
  if (!Tessaril::File::GetHandleSize(op->unit->file, &size)) return false;
  op->offset = static_cast<int64_t>(size);
  return true;
}

bool FileSetSize(const KvxstackLayer*, KvxstackOp* op) {
  return Tessaril::File::SetFileSize(op->unit->file, op->offset) || ReportWriteFailure(op->unit);
}

bool FilePreallocate(const KvxstackLayer*, KvxstackOp* op) {
  return Tessaril::File::SetPosition(op->unit->file, Tessaril::File::kOriginStart, op->offset);
}

// A streamed file answers from its residency; every other file is local.
bool FileGetPhysicalSpan(const KvxstackLayer*, KvxstackOp* op) {
  return ZFileDiskRangeIsLocal(op->unit->file, op->offset, op->count, op->fetch != 0);
}

bool FileReopen(const KvxstackLayer*, KvxstackOp* op) {
  // The same access, sharing and buffering, but "must exist": reopening a
  // file that was created with create-always must not empty it.
  return Tessaril::File::ReopenSame(&op->unit->file);
}

const KvxstackLayerTable kFileLayer = {
    kKvxstackFile,
    {FileOpen, FileClose, FileRead, FileWrite, FileFlush, FileGetSize, FileSetSize, FilePreallocate, FileReopen,
     nullptr, FileGetPhysicalSpan},
};

// ---- Kvxstack_Memory ---------------------------------------------------------

struct MemoryState {
  KvxMemoryBuffer* record;   // the caller's record or ownRecord
  KvxMemoryBuffer ownRecord; // used when the caller gave none
  uint8_t owned;             // record is ownRecord: its bytes go with the stream
  uint8_t* madeBytes;        // the block the layer made for the record, null while it holds the caller's
  uint32_t capacity;         // bytes of madeBytes
};

MemoryState* MemoryOf(IOUnit* unit) { return static_cast<MemoryState*>(unit->memoryState); }

// Grows the stream to `size` bytes: within the layer's own block when it has
// room, else into a new block (the old bytes copied; a block the layer made
// before is freed, a caller's never). New bytes read as zero.
bool MemoryGrow(MemoryState* state, uint32_t size) {
  KvxMemoryBuffer* record = state->record;
  const uint32_t old = record->size;
  if (!(state->madeBytes && record->bytes == state->madeBytes && size <= state->capacity)) {
    uint64_t capacity = size;
    if (state->madeBytes && record->bytes == state->madeBytes) {
      // Sequential appends to the layer's own block grow it geometrically.
      capacity = std::max<uint64_t>(size, uint64_t(state->capacity) * 2);
      if (capacity > 0xFFFFFFFFu) capacity = size;
    }
    uint8_t* bytes = static_cast<uint8_t*>(AllocateBytes(static_cast<uint32_t>(capacity), "KvxMemoryBuffer"));
    if (!bytes) return false;
    if (old) std::memcpy(bytes, record->bytes, old);
    if (state->madeBytes) FreeBytes(state->madeBytes, "KvxMemoryBuffer");
    state->madeBytes = bytes;
    state->capacity = static_cast<uint32_t>(capacity);
    record->bytes = bytes;
  }
  std::memset(record->bytes + old, 0, size - old);
  record->size = size;
  return true;
}

bool MemoryOpen(const KvxstackLayer*, KvxstackOp* op) {
  MemoryState* state = AllocateState<MemoryState>("Kvxstack_Memory");
  if (!state) return false;
  if (op->buffer) {
    state->record = static_cast<KvxMemoryBuffer*>(op->buffer);
  } else {
    // A stream of its own starts empty: its size is what was written.
    state->record = &state->ownRecord;
    state->owned = 1;
  }
  op->unit->memoryState = state;
  op->unit->entry.storedSize = state->record->size;
  op->unit->entry.fileSize = state->record->size;
  op->unit->position = 0;
  return true;
}

bool MemoryClose(const KvxstackLayer*, KvxstackOp* op) {
  MemoryState* state = MemoryOf(op->unit);
  if (!state) return true;
  // A block made for a caller's record is the caller's now; it frees it.
  if (state->owned && state->madeBytes) FreeBytes(state->madeBytes, "KvxMemoryBuffer");
  FreeState(state, "Kvxstack_Memory");
  op->unit->memoryState = nullptr;
  return true;
}

bool MemoryRead(const KvxstackLayer*, KvxstackOp* op) {
  MemoryState* state = MemoryOf(op->unit);
  const KvxMemoryBuffer* record = state->record;
  if (op->offset < 0 || op->offset > int64_t(record->size)) return false;
  const uint32_t offset = static_cast<uint32_t>(op->offset);
  const uint32_t count = std::min(op->count, record->size - offset);
  if (count) std::memcpy(op->buffer, record->bytes + offset, count);
  op->count = count;
  return true;
}

}  // namespace

const uint8_t* ZFileViewMemoryIOUnit(HZFile* file, int64_t offset, uint32_t count) {
  const IOUnit* unit = file ? file->unit : nullptr;
  if (!unit || !unit->layers || !unit->memoryState) return nullptr;
  // The base offset layer only shifts positions; any other layer may be
  // one a read must pass through.
  const uint32_t flags = unit->layers->flags;
  if ((flags & kKvxstackMemory) == 0 || (flags & ~(kKvxstackMemory | kKvxstackNoBaseOffset)) != 0) return nullptr;
  if (flags & kKvxstackNoBaseOffset) offset += unit->baseOffset;
  const KvxMemoryBuffer* record = static_cast<const MemoryState*>(unit->memoryState)->record;
  if (offset < 0 || uint64_t(offset) + count > record->size || !record->bytes) return nullptr;
  return record->bytes + offset;
}

namespace {

bool MemoryWrite(const KvxstackLayer*, KvxstackOp* op) {
  MemoryState* state = MemoryOf(op->unit);
  if (op->offset < 0 || op->offset + int64_t(op->count) >= kLimit32) return false;
  const uint32_t end = static_cast<uint32_t>(op->offset + op->count);
  if (end > state->record->size && !MemoryGrow(state, end)) return false;
  if (op->count) std::memcpy(state->record->bytes + op->offset, op->buffer, op->count);
  return true;
}

bool MemoryFlush(const KvxstackLayer*, KvxstackOp*) { return true; }

bool MemoryGetSize(const KvxstackLayer*, KvxstackOp* op) {
  op->offset = MemoryOf(op->unit)->record->size;
  return true;
}

bool MemorySetSize(const KvxstackLayer*, KvxstackOp* op) {
  MemoryState* state = MemoryOf(op->unit);
  KvxMemoryBuffer* record = state->record;
  if (op->offset < 0 || op->offset >= kLimit32) return false;
  const uint32_t size = static_cast<uint32_t>(op->offset);
  if (size > record->size) return MemoryGrow(state, size);
  record->size = size;
  if (size == 0 && state->madeBytes && record->bytes == state->madeBytes) {
    FreeBytes(state->madeBytes, "KvxMemoryBuffer");
    state->madeBytes = nullptr;
    state->capacity = 0;
    record->bytes = nullptr;
  }
  return true;
}

const KvxstackLayerTable kMemoryLayer = {
    kKvxstackMemory,
    {MemoryOpen, MemoryClose, MemoryRead, MemoryWrite, MemoryFlush, MemoryGetSize, MemorySetSize, nullptr,
     nullptr, nullptr, nullptr},
};

// ---- Kvxstack_BaseOffset -------------------------------------------------------

bool BaseOffsetShift(const KvxstackLayer* layer, KvxstackOp* op) {
  op->offset += op->unit->baseOffset;
  return KvxstackPassDown(layer, op);
}

bool BaseOffsetSpan(const KvxstackLayer* layer, KvxstackOp* op) {
  op->offset += op->unit->baseOffset;
  const bool ok = KvxstackPassDown(layer, op);
  op->offset -= op->unit->baseOffset;
  return ok;
}

bool BaseOffsetGetSize(const KvxstackLayer* layer, KvxstackOp* op) {
  if (!KvxstackPassDown(layer, op)) return false;
  op->offset -= op->unit->baseOffset;
  return true;
}

const KvxstackLayerTable kBaseOffsetLayer = {
    kKvxstackNoBaseOffset,
    {nullptr, nullptr, BaseOffsetShift, BaseOffsetShift, nullptr, BaseOffsetGetSize, BaseOffsetShift, nullptr,
     nullptr, nullptr, BaseOffsetSpan},
};

// ---- Kvxstack_Checksum ---------------------------------------------------------

constexpr uint32_t kChecksumCRC32 = 0x1;
constexpr uint32_t kChecksumMD5 = 0x4;
constexpr uint32_t kCatchUpPiece = 1024;

struct ChecksumState {
  uint32_t kinds;                  // kChecksumCRC32 and/or kChecksumMD5
  uint32_t crc;                    // running CRC32, from 0
  Tessaril::Hash::MD5Context md5;  // running MD5
  int64_t hashed;                  // length of the hashed prefix of the file
  int64_t expected;                // the file's size: reaching it finishes
};

ChecksumState* ChecksumOf(IOUnit* unit) { return static_cast<ChecksumState*>(unit->checksumState); }

// Stores the digests in the entry and, for a file of an archive, in the
// archive's block table.
bool ChecksumFinish(IOUnit* unit, ChecksumState* state) {
  if (state->kinds & kChecksumCRC32) unit->entry.crc32 = state->crc;
  if (state->kinds & kChecksumMD5) state->md5.Final(unit->entry.md5);
  if (!unit->archive) return true;
  const ZFileArchiveIOHooks& hooks = ZFileGetArchiveIOHooks();
  return !hooks.storeBlockEntry || hooks.storeBlockEntry(unit->archive, unit->blockIndex, unit->entry);
}

// Hashes the part of [offset, offset + count) that extends the hashed
// prefix; a range that leaves a gap, or lies inside the prefix, changes
// nothing.
bool ChecksumFeed(IOUnit* unit, ChecksumState* state, const uint8_t* bytes, int64_t offset, uint32_t count) {
  const int64_t end = offset + count;
  if (offset > state->hashed || end <= state->hashed) return true;
  const int64_t skip = state->hashed - offset;
  const uint32_t part = static_cast<uint32_t>(end - state->hashed);
  if (state->kinds & kChecksumCRC32) state->crc = Tessaril::Hash::CRC32(part, bytes + skip, state->crc);
  if (state->kinds & kChecksumMD5) state->md5.Update(bytes + skip, part);
  bool ok = true;
  if (state->hashed + part == state->expected) ok = ChecksumFinish(unit, state);
  state->hashed += part;
  return ok;
}

bool ChecksumOpen(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  const ZFileBlockRecord* requested = op->blockEntry;
  if (!KvxstackPassDown(layer, op)) return false;
  ChecksumState* state = AllocateState<ChecksumState>("Kvxstack_Checksum");
  if (!state) {
    (void)PassDownAs(layer, op, kKvxstackClose);
    return false;
  }
  state->md5.Init();
  state->expected = static_cast<int64_t>(requested ? requested->fileSize : unit->entry.fileSize);
  const ZFileArchiveIOHooks& hooks = ZFileGetArchiveIOHooks();
  state->kinds = unit->archive && hooks.getChecksumFlags ? hooks.getChecksumFlags(unit->archive)
                                                          : (kChecksumCRC32 | kChecksumMD5);
  state->kinds &= kChecksumCRC32 | kChecksumMD5;
  unit->checksumState = state;
  return true;
}

bool ChecksumClose(const KvxstackLayer* layer, KvxstackOp* op) {
  FreeState(ChecksumOf(op->unit), "Kvxstack_Checksum");  // an unfinished hash is dropped
  op->unit->checksumState = nullptr;
  return KvxstackPassDown(layer, op);
}

bool ChecksumWrite(const KvxstackLayer* layer, KvxstackOp* op) {
  const int64_t offset = op->offset;
  const uint8_t* bytes = static_cast<const uint8_t*>(op->buffer);
  if (!KvxstackPassDown(layer, op)) return false;
  // An in-place rewrite gives the file its new, smaller size as it writes.
  ChecksumState* state = ChecksumOf(op->unit);
  if (static_cast<int64_t>(op->unit->entry.fileSize) < state->expected)
    state->expected = static_cast<int64_t>(op->unit->entry.fileSize);
  return ChecksumFeed(op->unit, state, bytes, offset, op->count);
}

bool ChecksumRead(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  const int64_t offset = op->offset;
  uint8_t* bytes = static_cast<uint8_t*>(op->buffer);
  if (!KvxstackPassDown(layer, op)) return false;
  ChecksumState* state = ChecksumOf(unit);
  const int64_t gap = offset - state->hashed;
  // A far jump is not caught up: the hash of this open stays incomplete.
  if (gap > 0 && !(gap > kCatchUpPiece && gap > state->expected / 10)) {
    uint8_t piece[kCatchUpPiece];
    while (state->hashed < offset) {
      KvxstackOp read{};
      read.code = kKvxstackRead;
      read.unit = unit;
      read.buffer = piece;
      read.offset = state->hashed;
      read.count = static_cast<uint32_t>(std::min<int64_t>(kCatchUpPiece, offset - state->hashed));
      if (!KvxstackPassDown(layer, &read)) return false;
      if (read.count == 0) break;
      if (!ChecksumFeed(unit, state, piece, state->hashed, read.count)) return false;
    }
  }
  return ChecksumFeed(unit, state, bytes, offset, op->count);
}

bool ChecksumSetSize(const KvxstackLayer* layer, KvxstackOp* op) {
  const int64_t size = op->offset;
  if (!KvxstackPassDown(layer, op)) return false;
  ChecksumOf(op->unit)->expected = size;
  return true;
}

const KvxstackLayerTable kChecksumLayer = {
    kKvxstackChecksum,
    {ChecksumOpen, ChecksumClose, ChecksumRead, ChecksumWrite, nullptr, nullptr, ChecksumSetSize, nullptr,
     nullptr, nullptr, nullptr},
};

// ---- Kvxstack_Unbuffered ---------------------------------------------------------

constexpr uint32_t kUnbufferedChunk = 0x100000;
constexpr uint32_t kFallbackAlignmentMask = 0xFFFF;
constexpr size_t kUnbufferedPathSize = 1024;

struct UnbufferedState {
  uint8_t* allocation;  // the block holding the buffer
  uint8_t* buffer;      // kUnbufferedChunk bytes at an aligned address
  uint32_t mask;        // alignment - 1
  int64_t trueSize;     // the stream's size; the file may be longer by the padding of the last write
};

UnbufferedState* UnbufferedOf(IOUnit* unit) { return static_cast<UnbufferedState*>(unit->unbufferedState); }

const char* UnitPath(IOUnit* unit) {
  if (unit->file && unit->file->path) return unit->file->path;
  return unit->name;
}

bool UnbufferedOpen(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  if (!KvxstackPassDown(layer, op)) return false;
  UnbufferedState* state = AllocateState<UnbufferedState>("Kvxstack_Unbuffered");
  const uint32_t sector = ZFileQueryVolumeSectorSize(UnitPath(unit));
  const bool usable = sector != 0 && (sector & (sector - 1)) == 0 && sector <= kFallbackAlignmentMask + 1;
  if (state) {
    state->mask = usable ? sector - 1 : kFallbackAlignmentMask;
    state->allocation = static_cast<uint8_t*>(AllocateBytes(kUnbufferedChunk + state->mask, "Kvxstack_Unbuffered"));
  }
  if (!state || !state->allocation) {
    FreeState(state, "Kvxstack_Unbuffered");
    (void)PassDownAs(layer, op, kKvxstackClose);
    return false;
  }
  const uintptr_t start = (reinterpret_cast<uintptr_t>(state->allocation) + state->mask) & ~uintptr_t(state->mask);
  state->buffer = reinterpret_cast<uint8_t*>(start);
  KvxstackOp size{};
  size.code = kKvxstackGetSize;
  size.unit = unit;
  state->trueSize = KvxstackPassDown(layer, &size) ? size.offset : static_cast<int64_t>(unit->entry.fileSize);
  unit->unbufferedState = state;
  unit->position = 0;
  return true;
}

bool IsAligned(const UnbufferedState* state, const void* buffer, uint32_t count) {
  return ((reinterpret_cast<uintptr_t>(buffer) | count) & state->mask) == 0;
}

uint32_t RoundUp(const UnbufferedState* state, uint32_t count) { return (count + state->mask) & ~state->mask; }

bool UnbufferedRead(const KvxstackLayer* layer, KvxstackOp* op) {
  UnbufferedState* state = UnbufferedOf(op->unit);
  if (IsAligned(state, op->buffer, op->count)) return KvxstackPassDown(layer, op);
  uint8_t* target = static_cast<uint8_t*>(op->buffer);
  const int64_t offset = op->offset;
  const uint32_t count = op->count;
  uint32_t done = 0;
  bool ok = true;
  while (done < count) {
    const uint32_t chunk = std::min(kUnbufferedChunk, count - done);
    op->buffer = state->buffer;
    op->offset = offset + done;
    op->count = RoundUp(state, chunk);
    if (!KvxstackPassDown(layer, op)) {
      ok = false;
      break;
    }
    // Only what the file gave: the buffer's older bytes must never pass for data.
    const uint32_t got = std::min(op->count, chunk);
    std::memcpy(target + done, state->buffer, got);
    done += got;
    if (got < chunk) break;
  }
  op->buffer = target;
  op->offset = offset;
  op->count = done;
  return ok;
}

bool UnbufferedWrite(const KvxstackLayer* layer, KvxstackOp* op) {
  UnbufferedState* state = UnbufferedOf(op->unit);
  const int64_t offset = op->offset;
  const uint32_t count = op->count;
  bool ok = true;
  uint32_t done = count;
  if (IsAligned(state, op->buffer, count)) {
    ok = KvxstackPassDown(layer, op);
    done = ok ? op->count : 0;
    op->offset = offset;
  } else {
    const uint8_t* source = static_cast<const uint8_t*>(op->buffer);
    done = 0;
    while (done < count) {
      const uint32_t chunk = std::min(kUnbufferedChunk, count - done);
      const uint32_t padded = RoundUp(state, chunk);
      std::memcpy(state->buffer, source + done, chunk);
      std::memset(state->buffer + chunk, 0, padded - chunk);  // the padding goes to disk: no stale bytes
      op->buffer = state->buffer;
      op->offset = offset + done;
      op->count = padded;
      if (!KvxstackPassDown(layer, op)) {
        ok = false;
        break;
      }
      const uint32_t wrote = std::min(op->count, chunk);
      done += wrote;
      if (wrote < chunk) break;
    }
    op->buffer = const_cast<uint8_t*>(source);
    op->offset = offset;
    op->count = done;
  }
  if (offset + int64_t(done) > state->trueSize) state->trueSize = offset + done;
  return ok;
}

bool UnbufferedGetSize(const KvxstackLayer*, KvxstackOp* op) {
  op->offset = UnbufferedOf(op->unit)->trueSize;
  return true;
}

bool UnbufferedSetSize(const KvxstackLayer* layer, KvxstackOp* op) {
  UnbufferedState* state = UnbufferedOf(op->unit);
  if (op->offset < 0 || op->offset >= kLimit32) return false;
  state->trueSize = op->offset;
  op->offset = (op->offset + state->mask) & ~int64_t(state->mask);
  return KvxstackPassDown(layer, op);
}

bool UnbufferedClose(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  UnbufferedState* state = UnbufferedOf(unit);
  if (!state) return KvxstackPassDown(layer, op);
  const int64_t trueSize = state->trueSize;
  FreeBytes(state->allocation, "Kvxstack_Unbuffered");
  FreeState(state, "Kvxstack_Unbuffered");
  unit->unbufferedState = nullptr;

  char path[kUnbufferedPathSize];
  const char* unitPath = UnitPath(unit);
  Tessaril::String::Copy(path, unitPath ? unitPath : "", sizeof path);
  KvxstackOp size{};
  size.code = kKvxstackGetSize;
  size.unit = unit;
  const bool sized = KvxstackPassDown(layer, &size);
  const int64_t baseOffset = unit->baseOffset;
  bool ok = KvxstackPassDown(layer, op);
  if (!sized) return false;
  if (size.offset > trueSize) {
    // The last misaligned write left padding behind the data: cut it off.
    Tessaril::File::FileHandle* file = nullptr;
    const uint32_t flags = Tessaril::File::kOpenWrite | Tessaril::File::kOpenShareRead |
                           Tessaril::File::kOpenShareWrite | Tessaril::File::kOpenExisting;
    if (!path[0] || !Tessaril::File::Open(path, flags, &file)) return false;
    ok = Tessaril::File::SetFileSize(file, trueSize + baseOffset) && ok;
    ok = Tessaril::File::Close(file) && ok;
  }
  return ok;
}

const KvxstackLayerTable kUnbufferedLayer = {
    kKvxstackUnbuffered,
    {UnbufferedOpen, UnbufferedClose, UnbufferedRead, UnbufferedWrite, nullptr, UnbufferedGetSize,
     UnbufferedSetSize, nullptr, nullptr, nullptr, nullptr},
};

// ---- Kvxstack_Lock ---------------------------------------------------------------

bool LockOpen(const KvxstackLayer* layer, KvxstackOp* op) {
  if (!KvxstackPassDown(layer, op)) return false;
  Tessaril::Lock::Mutex* lock = AllocateState<Tessaril::Lock::Mutex>("Kvxstack_Lock");
  if (!lock) {
    (void)PassDownAs(layer, op, kKvxstackClose);
    return false;
  }
  Tessaril::Lock::InitMutex(lock);
  op->unit->lock = lock;
  return true;
}

bool LockClose(const KvxstackLayer* layer, KvxstackOp* op) {
  const bool closed = KvxstackPassDown(layer, op);
  if (Tessaril::Lock::Mutex* lock = op->unit->lock) {
    Tessaril::Lock::DestroyMutex(lock);
    FreeState(lock, "Kvxstack_Lock");
    op->unit->lock = nullptr;
  }
  return closed;
}

bool LockSerialised(const KvxstackLayer* layer, KvxstackOp* op) {
  Tessaril::Lock::Mutex* lock = op->unit->lock;
  if (!lock) return KvxstackPassDown(layer, op);
  Tessaril::Lock::ScopedMutex hold(lock);
  return KvxstackPassDown(layer, op);
}

const KvxstackLayerTable kLockLayer = {
    kKvxstackLock,
    {LockOpen, LockClose, LockSerialised, LockSerialised, LockSerialised, LockSerialised, LockSerialised,
     LockSerialised, LockSerialised, LockSerialised, nullptr},
};

}  // namespace

const KvxstackLayerTable& ZFileFileLayerTable() { return kFileLayer; }
const KvxstackLayerTable& ZFileMemoryLayerTable() { return kMemoryLayer; }
const KvxstackLayerTable& ZFileBaseOffsetLayerTable() { return kBaseOffsetLayer; }
const KvxstackLayerTable& ZFileChecksumLayerTable() { return kChecksumLayer; }
const KvxstackLayerTable& ZFileUnbufferedLayerTable() { return kUnbufferedLayer; }
const KvxstackLayerTable& ZFileLockLayerTable() { return kLockLayer; }
