// Loading an archive's tables: the extended tables (HET/BET) or the classic
// hash, block and high-block tables, then the attribute file.
//
// Every count and position comes from the file, so all arithmetic is 64-bit
// and every size is bounded by the bytes the storage holds before anything
// is allocated: a stored table must lie inside the storage, and a compressed
// one may not claim more than kMaxExpansion times its stored bytes (nor more
// than kMaxEntries entries). A tiny hostile file thus never asks for more
// memory than a small multiple of its own size.
//
// A failed load leaves the reset tables and the state Failed: later loads
// fail too (the caller's lookups fail instead of finding an empty archive)
// until ZFileReopenArchiveStorage lets the next use try again.
#include <cstdio>
#include <cstring>
#include <new>

#include "Tessaril/Debug.h"
#include "Tessaril/Format.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/ZComp/ZComp.h"
#include "ZFileArchiveObject.h"
#include "ZFileMD5Layer.h"

namespace {

// Entries a table may have: 2^24 hash entries are 256 MB of classic table.
constexpr uint64_t kMaxEntries = uint64_t{1} << 24;
// A compressed table may decode to at most this many times its stored size
// (plus kExpansionSlack): zlib's own limit is about 1032.
constexpr uint64_t kMaxExpansion = 4096;
constexpr uint64_t kExpansionSlack = 65536;
// Largest stored table read in one piece.
constexpr uint64_t kMaxStoredTable = uint64_t{1} << 31;

std::atomic<ZFileSpecialFileLoader> g_specialFileLoader{nullptr};

void DebugLine(const char* format, const char* name) {
  char line[kZFilePathSize + 96];
  Tessaril::String::Format(line, sizeof line, format, name);
  Tessaril::Debug::OutputString(line);
}

bool DecodedSizeAllowed(uint64_t storedSize, uint64_t decodedSize) {
  return decodedSize <= storedSize * kMaxExpansion + kExpansionSlack;
}

// Reads [position, position + size) of the archive, checking the stored MD5
// when the archive keeps chunk MD5s. The table repair declines.
bool ReadTableRange(ZFileArchiveObject* archive, uint64_t position, uint64_t size, uint64_t limit,
                    const uint8_t expectedMD5[ZFILE_MD5_SIZE], std::vector<uint8_t>* out) {
  if (size == 0 || size > kMaxStoredTable || !ZFileRangeInside(position, size, limit)) return false;
  if ((archive->openFlags & ZFILE_OPEN_CHECK_LOCAL) && archive->storage) {
    int64_t offset = static_cast<int64_t>(position);
    uint32_t length = static_cast<uint32_t>(size);
    if (!HZFile::GetPhysicalSpan(archive->storage, &offset, &length, false)) return false;
  }
  out->resize(static_cast<size_t>(size));
  if (!ZFileReadArchiveBytes(archive, position, out->data(), static_cast<uint32_t>(size))) return false;
  if (archive->header.md5ChunkSize > 0) {
    uint8_t digest[ZFILE_MD5_SIZE];
    Tessaril::Hash::ComputeMD5(digest, out->data(), out->size());
    if (std::memcmp(digest, expectedMD5, ZFILE_MD5_SIZE) != 0) return false;
  }
  return true;
}

// Deciphers stored bytes and decodes them to plainSize bytes when they are
// compressed (their length differs).
bool DecodeTable(std::vector<uint8_t>* stored, uint64_t plainSize, uint32_t key, std::vector<uint8_t>* plain,
                 bool* compressed) {
  ZFileDecryptTable(stored->data(), stored->size(), key);
  *compressed = stored->size() != plainSize;
  if (!*compressed) {
    plain->swap(*stored);
    return true;
  }
  if (plainSize > UINT32_MAX || !DecodedSizeAllowed(stored->size(), plainSize)) return false;
  plain->resize(static_cast<size_t>(plainSize));
  uint32_t length = static_cast<uint32_t>(plainSize);
  if (!System_ZComp::Decompress(plain->data(), &length, stored->data(), static_cast<uint32_t>(stored->size())))
    return false;
  return length == plainSize;
}

// One extended table: the clear 12-byte header, then enciphered (and
// possibly compressed) data. The table data comes back in *data.
bool ReadExtTable(ZFileArchiveObject* archive, uint64_t position, uint64_t size, uint64_t limit, uint32_t signature,
                  uint32_t key, const uint8_t expectedMD5[ZFILE_MD5_SIZE], std::vector<uint8_t>* data,
                  bool* compressed) {
  std::vector<uint8_t> stored;
  if (position == 0 || size <= ZFILE_EXT_TABLE_HEADER_SIZE ||
      !ReadTableRange(archive, position, size, limit, expectedMD5, &stored))
    return false;
  ZFileExtTableHeader tableHeader;
  if (!ZFileReadExtTableHeader(stored.data(), stored.size(), signature, &tableHeader, compressed)) return false;
  std::vector<uint8_t> body(stored.begin() + ZFILE_EXT_TABLE_HEADER_SIZE, stored.end());
  bool bodyCompressed = false;
  if (!DecodeTable(&body, tableHeader.dataSize, key, data, &bodyCompressed)) return false;
  return true;
}

bool LoadExtendedTables(ZFileArchiveObject* archive, uint64_t limit) {
  const ZFileArchiveHeader& h = archive->header;
  std::vector<uint8_t> betData, hetData;
  bool betCompressed = false, hetCompressed = false;
  if (!ReadExtTable(archive, h.betTablePos, h.betTableSize, limit, ZFILE_BET_SIGNATURE, ZFILE_BLOCK_TABLE_KEY,
                    h.md5BetTable, &betData, &betCompressed))
    return false;
  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Load(betData.data(), betData.size(), archive->openFlags);
  if (!bet) return false;
  if (!ReadExtTable(archive, h.hetTablePos, h.hetTableSize, limit, ZFILE_HET_SIGNATURE, ZFILE_HASH_TABLE_KEY,
                    h.md5HetTable, &hetData, &hetCompressed))
    return false;
  std::unique_ptr<ZFileHetTable> het = ZFileHetTable::Load(hetData.data(), hetData.size());
  if (!het || het->NameHashBits() != bet->NameHashBits() + 8) return false;
  if (hetCompressed) archive->compressedTables = 1;
  archive->bet = std::move(bet);
  archive->het = std::move(het);
  return true;
}

bool LoadClassicTables(ZFileArchiveObject* archive, uint64_t limit) {
  const ZFileArchiveHeader& h = archive->header;
  const char* name = archive->GetName();
  const uint64_t hashPosition = h.HashTablePosition();
  const uint64_t blockPosition = h.BlockTablePosition();
  const uint64_t highPosition = h.highBlockTablePos;
  const uint64_t hashCount = h.hashTableCount;
  const uint64_t blockCount = h.blockTableCount;

  // Hash table: the bytes up to the block table, at most its plain size.
  {
    const uint64_t plainSize = hashCount * ZFILE_HASH_ENTRY_SIZE;
    std::vector<uint8_t> stored, plain;
    bool compressed = false;
    bool ok = blockPosition > hashPosition && hashCount <= kMaxEntries;
    if (ok) {
      const uint64_t storedSize = std::min(blockPosition - hashPosition, plainSize);
      ok = (storedSize == plainSize || DecodedSizeAllowed(storedSize, plainSize)) &&
           ReadTableRange(archive, hashPosition, storedSize, limit, h.md5HashTable, &stored) &&
           DecodeTable(&stored, plainSize, ZFILE_HASH_TABLE_KEY, &plain, &compressed) &&
           ZFileReadHashTable(plain.data(), plain.size(), static_cast<uint32_t>(hashCount),
                              static_cast<uint32_t>(blockCount), &archive->hashTable);
    }
    if (!ok) {
      DebugLine("Unable to read archive hash table: \"%s\"\n", name);
      return false;
    }
    if (compressed) archive->compressedTables = 1;
  }

  // Block table: up to the high-block table or the archive's end (the
  // storage's end when the stored size does not fit), at most its plain size.
  {
    const uint64_t plainSize = blockCount * ZFILE_BLOCK_ENTRY_SIZE;
    uint64_t end = highPosition ? highPosition : h.archiveSize64;
    if (end <= blockPosition || end > limit) end = limit;
    std::vector<uint8_t> stored, plain;
    bool compressed = false;
    bool ok = end > blockPosition && blockCount <= kMaxEntries;
    if (ok) {
      const uint64_t storedSize = std::min(end - blockPosition, plainSize);
      ok = (storedSize == plainSize || DecodedSizeAllowed(storedSize, plainSize)) &&
           ReadTableRange(archive, blockPosition, storedSize, limit, h.md5BlockTable, &stored) &&
           DecodeTable(&stored, plainSize, ZFILE_BLOCK_TABLE_KEY, &plain, &compressed) &&
           ZFileReadBlockTable(plain.data(), plain.size(), static_cast<uint32_t>(blockCount), &archive->blocks);
    }
    if (!ok) {
      DebugLine("Unable to read archive block table: \"%s\"\n", name);
      return false;
    }
    if (compressed) archive->compressedTables = 1;
  }

  if (highPosition != 0) {
    std::vector<uint8_t> high;
    const uint64_t size = blockCount * ZFILE_HIGH_BLOCK_ENTRY_SIZE;
    if (!ReadTableRange(archive, highPosition, size, limit, h.md5HighBlockTable, &high) ||
        !ZFileReadHighBlockTable(high.data(), high.size(), archive->blocks.data(),
                                 static_cast<uint32_t>(blockCount))) {
      DebugLine("Unable to read extended block table: \"%s\"\n", name);
      return false;
    }
  }
  return true;
}

// Replaces the classic tables by HET and BET built from them and the names
// of "(listfile)". Without a list file (or when a name cannot be entered)
// the classic tables stay: dropping them would hide every file.
void BuildExtendedFromClassic(ZFileArchiveObject* archive) {
  std::vector<uint8_t> text;
  bool absent = false;
  if (!ZFileGetSpecialFileLoader()(archive, ZFILE_LISTFILE_NAME, &text, &absent) || text.empty()) return;
  const uint32_t count = static_cast<uint32_t>(archive->blocks.size());
  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Build(archive->blocks.data(), count, archive->openFlags);
  if (!bet) return;
  bet->SetHashBits(ZFILE_HET_NAME_HASH_BITS);
  std::unique_ptr<ZFileHetTable> het(new ZFileHetTable(count, ZFILE_HET_NAME_HASH_BITS));
  const char* cursor = reinterpret_cast<const char*>(text.data());
  const char* end = cursor + text.size();
  const char* entry;
  size_t length;
  std::string nameText;
  auto enter = [&](const char* name) {
    const int32_t slot = ZFileFindHashEntry(name, archive->hashTable.data(),
                                            static_cast<uint32_t>(archive->hashTable.size()), 0, 0, true);
    if (slot < 0) return true;  // listed but not stored: nothing to enter
    return het->Insert(name, archive->hashTable[slot].blockIndex, *bet);
  };
  // The special files are not listed but must stay reachable.
  const char* const specials[] = {ZFILE_LISTFILE_NAME, ZFILE_ATTRIBUTES_NAME, ZFILE_SIGNATURE_NAME};
  for (const char* special : specials)
    if (!enter(special)) return;
  while (ZFileNextListFileName(&cursor, end, &entry, &length)) {
    nameText.assign(entry, length);
    bool special = false;
    for (const char* s : specials) special = special || Tessaril::String::EqualsNoCase(nameText.c_str(), s);
    if (!special && !enter(nameText.c_str())) return;
  }
  archive->bet = std::move(bet);
  archive->het = std::move(het);
  archive->blocks.clear();
  archive->hashTable.clear();
}

// Reads "(attributes)" into the block records or the BET. False only for a
// file that is there but cannot be used.
bool LoadAttributes(ZFileArchiveObject* archive) {
  const uint32_t blockCount = archive->bet ? archive->bet->FileCount() : static_cast<uint32_t>(archive->blocks.size());
  std::vector<uint8_t> data;
  bool absent = false;
  if (!ZFileGetSpecialFileLoader()(archive, ZFILE_ATTRIBUTES_NAME, &data, &absent)) return absent;
  ZFileAttributeLayout layout;
  if (!ZFileCheckAttributeFile(data.data(), data.size(), blockCount, &layout)) return false;
  const uint32_t flags = layout.flags & ZFILE_ATTRIBUTE_KNOWN;
  archive->attributeFlags |= flags;
  const uint32_t n = std::min(layout.entries, blockCount);
  for (uint32_t i = 0; i < n; ++i) {
    if (archive->bet) {
      ZFileBetTable& bet = *archive->bet;
      if (flags & ZFILE_ATTRIBUTE_CRC32) bet.SetCrc32(i, ZFileAttributeCrc32(data.data(), layout, i));
      if (flags & ZFILE_ATTRIBUTE_FILETIME) bet.SetFileTime(i, ZFileAttributeFileTime(data.data(), layout, i));
      if (flags & ZFILE_ATTRIBUTE_MD5) bet.SetMD5(i, ZFileAttributeMD5(data.data(), layout, i));
      if ((flags & ZFILE_ATTRIBUTE_DELTA) && i + 1 < n) bet.SetDelta(i, ZFileAttributeDelta(data.data(), layout, i));
    } else {
      ZFileBlockRecord& record = archive->blocks[i];
      if (flags & ZFILE_ATTRIBUTE_CRC32) record.crc32 = ZFileAttributeCrc32(data.data(), layout, i);
      if (flags & ZFILE_ATTRIBUTE_FILETIME) record.fileTime = ZFileAttributeFileTime(data.data(), layout, i);
      if (flags & ZFILE_ATTRIBUTE_MD5) std::memcpy(record.md5, ZFileAttributeMD5(data.data(), layout, i), 16);
      if ((flags & ZFILE_ATTRIBUTE_DELTA) && i + 1 < n)
        record.deltaFlag = ZFileAttributeDelta(data.data(), layout, i) ? 1 : 0;
    }
  }
  if (archive->bet) {
    if ((archive->openFlags & ZFILE_OPEN_KEEP_MARK) && archive->bet->KeepsMarks())
      for (uint32_t i = 0; i < blockCount; ++i) archive->bet->ClearMark(i);
  } else {
    for (ZFileBlockRecord& record : archive->blocks) record.mark = 0;
  }
  return true;
}

}  // namespace

