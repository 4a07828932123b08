// The archive header and the user-data header: exact bytes at exact offsets
// for a hand-made header, the version rules and derived fields when reading,
// the header MD5, and the refusals of damaged headers as a table.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileFormat.h"

namespace {

// These helpers build and split values byte by byte, lowest byte first. The tests therefore check
// the stored byte order whatever the host's own order is, and may read at offsets that are not
// aligned.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned 32 bits before its shift. As a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
// The upper half lies 4 bytes further on and is widened first, because a shift by 32 needs a
// 64-bit operand.
uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t{Get32(p + 4)} << 32; }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void Put64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }

// A header with a different value in every field, so that a field written to
// the wrong offset or with the wrong width shows.
ZFileArchiveHeader HandMadeV3() {
  // Fields not set below stay zero: the magic, the header size, the 32-bit archive size and the
  // header MD5. The writer has to supply them itself, and the test that reads the header back
  // fills them into its expected copy.
  ZFileArchiveHeader h{};
  h.version = 3;
  h.sectorShift = 5;
  h.hashTablePos = 0x11223344;
  // A hash entry takes 16 bytes, so 0x400 entries take 0x4000: 0x11223344 + 0x4000 = 0x11227344.
  // The reader checks table positions against each other, so the tables must keep this order for
  // the header to be readable again.
  h.blockTablePos = 0x11227344;  // right after 0x400 entries
  h.hashTableCount = 0x400;
  h.blockTableCount = 0x321;
  // Block entries also take 16 bytes, 0x3210 for 0x321 of them, which leads from 0x11227344 to
  // 0x1122A554. High-block entries take 2 bytes, so that table ends 0x642 further on at
  // 0x1122AB96, the archive size below.
  h.highBlockTablePos = 0x01021122A554ull;  // right after 0x321 entries
  // These are bits 32 to 47 of the two positions: the hash table lies at 0x010211223344. Both
  // tables need the same upper part here, because one directly follows the other.
  h.hashTablePosHigh = 0x0102;
  h.blockTablePosHigh = 0x0102;
  h.archiveSize64 = 0x01021122AB96ull;  // the high-block table's end
  // Both positions exceed 32 bits, so a writer or reader that dropped the upper half would be
  // noticed.
  h.betTablePos = 0x0000000600000001ull;
  h.hetTablePos = 0x0000000700000002ull;
  // The stated sizes are not what the counts would give: 0x400 hash entries fill 0x4000 bytes, not
  // 0x1003. Reading them back unchanged shows that a version 3 header's sizes are taken from the
  // header and not derived.
  h.hashTableSize = 0x1003;
  h.blockTableSize = 0x1004;
  h.highBlockTableSize = 0x1005;
  h.hetTableSize = 0x1006;
  h.betTableSize = 0x1007;
  h.md5ChunkSize = 0x4000;
  // Each digest gets its own upper hex digit and the index as the lower one, so swapped digests
  // and shifted bytes both show.
  for (int i = 0; i < 16; ++i) {
    h.md5BlockTable[i] = uint8_t(0x10 + i);
    h.md5HashTable[i] = uint8_t(0x20 + i);
    h.md5HighBlockTable[i] = uint8_t(0x30 + i);
    h.md5BetTable[i] = uint8_t(0x40 + i);
    h.md5HetTable[i] = uint8_t(0x50 + i);
  }
  return h;
}

