// The I/O handlers of files inside archives: the base handler over a source
// stream, the whole-file reader and the sector reader (tables, checksums,
// the one-sector cache and the in-place decoding of sector runs).
//
// In-place decoding: the stored bytes of a run of sectors are read into the
// tail of the caller's buffer so that they end where the decoded bytes end,
// then decoded front to back. The table check guarantees that no sector
// stores more bytes than it decodes to, so the output never overtakes stored
// bytes still to be decoded. Within one sector the decoder's output may run
// ahead of its input: the dispatcher routes overlapping stages through its
// scratch, and implode data is copied aside before it is exploded.
#include <algorithm>
#include <cstring>
#include <new>

#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Memory.h"
#include "Tessaril/ZComp/ZComp.h"
#include "ZFileArchiveObject.h"
#include "ZFileBytes.h"
#include "ZFileHandlerMemory.h"
#include "ZFileIOHandler.h"
#include "ZFileMD5Layer.h"

// A failed decode leaves the codecs' record on the error chain as this
// library's.
static_assert(ZCOMP_ERROR_FACILITY == ZFILE_ERROR_FACILITY, "codec reports under another facility");

namespace {

using System_Kavex::Bytes::Load32;

// Decoded sizes up to kPlausibleAnySize are believed whatever the stored
// size (bzip2 and the sparse codec shrink runs of zeros far beyond any fixed
// ratio); above it an entry may not claim more than its stored bytes can
// plausibly decode to (zlib's own limit is about 1032), so that a hostile
// entry of a few bytes cannot make the reader allocate gigabytes.
constexpr uint64_t kMaxExpansion = 4096;
constexpr uint64_t kPlausibleAnySize = 256u << 20;

// Where a file's stored bytes start in its archive's storage: its position,
// plus the header's position when the storage has no base-offset layer.
int64_t StorageDataOffset(const IOUnit* unit) {
  ZFileArchiveObject* archive = unit->archive ? ZFileArchiveObjectOf(unit->archive) : nullptr;
  uint64_t offset = unit->entry.position;
  if (archive && !ZFileHasBaseOffsetLayer(archive->storage)) offset += archive->headerPosition;
  return static_cast<int64_t>(offset);
}

// Turns table words read from the file into host values.
void LoadWords(uint32_t* words, size_t count) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(words);
  for (size_t i = 0; i < count; ++i) words[i] = Load32(bytes + 4 * i);
}

Tessaril::Kavex::KvxErrorHandler g_declineAll;

}  // namespace

// ---- Pure helpers ---------------------------------------------------------------

ZFileSectorTableStatus ZFileValidateSectorTable(const uint32_t* table, uint32_t sectorCount, uint32_t sectorSize,
                                                uint64_t fileSize, uint64_t storedSize, uint32_t* badEntry) {
  *badEntry = 0;
  if (uint64_t{table[0]} < (uint64_t{sectorCount} + 1) * 4) return ZFileSectorTableStatus::TableTooShort;
  for (uint32_t i = 1; i <= sectorCount; ++i) {
    *badEntry = i;
    if (table[i] <= table[i - 1]) return ZFileSectorTableStatus::NotIncreasing;
    if (table[i] > storedSize) return ZFileSectorTableStatus::PastStoredSize;
    if (table[i] - table[i - 1] > ZFileSectorDecodedSize(fileSize, sectorSize, i - 1))
      return ZFileSectorTableStatus::SectorTooLarge;
  }
  return ZFileSectorTableStatus::Ok;
}

