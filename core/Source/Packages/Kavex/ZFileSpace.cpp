// The data-space allocator of archives open for writing: chunk-MD5
// arithmetic, the space lock, the append position, reservations and the map
// of free areas left by removed files.
//
// Free areas live in the archive as block records that are not files (flag
// bit 31 clear) with a stored size; the map only indexes them. An area's
// length is W(stored size), except where a rebuild had to leave a 16-byte
// filler record behind it so that its length splits into whole chunks.
//
// The reservation counter holds exactly the widened sizes promised to files
// being created: ReserveSpace adds, ReleaseReservedSpace and the end of a
// placement take the same amounts away. Placing data at the append position
// does not touch it; the append position itself is deducted from the room.
#include <algorithm>
#include <atomic>
#include <vector>

#include "ZFileArchiveObject.h"
#include "ZFileSpace.h"

namespace {

constexpr uint64_t kUnknown = ZFILE_APPEND_POSITION_UNKNOWN;
constexpr uint64_t kPositionLimit = static_cast<uint64_t>(INT64_MAX);
// Reserved by the format behind the data, whatever the tables need.
constexpr uint64_t kRoomMargin = 65536;
// Bytes deducted from the room per known name, hash entry and block record:
// what the write-back's tables and list file may take for them.
constexpr uint64_t kRoomPerName = 262;
constexpr uint64_t kRoomPerHashEntry = 16;
constexpr uint64_t kRoomPerBlockRecord = 58;
// Filler left behind an area that does not split into whole chunks: 16
// stored bytes and their MD5.
constexpr int64_t kFillerStoredSize = 16;
constexpr int64_t kFillerSize = 32;

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// W of an unsigned size; sizes beyond the signed range stay beyond it.
uint64_t Widen(int32_t chunkSize, uint64_t size) {
  if (size > kPositionLimit) return UINT64_MAX;
  return static_cast<uint64_t>(AddChunkMD5Space(chunkSize, static_cast<int64_t>(size)));
}

int32_t ChunkSizeOf(const ZFileArchiveObject& archive) { return static_cast<int32_t>(archive.header.md5ChunkSize); }

void RebuildFreeAreas(ZFileArchiveObject& archive);

}  // namespace

int64_t AddChunkMD5Space(int32_t chunkSize, int64_t size) {
  if (chunkSize <= 0 || size <= 0) return size;
  const int64_t chunks = (size - 1) / chunkSize + 1;
  int64_t overhead;
  if (__builtin_mul_overflow(chunks, ZFILE_CHUNK_MD5_SIZE, &overhead)) return INT64_MAX;
  return SaturatingAdd(size, overhead);
}

bool SplitChunkMD5Space(int32_t chunkSize, int64_t size, int64_t* overhead) {
  if (chunkSize <= 0 || size <= 0) {
    *overhead = 0;
    return true;
  }
  const int64_t unit = int64_t{chunkSize} + ZFILE_CHUNK_MD5_SIZE;
  *overhead = ZFILE_CHUNK_MD5_SIZE * ((size - 1) / unit + 1);
  return AddChunkMD5Space(chunkSize, size - *overhead) == size;
}

// --- the space lock

uint64_t ZFileSpaceThreadSerial() {
  static std::atomic<uint64_t> last{0};
  thread_local uint64_t serial = 0;
  if (!serial) serial = last.fetch_add(1, std::memory_order_relaxed) + 1;
  return serial;
}

ZFileSpaceLock::Section::Section(ZFileSpaceLock* lock, Wait wait) : lock_(lock), hold_(lock->mutex_), token_(kNoToken) {
  if (wait == Wait::No) return;
  const uint64_t self = ZFileSpaceThreadSerial();
  lock_->released_.wait(hold_, [this, self] { return lock_->holder_ == kNoToken || lock_->holderThread_ == self; });
}

ZFileSpaceLock::Section::Section(ZFileSpaceLock* lock, Token token)
    : lock_(lock), hold_(lock->mutex_), token_(token) {}

ZFileSpaceLock::Token ZFileSpaceLock::Section::TakePlacement() {
  if (lock_->holder_ != kNoToken) return kNoToken;
  token_ = ++lock_->lastToken_;
  lock_->holder_ = token_;
  lock_->holderThread_ = ZFileSpaceThreadSerial();
  return token_;
}

