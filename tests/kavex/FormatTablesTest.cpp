// The table layouts: hash, block and high-block tables, the 58-byte block
// record, the extended-table header, the attribute and list files and the
// write-cache backup header. Bytes at exact offsets for hand-made entries,
// round trips, and the readers' refusals.
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Kavex/ZFileFormat.h"

namespace {

// The byte helpers read and write lowest byte first. They sit in an unnamed namespace, so helpers
// of the same name in another test file do not clash when the tests are linked together.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t{Get32(p + 4)} << 32; }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

// Compares each member on its own, so padding bytes in the structure cannot make two equal records
// look different.
bool SameRecord(const ZFileBlockRecord& a, const ZFileBlockRecord& b) {
  return a.position == b.position && a.storedSize == b.storedSize && a.fileSize == b.fileSize &&
         a.flags == b.flags && a.fileTime == b.fileTime && a.crc32 == b.crc32 &&
         std::memcmp(a.md5, b.md5, 16) == 0 && a.mark == b.mark && a.deltaFlag == b.deltaFlag;
}

TEST(FormatTablesTest, HashTableEntriesAtTheirOffsetsAndBack) {
  std::vector<ZFileHashEntry> entries(4);
  // The reserved member is set to 0x77 on purpose: the writer must store 0 in its place.
  entries[0] = {0x11223344, 0x55667788, 0x0409, 2, 0x77, 3};
  entries[1] = {0, 0, 0, 0, 0, ZFILE_HASH_ENTRY_EMPTY};
  entries[2] = {0xDEADBEEF, 0xCAFEF00D, 0, 0, 0, 0};
  entries[3] = {1, 2, 0xFFFF, 0xFF, 0, 9};
  std::vector<uint8_t> b(64, 0xEE);
  ZFileWriteHashTable(entries.data(), 4, b.data());
  EXPECT_EQ(Get32(&b[0]), 0x11223344u);
  EXPECT_EQ(Get32(&b[4]), 0x55667788u);
  EXPECT_EQ(Get16(&b[8]), 0x0409u);
  EXPECT_EQ(b[10], 2);
  EXPECT_EQ(b[11], 0) << "reserved byte written 0";
  EXPECT_EQ(Get32(&b[12]), 3u);
  // Entries are 16 bytes apart and the block index is at 12 within each, so the index of entry 1
  // is at 28.
  EXPECT_EQ(Get32(&b[28]), ZFILE_HASH_ENTRY_EMPTY);

  b[11] = 0x5A;  // set by someone else: cleared when read
  std::vector<ZFileHashEntry> back;
  // With a block count of 10 the largest valid index is 9, the one entry 3 uses. The empty marker
  // is exempt from that bound.
  ASSERT_TRUE(ZFileReadHashTable(b.data(), b.size(), 4, 10, &back));
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].nameHash1, 0x11223344u);
  EXPECT_EQ(back[0].nameHash2, 0x55667788u);
  EXPECT_EQ(back[0].locale, 0x0409u);
  EXPECT_EQ(back[0].platform, 2u);
  EXPECT_EQ(back[0].reserved, 0u);
  EXPECT_EQ(back[0].blockIndex, 3u);
  EXPECT_EQ(back[1].blockIndex, ZFILE_HASH_ENTRY_EMPTY);
  EXPECT_EQ(back[3].locale, 0xFFFFu);
  EXPECT_EQ(back[3].blockIndex, 9u);
}