// Compares member by member, so that a failure names the field and padding between members plays
// no part. The header MD5 is compared too, so the expected header must already carry the digest.
void ExpectSameHeader(const ZFileArchiveHeader& a, const ZFileArchiveHeader& b) {
  EXPECT_EQ(a.magic, b.magic);
  EXPECT_EQ(a.headerSize, b.headerSize);
  EXPECT_EQ(a.archiveSize32, b.archiveSize32);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.sectorShift, b.sectorShift);
  EXPECT_EQ(a.hashTablePos, b.hashTablePos);
  EXPECT_EQ(a.blockTablePos, b.blockTablePos);
  EXPECT_EQ(a.hashTableCount, b.hashTableCount);
  EXPECT_EQ(a.blockTableCount, b.blockTableCount);
  EXPECT_EQ(a.highBlockTablePos, b.highBlockTablePos);
  EXPECT_EQ(a.hashTablePosHigh, b.hashTablePosHigh);
  EXPECT_EQ(a.blockTablePosHigh, b.blockTablePosHigh);
  EXPECT_EQ(a.archiveSize64, b.archiveSize64);
  EXPECT_EQ(a.betTablePos, b.betTablePos);
  EXPECT_EQ(a.hetTablePos, b.hetTablePos);
  EXPECT_EQ(a.hashTableSize, b.hashTableSize);
  EXPECT_EQ(a.blockTableSize, b.blockTableSize);
  EXPECT_EQ(a.highBlockTableSize, b.highBlockTableSize);
  EXPECT_EQ(a.hetTableSize, b.hetTableSize);
  EXPECT_EQ(a.betTableSize, b.betTableSize);
  EXPECT_EQ(a.md5ChunkSize, b.md5ChunkSize);
  EXPECT_EQ(0, std::memcmp(a.md5BlockTable, b.md5BlockTable, 16));
  EXPECT_EQ(0, std::memcmp(a.md5HashTable, b.md5HashTable, 16));
  EXPECT_EQ(0, std::memcmp(a.md5HighBlockTable, b.md5HighBlockTable, 16));
  EXPECT_EQ(0, std::memcmp(a.md5BetTable, b.md5BetTable, 16));
  EXPECT_EQ(0, std::memcmp(a.md5HetTable, b.md5HetTable, 16));
  EXPECT_EQ(0, std::memcmp(a.md5Header, b.md5Header, 16));
}

TEST(FormatHeaderTest, HandMadeVersion3HeaderHasEveryFieldAtItsOffset) {
  const ZFileArchiveHeader h = HandMadeV3();
  uint8_t b[208];
  // The buffer starts as 0xEE, so a byte the writer skips does not pass for a zero it wrote.
  std::memset(b, 0xEE, sizeof b);
  ASSERT_EQ(ZFileWriteArchiveHeader(h, b, sizeof b), 208u);

  EXPECT_EQ(0, std::memcmp(b, "KVX\x1A", 4));
  EXPECT_EQ(Get32(b + 4), 208u);
  EXPECT_EQ(Get32(b + 8), 0x1122AB96u);  // low word of the 64-bit size
  EXPECT_EQ(Get16(b + 12), 3u);
  EXPECT_EQ(Get16(b + 14), 5u);
  EXPECT_EQ(Get32(b + 16), 0x11223344u);
  EXPECT_EQ(Get32(b + 20), 0x11227344u);
  EXPECT_EQ(Get32(b + 24), 0x400u);
  EXPECT_EQ(Get32(b + 28), 0x321u);
  // The fields from here on came with later versions: version 1 ends at 44, version 2 at 68 and
  // version 3 at 208. Several 64-bit fields, such as the one at 44, are not aligned to 8 bytes.
  EXPECT_EQ(Get64(b + 32), 0x01021122A554ull);
  EXPECT_EQ(Get16(b + 40), 0x0102u);
  EXPECT_EQ(Get16(b + 42), 0x0102u);
  EXPECT_EQ(Get64(b + 44), 0x01021122AB96ull);
  EXPECT_EQ(Get64(b + 52), 0x0000000600000001ull);
  EXPECT_EQ(Get64(b + 60), 0x0000000700000002ull);
  // Reading all 8 bytes of each size also proves that the upper halves were written as zero over
  // the 0xEE fill.
  EXPECT_EQ(Get64(b + 68), 0x1003u);
  EXPECT_EQ(Get64(b + 76), 0x1004u);
  EXPECT_EQ(Get64(b + 84), 0x1005u);
  EXPECT_EQ(Get64(b + 92), 0x1006u);
  EXPECT_EQ(Get64(b + 100), 0x1007u);
  EXPECT_EQ(Get32(b + 108), 0x4000u);
  // The stored order is block, hash, high-block, BET and HET table. Five digests of 16 bytes fill
  // 112 to 191, right up to the header's own MD5.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(b[112 + i], 0x10 + i);
    EXPECT_EQ(b[128 + i], 0x20 + i);
    EXPECT_EQ(b[144 + i], 0x30 + i);
    EXPECT_EQ(b[160 + i], 0x40 + i);
    EXPECT_EQ(b[176 + i], 0x50 + i);
  }
  uint8_t digest[16];
  // The header MD5 covers bytes 0 to 191 and is stored in 192 to 207, so it never covers itself.
  Tessaril::Hash::ComputeMD5(digest, b, 192);
  EXPECT_EQ(0, std::memcmp(b + 192, digest, 16));
  EXPECT_TRUE(ZFileVerifyHeaderMD5(b, sizeof b));

  ZFileArchiveHeader back{};
  // The largest possible storage size is passed because the table positions lie far beyond 4 GiB.
  // A smaller limit would make the reader refuse them.
  ASSERT_EQ(ZFileReadArchiveHeader(b, sizeof b, UINT64_MAX, &back), ZFileHeaderStatus::Ok);
  // What is read back differs from the hand-made header just in the fields the writer supplies.
  // The 32-bit size is the low word of 0x01021122AB96.
  ZFileArchiveHeader expected = h;
  expected.magic = ZFILE_HEADER_MAGIC;
  expected.headerSize = 208;
  expected.archiveSize32 = 0x1122AB96u;
  std::memcpy(expected.md5Header, digest, 16);
  ExpectSameHeader(back, expected);
}