bool ZFileSpaceLock::Section::EndPlacement() {
  if (!HoldsPlacement()) return false;
  lock_->holder_ = kNoToken;
  lock_->holderThread_ = 0;
  token_ = kNoToken;
  // Waiters re-check under the mutex, which this section still holds.
  lock_->released_.notify_all();
  return true;
}

bool ZFileSpaceLock::PlacementHeld() {
  std::lock_guard<std::mutex> hold(mutex_);
  return holder_ != kNoToken;
}

// --- the allocator

uint64_t ZFileArchiveObject::LockAppendPosition(ZFileSpaceLock::Token* token) {
  *token = ZFileSpaceLock::kNoToken;
  ZFileSpaceLock::Section section(&spaceLock);
  // A placement of this thread still open: a second one would be given the
  // same position.
  if (section.PlacementHeld() || appendPosition == kUnknown) return kUnknown;
  *token = section.TakePlacement();
  return appendPosition;
}

bool ZFileArchiveObject::AdvanceAndUnlockSpace(ZFileSpaceLock::Token token, uint64_t storedSize, uint64_t fileSize) {
  ZFileSpaceLock::Section section(&spaceLock, token);
  if (!section.HoldsPlacement()) return false;
  const int32_t chunkSize = ChunkSizeOf(*this);
  const uint64_t stored = Widen(chunkSize, storedSize);
  appendPosition = stored > kPositionLimit - appendPosition ? kPositionLimit : appendPosition + stored;
  reservedSpace -= std::min(reservedSpace, Widen(chunkSize, fileSize));
  return section.EndPlacement();
}

void ZFileArchiveObject::ComputeAppendPosition(int32_t headerLength) {
  // No placement exists before the append position does.
  ZFileSpaceLock::Section section(&spaceLock, ZFileSpaceLock::Wait::No);
  if (appendPosition != kUnknown) return;
  const int32_t chunkSize = ChunkSizeOf(*this);
  // Record positions count from the header, and so does the append position.
  appendPosition = static_cast<uint64_t>(std::max(headerLength, 0));
  reservedSpace = 0;
  auto visit = [&](const ZFileBlockRecord& record) {
    if (!(record.flags & ZFILE_FLAG_EXISTS)) return;
    // Signed: unplaced records (all bits set) lie below everything.
    if (static_cast<int64_t>(record.position) < static_cast<int64_t>(appendPosition)) return;
    const uint64_t stored = Widen(chunkSize, record.storedSize);
    appendPosition = stored > kPositionLimit - record.position ? kPositionLimit : record.position + stored;
  };
  if (bet) {
    for (uint32_t i = 0; i < bet->FileCount(); ++i) {
      ZFileBlockRecord record{};
      if (bet->GetEntry(i, &record)) visit(record);
    }
  } else {
    for (const ZFileBlockRecord& record : blocks) visit(record);
  }
  RebuildFreeAreas(*this);
}

bool ZFileArchiveObject::FilesLieInStorage() {
  const uint64_t available = ZFileArchiveAvailableBytes(this);
  const int32_t chunkSize = ChunkSizeOf(*this);
  // The records ComputeAppendPosition follows: existing and placed.
  auto fits = [&](const ZFileBlockRecord& record) {
    if (!(record.flags & ZFILE_FLAG_EXISTS) || static_cast<int64_t>(record.position) < 0) return true;
    const uint64_t stored = Widen(chunkSize, record.storedSize);
    return record.position <= available && stored <= available - record.position;
  };
  if (bet) {
    for (uint32_t i = 0; i < bet->FileCount(); ++i) {
      ZFileBlockRecord record{};
      if (bet->GetEntry(i, &record) && !fits(record)) return false;
    }
    return true;
  }
  return std::all_of(blocks.begin(), blocks.end(), fits);
}

