// Name hashing, the table cipher and the classic hash table of an archive.
//
// Names are never stored: a hash entry keeps name hashes 1 and 2 and sits at
// (or probing forward from) the slot given by hash type 0; hash type 3 is the
// base of a file's cipher key. Before hashing, every byte is folded: 'a'-'z'
// become 'A'-'Z' and '/' becomes '\', bytes 0x80-0xFF stay as they are, so
// "data/Readme.txt" and "DATA\README.TXT" are one name.
//
// The cipher table, the seeds, the key-schedule constant, the step addend and
// the two table keys are fixed constants of the format, generated once by
// tools/kavex/KavexConstantsGen and checked in (ZFileConstants.inc):
//   name-hash seeds A and B   0xD8B2F7DB, 0x0FB30B11
//   cipher seed               0x0BF23198
//   key-schedule constant     0xE19E45BA
//   step addend               0x00000013
//   hash-table key            0x131714ED  (hash table, HET data)
//   block-table key           0x132F6637  (block table, BET data)
// Archives written with other values cannot be read, and the other way round.
//
// Everything here is a pure function over buffers and allocation-free,
// except the rebuild, which makes the new table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Tessaril/Kavex/ZFileFormat.h"

/// The four name hash types.
enum ZFileHashType : uint32_t {
  ZFILE_HASH_TABLE_INDEX = 0,  // start slot in the hash table (masked with count - 1)
  ZFILE_HASH_NAME_A = 1,       // name hash 1 of the entry
  ZFILE_HASH_NAME_B = 2,       // name hash 2 of the entry
  ZFILE_HASH_FILE_KEY = 3,     // base of a file's cipher key
};

constexpr size_t ZFILE_CIPHER_TABLE_WORDS = 1280;

/// Enciphers the hash table and the HET table data.
extern const uint32_t ZFILE_HASH_TABLE_KEY;
/// Enciphers the block table and the BET table data.
extern const uint32_t ZFILE_BLOCK_TABLE_KEY;

/// The format's fixed constants, for tests and tools.
struct ZFileFormatConstants {
  uint32_t nameSeedA;     // starts h1 of every name hash
  uint32_t nameSeedB;     // starts h2 of every name hash
  uint32_t cipherSeed;    // starts s of every cipher run
  uint32_t keySchedule;   // added in each key-schedule step
  uint32_t addend;        // added in each name-hash and cipher step
  uint32_t hashTableKey;  // ZFILE_HASH_TABLE_KEY
  uint32_t blockTableKey; // ZFILE_BLOCK_TABLE_KEY
  const uint32_t* cipherTable;  // ZFILE_CIPHER_TABLE_WORDS words
};
const ZFileFormatConstants& ZFileGetFormatConstants();

/// Hash of a zero-terminated name; type is one of ZFileHashType (masked to 0-3).
/// The empty name hashes to seed A for every type.
uint32_t ZFileHashName(const char* name, uint32_t type);
/// Hash types 1 (low word) and 2 (high word) of a name in one pass.
uint64_t ZFileHashNamePair(const char* name);

/// Enciphers in place, a little-endian 32-bit word at a time; a tail of 1 to
/// 3 bytes, which makes no whole word, is left as it is.
void ZFileEncryptTable(void* buffer, size_t length, uint32_t key);
void ZFileDecryptTable(void* buffer, size_t length, uint32_t key);

/// Finds a name in a hash table of count entries (a power of two up to 2^31,
/// as indexes are int32_t; any other count finds nothing). An entry whose locale and platform are exactly the
/// given ones wins at once; with allowFallback, the last matching entry
/// whose locale is 0 or locale and whose platform is 0 or platform is taken
/// otherwise. Deleted entries are passed over; an empty entry ends the probe.
/// Returns the entry's index, or -1.
[[nodiscard]] int32_t ZFileFindHashEntry(const char* name, const ZFileHashEntry* table, uint32_t count,
                                         uint16_t locale, uint8_t platform, bool allowFallback);

/// The three hashes a hash-table probe compares, computed once: a lookup
/// makes them before it takes the archive's lock.
struct ZFileNameHash {
  uint32_t index;
  uint32_t hashA;
  uint32_t hashB;
};
[[nodiscard]] ZFileNameHash ZFileHashNameForTable(const char* name);
/// ZFileFindHashEntry of the name whose hashes these are.
[[nodiscard]] int32_t ZFileFindHashEntryHashed(const ZFileNameHash& hash, const ZFileHashEntry* table,
                                               uint32_t count, uint16_t locale, uint8_t platform, bool allowFallback);

/// The first empty or deleted entry probing from the name's start slot
/// through all count entries, or -1 when the table is full.
[[nodiscard]] int32_t ZFileFindFreeHashEntry(const char* name, const ZFileHashEntry* table, uint32_t count);

/// Rebuilds *table at newCount entries (a power of two), placing every used
/// entry (locale, platform and block index kept) by the name among names that
/// has its two name hashes; deleted entries disappear. Fails, leaving *table
/// as it was, when newCount is not a power of two, an entry's name is not
/// among names, or the entries do not fit.
[[nodiscard]] bool ZFileRebuildHashTable(std::vector<ZFileHashEntry>* table, uint32_t newCount,
                                         const char* const* names, size_t nameCount);

/// Hash table entries for c block entries at write-back: 65536 for
/// 0x8000 <= c <= 0xFFFF, otherwise the smallest power of two, at least 4,
/// not below floor(4c / 3). 0 when that is above 2^31 entries.
uint32_t ZFileComputeHashTableSize(uint32_t blockCount);

/// Size to grow a full table of count entries to: 65536 below 32769
/// entries, else twice the count (0 when that is above 2^31 entries).
uint32_t ZFileGrowHashTableSize(uint32_t count);
/// Growing to this many entries or more is reported as a warning.
constexpr uint32_t ZFILE_HASH_TABLE_WARN_COUNT = 1u << 20;