TEST(FormatTablesTest, HashTableReaderRefusals) {
  std::vector<ZFileHashEntry> entries(4, ZFileHashEntry{0, 0, 0, 0, 0, ZFILE_HASH_ENTRY_EMPTY});
  // Index 4 needs at least 5 blocks, so the same bytes are accepted with a block count of 5 and
  // refused with 4.
  entries[1].blockIndex = 4;
  std::vector<uint8_t> b(64);
  ZFileWriteHashTable(entries.data(), 4, b.data());
  std::vector<ZFileHashEntry> out;
  EXPECT_TRUE(ZFileReadHashTable(b.data(), 64, 4, 5, &out));
  EXPECT_FALSE(ZFileReadHashTable(b.data(), 64, 4, 4, &out)) << "index equal to the block count";
  // The successful read before had filled the vector with 4 entries. A refusal must clear it, so
  // that a caller cannot go on with old entries.
  EXPECT_TRUE(out.empty());
  // 48 bytes are exactly 3 entries, so the length is right and the count itself is what gets
  // refused.
  EXPECT_FALSE(ZFileReadHashTable(b.data(), 48, 3, 5, &out)) << "count not a power of two";
  EXPECT_FALSE(ZFileReadHashTable(b.data(), 0, 0, 5, &out)) << "count 0";
  EXPECT_FALSE(ZFileReadHashTable(b.data(), 63, 4, 5, &out)) << "short";
  EXPECT_FALSE(ZFileReadHashTable(b.data(), 64, 2, 5, &out)) << "length of another count";
  // Unlike the empty marker, the deleted marker must not occur in a stored table, so the reader
  // refuses the table that holds it.
  entries[1].blockIndex = ZFILE_HASH_ENTRY_DELETED;
  ZFileWriteHashTable(entries.data(), 4, b.data());
  EXPECT_FALSE(ZFileReadHashTable(b.data(), 64, 4, 5, &out)) << "deleted marker stored";
}

// A position has 48 bits: the low 32 are in the block table, and the upper 16 are in the separate
// high-block table. Both halves are checked on their own before the two readers put them together
// again.
TEST(FormatTablesTest, BlockTableWithHighBitsRoundTrips) {
  std::vector<ZFileBlockRecord> records(3, ZFileBlockRecord{});
  records[0] = {0x0000000012345678ull, 0x100, 0x200, ZFILE_FLAG_EXISTS | ZFILE_FLAG_COMPRESS, 0, 0, {}, 0, 0};
  records[1] = {0x0000ABCD87654321ull, 0xFFFFFFFFu, 0xFFFFFFFFu, ZFILE_FLAG_EXISTS, 0, 0, {}, 0, 0};
  records[2] = {0x0000000100000000ull, 0, 0, ZFILE_FLAG_EXISTS | ZFILE_FLAG_DELETE_MARKER, 0, 0, {}, 0, 0};
  std::vector<uint8_t> block(48), high(6);
  bool needsHigh = false;
  ASSERT_TRUE(ZFileWriteBlockTable(records.data(), 3, block.data(), &needsHigh));
  EXPECT_TRUE(needsHigh);
  // Record 1 starts at 16. Its position 0xABCD87654321 leaves 0x87654321 here and 0xABCD in the
  // high-block table.
  EXPECT_EQ(Get32(&block[16]), 0x87654321u);
  EXPECT_EQ(Get32(&block[20]), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(&block[28]), ZFILE_FLAG_EXISTS);
  ZFileWriteHighBlockTable(records.data(), 3, high.data());
  EXPECT_EQ(Get16(&high[0]), 0u);
  EXPECT_EQ(Get16(&high[2]), 0xABCDu);
  EXPECT_EQ(Get16(&high[4]), 1u);

  std::vector<ZFileBlockRecord> back;
  ASSERT_TRUE(ZFileReadBlockTable(block.data(), block.size(), 3, &back));
  EXPECT_EQ(back[1].position, 0x87654321u) << "only the low word before the high-block table";
  // This reader adds the upper bits to records that are already there, so the block table has to
  // be read first.
  ASSERT_TRUE(ZFileReadHighBlockTable(high.data(), high.size(), back.data(), 3));
  // The block table has no room for times, CRC32s, MD5s or delta flags. The records compare equal
  // because those members were zero from the start.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameRecord(back[i], records[i])) << i;

  EXPECT_FALSE(ZFileReadBlockTable(block.data(), 47, 3, &back));
  EXPECT_FALSE(ZFileReadHighBlockTable(high.data(), 5, back.data(), 3));

  records[2].position = 0xFFFFFFFFull;
  ASSERT_TRUE(ZFileWriteBlockTable(records.data(), 1, block.data(), &needsHigh));
  EXPECT_FALSE(needsHigh);
  // Values the table cannot hold are refused, not cut.
  for (int field = 0; field < 3; ++field) {
    // Each value is the first that no longer fits: 2^48 for a position of 32 + 16 bits, and 2^32
    // for the two sizes.
    ZFileBlockRecord r{};
    if (field == 0) r.position = 1ull << 48;
    if (field == 1) r.storedSize = 1ull << 32;
    if (field == 2) r.fileSize = 1ull << 32;
    EXPECT_FALSE(ZFileWriteBlockTable(&r, 1, block.data(), &needsHigh)) << field;
  }
}

