// The write path of target archives (mask bit 0x100): Kvxstack_Cache, a
// write-back cache of four 1 MB blocks (IOAlignUnit), and below it
// Kvxstack_Bitmap, which reads every block written back and compares its
// Adler-32 with what was meant to be written.
//
// The archive library writes small, scattered pieces; the cache turns them
// into whole blocks at 1 MB boundaries (buffers on 64 KB boundaries), which
// the unbuffered layer below passes to the disk without copying. Whole-block
// runs of a request go straight between the caller's buffer and the layers
// below; only partial heads and tails pass through the cached blocks. The
// bitmap layer accepts only such blocks: 1 MB-aligned, whole except at the
// end of the file.
//
// Neither layer locks: units with them are used by one thread (the archive
// writer of an install).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <zlib.h>

#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Memory.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

constexpr uint32_t kBlockSize = 0x100000;
constexpr uint32_t kBufferAlignment = 0x10000;
constexpr int kEntryCount = 4;
constexpr int32_t kRangeError = 10;
constexpr int32_t kRangeFacility = 1;
constexpr uint32_t kReadBackAlignment = 4096;

void* AllocateTagged(uint32_t size, const char* what) {
  void* block = nullptr;
  if (!Tessaril::Memory::AllocateTagged(&block, size, 0, __FILE__, __LINE__, what)) return nullptr;
  return block;
}

void FreeTagged(void* block, const char* what) {
  if (block) Tessaril::Memory::FreeTagged(block, 0, __FILE__, __LINE__, what);
}

// A request of its own below `layer`, for the same unit.
bool Below(const KvxstackLayer* layer, IOUnit* unit, int32_t code, void* buffer, int64_t offset, uint32_t* count) {
  KvxstackOp op{};
  op.code = code;
  op.unit = unit;
  op.buffer = buffer;
  op.offset = offset;
  op.count = count ? *count : 0;
  const bool ok = KvxstackPassDown(layer, &op);
  if (count) *count = op.count;
  return ok;
}

// The read-back of the bitmap layer, which has no Read of its own: in its
// record the Read slot already holds the next implementer below, which must
// run in this record (a pass-on from here would skip it).
bool ReadThrough(const KvxstackLayer* layer, IOUnit* unit, void* buffer, int64_t offset, uint32_t* count) {
  KvxstackFunction read = layer->operations[kKvxstackRead];
  if (!read) return false;
  KvxstackOp op{};
  op.code = kKvxstackRead;
  op.unit = unit;
  op.buffer = buffer;
  op.offset = offset;
  op.count = *count;
  const bool ok = read(layer, &op);
  *count = op.count;
  return ok;
}

bool SizeBelow(const KvxstackLayer* layer, IOUnit* unit, int64_t* size) {
  KvxstackOp op{};
  op.code = kKvxstackGetSize;
  op.unit = unit;
  if (!KvxstackPassDown(layer, &op)) return false;
  *size = op.offset;
  return true;
}

void CloseBelow(const KvxstackLayer* layer, IOUnit* unit) {
  KvxstackOp op{};
  op.code = kKvxstackClose;
  op.unit = unit;
  (void)KvxstackPassDown(layer, &op);  // the open fails already
}

// ---- IOAlignUnit ----------------------------------------------------------------

struct CacheEntry {
  int64_t block = -1;        // block offset; -1 empty
  bool dirty = false;        // holds bytes the layers below do not have yet
  uint8_t* buffer = nullptr; // kBlockSize bytes inside the buffer area
};

struct IOAlignUnit {
  int64_t base = 0;          // block boundaries count from here
  int64_t logicalSize = 0;   // the stream's size as callers see it
  int64_t storedEnd = 0;     // end of what the layers below hold
  bool multiBlock = true;    // whole-block runs go down in one request
  bool exactTail = true;     // a block is written only up to the logical size
  uint8_t* area = nullptr;   // the buffer area; null until first needed
  CacheEntry entries[kEntryCount];  // most recently used first

  const KvxstackLayer* layer = nullptr;  // the record the cache runs in (for requests below)
  IOUnit* unit = nullptr;

  int64_t BlockOf(int64_t offset) const { return base + (offset - base) / kBlockSize * kBlockSize; }

