// The writers of files inside archives: the sequential sector writer and its
// in-place variant, the whole-file writer and its in-place variant.
//
// Entries are stored in the archive's block table under the archive lock;
// the space lock is never waited for with the archive lock held (the writer
// holding a placement needs the archive lock to complete its entry).
#include <algorithm>
#include <cstring>
#include <exception>

#include "Tessaril/Memory.h"
#include "Tessaril/ZComp/ZComp.h"
#include "ZFileArchiveObject.h"
#include "ZFileBytes.h"
#include "ZFileHandlerMemory.h"
#include "ZFileIOHandler.h"
#include "ZFileMD5Layer.h"

namespace {

using System_Kavex::Bytes::Store32;

// Sectors compressed per source write of a long write.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;
// Upper limit, in bytes, for a batch that WriteSectors compresses into its stack buffer; a larger
// batch goes to the heap.
constexpr uint32_t kStackScratch = 4096;
constexpr uint32_t kChecksumCompression = 0x20;
// Marks an entry that has no position yet. Both sequential writers derive isNew_ from it at
// construction, and the whole-file writer tests it again after reloading the entry, to notice a
// placement made through another handle.
constexpr uint64_t kUnplaced = UINT64_MAX;

// Sets a writer's failed flag when an exception (an allocation failure)
// leaves the scope: a file that missed part of a write must not exist, and
// its close must not store it short.
class FailOnThrow {
 public:
  // The count of exceptions in flight is taken on entry because the writer may itself run during
  // unwinding. If one is already in flight, the count is 1 on entry and 1 on a normal exit, so
  // nothing is marked; a new exception makes it 2 and sets the flag.
  explicit FailOnThrow(bool* failed) : failed_(failed), pending_(std::uncaught_exceptions()) {}
  ~FailOnThrow() {
    if (std::uncaught_exceptions() > pending_) *failed_ = true;
  }
  FailOnThrow(const FailOnThrow&) = delete;
  FailOnThrow& operator=(const FailOnThrow&) = delete;

 private:
  bool* failed_;
  int pending_;
};

// Null for a unit without an archive. The writers then work on a plain file: data starts at offset
// 0 and no space is locked, allocated or given back.
ZFileArchiveObject* ArchiveOf(const IOUnit* unit) {
  return unit->archive ? ZFileArchiveObjectOf(unit->archive) : nullptr;
}

// Stores the unit's entry at its block index (-1 none, -2 never stored).
bool StoreEntry(IOUnit* unit) {
  // Having nowhere to store the entry counts as success, so units without an archive or block
  // index can still complete. False means that the index lies past the end of the block table.
  ZFileArchiveObject* archive = ArchiveOf(unit);
  if (!archive || unit->blockIndex < 0) return true;
  Tessaril::Lock::ScopedMutex lock(&archive->archiveLock);
  if (static_cast<size_t>(unit->blockIndex) >= archive->blocks.size()) return false;
  archive->blocks[unit->blockIndex] = unit->entry;
  archive->contentIndexBuilt = false;
  return true;
}

// The entry as the archive's table holds it now (attributes copied into it
// after the open, as the fast copy does).
void ReloadEntry(IOUnit* unit) {
  // Replaces the unit's whole entry, so changes made to it but not yet stored are lost. The
  // whole-file writer therefore calls this before it sets a position.
  ZFileArchiveObject* archive = ArchiveOf(unit);
  if (!archive || unit->blockIndex < 0) return;
  Tessaril::Lock::ScopedMutex lock(&archive->archiveLock);
  if (static_cast<size_t>(unit->blockIndex) < archive->blocks.size()) unit->entry = archive->blocks[unit->blockIndex];
}

// Returns a copy taken under the archive lock, so sectors can be compressed later without holding
// it. The zlib fallback keeps the list from being empty.
std::vector<uint16_t> CompressionListOf(IOUnit* unit) {
  std::vector<uint16_t> list;
  ZFileArchiveObject* archive = ArchiveOf(unit);
  if (archive) {
    Tessaril::Lock::ScopedMutex lock(&archive->archiveLock);
    list = archive->compressionTypes;
  }
  if (list.empty()) list.push_back(MakeZCompListEntry(kZCompZlib, 0));
  return list;
}

// The result becomes cut_, which the writer divides by, so an archive that states a sector size of
// 0 gets the default instead.
uint32_t ArchiveSectorSize(IOUnit* unit) {
  ZFileArchiveObject* archive = ArchiveOf(unit);
  return archive && archive->sectorSize ? archive->sectorSize : ZFILE_DEFAULT_SECTOR_SIZE;
}

}  // namespace