namespace {

// The rebuild, with the space lock held by the caller.
void RebuildFreeAreas(ZFileArchiveObject& archive) {
  std::vector<ZFileBlockRecord>& blocks = archive.blocks;
  std::multimap<uint64_t, uint32_t>& freeGaps = archive.freeGaps;
  const uint64_t appendPosition = archive.appendPosition;
  const int32_t chunkSize = ChunkSizeOf(archive);

  struct Item {
    int64_t position;
    uint32_t index;
  };
  std::vector<Item> order;
  order.reserve(blocks.size());
  for (uint32_t i = 0; i < blocks.size(); ++i) order.push_back({static_cast<int64_t>(blocks[i].position), i});
  std::sort(order.begin(), order.end(), [](const Item& a, const Item& b) {
    return a.position != b.position ? a.position < b.position : a.index < b.index;
  });
  freeGaps.clear();

  // Bytes a record occupies; 0 for one without position or size.
  auto length = [&](const Item& item) -> int64_t {
    const uint64_t stored = blocks[item.index].storedSize;
    if (item.position < 0 || stored == 0) return 0;
    return static_cast<int64_t>(std::min(Widen(chunkSize, stored), kPositionLimit));
  };
  auto isFile = [&](const Item& item) { return (blocks[item.index].flags & ZFILE_FLAG_EXISTS) != 0; };

  // Everything below this is taken: the header, then every record walked.
  int64_t taken = static_cast<int64_t>(archive.header.headerSize);
  std::vector<size_t> run;
  size_t k = 0;
  while (k < order.size()) {
    const Item& first = order[k];
    const int64_t firstLength = length(first);
    if (isFile(first) || firstLength == 0) {
      if (firstLength) taken = std::max(taken, SaturatingAdd(first.position, firstLength));
      ++k;
      continue;
    }
    // A run: free records each starting where the previous one ends. Records
    // without bytes are passed over; a file or a gap ends the run.
    run.assign(1, k);
    int64_t end = SaturatingAdd(first.position, firstLength);
    size_t next = k + 1;
    for (; next < order.size(); ++next) {
      const Item& item = order[next];
      const int64_t itemLength = length(item);
      if (isFile(item)) break;
      if (itemLength == 0) continue;
      if (item.position != end) break;
      run.push_back(next);
      end = SaturatingAdd(end, itemLength);
    }
    int64_t following = INT64_MAX;  // start of the next record that holds bytes
    for (size_t j = next; j < order.size(); ++j) {
      if (length(order[j])) {
        following = order[j].position;
        break;
      }
    }
    // An area that overlaps the header, a file, another area or the space
    // past the append position is not free, whatever its records say.
    bool usable = first.position >= taken && end <= following &&
                  (appendPosition == kUnknown || static_cast<uint64_t>(end) <= appendPosition);
    taken = std::max(taken, end);
    k = next;

    int64_t size = end - first.position;
    int64_t overhead = 0;
    size_t filler = 0;  // position in the run of the filler, 0 for none
    if (usable && !SplitChunkMD5Space(chunkSize, size, &overhead)) {
      // A single record always splits; the run gives up 32 bytes to a filler
      // so that the rest does. Small chunk sizes may still not split.
      size -= kFillerSize;
      usable = run.size() >= 2 && size > 0 && SplitChunkMD5Space(chunkSize, size, &overhead) &&
               AddChunkMD5Space(chunkSize, kFillerStoredSize) == kFillerSize;
      filler = 1;
    }
    if (!usable) continue;
    const uint64_t areaEnd = static_cast<uint64_t>(first.position + size);
    if (filler) {
      ZFileBlockRecord& record = blocks[order[run[filler]].index];
      record.position = areaEnd;
      record.storedSize = kFillerStoredSize;
      freeGaps.emplace(kFillerStoredSize, order[run[filler]].index);
    }
    blocks[first.index].storedSize = static_cast<uint64_t>(size - overhead);
    freeGaps.emplace(static_cast<uint64_t>(size - overhead), first.index);
    for (size_t i = 1; i < run.size(); ++i) {
      if (i == filler) continue;
      ZFileBlockRecord& record = blocks[order[run[i]].index];
      record.position = areaEnd;
      record.storedSize = 0;
    }
  }
}

}  // namespace

void ZFileArchiveObject::RebuildFreeSpaceMap() {
  // Placements write at the append position, never into free areas.
  ZFileSpaceLock::Section section(&spaceLock, ZFileSpaceLock::Wait::No);
  RebuildFreeAreas(*this);
}