void ZFileSetSpecialFileLoader(ZFileSpecialFileLoader loader) { g_specialFileLoader.store(loader); }

ZFileSpecialFileLoader ZFileGetSpecialFileLoader() {
  ZFileSpecialFileLoader loader = g_specialFileLoader.load();
  return loader ? loader : ZFileLoadStoredSpecialFile;
}

bool ZFileLoadStoredSpecialFile(ZFileArchiveObject* archive, const char* name, std::vector<uint8_t>* out,
                                bool* absent) {
  *absent = false;
  out->clear();
  ZFileBlockRecord record;
  if (!ZFileFindBlockRecord(archive, name, &record) || !(record.flags & ZFILE_FLAG_EXISTS) ||
      (record.flags & ZFILE_FLAG_DELETE_MARKER)) {
    *absent = true;
    return false;
  }
  // Enciphered or sectored files need the read path.
  if (record.flags & (ZFILE_FLAG_ENCRYPT_MASK | ZFILE_FLAG_PATCH_MASK)) return false;
  const uint64_t limit = ZFileArchiveAvailableBytes(archive);
  const uint32_t chunkSize = archive->header.md5ChunkSize;
  const uint64_t md5Bytes = ZFileChunkMD5Bytes(record.storedSize, chunkSize);
  const bool plain = (record.flags & ZFILE_FLAG_TRANSFORM_MASK) == 0 && record.storedSize == record.fileSize;
  const bool singleUnit = (record.flags & ZFILE_FLAG_SINGLE_UNIT) && (record.flags & ZFILE_FLAG_COMPRESS_MASK);
  if ((!plain && !singleUnit) || record.storedSize > kMaxStoredTable || record.fileSize > UINT32_MAX ||
      !ZFileRangeInside(record.position, record.storedSize + md5Bytes, limit))
    return false;
  std::vector<uint8_t> stored(static_cast<size_t>(record.storedSize));
  if (!stored.empty() &&
      !ZFileReadArchiveBytes(archive, record.position, stored.data(), static_cast<uint32_t>(stored.size())))
    return false;
  if (md5Bytes) {
    // The chunk MD5s behind the data vouch for it.
    std::vector<uint8_t> md5s(static_cast<size_t>(md5Bytes));
    if (!ZFileReadArchiveBytes(archive, record.position + record.storedSize, md5s.data(),
                               static_cast<uint32_t>(md5s.size())) ||
        !ZFileCheckChunkMD5s(stored.data(), stored.size(), chunkSize, md5s.data()))
      return false;
  }
  if (plain || stored.size() == record.fileSize) {
    out->swap(stored);
    return true;
  }
  if (stored.empty() || !DecodedSizeAllowed(stored.size(), record.fileSize)) return false;
  out->resize(static_cast<size_t>(record.fileSize));
  uint32_t length = static_cast<uint32_t>(record.fileSize);
  if (!System_ZComp::Decompress(out->data(), &length, stored.data(), static_cast<uint32_t>(stored.size())) ||
      length != record.fileSize) {
    out->clear();
    return false;
  }
  return true;
}

