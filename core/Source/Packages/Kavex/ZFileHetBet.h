// The extended tables of version-3 archives: the HET, an open-addressing
// table of one-byte name hashes whose slots hold BET indexes, and the BET, a
// bit-packed list of file records with a second name hash per file. A name
// is looked up by its 64-bit hash (ZFileHashNameJenkins): the top 8 bits
// pick and confirm the HET slot, the low 56 bits must equal the BET's name
// hash of the index stored there.
//
// Bit arrays are the on-disk form: bit n is bit (n mod 8) of byte n / 8 and a
// k-bit value at bit n is stored least significant bit first. The loaders
// take deciphered, decompressed table data (the layouts of ZFileFormat.h's
// neighbours) and refuse any table whose counts, widths and byte sizes do
// not agree with each other and with the bytes given, so that every later
// access stays inside the arrays; Find treats a stored index that is not a
// BET index as a miss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileFormat.h"

/// Width of the names' hash in the HET; the BET keeps the low 56 bits.
constexpr uint32_t ZFILE_HET_NAME_HASH_BITS = 64;
/// Names are hashed for the HET up to this many bytes.
constexpr size_t ZFILE_HET_NAME_MAX = 259;

/// 64-bit name hash of the extended tables: the name (at most 259 bytes)
/// with 'A'-'Z' folded to 'a'-'z' and '/' to '\', hashed by lookup3's
/// hashlittle2 seeded 2 (primary) and 1 (secondary); the secondary result is
/// the high word.
uint64_t ZFileHashNameJenkins(const char* name);

/// A bit array in the on-disk bit order.
class ZFileBitArray {
 public:
  ZFileBitArray() = default;
  ZFileBitArray(size_t bitCount, uint8_t fill) { Reset(bitCount, fill); }

  /// bitCount bits over (bitCount + 7) / 8 bytes of fill (0x00 or 0xFF).
  void Reset(size_t bitCount, uint8_t fill);
  /// Takes the bits from (bitCount + 7) / 8 bytes.
  void Assign(const uint8_t* bytes, size_t bitCount);

  size_t BitCount() const { return bits_; }
  size_t ByteCount() const { return (bits_ + 7) / 8; }
  const uint8_t* Data() const { return bytes_.data(); }

  /// The count-bit value (count 0-64) at bit; bit + count <= BitCount().
  uint64_t Get(size_t bit, unsigned count) const {
    if (count == 0) return 0;
    const uint8_t* p = bytes_.data() + bit / 8;
    const unsigned shift = bit % 8;
    uint64_t word;  // the slack behind the bytes makes this read safe
    std::memcpy(&word, p, 8);
    if (!kLittleEndian) word = __builtin_bswap64(word);
    uint64_t value = word >> shift;
    if (shift + count > 64) value |= uint64_t{p[8]} << (64 - shift);
    return count == 64 ? value : value & ((uint64_t{1} << count) - 1);
  }
  /// Stores the low count bits of value at bit; bit + count <= BitCount().
  void Set(size_t bit, unsigned count, uint64_t value);

 private:
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  static constexpr bool kLittleEndian = false;
#else
  static constexpr bool kLittleEndian = true;
#endif
  static constexpr size_t kSlack = 8;  // zero bytes behind the array: whole-word reads at any bit
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(kSlack, 0);
  size_t bits_ = 0;
};

class ZFileBetTable;

class ZFileHetTable {
 public:
  /// A table for up to maxFileCount files: maxFileCount × 100 / 75 slots,
  /// all free, indexes of the bit length of maxFileCount. A name hash width
  /// outside 8-64 (or no slot) gives a table that finds and takes nothing.
  ZFileHetTable(uint32_t maxFileCount, uint32_t nameHashBits);

  /// Reads HET table data; null when it is shorter than 32 bytes or than its
  /// stated size, has no slot, or states widths or byte sizes that do not
  /// agree with its counts.
  static std::unique_ptr<ZFileHetTable> Load(const uint8_t* data, size_t length);

  /// BET index of the name with this 64-bit hash, or -1.
  [[nodiscard]] int32_t Find(uint64_t nameHash, const ZFileBetTable& bet) const;
  [[nodiscard]] int32_t FindName(const char* name, const ZFileBetTable& bet) const;

  /// Puts a name in the first free slot of its probe, pointing at BET index
  /// betIndex, and stores its low hash bits in the BET. Fails for a name
  /// already present (or another with the same hash), a full table, an index
  /// the table cannot hold, or a BET whose name hash width does not match.
  [[nodiscard]] bool Insert(const char* name, uint32_t betIndex, ZFileBetTable& bet);
  [[nodiscard]] bool InsertHash(uint64_t nameHash, uint32_t betIndex, ZFileBetTable& bet);

  /// 32 + slot count + index array bytes.
  size_t GetSavedSize() const;
  /// Writes the table data; fails when capacity is below GetSavedSize().
  [[nodiscard]] bool SaveHashEntryTableToBuffer(uint8_t* buffer, size_t capacity) const;

  uint32_t MaxFileCount() const { return maxFileCount_; }
  uint32_t SlotCount() const { return slotCount_; }
  uint32_t NameHashBits() const { return nameHashBits_; }
  uint32_t IndexBits() const { return indexBits_; }
  uint32_t IndexBitsTotal() const { return indexBitsTotal_; }
  uint8_t HashByte(uint32_t slot) const { return hashBytes_[slot]; }
  /// The BET index stored in a slot (meaningful where the hash byte is not 0).
  uint64_t SlotIndex(uint32_t slot) const { return index_.Get(size_t{slot} * indexBitsTotal_, indexBits_); }

 private:
  ZFileHetTable() = default;
  bool Usable(const ZFileBetTable& bet) const;

