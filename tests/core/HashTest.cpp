// lookup3, FNV-1a, the zlib checksums and the string functors: published
// values, the read paths of lookup3, the case folding and the null and empty
// cases that stored tables and maps depend on.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "GTest.h"
#include "Tessaril/Hash.h"
#include "Tessaril/String.h"

using namespace Tessaril::Hash;
using Tessaril::String::LessNoCase;

namespace {

// The two 32-bit results of one HashLittle2 call, also used for expected values.
struct Pair {
  uint32_t primary;
  uint32_t secondary;
};

// HashLittle2 reads its seeds from the same two variables it writes the results to. Taking them by
// value here keeps the caller's seeds intact for the next call and for failure messages.
Pair Lookup3(const void* key, size_t length, uint32_t primary, uint32_t secondary) {
  HashLittle2(key, length, &primary, &secondary);
  return {primary, secondary};
}

// Copies the key to each offset 0-3 of an aligned buffer (word, 16-bit and
// byte paths) and checks that every copy hashes to `expected`.
void ExpectOnEveryPath(const std::string& key, uint32_t primary, uint32_t secondary, Pair expected) {
  // The longest key, 64 bytes, at the largest offset, 3, ends at byte 67 of 68. The size check
  // keeps the copy inside; when it fails it leaves only this helper, not the calling test.
  alignas(8) uint8_t buffer[64 + 4];
  ASSERT_LE(key.size(), 64u);
  for (size_t offset = 0; offset < 4; ++offset) {
    std::memcpy(buffer + offset, key.data(), key.size());
    const Pair got = Lookup3(buffer + offset, key.size(), primary, secondary);
    EXPECT_EQ(got.primary, expected.primary) << std::hex << "key \"" << key << "\" at offset "
                                             << offset << ", seeds " << primary << ", " << secondary;
    EXPECT_EQ(got.secondary, expected.secondary) << std::hex << "key \"" << key << "\" at offset "
                                                 << offset << ", seeds " << primary << ", " << secondary;
  }
}

TEST(HashTest, Lookup3PublishedValuesOnEveryReadPath) {
  struct Vector {
    const char* key;
    uint32_t primary, secondary;  // seeds
    Pair expected;
  };
  const char* kFourScore = "Four score and seven years ago";
  // The rows with an empty key can be checked by hand: secondary is 0xDEADBEEF plus the primary
  // seed, and primary is that sum plus the secondary seed, modulo 2^32. Seeds 0 and 0xDEADBEEF
  // give 0x1BD5B7DDE, cut to 0xBD5B7DDE. The 30-character key goes through the mixing of 12-byte
  // blocks as well.
  const Vector kVectors[] = {
      {"", 0, 0, {0xDEADBEEF, 0xDEADBEEF}},
      {"", 0, 0xDEADBEEF, {0xBD5B7DDE, 0xDEADBEEF}},
      {"", 0xDEADBEEF, 0xDEADBEEF, {0x9C093CCD, 0xBD5B7DDE}},
      {kFourScore, 0, 0, {0x17770551, 0xCE7226E6}},
      {kFourScore, 0, 1, {0xE3607CAE, 0xBD371DE4}},
      {kFourScore, 1, 0, {0xCD628161, 0x6CBEA4B3}},
  };
  for (const Vector& v : kVectors) ExpectOnEveryPath(v.key, v.primary, v.secondary, v.expected);
}

// Every tail length on every path: the byte path (offset 1) is the reference.
TEST(HashTest, Lookup3ReadPathsAgreeForEveryLength) {
  std::string key;
  // The key holds exactly `length` bytes at the top of each pass because it grows only after the
  // check. 64 is also the longest key ExpectOnEveryPath accepts, so raising this limit means
  // enlarging its buffer.
  for (size_t length = 0; length <= 64; ++length) {
    const Pair reference = [&] {
      std::vector<uint8_t> odd(length + 1);
      std::memcpy(odd.data() + 1, key.data(), length);
      return Lookup3(odd.data() + 1, length, 2, 1);
    }();
    ExpectOnEveryPath(key, 2, 1, reference);
    // Gives 0x80, 0xA5, 0xCA, 0xEF and then, wrapped, 0x14, so high and low bytes both occur.
    key += static_cast<char>(0x80 + length * 37);  // high bytes catch sign extension
  }
}

// A key that ends exactly at the end of its allocation: a read past it is an
// error the address sanitizer reports.
TEST(HashTest, Lookup3ReadsNothingPastTheKey) {
  for (size_t offset = 0; offset < 4; ++offset) {
    // 25 is two 12-byte blocks and one byte, so each tail length is met, both alone and after a
    // full block.
    for (size_t length = 1; length <= 25; ++length) {
      std::vector<uint8_t> exact(offset + length, 0x5A);
      const Pair got = Lookup3(exact.data() + offset, length, 0, 0);
      // The same key with other bytes behind it: a stray read that reaches the result shows as a
      // difference even when no sanitizer is running.
      std::vector<uint8_t> roomy(offset + length + 16, 0xA5);  // bytes past the key differ
      std::fill(roomy.begin() + offset, roomy.begin() + offset + length, 0x5A);
      const Pair padded = Lookup3(roomy.data() + offset, length, 0, 0);
      EXPECT_EQ(got.primary, padded.primary) << "offset " << offset << ", length " << length;
      EXPECT_EQ(got.secondary, padded.secondary) << "offset " << offset << ", length " << length;
    }
  }
}

TEST(HashTest, FnvValues) {
  // With no bytes to mix in, FNV-1a returns its start value. The string forms give the same for
  // null, so a null and an empty text share one hash.
  EXPECT_EQ(FNV1a32("", 0), 0x811C9DC5u);
  EXPECT_EQ(FNV1a32("a", 1), 0xE40C292Cu);
  EXPECT_EQ(FNV1a32("foobar", 6), 0xBF9CF968u);
  EXPECT_EQ(FNV1a32String("foobar"), 0xBF9CF968u);
  EXPECT_EQ(FNV1a32String(nullptr), 0x811C9DC5u);
  EXPECT_EQ(FNV1a32String(""), 0x811C9DC5u);

  EXPECT_EQ(FNV1a32NoCaseString("foobar"), 0x9DE507A8u) << "hashes as FOOBAR";
  // The fold is to upper case, so a case-blind hash equals the plain hash of the upper-case text.
  // Values stored from either function depend on that direction.
  EXPECT_EQ(FNV1a32NoCaseString("fooBAR"), FNV1a32String("FOOBAR"));
  EXPECT_EQ(FNV1a32NoCaseString(nullptr), FNV1a32NoCaseString(""));
  EXPECT_EQ(FNV1a32NoCase("foobar", 3), FNV1a32String("FOO"));

  EXPECT_EQ(FNV1a64NoCase("", 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(FNV1a64NoCaseString(nullptr), 0xCBF29CE484222325ull);
  EXPECT_EQ(FNV1a64NoCaseString("foobar"), 0xED91FADFA4BBF528ull) << "FNV-1a 64 of FOOBAR";
  EXPECT_EQ(FNV1a64NoCaseString("FOOBAR"), 0xED91FADFA4BBF528ull);
  EXPECT_EQ(FNV1a64NoCase("FooBar\0x", 6), 0xED91FADFA4BBF528ull);
}

// Only a-z fold; every other byte, the six between Z and a and all bytes of
// 0x80 and above included, is hashed as it is.
TEST(HashTest, NoCaseHashesFoldOnlyLowerCaseAscii) {
  // Zero is left out because the string forms used below would take it as the end of the text.
  for (int byte = 1; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const char folded = (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : c;
    EXPECT_EQ(FNV1a32NoCase(&c, 1), FNV1a32(&folded, 1)) << "byte " << byte;
    const char upper[2] = {folded, 0};
    const char text[2] = {c, 0};
    EXPECT_EQ(FNV1a64NoCaseString(text), FNV1a64NoCaseString(upper)) << "byte " << byte;
  }
  // These two bytes differ by 0x20, just as 'a' and 'A' do, and so do '_' (0x5F) and 0x7F. A fold
  // that changed that bit without checking for a-z would make each pair collide.
  EXPECT_NE(FNV1a32NoCaseString("\xE9"), FNV1a32NoCaseString("\xC9")) << "no Latin-1 folding";
  EXPECT_NE(FNV1a32NoCaseString("_"), FNV1a32NoCaseString("\x7F"));
}

TEST(HashTest, ZlibChecksums) {
  // The length comes first here, while Adler32 takes the bytes first.
  EXPECT_EQ(CRC32(9, "123456789", 0), 0xCBF43926u);
  EXPECT_EQ(CRC32(5, "56789", CRC32(4, "1234", 0)), 0xCBF43926u) << "continues from the start value";
  EXPECT_EQ(CRC32(0, "x", 0x12345678), 0x12345678u) << "no bytes keep the start value";
  // Null gives 0 whatever the length and start value, so a null piece in a chain of calls drops
  // the running checksum. A zero length with a valid pointer keeps it.
  EXPECT_EQ(CRC32(5, nullptr, 0x12345678), 0u);
  EXPECT_EQ(CRC32(0, nullptr, 0xFFFFFFFF), 0u);

  // Low half: 97 + 98 + 99 = 294 = 0x126. High half, the sum of the running totals: 97 + 195 + 294
  // = 586 = 0x24A.
  EXPECT_EQ(Adler32("abc", 3), 0x024A0126u) << "from 0; the standard start of 1 gives 0x024D0127";
  EXPECT_EQ(Adler32("x", 0), 0u);
  EXPECT_EQ(Adler32(nullptr, 0), 0u) << "zlib itself answers 1 for a null buffer";
  EXPECT_EQ(Adler32(nullptr, 7), 0u);

  // Long enough for zlib's deferred modulo to matter.
  std::vector<uint8_t> bytes(100000);
  // These bytes add up to more than 12 million, far above Adler's modulus of 65521, so the sums
  // must be reduced along the way.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  EXPECT_EQ(Adler32(bytes.data(), bytes.size()), 0xF037980Eu);
  EXPECT_EQ(CRC32(bytes.size(), bytes.data(), 0), 0x92858800u);
}

TEST(HashTest, EqualityFunctors) {
  const StringEqual equal;
  const NoCaseStringEqual noCase;
  EXPECT_TRUE(equal("abc", "abc"));
  EXPECT_FALSE(equal("abc", "ABC"));
  EXPECT_FALSE(equal("abc", "abcd"));
  EXPECT_FALSE(equal(nullptr, "abc"));
  EXPECT_FALSE(equal("", nullptr));
  // Null equals nothing, not even another null, so a null key could not be found again in a hash
  // map using these functors.
  EXPECT_FALSE(equal(nullptr, nullptr));

  EXPECT_TRUE(noCase("Data\\File_1.TXT", "dATA\\fILE_1.txt"));
  EXPECT_TRUE(noCase("", ""));
  EXPECT_FALSE(noCase("abc", "abd"));
  EXPECT_FALSE(noCase("abc", "ab"));
  // '[' is 0x5B and '{' is 0x7B, again 0x20 apart.
  EXPECT_FALSE(noCase("[", "{")) << "only letters fold";
  EXPECT_FALSE(noCase("\xC9", "\xE9")) << "no Latin-1 folding";
  EXPECT_FALSE(noCase(nullptr, ""));
  EXPECT_FALSE(noCase(nullptr, nullptr));

  // The explicit length keeps the bytes after the NUL in the strings. Equality ignores them, so
  // the hash must stop at the NUL too: keys that compare equal have to hash alike.
  const std::string a("ab\0cd", 5), b("ab\0xy", 5);
  EXPECT_TRUE(StdStringEqual()(a, b)) << "compared up to the first NUL";
  EXPECT_EQ(StdStringHash()(a), FNV1a32("ab", 2));
  EXPECT_FALSE(StdStringEqual()(std::string("ab"), std::string("aB")));
}

TEST(HashTest, FunctorsServeAHashMap) {
  // The map stores only the pointers, so the key texts must outlive it. Lookups with differently
  // spelled literals succeed because the functors read the characters, not the addresses.
  std::unordered_map<const char*, int, NoCaseStringHash, NoCaseStringEqual> map;
  map["Data\\Levels\\Intro.xml"] = 1;
  map["SOUND\\music.ogg"] = 2;
  EXPECT_EQ(map.count("data\\LEVELS\\intro.XML"), 1u);
  EXPECT_EQ(map.at("sound\\MUSIC.OGG"), 2);
  EXPECT_EQ(map.count("sound_music.ogg"), 0u);

  std::unordered_map<const char*, int, StringHash, StringEqual> exact;
  exact["Intro"] = 1;
  EXPECT_EQ(exact.count("Intro"), 1u);
  EXPECT_EQ(exact.count("intro"), 0u);
}

TEST(HashTest, LessNoCaseOrdersAsStricmp) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Letters compare as lower case here, whereas the hashes fold to upper. This matters for the six
  // characters between 'Z' and 'a': folded upward, 'A' (0x41) would sort before '_' (0x5F) and
  // reverse the second row. Pairs that are false in both directions count as the same key.
  const Case kCases[] = {
      {"ABC", "abd", true},   {"abd", "ABC", false},
      {"_x", "Ax", true},     {"Ax", "_x", false},  // '_' (0x5F) sorts before 'a' (0x61)
      {"[", "a", true},       {"`", "A", true},     {"{", "a", false},
      {"abc", "ABC", false},  {"ABC", "abc", false},
      {"", "a", true},        {"a", "", false},     {"", "", false},
      {"abc", "ABCD", true},  {"ABCD", "abc", false},
      {"z", "\x80", true},    {"\x80", "z", false},  // bytes compare unsigned
      {"a\xE9", "A\xC9", false}, {"a\xC9", "A\xE9", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(LessNoCase::Compare(c.a, c.b), c.less) << '"' << c.a << "\" < \"" << c.b << '"';
    EXPECT_EQ(LessNoCase()(std::string(c.a), std::string(c.b)), c.less)
        << '"' << c.a << "\" < \"" << c.b << "\" as strings";
  }
  // A strict ordering must never put a value before itself; std::map relies on that.
  const std::string same = "Same";
  EXPECT_FALSE(LessNoCase()(same, same)) << "the same storage is not less";
  // Null orders like the empty text: not less than "", but less than "a".
  EXPECT_FALSE(LessNoCase::Compare(nullptr, ""));
  EXPECT_TRUE(LessNoCase::Compare(nullptr, "a"));

  std::map<std::string, int, LessNoCase> map;
  map["Zeta"] = 1;
  map["alpha"] = 2;
  map["_under"] = 3;
  // Assigning through an equivalent key replaces the value and keeps the key first inserted, so
  // the listing below still shows "alpha", now with 4.
  map["ALPHA"] = 4;  // the same key as "alpha"
  ASSERT_EQ(map.size(), 3u);
  std::vector<std::string> order;
  for (const auto& entry : map) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"_under", "alpha", "Zeta"}));
  EXPECT_EQ(map["alpha"], 4);
}

}  // namespace
