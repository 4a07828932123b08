// Loading an archive's tables: plain and compressed classic tables, the
// high-block table, the extended tables of version 3, the attribute file,
// and hostile headers and tables (huge counts in tiny files, tables outside
// the storage, bad entries), after which the load fails and stays failed.
// Ordinary archives come from the writer; the fixture makes version 0, forced
// high-block tables, archives without a list file and the hostile ones.
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "ArchiveFixture.h"
#include "GTest.h"
#include "ZFileArchiveObject.h"

namespace {

using ArchiveBuilder::Bytes;
using ArchiveBuilder::MemoryArchive;
using ArchiveFixture::Build;
using ArchiveFixture::Image;
using ArchiveFixture::Recipe;

std::string FileName(int i) { return "dir\\file" + std::to_string(i) + ".txt"; }
std::string FileText(int i) { return std::string(40 + i, static_cast<char>('a' + i % 26)); }

// count plain files written by the writer: "(listfile)" is block count,
// "(attributes)" count + 1.
Bytes Written(uint16_t version, int count, bool compressTables = false, int32_t md5ChunkSize = 0) {
  ArchiveBuilder::Recipe recipe;
  recipe.version = version;
  recipe.compressTables = compressTables;
  recipe.md5ChunkSize = md5ChunkSize;
  for (int i = 0; i < count; ++i) recipe.files.push_back(ArchiveBuilder::PlainFile(FileName(i), FileText(i)));
  return ArchiveBuilder::Build(recipe);
}

ZFileArchiveHeader HeaderOf(const Bytes& image) {
  MemoryArchive archive(image, 0);
  ZFileArchiveLock ref(archive.handle);
  return ref ? ZFileArchiveObjectOf(ref.Get())->header : ZFileArchiveHeader();
}

Recipe Files(uint16_t version, int count) {
  Recipe recipe;
  recipe.version = version;
  for (int i = 0; i < count; ++i) {
    ArchiveFixture::File file = ArchiveFixture::PlainFile(FileName(i), FileText(i));
    file.crc32 = 0x1000 + i;
    file.md5[0] = static_cast<uint8_t>(i + 1);
    recipe.files.push_back(file);
  }
  return recipe;
}

// Loads the tables of an open archive; the object's state through *object.
bool Load(const MemoryArchive& archive, ZFileArchiveObject** object = nullptr) {
  ZFileArchiveLock ref(archive.handle);
  if (!ref) return false;
  if (object) *object = ZFileArchiveObjectOf(ref.Get());
  return InitializeTables(ZFileArchiveObjectOf(ref.Get()));
}

int32_t FindBlock(ZFileArchiveObject* object, const char* name) {
  if (object->het && object->bet) return object->het->FindName(name, *object->bet);
  const int32_t slot = ZFileFindHashEntry(name, object->hashTable.data(),
                                          static_cast<uint32_t>(object->hashTable.size()), 0, 0, true);
  return slot < 0 ? -1 : static_cast<int32_t>(object->hashTable[slot].blockIndex);
}

TEST(ArchiveTables, ClassicTablesPlainAndCompressed) {
  struct Case {
    const char* what;
    uint16_t version;
    bool compress;
  };
  const Case cases[] = {
      {"v1 plain", 1, false}, {"v1 compressed", 1, true}, {"v3 plain", 3, false}, {"v3 compressed", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryArchive archive(Written(c.version, 20, c.compress), 0);
    ASSERT_TRUE(archive.opened);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    EXPECT_TRUE(object->TablesLoaded());
    EXPECT_EQ(object->compressedTables, c.compress ? 1 : 0);
    ASSERT_EQ(object->blocks.size(), 22u);
    uint64_t end = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string name = "DIR/FILE" + std::to_string(i) + ".TXT";  // folded like every lookup
      ASSERT_EQ(FindBlock(object, name.c_str()), i);
      const ZFileBlockRecord& record = object->blocks[i];
      EXPECT_EQ(record.storedSize, FileText(i).size());
      EXPECT_EQ(record.fileSize, FileText(i).size());
      EXPECT_TRUE(record.flags & ZFILE_FLAG_EXISTS);
      EXPECT_GE(record.position, end);  // the files lie apart, in order
      end = record.position + record.storedSize;
    }
    EXPECT_EQ(FindBlock(object, ZFILE_LISTFILE_NAME), 20);
    EXPECT_EQ(FindBlock(object, ZFILE_ATTRIBUTES_NAME), 21);
  }
}

TEST(ArchiveTables, TablesTheWriterNeverMakes) {
  struct Case {
    const char* what;
    uint16_t version;
    bool high;
  };
  const Case cases[] = {{"v0 plain", 0, false}, {"v1 with a high-block table it does not need", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recipe recipe = Files(c.version, 20);
    recipe.forceHighBlock = c.high;
    const Image image = Build(recipe);
    MemoryArchive archive(image.bytes, 0);
    ASSERT_TRUE(archive.opened);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    ASSERT_EQ(object->blocks.size(), image.blocks.size());
    for (int i = 0; i < 20; ++i) {
      const std::string name = "DIR/FILE" + std::to_string(i) + ".TXT";
      ASSERT_EQ(FindBlock(object, name.c_str()), i);
      EXPECT_EQ(object->blocks[i].position, image.blocks[i].position);
      EXPECT_EQ(object->blocks[i].storedSize, image.blocks[i].storedSize);
      EXPECT_EQ(object->blocks[i].flags, image.blocks[i].flags);
    }
  }
}

TEST(ArchiveTables, HighBlockBitsReachThePositions) {
  Recipe recipe = Files(1, 2);
  recipe.files[1].position = (uint64_t{3} << 32) + 0x100;  // beyond the storage: only the record is checked
  recipe.files[1].stored.clear();
  recipe.files[1].storedSize = recipe.files[1].fileSize = 16;
  const Image image = Build(recipe);
  MemoryArchive archive(image.bytes, 0);
  ASSERT_TRUE(archive.opened);
  ZFileArchiveObject* object = nullptr;
  ASSERT_TRUE(Load(archive, &object));
  EXPECT_EQ(object->blocks[1].position, (uint64_t{3} << 32) + 0x100);
}

TEST(ArchiveTables, ExtendedTablesOnlyForReadersThatAskAndDoNotWrite) {
  const Bytes image = Written(3, 12);
  ASSERT_FALSE(image.empty());
  {
    MemoryArchive archive(image, ZFILE_OPEN_EXTENDED_TABLES);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    ASSERT_TRUE(object->het && object->bet);
    EXPECT_TRUE(object->hashTable.empty());
    EXPECT_TRUE(object->blocks.empty());
    EXPECT_EQ(FindBlock(object, "dir\\file7.txt"), 7);
  }
  {
    MemoryArchive archive(image, ZFILE_OPEN_EXTENDED_TABLES | ZFILE_OPEN_WRITABLE);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    EXPECT_FALSE(object->het || object->bet);
    EXPECT_EQ(FindBlock(object, "dir\\file7.txt"), 7);
  }
  {
    // Damaged extended tables: the classic tables serve instead (and, with
    // the list file, give new extended tables).
    Bytes damaged = image;
    const ZFileArchiveHeader header = HeaderOf(image);
    ASSERT_NE(header.betTablePos, 0u);
    damaged[static_cast<size_t>(header.betTablePos)] ^= 0xFF;
    MemoryArchive archive(damaged, ZFILE_OPEN_EXTENDED_TABLES);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    EXPECT_EQ(FindBlock(object, "dir\\file3.txt"), 3);
    EXPECT_EQ(FindBlock(object, ZFILE_LISTFILE_NAME), 12);
  }
  {
    // A version-1 archive with a list file gets extended tables built from it.
    MemoryArchive archive(Written(1, 5), ZFILE_OPEN_EXTENDED_TABLES);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    ASSERT_TRUE(object->het && object->bet);
    EXPECT_EQ(FindBlock(object, "dir\\file4.txt"), 4);
  }
  {
    // Without a list file (never written so by the writer) the classic
    // tables stay: nothing becomes unfindable.
    MemoryArchive archive(Build(Files(1, 5)).bytes, ZFILE_OPEN_EXTENDED_TABLES);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    EXPECT_EQ(FindBlock(object, "dir\\file4.txt"), 4);
  }
}

TEST(ArchiveTables, AttributesFillTheRecordsAndABadFileIsIgnoredOnlyByReaders) {
  const Bytes written = Written(1, 6);
  {
    MemoryArchive archive(written, 0);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    EXPECT_EQ(object->attributeFlags, ZFILE_ATTRIBUTE_CRC32 | ZFILE_ATTRIBUTE_MD5);
    for (int i = 0; i < 6; ++i) {
      const std::string text = FileText(i);
      uint8_t md5[16];
      Tessaril::Hash::ComputeMD5(md5, text.data(), text.size());
      EXPECT_EQ(object->blocks[i].crc32, Tessaril::Hash::CRC32(text.size(), text.data(), 0)) << i;
      EXPECT_EQ(std::memcmp(object->blocks[i].md5, md5, 16), 0) << i;
    }
  }
  {
    // Flags 3 claim times the file does not hold: refused, the load still succeeds.
    Recipe recipe = Files(1, 6);
    recipe.attributes = true;
    Image image = Build(recipe);
    const ZFileBlockRecord& attributes = image.blocks.back();
    image.Put32(image.At(static_cast<size_t>(attributes.position)) + 4, 3);
    MemoryArchive archive(image.bytes, 0);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    EXPECT_EQ(object->attributeFlags, 0u);
    EXPECT_EQ(object->blocks[0].crc32, 0u);
    // A write-back would store the records' zeros over every file's values:
    // opened for writing, the archive refuses its tables.
    MemoryArchive writable(image.bytes, ZFILE_OPEN_WRITABLE);
    ASSERT_TRUE(writable.opened);
    EXPECT_FALSE(Load(writable));
  }
  {
    // A v1 archive read with extended tables keeps the values in the BET it asked to.
    MemoryArchive archive(written, ZFILE_OPEN_EXTENDED_TABLES | ZFILE_OPEN_KEEP_CRC32);
    ZFileArchiveObject* object = nullptr;
    ASSERT_TRUE(Load(archive, &object));
    ASSERT_TRUE(object->bet);
    ZFileBlockRecord record;
    ASSERT_TRUE(object->bet->GetRecord(2, &record));
    const std::string text = FileText(2);
    EXPECT_EQ(record.crc32, Tessaril::Hash::CRC32(text.size(), text.data(), 0));
  }
}

TEST(ArchiveTables, HostileTablesFailTheLoadWithoutLargeAllocations) {
  struct Case {
    const char* what;
    size_t headerOffset;
    uint32_t value;
  };
  // Every case is a tiny file (a few hundred bytes); any of them honoured
  // would ask for gigabytes or read outside the storage.
  const Case cases[] = {
      {"hash count 2^31", 24, 0x80000000u},
      {"hash count 2^20 in a tiny table", 24, 0x100000u},
      {"hash count not a power of two", 24, 6},
      {"block count 2^32 - 1", 28, 0xFFFFFFFFu},
      {"block count 2^28", 28, 0x10000000u},
      {"hash count 0", 24, 0},
      {"block count 0", 28, 0},
      {"block table at the hash table", 20, 0},  // T = H: no hash bytes
      {"high-block table past the end", 32, 0x7FFFFF00u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recipe recipe = Files(1, 3);
    Image image = Build(recipe);
    uint32_t value = c.value;
    if (c.headerOffset == 20 && value == 0) value = static_cast<uint32_t>(image.header.HashTablePosition());
    image.SetHeader32(c.headerOffset, value);
    MemoryArchive archive(image.bytes, 0);
    if (!archive.opened) continue;  // refused by the header check already
    ZFileArchiveObject* object = nullptr;
    EXPECT_FALSE(Load(archive, &object));
    EXPECT_FALSE(object->TablesLoaded());
    EXPECT_LE(object->hashTable.size(), 1u);
    EXPECT_TRUE(object->blocks.empty());
    EXPECT_FALSE(Load(archive));  // a failed load stays failed: lookups fail, they do not find an empty archive
  }
}

TEST(ArchiveTables, BadEntriesFailTheLoad) {
  struct Case {
    const char* what;
    uint32_t blockIndex;
  };
  const Case cases[] = {{"deleted marker", ZFILE_HASH_ENTRY_DELETED}, {"index past the blocks", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recipe recipe = Files(1, 3);
    Image image = Build(recipe);
    // Re-encipher the hash table with one entry's block index changed.
    std::vector<ZFileHashEntry> table = image.hashTable;
    for (ZFileHashEntry& e : table)
      if (e.blockIndex == 1) e.blockIndex = c.blockIndex;
    std::vector<uint8_t> plain(table.size() * 16);
    ZFileWriteHashTable(table.data(), static_cast<uint32_t>(table.size()), plain.data());
    ZFileEncryptTable(plain.data(), plain.size(), ZFILE_HASH_TABLE_KEY);
    std::memcpy(&image.bytes[image.At(static_cast<size_t>(image.header.HashTablePosition()))], plain.data(),
                plain.size());
    MemoryArchive archive(image.bytes, 0);
    ASSERT_TRUE(archive.opened);
    EXPECT_FALSE(Load(archive));
  }
}

TEST(ArchiveTables, TableDigestsAreCheckedWhenTheArchiveKeepsChunkDigests) {
  Bytes image = Written(3, 4, false, 0x4000);
  ASSERT_FALSE(image.empty());
  {
    MemoryArchive archive(image, 0);
    EXPECT_TRUE(Load(archive));
    EXPECT_EQ(ZFileGetArchiveMD5ChunkSize(archive.handle), 0x4000);
  }
  image[112] ^= 1;  // the block table digest, the header's own MD5 made again
  Tessaril::Hash::ComputeMD5(&image[ZFILE_HEADER_MD5_OFFSET], image.data(), ZFILE_HEADER_MD5_OFFSET);
  MemoryArchive archive(image, 0);
  ASSERT_TRUE(archive.opened);
  EXPECT_FALSE(Load(archive));
}

}  // namespace