TEST(FormatTablesTest, BlockRecordOf58Bytes) {
  ZFileBlockRecord r{0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull, 0x31323334,
                     0x4142434445464748ull, 0x51525354, {}, 0x61, 0x62};
  for (int i = 0; i < 16; ++i) r.md5[i] = uint8_t(0x70 + i);
  // One byte more than the record needs, so that a write past byte 57 changes the 0xEE set below.
  uint8_t b[ZFILE_BLOCK_RECORD_SIZE + 1];
  b[58] = 0xEE;
  ZFileWriteBlockRecord(r, b);
  EXPECT_EQ(b[58], 0xEE);
  EXPECT_EQ(Get64(b + 0), r.position);
  EXPECT_EQ(Get64(b + 8), r.storedSize);
  EXPECT_EQ(Get64(b + 16), r.fileSize);
  EXPECT_EQ(Get32(b + 24), r.flags);
  // The file time starts at 28, which is not a multiple of 8, so it is checked as two 32-bit
  // halves.
  EXPECT_EQ(Get32(b + 28), 0x45464748u) << "file time, low word first";
  EXPECT_EQ(Get32(b + 32), 0x41424344u);
  EXPECT_EQ(Get32(b + 36), r.crc32);
  EXPECT_EQ(b[40], 0x70);
  EXPECT_EQ(b[55], 0x7F);
  EXPECT_EQ(b[56], 0x61);
  EXPECT_EQ(b[57], 0x62);
  ZFileBlockRecord back{};
  ASSERT_TRUE(ZFileReadBlockRecord(b, 58, &back));
  EXPECT_TRUE(SameRecord(back, r));
  EXPECT_FALSE(ZFileReadBlockRecord(b, 57, &back));
}

TEST(FormatTablesTest, ExtendedTableHeader) {
  uint8_t b[12];
  // The last field is the length of the table data without this header. 12 + 500 = 512 is
  // therefore the size of an uncompressed table.
  ZFileWriteExtTableHeader({ZFILE_HET_SIGNATURE, 1, 500}, b);
  EXPECT_EQ(0, std::memcmp(b, "HET\x1A", 4));
  EXPECT_EQ(Get32(b + 4), 1u);
  EXPECT_EQ(Get32(b + 8), 500u);
  ZFileExtTableHeader h{};
  // Starts as true, so the false expected below must have been written by the reader.
  bool compressed = true;
  ASSERT_TRUE(ZFileReadExtTableHeader(b, 512, ZFILE_HET_SIGNATURE, &h, &compressed));
  EXPECT_FALSE(compressed);
  // 300 bytes are fewer than the 512 of the plain table, and that shortfall alone tells the reader
  // that the data is compressed.
  ASSERT_TRUE(ZFileReadExtTableHeader(b, 300, ZFILE_HET_SIGNATURE, &h, &compressed));
  EXPECT_TRUE(compressed);
  EXPECT_FALSE(ZFileReadExtTableHeader(b, 512, ZFILE_BET_SIGNATURE, &h, &compressed)) << "wrong table";
  EXPECT_FALSE(ZFileReadExtTableHeader(b, 11, ZFILE_HET_SIGNATURE, &h, &compressed)) << "short";
  ZFileWriteExtTableHeader({ZFILE_BET_SIGNATURE, 1, 0}, b);
  EXPECT_EQ(0, std::memcmp(b, "BET\x1A", 4));
}