namespace {

bool LoadTables(ZFileArchiveObject* archive) {
  if (archive->tableState == ZFileTableState::Loaded) return true;
  if (archive->tableState == ZFileTableState::Failed) return false;

  if (archive->IsView()) {
    ZFileArchiveRef parent(archive->parent);
    if (!parent) return false;
    ZFileArchiveObject* parentObject = ZFileArchiveObjectOf(parent.Get());
    Tessaril::Lock::ScopedMutex lock(&parentObject->archiveLock);
    return InitializeTables(parentObject);
  }
  // A folder archive has no tables; a new archive has its tables in memory.
  if (!archive->storage || !archive->hashTable.empty() || archive->bet) {
    archive->tableState = ZFileTableState::Loaded;
    return true;
  }

  const char* name = archive->GetName();
  const ZFileArchiveHeader& h = archive->header;
  auto fail = [archive]() {
    archive->ResetTables();
    archive->tableState = ZFileTableState::Failed;
    return false;
  };
  if (h.hashTableCount == 0 || h.blockTableCount == 0) {
    DebugLine("Unable to read archive hash/block table: \"%s\"\n", name);
    return fail();
  }
  uint64_t limit = ZFileArchiveAvailableBytes(archive);
  if (limit == UINT64_MAX) limit = h.archiveSize64;

  const bool wantExtended = (archive->openFlags & ZFILE_OPEN_EXTENDED_TABLES) && !archive->IsWritable();
  bool extended = false;
  if (wantExtended && h.version >= 3) {
    extended = LoadExtendedTables(archive, limit);
    if (!extended) {
      archive->bet.reset();
      archive->het.reset();
    }
  }
  if (!extended) {
    if (archive->openFlags & ZFILE_OPEN_CHECK_LOCAL) {
      int64_t offset = static_cast<int64_t>(h.HashTablePosition());
      const uint64_t span = (h.highBlockTablePos ? h.highBlockTablePos + uint64_t{h.blockTableCount} * 2
                                                 : h.archiveSize64);
      uint32_t length = span > static_cast<uint64_t>(offset) && span - offset <= UINT32_MAX
                            ? static_cast<uint32_t>(span - offset)
                            : 0;
      if (length == 0 || !HZFile::GetPhysicalSpan(archive->storage, &offset, &length, false)) {
        ZFileReportError(ZFILE_ERROR_NOT_LOCAL, ZFileMessages::kInitializeTablesNotLocal);
        return fail();
      }
    }
    if (!LoadClassicTables(archive, limit)) return fail();
    if (wantExtended) BuildExtendedFromClassic(archive);
  }

  if (!ZFileGlobals::Get()->skipAttributes && !LoadAttributes(archive)) {
    DebugLine("Unable to read extra attributes: \"%s\"\n", name);
    // A write-back stores "(attributes)" from the records: from records that
    // lack them, every file's checksum, time and MD5 would be lost. Such an
    // archive is read without them but not written.
    if (archive->IsWritable()) return fail();
  }
  archive->contentIndexBuilt = false;
  archive->tableState = ZFileTableState::Loaded;
  return true;
}

}  // namespace

bool InitializeTables(ZFileArchiveObject* archive) {
  try {
    return LoadTables(archive);
  } catch (const std::bad_alloc&) {
    // Tables read in part would pass for loaded ones (a hash table that is
    // not empty reads as a new archive's, and a write-back would store it):
    // they go, without an allocation, and the next call reads again.
    archive->bet.reset();
    archive->het.reset();
    archive->blocks.clear();
    archive->hashTable.clear();
    archive->contentIndex.clear();
    archive->contentIndexBuilt = false;
    archive->tableState = ZFileTableState::NotLoaded;
    throw;
  }
}