  bool MakeArea() {
    if (area) return true;
    area = static_cast<uint8_t*>(AllocateTagged(kBufferAlignment + kEntryCount * kBlockSize - 1, "Kvxstack_Cache"));
    if (!area) return false;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(area) + kBufferAlignment - 1) & ~uintptr_t(kBufferAlignment - 1);
    for (int i = 0; i < kEntryCount; ++i) {
      entries[i].block = -1;
      entries[i].dirty = false;
      entries[i].buffer = reinterpret_cast<uint8_t*>(first) + size_t(i) * kBlockSize;
    }
    return true;
  }

  void FreeArea() {
    FreeTagged(area, "Kvxstack_Cache");
    area = nullptr;
    for (CacheEntry& entry : entries) entry = CacheEntry();
  }

  // Writes one dirty entry down, up to the logical size.
  bool FlushEntry(CacheEntry& entry) {
    if (!entry.dirty || entry.block < 0) return true;
    const int64_t left = logicalSize - entry.block;
    uint32_t bytes = exactTail ? static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kBlockSize)) : kBlockSize;
    if (!exactTail && left < kBlockSize) std::memset(entry.buffer + std::max<int64_t>(left, 0), 0, size_t(kBlockSize - std::max<int64_t>(left, 0)));
    bool ok = true;
    if (bytes) {
      uint32_t done = bytes;
      ok = Below(layer, unit, kKvxstackWrite, entry.buffer, entry.block, &done);
      if (ok) storedEnd = std::max(storedEnd, entry.block + int64_t(bytes));
    }
    entry.dirty = !ok;
    return ok;
  }

  bool FlushAll() {
    if (!area) return true;
    std::sort(entries, entries + kEntryCount, [](const CacheEntry& a, const CacheEntry& b) { return a.block < b.block; });
    bool ok = true;
    for (CacheEntry& entry : entries) ok = FlushEntry(entry) && ok;
    return ok;
  }

  // Flushes the dirty entries of blocks inside [start, end).
  bool FlushInside(int64_t start, int64_t end) {
    if (!area) return true;
    bool ok = true;
    for (CacheEntry& entry : entries)
      if (entry.block >= 0 && entry.block < end && entry.block + kBlockSize > start) ok = FlushEntry(entry) && ok;
    return ok;
  }

  void MoveToFront(int index) { std::rotate(entries, entries + index, entries + index + 1); }

  // The buffer of the block at `block`, fetched when not cached.
  uint8_t* GetBlock(int64_t block, bool dirty) {
    if (!MakeArea()) return nullptr;
    int index = -1;
    for (int i = 0; i < kEntryCount; ++i)
      if (entries[i].block == block) index = i;
    if (index < 0) {
      index = kEntryCount - 1;
      CacheEntry& victim = entries[index];
      if (!FlushEntry(victim)) return nullptr;
      victim.block = -1;
      victim.dirty = false;
      uint32_t have = 0;
      if (block < storedEnd) {
        const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(kBlockSize, storedEnd - block));
        have = want;
        if (!Below(layer, unit, kKvxstackRead, victim.buffer, block, &have)) return nullptr;
        have = std::min(have, want);
      }
      std::memset(victim.buffer + have, 0, kBlockSize - have);
      victim.block = block;
    }
    MoveToFront(index);
    entries[0].dirty = entries[0].dirty || dirty;
    return entries[0].buffer;
  }

  // Empties the entries of blocks inside [start, end): their bytes are superseded.
  void DropInside(int64_t start, int64_t end) {
    if (!area) return;
    auto inside = [&](const CacheEntry& entry) {
      return entry.block >= 0 && entry.block >= start && entry.block + kBlockSize <= end;
    };
    CacheEntry ordered[kEntryCount];
    int next = 0;
    for (const CacheEntry& entry : entries)
      if (!inside(entry)) ordered[next++] = entry;
    for (const CacheEntry& entry : entries) {
      if (!inside(entry)) continue;
      ordered[next] = entry;
      ordered[next].block = -1;
      ordered[next].dirty = false;
      ++next;
    }
    std::copy(ordered, ordered + kEntryCount, entries);
  }
};

IOAlignUnit* CacheOf(IOUnit* unit) { return static_cast<IOAlignUnit*>(unit->cacheState); }

