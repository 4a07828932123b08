// The four-type name hash, the table cipher and the classic hash table's
// search, free-slot probe, rebuild and sizing rules.
//
// The name hash runs on every file lookup: one pass over the name through a
// 256-entry fold table and one block of the cipher table, no allocation.
// A lookup computes the start slot and the two stored hashes in one pass
// before it reads the table; the read of the start slot (a cache miss in a
// large table) is most of its time.
#include "Tessaril/Kavex/ZFileHash.h"

#include <algorithm>
#include <array>

#include "ZFileBytes.h"

using System_Kavex::Bytes::Load32;
using System_Kavex::Bytes::Store32;

namespace {

#include "ZFileConstants.inc"

static_assert(sizeof(kCipherTable) / sizeof(kCipherTable[0]) == ZFILE_CIPHER_TABLE_WORDS, "cipher table size");

constexpr uint32_t kCipherBlock = 1024;  // words of block 4, the cipher's

// Identity except 'a'-'z' to 'A'-'Z' and '/' to '\'.
constexpr std::array<uint8_t, 256> MakeFoldTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 'A');
  t['/'] = '\\';
  return t;
}
constexpr std::array<uint8_t, 256> kFold = MakeFoldTable();

inline const unsigned char* Bytes(const char* name) {
  return reinterpret_cast<const unsigned char*>(name != nullptr ? name : "");
}

// Hash types 1 and 2 in one pass.
inline void HashNamePair(const char* name, uint32_t* hashA, uint32_t* hashB) {
  const uint32_t* blockA = kCipherTable + 256 * ZFILE_HASH_NAME_A;
  const uint32_t* blockB = kCipherTable + 256 * ZFILE_HASH_NAME_B;
  uint32_t a1 = kNameSeedA, a2 = kNameSeedB;
  uint32_t b1 = kNameSeedA, b2 = kNameSeedB;
  for (const unsigned char* p = Bytes(name); *p != 0; ++p) {
    const uint32_t c = kFold[*p];
    a1 = blockA[c] ^ (a1 + a2);
    a2 = c + a1 + a2 + (a2 << 5) + kStepAddend;
    b1 = blockB[c] ^ (b1 + b2);
    b2 = c + b1 + b2 + (b2 << 5) + kStepAddend;
  }
  *hashA = a1;
  *hashB = b1;
}

// Hash types 0, 1 and 2 in one pass: the three chains are independent, so
// together they take about the time of one.
inline void HashNameTriple(const char* name, uint32_t* index, uint32_t* hashA, uint32_t* hashB) {
  const uint32_t* block0 = kCipherTable + 256 * ZFILE_HASH_TABLE_INDEX;
  const uint32_t* blockA = kCipherTable + 256 * ZFILE_HASH_NAME_A;
  const uint32_t* blockB = kCipherTable + 256 * ZFILE_HASH_NAME_B;
  uint32_t i1 = kNameSeedA, i2 = kNameSeedB;
  uint32_t a1 = kNameSeedA, a2 = kNameSeedB;
  uint32_t b1 = kNameSeedA, b2 = kNameSeedB;
  for (const unsigned char* p = Bytes(name); *p != 0; ++p) {
    const uint32_t c = kFold[*p];
    i1 = block0[c] ^ (i1 + i2);
    i2 = c + i1 + i2 + (i2 << 5) + kStepAddend;
    a1 = blockA[c] ^ (a1 + a2);
    a2 = c + a1 + a2 + (a2 << 5) + kStepAddend;
    b1 = blockB[c] ^ (b1 + b2);
    b2 = c + b1 + b2 + (b2 << 5) + kStepAddend;
  }
  *index = i1;
  *hashA = a1;
  *hashB = b1;
}

}  // namespace

const uint32_t ZFILE_HASH_TABLE_KEY = kHashTableKey;
const uint32_t ZFILE_BLOCK_TABLE_KEY = kBlockTableKey;

const ZFileFormatConstants& ZFileGetFormatConstants() {
  static const ZFileFormatConstants constants = {kNameSeedA, kNameSeedB,    kCipherSeed,   kKeySchedule,
                                                 kStepAddend, kHashTableKey, kBlockTableKey, kCipherTable};
  return constants;
}

uint32_t ZFileHashName(const char* name, uint32_t type) {
  const uint32_t* block = kCipherTable + 256 * (type & 3);
  uint32_t h1 = kNameSeedA, h2 = kNameSeedB;
  for (const unsigned char* p = Bytes(name); *p != 0; ++p) {
    const uint32_t c = kFold[*p];
    h1 = block[c] ^ (h1 + h2);
    h2 = c + h1 + h2 + (h2 << 5) + kStepAddend;
  }
  return h1;
}

uint64_t ZFileHashNamePair(const char* name) {
  uint32_t a, b;
  HashNamePair(name, &a, &b);
  return uint64_t{b} << 32 | a;
}

// The key schedule and the running sum s depend on the plain words, so a
// change in one word changes every stored word after it.
void ZFileEncryptTable(void* buffer, size_t length, uint32_t key) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t s = kCipherSeed;
  for (size_t n = length / 4; n != 0; --n, p += 4) {
    s += kCipherTable[kCipherBlock + (key & 0xFF)];
    const uint32_t plain = Load32(p);
    Store32(p, plain ^ (s + key));
    key = ((~key << 21) + kKeySchedule) | (key >> 11);
    s = plain + s + (s << 5) + kStepAddend;
  }
}