uint32_t ZFileComputeFileKey(const char* name, uint32_t flags, uint64_t dataPosition, uint64_t archivePosition,
                             uint64_t fileSize) {
  const char* base = name ? name : "";
  for (const char* p = base; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  uint32_t key = ZFileHashName(base, ZFILE_HASH_FILE_KEY);
  if (flags & ZFILE_FLAG_FIX_KEY)
    key = (key + static_cast<uint32_t>(dataPosition) - static_cast<uint32_t>(archivePosition)) ^
          static_cast<uint32_t>(fileSize);
  return key;
}

uint32_t ZFileSectorChecksum(const void* bytes, size_t length) {
  const uint32_t sum = Tessaril::Hash::Adler32(bytes, length);
  return sum == 0 ? 0xFFFFFFFFu : sum;
}

namespace System_Kavex {

// ---- ContentCheck ---------------------------------------------------------------

namespace {

bool IsZeroDigest(const uint8_t digest[ZFILE_MD5_SIZE]) {
  for (size_t i = 0; i < ZFILE_MD5_SIZE; ++i)
    if (digest[i]) return false;
  return true;
}

void HexDigest(const uint8_t digest[ZFILE_MD5_SIZE], char out[2 * ZFILE_MD5_SIZE + 1]) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < ZFILE_MD5_SIZE; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[2 * ZFILE_MD5_SIZE] = '\0';
}

}  // namespace

bool ContentCheck::Feed(const ZFileBlockRecord& entry, uint64_t size, const uint8_t* bytes, uint64_t offset,
                        uint32_t count, const char* method, bool enforce) {
  if (offset == 0) {
    // The digests as the entry has them now: an in-place rewrite changes them.
    expectedCrc_ = entry.crc32;
    std::memcpy(expectedMd5_, entry.md5, sizeof expectedMd5_);
    checkMd5_ = useMd5_ && !IsZeroDigest(expectedMd5_);
    hashed_ = expectedCrc_ != 0 || checkMd5_ ? 0 : kStopped;
    crc_ = 0;
    if (checkMd5_) md5_.Init();
  }
  if (hashed_ == kStopped || count == 0) return true;
  if (offset > hashed_) {
    hashed_ = kStopped;  // a gap: these bytes can no longer be checked
    return true;
  }
  const uint64_t end = std::min<uint64_t>(offset + count, size);
  if (end <= hashed_) return true;
  const uint8_t* part = bytes + (hashed_ - offset);
  const size_t length = static_cast<size_t>(end - hashed_);
  if (end < size) {
    if (expectedCrc_) crc_ = Tessaril::Hash::CRC32(length, part, crc_);
    if (checkMd5_) md5_.Update(part, length);
    hashed_ = end;
    return true;
  }
  // Not enforced (every sector had its own checksum): the digests would go
  // unused, and a whole-file read would hash all of its bytes for nothing.
  if (!enforce) {
    hashed_ = end;
    return true;
  }
  // The last bytes: the state is kept as it was before them until they match.
  const uint32_t crc = expectedCrc_ ? Tessaril::Hash::CRC32(length, part, crc_) : 0;
  uint8_t md5[ZFILE_MD5_SIZE] = {};
  if (checkMd5_) {
    Tessaril::Hash::MD5Context last = md5_;
    last.Update(part, length);
    last.Final(md5);
  }
  const bool crcMatches = expectedCrc_ == 0 || crc == expectedCrc_;
  const bool md5Matches = !checkMd5_ || std::memcmp(md5, expectedMd5_, sizeof md5) == 0;
  if (crcMatches && md5Matches) {
    hashed_ = end;
    return true;
  }
  char computed[2 * ZFILE_MD5_SIZE + 1] = "-";
  char expected[2 * ZFILE_MD5_SIZE + 1] = "-";
  if (checkMd5_) {
    HexDigest(md5, computed);
    HexDigest(expectedMd5_, expected);
  }
  ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID,
                         "%s - file CRC32 %08x MD5 %s, in the attributes CRC32 %08x MD5 %s, entry: %lld %llu %llu %u",
                         method, crc, computed, expectedCrc_, expected, static_cast<long long>(entry.position),
                         static_cast<unsigned long long>(entry.storedSize),
                         static_cast<unsigned long long>(entry.fileSize), entry.flags);
  return false;
}

// ---- IOHandler ------------------------------------------------------------------

IOHandler::IOHandler(IOUnit* owner, HZFile* source, int64_t dataOffset)
    : owner_(owner), source_{nullptr}, dataOffset_(dataOffset) {
  if (source && source->unit) {
    source->unit->AddRef();
    source_.unit = source->unit;
  }
  owner_->readEntry = CallReadData;
  owner_->writeEntry = CallWriteData;
}

IOHandler::IOHandler(IOUnit* owner) : owner_(owner), source_{nullptr}, dataOffset_(StorageDataOffset(owner)) {
  ZFileArchiveObject* archive = owner->archive ? ZFileArchiveObjectOf(owner->archive) : nullptr;
  if (archive && archive->storage && archive->storage->unit) {
    archive->storage->unit->AddRef();
    source_.unit = archive->storage->unit;
  }
  owner_->readEntry = CallReadData;
  owner_->writeEntry = CallWriteData;
}

IOHandler::~IOHandler() {
  // A read source has nothing pending; writers finish theirs in Finalize.
  (void)HZFile::Reset(&source_);
}

bool IOHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
  if (offset < 0 || offset > INT64_MAX - dataOffset_) return false;
  uint32_t done = 0;
  if (!HZFile::Read(&source_, buffer, dataOffset_ + offset, *count, &done)) return false;
  *count = done;
  return true;
}

