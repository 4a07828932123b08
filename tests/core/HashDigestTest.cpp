// MD5 and SHA-1: the standards' own test vectors, the padding boundaries,
// incremental feeding in awkward piece sizes and context reuse.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Hash.h"

using namespace Tessaril::Hash;

namespace {

// High nibble first, so the text reads like a digest as it is usually written: byte 0xd4 gives 13
// and then 4, "d4". The digits are lower case because the expected values in the tables are
// compared as exact text.
std::string Hex(const uint8_t* digest, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// The one-call form of MD5, which the piecewise test also takes as its reference.
std::string MD5Hex(const void* bytes, size_t length) {
  uint8_t digest[16];
  ComputeMD5(digest, bytes, length);
  return Hex(digest, 16);
}

// A single Update between Init and Final, so no caller-made split of the input can affect the
// result.
std::string SHA1Hex(const void* bytes, size_t length) {
  SHA1Context context;
  context.Init();
  context.Update(bytes, length);
  uint8_t digest[20];
  context.Final(digest);
  return Hex(digest, 20);
}

// Bytes that differ from position to position, so a misplaced byte shows.
std::vector<uint8_t> Pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  // The value wraps modulo 256: positions 0, 1, 2 hold 7, 38, 69, and position 9 holds 286 - 256 =
  // 30. As 31 is odd, the sequence repeats only after 256 bytes, so neighbouring 64-byte blocks
  // differ. The stored digests below belong to exactly this formula; changing it invalidates them.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

// The text is measured with strlen, so a vector cannot contain a NUL.
struct TextVector {
  const char* text;
  const char* digest;
};

TEST(HashDigestTest, MD5MatchesTheRfc1321Suite) {
  const TextVector kSuite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const TextVector& v : kSuite) {
    EXPECT_EQ(MD5Hex(v.text, std::strlen(v.text)), v.digest) << '"' << v.text << '"';
    uint8_t digest[16];
    ComputeMD5String(digest, v.text);
    EXPECT_EQ(Hex(digest, 16), v.digest) << "string form of \"" << v.text << '"';
  }
  uint8_t digest[16];
  ComputeMD5String(digest, nullptr);
  EXPECT_EQ(Hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e") << "null digests like the empty text";
}

TEST(HashDigestTest, SHA1MatchesTheFips180Examples) {
  EXPECT_EQ(SHA1Hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(SHA1Hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 characters: with the 0x80 byte and the 8-byte length that makes 65, one more than a block
  // holds, so the padding runs into a second block.
  const char* kMessage448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(SHA1Hex(kMessage448, std::strlen(kMessage448)),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 1000000 is exactly 15625 blocks of 64, so nothing is left over and the padding fills a block
  // of its own.
  const std::string million(1000000, 'a');
  EXPECT_EQ(SHA1Hex(million.data(), million.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Lengths around the 56-byte point where the length no longer fits the last
// block, and around whole blocks. Reference digests from an independent tool.
TEST(HashDigestTest, PaddingBoundaries) {
  struct Vector {
    size_t length;
    const char* md5;
    const char* sha1;
  };
  // 55 + 1 + 8 = 64 still fits one block, while 56 needs two. 119 and 120 repeat that step one
  // block later, as 64 + 55 and 64 + 56. Each digest is that of Pattern(length).
  const Vector kVectors[] = {
      {55, "c9e512626618c9980ef21a96597af94c", "749bbefb28edc4638b28b2b9a9e03ab9a4032b90"},
      {56, "ecde7caa08e9f5657c863df107cac60a", "a5b6e9c29d201c774753ff8e7fb64931656f5e63"},
      {57, "b17b1a018dd6a4d1edda8aca15f17846", "eb0737bed5451790722b2df351829ce117e3d9dd"},
      {63, "2f0301069e1c40af7f6c8f843b1b13f2", "d1a454409359fc372b4d22b3cea6488d6ba1be00"},
      {64, "b6bf87c24b1bc334e2541387a92b981b", "39a0d8b645ad85f1f976731ed112ac9455e28b78"},
      {65, "f168246f08b6134d66bd2a10343fa9f1", "d0c96e18890114a14716e9686528d2e3fdba8d9e"},
      {119, "d5dc3d8264de3aa24dee105910ee27fe", "562ecf8a430f8e1056e3619bae33628e9a1d0a4e"},
      {120, "bcc139b3848923904860d1eefd6e5923", "353f6d2bf0e91aa91b74a2e0b3f297510f7d825f"},
      {127, "27670172396247fa5f68637f13f8933d", "bebc42d2d3d1e5fb8ad8895c2dcef2d68a6c279a"},
      {128, "3e85b70ffc8df5c735ecf2a8f14f1bee", "0060f2a7e34b6e4d459f560197ef93243732a400"},
      {129, "e45ecac9930fe93de302f98ba673ba36", "3a16082d1bf09b604907ec6908b9893ca3e937c0"},
      {1000, "2b1e78d5765de9e10495a01412a1cf22", "414475341017ec91703435a6f290324818f983e9"},
  };
  for (const Vector& v : kVectors) {
    const std::vector<uint8_t> bytes = Pattern(v.length);
    EXPECT_EQ(MD5Hex(bytes.data(), bytes.size()), v.md5) << v.length << " bytes";
    EXPECT_EQ(SHA1Hex(bytes.data(), bytes.size()), v.sha1) << v.length << " bytes";
  }
}

// ComputeSHA1Record is given no length, so the caller must supply all 296 bytes. The expected
// digest pins that size: four whole blocks and 40 bytes.
TEST(HashDigestTest, SHA1RecordIsTheDigestOf296Bytes) {
  const std::vector<uint8_t> record = Pattern(296);
  uint8_t digest[20];
  ComputeSHA1Record(digest, record.data());
  EXPECT_EQ(Hex(digest, 20), "959da9e5079d2860301fcfd6377467ce7e53d4e2");
}

// Feeding the same bytes in pieces of any size, from an unaligned start and
// with empty pieces in between, must give the one-call digest.
TEST(HashDigestTest, PiecewiseUpdateEqualsOneCall) {
  // The extra byte pays for the shifted start, leaving 100003 bytes to hash.
  const std::vector<uint8_t> storage = Pattern(100003 + 1);
  const uint8_t* bytes = storage.data() + 1;  // odd address
  const size_t length = storage.size() - 1;
  const std::string md5 = MD5Hex(bytes, length);
  const std::string sha1 = SHA1Hex(bytes, length);

  // The sizes cluster around 56 and 64, where padding and block handling change. None above 1
  // divides 100003, so each of those runs ends on a shorter piece.
  const size_t kPieces[] = {1, 3, 7, 13, 55, 56, 63, 64, 65, 127, 1000, 4099};
  for (size_t piece : kPieces) {
    MD5Context m;
    SHA1Context s;
    m.Init();
    s.Init();
    for (size_t at = 0; at < length; at += piece) {
      // Cuts the last piece to what is left: with pieces of 1000, the step at 100000 feeds 3
      // bytes.
      const size_t n = std::min(piece, length - at);
      m.Update(bytes + at, n);
      s.Update(bytes + at, n);
      // A null pointer with length 0 is valid input and must leave the running state as it was,
      // here after each piece.
      m.Update(nullptr, 0);
      s.Update(nullptr, 0);
    }
    uint8_t md[16], sd[20];
    m.Final(md);
    s.Final(sd);
    EXPECT_EQ(Hex(md, 16), md5) << "MD5 in pieces of " << piece;
    EXPECT_EQ(Hex(sd, 20), sha1) << "SHA-1 in pieces of " << piece;
  }

  // Growing piece sizes cross every position of the partial block.
  MD5Context m;
  SHA1Context s;
  m.Init();
  s.Init();
  for (size_t at = 0, piece = 0; at < length; at += piece, ++piece) {
    // The first pass feeds nothing, and later starts are 0, 1, 3, 6, 10 and so on. After the piece
    // of 446 bytes the position is 99681, so the next one is cut from 447 to 322. The loop header
    // adds the piece to the position before enlarging it; the other order would skip a byte each
    // time.
    piece = std::min(piece, length - at);
    m.Update(bytes + at, piece);
    s.Update(bytes + at, piece);
  }
  uint8_t md[16], sd[20];
  m.Final(md);
  s.Final(sd);
  EXPECT_EQ(Hex(md, 16), md5) << "MD5 in growing pieces";
  EXPECT_EQ(Hex(sd, 20), sha1) << "SHA-1 in growing pieces";
}

// The first message is 14 bytes, less than a block, so the second Init has to discard a partial
// block and a length count as well as the chaining values. Anything left over would change the
// known digests of "abc".
TEST(HashDigestTest, InitMakesAFinishedContextReusable) {
  MD5Context m;
  SHA1Context s;
  m.Init();
  s.Init();
  m.Update("something else", 14);
  s.Update("something else", 14);
  uint8_t md[16], sd[20];
  m.Final(md);
  s.Final(sd);

  m.Init();
  s.Init();
  m.Update("abc", 3);
  s.Update("abc", 3);
  m.Final(md);
  s.Final(sd);
  EXPECT_EQ(Hex(md, 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(sd, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