namespace System_Kavex {

// ---- SectorReadWriteHandler ---------------------------------------------------

SectorReadWriteHandler::SectorReadWriteHandler(IOUnit* owner, uint64_t reservation)
    : SectorReadHandler(owner, nullptr, true),
      bytesWritten_(0),
      expectedSize_(0),
      list_(CompressionListOf(owner)),
      token_(ZFileSpaceLock::kNoToken),
      reservation_(reservation),
      cut_(ArchiveSectorSize(owner)),
      sectors_(0),
      tableWords_(0),
      sums_(nullptr),
      extent_(0),
      isNew_(owner->entry.position == kUnplaced),
      placed_(!isNew_),
      tableReady_(false),
      failed_(false),
      complete_(false),
      finished_(false),
      result_(false) {}

// After CompleteEntry has run, even for a failed file, the token and reservation are already
// cleared and this release does nothing.
SectorReadWriteHandler::~SectorReadWriteHandler() {
  // A file closed before its entry was completed (its Finalize failed)
  // still gives its space back.
  if (!complete_) ReleaseSpace(extent_);
  FreeBytes(sums_, "SectorWriteChecksums");
}

// The reservation is cleared before ReleaseSpace so that it is not handed back through the
// archive, while a held space lock is still released. With finished_ set, a later Finalize returns
// false without storing an entry.
void SectorReadWriteHandler::Abandon() {
  reservation_ = 0;
  failed_ = true;
  finished_ = true;
  result_ = false;
  ReleaseSpace(extent_);
}

void SectorReadWriteHandler::SetExpectedSize(int64_t size) { expectedSize_ = size; }

// The room must be known before placement, because Place adds it to the position. With an append
// position of 1000 and 64 bytes of room, the entry starts at 1064, and ReleaseSpace later adds the
// same 64 to the advance.
bool SectorReadWriteHandler::ReserveLeadingRoom(uint32_t bytes) {
  if (!isNew_ || placed_ || failed_ || finished_ || bytesWritten_ > 0) return false;
  lead_ = bytes;
  return true;
}

// A new file can be read once its entry is complete, since its table and sizes are unsettled until
// then. An existing file opened for rewriting can be read until it is rewritten, and again once
// the rewrite has completed.
bool SectorReadWriteHandler::Readable() const { return complete_ || (!isNew_ && bytesWritten_ == 0 && !failed_); }

bool SectorReadWriteHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
  return Readable() && SectorReadHandler::ReadData(buffer, offset, count);
}

bool SectorReadWriteHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) {
  return Readable() && SectorReadHandler::InitializeAndRead(buffer, offset, count);
}

bool SectorReadWriteHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool fetch) {
  return Readable() && SectorReadHandler::GetPhysicalAddressSpan(offset, length, fetch);
}

// An owned table that is large enough is cleared and reused. Otherwise the new block is allocated
// before the old one is freed, so a failed allocation leaves table_ valid. The ownership test
// matters because table_ may point at storage that was not allocated here.
bool SectorReadWriteHandler::EnsureTable(uint32_t words) {
  if (ownership_ == kTableOwned && tableWords_ >= words) {
    std::memset(table_, 0, size_t{tableWords_} * 4);
    return true;
  }
  uint32_t* table = static_cast<uint32_t*>(AllocateBytes(uint64_t{words} * 4, "SectorTable"));
  if (!table) return false;
  std::memset(table, 0, size_t{words} * 4);
  if (ownership_ == kTableOwned) FreeBytes(table_, "SectorTable");
  table_ = table;
  ownership_ = kTableOwned;
  tableWords_ = words;
  return true;
}

// Lays out n + 2 words: word i is where sector i starts, word n is the end of the last sector, and
// word n + 1 is the end of the checksums. Three sectors need 5 words, so the first sector starts
// at byte 20, leaving room for the table in front. With fewer than two sectors no table is planned
// and the data starts at 0.
bool SectorReadWriteHandler::SetupTable() {
  ZFileBlockRecord& entry = owner_->entry;
  if (entry.fileSize >= ZFILE_SECTORED_SIZE_LIMIT) return false;
  // A single unit asked for at creation stays one unit, whatever its size.
  if ((entry.flags & ZFILE_FLAG_SINGLE_UNIT) && entry.fileSize > 0) cut_ = static_cast<uint32_t>(entry.fileSize);
  const uint64_t n = ZFileSectorCount(entry.fileSize, cut_);
  if (!EnsureTable(static_cast<uint32_t>(n + 2))) return false;
  sectors_ = static_cast<uint32_t>(n);
  if (n >= 2) {
    table_[0] = static_cast<uint32_t>((n + 2) * 4);
    entry.flags &= ~ZFILE_FLAG_SINGLE_UNIT;
  } else {
    table_[0] = 0;
    if (entry.fileSize > 0) {
      entry.flags |= ZFILE_FLAG_SINGLE_UNIT;
      entry.flags &= ~ZFILE_FLAG_SECTORED_NEW;
    }
  }
  tableReady_ = true;
  return true;
}

