// The write-back of a written archive and its table writers.
//
// Order on disk after a write-back: the file data, "(listfile)",
// "(attributes)", then (version 3) the HET and BET tables with their chunk
// MD5s, the hash table, the block table and the high-block table, each at
// the append position; the archive size ends at the last of them. The
// header is written last, and only when everything before it succeeded: a
// failed write-back leaves the header magic cleared and the write-cache
// backup in place, which the next open restores.
//
// An open takes a header whose magic is on disk for a finished write-back
// and drops the backup. So the header goes down without its magic first,
// everything is flushed, and only then the four bytes of the magic are
// written and flushed on their own: no crash leaves a magic in front of
// tables that did not reach the disk.
//
// A classic table reserves its plain size at the append position and then
// gives back what compression saved, unless something was appended behind
// it meanwhile.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Tessaril/Debug.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/String.h"
#include "Tessaril/ZComp/ZComp.h"
#include "ZFileArchiveObject.h"
#include "ZFileBytes.h"
#include "ZFileKnownNames.h"

namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr uint64_t kPositionBits48 = (uint64_t{1} << 48) - 1;

std::atomic<ZFileSpecialFileWriter> g_specialFileWriter{nullptr};

void Say(const char* line) { Tessaril::Debug::OutputString(line); }

// The table's stored form: compressed with zlib when the archive compresses
// its tables and that is smaller, then enciphered.
bool EncodeTable(ZFileArchiveObject* archive, const std::vector<uint8_t>& plain, uint32_t key,
                 std::vector<uint8_t>* stored) {
  stored->assign(plain.begin(), plain.end());
  if (archive->compressedTables && !plain.empty()) {
    const ZCompListEntry list[1] = {MakeZCompListEntry(kZCompZlib, 0)};
    std::vector<uint8_t> packed(plain.size());
    uint32_t length = static_cast<uint32_t>(packed.size());
    uint8_t sectorChecksum = 0;
    if (!System_ZComp::Compress(packed.data(), &length, &sectorChecksum, plain.data(),
                                static_cast<uint32_t>(plain.size()), 1, list))
      return false;
    packed.resize(length);
    stored->swap(packed);
  }
  ZFileEncryptTable(stored->data(), stored->size(), key);
  return true;
}

// Writes a classic table at the append position: P is taken with the plain
// size reserved, the unused rest given back after the write.
bool WriteReserved(ZFileArchiveObject* archive, const std::vector<uint8_t>& stored, uint64_t plainSize,
                   uint64_t* position) {
  const uint64_t p = archive->AllocateSpace(plainSize, 0, 1);
  if (p == ZFILE_APPEND_POSITION_UNKNOWN || stored.size() > plainSize) return false;
  const bool written = stored.empty() ||
                       ZFileWriteArchiveBytes(archive, p, stored.data(), static_cast<uint32_t>(stored.size()));
  (void)archive->ShrinkRangeAtEnd(p, plainSize, written ? stored.size() : 0, 1);
  *position = p;
  return written;
}

// One MD5 per chunkSize bytes of data (the last chunk shorter).
std::vector<uint8_t> ChunkMD5s(const uint8_t* data, size_t size, uint32_t chunkSize) {
  std::vector<uint8_t> out;
  for (size_t offset = 0; offset < size; offset += chunkSize) {
    uint8_t digest[ZFILE_MD5_SIZE];
    Tessaril::Hash::ComputeMD5(digest, data + offset, std::min<size_t>(chunkSize, size - offset));
    out.insert(out.end(), digest, digest + ZFILE_MD5_SIZE);
  }
  return out;
}

// Writes an extended table (12-byte header, then the stored data) into space
// from the allocator, its chunk MD5s behind it; the header's MD5, position
// and size of the table are set.
bool WriteExtendedTable(ZFileArchiveObject* archive, const std::vector<uint8_t>& data, uint32_t signature,
                        uint32_t key, uint8_t md5[ZFILE_MD5_SIZE], uint64_t* tablePosition, uint64_t* tableSize) {
  std::vector<uint8_t> stored;
  if (!EncodeTable(archive, data, key, &stored)) return false;
  std::vector<uint8_t> table(ZFILE_EXT_TABLE_HEADER_SIZE);
  ZFileWriteExtTableHeader({signature, 1, static_cast<uint32_t>(data.size())}, table.data());
  table.insert(table.end(), stored.begin(), stored.end());
  const uint32_t chunkSize = archive->header.md5ChunkSize;
  const uint64_t p = archive->AllocateSpace(table.size(), 0, 0);
  if (p == ZFILE_APPEND_POSITION_UNKNOWN ||
      !ZFileWriteArchiveBytes(archive, p, table.data(), static_cast<uint32_t>(table.size())))
    return false;
  Tessaril::Hash::ComputeMD5(md5, table.data(), table.size());
  *tablePosition = p;
  *tableSize = table.size();
  if (chunkSize > 0) {
    const std::vector<uint8_t> sums = ChunkMD5s(table.data(), table.size(), chunkSize);
    if (!ZFileWriteArchiveBytes(archive, p + table.size(), sums.data(), static_cast<uint32_t>(sums.size())))
      return false;
  }
  return true;
}