bool IOHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) {
  owner_->readEntry = CallReadData;
  return ReadData(buffer, offset, count);
}

bool IOHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool) {
  const uint64_t size = owner_->entry.fileSize;
  if (*offset < 0) return false;
  if (static_cast<uint64_t>(*offset) >= size) {
    *offset = static_cast<int64_t>(size);
    *length = 0;
    return true;
  }
  *length = static_cast<uint32_t>(std::min<uint64_t>(*length, size - static_cast<uint64_t>(*offset)));
  return true;
}

bool IOHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
  if (offset < 0 || offset > INT64_MAX - dataOffset_) return false;
  return HZFile::Write(&source_, buffer, dataOffset_ + offset, count);
}

bool IOHandler::Finalize() { return true; }

uint32_t IOHandler::ClampAmount(uint32_t count, const IOUnit* unit, int64_t offset) {
  const uint64_t size = unit->entry.fileSize;
  if (offset < 0 || static_cast<uint64_t>(offset) >= size) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(count, size - static_cast<uint64_t>(offset)));
}

void IOHandler::ResetDataOffset() { dataOffset_ = StorageDataOffset(owner_); }

bool IOHandler::PrepareSectorTable() { return true; }

void IOHandler::SetExpectedSize(int64_t) {}

bool IOHandler::ReserveLeadingRoom(uint32_t) { return false; }

void IOHandler::FailWrite() {}

bool IOHandler::SetSource(HZFile* source, int64_t dataOffset) {
  if (!source || !source->unit || dataOffset < 0) return false;
  source->unit->AddRef();
  IOUnit* old = source_.unit;
  source_.unit = source->unit;
  dataOffset_ = dataOffset;
  // The source a reader replaces has nothing pending.
  if (old) (void)old->Release();
  return true;
}

bool IOHandler::CallReadData(IOHandler* handler, void* buffer, int64_t position, uint32_t* count) {
  return handler->ReadData(buffer, position, count);
}

bool IOHandler::CallInitializeAndRead(IOHandler* handler, void* buffer, int64_t position, uint32_t* count) {
  return handler->InitializeAndRead(buffer, position, count);
}

bool IOHandler::CallWriteData(IOHandler* handler, const void* buffer, int64_t position, uint32_t count) {
  return handler->WriteData(buffer, position, count);
}

Tessaril::Kavex::KvxErrorHandler* IOHandler::Policy() const {
  return owner_->errorPolicy ? owner_->errorPolicy : &g_declineAll;
}

bool IOHandler::StorageIsStreamed() const {
  ZFileArchiveObject* archive = owner_->archive ? ZFileArchiveObjectOf(owner_->archive) : nullptr;
  return archive && ZFileStorageIsStreamed(archive->storage);
}

// ---- KavexReadHandler -----------------------------------------------------------

KavexReadHandler::KavexReadHandler(IOUnit* owner) : IOHandler(owner) {}

bool KavexReadHandler::ReadRaw(void* buffer, int64_t offset, uint32_t count) {
  if (offset < 0 || offset > INT64_MAX - dataOffset_) return false;
  uint32_t done = 0;
  return HZFile::Read(&source_, buffer, dataOffset_ + offset, count, &done) && done == count;
}

bool KavexReadHandler::StoredIsPlain() const {
  // Not so for a raw open of a compressed or enciphered file, nor for a
  // delta file, whose stored bytes are patch data.
  const ZFileBlockRecord& entry = owner_->entry;
  constexpr uint32_t kOtherForms = ZFILE_FLAG_COMPRESS_MASK | ZFILE_FLAG_ENCRYPT_MASK | ZFILE_FLAG_PATCH_MASK;
  return !(entry.flags & kOtherForms) && !entry.deltaFlag && entry.storedSize == entry.fileSize;
}

bool KavexReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
  lastFault_ = ReadFault::None;
  if (ReadRaw(buffer, offset, *count)) {
    if (!StoredIsPlain() ||
        check_.Feed(owner_->entry, owner_->entry.fileSize, static_cast<const uint8_t*>(buffer),
                    static_cast<uint64_t>(offset), *count, "System_Kavex::KavexReadHandler::ReadData", true))
      return true;
    // Read, and damaged: the caller's retry and repair take over (a policy
    // mends one range; the digests are the whole file's).
    lastFault_ = ReadFault::Damaged;
    return false;
  }
  check_.Stop();
  lastFault_ = ZFileMD5UnitTakeMismatch(&source_) ? ReadFault::Damaged : ReadFault::Unreadable;
  ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY, "%s - PerformRead error %lld %d",
                         "System_Kavex::KavexReadHandler::ReadData", static_cast<long long>(offset),
                         static_cast<int>(*count));
  if (StorageIsStreamed()) return false;
  return Policy()->HandleNonStreamableFileError(owner_, buffer, offset, *count);
}

