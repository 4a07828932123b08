// Deterministic generator of the archive format's fixed constants: every
// number the name hash and the cipher are built from (the 1280-word table,
// the seeds, the key-schedule constant and addend) and the keys of the two
// tables.
//
// These values were generated once and checked in as
// core/Source/Packages/Kavex/ZFileConstants.inc; every archive this system
// writes depends on them, so they never change. The generator stays in the
// repository so that anyone can see where they came from, and a test
// regenerates them and compares them with the ones the library is built with.
//
// Method: a SplitMix64 stream seeded with the 64-bit FNV-1a of kSeedPhrase;
// every 32-bit value is the high half of the next output. The table comes
// first (1280 words, each non-zero and distinct from all before it), then the
// scalars in the order of the struct below. Header-only, plain integer
// arithmetic: the same on every compiler and platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace KavexConstantsGen {

constexpr const char kSeedPhrase[] = "Tessaril Kavex archive format constants, revision 1";
constexpr int kTableWords = 1280;

struct Constants {
  uint32_t nameSeedA;      // starts h1 of every name hash (the hash of "")
  uint32_t nameSeedB;      // starts h2 of every name hash
  uint32_t cipherSeed;     // starts s of every cipher run
  uint32_t keySchedule;    // added in each step of the key schedule
  uint32_t addend;         // small addend of the name hash and cipher steps
  uint32_t hashTableKey;   // enciphers the hash table and the HET data
  uint32_t blockTableKey;  // enciphers the block table and the BET data
  uint32_t table[kTableWords];  // blocks 0-3: name hash types 0-3; block 4: cipher
};

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Next32() { return static_cast<uint32_t>(Next() >> 32); }

 private:
  uint64_t state_;
};

inline uint64_t SeedFromPhrase(const char* phrase) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char* p = phrase; *p != 0; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 0x100000001B3ull;
  }
  return h;
}

inline Constants Generate() {
  Constants c{};
  SplitMix64 rng(SeedFromPhrase(kSeedPhrase));
  for (int i = 0; i < kTableWords; ++i) {
    for (;;) {
      const uint32_t w = rng.Next32();
      bool fresh = w != 0;
      for (int j = 0; j < i && fresh; ++j) fresh = c.table[j] != w;
      if (fresh) {
        c.table[i] = w;
        break;
      }
    }
  }
  auto nonZero = [&rng]() {
    uint32_t w;
    do w = rng.Next32();
    while (w == 0);
    return w;
  };
  c.nameSeedA = nonZero();
  c.nameSeedB = nonZero();
  c.cipherSeed = nonZero();
  c.keySchedule = nonZero();
  c.addend = 3 + rng.Next32() % 250;  // small, as the hash step wants it
  c.hashTableKey = nonZero();
  do c.blockTableKey = nonZero();
  while (c.blockTableKey == c.hashTableKey);
  return c;
}

inline std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08Xu", v);
  return text;
}

/// The text of ZFileConstants.inc: constexpr definitions meant to be included
/// inside a namespace of the file that uses them.
inline std::string FormatInc(const Constants& c) {
  std::string out;
  out += "// The archive format's fixed constants. Generated once by\n";
  out += "// tools/kavex/KavexConstantsGen from the phrase \"";
  out += kSeedPhrase;
  out += "\";\n";
  out += "// do not edit and never regenerate with other values: every archive this\n";
  out += "// system writes depends on them.\n";
  out += "//\n";
  out += "//   name-hash seeds A and B   " + Hex(c.nameSeedA) + ", " + Hex(c.nameSeedB) + "\n";
  out += "//   cipher seed               " + Hex(c.cipherSeed) + "\n";
  out += "//   key-schedule constant     " + Hex(c.keySchedule) + "\n";
  out += "//   step addend               " + Hex(c.addend) + "\n";
  out += "//   hash-table key            " + Hex(c.hashTableKey) + "\n";
  out += "//   block-table key           " + Hex(c.blockTableKey) + "\n";
  out += "//\n";
  out += "// The table: blocks 0-3 (words 0-1023) serve name hash types 0-3, block 4\n";
  out += "// (words 1024-1279) the table cipher.\n\n";
  out += "constexpr uint32_t kNameSeedA = " + Hex(c.nameSeedA) + ";\n";
  out += "constexpr uint32_t kNameSeedB = " + Hex(c.nameSeedB) + ";\n";
  out += "constexpr uint32_t kCipherSeed = " + Hex(c.cipherSeed) + ";\n";
  out += "constexpr uint32_t kKeySchedule = " + Hex(c.keySchedule) + ";\n";
  out += "constexpr uint32_t kStepAddend = " + Hex(c.addend) + ";\n";
  out += "constexpr uint32_t kHashTableKey = " + Hex(c.hashTableKey) + ";\n";
  out += "constexpr uint32_t kBlockTableKey = " + Hex(c.blockTableKey) + ";\n\n";
  out += "alignas(64) constexpr uint32_t kCipherTable[1280] = {\n";
  for (int i = 0; i < kTableWords; i += 6) {
    out += "   ";
    for (int j = i; j < i + 6 && j < kTableWords; ++j) out += " " + Hex(c.table[j]) + ",";
    out += "\n";
  }
  out += "};\n";
  return out;
}

}  // namespace KavexConstantsGen