TEST(FormatHeaderTest, WriterLengthFollowsTheVersion) {
  struct Case {
    uint16_t version;
    size_t length;
  };
  // Version 4 stands for versions newer than the last known layout: it is written with the full
  // 208 bytes.
  for (const Case c : {Case{0, 32}, Case{1, 44}, Case{2, 68}, Case{3, 208}, Case{4, 208}}) {
    ZFileArchiveHeader h = HandMadeV3();
    h.version = c.version;
    uint8_t b[256];
    std::memset(b, 0xEE, sizeof b);
    // With one byte too little room the writer must return 0 instead of writing a shortened
    // header.
    EXPECT_EQ(ZFileWriteArchiveHeader(h, b, c.length - 1), 0u) << c.version;
    ASSERT_EQ(ZFileWriteArchiveHeader(h, b, sizeof b), c.length) << c.version;
    EXPECT_EQ(Get32(b + 4), c.length);
    // The buffer has 256 bytes, so even after a 208-byte header the byte checked here is inside it
    // and must still hold the fill.
    EXPECT_EQ(b[c.length], 0xEE) << "wrote past the header of version " << c.version;
    // A header of version 4 must open again after it was written.
    if (c.version == 4) {
      ZFileArchiveHeader back{};
      EXPECT_EQ(ZFileReadArchiveHeader(b, c.length, UINT64_MAX, &back), ZFileHeaderStatus::Ok);
      EXPECT_TRUE(ZFileVerifyHeaderMD5(b, c.length));
    }
  }
}

// A small valid header of the given version with the tables after it.
std::vector<uint8_t> SmallHeader(uint16_t version, uint32_t headerSize) {
  // The buffer is 208 bytes long whatever header size it states, so callers can edit later fields
  // or cut it by passing a shorter length. With version 3 the caller must also set the 64-bit
  // archive size at 44, which is zero here.
  std::vector<uint8_t> b(208, 0);
  Put32(&b[0], ZFILE_HEADER_MAGIC);
  Put32(&b[4], headerSize);
  Put32(&b[8], 0x1000);   // archive size
  Put16(&b[12], version);
  Put16(&b[14], 3);
  Put32(&b[16], 0x200);   // hash table
  // 64 entries of 16 bytes take 0x400, from 0x200 to 0x600. The 10 block entries then end at
  // 0x6A0, and the bounds in the tests below are built on these numbers.
  Put32(&b[20], 0x600);   // block table: right after 64 entries
  Put32(&b[24], 64);
  Put32(&b[28], 10);
  return b;
}