IOAlignUnit* Bind(const KvxstackLayer* layer, IOUnit* unit) {
  IOAlignUnit* cache = CacheOf(unit);
  if (cache) {
    cache->layer = layer;
    cache->unit = unit;
  }
  return cache;
}

void RangeError() {
  SetLastErrorCode(kRangeError);
  ReportError(kRangeError, "IOAlignUnit::Read - Range Error", kRangeFacility);
}

bool CacheOpen(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  if (!KvxstackPassDown(layer, op)) return false;
  int64_t size = 0;
  IOAlignUnit* cache = nullptr;
  if (!SizeBelow(layer, unit, &size) || !(cache = new (std::nothrow) IOAlignUnit)) {
    CloseBelow(layer, unit);
    return false;
  }
  cache->logicalSize = size;
  cache->storedEnd = size;
  unit->cacheState = cache;
  return true;
}

bool CacheClose(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  IOAlignUnit* cache = Bind(layer, unit);
  bool flushed = true;
  if (cache) {
    flushed = cache->FlushAll();
    cache->FreeArea();
    delete cache;
    unit->cacheState = nullptr;
  }
  // The layers below close even when the last blocks could not be written:
  // their handle must not leak, and the failure still reaches the caller.
  const bool closed = KvxstackPassDown(layer, op);
  return flushed && closed;
}

bool CacheRead(const KvxstackLayer* layer, KvxstackOp* op) {
  IOAlignUnit* cache = Bind(layer, op->unit);
  const int64_t offset = op->offset;
  if (offset < cache->base) {
    RangeError();
    return false;
  }
  if (op->count == 0 || offset == cache->logicalSize) {
    op->count = 0;
    return true;
  }
  if (offset > cache->logicalSize) {
    RangeError();
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(op->count, cache->logicalSize - offset));
  uint8_t* out = static_cast<uint8_t*>(op->buffer);
  int64_t position = offset;
  uint32_t left = n;
  uint32_t done = 0;

  if ((position - cache->base) % kBlockSize != 0) {
    const int64_t block = cache->BlockOf(position);
    const uint8_t* bytes = cache->GetBlock(block, false);
    if (!bytes) return false;
    const uint32_t inBlock = static_cast<uint32_t>(position - block);
    const uint32_t take = std::min(left, kBlockSize - inBlock);
    std::memcpy(out, bytes + inBlock, take);
    out += take;
    position += take;
    left -= take;
    done += take;
  }
  if (left > 0) {
    const bool toEnd = position + left == cache->logicalSize;
    const uint32_t direct = toEnd ? left : left / kBlockSize * kBlockSize;
    if (direct > 0) {
      if (!cache->FlushInside(position, position + direct)) return false;
      uint32_t got = 0;
      if (cache->multiBlock) {
        got = direct;
        if (!Below(layer, op->unit, kKvxstackRead, out, position, &got)) return false;
        got = std::min(got, direct);
      } else {
        while (got < direct) {
          uint32_t piece = std::min(kBlockSize, direct - got);
          const uint32_t asked = piece;
          if (!Below(layer, op->unit, kKvxstackRead, out + got, position + got, &piece)) return false;
          got += std::min(piece, asked);
          if (piece < asked) break;
        }
      }
      done += got;
      if (got < direct) {
        op->count = done;
        return true;
      }
      out += direct;
      position += direct;
      left -= direct;
    }
    if (left > 0) {
      const uint8_t* bytes = cache->GetBlock(cache->BlockOf(position), false);
      if (!bytes) return false;
      std::memcpy(out, bytes, left);
      done += left;
    }
  }
  op->count = done;
  return true;
}