TEST(FormatTablesTest, AttributeFileBuiltFromRecordsReadsBack) {
  // Three files with CRC32s and times but no MD5s and no delta bits: flags 3,
  // 8 + 12 × (3 + 1) bytes, the attribute file's own entry zero.
  std::vector<ZFileBlockRecord> records(3, ZFileBlockRecord{});
  // The index is added to each value, so an entry that lands in the wrong slot is noticed.
  for (uint32_t i = 0; i < 3; ++i) {
    records[i].crc32 = 0xC0DE0000u + i;
    records[i].fileTime = 0x01D0000000000000ull + i;
  }
  std::vector<uint8_t> file;
  ZFileAttributeLayout layout{};
  ASSERT_TRUE(ZFileBuildAttributeFile(records.data(), 3, &file, &layout));
  ASSERT_EQ(file.size(), 8u + 12 * 4);
  EXPECT_EQ(Get32(&file[0]), 100u);
  EXPECT_EQ(Get32(&file[4]), 3u);
  // The CRC32 array starts right after the 8-byte header, so entry 1 is at 12 and the attribute
  // file's own entry, number 3, at 20.
  EXPECT_EQ(Get32(&file[8 + 4]), 0xC0DE0001u);
  EXPECT_EQ(Get32(&file[8 + 12]), 0u) << "own entry";
  // Four CRC32s of 4 bytes come first, so the times start at 24, and entry 2 is 16 bytes further
  // on at 40.
  EXPECT_EQ(Get64(&file[8 + 16 + 8 * 2]), 0x01D0000000000002ull);

  ZFileAttributeLayout read{};
  // The check is given 4 blocks, the 3 files and the attribute file itself, while the builder was
  // given just the 3 records.
  ASSERT_TRUE(ZFileCheckAttributeFile(file.data(), file.size(), 4, &read));
  EXPECT_EQ(read.flags, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ZFileAttributeCrc32(file.data(), read, i), records[i].crc32);
    EXPECT_EQ(ZFileAttributeFileTime(file.data(), read, i), records[i].fileTime);
  }

  // All four arrays; delta bits most significant first, one per file.
  records[0].deltaFlag = 1;
  // One set delta flag and one non-zero MD5 byte are enough to bring in their arrays for all
  // files. The flags become 1 + 2 + 4 + 8 = 15.
  records[2].deltaFlag = 1;
  records[1].md5[15] = 0x99;
  ASSERT_TRUE(ZFileBuildAttributeFile(records.data(), 3, &file, &layout));
  EXPECT_EQ(layout.flags, 15u);
  // Three arrays have 4 entries each, 28 × 4 = 112 bytes. With the 8-byte header and one byte of
  // delta bits that makes 121.
  ASSERT_EQ(file.size(), 8u + (4 + 8 + 16) * 4 + 1);
  // Files 0, 1 and 2 have the bits 1, 0 and 1 from the top down: 1010 0000 in binary is 0xA0.
  EXPECT_EQ(file.back(), 0xA0);
  ASSERT_TRUE(ZFileCheckAttributeFile(file.data(), file.size(), 4, &read));
  EXPECT_EQ(read.deltaBytes, 1u);
  EXPECT_TRUE(ZFileAttributeDelta(file.data(), read, 0));
  EXPECT_FALSE(ZFileAttributeDelta(file.data(), read, 1));
  EXPECT_TRUE(ZFileAttributeDelta(file.data(), read, 2));
  // One delta byte holds indexes 0 to 7. Index 9 would need a second byte, so the answer must be
  // false without reading beyond the array.
  EXPECT_FALSE(ZFileAttributeDelta(file.data(), read, 9)) << "past the array";
  EXPECT_EQ(ZFileAttributeMD5(file.data(), read, 1)[15], 0x99);

  // Nothing to store: no file.
  std::vector<ZFileBlockRecord> bare(2, ZFileBlockRecord{});
  EXPECT_FALSE(ZFileBuildAttributeFile(bare.data(), 2, &file, &layout));
  // The vector still held the 121 bytes built above, so the builder has to clear it when it has
  // nothing to store.
  EXPECT_TRUE(file.empty());
}