bool SectorReadWriteHandler::PrepareSectorTable() {
  if (bytesWritten_ > 0 || !isNew_) return false;
  tableReady_ = false;  // the first write sizes the table for the new size
  return true;
}

// Within an archive, success leaves this writer holding the space lock until ReleaseSpace gives
// the token back. Every path after this must therefore reach CompleteEntry, Abandon or the
// destructor, or other writers stay blocked.
bool SectorReadWriteHandler::Place() {
  ZFileArchiveObject* archive = ArchiveOf(owner_);
  if (!archive) {
    owner_->entry.position = 0;
    dataOffset_ = 0;
    placed_ = true;
    return true;
  }
  ZFileSpaceLock::Token token = ZFileSpaceLock::kNoToken;
  // Waits while another thread places a file; fails while this thread does.
  const uint64_t position = archive->LockAppendPosition(&token);
  if (position == ZFILE_APPEND_POSITION_UNKNOWN) return false;
  token_ = token;
  owner_->entry.position = position + lead_;
  ResetDataOffset();
  placed_ = true;
  return true;
}

// With a token, the append position moves past the leading room plus advance, and the reservation
// is settled in the same call; without one, just the reservation goes back. Both are cleared
// afterwards, so repeated calls are harmless. Callers pass advance without the leading room.
void SectorReadWriteHandler::ReleaseSpace(uint64_t advance) {
  ZFileArchiveObject* archive = ArchiveOf(owner_);
  if (!archive) {
    token_ = ZFileSpaceLock::kNoToken;
    reservation_ = 0;
    return;
  }
  if (token_ != ZFileSpaceLock::kNoToken) {
    (void)archive->AdvanceAndUnlockSpace(token_, advance + lead_, reservation_);
    token_ = ZFileSpaceLock::kNoToken;
    reservation_ = 0;
  } else if (reservation_) {
    archive->ReleaseReservedSpace(reservation_);
    reservation_ = 0;
  }
}

// The offset counts from the start of the file's stored data. The first call places the file, even
// when count is 0. extent_ keeps the furthest end reached: sectors written up to byte 700 followed
// by a 20-byte table at 0 leave it at 700.
bool SectorReadWriteHandler::WriteRaw(const void* buffer, uint64_t offset, uint32_t count) {
  if (!placed_ && !Place()) return false;
  if (count == 0) return true;
  if (offset > static_cast<uint64_t>(INT64_MAX - dataOffset_)) return false;
  if (!HZFile::Write(&source_, buffer, dataOffset_ + static_cast<int64_t>(offset), count)) return false;
  extent_ = std::max(extent_, offset + count);
  return true;
}

// Sectors must be compressed in file order, because each end offset is built on the previous one.
// If table_[0] is 20 and the first two sectors shrink to 300 and 250 bytes, table_[1] becomes 320
// and table_[2] becomes 570. The buffer holds the decoded sectors back to back, starting with
// sector first.
bool SectorReadWriteHandler::CompressSectors(const uint8_t* buffer, uint32_t first, uint32_t count,
                                             uint8_t* scratch, uint64_t capacity, uint32_t* produced) {
  const uint64_t fileSize = owner_->entry.fileSize;
  const ZCompListEntry* list = list_.data();
  const uint32_t listCount = static_cast<uint32_t>(list_.size());
  uint64_t done = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    if (i >= sectors_) return false;
    const uint32_t decoded = ZFileSectorDecodedSize(fileSize, cut_, i);
    // At least the sector's decoded size must remain in the scratch. WriteSectors provides a full
    // cut_ per sector, so this holds as long as the earlier sectors did not grow.
    if (capacity - done < decoded) return false;
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(capacity - done, 0xFFFFFFFFu));
    uint8_t needsChecksum = 0;
    if (!System_ZComp::Compress(scratch + done, &length, &needsChecksum, buffer, decoded, listCount, list))
      return false;
    // The checksum covers the compressed bytes, not the decoded ones. The array is made when the
    // first sector asks for a checksum and is zeroed, so sectors that did not ask for one keep 0.
    // A file of one sector gets none.
    if (needsChecksum && sectors_ >= 2) {
      if (!sums_) {
        sums_ = static_cast<uint32_t*>(AllocateBytes(uint64_t{sectors_} * 4, "SectorWriteChecksums"));
        if (!sums_) return false;
        std::memset(sums_, 0, size_t{sectors_} * 4);
      }
      sums_[i] = ZFileSectorChecksum(scratch + done, length);
    }
    const uint64_t end = uint64_t{table_[i]} + length;
    if (end > 0xFFFFFFFFu) return false;  // the table's entries are 32-bit
    table_[i + 1] = static_cast<uint32_t>(end);
    done += length;
    buffer += decoded;
  }
  *produced = static_cast<uint32_t>(done);
  return true;
}