bool CacheWrite(const KvxstackLayer* layer, KvxstackOp* op) {
  IOAlignUnit* cache = Bind(layer, op->unit);
  const int64_t offset = op->offset;
  if (offset < cache->base) return false;
  const uint8_t* in = static_cast<const uint8_t*>(op->buffer);
  int64_t position = offset;
  uint32_t left = op->count;

  if (left > 0 && (position - cache->base) % kBlockSize != 0) {
    const int64_t block = cache->BlockOf(position);
    uint8_t* bytes = cache->GetBlock(block, true);
    if (!bytes) return false;
    const uint32_t inBlock = static_cast<uint32_t>(position - block);
    const uint32_t take = std::min(left, kBlockSize - inBlock);
    std::memcpy(bytes + inBlock, in, take);
    in += take;
    position += take;
    left -= take;
    cache->logicalSize = std::max(cache->logicalSize, position);
  }
  const uint32_t whole = left / kBlockSize * kBlockSize;
  if (whole > 0) {
    const int64_t end = position + whole;
    cache->DropInside(position, end);
    if (cache->multiBlock) {
      uint32_t count = whole;
      if (!Below(layer, op->unit, kKvxstackWrite, const_cast<uint8_t*>(in), position, &count)) return false;
    } else {
      for (uint32_t done = 0; done < whole; done += kBlockSize) {
        uint32_t count = kBlockSize;
        if (!Below(layer, op->unit, kKvxstackWrite, const_cast<uint8_t*>(in + done), position + done, &count))
          return false;
      }
    }
    cache->logicalSize = std::max(cache->logicalSize, end);
    cache->storedEnd = std::max(cache->storedEnd, end);
    in += whole;
    position = end;
    left -= whole;
  }
  if (left > 0) {
    uint8_t* bytes = cache->GetBlock(cache->BlockOf(position), true);
    if (!bytes) return false;
    std::memcpy(bytes, in, left);
    position += left;
    cache->logicalSize = std::max(cache->logicalSize, position);
  }
  return true;
}

bool CacheFlush(const KvxstackLayer* layer, KvxstackOp* op) {
  IOAlignUnit* cache = Bind(layer, op->unit);
  const bool flushed = cache->FlushAll();
  const bool below = KvxstackPassDown(layer, op);
  return flushed && below;
}

bool CacheGetSize(const KvxstackLayer*, KvxstackOp* op) {
  op->offset = CacheOf(op->unit)->logicalSize;
  return true;
}

bool CacheSetSize(const KvxstackLayer* layer, KvxstackOp* op) {
  IOAlignUnit* cache = Bind(layer, op->unit);
  const int64_t size = op->offset;
  if (size < 0) return false;
  if (cache->area && size < cache->logicalSize) {
    const int64_t last = size > cache->base ? cache->BlockOf(size - 1) : cache->base - 1;
    for (CacheEntry& entry : cache->entries) {
      if (entry.block < 0) continue;
      if (entry.block > last) {
        entry.block = -1;
        entry.dirty = false;
      } else if (entry.block == last) {
        const int64_t keep = size - entry.block;
        std::memset(entry.buffer + keep, 0, size_t(kBlockSize - keep));
      }
    }
  }
  cache->logicalSize = size;
  // What lies below past the new end is gone too: a later fetch must not read it.
  cache->storedEnd = std::min(cache->storedEnd, size);
  return KvxstackPassDown(layer, op);
}

bool CacheDiscard(const KvxstackLayer* layer, KvxstackOp* op) {
  IOAlignUnit* cache = Bind(layer, op->unit);
  cache->FreeArea();
  return KvxstackPassDown(layer, op);
}

const KvxstackLayerTable kCacheLayer = {
    kKvxstackCache,
    {CacheOpen, CacheClose, CacheRead, CacheWrite, CacheFlush, CacheGetSize, CacheSetSize, nullptr, nullptr,
     CacheDiscard, nullptr},
};

// ---- Kvxstack_Bitmap ---------------------------------------------------------------

struct BitmapGroup {
  uint32_t unverified = 0;   // block j of the group: bit 0x80000000 >> j
  uint32_t sums[32] = {};    // Adler-32 of each block as written
};

struct BitmapState {
  std::vector<BitmapGroup> groups;  // grows by doubling with the highest block written
  int64_t base = 0;
  int64_t knownSize = 0;            // the file's size: at Open, grown by writes, set by SetSize
  uint8_t* readBackArea = nullptr;  // kBlockSize bytes at a 4 KB boundary inside it
  uint8_t* readBack = nullptr;
};

BitmapState* BitmapOf(IOUnit* unit) { return static_cast<BitmapState*>(unit->bitmapState); }

void FreeBitmap(IOUnit* unit) {
  BitmapState* state = BitmapOf(unit);
  if (!state) return;
  FreeTagged(state->readBackArea, "Kvxstack_Bitmap");
  delete state;
  unit->bitmapState = nullptr;
}