TEST(FormatTablesTest, AttributeFileChecks) {
  // Each case gives the flags and the body length, and the length alone must decide whether the
  // arrays fit. The body bytes are all zero, since the check is about the layout and not the
  // contents.
  struct Case {
    const char* name;
    uint32_t flags;
    size_t bodySize;  // bytes after the 8-byte header
    uint32_t blocks;
    bool valid;
    size_t deltaBytes;
  };
  const uint32_t n = 10;
  // With 10 blocks the CRC32s take 40 bytes, and CRC32s, times and MD5s together 280. Delta bits
  // leave out the attribute file's own entry: 9 bits rounded up are 2 bytes. Known flags need an
  // exact length, while an unknown flag allows extra bytes, up to 512 × 10 = 5120 in all.
  const Case cases[] = {
      {"header only, flags 0", 0, 0, n, true, 0},
      {"CRC32s", 1, 4 * n, n, true, 0},
      {"CRC32s, one byte more", 1, 4 * n + 1, n, false, 0},
      {"CRC32s short", 1, 4 * n - 1, n, false, 0},
      {"flags 3, length of flags 1", 3, 4 * n, n, false, 0},
      {"all but delta", 7, 28 * n, n, true, 0},
      {"delta bits", 8, (n - 1 + 7) / 8, n, true, 2},
      {"delta as 4 bytes a file", 8, 4 * n, n, true, 4 * n},
      {"delta of another length", 8, 3, n, false, 0},
      {"unknown flag allows more", 0x11, 4 * n + 7, n, true, 0},
      {"unknown flag still needs the arrays", 0x11, 4 * n - 1, n, false, 0},
      {"larger than 512 bytes a block", 0x10, 512 * n + 1, n, false, 0},
      {"no blocks, header only", 0, 0, 0, true, 0},
      {"no blocks, one byte", 0x10, 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file(8 + c.bodySize, 0);
    Put32(&file[0], 100);
    Put32(&file[4], c.flags);
    ZFileAttributeLayout layout{};
    EXPECT_EQ(ZFileCheckAttributeFile(file.data(), file.size(), c.blocks, &layout), c.valid) << c.name;
    // The layout is looked at just after a success, as a refused file gives no promise about it.
    if (c.valid) {
      EXPECT_EQ(layout.deltaBytes, c.deltaBytes) << c.name;
    }
  }
  uint8_t shortFile[7] = {};
  ZFileAttributeLayout layout{};
  EXPECT_FALSE(ZFileCheckAttributeFile(shortFile, 7, n, &layout));
}

TEST(FormatTablesTest, ListFileNames) {
  // Names may end with CR LF, LF or CR alone, and the last one ends with the text. Empty lines
  // between names give no name, and the backslash is an ordinary character of the fourth name.
  const std::string text = "first\r\nsecond\nthird\rdir\\fourth\r\n\r\n\nlast";
  std::vector<std::string> names;
  // Each call moves the cursor past the name it returns, so the loop needs no position of its own.
  // Names come back as pointer and length into the text, without a terminator, and are copied into
  // strings.
  const char* cursor = text.data();
  const char* name;
  size_t length;
  while (ZFileNextListFileName(&cursor, text.data() + text.size(), &name, &length)) names.emplace_back(name, length);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third", "dir\\fourth", "last"}));
  const std::string blank = "\r\n\r\n";
  // A text of line ends alone must give false on the first call, not an empty name.
  cursor = blank.data();
  EXPECT_FALSE(ZFileNextListFileName(&cursor, blank.data() + blank.size(), &name, &length));
}

TEST(FormatTablesTest, WriteCacheBackupHeader) {
  uint8_t b[32];
  // The fill proves that the zeros expected at 12 and 28 are really written by the function.
  std::memset(b, 0xEE, sizeof b);
  ZFileWriteBackupHeader({0x1122334455ull, 208, 0x8000, 0x1234}, b);
  EXPECT_EQ(Get64(b), 0x1122334455ull);
  EXPECT_EQ(Get32(b + 8), 208u);
  EXPECT_EQ(Get32(b + 12), 0u);
  EXPECT_EQ(Get64(b + 16), 0x8000u);
  EXPECT_EQ(Get32(b + 24), 0x1234u);
  EXPECT_EQ(Get32(b + 28), 0u);
  // A backup is this 32-byte header, the saved archive header, the saved tail and 16 more bytes:
  // 32 + 208 + 4660 + 16 = 4916. The size must match exactly, so one byte less or more is refused.
  const uint64_t size = 32 + 208 + 0x1234 + 16;
  ZFileBackupHeader h{};
  ASSERT_TRUE(ZFileReadBackupHeader(b, 32, size, &h));
  EXPECT_EQ(h.headerPosition, 0x1122334455ull);
  EXPECT_EQ(h.tailStart, 0x8000u);
  EXPECT_EQ(h.tailLength, 0x1234u);
  EXPECT_FALSE(ZFileReadBackupHeader(b, 32, size - 1, &h)) << "truncated backup";
  EXPECT_FALSE(ZFileReadBackupHeader(b, 32, size + 1, &h)) << "longer backup";
  EXPECT_FALSE(ZFileReadBackupHeader(b, 31, size, &h)) << "short header";
  // The total size is adapted to each length, so the length itself must cause the refusal. For
  // 0xFFFFFFF0 the sum has to be made in 64 bits, as 32 + 0xFFFFFFF0 would wrap to 16.
  for (uint32_t length : {0u, 68u, 0xFFFFFFF0u}) {
    Put32(b + 8, length);
    EXPECT_FALSE(ZFileReadBackupHeader(b, 32, 32ull + length + 0x1234 + 16, &h)) << length;
  }
}

TEST(FormatTablesTest, ChunkMD5Space) {
  // Each chunk that is started costs one 16-byte MD5. 0x4000 bytes are one chunk and 0x4001 are
  // two, while a chunk size of 0 means that no MD5s are stored.
  EXPECT_EQ(ZFileChunkMD5Bytes(0, 0x4000), 0u);
  EXPECT_EQ(ZFileChunkMD5Bytes(1, 0x4000), 16u);
  EXPECT_EQ(ZFileChunkMD5Bytes(0x4000, 0x4000), 16u);
  EXPECT_EQ(ZFileChunkMD5Bytes(0x4001, 0x4000), 32u);
  EXPECT_EQ(ZFileChunkMD5Bytes(1000, 0), 0u);
  // The widened size is the data together with its MD5s: 0x8000 bytes make two chunks and so add
  // 32.
  EXPECT_EQ(ZFileWidenedSize(0x8000, 0x4000), 0x8000u + 32);
  // A range may end exactly at the limit, 10 + 5 = 15. A start beyond the limit is refused even
  // with length 0.
  EXPECT_TRUE(ZFileRangeInside(10, 5, 15));
  EXPECT_FALSE(ZFileRangeInside(10, 6, 15));
  EXPECT_FALSE(ZFileRangeInside(16, 0, 15));
  // Added in 64 bits, 1 + UINT64_MAX wraps to 0 and would seem to fit, so the check must not
  // depend on that sum.
  EXPECT_FALSE(ZFileRangeInside(1, UINT64_MAX, UINT64_MAX)) << "no wrap";
}

}  // namespace