bool SectorReadWriteHandler::WriteSectors(const uint8_t* buffer, uint32_t first, uint32_t count) {
  // At least one sector per batch, even when a sector is larger than kBatchBytes. With 65536-byte
  // sectors a batch holds 16 of them.
  const uint64_t perBatch = std::max<uint64_t>(1, kBatchBytes / cut_);
  uint8_t stackScratch[kStackScratch];
  uint8_t* heap = nullptr;
  uint64_t heapBytes = 0;
  bool ok = true;
  const uint64_t fileSize = owner_->entry.fileSize;
  while (ok && count > 0) {
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(count, perBatch));
    const uint64_t bytes = uint64_t{k} * cut_;
    uint8_t* scratch = stackScratch;
    if (bytes > kStackScratch) {
      // The first batch is the largest, so its buffer serves the later ones. A failed allocation
      // leaves scratch null, which ends the loop through ok.
      if (heapBytes < bytes) {
        FreeBytes(heap, "SectorWriteScratch");
        heap = static_cast<uint8_t*>(AllocateBytes(bytes, "SectorWriteScratch"));
        heapBytes = heap ? bytes : 0;
      }
      scratch = heap;
    }
    uint32_t produced = 0;
    ok = scratch && CompressSectors(buffer, first, k, scratch, bytes, &produced) &&
         WriteRaw(scratch, table_[first], produced);
    for (uint32_t i = first; i < first + k; ++i) buffer += ZFileSectorDecodedSize(fileSize, cut_, i);
    first += k;
    count -= k;
  }
  FreeBytes(heap, "SectorWriteScratch");
  return ok;
}

// An empty result with a true return means that there are no checksums to store. The packed form
// must fit in the 4 bytes per sector of the plain form, or the call fails.
bool SectorReadWriteHandler::PackChecksums(std::vector<uint8_t>* packed) {
  packed->clear();
  const uint32_t n = sectors_;
  if (n < 2 || !sums_) return true;
  std::vector<uint8_t> plain(size_t{n} * 4);
  for (uint32_t i = 0; i < n; ++i) Store32(plain.data() + 4 * i, sums_[i]);
  packed->resize(plain.size());
  uint32_t length = static_cast<uint32_t>(packed->size());
  uint8_t unused = 0;
  const ZCompListEntry list[1] = {MakeZCompListEntry(kChecksumCompression, 0)};
  if (!System_ZComp::Compress(packed->data(), &length, &unused, plain.data(), static_cast<uint32_t>(plain.size()), 1,
                              list))
    return false;
  packed->resize(length);
  return true;
}

// The checksums follow the last sector directly. If the sectors end at 700 and the packed
// checksums take 12 bytes, table_[n + 1] becomes 712. That word is set even without checksums,
// because CompleteEntry takes the stored size from it.
bool SectorReadWriteHandler::WriteSectorChecksums() {
  const uint32_t n = sectors_;
  std::vector<uint8_t> packed;
  if (!PackChecksums(&packed)) return false;
  const uint64_t end = uint64_t{table_[n]} + packed.size();
  if (end > 0xFFFFFFFFu) return false;
  if (!packed.empty() && !WriteRaw(packed.data(), table_[n], static_cast<uint32_t>(packed.size()))) return false;
  table_[n + 1] = static_cast<uint32_t>(end);
  return true;
}

// The table goes out last, into the room left at offset 0, because its offsets are known only
// after every sector is compressed. Single units and empty files store no table. CompleteEntry
// runs on failure too, so that the entry is recorded and the space lock released.
bool SectorReadWriteHandler::WriteSectorTable() {
  bool ok = WriteSectorChecksums();
  if (ok && !(owner_->entry.flags & ZFILE_FLAG_SINGLE_UNIT) && sectors_ > 0) {
    const uint32_t words = sectors_ + 2;
    std::vector<uint8_t> stored(size_t{words} * 4);
    for (uint32_t i = 0; i < words; ++i) Store32(stored.data() + 4 * i, table_[i]);
    ok = WriteRaw(stored.data(), 0, static_cast<uint32_t>(stored.size()));
  }
  CompleteEntry(ok);
  return complete_;
}