TEST(FormatHeaderTest, ShortVersionsDeriveTheirWideFields) {
  // Each case gives the stored fields and what the reader must work out from them. With a
  // high-block table at 0x6A0, the block table's size is the gap 0x6A0 - 0x600 = 0xA0, and the
  // archive ends after 10 entries of 2 bytes, at 0x6B4.
  struct Case {
    const char* name;
    uint16_t version;
    uint32_t headerSize;
    uint32_t archiveSize32;
    uint64_t highBlock;        // written at 32 for versions above 0
    uint16_t expectVersion;
    uint64_t expectArchiveSize;
    uint64_t expectBlockTableSize;
    uint64_t expectHighBlock;
    uint64_t expectHighBlockSize;
  };
  const Case cases[] = {
      // Without a high-block table the archive ends at the block table's end
      // or earlier, where a shorter (compressed) block table ends.
      {"v0 size beyond tables", 0, 32, 0x1000, 0x777, 0, 0x600 + 160, 160, 0, 0},
      {"v1 size beyond tables", 1, 44, 0x1000, 0, 1, 0x600 + 160, 160, 0, 0},
      {"v1 compressed block table", 1, 44, 0x600 + 100, 0, 1, 0x600 + 100, 100, 0, 0},
      {"v1 high-block table", 1, 44, 0x1000, 0x6A0, 1, 0x6A0 + 20, 0xA0, 0x6A0, 20},
      {"v2 of 44 bytes", 2, 44, 0x1000, 0, 1, 0x600 + 160, 160, 0, 0},
      {"v2 of 68 bytes", 2, 68, 0x1000, 0, 1, 0x600 + 160, 160, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = SmallHeader(c.version, c.headerSize);
    Put32(&b[8], c.archiveSize32);
    Put64(&b[32], c.highBlock);
    // Noise in the fields a shorter header does not have must be ignored.
    const size_t own = c.version == 0 ? 32 : 44;
    // The noise starts at 44 for version 2 as well, even where 68 bytes are stated. Bytes 44 to 67
    // are then 0x5A, and the expectations below require that neither the archive size nor the BET
    // and HET positions are taken from them.
    std::memset(&b[own], 0x5A, b.size() - own);
    ZFileArchiveHeader h{};
    ASSERT_EQ(ZFileReadArchiveHeader(b.data(), b.size(), 0x10000, &h), ZFileHeaderStatus::Ok) << c.name;
    EXPECT_EQ(h.version, c.expectVersion) << c.name;
    EXPECT_EQ(h.archiveSize64, c.expectArchiveSize) << c.name;
    EXPECT_EQ(h.hashTableSize, 0x400u) << c.name;
    EXPECT_EQ(h.blockTableSize, c.expectBlockTableSize) << c.name;
    EXPECT_EQ(h.highBlockTablePos, c.expectHighBlock) << c.name;
    EXPECT_EQ(h.highBlockTableSize, c.expectHighBlockSize) << c.name;
    EXPECT_EQ(h.hashTablePosHigh, 0u) << c.name;
    EXPECT_EQ(h.md5ChunkSize, 0u) << c.name;
    // The OR of the two positions is zero just when both are.
    EXPECT_EQ(h.betTablePos | h.hetTablePos, 0u) << c.name;
  }
}

TEST(FormatHeaderTest, PositionsUseTheirHighBits) {
  std::vector<uint8_t> b = SmallHeader(1, 44);
  // The 16-bit upper part counts in units of 4 GiB, so 1 together with the low word 0x200 gives
  // 0x100000200.
  Put16(&b[40], 1);  // hash table at 4 GiB + 0x200
  Put16(&b[42], 1);
  Put32(&b[8], 0x1000);
  ZFileArchiveHeader h{};
  ASSERT_EQ(ZFileReadArchiveHeader(b.data(), b.size(), UINT64_MAX, &h), ZFileHeaderStatus::Ok);
  EXPECT_EQ(h.HashTablePosition(), 0x100000200ull);
  EXPECT_EQ(h.BlockTablePosition(), 0x100000600ull);
  // The stated size is the low word of a size beyond 4 GiB: taken as it
  // stands it would end the archive before its block table.
  EXPECT_EQ(h.archiveSize64, 0x100000600ull + 160);
  // Completed with the upper word, the stated 0x1000 becomes 0x100001000. That is beyond the end
  // of 10 full entries at 0x1000006A0, so the full 160 bytes count.
  EXPECT_EQ(h.blockTableSize, 160u);
  // Completed to 0x100000650, the end falls inside the full table, so the block table is the 0x50
  // bytes from 0x100000600 to there.
  Put32(&b[8], 0x650);  // low word of a compressed block table's end
  ASSERT_EQ(ZFileReadArchiveHeader(b.data(), b.size(), UINT64_MAX, &h), ZFileHeaderStatus::Ok);
  EXPECT_EQ(h.archiveSize64, 0x100000650ull);
  EXPECT_EQ(h.blockTableSize, 0x50u);
  // The hash table now starts at 0xFFFFFF00 and the block table at 0x100000100. The gap of 0x200
  // bytes is the hash table's size, less than the 0x400 its 64 entries would fill. Subtracting the
  // low words alone would not respect the 4 GiB border.
  Put16(&b[40], 0);  // hash table below 4 GiB, block table above it
  Put32(&b[16], 0xFFFFFF00u);
  Put32(&b[20], 0x00000100u);
  Put32(&b[8], 0x00000180u);
  ASSERT_EQ(ZFileReadArchiveHeader(b.data(), b.size(), UINT64_MAX, &h), ZFileHeaderStatus::Ok);
  EXPECT_EQ(h.hashTableSize, 0x200u);
  EXPECT_EQ(h.archiveSize64, 0x100000180ull);
  // The setter splits a 48-bit position: the low 32 bits go to one field and bits 32 to 47 to the
  // other.
  h.SetHashTablePosition(0xABCD12345678ull);
  EXPECT_EQ(h.hashTablePos, 0x12345678u);
  EXPECT_EQ(h.hashTablePosHigh, 0xABCDu);
}

TEST(FormatHeaderTest, RefusesDamagedHeaders) {
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  // Each case starts from a valid small header, makes one edit and names the status expected. The
  // edit, the number of bytes given and the storage limit are separate, so a case can damage one
  // of them and leave the rest valid.
  struct Case {
    const char* name;
    uint16_t version;
    Edit edit;
    size_t length;  // bytes given (0 = all 208)
    uint64_t limit;
    ZFileHeaderStatus expected;
  };
  // The limit lies well past the last table, which ends at 0x6B4 at most, so cases that use it are
  // refused for their edit and not for lack of storage.
  const uint64_t kRoomy = 0x10000;
  // Most bounds are tried one step outside: 0x1FF is one below the hash table, 0x601 one past its
  // 64 entries, and 0x600 + 161 one past the 10 block entries. A sector shift of 23 would mean 512
  // × 2^23 = 2^32 bytes. With 0x80000000 blocks the high-block table alone takes 2^32 bytes, so it
  // fits into the largest storage but not into one of 4 GiB that it starts 0x6A0 into.
  const Case cases[] = {
      {"valid v1", 1, [](auto&) {}, 0, kRoomy, ZFileHeaderStatus::Ok},
      {"valid v3", 3, [](auto& b) { Put64(&b[44], 0x1000); }, 0, kRoomy, ZFileHeaderStatus::Ok},
      {"fewer than 16 bytes", 1, [](auto&) {}, 15, kRoomy, ZFileHeaderStatus::Truncated},
      {"v1 cut short", 1, [](auto&) {}, 43, kRoomy, ZFileHeaderStatus::Truncated},
      {"v3 cut short", 3, [](auto& b) { Put64(&b[44], 0x1000); }, 207, kRoomy, ZFileHeaderStatus::Truncated},
      {"user-data magic", 1, [](auto& b) { Put32(&b[0], ZFILE_USER_DATA_MAGIC); }, 0, kRoomy, ZFileHeaderStatus::BadMagic},
      {"bad magic byte", 1, [](auto& b) { b[3] = 0x1C; }, 0, kRoomy, ZFileHeaderStatus::BadMagic},
      {"v0 with 44 bytes", 0, [](auto& b) { Put32(&b[4], 44); }, 0, kRoomy, ZFileHeaderStatus::BadHeaderSize},
      {"v1 with 32 bytes", 1, [](auto& b) { Put32(&b[4], 32); }, 0, kRoomy, ZFileHeaderStatus::BadHeaderSize},
      {"v1 with 68 bytes", 1, [](auto& b) { Put32(&b[4], 68); }, 0, kRoomy, ZFileHeaderStatus::BadHeaderSize},
      {"v2 with 208 bytes", 2, [](auto& b) { Put32(&b[4], 208); }, 0, kRoomy, ZFileHeaderStatus::BadHeaderSize},
      {"v3 with 68 bytes", 3, [](auto& b) { Put32(&b[4], 68); }, 0, kRoomy, ZFileHeaderStatus::BadHeaderSize},
      {"v7 with 44 bytes", 7, [](auto& b) { Put32(&b[4], 44); }, 0, kRoomy, ZFileHeaderStatus::BadHeaderSize},
      {"sector size beyond 32 bits", 1, [](auto& b) { Put16(&b[14], 23); }, 0, kRoomy, ZFileHeaderStatus::BadSectorShift},
      {"hash count not a power of two", 1, [](auto& b) { Put32(&b[24], 48); }, 0, kRoomy, ZFileHeaderStatus::BadHashCount},
      {"hash table at 0", 1, [](auto& b) { Put32(&b[16], 0); }, 0, kRoomy, ZFileHeaderStatus::BadHashPosition},
      {"hash table past the storage", 1, [](auto&) {}, 0, 0x1FF, ZFileHeaderStatus::BadHashPosition},
      {"block table before hash table", 1, [](auto& b) { Put32(&b[20], 0x1FF); }, 0, kRoomy, ZFileHeaderStatus::BadBlockPosition},
      {"block table beyond hash table", 1, [](auto& b) { Put32(&b[20], 0x601); }, 0, kRoomy, ZFileHeaderStatus::BadBlockPosition},
      {"block table past the storage", 1, [](auto&) {}, 0, 0x5FF, ZFileHeaderStatus::BadBlockPosition},
      // 0x10000000 entries × 16 is 2^32: in 32 bits the bound would wrap to
      // the hash position itself and refuse nothing.
      {"hash bound wraps in 32 bits", 1, [](auto& b) { Put32(&b[24], 0x10000000); Put32(&b[20], 0x300); }, 0, kRoomy, ZFileHeaderStatus::Ok},
      {"block bound of a huge table", 1, [](auto& b) { Put32(&b[24], 0x10000000); Put32(&b[20], 0xF0000000); }, 0, UINT64_MAX, ZFileHeaderStatus::Ok},
      {"high block before block table", 1, [](auto& b) { Put64(&b[32], 0x5FF); }, 0, kRoomy, ZFileHeaderStatus::BadHighBlockPosition},
      {"high block beyond block table", 1, [](auto& b) { Put64(&b[32], 0x600 + 161); }, 0, kRoomy, ZFileHeaderStatus::BadHighBlockPosition},
      {"high block past the storage", 1, [](auto& b) { Put64(&b[32], 0x6A0); }, 0, 0x6A0 + 19, ZFileHeaderStatus::BadHighBlockPosition},
      {"high block entries wrap", 1, [](auto& b) { Put32(&b[28], 0x80000000); Put64(&b[32], 0x6A0); }, 0, UINT64_MAX, ZFileHeaderStatus::Ok},
      {"high block of a huge count past storage", 1, [](auto& b) { Put32(&b[28], 0x80000000); Put64(&b[32], 0x6A0); }, 0, 0x100000000ull, ZFileHeaderStatus::BadHighBlockPosition},
      {"v3 archive size past the storage", 3, [](auto& b) { Put64(&b[44], 0x10001); }, 0, kRoomy, ZFileHeaderStatus::BadArchiveSize},
      {"v3 archive ends before block table", 3, [](auto& b) { Put64(&b[44], 0x5FF); }, 0, kRoomy, ZFileHeaderStatus::BadArchiveSize},
      {"v1 stated size below block table", 1, [](auto& b) { Put32(&b[8], 0x5FF); }, 0, kRoomy, ZFileHeaderStatus::Ok},
  };
  for (const Case& c : cases) {
    // The header states the size that belongs to its version, and 44 for version 2 and anything
    // not named. The edit comes afterwards, so it can replace the size as well.
    std::vector<uint8_t> b = SmallHeader(c.version, c.version >= 3 ? 208 : c.version == 0 ? 32 : 44);
    c.edit(b);
    ZFileArchiveHeader h{};
    EXPECT_EQ(ZFileReadArchiveHeader(b.data(), c.length ? c.length : b.size(), c.limit, &h), c.expected) << c.name;
  }
}

// A true result means that no stored MD5 contradicts the header. It does not say that there was an
// MD5 to compare.
TEST(FormatHeaderTest, HeaderMD5IsCheckedOnlyWhereItExists) {
  ZFileArchiveHeader h = HandMadeV3();
  uint8_t b[208];
  ASSERT_EQ(ZFileWriteArchiveHeader(h, b, sizeof b), 208u);
  EXPECT_TRUE(ZFileVerifyHeaderMD5(b, sizeof b));
  EXPECT_FALSE(ZFileVerifyHeaderMD5(b, 207)) << "a v3 header needs all 208 bytes";
  // The flipped bits lie in the first byte, in the middle, in the last byte the MD5 covers, and in
  // the stored digest at 200. Damage to either the data or the digest has to be found.
  for (size_t at : {size_t{0}, size_t{100}, size_t{191}, size_t{200}}) {
    uint8_t damaged[208];
    std::memcpy(damaged, b, sizeof b);
    damaged[at] ^= 0x01;
    EXPECT_FALSE(ZFileVerifyHeaderMD5(damaged, sizeof damaged)) << at;
  }
  // Version 1 and 2 headers and short version-3 headers have no MD5 to check.
  h.version = 1;
  // Writes just 44 bytes, and the rest of the buffer still holds the version 3 header from above.
  // The checks that follow pass shorter lengths, so those old bytes are not offered to the
  // function.
  ASSERT_EQ(ZFileWriteArchiveHeader(h, b, sizeof b), 44u);
  EXPECT_TRUE(ZFileVerifyHeaderMD5(b, 44));
  // The header is patched by hand, because the writer gives version 3 its full 208 bytes and
  // cannot make this short form.
  Put16(b + 12, 3);
  Put32(b + 4, 68);
  EXPECT_TRUE(ZFileVerifyHeaderMD5(b, 68));
}

TEST(FormatHeaderTest, UserDataHeaderRoundTripAndRefusals) {
  uint8_t b[12];
  // The magic is passed as 0 and must still be stored, so callers need not set it. It differs from
  // the archive magic in its last byte, 0x1B against 0x1A.
  ZFileWriteUserDataHeader({0, 100, 512}, b);
  EXPECT_EQ(0, std::memcmp(b, "KVX\x1B", 4));
  EXPECT_EQ(Get32(b + 4), 100u);
  EXPECT_EQ(Get32(b + 8), 512u);
  ZFileUserDataHeader u{};
  ASSERT_TRUE(ZFileReadUserDataHeader(b, sizeof b, &u));
  EXPECT_EQ(u.magic, ZFILE_USER_DATA_MAGIC);
  EXPECT_EQ(u.userDataSize, 100u);
  EXPECT_EQ(u.headerOffset, 512u);

  EXPECT_FALSE(ZFileReadUserDataHeader(b, 11, &u)) << "short";
  // The user-data header is 12 bytes long, so an archive header at offset 11 or less would overlap
  // it. Offset 12, directly behind it, is the smallest one accepted.
  for (uint32_t offset : {0u, 1u, 11u}) {
    ZFileWriteUserDataHeader({0, 0, offset}, b);
    EXPECT_FALSE(ZFileReadUserDataHeader(b, sizeof b, &u)) << "offset " << offset << " points into the header";
  }
  ZFileWriteUserDataHeader({0, 0, 12}, b);
  EXPECT_TRUE(ZFileReadUserDataHeader(b, sizeof b, &u));
  b[3] = 0x1A;
  EXPECT_FALSE(ZFileReadUserDataHeader(b, sizeof b, &u)) << "archive magic";
}

TEST(FormatHeaderTest, SectorShiftAndSize) {
  struct Case {
    uint32_t size;
    uint16_t shift;
  };
  // The shift is the largest one whose sector size, 512 << shift, does not exceed the size asked
  // for. 5000 gives 3, as 4096 fits and 8192 does not. Sizes under 1024 give 0, and 22 is the top,
  // where a sector is 0x80000000 bytes.
  for (const Case c : {Case{0, 0}, Case{512, 0}, Case{1023, 0}, Case{1024, 1}, Case{4096, 3}, Case{5000, 3},
                       Case{0x4000, 5}, Case{0x80000000u, 22}, Case{0xFFFFFFFFu, 22}}) {
    EXPECT_EQ(ZFileSectorShift(c.size), c.shift) << c.size;
  }
  EXPECT_EQ(ZFileSectorSizeFromShift(0), 512u);
  EXPECT_EQ(ZFileSectorSizeFromShift(5), 0x4000u);
  EXPECT_EQ(ZFileSectorSizeFromShift(22), 0x80000000u);
  // 512 << 23 is 2^32, which no longer fits into 32 bits, so the function answers 0 for a shift it
  // cannot express.
  EXPECT_EQ(ZFileSectorSizeFromShift(23), 0u);
}

}  // namespace
