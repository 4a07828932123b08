// The name list of an archive: the pool of names read from "(listfile)" (and
// added by the writers), and the list of {name, block index} that the
// acquisitions build from it by matching the names against the tables. The
// enumerators, the hash-table rebuild and the write-back walk that list.
//
// The pool lives as long as the archive object; the list exists while it is
// acquired. Everything here runs under the archive lock of the caller.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Tessaril/Debug.h"
#include "Tessaril/Format.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/String.h"
#include "ZFileArchiveObject.h"
#include "ZFileKnownNames.h"

namespace ZFileKnownNames {

void SplitLines(NamePool* pool, char* text, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    text[i] = '\0';
    if (i + 1 < length && text[i + 1] == '\n') text[++i] = '\0';
    pool->namePointers.push_back(text + start);
    start = i + 1;
  }
}

namespace {

// The list file's text is read in pieces from this size on, doubling.
constexpr uint32_t kFirstTextPiece = 1u << 16;

void ResetPool(NamePool* pool) {
  pool->namePointers.clear();
  pool->blocks.clear();
}

// The pool's first block: size bytes, zero-filled, with one more zero so that
// a text without a final terminator stays terminated.
char* NewTextBlock(NamePool* pool, size_t size) {
  PoolBlock block;
  block.bytes.reset(new char[size + 1]());
  block.size = size + 1;
  block.used = block.size;
  pool->blocks.push_back(std::move(block));
  return pool->blocks.back().bytes.get();
}

}  // namespace

bool LoadText(NamePool* pool, const char* text, size_t length) {
  ResetPool(pool);
  char* copy = NewTextBlock(pool, length);
  if (length) std::memcpy(copy, text, length);
  SplitLines(pool, copy, length);
  return true;
}

bool LoadListFile(NamePool* pool, HZArchive archive) {
  ResetPool(pool);
  HZFile* file = nullptr;
  if (!ZFileOpenFileExSimple(archive, ZFILE_LISTFILE_NAME, ZFILE_LOOKUP_CLOSED_ARCHIVES, &file)) return false;
  // Closed however the read ends, a throw included.
  struct FileRelease {
    HZFile*& file;
    ~FileRelease() { (void)HZFile::Release(file); }
  } release{file};
  const int64_t size = ZFileGetFileSize(file);
  bool loaded = size >= 0;
  if (loaded && size > 0) {
    const uint32_t length = static_cast<uint32_t>(size);  // the low 32 bits, as the file's entry holds them
    // The text grows as it arrives: the entry may claim gigabytes that the
    // archive does not hold, and the read fails long before that.
    std::unique_ptr<char[]> text;
    uint32_t room = 0;
    uint32_t have = 0;
    while (loaded && have < length) {
      if (have == room) {
        const uint64_t next = std::max<uint64_t>(kFirstTextPiece, uint64_t{room} * 2);
        room = static_cast<uint32_t>(std::min<uint64_t>(length, next));
        std::unique_ptr<char[]> grown(new char[room + 1]());
        if (have) std::memcpy(grown.get(), text.get(), have);
        text = std::move(grown);
      }
      uint32_t got = 0;
      loaded = ZFileReadFile(file, text.get() + have, room - have, &got) && got == room - have;
      have += got;
    }
    if (loaded) {
      // The whole text: the block is exactly its size plus the terminator.
      PoolBlock block;
      block.bytes = std::move(text);
      block.size = block.used = size_t{length} + 1;
      pool->blocks.push_back(std::move(block));
      SplitLines(pool, pool->blocks.back().bytes.get(), length);
    }
  }
  if (!loaded) ResetPool(pool);
  return loaded;
}

const char* AddName(NamePool* pool, const char* name) {
  const size_t length = std::strlen(name);
  if (length + 1 >= kPoolBlockSize) return nullptr;
  PoolBlock* target = nullptr;
  // The first block holds the list file's text; added names go to later ones.
  for (size_t i = 1; i < pool->blocks.size() && !target; ++i)
    if (pool->blocks[i].size - pool->blocks[i].used > length + 1) target = &pool->blocks[i];
  if (!target) {
    if (pool->blocks.empty()) (void)NewTextBlock(pool, 0);
    PoolBlock block;
    block.bytes.reset(new char[kPoolBlockSize]());
    block.size = kPoolBlockSize;
    block.used = 0;
    pool->blocks.push_back(std::move(block));
    target = &pool->blocks.back();
  }
  char* stored = target->bytes.get() + target->used;
  std::memcpy(stored, name, length + 1);
  target->used += length + 1;
  pool->namePointers.push_back(stored);
  return stored;
}

}  // namespace ZFileKnownNames