// The entry is stored before ReleaseSpace, so the block table already describes these bytes when
// another writer can take the append position. If storing fails, the space is still released but
// the file does not become readable.
void SectorReadWriteHandler::CompleteEntry(bool exists) {
  ZFileBlockRecord& entry = owner_->entry;
  // The chunk MD5s are checksums of the entry too: stored before it counts.
  if (exists && !ZFileFinishMD5Unit(&source_)) exists = false;
  if (!placed_) entry.position = 0;
  uint64_t advance = extent_;
  if (exists) {
    entry.storedSize = table_ ? table_[sectors_ + 1] : 0;
    entry.flags |= ZFILE_FLAG_EXISTS;
    advance = entry.storedSize;
  } else {
    // The bytes written stay taken: the record describes them as a hole,
    // with the room left in front of them.
    entry.storedSize = extent_;
    // Position and size move together. With 64 bytes of leading room, data at 1064 and 500 bytes
    // written, the hole is recorded as 564 bytes at 1000. advance stays 500, since ReleaseSpace
    // adds the room itself. Without a token the position does not include the room, so nothing is
    // subtracted.
    if (placed_ && token_ != ZFileSpaceLock::kNoToken) {
      entry.position -= lead_;
      entry.storedSize += lead_;
    }
    entry.flags &= ~ZFILE_FLAG_EXISTS;
    failed_ = true;
  }
  if (!StoreEntry(owner_)) exists = false;
  ReleaseSpace(advance);
  complete_ = exists;
  if (exists) ResetForReading();
}

// Turns the writer into a reader of the file just stored by giving the base class the new sizes,
// flags and table layout. The next read starts with initialization again through readEntry.
void SectorReadWriteHandler::ResetForReading() {
  const ZFileBlockRecord& entry = owner_->entry;
  FreeBytes(sums_, "SectorWriteChecksums");
  sums_ = nullptr;
  FreeBytes(checksums_, "SectorChecksums");
  checksums_ = nullptr;
  fileSize_ = entry.fileSize;
  storedSize_ = entry.storedSize;
  singleUnit_ = (entry.flags & ZFILE_FLAG_SINGLE_UNIT) != 0;
  // While writing, cache_ collected partial sectors; -1 says that it holds no sector for reading.
  cacheIndex_ = -1;
  if (singleUnit_) {
    // A single unit needs just three words, kept in singleTable_: start 0, end of the data, and
    // end of the checksums, which equals the end of the data. The allocated table is freed before
    // table_ is redirected, or it would be lost.
    if (ownership_ == kTableOwned) FreeBytes(table_, "SectorTable");
    tableWords_ = 0;
    table_ = singleTable_;
    ownership_ = kTableInUnit;
    sectorSize_ = static_cast<uint32_t>(fileSize_);
    sectorCount_ = fileSize_ ? 1 : 0;
    singleTable_[0] = 0;
    singleTable_[1] = static_cast<uint32_t>(storedSize_);
    singleTable_[2] = static_cast<uint32_t>(storedSize_);
  } else {
    sectorSize_ = cut_;
    sectorCount_ = sectors_;
  }
  // The tables are read back from the archive at the first read.
  loaded_.store(false, std::memory_order_release);
  owner_->readEntry = CallInitializeAndRead;
}

// Accepts strictly sequential writes; a gap, an overlap or a write past fileSize fails the file
// for good. Take 4096-byte sectors and a 10000-byte file written in two halves. The first 5000
// bytes store sector 0 and buffer 904. The second call adds 3192 to fill and store sector 1, then
// stores the remaining 1808 as sector 2 and completes the file.
bool SectorReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
  FailOnThrow failOnThrow(&failed_);
  ZFileBlockRecord& entry = owner_->entry;
  if (!isNew_ || failed_ || complete_ || finished_) return false;
  if (offset < 0 || static_cast<uint64_t>(offset) != bytesWritten_ ||
      uint64_t{bytesWritten_} + count > entry.fileSize) {
    failed_ = true;  // a file that missed a write must not exist
    return false;
  }
  if (!tableReady_ && !SetupTable()) {
    failed_ = true;
    return false;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  // Also true for an empty write to a file of size 0, which skips both data paths below and
  // completes the entry at once without placing it.
  const bool completing = uint64_t{bytesWritten_} + count == entry.fileSize;
  uint32_t sector = bytesWritten_ / cut_;
  const uint32_t inSector = bytesWritten_ % cut_;
  uint32_t left = count;
  bool ok = true;
  // Data goes through the buffer when the file position is inside a sector, or when the piece is
  // shorter than a sector and does not end the file.
  if (inSector != 0 || (left < cut_ && !completing)) {
    // Into the sector buffer; it goes out once full or at the end.
    if (!cache_) {
      cache_ = static_cast<uint8_t*>(AllocateBytes(cut_, "SectorCache"));
      if (!cache_) {
        failed_ = true;
        return false;
      }
    }
    const uint32_t take = std::min(cut_ - inSector, left);
    if (take) std::memcpy(cache_ + inSector, in, take);
    in += take;
    left -= take;
    const uint32_t buffered = inSector + take;
    if (buffered == cut_ || (completing && left == 0)) {
      ok = WriteSectors(cache_, sector, 1);
      ++sector;
    }
  }
  // Bytes can be left here only if the position is at a sector boundary: either it was there on
  // entry or the buffer was just filled and stored.
  if (ok && left > 0) {
    // Whole sectors straight from the caller's buffer; a short tail too
    // when the file ends with it.
    const uint32_t whole = left / cut_;
    const uint32_t rest = left % cut_;
    const uint32_t k = whole + (completing && rest ? 1 : 0);
    if (k) ok = WriteSectors(in, sector, k);
    // The tail goes to the start of the buffer. No separate length is kept: the next call finds it
    // again as bytesWritten_ % cut_.
    if (ok && rest && !completing) {
      if (!cache_) cache_ = static_cast<uint8_t*>(AllocateBytes(cut_, "SectorCache"));
      if (cache_)
        std::memcpy(cache_, in + uint64_t{whole} * cut_, rest);
      else
        ok = false;
    }
  }
  if (!ok) {
    failed_ = true;
    return false;
  }
  bytesWritten_ += count;
  if (completing) {
    finished_ = true;
    result_ = WriteSectorTable();
    return result_;
  }
  return true;
}