uint64_t ZFileArchiveObject::AllocateSpace(uint64_t size, uint8_t reuseFreeAreas, uint8_t sizesWidened) {
  ZFileSpaceLock::Section section(&spaceLock);
  // The append position belongs to this thread's open placement, and an area
  // given now could be taken twice by the same writer.
  if (section.PlacementHeld()) return kUnknown;
  const int32_t chunkSize = ChunkSizeOf(*this);
  const uint64_t wanted = sizesWidened ? size : Widen(chunkSize, size);
  if (wanted > kPositionLimit) return kUnknown;
  const int64_t request = static_cast<int64_t>(wanted);

  if (reuseFreeAreas) {
    for (auto entry = freeGaps.lower_bound(wanted); entry != freeGaps.end();) {
      const uint32_t index = entry->second;
      // Entries whose record changed since the rebuild describe nothing.
      if (index >= blocks.size() || (blocks[index].flags & ZFILE_FLAG_EXISTS) ||
          blocks[index].storedSize > kPositionLimit) {
        entry = freeGaps.erase(entry);
        continue;
      }
      ZFileBlockRecord& record = blocks[index];
      const int64_t area = AddChunkMD5Space(chunkSize, static_cast<int64_t>(record.storedSize));
      if (area == request) {
        record.storedSize = 0;
        freeGaps.erase(entry);
        return record.position;
      }
      int64_t overhead;
      if (area > request && SplitChunkMD5Space(chunkSize, area - request, &overhead)) {
        const int64_t rest = area - request;
        const uint64_t position = record.position;
        freeGaps.erase(entry);
        record.position += wanted;
        record.storedSize = static_cast<uint64_t>(rest - overhead);
        freeGaps.emplace(static_cast<uint64_t>(rest), index);
        return position;
      }
      ++entry;
    }
  }

  if (appendPosition == kUnknown || wanted > kPositionLimit - appendPosition) return kUnknown;
  const uint64_t position = appendPosition;
  appendPosition += wanted;
  return position;
}

bool ZFileArchiveObject::ShrinkRangeAtEnd(uint64_t position, uint64_t oldSize, uint64_t newSize,
                                          uint8_t sizesWidened) {
  // Does not wait: removals run under the archive lock, which a placement
  // needs to complete its entry.
  ZFileSpaceLock::Section section(&spaceLock, ZFileSpaceLock::Wait::No);
  // An open placement writes from the append position on: moving it would
  // hand those bytes out again.
  if (section.PlacementHeld() || appendPosition == kUnknown) return false;
  if (!sizesWidened) {
    const int32_t chunkSize = ChunkSizeOf(*this);
    oldSize = Widen(chunkSize, oldSize);
    newSize = Widen(chunkSize, newSize);
  }
  if (position > appendPosition || appendPosition - position != oldSize) return false;
  if (position > kPositionLimit || newSize > kPositionLimit - position) return false;
  appendPosition = position + newSize;
  return true;
}

bool ZFileArchiveObject::ReserveSpace(uint64_t size) {
  // Does not wait: creations run under the archive lock, which a placement
  // needs to complete its entry. The file being placed still counts through
  // its own reservation.
  ZFileSpaceLock::Section section(&spaceLock, ZFileSpaceLock::Wait::No);
  const uint64_t wanted = Widen(ChunkSizeOf(*this), size);
  if (wanted > kPositionLimit || static_cast<int64_t>(wanted) > GetAvailableSpace()) return false;
  reservedSpace += wanted;
  return true;
}

void ZFileArchiveObject::ReleaseReservedSpace(uint64_t size) {
  // Only lowers the counter: no need to wait for a placement.
  ZFileSpaceLock::Section section(&spaceLock, ZFileSpaceLock::Wait::No);
  reservedSpace -= std::min(reservedSpace, Widen(ChunkSizeOf(*this), size));
}

int64_t ZFileArchiveObject::GetAvailableSpace() const {
  if (appendPosition == kUnknown) return 0;
  const uint64_t limit = header.version == 0 ? 0xFFFFFFFFull : (uint64_t{1} << 48) - 1;
  // With extended tables loaded the HET and BET stand in for the classic
  // tables, which are then empty.
  const uint64_t hashEntries = hashTable.empty() && het ? het->SlotCount() : hashTable.size();
  const uint64_t records = bet ? bet->FileCount() : blocks.size();
  // Modulo 2^64, read signed: a negative room admits nothing.
  const uint64_t room = limit - kRoomPerName * nameList.size() - kRoomPerHashEntry * hashEntries -
                        kRoomPerBlockRecord * records - reservedSpace - appendPosition - kRoomMargin;
  return static_cast<int64_t>(room);
}