// Whether a name's hash entries lead to a file that exists.
bool NameRefersToFile(const ZFileArchiveObject* archive, const char* name) {
  const std::vector<ZFileHashEntry>& table = archive->hashTable;
  const uint32_t count = static_cast<uint32_t>(table.size());
  if (count == 0 || !ZFileIsPowerOfTwo(count)) return false;
  const uint32_t hash1 = ZFileHashName(name, ZFILE_HASH_NAME_A);
  const uint32_t hash2 = ZFileHashName(name, ZFILE_HASH_NAME_B);
  const uint32_t start = ZFileHashName(name, ZFILE_HASH_TABLE_INDEX) & (count - 1);
  for (uint32_t i = 0; i < count; ++i) {
    const ZFileHashEntry& entry = table[(start + i) & (count - 1)];
    if (entry.blockIndex == ZFILE_HASH_ENTRY_EMPTY) return false;
    if (entry.blockIndex < archive->blocks.size() && entry.nameHash1 == hash1 && entry.nameHash2 == hash2 &&
        (archive->blocks[entry.blockIndex].flags & ZFILE_FLAG_EXISTS))
      return true;
  }
  return false;
}

// Drops the block records that are neither files nor free areas and points
// the hash entries at the records' new indexes; an entry of a dropped record
// is deleted (the rebuild then leaves it out).
void CompactBlockTable(ZFileArchiveObject* archive) {
  archive->RebuildFreeSpaceMap();
  std::vector<ZFileBlockRecord>& blocks = archive->blocks;
  std::vector<uint32_t> newIndex(blocks.size(), ZFILE_HASH_ENTRY_DELETED);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    if (!(blocks[i].flags & ZFILE_FLAG_EXISTS) && blocks[i].storedSize == 0) continue;
    newIndex[i] = kept;
    if (kept != i) blocks[kept] = blocks[i];
    ++kept;
  }
  blocks.resize(kept);
  for (ZFileHashEntry& entry : archive->hashTable)
    if (entry.blockIndex < newIndex.size()) entry.blockIndex = newIndex[entry.blockIndex];
  // The map named records by their old indexes.
  archive->RebuildFreeSpaceMap();
  archive->contentIndexBuilt = false;
}

// Fills the HET from the list text and the special files; false when a
// listed name has no hash entry or cannot be entered.
bool FillHetFromNames(ZFileArchiveObject* archive, const std::string& text) {
  std::vector<std::string> names;
  const char* cursor = text.data();
  const char* end = cursor + text.size();
  const char* entry;
  size_t length;
  while (ZFileNextListFileName(&cursor, end, &entry, &length)) names.emplace_back(entry, length);
  ZFileKnownNames::NamePool pool;
  for (const std::string& name : names) pool.namePointers.push_back(name.c_str());
  ZFileKnownNames::Iterator walk(&pool);
  const uint32_t count = static_cast<uint32_t>(archive->hashTable.size());
  while (!walk.Next()) {  // true once the walk is over
    const char* name = walk.CurrentName();
    const int32_t slot = ZFileFindHashEntry(name, archive->hashTable.data(), count, 0, 0, true);
    if (slot < 0) {
      if (walk.IsSpecial()) continue;
      return false;
    }
    if (!archive->writeHet->Insert(name, archive->hashTable[slot].blockIndex, *archive->writeBet)) return false;
  }
  return true;
}

}  // namespace

bool ZFileWriteArchiveBytes(ZFileArchiveObject* archive, uint64_t position, const void* buffer, uint32_t count) {
  int64_t at;
  return ZFileStoragePosition(archive, position, &at) && HZFile::Write(archive->storage, buffer, at, count);
}

// ---- Special files ----------------------------------------------------------------