// Closes a file that got fewer bytes than announced; one that WriteData completed just returns its
// result. A failed file is still passed to CompleteEntry, which records its bytes as a hole and
// frees the space lock.
bool SectorReadWriteHandler::Finalize() {
  FailOnThrow failOnThrow(&failed_);
  if (finished_) return result_;
  finished_ = true;
  if (!isNew_) return result_ = true;
  if (failed_) {
    CompleteEntry(false);
    return result_ = false;
  }
  ZFileBlockRecord& entry = owner_->entry;
  // The file ends with what was written.
  const uint32_t buffered = tableReady_ ? bytesWritten_ % cut_ : 0;
  const bool storedAny = placed_;
  // Must be set before the last sector is written, because the sector's decoded size comes from
  // it. A file announced as 10000 bytes and closed after 5000 has 904 bytes in sector 1, not 4096.
  entry.fileSize = bytesWritten_;
  if (bytesWritten_ == 0 || !tableReady_) {
    entry.position = 0;
    entry.flags &= ~ZFILE_FLAG_SINGLE_UNIT;
    if (!SetupTable()) {
      CompleteEntry(false);
      return result_ = false;
    }
  } else {
    const uint64_t n = ZFileSectorCount(bytesWritten_, cut_);
    // One sector that is still in the buffer can become a single unit starting at 0. Once a sector
    // has been stored this is too late. A file planned with three sectors and closed after the
    // first has its data at byte 20, so it keeps a table, now of 3 words, and bytes 12 to 19 stay
    // unused.
    if (n <= 1 && !storedAny) {
      table_[0] = 0;
      entry.flags |= ZFILE_FLAG_SINGLE_UNIT;
      entry.flags &= ~ZFILE_FLAG_SECTORED_NEW;
    }
    // Entry 0 stays where the sectors already start.
    sectors_ = static_cast<uint32_t>(n);
    table_[n + 1] = 0;
    if (buffered && !WriteSectors(cache_, bytesWritten_ / cut_, 1)) {
      CompleteEntry(false);
      return result_ = false;
    }
  }
  return result_ = WriteSectorTable();
}

// ---- SectorInPlaceReadWriteHandler ------------------------------------------------

SectorInPlaceReadWriteHandler::SectorInPlaceReadWriteHandler(IOUnit* owner) : SectorReadWriteHandler(owner, 0) {
  // Rewrites keep the file where it is.
  placed_ = true;
}

