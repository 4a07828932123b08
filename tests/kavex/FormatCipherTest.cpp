// The format's generated constants and the table cipher: the library's
// constants are what the generator in tools/ produces, the known answers of
// the name hash and the cipher stay fixed (archives depend on them), and the
// cipher round-trips whole words while leaving a trailing 1-3 bytes alone.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../tools/kavex/KavexConstantsGen.h"
#include "GTest.h"
#include "Tessaril/Kavex/ZFileHash.h"

namespace {

// Compares the library's compiled-in constants with a fresh run of the generator, so a change to
// either side without the other fails here. The last checks look only at the library's copy and
// would hold it to the generator's rules even if both sides changed together.
TEST(FormatCipherTest, CheckedInConstantsAreTheGeneratorsOutput) {
  const KavexConstantsGen::Constants fresh = KavexConstantsGen::Generate();
  const ZFileFormatConstants& used = ZFileGetFormatConstants();
  EXPECT_EQ(used.nameSeedA, fresh.nameSeedA);
  EXPECT_EQ(used.nameSeedB, fresh.nameSeedB);
  EXPECT_EQ(used.cipherSeed, fresh.cipherSeed);
  EXPECT_EQ(used.keySchedule, fresh.keySchedule);
  EXPECT_EQ(used.addend, fresh.addend);
  EXPECT_EQ(used.hashTableKey, fresh.hashTableKey);
  EXPECT_EQ(used.blockTableKey, fresh.blockTableKey);
  EXPECT_EQ(ZFILE_HASH_TABLE_KEY, fresh.hashTableKey);
  EXPECT_EQ(ZFILE_BLOCK_TABLE_KEY, fresh.blockTableKey);
  // Mismatches are counted instead of expected word by word, so a wrong table gives one failure
  // with a number rather than one failure for each word.
  int differing = 0;
  for (size_t i = 0; i < ZFILE_CIPHER_TABLE_WORDS; ++i) differing += used.cipherTable[i] != fresh.table[i];
  EXPECT_EQ(differing, 0);
  // The generator's promises: a small addend, distinct non-zero words and keys.
  EXPECT_LT(used.addend, 256u);
  EXPECT_NE(used.hashTableKey, used.blockTableKey);
  // The constants are a const reference, so a copy is sorted. Sorting puts equal words side by
  // side, which lets one adjacent_find prove that no two words in the whole table are equal.
  std::vector<uint32_t> words(used.cipherTable, used.cipherTable + ZFILE_CIPHER_TABLE_WORDS);
  std::sort(words.begin(), words.end());
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
  // The words are unsigned and sorted, so a non-zero first word proves that none is zero.
  EXPECT_NE(words.front(), 0u);
}

TEST(FormatCipherTest, NameHashKnownAnswers) {
  // Stored archives hold these values: they must never change.
  EXPECT_EQ(ZFILE_HASH_TABLE_KEY, 0x131714EDu);
  EXPECT_EQ(ZFILE_BLOCK_TABLE_KEY, 0x132F6637u);
  struct Answer {
    const char* name;
    uint32_t hash[4];
  };
  const Answer answers[] = {
      {"(listfile)", {0x75887C9Eu, 0xC3FD3CCAu, 0xBE6DBA42u, 0x50C4DF7Bu}},
      {"(attributes)", {0x3AD4C782u, 0xCAC7E1ACu, 0x1E1E59F5u, 0x73567BA8u}},
      {"Data\\Readme.txt", {0x1D37DAD0u, 0xAF3418C9u, 0xE80E2065u, 0x28263786u}},
      {"a", {0xF8137144u, 0x2C4DFA10u, 0xB1292AC4u, 0x2B3C339Fu}},
  };
  for (const Answer& a : answers) {
    for (uint32_t type = 0; type < 4; ++type) EXPECT_EQ(ZFileHashName(a.name, type), a.hash[type]) << a.name << " " << type;
    // The pair holds the type 2 hash in its high word and the type 1 hash in its low word. For "a"
    // that is 0xB1292AC42C4DFA10. The widening must come before the shift, as a 32-bit value
    // cannot be shifted by 32.
    EXPECT_EQ(ZFileHashNamePair(a.name), uint64_t{a.hash[2]} << 32 | a.hash[1]) << a.name;
  }
  // An empty name has no character to mix in, so each hash type must give back its start value.
  for (uint32_t type = 0; type < 4; ++type) EXPECT_EQ(ZFileHashName("", type), ZFileGetFormatConstants().nameSeedA);
}

TEST(FormatCipherTest, CipherKnownAnswers) {
  const uint8_t hashKeyed[16] = {0x60, 0xA5, 0x6C, 0xA1, 0x49, 0x45, 0x50, 0x8B,
                                 0xE9, 0x11, 0x6F, 0xD5, 0xB5, 0xA9, 0xD3, 0xDD};
  const uint8_t blockKeyed[16] = {0x05, 0x3A, 0xB2, 0xF8, 0xBC, 0x83, 0xEF, 0xB4,
                                  0x20, 0x4F, 0x28, 0x82, 0xE0, 0x80, 0xBB, 0x04};
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(i);
  ZFileEncryptTable(b, 16, ZFILE_HASH_TABLE_KEY);
  EXPECT_EQ(0, std::memcmp(b, hashKeyed, 16));
  // The cipher works in place, so the plain bytes 0 to 15 have to be put back before the second
  // key is tried.
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(i);
  ZFileEncryptTable(b, 16, ZFILE_BLOCK_TABLE_KEY);
  EXPECT_EQ(0, std::memcmp(b, blockKeyed, 16));
  ZFileDecryptTable(b, 16, ZFILE_BLOCK_TABLE_KEY);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], i);
}