  uint32_t indexBitsTotal_ = 0;  // bits per slot in the index array
  uint32_t indexBitsExtra_ = 0;  // unused bits per slot (0)
  uint32_t indexBits_ = 0;       // bits of the index actually used
  std::vector<uint8_t> hashBytes_;  // one byte per slot: top 8 hash bits; 0 = free
  ZFileBitArray index_;          // slot count × total index bits, all ones when made
  uint32_t maxFileCount_ = 0;    // files the table was made for
  uint32_t slotCount_ = 0;       // maxFileCount × 100 / 75
  uint32_t nameHashBits_ = 0;    // width of the name hash (64 here)
  uint64_t andMask_ = 0;         // (1 << width) - 1
  uint64_t orMask_ = 0;          // 1 << (width - 1): a stored byte is never 0
};

class ZFileBetTable {
 public:
  /// Field order of an entry and of the stated bit indexes and counts.
  enum Field { kPosition, kFileSize, kStoredSize, kFlagIndex, kSpare, kFieldCount };

  /// An empty table for fileCount files (no fields, no flag values, no name
  /// hashes), with the per-file arrays archiveFlags asks for (ZFILE_OPEN_KEEP_).
  ZFileBetTable(uint32_t fileCount, uint32_t archiveFlags);

  /// Builds the table from block records: each field as wide as its largest
  /// value, the distinct flag values in order of first use, a flag index only
  /// with two values or more. Null when an entry cannot be stored.
  static std::unique_ptr<ZFileBetTable> Build(const ZFileBlockRecord* records, uint32_t count,
                                              uint32_t archiveFlags);

  /// Reads BET table data; null when it is 75 bytes or shorter or shorter
  /// than its stated size, or states widths or byte sizes that do not agree
  /// with its counts.
  static std::unique_ptr<ZFileBetTable> Load(const uint8_t* data, size_t length, uint32_t archiveFlags);

  /// Name hash width to go with a HET of hetNameHashBits: that minus 8 (56
  /// for 64). Makes the name hash array anew, zero-filled.
  void SetHashBits(uint32_t hetNameHashBits);

  /// Position, sizes, flags and (when kept) mark of entry index; the rest of
  /// the record zero. False for an index out of range or a flag index that
  /// names no flag value.
  [[nodiscard]] bool GetEntry(uint32_t index, ZFileBlockRecord* record) const;
  /// Stores position, sizes, flags and (when kept) mark. False for an index
  /// out of range, a value wider than its field or flags not in the table.
  [[nodiscard]] bool SetEntry(uint32_t index, const ZFileBlockRecord& record);
  /// GetEntry plus the CRC32, MD5, file time and delta bit the table keeps.
  [[nodiscard]] bool GetRecord(uint32_t index, ZFileBlockRecord* record) const;

  /// The low name hash bits of entry index (below FileCount()).
  uint64_t NameHash(uint32_t index) const {
    return nameHashes_.Get(size_t{index} * nameHashBitsTotal_, nameHashBits_);
  }
  void SetNameHash(uint32_t index, uint64_t value);

  // Per-file values kept as the archive flags asked; without the array a
  // setter does nothing. index below FileCount().
  void SetCrc32(uint32_t index, uint32_t crc32);
  void SetFileTime(uint32_t index, uint64_t fileTime);
  void SetMD5(uint32_t index, const uint8_t md5[16]);
  void SetDelta(uint32_t index, bool delta);
  void ClearMark(uint32_t index);
  bool KeepsMarks() const { return marks_.BitCount() != 0; }

  /// 76 + 4 × flag count + file table bytes + name hash bytes.
  size_t GetSavedSize() const;
  /// Writes the table data (the archive flags at offset 8); fails when
  /// capacity is below GetSavedSize().
  [[nodiscard]] bool SaveBlockTableToBuffer(uint8_t* buffer, size_t capacity) const;

  uint32_t FileCount() const { return fileCount_; }
  uint32_t ArchiveFlags() const { return archiveFlags_; }
  uint32_t EntryBits() const { return entryBits_; }
  uint32_t FieldBitIndex(Field f) const { return bitIndex_[f]; }
  uint32_t FieldBitCount(Field f) const { return bitCount_[f]; }
  const std::vector<uint32_t>& FlagValues() const { return flagValues_; }
  uint32_t NameHashBits() const { return nameHashBits_; }
  uint32_t NameHashBitsTotal() const { return nameHashBitsTotal_; }

 private:
  std::vector<uint32_t> flagValues_;  // distinct file flags, in order of first use
  uint32_t entryBits_ = 0;            // bits per file table entry (sum of the counts)
  uint32_t bitIndex_[kFieldCount] = {};  // bit of each field in an entry
  uint32_t bitCount_[kFieldCount] = {};  // bits of each field
  uint32_t nameHashBitsTotal_ = 0;    // bits per name hash array entry
  uint32_t nameHashBitsExtra_ = 0;    // unused bits per entry (0)
  uint32_t nameHashBits_ = 0;         // bits of the name hash (56)
  ZFileBitArray nameHashes_;          // fileCount × total name hash bits
  ZFileBitArray marks_;               // one bit per file (ZFILE_OPEN_KEEP_MARK)
  ZFileBitArray fileTable_;           // fileCount × entry bits
  uint32_t fileCount_ = 0;
  std::vector<uint64_t> fileTimes_;   // ZFILE_OPEN_KEEP_FILETIME
  std::vector<uint32_t> crc32s_;      // ZFILE_OPEN_KEEP_CRC32
  std::vector<uint8_t> md5s_;         // 16 bytes per file, ZFILE_OPEN_KEEP_MD5
  ZFileBitArray deltas_;              // ZFILE_OPEN_KEEP_DELTA
  uint32_t archiveFlags_ = 0;         // the archive's open flags at construction
};