// Replaces the whole content with one write at offset 0, no longer than the old file. Everything
// is compressed in memory and measured first, because the new form may not exceed the old stored
// size. On success the entry takes the new, possibly smaller, stored size, which then limits later
// rewrites.
bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
  FailOnThrow failOnThrow(&failed_);
  ZFileBlockRecord& entry = owner_->entry;
  if (isNew_ || failed_ || complete_ || finished_ || offset != 0 || count > entry.fileSize) return false;
  const ZFileBlockRecord old = entry;
  const uint64_t room = old.storedSize;
  entry.fileSize = count;
  entry.flags &= ~ZFILE_FLAG_SINGLE_UNIT;
  cut_ = ArchiveSectorSize(owner_);
  uint8_t* scratch = nullptr;
  uint32_t produced = 0;
  bool ok = SetupTable();
  if (ok && sectors_ > 0) {
    scratch = static_cast<uint8_t*>(AllocateBytes(entry.fileSize, "SectorWriteScratch"));
    ok = scratch && CompressSectors(static_cast<const uint8_t*>(buffer), 0, sectors_, scratch, entry.fileSize,
                                    &produced);
  }
  // Everything must fit the old stored bytes before anything is written.
  std::vector<uint8_t> packed;
  // table_[sectors_] already includes the room for the table, so this sum is the complete stored
  // size. With 712 bytes of room, sectors ending at 700 and 12 bytes of checksums just fit.
  ok = ok && PackChecksums(&packed) && uint64_t{table_[sectors_]} + packed.size() <= room;
  if (ok && produced) ok = WriteRaw(scratch, table_[0], produced);
  FreeBytes(scratch, "SectorWriteScratch");
  if (ok) ok = WriteSectorChecksums();
  if (ok && !(entry.flags & ZFILE_FLAG_SINGLE_UNIT) && sectors_ > 0) {
    std::vector<uint8_t> stored(size_t{sectors_ + 2} * 4);
    for (uint32_t i = 0; i < sectors_ + 2; ++i) Store32(stored.data() + 4 * i, table_[i]);
    ok = WriteRaw(stored.data(), 0, static_cast<uint32_t>(stored.size()));
  }
  finished_ = true;
  if (!ok) {
    // The archive's block table has not been changed at this point, so restoring the entry brings
    // the unit back in line with it.
    entry = old;
    failed_ = true;
    return result_ = false;
  }
  bytesWritten_ = count;
  // The digests were the old content's; the checksum layer above, when the
  // archive keeps checksums, takes them anew from this write.
  entry.crc32 = 0;
  std::memset(entry.md5, 0, sizeof entry.md5);
  CompleteEntry(true);
  return result_ = complete_;
}

// Closing without a write leaves the old file as it is and succeeds.
bool SectorInPlaceReadWriteHandler::Finalize() { return finished_ ? result_ : true; }

// ---- KavexReadWriteHandler ----------------------------------------------------------

KavexReadWriteHandler::KavexReadWriteHandler(IOUnit* owner, uint64_t reservation)
    : KavexReadHandler(owner),
      bytesWritten_(0),
      expectedSize_(0),
      reservation_(reservation),
      allocated_(0),
      isNew_(owner->entry.position == kUnplaced),
      placed_(!isNew_),
      failed_(false),
      finished_(false),
      result_(false) {}

// Gives back only the reservation; space already allocated to the file is settled in Finalize.
KavexReadWriteHandler::~KavexReadWriteHandler() { GiveBackReservation(); }

void KavexReadWriteHandler::GiveBackReservation() {
  ZFileArchiveObject* archive = ArchiveOf(owner_);
  if (archive && reservation_) archive->ReleaseReservedSpace(reservation_);
  reservation_ = 0;
}

// Drops the reservation without giving it back, so neither Finalize nor the destructor releases it
// or stores the entry afterwards.
void KavexReadWriteHandler::Abandon() {
  reservation_ = 0;
  failed_ = true;
  finished_ = true;
}

void KavexReadWriteHandler::SetExpectedSize(int64_t size) { expectedSize_ = size; }

bool KavexReadWriteHandler::ReserveLeadingRoom(uint32_t bytes) {
  if (!isNew_ || placed_ || failed_ || finished_) return false;
  lead_ = bytes;
  return true;
}

// Stores the bytes as they come, in strict sequence. The first write allocates the full planned
// size, so unlike the sector writer this one holds no space token between writes. The entry is
// stored right then, which lets another handle's reload see the position and refuse to place the
// file again.
bool KavexReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
  FailOnThrow failOnThrow(&failed_);
  if (!isNew_ || failed_ || finished_) return false;
  ZFileBlockRecord& entry = owner_->entry;
  if (!placed_) {
    ReloadEntry(owner_);
    if (entry.position != kUnplaced) {  // placed meanwhile through another handle
      failed_ = true;
      return false;
    }
  }
  // A copy of stored bytes announces them in the stored size.
  const uint64_t planned = entry.storedSize ? entry.storedSize : entry.fileSize;
  if (offset < 0 || static_cast<uint64_t>(offset) != bytesWritten_ || uint64_t{bytesWritten_} + count > planned) {
    failed_ = true;  // a file that missed a write must not exist
    return false;
  }
  if (!placed_) {
    const uint64_t size = planned;
    ZFileArchiveObject* archive = ArchiveOf(owner_);
    uint64_t position = 0;
    if (archive) {
      position = archive->AllocateSpace(size + lead_, 0, 0);
      if (position == ZFILE_APPEND_POSITION_UNKNOWN) {
        failed_ = true;
        return false;
      }
      GiveBackReservation();  // the allocation now accounts for the bytes
      position += lead_;
    } else {
      lead_ = 0;
    }
    allocated_ = size;
    entry.position = position;
    if (archive)
      ResetDataOffset();
    else
      dataOffset_ = 0;
    placed_ = true;
    if (!StoreEntry(owner_)) {
      failed_ = true;
      return false;
    }
  }
  if (count && !HZFile::Write(&source_, buffer, dataOffset_ + offset, count)) {
    failed_ = true;
    return false;
  }
  bytesWritten_ += count;
  if (bytesWritten_ == planned) {
    if (!ZFileFinishMD5Unit(&source_)) {
      failed_ = true;
      return false;
    }
    entry.storedSize = planned;
    entry.flags |= ZFILE_FLAG_EXISTS;
    finished_ = true;
    result_ = StoreEntry(owner_);
    return result_;
  }
  return true;
}