TEST(FormatCipherTest, RoundTripsWholeWordsAndLeavesTheTailAlone) {
  // Lengths 0 to 67 pair each word count from 0 to 16 with each tail of 0 to 3 bytes, since 67 is
  // 16 × 4 + 3.
  for (size_t length = 0; length <= 67; ++length) {
    std::vector<uint8_t> plain(length);
    for (size_t i = 0; i < length; ++i) plain[i] = uint8_t(i * 37 + 11);
    for (uint32_t key : {ZFILE_HASH_TABLE_KEY, ZFILE_BLOCK_TABLE_KEY, 0u, 0xFFFFFFFFu}) {
      std::vector<uint8_t> b = plain;
      ZFileEncryptTable(b.data(), b.size(), key);
      // Rounds down to whole words: length 7 gives 4, so bytes 4 to 6 must come out unchanged.
      const size_t whole = length / 4 * 4;
      EXPECT_TRUE(std::equal(b.begin() + whole, b.end(), plain.begin() + whole)) << length;
      // Below 4 bytes there is nothing to encipher, and a memcmp of 0 bytes reports equality,
      // which would fail the expectation.
      if (whole != 0) {
        EXPECT_NE(0, std::memcmp(b.data(), plain.data(), whole)) << length;
      }
      ZFileDecryptTable(b.data(), b.size(), key);
      EXPECT_EQ(b, plain) << "length " << length << " key " << key;
    }
  }
}

TEST(FormatCipherTest, EveryWordDependsOnTheKeyAndOnThePlainWordsBefore) {
  std::vector<uint8_t> plain(64, 0);
  std::vector<uint8_t> a = plain, b = plain;
  ZFileEncryptTable(a.data(), a.size(), ZFILE_HASH_TABLE_KEY);
  ZFileEncryptTable(b.data(), b.size(), ZFILE_BLOCK_TABLE_KEY);
  for (size_t w = 0; w < 16; ++w) EXPECT_NE(0, std::memcmp(&a[4 * w], &b[4 * w], 4)) << "word " << w;

  // A change in word 3 changes word 3 and every word after it, nothing before.
  std::vector<uint8_t> c = plain;
  // Byte 12 is the first byte of word 3, so the first 12 bytes, words 0 to 2, must match the table
  // enciphered without the change.
  c[12] = 1;
  ZFileEncryptTable(c.data(), c.size(), ZFILE_HASH_TABLE_KEY);
  EXPECT_EQ(0, std::memcmp(a.data(), c.data(), 12));
  for (size_t w = 3; w < 16; ++w) EXPECT_NE(0, std::memcmp(&a[4 * w], &c[4 * w], 4)) << "word " << w;

  // An all-zero table does not encipher to a repeating pattern.
  for (size_t w = 1; w < 16; ++w) EXPECT_NE(0, std::memcmp(&a[0], &a[4 * w], 4)) << "word " << w;
}

}  // namespace