bool KavexReadHandler::WriteData(const void*, int64_t, uint32_t) { return false; }

uint32_t KavexReadHandler::ClampAmount(uint32_t count, const IOUnit* unit, int64_t offset) {
  const uint64_t size = unit->entry.storedSize;
  if (offset < 0 || static_cast<uint64_t>(offset) >= size) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(count, size - static_cast<uint64_t>(offset)));
}

// ---- SectorReadHandler ----------------------------------------------------------

SectorReadHandler::SectorReadHandler(IOUnit* owner, uint32_t* table, bool tableMissing)
    : IOHandler(owner),
      sectorSize_(ZFILE_DEFAULT_SECTOR_SIZE),
      fileKey_(0),
      table_(table),
      checksums_(nullptr),
      sectorCount_(0),
      fileSize_(owner->entry.fileSize),
      storedSize_(owner->entry.storedSize),
      cache_(nullptr),
      cacheIndex_(-1),
      ownership_(table ? kTableInUnit : kTableMissing),
      encrypted_((owner->entry.flags & ZFILE_FLAG_ENCRYPT_MASK) != 0),
      implode_((owner->entry.flags & (ZFILE_FLAG_COMPRESS | ZFILE_FLAG_IMPLODE)) == ZFILE_FLAG_IMPLODE),
      singleUnit_((owner->entry.flags & ZFILE_FLAG_SINGLE_UNIT) != 0),
      loaded_(false),
      singleTable_{0, 0, 0},
      check_((owner->entry.flags & ZFILE_FLAG_SINGLE_UNIT) != 0),
      uncheckedSector_(false) {
  (void)tableMissing;  // a null table is always allocated at the first load
  ZFileArchiveObject* archive = owner->archive ? ZFileArchiveObjectOf(owner->archive) : nullptr;
  if (archive && archive->sectorSize) sectorSize_ = archive->sectorSize;
  if (singleUnit_) {
    // One unit: its "sector" is the whole file and its table is known.
    sectorSize_ = static_cast<uint32_t>(fileSize_);
    table_ = singleTable_;
    ownership_ = kTableInUnit;
    sectorCount_ = fileSize_ ? 1 : 0;
    singleTable_[1] = static_cast<uint32_t>(std::min<uint64_t>(storedSize_, 0xFFFFFFFFu));
  } else {
    sectorCount_ = static_cast<uint32_t>(ZFileSectorCount(fileSize_, sectorSize_));
  }
  if (encrypted_) {
    fileKey_ = ZFileComputeFileKey(owner->name, owner->entry.flags, owner->entry.position,
                                   archive ? archive->headerPosition : 0, fileSize_);
  }
  Tessaril::Lock::InitMutex(&lock_);
  // Every first read loads and checks the tables (a single unit's too).
  owner_->readEntry = CallInitializeAndRead;
}

SectorReadHandler::~SectorReadHandler() {
  FreeBytes(checksums_, "SectorChecksums");
  FreeBytes(cache_, "SectorCache");
  if (ownership_ == kTableOwned) FreeBytes(table_, "SectorTable");
  Tessaril::Lock::DestroyMutex(&lock_);
}

bool SectorReadHandler::ReadRaw(void* buffer, int64_t offset, uint32_t count) {
  if (offset < 0 || offset > INT64_MAX - dataOffset_) return false;
  uint32_t done = 0;
  return HZFile::Read(&source_, buffer, dataOffset_ + offset, count, &done) && done == count;
}

bool SectorReadHandler::WriteData(const void*, int64_t, uint32_t) { return false; }

uint32_t SectorReadHandler::ClampAmount(uint32_t count, const IOUnit*, int64_t offset) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= fileSize_) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(count, fileSize_ - static_cast<uint64_t>(offset)));
}

bool SectorReadHandler::InitializeWithFetch(bool fetch) {
  if (loaded_.load(std::memory_order_acquire)) return true;
  // Both tables load under the lock, so that two first readers never build
  // the checksum table twice.
  Tessaril::Lock::ScopedMutex hold(&lock_);
  if (loaded_.load(std::memory_order_relaxed)) return true;
  if (fetch && !singleUnit_) {
    int64_t offset = dataOffset_;
    uint32_t length = (sectorCount_ + 2) * 4;
    (void)HZFile::GetPhysicalSpan(&source_, &offset, &length, true);  // the read below tells
  }
  if (!InitializeSectorTable()) return false;
  if (fetch && !singleUnit_ && table_[sectorCount_ + 1] > table_[sectorCount_]) {
    int64_t offset = dataOffset_ + table_[sectorCount_];
    uint32_t length = table_[sectorCount_ + 1] - table_[sectorCount_];
    (void)HZFile::GetPhysicalSpan(&source_, &offset, &length, true);
  }
  if (!InitializeChecksumTable()) return false;
  loaded_.store(true, std::memory_order_release);
  return true;
}