void ZFileSetSpecialFileWriter(ZFileSpecialFileWriter writer) { g_specialFileWriter.store(writer); }

ZFileSpecialFileWriter ZFileGetSpecialFileWriter() {
  ZFileSpecialFileWriter writer = g_specialFileWriter.load();
  return writer ? writer : ZFileStoreSpecialFile;
}

bool ZFileStoreSpecialFile(ZFileArchiveObject* archive, const char* name, const uint8_t* data, uint32_t size) {
  ZFileBlockRecord record{};
  record.fileSize = size;
  record.flags = ZFILE_FLAG_EXISTS;
  if (archive->checksumFlags & ZFILE_CHECKSUM_CRC32) record.crc32 = Tessaril::Hash::CRC32(size, data, 0);
  if (archive->checksumFlags & ZFILE_CHECKSUM_MD5) Tessaril::Hash::ComputeMD5(record.md5, data, size);

  std::vector<uint8_t> stored(data, data + size);
  if (size > 0) {
    std::vector<uint8_t> packed(size);
    uint32_t length = size;
    uint8_t sectorChecksum = 0;
    const ZCompListEntry list[1] = {MakeZCompListEntry(kZCompZlib, 0)};
    if (!System_ZComp::Compress(packed.data(), &length, &sectorChecksum, data, size, 1, list)) return false;
    if (length < size) {
      packed.resize(length);
      stored.swap(packed);
      record.flags |= ZFILE_FLAG_COMPRESS | ZFILE_FLAG_SINGLE_UNIT;
    }
  }
  record.storedSize = stored.size();

  if (archive->blocks.size() >= ZFILE_HASH_ENTRY_DELETED) return false;
  int32_t slot = ZFileFindFreeHashEntry(name, archive->hashTable.data(),
                                        static_cast<uint32_t>(archive->hashTable.size()));
  if (slot < 0 && archive->GrowHashTable())
    slot = ZFileFindFreeHashEntry(name, archive->hashTable.data(), static_cast<uint32_t>(archive->hashTable.size()));
  if (slot < 0) return false;
  const uint64_t position = archive->AllocateSpace(stored.size(), 0, 0);
  if (position == ZFILE_APPEND_POSITION_UNKNOWN) return false;
  record.position = position;
  const uint32_t chunkSize = archive->header.md5ChunkSize;
  bool ok = stored.empty() || ZFileWriteArchiveBytes(archive, position, stored.data(), static_cast<uint32_t>(stored.size()));
  if (ok && chunkSize > 0 && !stored.empty()) {
    const std::vector<uint8_t> sums = ChunkMD5s(stored.data(), stored.size(), chunkSize);
    ok = ZFileWriteArchiveBytes(archive, position + stored.size(), sums.data(), static_cast<uint32_t>(sums.size()));
  }
  if (!ok) {
    (void)archive->ShrinkRangeAtEnd(position, stored.size(), 0, 0);
    return false;
  }
  ZFileHashEntry& entry = archive->hashTable[slot];
  entry.nameHash1 = ZFileHashName(name, ZFILE_HASH_NAME_A);
  entry.nameHash2 = ZFileHashName(name, ZFILE_HASH_NAME_B);
  entry.locale = archive->locale;
  entry.platform = archive->platform;
  entry.reserved = 0;
  entry.blockIndex = static_cast<uint32_t>(archive->blocks.size());
  archive->blocks.push_back(record);
  archive->AddKnownName(name);
  archive->contentIndexBuilt = false;
  return true;
}

// ---- Table writers ----------------------------------------------------------------

bool ZFileArchiveObject::WriteHeader(bool withMagic) {
  ZFileArchiveHeader out = header;
  out.sectorShift = ZFileSectorShift(sectorSize);
  out.headerSize = ZFileHeaderLength(header.version);
  uint8_t bytes[ZFILE_HEADER_SIZE_V3];
  const size_t length = ZFileWriteArchiveHeader(out, bytes, sizeof bytes);
  if (length < sizeof ZFILE_HEADER_MAGIC) return false;
  if (!withMagic) std::memset(bytes, 0, sizeof ZFILE_HEADER_MAGIC);
  if (!ZFileWriteArchiveBytes(this, 0, bytes, static_cast<uint32_t>(length))) return false;
  header = out;
  archiveEnd = headerPosition + header.archiveSize64;
  return true;
}