uint32_t Adler(const uint8_t* bytes, uint32_t count) {
  return static_cast<uint32_t>(adler32(0, bytes, count));
}

bool BitmapOpen(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  if (!KvxstackPassDown(layer, op)) return false;
  int64_t size = -1;
  BitmapState* state = nullptr;
  if (!SizeBelow(layer, unit, &size) || size < 0 || !(state = new (std::nothrow) BitmapState)) {
    CloseBelow(layer, unit);
    return false;
  }
  state->knownSize = size;
  unit->bitmapState = state;
  return true;
}

bool BitmapClose(const KvxstackLayer* layer, KvxstackOp* op) {
  FreeBitmap(op->unit);
  return KvxstackPassDown(layer, op);
}

bool BitmapWrite(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  BitmapState* state = BitmapOf(unit);
  const int64_t offset = op->offset;
  const uint32_t count = op->count;
  const uint8_t* bytes = static_cast<const uint8_t*>(op->buffer);
  if (offset < state->base || (offset - state->base) % kBlockSize != 0) return false;
  const int64_t end = offset + count;
  if (end < state->knownSize) {
    if (count % kBlockSize != 0) return false;
  } else {
    state->knownSize = end;
  }
  if (!KvxstackPassDown(layer, op)) return false;
  op->offset = offset;
  if (count == 0) return true;
  if (!state->readBackArea) {
    state->readBackArea = static_cast<uint8_t*>(AllocateTagged(kBlockSize + kReadBackAlignment - 1, "Kvxstack_Bitmap"));
    if (!state->readBackArea) return false;
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(state->readBackArea) + kReadBackAlignment - 1) & ~uintptr_t(kReadBackAlignment - 1);
    state->readBack = reinterpret_cast<uint8_t*>(start);
  }
  const uint64_t firstBlock = static_cast<uint64_t>(offset - state->base) / kBlockSize;
  for (uint32_t done = 0; done < count; done += kBlockSize) {
    const uint32_t piece = std::min(kBlockSize, count - done);
    const uint64_t block = firstBlock + done / kBlockSize;
    const size_t group = static_cast<size_t>(block / 32);
    if (group >= state->groups.size()) state->groups.resize(std::max(group + 1, state->groups.size() * 2));
    BitmapGroup& record = state->groups[group];
    const uint32_t bit = 0x80000000u >> (block % 32);
    const uint32_t sum = Adler(bytes + done, piece);
    record.unverified |= bit;
    record.sums[block % 32] = sum;
    const int64_t start = offset + done;
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(kBlockSize, state->knownSize - start));
    uint32_t got = want;
    if (!ReadThrough(layer, unit, state->readBack, start, &got) || got != want ||
        Adler(state->readBack, got) != sum)
      return false;  // the block stays marked
    record.unverified &= ~bit;
  }
  return true;
}

bool BitmapGetSize(const KvxstackLayer*, KvxstackOp* op) {
  op->offset = BitmapOf(op->unit)->knownSize;
  return true;
}

bool BitmapSetSize(const KvxstackLayer* layer, KvxstackOp* op) {
  BitmapState* state = BitmapOf(op->unit);
  const int64_t size = op->offset;
  if (size == state->knownSize) return true;
  if (size < state->base) return false;
  const uint64_t keep = (static_cast<uint64_t>(size - state->base) + kBlockSize - 1) / kBlockSize;
  for (size_t group = 0; group < state->groups.size(); ++group) {
    for (uint32_t j = 0; j < 32; ++j) {
      if (group * 32 + j < keep) continue;
      state->groups[group].unverified &= ~(0x80000000u >> j);
      state->groups[group].sums[j] = 0;
    }
  }
  state->knownSize = size;
  return KvxstackPassDown(layer, op);
}

const KvxstackLayerTable kBitmapLayer = {
    kKvxstackCache,
    {BitmapOpen, BitmapClose, nullptr, BitmapWrite, nullptr, BitmapGetSize, BitmapSetSize, nullptr, nullptr,
     nullptr, nullptr},
};

}  // namespace

const KvxstackLayerTable& ZFileCacheLayerTable() { return kCacheLayer; }
const KvxstackLayerTable& ZFileBitmapLayerTable() { return kBitmapLayer; }