void ZFileDecryptTable(void* buffer, size_t length, uint32_t key) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t s = kCipherSeed;
  for (size_t n = length / 4; n != 0; --n, p += 4) {
    s += kCipherTable[kCipherBlock + (key & 0xFF)];
    const uint32_t plain = Load32(p) ^ (s + key);
    Store32(p, plain);
    key = ((~key << 21) + kKeySchedule) | (key >> 11);
    s = plain + s + (s << 5) + kStepAddend;
  }
}

int32_t ZFileFindHashEntry(const char* name, const ZFileHashEntry* table, uint32_t count, uint16_t locale,
                           uint8_t platform, bool allowFallback) {
  if (table == nullptr || !ZFileIsPowerOfTwo(count) || count > 0x80000000u) return -1;
  return ZFileFindHashEntryHashed(ZFileHashNameForTable(name), table, count, locale, platform, allowFallback);
}

ZFileNameHash ZFileHashNameForTable(const char* name) {
  ZFileNameHash hash;
  HashNameTriple(name, &hash.index, &hash.hashA, &hash.hashB);
  return hash;
}

int32_t ZFileFindHashEntryHashed(const ZFileNameHash& hash, const ZFileHashEntry* table, uint32_t count,
                                 uint16_t locale, uint8_t platform, bool allowFallback) {
  // Indexes are returned as int32_t, so tables stop at 2^31 entries.
  if (table == nullptr || !ZFileIsPowerOfTwo(count) || count > 0x80000000u) return -1;
  const uint32_t mask = count - 1;
  const uint32_t hashA = hash.hashA, hashB = hash.hashB;
  const uint32_t start = hash.index & mask;
  int32_t best = -1;
  uint32_t i = start;
  do {
    const ZFileHashEntry& e = table[i];
    if (e.blockIndex == ZFILE_HASH_ENTRY_EMPTY) break;
    if (e.nameHash1 == hashA && e.nameHash2 == hashB && e.blockIndex != ZFILE_HASH_ENTRY_DELETED) {
      if (e.locale == locale && e.platform == platform) return static_cast<int32_t>(i);
      if (allowFallback && (e.locale == 0 || e.locale == locale) && (e.platform == 0 || e.platform == platform))
        best = static_cast<int32_t>(i);
    }
    i = (i + 1) & mask;
  } while (i != start);
  return best;
}

int32_t ZFileFindFreeHashEntry(const char* name, const ZFileHashEntry* table, uint32_t count) {
  if (table == nullptr || !ZFileIsPowerOfTwo(count) || count > 0x80000000u) return -1;
  const uint32_t mask = count - 1;
  const uint32_t start = ZFileHashName(name, ZFILE_HASH_TABLE_INDEX) & mask;
  uint32_t i = start;
  do {
    if (table[i].blockIndex >= ZFILE_HASH_ENTRY_DELETED) return static_cast<int32_t>(i);
    i = (i + 1) & mask;
  } while (i != start);
  return -1;
}

bool ZFileRebuildHashTable(std::vector<ZFileHashEntry>* table, uint32_t newCount, const char* const* names,
                           size_t nameCount) {
  if (!ZFileIsPowerOfTwo(newCount)) return false;
  struct Known {
    uint32_t hashA, hashB;  // name hashes 1 and 2
    const char* name;
  };
  std::vector<Known> known(nameCount);
  for (size_t i = 0; i < nameCount; ++i) {
    known[i].name = names[i];
    HashNamePair(names[i], &known[i].hashA, &known[i].hashB);
  }
  auto less = [](const Known& x, const Known& y) {
    return x.hashA != y.hashA ? x.hashA < y.hashA : x.hashB < y.hashB;
  };
  std::sort(known.begin(), known.end(), less);

  ZFileHashEntry empty;
  empty.nameHash1 = empty.nameHash2 = 0xFFFFFFFFu;
  empty.locale = 0xFFFF;
  empty.platform = empty.reserved = 0xFF;
  empty.blockIndex = ZFILE_HASH_ENTRY_EMPTY;
  std::vector<ZFileHashEntry> fresh(newCount, empty);
  const uint32_t mask = newCount - 1;
  for (const ZFileHashEntry& e : *table) {
    if (e.blockIndex >= ZFILE_HASH_ENTRY_DELETED) continue;
    const Known key{e.nameHash1, e.nameHash2, nullptr};
    const auto found = std::lower_bound(known.begin(), known.end(), key, less);
    if (found == known.end() || found->hashA != e.nameHash1 || found->hashB != e.nameHash2) return false;
    const uint32_t start = ZFileHashName(found->name, ZFILE_HASH_TABLE_INDEX) & mask;
    uint32_t i = start;
    while (fresh[i].blockIndex < ZFILE_HASH_ENTRY_DELETED) {
      i = (i + 1) & mask;
      if (i == start) return false;
    }
    fresh[i] = e;
  }
  table->swap(fresh);
  return true;
}

uint32_t ZFileComputeHashTableSize(uint32_t blockCount) {
  if (blockCount >= 0x8000 && blockCount <= 0xFFFF) return 0x10000;
  const uint64_t wanted = uint64_t{blockCount} * 4 / 3;
  uint64_t size = 4;
  while (size < wanted) size <<= 1;
  return size > 0x80000000u ? 0 : static_cast<uint32_t>(size);
}

uint32_t ZFileGrowHashTableSize(uint32_t count) {
  if (count < 32769) return 0x10000;
  return count > 0x40000000u ? 0 : count * 2;
}