// Settles a file that WriteData did not complete: failed, unwritten or short. The MD5 unit is
// finished first, because a failure there turns a short file into a failed one.
bool KavexReadWriteHandler::Finalize() {
  FailOnThrow failOnThrow(&failed_);
  if (finished_) return result_;
  finished_ = true;
  if (!isNew_) return result_ = true;
  ZFileBlockRecord& entry = owner_->entry;
  ZFileArchiveObject* archive = ArchiveOf(owner_);
  if (!failed_ && placed_ && !ZFileFinishMD5Unit(&source_)) failed_ = true;
  if (failed_) {
    // Nothing of a failed file counts: its space goes back when it is the
    // last, else it stays a hole.
    const bool shrunk =
        placed_ && archive && archive->ShrinkRangeAtEnd(entry.position - lead_, allocated_ + lead_, 0, 0);
    // The leading room was allocated along with the file, so the hole includes it. With 500 bytes
    // allocated at 1064 behind 64 bytes of room, the record becomes 564 bytes at 1000.
    if (placed_ && !shrunk) {
      entry.position -= lead_;
      entry.storedSize = allocated_ + lead_;
    } else {
      entry.storedSize = 0;
    }
    entry.flags &= ~ZFILE_FLAG_EXISTS;
    GiveBackReservation();
    (void)StoreEntry(owner_);
    return result_ = false;
  }
  if (!placed_) {
    // Closed without a write: an empty file.
    entry.position = 0;
    entry.fileSize = 0;
    entry.storedSize = 0;
    GiveBackReservation();
  } else if (bytesWritten_ != allocated_) {
    // Tries to return the unwritten tail. With 300 of 500 bytes written and 64 bytes of room, the
    // range shrinks from 564 to 364. The result is ignored because the entry gets the short size
    // either way.
    if (archive)
      (void)archive->ShrinkRangeAtEnd(entry.position - lead_, allocated_ + lead_, bytesWritten_ + lead_, 0);
  }
  if (placed_ && bytesWritten_ != entry.storedSize) {
    // A short file: what was written is all of it.
    entry.fileSize = bytesWritten_;
    entry.storedSize = bytesWritten_;
  }
  entry.flags |= ZFILE_FLAG_EXISTS;
  return result_ = StoreEntry(owner_);
}

// ---- KavexInPlaceReadWriteHandler ---------------------------------------------------

KavexInPlaceReadWriteHandler::KavexInPlaceReadWriteHandler(IOUnit* owner) : KavexReadHandler(owner), done_(false) {}

// Takes a single write at offset 0 that replaces the whole content. The bytes are stored as given,
// so count must fit the old stored size as well as the old file size, and both sizes become count.
bool KavexInPlaceReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
  ZFileBlockRecord& entry = owner_->entry;
  if (done_ || offset != 0 || count > entry.fileSize || count > entry.storedSize || entry.position == kUnplaced)
    return false;
  // Set before the write, so a failed attempt cannot be repeated through this handler.
  done_ = true;
  const ZFileBlockRecord old = entry;
  if (count && !HZFile::Write(&source_, buffer, dataOffset_, count)) return false;
  if (!ZFileFinishMD5Unit(&source_)) return false;
  entry.fileSize = count;
  entry.storedSize = count;
  entry.flags |= ZFILE_FLAG_EXISTS;
  entry.crc32 = 0;  // the old content's digests (see SectorInPlaceReadWriteHandler::WriteData)
  std::memset(entry.md5, 0, sizeof entry.md5);
  if (!StoreEntry(owner_)) {
    entry = old;
    return false;
  }
  return true;
}

}  // namespace System_Kavex