bool SectorReadHandler::InitializeSectorTable() {
  const IOUnit& unit = *owner_;
  // The first read allocates for the decoded file (its sector table, one
  // sector, or the whole unit): an entry may not claim implausibly more than
  // its stored bytes decode to, nor stored bytes its source does not hold.
  const int64_t sourceSize = HZFile::GetSize(&source_);
  if ((fileSize_ > kPlausibleAnySize && fileSize_ / kMaxExpansion > storedSize_) ||
      (sourceSize >= 0 && storedSize_ > static_cast<uint64_t>(sourceSize))) {
    ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY, "%s - implausible sizes: %lld %llu %llu %u",
                           "System_Kavex::SectorReadHandler::InitializeSectorTable",
                           static_cast<long long>(unit.entry.position),
                           static_cast<unsigned long long>(unit.entry.storedSize),
                           static_cast<unsigned long long>(unit.entry.fileSize), unit.entry.flags);
    return false;
  }
  if (singleUnit_) {
    // Known table; only the sizes can be wrong.
    if (fileSize_ != 0 && (storedSize_ == 0 || storedSize_ > fileSize_)) {
      ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY,
                             "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                             "System_Kavex::SectorReadHandler::ValidateSectorTable", 1u, table_[1], table_[0],
                             static_cast<long long>(unit.entry.position),
                             static_cast<unsigned long long>(unit.entry.storedSize),
                             static_cast<unsigned long long>(unit.entry.fileSize), unit.entry.flags,
                             static_cast<int>(unit.entry.deltaFlag));
      return false;
    }
    return true;
  }
  const uint32_t words = sectorCount_ + 2;
  if (ownership_ == kTableMissing) {
    table_ = static_cast<uint32_t*>(AllocateBytes(size_t{words} * 4, "SectorTable"));
    if (!table_) return false;
    ownership_ = kTableOwned;
  }
  std::memset(table_, 0, size_t{words} * 4);
  // Read no further than the file's stored bytes: a table of n + 1 entries
  // in a small file is followed by fewer than four bytes of data.
  const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{words} * 4, storedSize_));
  if (!ReadRaw(table_, 0, bytes)) {
    const bool streamed = StorageIsStreamed();
    ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY, "%s - fail to read sector table of size:%u, streaming:%d",
                           "System_Kavex::SectorReadHandler::InitializeSectorTable", bytes, streamed ? 1 : 0);
    if (!streamed || !Policy()->HandleInitSectorTableError(owner_, table_, 0, bytes)) return false;
  }
  if (encrypted_) ZFileDecryptTable(table_, size_t{bytes} & ~size_t{3}, fileKey_ - 1);
  LoadWords(table_, words);
  return ValidateSectorTable();
}

bool SectorReadHandler::ValidateSectorTable() {
  uint32_t bad = 0;
  if (ZFileValidateSectorTable(table_, sectorCount_, sectorSize_, fileSize_, storedSize_, &bad) ==
      ZFileSectorTableStatus::Ok)
    return true;
  const IOUnit& unit = *owner_;
  ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                         "System_Kavex::SectorReadHandler::ValidateSectorTable", bad, table_[bad],
                         bad ? table_[bad - 1] : 0u, static_cast<long long>(unit.entry.position),
                         static_cast<unsigned long long>(unit.entry.storedSize),
                         static_cast<unsigned long long>(unit.entry.fileSize), unit.entry.flags,
                         static_cast<int>(unit.entry.deltaFlag));
  return false;
}

