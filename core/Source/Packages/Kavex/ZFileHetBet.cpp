// The HET and BET tables: the 64-bit name hash, the bit array, building,
// searching, saving and loading.
//
// The loaders are the guard for everything else here: a loaded table is
// accepted only when its widths are at most 64 bits, its stated totals are
// the sums of their parts and every array has exactly the bytes its counts
// need, so Find, GetEntry and NameHash never read outside the arrays.
#include "ZFileHetBet.h"

#include <algorithm>
#include <limits>

#include "Tessaril/Hash.h"
#include "ZFileBytes.h"

using System_Kavex::Bytes::Load32;
using System_Kavex::Bytes::Load64;
using System_Kavex::Bytes::Store32;
using System_Kavex::Bytes::Store64;

namespace {

// Eight 32-bit words, at offsets 0 to 28 in SaveHashEntryTableToBuffer; the hash bytes start right
// after them.
constexpr size_t kHetHeaderSize = 32;
// Nineteen 32-bit words: four leading ones, five field offsets from byte 16, five field widths
// from byte 36, and five closing words from byte 56 to 75. A sixth field would make the two arrays
// overlap.
constexpr size_t kBetHeaderSize = 76;

// Bits needed to hold v: 255 gives 8, 256 gives 9. Zero gives 0, so a column in which all values
// are 0 takes no room in an entry.
uint32_t BitLength(uint64_t v) {
  uint32_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// The test for 64 comes first because shifting a 64-bit value by 64 is undefined. With 0 bits only
// the value 0 fits.
bool Fits(uint64_t value, uint32_t bits) { return bits >= 64 || (value >> bits) == 0; }

}  // namespace

// Folds to lower case, where ZFileHashName folds to upper, so the two hashes can't share a folded
// name. Null hashes like an empty name. Bytes past ZFILE_HET_NAME_MAX are ignored, so two names
// that differ only after that point get the same hash. The buffer has no terminator; the hash goes
// by the length n.
uint64_t ZFileHashNameJenkins(const char* name) {
  char folded[ZFILE_HET_NAME_MAX + 1];
  size_t n = 0;
  for (const char* p = name != nullptr ? name : ""; *p != 0 && n < ZFILE_HET_NAME_MAX; ++p, ++n) {
    const char c = *p;
    folded[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c == '/' ? '\\' : c;
  }
  // These are seeds on the way in and the two hash halves on the way out. Other seeds would give
  // hashes that no longer match those in saved tables.
  uint32_t primary = 2, secondary = 1;
  Tessaril::Hash::HashLittle2(folded, n, &primary, &secondary);
  return uint64_t{secondary} << 32 | primary;
}

// ---------------------------------------------------------------------------
// ZFileBitArray

void ZFileBitArray::Reset(size_t bitCount, uint8_t fill) {
  bits_ = bitCount;
  // The kSlack bytes lie past the counted ones because Set loads and stores eight bytes at a time,
  // and sometimes a ninth, even for a field in the last byte. They stay 0 whatever the fill, and
  // are not part of what gets saved.
  bytes_.assign(ByteCount() + kSlack, 0);
  std::fill(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(ByteCount()), fill);
}

void ZFileBitArray::Assign(const uint8_t* bytes, size_t bitCount) {
  bits_ = bitCount;
  bytes_.assign(ByteCount() + kSlack, 0);
  if (ByteCount() != 0) std::memcpy(bytes_.data(), bytes, ByteCount());
}

// Overwrites count bits from position bit and leaves the neighbours as they were. There is no
// range check: count must be at most 64 and the field must lie inside the array, which the callers
// ensure by checking their index first.
void ZFileBitArray::Set(size_t bit, unsigned count, uint64_t value) {
  if (count == 0) return;
  uint8_t* p = bytes_.data() + bit / 8;
  const unsigned shift = bit % 8;
  const uint64_t mask = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  // Without this, surplus high bits of value would spill into the next field.
  value &= mask;
  uint64_t word = Load64(p);
  word = (word & ~(mask << shift)) | value << shift;
  Store64(p, word);
  // Example: bit 13 with count 62 starts in byte 1 at shift 5, and 5 + 62 = 67 leaves rest = 3.
  // The word takes the low 59 bits, and value >> 59 supplies the last three. A shift of 0 can't
  // get here, so 64 - shift stays below 64.
  if (shift + count > 64) {
    // The top bits that did not fit the word go into the ninth byte.
    const unsigned rest = shift + count - 64;
    const uint8_t restMask = static_cast<uint8_t>((1u << rest) - 1);
    p[8] = static_cast<uint8_t>((p[8] & ~restMask) | (static_cast<uint8_t>(value >> (64 - shift)) & restMask));
  }
}

// ---------------------------------------------------------------------------
// ZFileHetTable

ZFileHetTable::ZFileHetTable(uint32_t maxFileCount, uint32_t nameHashBits) {
  maxFileCount_ = maxFileCount;
  // Aims at a table three quarters full: 3 files get 4 slots, 300 get 400. The division rounds
  // down, so 1 file gets a single slot and 0 files none. Load recomputes the same formula and
  // rejects a different slot count.
  const uint64_t slots = uint64_t{maxFileCount} * 100 / 75;
  nameHashBits_ = nameHashBits;
  const bool usable = nameHashBits >= 8 && nameHashBits <= 64 && slots <= std::numeric_limits<uint32_t>::max();
  // Unusable parameters are not reported here; they leave a table with no slots, which Usable
  // turns down, so that InsertHash and Find refuse before they take a remainder by slotCount_.
  slotCount_ = usable ? static_cast<uint32_t>(slots) : 0;
  if (usable) {
    andMask_ = nameHashBits == 64 ? ~uint64_t{0} : (uint64_t{1} << nameHashBits) - 1;
    // Forces the highest bit of each hash on. The byte kept per slot is then 0x80 to 0xFF, which
    // frees 0 to mean an empty slot.
    orMask_ = uint64_t{1} << (nameHashBits - 1);
  }
  indexBits_ = BitLength(maxFileCount);
  indexBitsExtra_ = 0;
  indexBitsTotal_ = indexBits_ + indexBitsExtra_;
  hashBytes_.assign(slotCount_, 0);
  index_.Reset(size_t{slotCount_} * indexBitsTotal_, 0xFF);
}

// The hash is split between the tables: its top 8 bits are in the HET, the rest in the BET. A
// 64-bit hash therefore needs a BET with 56 hash bits, so SetHashBits has to run on the BET before
// the first insert or search.
bool ZFileHetTable::Usable(const ZFileBetTable& bet) const {
  return slotCount_ != 0 && bet.NameHashBits() == nameHashBits_ - 8;
}

bool ZFileHetTable::Insert(const char* name, uint32_t betIndex, ZFileBetTable& bet) {
  return InsertHash(ZFileHashNameJenkins(name), betIndex, bet);
}

// Adds the file to both tables. It returns false, with neither table changed, for an index outside
// the BET or too wide for the index field, for a hash already present, and when the slots are
// full. Both writes wait until the probe has ended.
bool ZFileHetTable::InsertHash(uint64_t nameHash, uint32_t betIndex, ZFileBetTable& bet) {
  if (!Usable(bet) || betIndex >= bet.FileCount() || !Fits(betIndex, indexBits_)) return false;
  // Example with 16 hash bits and the hash 0x1234: v becomes 0x9234, top 0x92 and rest 0x34. With
  // 4 slots the probe starts at 37428 % 4 = 0. Find has to derive these values in the same way.
  const uint64_t v = (nameHash & andMask_) | orMask_;
  const uint8_t top = static_cast<uint8_t>(v >> (nameHashBits_ - 8));
  const uint64_t rest = v & (andMask_ >> 8);
  const uint32_t start = static_cast<uint32_t>(v % slotCount_);
  uint32_t slot = start;
  while (hashBytes_[slot] != 0) {
    // The slot's byte is a cheap first filter; only when it agrees is the BET asked for the
    // remaining bits.
    if (hashBytes_[slot] == top) {
      const uint64_t stored = SlotIndex(slot);
      if (stored < bet.FileCount() && bet.NameHash(static_cast<uint32_t>(stored)) == rest) return false;
    }
    slot = slot + 1 == slotCount_ ? 0 : slot + 1;
    if (slot == start) return false;
  }
  // Slots are indexBitsTotal_ bits apart but only indexBits_ of them are written, so extra bits
  // keep their fill.
  index_.Set(size_t{slot} * indexBitsTotal_, indexBits_, betIndex);
  hashBytes_[slot] = top;
  bet.SetNameHash(betIndex, rest);
  return true;
}

// Returns the BET index of the file, or -1. It compares hashes only, never names, so two names
// with equal masked hashes can't be told apart here.
int32_t ZFileHetTable::Find(uint64_t nameHash, const ZFileBetTable& bet) const {
  if (!Usable(bet)) return -1;
  const uint64_t v = (nameHash & andMask_) | orMask_;
  const uint8_t top = static_cast<uint8_t>(v >> (nameHashBits_ - 8));
  const uint64_t rest = v & (andMask_ >> 8);
  const uint32_t start = static_cast<uint32_t>(v % slotCount_);
  uint32_t slot = start;
  do {
    const uint8_t byte = hashBytes_[slot];
    // InsertHash takes the first empty slot on the probe path, so an empty slot proves that the
    // hash is absent. Zeroing a used slot would hide entries placed beyond it.
    if (byte == 0) break;
    if (byte == top) {
      // An index that is not a BET entry (a damaged table) is no match.
      const uint64_t stored = SlotIndex(slot);
      // Indexes above the int32_t maximum count as no match, since the result could not carry
      // them.
      if (stored < bet.FileCount() && stored <= uint64_t{std::numeric_limits<int32_t>::max()} &&
          bet.NameHash(static_cast<uint32_t>(stored)) == rest)
        return static_cast<int32_t>(stored);
    }
    slot = slot + 1 == slotCount_ ? 0 : slot + 1;
  } while (slot != start);
  return -1;
}

int32_t ZFileHetTable::FindName(const char* name, const ZFileBetTable& bet) const {
  return Find(ZFileHashNameJenkins(name), bet);
}

size_t ZFileHetTable::GetSavedSize() const { return kHetHeaderSize + hashBytes_.size() + index_.ByteCount(); }

// Writes the header, one byte per slot, then the packed indexes, which is the layout Load expects.
// The total must fit the 32-bit size word; both checks come before the first write, so a refusal
// leaves the buffer untouched.
bool ZFileHetTable::SaveHashEntryTableToBuffer(uint8_t* buffer, size_t capacity) const {
  const size_t size = GetSavedSize();
  if (capacity < size || size > std::numeric_limits<uint32_t>::max()) return false;
  Store32(buffer, static_cast<uint32_t>(size));
  Store32(buffer + 4, maxFileCount_);
  Store32(buffer + 8, slotCount_);
  Store32(buffer + 12, nameHashBits_);
  Store32(buffer + 16, indexBitsTotal_);
  Store32(buffer + 20, indexBitsExtra_);
  Store32(buffer + 24, indexBits_);
  Store32(buffer + 28, static_cast<uint32_t>(index_.ByteCount()));
  if (!hashBytes_.empty()) std::memcpy(buffer + kHetHeaderSize, hashBytes_.data(), hashBytes_.size());
  if (index_.ByteCount() != 0)
    std::memcpy(buffer + kHetHeaderSize + hashBytes_.size(), index_.Data(), index_.ByteCount());
  return true;
}

std::unique_ptr<ZFileHetTable> ZFileHetTable::Load(const uint8_t* data, size_t length) {
  if (length < kHetHeaderSize) return nullptr;
  const uint32_t tableSize = Load32(data);
  const uint32_t maxFileCount = Load32(data + 4);
  const uint32_t hashArrayLength = Load32(data + 8);
  const uint32_t nameHashBits = Load32(data + 12);
  const uint32_t indexTotal = Load32(data + 16);
  const uint32_t indexExtra = Load32(data + 20);
  const uint32_t indexBits = Load32(data + 24);
  const uint32_t indexBytes = Load32(data + 28);
  // A buffer longer than the table is accepted and the surplus ignored.
  if (length < tableSize) return nullptr;

  // A table without slots would divide by zero; the slot count is not
  // stored freely, it follows from the file count.
  const uint64_t slots = uint64_t{maxFileCount} * 100 / 75;
  if (slots == 0 || slots != hashArrayLength) return nullptr;
  if (nameHashBits < 8 || nameHashBits > 64) return nullptr;
  if (indexBits == 0 || indexBits > 32 || indexTotal > 64 || uint64_t{indexBits} + indexExtra != indexTotal)
    return nullptr;
  // Can't overflow: slots equals a 32-bit count and indexTotal is at most 64. Example: 4 files
  // give 5 slots, and with 3-bit indexes that makes 15 bits, 2 bytes, and a table size of 32 + 5 +
  // 2 = 39.
  const uint64_t indexBitCount = slots * indexTotal;
  if (indexBytes != (indexBitCount + 7) / 8) return nullptr;
  if (tableSize != kHetHeaderSize + slots + indexBytes) return nullptr;

  std::unique_ptr<ZFileHetTable> het(new ZFileHetTable());
  het->maxFileCount_ = maxFileCount;
  het->slotCount_ = hashArrayLength;
  het->nameHashBits_ = nameHashBits;
  // The masks are not stored in the table; they follow from the hash width as in the constructor.
  het->andMask_ = nameHashBits == 64 ? ~uint64_t{0} : (uint64_t{1} << nameHashBits) - 1;
  het->orMask_ = uint64_t{1} << (nameHashBits - 1);
  het->indexBitsTotal_ = indexTotal;
  het->indexBitsExtra_ = indexExtra;
  het->indexBits_ = indexBits;
  het->hashBytes_.assign(data + kHetHeaderSize, data + kHetHeaderSize + hashArrayLength);
  het->index_.Assign(data + kHetHeaderSize + hashArrayLength, static_cast<size_t>(indexBitCount));
  return het;
}

// ---------------------------------------------------------------------------
// ZFileBetTable

ZFileBetTable::ZFileBetTable(uint32_t fileCount, uint32_t archiveFlags)
    : fileCount_(fileCount), archiveFlags_(archiveFlags) {
  // Each optional column exists only if its flag is set, and an empty column is how the getters
  // and setters later know it is not kept. SaveBlockTableToBuffer writes none of them, so after
  // Load they are all zero until filled again.
  if (archiveFlags & ZFILE_OPEN_KEEP_FILETIME) fileTimes_.assign(fileCount, 0);
  if (archiveFlags & ZFILE_OPEN_KEEP_CRC32) crc32s_.assign(fileCount, 0);
  if (archiveFlags & ZFILE_OPEN_KEEP_MD5) md5s_.assign(size_t{fileCount} * 16, 0);
  if (archiveFlags & ZFILE_OPEN_KEEP_DELTA) deltas_.Reset(fileCount, 0);
  if (archiveFlags & ZFILE_OPEN_KEEP_MARK) marks_.Reset(fileCount, 0);
}

std::unique_ptr<ZFileBetTable> ZFileBetTable::Build(const ZFileBlockRecord* records, uint32_t count,
                                                    uint32_t archiveFlags) {
  // Two passes: the first finds the largest values and the distinct flags, which fix the field
  // widths; the second packs the entries. Checksums, times and delta flags in the records are not
  // taken over and need their own setters. Name hashes have no room until SetHashBits is called.
  std::unique_ptr<ZFileBetTable> bet(new ZFileBetTable(count, archiveFlags));
  uint64_t maxPosition = 0, maxStored = 0, maxFileSize = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ZFileBlockRecord& r = records[i];
    maxPosition = std::max(maxPosition, r.position);
    maxStored = std::max(maxStored, r.storedSize);
    maxFileSize = std::max(maxFileSize, r.fileSize);
    if (std::find(bet->flagValues_.begin(), bet->flagValues_.end(), r.flags) == bet->flagValues_.end())
      bet->flagValues_.push_back(r.flags);
  }
  uint32_t* c = bet->bitCount_;
  // Example: a largest position of 1000 needs 10 bits, file size 300 needs 9, stored size 200
  // needs 8, and three distinct flag values need 2, so an entry takes 29 bits.
  c[kPosition] = BitLength(maxPosition);
  c[kFileSize] = BitLength(maxFileSize);
  c[kStoredSize] = BitLength(maxStored);
  // With a single flag value no index is stored and GetEntry uses that value directly. The width
  // is taken from the number of values, so two of them get 2 bits.
  c[kFlagIndex] = bet->flagValues_.size() >= 2 ? BitLength(bet->flagValues_.size()) : 0;
  c[kSpare] = 0;
  uint32_t at = 0;
  for (int f = 0; f < kFieldCount; ++f) {
    bet->bitIndex_[f] = at;
    at += c[f];
  }
  bet->entryBits_ = at;
  bet->fileTable_.Reset(size_t{count} * at, 0);
  for (uint32_t i = 0; i < count; ++i) {
    if (!bet->SetEntry(i, records[i])) return nullptr;
  }
  return bet;
}

// Takes the full hash width of the HET and keeps 8 bits fewer: 64 gives 56, and anything below 8
// gives 0. It also zeroes the stored hashes, so calling it after inserts loses them.
void ZFileBetTable::SetHashBits(uint32_t hetNameHashBits) {
  nameHashBits_ = hetNameHashBits >= 8 ? std::min<uint32_t>(hetNameHashBits, 64) - 8 : 0;
  nameHashBitsExtra_ = 0;
  nameHashBitsTotal_ = nameHashBits_ + nameHashBitsExtra_;
  nameHashes_.Reset(size_t{fileCount_} * nameHashBitsTotal_, 0);
}

void ZFileBetTable::SetNameHash(uint32_t index, uint64_t value) {
  if (index < fileCount_) nameHashes_.Set(size_t{index} * nameHashBitsTotal_, nameHashBits_, value);
}

// On false the record must not be used: it is blank for a bad index, but already holds position
// and sizes when the flag index turns out bad.
bool ZFileBetTable::GetEntry(uint32_t index, ZFileBlockRecord* record) const {
  *record = ZFileBlockRecord{};
  if (index >= fileCount_ || flagValues_.empty()) return false;
  const size_t base = size_t{index} * entryBits_;
  record->position = fileTable_.Get(base + bitIndex_[kPosition], bitCount_[kPosition]);
  record->fileSize = fileTable_.Get(base + bitIndex_[kFileSize], bitCount_[kFileSize]);
  record->storedSize = fileTable_.Get(base + bitIndex_[kStoredSize], bitCount_[kStoredSize]);
  if (flagValues_.size() == 1) {
    record->flags = flagValues_[0];
  } else {
    const uint64_t flagIndex = fileTable_.Get(base + bitIndex_[kFlagIndex], bitCount_[kFlagIndex]);
    // The field can hold more than the list has: three flag values use 2 bits, which can also read
    // 3. Load does not look at the entries, so the test is made here.
    if (flagIndex >= flagValues_.size()) return false;
    record->flags = flagValues_[static_cast<size_t>(flagIndex)];
  }
  if (KeepsMarks()) record->mark = static_cast<uint8_t>(marks_.Get(index, 1));
  return true;
}

// Rewrites an entry within the widths and flag values fixed when the table was made. A larger
// value or a new flag combination is refused, and the table must then be built anew. All checks
// precede the first Set, so a refused record leaves the old entry whole.
bool ZFileBetTable::SetEntry(uint32_t index, const ZFileBlockRecord& record) {
  if (index >= fileCount_) return false;
  const auto flag = std::find(flagValues_.begin(), flagValues_.end(), record.flags);
  if (flag == flagValues_.end()) return false;
  const uint64_t flagIndex = static_cast<uint64_t>(flag - flagValues_.begin());
  // A value wider than its field would come back different.
  if (!Fits(record.position, bitCount_[kPosition]) || !Fits(record.fileSize, bitCount_[kFileSize]) ||
      !Fits(record.storedSize, bitCount_[kStoredSize]) ||
      (flagValues_.size() >= 2 && !Fits(flagIndex, bitCount_[kFlagIndex])))
    return false;
  const size_t base = size_t{index} * entryBits_;
  fileTable_.Set(base + bitIndex_[kPosition], bitCount_[kPosition], record.position);
  fileTable_.Set(base + bitIndex_[kFileSize], bitCount_[kFileSize], record.fileSize);
  fileTable_.Set(base + bitIndex_[kStoredSize], bitCount_[kStoredSize], record.storedSize);
  if (flagValues_.size() >= 2) fileTable_.Set(base + bitIndex_[kFlagIndex], bitCount_[kFlagIndex], flagIndex);
  if (KeepsMarks()) marks_.Set(index, 1, record.mark != 0);
  return true;
}

// Adds the optional columns to what GetEntry reads; those not kept stay at the record's defaults.
bool ZFileBetTable::GetRecord(uint32_t index, ZFileBlockRecord* record) const {
  if (!GetEntry(index, record)) return false;
  if (!crc32s_.empty()) record->crc32 = crc32s_[index];
  if (!md5s_.empty()) std::memcpy(record->md5, &md5s_[size_t{index} * 16], 16);
  if (!fileTimes_.empty()) record->fileTime = fileTimes_[index];
  if (deltas_.BitCount() != 0) record->deltaFlag = static_cast<uint8_t>(deltas_.Get(index, 1));
  return true;
}

// This and the setters below silently do nothing for a bad index or a column that is not kept, as
// its size is then 0.
void ZFileBetTable::SetCrc32(uint32_t index, uint32_t crc32) {
  if (index < crc32s_.size()) crc32s_[index] = crc32;
}

void ZFileBetTable::SetFileTime(uint32_t index, uint64_t fileTime) {
  if (index < fileTimes_.size()) fileTimes_[index] = fileTime;
}

void ZFileBetTable::SetMD5(uint32_t index, const uint8_t md5[16]) {
  // The array's length is a multiple of 16, so testing the first byte covers all of them: with 3
  // files it has 48 bytes, index 2 starts at 32 and index 3 is refused.
  if (size_t{index} * 16 < md5s_.size()) std::memcpy(&md5s_[size_t{index} * 16], md5, 16);
}

void ZFileBetTable::SetDelta(uint32_t index, bool delta) {
  if (index < deltas_.BitCount()) deltas_.Set(index, 1, delta);
}

void ZFileBetTable::ClearMark(uint32_t index) {
  if (index < marks_.BitCount()) marks_.Set(index, 1, 0);
}

size_t ZFileBetTable::GetSavedSize() const {
  return kBetHeaderSize + 4 * flagValues_.size() + fileTable_.ByteCount() + nameHashes_.ByteCount();
}

bool ZFileBetTable::SaveBlockTableToBuffer(uint8_t* buffer, size_t capacity) const {
  const size_t size = GetSavedSize();
  if (capacity < size || size > std::numeric_limits<uint32_t>::max()) return false;
  Store32(buffer, static_cast<uint32_t>(size));
  Store32(buffer + 4, fileCount_);
  // Load skips this word and goes by the flags its caller passes.
  Store32(buffer + 8, archiveFlags_);
  Store32(buffer + 12, entryBits_);
  for (int f = 0; f < kFieldCount; ++f) {
    Store32(buffer + 16 + 4 * f, bitIndex_[f]);
    Store32(buffer + 36 + 4 * f, bitCount_[f]);
  }
  // The order is total, extra, then used bits, and Load reads them back by these offsets.
  Store32(buffer + 56, nameHashBitsTotal_);
  Store32(buffer + 60, nameHashBitsExtra_);
  Store32(buffer + 64, nameHashBits_);
  Store32(buffer + 68, static_cast<uint32_t>(nameHashes_.ByteCount()));
  Store32(buffer + 72, static_cast<uint32_t>(flagValues_.size()));
  uint8_t* p = buffer + kBetHeaderSize;
  for (uint32_t flags : flagValues_) {
    Store32(p, flags);
    p += 4;
  }
  if (fileTable_.ByteCount() != 0) std::memcpy(p, fileTable_.Data(), fileTable_.ByteCount());
  p += fileTable_.ByteCount();
  if (nameHashes_.ByteCount() != 0) std::memcpy(p, nameHashes_.Data(), nameHashes_.ByteCount());
  return true;
}

std::unique_ptr<ZFileBetTable> ZFileBetTable::Load(const uint8_t* data, size_t length, uint32_t archiveFlags) {
  if (length < kBetHeaderSize) return nullptr;  // 75 bytes or fewer
  const uint32_t tableSize = Load32(data);
  const uint32_t fileCount = Load32(data + 4);
  const uint32_t entryBits = Load32(data + 12);
  uint32_t bitIndex[kFieldCount], bitCount[kFieldCount];
  for (int f = 0; f < kFieldCount; ++f) {
    bitIndex[f] = Load32(data + 16 + 4 * f);
    bitCount[f] = Load32(data + 36 + 4 * f);
  }
  const uint32_t hashTotal = Load32(data + 56);
  const uint32_t hashExtra = Load32(data + 60);
  const uint32_t hashBits = Load32(data + 64);
  const uint32_t hashBytes = Load32(data + 68);
  const uint32_t flagCount = Load32(data + 72);
  if (length < tableSize) return nullptr;

  // Every field at most 64 bits and inside its entry; the entry exactly the
  // fields.
  uint64_t sum = 0;
  for (int f = 0; f < kFieldCount; ++f) {
    if (bitCount[f] > 64 || uint64_t{bitIndex[f]} + bitCount[f] > entryBits) return nullptr;
    sum += bitCount[f];
  }
  // With at most 64 bits in each field, this also keeps entryBits small enough that the products
  // with fileCount below can't overflow 64 bits.
  if (sum != entryBits) return nullptr;
  if (hashBits > 64 || hashTotal > 64 || uint64_t{hashBits} + hashExtra != hashTotal) return nullptr;

  const uint64_t fileTableBytes = (uint64_t{fileCount} * entryBits + 7) / 8;
  const uint64_t nameHashBitCount = uint64_t{fileCount} * hashTotal;
  if (hashBytes != (nameHashBitCount + 7) / 8) return nullptr;
  // The 64-bit sum keeps a huge flagCount from wrapping round to a matching size. Once it agrees,
  // the reads below stay within tableSize, which length covers.
  if (tableSize != kBetHeaderSize + 4 * uint64_t{flagCount} + fileTableBytes + hashBytes) return nullptr;
  if (fileCount != 0) {
    // Files need flags to be read at all; and each file occupies at least a
    // byte of the stored arrays, which bounds the per-file arrays made below
    // by the size of the table.
    if (flagCount == 0 || fileCount > fileTableBytes + hashBytes) return nullptr;
  }

  std::unique_ptr<ZFileBetTable> bet(new ZFileBetTable(fileCount, archiveFlags));
  bet->entryBits_ = entryBits;
  std::copy(bitIndex, bitIndex + kFieldCount, bet->bitIndex_);
  std::copy(bitCount, bitCount + kFieldCount, bet->bitCount_);
  const uint8_t* p = data + kBetHeaderSize;
  bet->flagValues_.resize(flagCount);
  for (uint32_t i = 0; i < flagCount; ++i, p += 4) bet->flagValues_[i] = Load32(p);
  bet->fileTable_.Assign(p, static_cast<size_t>(uint64_t{fileCount} * entryBits));
  // The entries are padded to a whole byte as one block, not one by one, so the hashes start at
  // the rounded-up byte count.
  p += fileTableBytes;
  bet->nameHashBitsTotal_ = hashTotal;
  bet->nameHashBitsExtra_ = hashExtra;
  bet->nameHashBits_ = hashBits;
  bet->nameHashes_.Assign(p, static_cast<size_t>(nameHashBitCount));
  return bet;
}