namespace {

// Special files, in the order their entries join the list.
constexpr const char* kSpecialNames[] = {ZFILE_LISTFILE_NAME, ZFILE_ATTRIBUTES_NAME, ZFILE_SIGNATURE_NAME,
                                         "(patch_metadata)"};

bool IsSpecialName(const char* name) {
  for (const char* special : kSpecialNames)
    if (Tessaril::String::EqualsNoCase(name, special)) return true;
  return false;
}

void PrintLine(const char* format, const char* text) {
  char line[kZFilePathSize + 128];
  (void)Tessaril::String::Format(line, sizeof line, format, text);
  Tessaril::Debug::OutputString(line);
}

// A used hash entry and whether a name of the list accounts for it.
struct UsedSlot {
  uint32_t hash1;
  uint32_t hash2;
  bool named;
};

bool SlotLess(const UsedSlot& a, const UsedSlot& b) {
  return a.hash1 != b.hash1 ? a.hash1 < b.hash1 : a.hash2 < b.hash2;
}

// Marks every used slot of the name's hashes as named; false when they all
// were named already (the name is a repeat of one in the list).
bool MarkNamed(std::vector<UsedSlot>* slots, const char* name) {
  UsedSlot key = {ZFileHashName(name, ZFILE_HASH_NAME_A), ZFileHashName(name, ZFILE_HASH_NAME_B), false};
  auto range = std::equal_range(slots->begin(), slots->end(), key, SlotLess);
  bool fresh = false;
  for (auto it = range.first; it != range.second; ++it) {
    fresh = fresh || !it->named;
    it->named = true;
  }
  return fresh;
}

// Builds the list of an archive with a classic hash table: every pool name
// the table holds, the special files with no block index. Complete when every
// used entry got a name.
bool MatchClassicTable(ZFileArchiveObject* archive) {
  const std::vector<ZFileHashEntry>& table = archive->hashTable;
  const uint32_t count = static_cast<uint32_t>(table.size());
  std::vector<UsedSlot> slots;
  for (const ZFileHashEntry& entry : table)
    if (entry.blockIndex < ZFILE_HASH_ENTRY_DELETED) slots.push_back({entry.nameHash1, entry.nameHash2, false});
  std::sort(slots.begin(), slots.end(), SlotLess);

  auto find = [&](const char* name) {
    return ZFileFindHashEntry(name, table.data(), count, archive->locale, archive->platform, true);
  };
  for (const char* special : kSpecialNames) {
    if (find(special) < 0) continue;
    archive->nameList.push_back({special, ZFileArchiveObject::kZFileNoBlockIndex});
    (void)MarkNamed(&slots, special);
  }
  for (const char* name : archive->namePool.namePointers) {
    // Empty lines name nothing; special files are in the list already and
    // must never come out as ordinary names.
    if (!name || !*name || IsSpecialName(name)) continue;
    const int32_t slot = find(name);
    if (slot < 0) {
      PrintLine("Listfile references unknown file \"%s\"!\n", name);
      continue;
    }
    // A name listed twice (or in another case) would be reported twice.
    if (!MarkNamed(&slots, name)) continue;
    archive->nameList.push_back({name, table[static_cast<uint32_t>(slot)].blockIndex});
  }
  for (const UsedSlot& slot : slots) {
    if (slot.named) continue;
    PrintLine("Archive \"%s\" has an incomplete listfile!\n", archive->GetName());
    return false;
  }
  return true;
}

// Builds the list of an archive that has only extended tables: every pool
// name that is not special, with its block index (none when absent).
bool MatchExtendedTables(ZFileArchiveObject* archive) {
  ZFileKnownNames::Iterator names(&archive->namePool);
  while (!names.Next()) {
    const char* name = names.CurrentName();
    if (names.IsSpecial() || !name || !*name) continue;
    const int32_t index = archive->het->FindName(name, *archive->bet);
    archive->nameList.push_back(
        {name, index < 0 ? ZFileArchiveObject::kZFileNoBlockIndex : static_cast<uint32_t>(index)});
  }
  // A name listed twice (or in another case) would be reported twice.
  std::stable_sort(archive->nameList.begin(), archive->nameList.end(),
                   [](const ZFileArchiveObject::KnownName& a, const ZFileArchiveObject::KnownName& b) {
                     return Tessaril::String::CompareNoCase(a.name, b.name) < 0;
                   });
  archive->nameList.erase(
      std::unique(archive->nameList.begin(), archive->nameList.end(),
                  [](const ZFileArchiveObject::KnownName& a, const ZFileArchiveObject::KnownName& b) {
                    return Tessaril::String::EqualsNoCase(a.name, b.name);
                  }),
      archive->nameList.end());
  return true;
}

bool KnownNameLess(const ZFileArchiveObject::KnownName& a, const ZFileArchiveObject::KnownName& b) {
  const int order = Tessaril::String::CompareNoCase(a.name, b.name);
  return order != 0 ? order < 0 : a.blockIndex < b.blockIndex;
}

}  // namespace