bool SectorReadHandler::InitializeChecksumTable() {
  static const char kMethod[] = "System_Kavex::SectorReadHandler::InitializeChecksumTable";
  if (singleUnit_ || sectorCount_ == 0) return true;
  const uint32_t n = sectorCount_;
  // The table is valid here: entry 0 is at least 4n + 4.
  if (table_[0] - (4 * n + 4) < 4 || table_[n] == table_[n + 1]) return true;
  const uint32_t d = table_[n + 1] - table_[n];
  if (d > 4 * n) {
    ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY, "%s - fail to validate checksum %u %u", kMethod, d, 4 * n);
    return Policy()->HandleReadChecksumError(owner_);
  }
  uint32_t* checksums = static_cast<uint32_t*>(AllocateBytes(size_t{n} * 4, "SectorChecksums"));
  if (!checksums) return false;
  if (!ReadRaw(checksums, table_[n], d)) {
    FreeBytes(checksums, "SectorChecksums");
    ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY, "%s - fail to read checksum %u %u", kMethod, table_[n], d);
    return Policy()->HandleReadChecksumError(owner_);
  }
  uint32_t length = 4 * n;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(checksums);
  if (!System_ZComp::Decompress(bytes, &length, bytes, d) || length != 4 * n) {
    FreeBytes(checksums, "SectorChecksums");
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - fail to decompress checksum %u", kMethod, d);
    return Policy()->HandleReadChecksumError(owner_);
  }
  LoadWords(checksums, n);
  checksums_ = checksums;
  everySectorChecked_ = std::find(checksums, checksums + n, 0u) == checksums + n;
  return true;
}

bool SectorReadHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) {
  if (!InitializeWithFetch(false)) {
    ZFileReportThreadError(ZFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d",
                           "System_Kavex::SectorReadHandler::InitializeAndRead", static_cast<long long>(offset),
                           static_cast<int>(*count));
    return false;
  }
  return ReadData(buffer, offset, count);
}

bool SectorReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
  lastFault_ = ReadFault::None;
  if (offset < 0 || static_cast<uint64_t>(offset) > fileSize_) return false;
  const uint32_t want = ClampAmount(*count, owner_, offset);
  if (want == 0) {
    *count = 0;
    return true;
  }
  if (!InitializeWithFetch(false)) return false;
  // The open path refused files of 4 GiB or more: offsets fit 32 bits.
  const uint32_t start = static_cast<uint32_t>(offset);
  const uint64_t end = uint64_t{start} + want;
  const bool tailAligned = end == fileSize_ || end % sectorSize_ == 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const bool ok = (start % sectorSize_ == 0 && tailAligned) ? ReadAndDecompressData(out, start, want)
                                                            : ReadPartial(out, start, want, tailAligned);
  if (ok) {
    *count = want;
    return CheckWholeFile(out, start, want);
  }
  if (StorageIsStreamed()) return false;  // the caller's retry and repair take over
  if (Policy()->HandleNonStreamableFileError(owner_, buffer, offset, want)) {
    *count = want;
    return true;
  }
  ZFileReportThreadError(ZFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair non-streamed file offset %lld amount %d",
                         "System_Kavex::SectorReadHandler::ReadData", static_cast<long long>(offset),
                         static_cast<int>(want));
  return false;
}

// A single unit has no sector checksum. And a stored sector checksum of 0
// means "none", so a zeroed checksum block checks nothing and damaged
// sectors would pass as good; the file's CRC32 still covers such a file
// when it is read through (the MD5 only for single units: over a large
// sectored file it would cost about as much again as the decoding). A delta
// file's stored bytes are not the bytes its digests were taken of.
bool SectorReadHandler::CheckWholeFile(const uint8_t* bytes, uint32_t start, uint32_t count) {
  const ZFileBlockRecord& entry = owner_->entry;
  if ((entry.flags & ZFILE_FLAG_PATCH_MASK) || entry.deltaFlag) return true;
  // Every sector checks its own bytes, so the file's digests can never be
  // enforced: hashing the file for them would be work for nothing. (A read
  // of the whole file at once hashes nothing unless they are enforced.)
  if (!singleUnit_ && everySectorChecked_ && !uncheckedSector_) {
    check_.Stop();
    return true;
  }
  // Sectors the policy let through are known bad and listed already.
  const bool enforce = (singleUnit_ || uncheckedSector_) && !badSectorPassed_;
  if (check_.Feed(entry, fileSize_, bytes, start, count, "System_Kavex::SectorReadHandler::CheckWholeFile", enforce))
    return true;
  // The cached sector may be the damaged one: a retry decodes it again.
  cacheIndex_ = -1;
  lastFault_ = ReadFault::Damaged;
  return false;
}

bool SectorReadHandler::LoadCache(uint32_t sector) {
  if (cacheIndex_ == static_cast<int64_t>(sector)) return true;
  if (!cache_) {
    // No sector is larger than the file.
    cache_ = static_cast<uint8_t*>(
        AllocateBytes(static_cast<size_t>(std::min<uint64_t>(sectorSize_, fileSize_)), "SectorCache"));
    if (!cache_) return false;
  }
  cacheIndex_ = -1;
  const uint32_t decoded = ZFileSectorDecodedSize(fileSize_, sectorSize_, sector);
  if (!ReadAndDecompressData(cache_, sector * sectorSize_, decoded)) return false;
  cacheIndex_ = sector;
  return true;
}