bool ZFileArchiveObject::WriteHeaderMagic() {
  uint8_t magic[sizeof ZFILE_HEADER_MAGIC];
  System_Kavex::Bytes::Store32(magic, ZFILE_HEADER_MAGIC);
  return ZFileWriteArchiveBytes(this, 0, magic, sizeof magic);
}

bool ZFileArchiveObject::WriteHashTable() {
  const uint32_t count = static_cast<uint32_t>(hashTable.size());
  std::vector<uint8_t> plain(size_t{count} * ZFILE_HASH_ENTRY_SIZE), stored;
  ZFileWriteHashTable(hashTable.data(), count, plain.data());
  uint64_t position = 0;
  if (!EncodeTable(this, plain, ZFILE_HASH_TABLE_KEY, &stored) || !WriteReserved(this, stored, plain.size(), &position)) {
    Say("*** WriteArchiveChanges: writing hash table failed\n");
    return false;
  }
  Tessaril::Hash::ComputeMD5(header.md5HashTable, stored.data(), stored.size());
  header.SetHashTablePosition(position);
  header.hashTableCount = count;
  header.hashTableSize = stored.size();
  return true;
}

bool WriteBlockTable(ZFileArchiveObject* archive, bool* needsHighBlock) {
  *needsHighBlock = false;
  const uint32_t count = static_cast<uint32_t>(archive->blocks.size());
  // A record without bytes may have no position yet; the table holds 48 bits.
  std::vector<ZFileBlockRecord> records(archive->blocks);
  for (ZFileBlockRecord& record : records)
    if (record.storedSize == 0 && record.position > kPositionBits48) record.position = 0;
  std::vector<uint8_t> plain(size_t{count} * ZFILE_BLOCK_ENTRY_SIZE), stored;
  uint64_t position = 0;
  if (!ZFileWriteBlockTable(records.data(), count, plain.data(), needsHighBlock) ||
      !EncodeTable(archive, plain, ZFILE_BLOCK_TABLE_KEY, &stored) ||
      !WriteReserved(archive, stored, plain.size(), &position)) {
    Say("*** WriteArchiveChanges: writing block table failed\n");
    return false;
  }
  ZFileArchiveHeader& header = archive->header;
  Tessaril::Hash::ComputeMD5(header.md5BlockTable, stored.data(), stored.size());
  header.SetBlockTablePosition(position);
  header.blockTableCount = count;
  header.blockTableSize = stored.size();
  header.archiveSize64 = position + stored.size();
  if (*needsHighBlock && header.version == 0) {
    Say("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
    return false;
  }
  return true;
}

bool ZFileArchiveObject::WriteHighBlockTable() {
  const uint32_t count = static_cast<uint32_t>(blocks.size());
  std::vector<uint8_t> table(size_t{count} * ZFILE_HIGH_BLOCK_ENTRY_SIZE);
  ZFileWriteHighBlockTable(blocks.data(), count, table.data());
  uint64_t position = 0;
  if (!WriteReserved(this, table, table.size(), &position)) {
    Say("*** WriteArchiveChanges: writing extended block table failed\n");
    return false;
  }
  Tessaril::Hash::ComputeMD5(header.md5HighBlockTable, table.data(), table.size());
  header.highBlockTablePos = position;
  header.highBlockTableSize = table.size();
  header.archiveSize64 = position + table.size();
  return true;
}

bool ZFileArchiveObject::WriteHetTable() {
  std::vector<uint8_t> data(writeHet->GetSavedSize());
  if (!writeHet->SaveHashEntryTableToBuffer(data.data(), data.size())) {
    Say("*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n");
    return false;
  }
  if (!WriteExtendedTable(this, data, ZFILE_HET_SIGNATURE, ZFILE_HASH_TABLE_KEY, header.md5HetTable,
                          &header.hetTablePos, &header.hetTableSize)) {
    Say("*** WriteArchiveChangesNew: writing hash table failed\n");
    return false;
  }
  return true;
}

bool ZFileArchiveObject::WriteBetTable() {
  std::vector<uint8_t> data(writeBet->GetSavedSize());
  if (!writeBet->SaveBlockTableToBuffer(data.data(), data.size())) {
    Say("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
    return false;
  }
  if (!WriteExtendedTable(this, data, ZFILE_BET_SIGNATURE, ZFILE_BLOCK_TABLE_KEY, header.md5BetTable,
                          &header.betTablePos, &header.betTableSize)) {
    Say("*** WriteArchiveChangesNew: writing block table failed\n");
    return false;
  }
  return true;
}

bool ZFileArchiveObject::WriteListFile(std::string* text) {
  text->clear();
  std::vector<const char*> names;
  for (const KnownName& known : nameList)
    if (!ZFileIsSpecialFileName(known.name) && NameRefersToFile(this, known.name)) names.push_back(known.name);
  std::sort(names.begin(), names.end(),
            [](const char* a, const char* b) { return Tessaril::String::CompareNoCase(a, b) < 0; });
  for (const char* name : names) {
    text->append(name);
    text->append("\r\n");
  }
  if (text->size() > UINT32_MAX ||
      !ZFileGetSpecialFileWriter()(this, ZFILE_LISTFILE_NAME, reinterpret_cast<const uint8_t*>(text->data()),
                                   static_cast<uint32_t>(text->size()))) {
    Say("*** WriteArchiveChanges: creating listfile failed\n");
    return false;
  }
  return true;
}

bool WriteAttributeFile(ZFileArchiveObject* archive, bool result) {
  std::vector<uint8_t> file;
  ZFileAttributeLayout layout;
  if (!ZFileBuildAttributeFile(archive->blocks.data(), static_cast<uint32_t>(archive->blocks.size()), &file, &layout))
    return result;
  if (file.size() > UINT32_MAX ||
      !ZFileGetSpecialFileWriter()(archive, ZFILE_ATTRIBUTES_NAME, file.data(), static_cast<uint32_t>(file.size()))) {
    Say("*** WriteAttributeFile: creating attributes file failed\n");
    return false;
  }
  return result;
}

// ---- The write-back ---------------------------------------------------------------

bool WriteArchiveChanges(ZFileArchive* base) {
  ZFileArchiveObject* archive = ZFileArchiveObjectOf(base);
  Tessaril::Lock::ScopedMutex lock(&archive->archiveLock);
  archive->writeBackSucceeded = false;
  archive->locale = 0;
  archive->platform = 0;
  archive->checksumFlags = ZFILE_CHECKSUM_CRC32;

  bool result = archive->tableState == ZFileTableState::Loaded && archive->storage != nullptr;
  if (result) CompactBlockTable(archive);

  std::string text;
  if (result) result = archive->WriteListFile(&text);
  if (result) result = WriteAttributeFile(archive, result);

  if (result) {
    // Every used entry needs its name to move: one without fails the write-back.
    const std::vector<const char*> names = archive->HashRebuildNames();
    const uint32_t size = ZFileComputeHashTableSize(static_cast<uint32_t>(archive->blocks.size()));
    result = size != 0 && ZFileRebuildHashTable(&archive->hashTable, size, names.data(), names.size());
  }

  if (result && archive->header.version >= 2 && !text.empty()) {
    const uint32_t count = static_cast<uint32_t>(archive->blocks.size());
    archive->writeBet = ZFileBetTable::Build(archive->blocks.data(), count, archive->openFlags);
    if (archive->writeBet) {
      archive->writeBet->SetHashBits(ZFILE_HET_NAME_HASH_BITS);
      archive->writeHet.reset(new ZFileHetTable(count, ZFILE_HET_NAME_HASH_BITS));
      if (!FillHetFromNames(archive, text)) archive->writeHet.reset();
      if (archive->writeHet) result = archive->WriteHetTable();
      if (result) result = archive->WriteBetTable();
    } else {
      result = false;
      Say("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
    }
  }
  if (result) result = archive->WriteHashTable();

  bool needsHighBlock = false;
  if (result) result = WriteBlockTable(archive, &needsHighBlock);
  if (result && needsHighBlock) result = archive->WriteHighBlockTable();

  if (result && !archive->WriteHeader(false)) {
    Say("*** WriteArchiveChanges: writing archive header failed\n");
    result = false;
  }
  if (result && !HZFile::Flush(archive->storage)) {
    Say("*** WriteArchiveChanges: flushing archive failed\n");
    result = false;
  }
  if (result && !archive->WriteHeaderMagic()) {
    Say("*** WriteArchiveChanges: writing archive header failed\n");
    result = false;
  }
  if (result && !HZFile::Flush(archive->storage)) {
    Say("*** WriteArchiveChanges: flushing archive failed\n");
    result = false;
  }

  archive->ReleaseKnownNames();
  if (archive->knownNamesAcquired > 0) Say("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
  if (archive->header.version >= 2) {
    archive->blocks.clear();
    archive->hashTable.clear();
  }
  archive->writeBet.reset();
  archive->writeHet.reset();
  archive->writeBackSucceeded = result;
  return result;
}