bool ZFileArchiveObject::AcquireKnownNames() {
  if (++knownNamesAcquired > 1) return knownNamesComplete;
  try {
    return LoadKnownNames();
  } catch (const std::bad_alloc&) {
    // Not taken: a list built in part must not pass for the whole one.
    ReleaseKnownNames();
    throw;
  }
}

bool ZFileArchiveObject::LoadKnownNames() {
  nameList.clear();
  knownNamesComplete = false;
  if (!InitializeTables(this)) return false;
  if (!namePoolLoaded) {
    // A missing or unreadable list file leaves the pool empty: every file is
    // then unnamed and the list incomplete. One cut short by a lack of
    // memory is read again next time.
    ZFileSetLastError(0);
    namePoolLoaded = ZFileKnownNames::LoadListFile(&namePool, handle) ||
                     ZFileGetLastError() != ZFILE_ERROR_NOT_ENOUGH_MEMORY;
  }
  if (hashTable.empty() && het && bet)
    knownNamesComplete = MatchExtendedTables(this);
  else
    knownNamesComplete = MatchClassicTable(this);
  std::sort(nameList.begin(), nameList.end(), KnownNameLess);
  nameListKeys.clear();
  for (const KnownName& known : nameList) nameListKeys.insert(ZFileHashNamePair(known.name));
  return knownNamesComplete;
}

void ZFileArchiveObject::ReleaseKnownNames() {
  if (--knownNamesAcquired > 0) return;
  knownNamesAcquired = 0;
  nameList.clear();
  nameListKeys.clear();
  knownNamesComplete = false;
}

void ZFileArchiveObject::AddKnownName(const char* name) {
  if (!name || !*name) return;
  // The name hashes ignore case and the separator, as the hash table does.
  // Room in the list first: past the key's insertion nothing may throw
  // but the pool, which is undone.
  nameList.reserve(nameList.size() + 1);
  if (!nameListKeys.insert(ZFileHashNamePair(name)).second) return;
  const char* stored = nullptr;
  try {
    stored = ZFileKnownNames::AddName(&namePool, name);
  } catch (const std::bad_alloc&) {
    nameListKeys.erase(ZFileHashNamePair(name));
    throw;
  }
  if (!stored) {
    nameListKeys.erase(ZFileHashNamePair(name));
    return;
  }
  const int32_t slot = ZFileFindHashEntry(name, hashTable.data(), static_cast<uint32_t>(hashTable.size()), locale,
                                          platform, true);
  nameList.push_back({stored, slot < 0 ? kZFileNoBlockIndex : hashTable[static_cast<uint32_t>(slot)].blockIndex});
}

bool ZFileArchiveObject::KnowsName(const char* name) const {
  return name && nameListKeys.count(ZFileHashNamePair(name)) != 0;
}

void ZFileArchiveObject::RemoveKnownName(const char* name) {
  if (!name) return;
  nameListKeys.erase(ZFileHashNamePair(name));
  nameList.erase(std::remove_if(nameList.begin(), nameList.end(),
                                [name](const KnownName& known) {
                                  return Tessaril::String::EqualsNoCase(known.name, name);
                                }),
                 nameList.end());
}

std::vector<const char*> ZFileArchiveObject::HashRebuildNames() const {
  std::vector<const char*> names;
  for (const KnownName& known : nameList)
    if (!ZFileIsSpecialFileName(known.name)) names.push_back(known.name);
  names.push_back(ZFILE_LISTFILE_NAME);
  names.push_back(ZFILE_ATTRIBUTES_NAME);
  names.push_back(ZFILE_SIGNATURE_NAME);
  return names;
}

bool ZFileArchiveObject::GrowHashTable() {
  const uint32_t size = ZFileGrowHashTableSize(static_cast<uint32_t>(hashTable.size()));
  if (size == 0) return false;
  if (size >= ZFILE_HASH_TABLE_WARN_COUNT)
    Tessaril::Debug::OutputString("ZFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
  const std::vector<const char*> names = HashRebuildNames();
  return ZFileRebuildHashTable(&hashTable, size, names.data(), names.size());
}

bool ZFileIsSpecialFileName(const char* name) {
  return Tessaril::String::EqualsNoCase(name, ZFILE_LISTFILE_NAME) ||
         Tessaril::String::EqualsNoCase(name, ZFILE_ATTRIBUTES_NAME) ||
         Tessaril::String::EqualsNoCase(name, ZFILE_SIGNATURE_NAME);
}