bool SectorReadHandler::ReadPartial(uint8_t* buffer, uint32_t offset, uint32_t count, bool tailAligned) {
  uint32_t position = offset;
  uint32_t left = count;
  if (position % sectorSize_ != 0) {
    const uint32_t sector = position / sectorSize_;
    if (!LoadCache(sector)) return false;
    const uint32_t inSector = position - sector * sectorSize_;
    const uint32_t decoded = ZFileSectorDecodedSize(fileSize_, sectorSize_, sector);
    const uint32_t take = std::min(decoded - inSector, left);
    std::memcpy(buffer, cache_ + inSector, take);
    buffer += take;
    position += take;
    left -= take;
  }
  if (left >= sectorSize_) {
    const uint32_t middle = tailAligned ? left : left / sectorSize_ * sectorSize_;
    if (!ReadAndDecompressData(buffer, position, middle)) return false;
    buffer += middle;
    position += middle;
    left -= middle;
  }
  if (left > 0) {
    if (!LoadCache(position / sectorSize_)) return false;
    std::memcpy(buffer, cache_, left);
  }
  return true;
}

bool SectorReadHandler::ReadAndDecompressData(uint8_t* destination, uint32_t offset, uint32_t length) {
  if (length == 0) return true;
  const uint32_t first = offset / sectorSize_;
  const uint32_t last = static_cast<uint32_t>((uint64_t{offset} + length - 1) / sectorSize_);
  if (last >= sectorCount_) return false;
  const uint32_t stored = table_[last + 1] - table_[first];
  const uint64_t decoded =
      uint64_t{last - first} * sectorSize_ + ZFileSectorDecodedSize(fileSize_, sectorSize_, last);
  // Callers pass whole runs of sectors; the table check keeps stored <= decoded.
  if (decoded != length || stored > decoded) return false;
  // Stored bytes already in memory (the installer's read buffer) are
  // decoded where they stand, not copied behind the output first.
  if (!encrypted_ && dataOffset_ <= INT64_MAX - table_[first]) {
    if (const uint8_t* view = ZFileViewMemoryIOUnit(&source_, dataOffset_ + table_[first], stored))
      return ProcessSectors(destination, view, first, last);
  }
  uint8_t* tail = destination + (length - stored);
  if (!ReadRaw(tail, table_[first], stored)) {
    lastFault_ = ZFileMD5UnitTakeMismatch(&source_) ? ReadFault::Damaged : ReadFault::Unreadable;
    const IOUnit& unit = *owner_;
    ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY,
                           "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                           "System_Kavex::SectorReadHandler::ReadAndDecompressData", offset, table_[first], stored,
                           length, static_cast<long long>(unit.entry.position),
                           static_cast<unsigned long long>(unit.entry.storedSize),
                           static_cast<unsigned long long>(unit.entry.fileSize), unit.entry.flags,
                           static_cast<int>(unit.entry.deltaFlag));
    return false;
  }
  if (encrypted_) {
    uint8_t* sector = tail;
    for (uint32_t i = first; i <= last; ++i) {
      const uint32_t storedSize = table_[i + 1] - table_[i];
      ZFileDecryptTable(sector, storedSize, fileKey_ + i);
      sector += storedSize;
    }
  }
  return ProcessSectors(destination, tail, first, last);
}

bool SectorReadHandler::ProcessSectors(uint8_t* destination, const uint8_t* stored, uint32_t first,
                                       uint32_t last) {
  uint8_t* scratch = nullptr;
  if (implode_) {
    scratch = static_cast<uint8_t*>(AllocateBytes(sectorSize_, "ImplodeScratch"));
    if (!scratch) return false;
  }
  bool ok = true;
  for (uint32_t i = first; i <= last && ok; ++i) {
    const uint32_t storedSize = table_[i + 1] - table_[i];
    const uint32_t decodedSize = ZFileSectorDecodedSize(fileSize_, sectorSize_, i);
    uint8_t* out = destination + size_t{i - first} * sectorSize_;
    if (!Transform(i, stored, storedSize, out, decodedSize, scratch)) {
      const IOUnit& unit = *owner_;
      ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d",
                             "System_Kavex::SectorReadHandler::ProcessSectors", i, storedSize, decodedSize,
                             static_cast<long long>(unit.entry.position),
                             static_cast<unsigned long long>(unit.entry.storedSize),
                             static_cast<unsigned long long>(unit.entry.fileSize), unit.entry.flags,
                             static_cast<int>(unit.entry.deltaFlag));
      lastFault_ = ReadFault::Damaged;
      ok = Policy()->ReportBadSector(i);
      // A read let through over a bad sector shows zeros there, never stale bytes.
      if (ok) {
        std::memset(out, 0, decodedSize);
        badSectorPassed_ = true;
      }
    }
    stored += storedSize;
  }
  FreeBytes(scratch, "ImplodeScratch");
  return ok;
}

bool SectorReadHandler::Transform(uint32_t sector, const uint8_t* stored, uint32_t storedSize,
                                  uint8_t* destination, uint32_t decodedSize, uint8_t* scratch) {
  if (checksums_ && checksums_[sector] != 0) {
    if (ZFileSectorChecksum(stored, storedSize) != checksums_[sector]) return false;
  } else if (storedSize == 0 || storedSize == decodedSize || implode_ ||
             !System_ZComp::DecodeVerifiesOutput(stored[0])) {
    // (A zlib or bzip2 sector fails its own decode when damaged: the writer
    // gives it no checksum, and the file's digests are not needed for it.)
    uncheckedSector_ = true;
  }
  if (storedSize == decodedSize) {
    std::memmove(destination, stored, storedSize);
    return true;
  }
  if (implode_) {
    std::memcpy(scratch, stored, storedSize);
    uint32_t produced = 0;
    return System_ZComp::DCLExplode(destination, decodedSize, &produced, scratch, storedSize) ==
               System_ZComp::kDclDone &&
           produced == decodedSize;
  }
  uint32_t length = decodedSize;
  return System_ZComp::Decompress(destination, &length, stored, storedSize) && length == decodedSize;
}

bool SectorReadHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool fetch) {
  if (*offset < 0) return false;
  const uint64_t start = static_cast<uint64_t>(*offset);
  const uint32_t storedLength = static_cast<uint32_t>(std::min<uint64_t>(storedSize_, 0xFFFFFFFFu));
  if (start >= fileSize_) {
    *offset = static_cast<int64_t>(storedSize_);
    *length = 0;
    return true;
  }
  if (start == 0 && *length >= fileSize_) {
    *length = storedLength;
    return true;
  }
  if (!InitializeWithFetch(fetch)) {
    ZFileReportThreadError(ZFILE_ERROR_INVALID_PARAMETER,
                           "%s - fail to initialize sector table for read offset %lld amount %d",
                           "System_Kavex::SectorReadHandler::GetPhysicalAddressSpan",
                           static_cast<long long>(*offset), static_cast<int>(*length));
    return false;
  }
  if (singleUnit_) {
    *offset = 0;
    *length = table_[1];
    return true;
  }
  const uint32_t first = static_cast<uint32_t>(start / sectorSize_);
  const uint32_t last =
      static_cast<uint32_t>(std::min<uint64_t>((start + *length) / sectorSize_, sectorCount_ - 1));
  // The source answers in its own positions; the result stays relative to
  // the file's stored data.
  int64_t physical = dataOffset_ + table_[first];
  uint32_t span = table_[last + 1] - table_[first];
  if (!HZFile::GetPhysicalSpan(&source_, &physical, &span, fetch)) return false;
  *offset = physical - dataOffset_;
  *length = span;
  return true;
}

}  // namespace System_Kavex

bool HZFile::SetSource(HZFile* file, HZFile* source, int64_t dataOffset) {
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit || !unit->handler) return false;
  return unit->handler->SetSource(source, dataOffset);
}

bool ZFileGetStoredBytesLocation(HZFile* file, Tessaril::File::FileHandle** storage, int64_t* offset) {
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit || !unit->handler || !unit->archive || !storage || !offset) return false;
  System_Kavex::IOHandler* handler = unit->handler;
  HZFile* source = handler->GetSource();
  const IOUnit* stream = source->unit;
  if (!stream || !stream->layers || !stream->file || stream->cipherState) return false;
  constexpr uint32_t kPlainLayers =
      kKvxstackFile | kKvxstackLock | kKvxstackCipher | kKvxstackSeparate | kKvxstackNoBaseOffset;
  const uint32_t layers = stream->layers->flags;
  if (!(layers & kKvxstackFile) || (layers & ~kPlainLayers) || ZFileStorageIsStreamed(source)) return false;
  int64_t at = handler->GetDataOffset();
  // The base offset layer's flag: positions given to the stack move by the base offset.
  if ((layers & kKvxstackNoBaseOffset) && __builtin_add_overflow(at, stream->baseOffset, &at)) return false;
  if (at < 0) return false;
  *storage = stream->file;
  *offset = at;
  return true;
}
