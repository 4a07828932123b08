// Readers and writers of the archive's on-disk layouts: the user-data and
// archive headers, the hash, block and high-block tables, the extended-table
// header, the attribute and list files, the write-cache backup header and
// the 58-byte block record.
//
// Readers take a buffer and its valid length and never look past it; every
// count and position taken from the file is checked in 64-bit arithmetic
// before it sizes anything. Writers fill caller-provided buffers.
#include "Tessaril/Kavex/ZFileFormat.h"

#include <algorithm>
#include <cstring>

#include "Tessaril/Hash.h"
#include "ZFileBytes.h"

using namespace System_Kavex::Bytes;

// Returns the largest shift for which 512 << shift does not exceed sectorSize, so sizes between
// two powers round down: 4096 and 5000 both give 3. Anything below 1024, including 0, gives 0, and
// large sizes stop at ZFILE_MAX_SECTOR_SHIFT.
uint16_t ZFileSectorShift(uint32_t sectorSize) {
  uint16_t shift = 0;
  while (shift < ZFILE_MAX_SECTOR_SHIFT && (uint64_t{512} << (shift + 1)) <= sectorSize) ++shift;
  return shift;
}

// ---------------------------------------------------------------------------
// User-data header

bool ZFileReadUserDataHeader(const uint8_t* bytes, size_t length, ZFileUserDataHeader* out) {
  // All fields are collected in a local first, so *out keeps its old contents whenever the read
  // fails.
  if (length < ZFILE_USER_DATA_HEADER_SIZE) return false;
  ZFileUserDataHeader h;
  h.magic = Load32(bytes);
  h.userDataSize = Load32(bytes + 4);
  h.headerOffset = Load32(bytes + 8);
  if (h.magic != ZFILE_USER_DATA_MAGIC) return false;
  // The archive header cannot start inside this header; an offset of 0 would
  // send a header search back to the same place for ever.
  if (h.headerOffset < ZFILE_USER_DATA_HEADER_SIZE) return false;
  *out = h;
  return true;
}

// The magic written is the constant, whatever header.magic holds. headerOffset is stored
// unchecked, and the reader refuses one smaller than the user-data header.
void ZFileWriteUserDataHeader(const ZFileUserDataHeader& header, uint8_t out[ZFILE_USER_DATA_HEADER_SIZE]) {
  Store32(out, ZFILE_USER_DATA_MAGIC);
  Store32(out + 4, header.userDataSize);
  Store32(out + 8, header.headerOffset);
}

// ---------------------------------------------------------------------------
// Archive header

void ZFileArchiveHeader::SetHashTablePosition(uint64_t position) {
  // The low 32 bits and the next 16 go to separate fields, so 0x123456789A is kept as 0x3456789A
  // and 0x12. Bits 48 and up are dropped; the caller must keep positions below 2^48.
  hashTablePos = static_cast<uint32_t>(position);
  hashTablePosHigh = static_cast<uint16_t>(position >> 32);
}

void ZFileArchiveHeader::SetBlockTablePosition(uint64_t position) {
  blockTablePos = static_cast<uint32_t>(position);
  blockTablePosHigh = static_cast<uint16_t>(position >> 32);
}

// Checks run from the fixed prefix to the version's size, then the fields, then the table
// positions against limit. *out is written only on Ok. For versions up to 2 the table sizes and
// the 64-bit archive size are not read but worked out from the positions, so later code can use
// the same fields for each version.
ZFileHeaderStatus ZFileReadArchiveHeader(const uint8_t* bytes, size_t length, uint64_t limit,
                                         ZFileArchiveHeader* out) {
  // The first 16 bytes hold everything needed to learn the version and header size. A shorter
  // buffer is Truncated even if its magic would not match.
  if (length < 16) return ZFileHeaderStatus::Truncated;
  // The value-initialised struct matters: a version 0 header never loads the high-block position
  // or the high position words, and the checks below rely on them being zero.
  ZFileArchiveHeader h{};
  h.magic = Load32(bytes);
  if (h.magic != ZFILE_HEADER_MAGIC) return ZFileHeaderStatus::BadMagic;
  h.headerSize = Load32(bytes + 4);
  h.archiveSize32 = Load32(bytes + 8);
  h.version = Load16(bytes + 12);
  h.sectorShift = Load16(bytes + 14);

  // The header size must be the version's; version 2 (in either of its
  // sizes) is read as version 1, its later fields ignored.
  size_t needed;
  switch (h.version) {
    case 0:
      if (h.headerSize != ZFILE_HEADER_SIZE_V0) return ZFileHeaderStatus::BadHeaderSize;
      needed = ZFILE_HEADER_SIZE_V0;
      break;
    case 1:
      if (h.headerSize != ZFILE_HEADER_SIZE_V1) return ZFileHeaderStatus::BadHeaderSize;
      needed = ZFILE_HEADER_SIZE_V1;
      break;
    case 2:
      if (h.headerSize != ZFILE_HEADER_SIZE_V2 && h.headerSize != ZFILE_HEADER_SIZE_V1)
        return ZFileHeaderStatus::BadHeaderSize;
      // With the version rewritten, the size derivation for versions 0 and 1 applies below, and
      // callers see 1. headerSize still holds the number from the file. Passing this struct to
      // ZFileWriteArchiveHeader therefore produces a version 1 header.
      h.version = 1;
      needed = ZFILE_HEADER_SIZE_V1;
      break;
    default:
      // Version 3 and anything above it share one layout. A larger header is accepted, but only
      // the first ZFILE_HEADER_SIZE_V3 bytes have to be in the buffer.
      if (h.headerSize < ZFILE_HEADER_SIZE_V3) return ZFileHeaderStatus::BadHeaderSize;
      needed = ZFILE_HEADER_SIZE_V3;
      break;
  }
  if (length < needed) return ZFileHeaderStatus::Truncated;

  h.hashTablePos = Load32(bytes + 16);
  h.blockTablePos = Load32(bytes + 20);
  h.hashTableCount = Load32(bytes + 24);
  h.blockTableCount = Load32(bytes + 28);
  if (h.version >= 1) {
    h.highBlockTablePos = Load64(bytes + 32);
    h.hashTablePosHigh = Load16(bytes + 40);
    h.blockTablePosHigh = Load16(bytes + 42);
  }
  // The digests are only copied here. ZFileVerifyHeaderMD5 checks the header's own digest
  // separately, on the raw bytes.
  if (h.version >= 3) {
    h.archiveSize64 = Load64(bytes + 44);
    h.betTablePos = Load64(bytes + 52);
    h.hetTablePos = Load64(bytes + 60);
    h.hashTableSize = Load64(bytes + 68);
    h.blockTableSize = Load64(bytes + 76);
    h.highBlockTableSize = Load64(bytes + 84);
    h.hetTableSize = Load64(bytes + 92);
    h.betTableSize = Load64(bytes + 100);
    h.md5ChunkSize = Load32(bytes + 108);
    std::memcpy(h.md5BlockTable, bytes + 112, 16);
    std::memcpy(h.md5HashTable, bytes + 128, 16);
    std::memcpy(h.md5HighBlockTable, bytes + 144, 16);
    std::memcpy(h.md5BetTable, bytes + 160, 16);
    std::memcpy(h.md5HetTable, bytes + 176, 16);
    std::memcpy(h.md5Header, bytes + 192, 16);
  }

  // 512 << shift must stay a usable 32-bit sector size.
  if (h.sectorShift > ZFILE_MAX_SECTOR_SHIFT) return ZFileHeaderStatus::BadSectorShift;
  // Lookups mask with count - 1; any other count would probe the wrong slots.
  if (h.hashTableCount != 0 && !ZFileIsPowerOfTwo(h.hashTableCount)) return ZFileHeaderStatus::BadHashCount;

  // The two combined positions have at most 48 bits and the byte counts come from 32-bit counts,
  // so the sums below cannot wrap in 64 bits. X is a full 64-bit value from the file, so it needs
  // more care.
  const uint64_t H = h.HashTablePosition();
  const uint64_t T = h.BlockTablePosition();
  const uint64_t X = h.highBlockTablePos;
  const uint64_t hashBytes = uint64_t{h.hashTableCount} * ZFILE_HASH_ENTRY_SIZE;
  const uint64_t blockBytes = uint64_t{h.blockTableCount} * ZFILE_BLOCK_ENTRY_SIZE;
  const uint64_t highBytes = uint64_t{h.blockTableCount} * ZFILE_HIGH_BLOCK_ENTRY_SIZE;

  if (H == 0 || H > limit) return ZFileHeaderStatus::BadHashPosition;
  // The block table starts within or right after the hash table's plain
  // size: a compressed hash table is shorter.
  if (T < H || T > H + hashBytes || T > limit) return ZFileHeaderStatus::BadBlockPosition;
  // The order of these tests matters: X > limit is ruled out before limit - X is evaluated, so
  // that subtraction cannot wrap. Adding highBytes to X instead could overflow for a huge X. Zero
  // means there is no high-block table.
  if (X != 0 && X < T) return ZFileHeaderStatus::BadHighBlockPosition;
  if (X > T + blockBytes || X > limit || (X != 0 && highBytes > limit - X))
    return ZFileHeaderStatus::BadHighBlockPosition;

  if (h.version <= 1) {
    h.md5ChunkSize = 0;
    // The tables follow one another, so the gap between two positions is the stored size of the
    // first. With H at 1000, T at 1200 and 16 hash entries of 16 bytes, the stored size is 200
    // against a plain size of 256, which marks a compressed table.
    h.hashTableSize = T - H;
    if (X != 0) {
      // When a high-block table exists it ends the archive, so the end comes from X and the entry
      // count, and archiveSize32 is not consulted.
      h.blockTableSize = X - T;
      h.highBlockTableSize = highBytes;
      h.archiveSize64 = X + highBytes;
    } else {
      // The block table ends the archive; a stated size short of its plain
      // end means a compressed one. The stated size is only the low word: the
      // archive ends at or after T, so its high bits are those of T, or one
      // more when the low word has wrapped past T's.
      uint64_t size = (T & ~uint64_t{0xFFFFFFFFu}) | h.archiveSize32;
      // For example, T = 0x1FFFFFF00 with a stated size of 0x80 first gives 0x100000080, which
      // lies before T, so 2^32 is added to make 0x200000080. With 32 block entries the plain end
      // is 0x200000100, so the smaller stated end wins and the block table's stored size becomes
      // 0x180.
      if (size < T) size += uint64_t{1} << 32;
      h.archiveSize64 = std::min(T + blockBytes, size);
    }
  } else if (h.archiveSize64 > limit) {
    return ZFileHeaderStatus::BadArchiveSize;
  }
  // For versions 0 and 1 the derived end is already at or after T, so this test can only reject
  // version 3 and later, whose archive size was read from the file. Those versions also keep the
  // block table size stated in their header.
  if (X == 0) {
    // Without a high-block table the block table runs to the archive end.
    if (h.archiveSize64 < T) return ZFileHeaderStatus::BadArchiveSize;
    if (h.version <= 1) h.blockTableSize = h.archiveSize64 - T;
  }
  *out = h;
  return ZFileHeaderStatus::Ok;
}

// True also means that there is no digest to check, as for versions up to 2 or a header size below
// version 3's. The digest covers the bytes ahead of it exactly as stored, so pass the original
// bytes and not a header rebuilt from the parsed struct.
bool ZFileVerifyHeaderMD5(const uint8_t* bytes, size_t length) {
  if (length < 16) return false;
  const uint32_t headerSize = Load32(bytes + 4);
  const uint16_t version = Load16(bytes + 12);
  if (version <= 2 || headerSize < ZFILE_HEADER_SIZE_V3) return true;
  if (length < ZFILE_HEADER_SIZE_V3) return false;
  uint8_t digest[16];
  Tessaril::Hash::ComputeMD5(digest, bytes, ZFILE_HEADER_MD5_OFFSET);
  return std::memcmp(digest, bytes + ZFILE_HEADER_MD5_OFFSET, 16) == 0;
}

// This length serves both as the header size field and as the number of bytes
// ZFileWriteArchiveHeader copies out, so the two cannot disagree.
uint32_t ZFileHeaderLength(uint16_t version) {
  switch (version) {
    case 0:
      return ZFILE_HEADER_SIZE_V0;
    case 1:
      return ZFILE_HEADER_SIZE_V1;
    case 2:
      return ZFILE_HEADER_SIZE_V2;
    default:
      // Versions above 3 are read only with 208 bytes or more, so they are
      // written with 208 too: a shorter header would not open again.
      return ZFILE_HEADER_SIZE_V3;
  }
}

// Returns the number of bytes written, or 0 with out untouched when capacity is too small.
// h.headerSize, h.archiveSize32 and h.md5Header are ignored: the length follows from the version,
// both size fields come from archiveSize64, and the header digest is computed afresh.
size_t ZFileWriteArchiveHeader(const ZFileArchiveHeader& h, uint8_t* out, size_t capacity) {
  const uint32_t length = ZFileHeaderLength(h.version);
  if (capacity < length) return 0;
  // The largest layout is always filled in and then cut to the version's length. Shorter versions
  // simply lose the later fields, which avoids a branch for each version.
  uint8_t full[ZFILE_HEADER_SIZE_V3] = {};
  Store32(full, ZFILE_HEADER_MAGIC);
  Store32(full + 4, length);
  // Only the low word fits here. For versions 0 and 1 the reader recovers the high bits from the
  // block table position.
  Store32(full + 8, static_cast<uint32_t>(h.archiveSize64));
  Store16(full + 12, h.version);
  Store16(full + 14, h.sectorShift);
  Store32(full + 16, h.hashTablePos);
  Store32(full + 20, h.blockTablePos);
  Store32(full + 24, h.hashTableCount);
  Store32(full + 28, h.blockTableCount);
  Store64(full + 32, h.highBlockTablePos);
  Store16(full + 40, h.hashTablePosHigh);
  Store16(full + 42, h.blockTablePosHigh);
  Store64(full + 44, h.archiveSize64);
  Store64(full + 52, h.betTablePos);
  Store64(full + 60, h.hetTablePos);
  Store64(full + 68, h.hashTableSize);
  Store64(full + 76, h.blockTableSize);
  Store64(full + 84, h.highBlockTableSize);
  Store64(full + 92, h.hetTableSize);
  Store64(full + 100, h.betTableSize);
  Store32(full + 108, h.md5ChunkSize);
  std::memcpy(full + 112, h.md5BlockTable, 16);
  std::memcpy(full + 128, h.md5HashTable, 16);
  std::memcpy(full + 144, h.md5HighBlockTable, 16);
  std::memcpy(full + 160, h.md5BetTable, 16);
  std::memcpy(full + 176, h.md5HetTable, 16);
  // This has to come after every other store, because the digest covers all the bytes before it,
  // including the table digests copied just above.
  if (h.version > 1) Tessaril::Hash::ComputeMD5(full + ZFILE_HEADER_MD5_OFFSET, full, ZFILE_HEADER_MD5_OFFSET);
  std::memcpy(out, full, length);
  return length;
}

// ---------------------------------------------------------------------------
// Hash, block and high-block tables

bool ZFileReadHashTable(const uint8_t* bytes, size_t length, uint32_t count, uint32_t blockCount,
                        std::vector<ZFileHashEntry>* out) {
  // Clearing first means that a failed read always leaves the vector empty. The length must match
  // the plain size exactly, so a compressed table has to be expanded before it gets here.
  out->clear();
  if (!ZFileIsPowerOfTwo(count) || length != uint64_t{count} * ZFILE_HASH_ENTRY_SIZE) return false;
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes + size_t{i} * ZFILE_HASH_ENTRY_SIZE;
    ZFileHashEntry& e = (*out)[i];
    e.nameHash1 = Load32(p);
    e.nameHash2 = Load32(p + 4);
    e.locale = Load16(p + 8);
    e.platform = p[10];
    // Byte 11 of the entry is not kept, and the writer stores 0 there, so reading and rewriting a
    // table clears it.
    e.reserved = 0;
    e.blockIndex = Load32(p + 12);
    // After a successful read, an index is either the empty marker or a valid position in a block
    // table of blockCount records, so lookups may use it directly. A single entry outside that
    // rule rejects the whole table.
    if (e.blockIndex != ZFILE_HASH_ENTRY_EMPTY && e.blockIndex >= blockCount) {
      out->clear();
      return false;
    }
  }
  return true;
}

// out must have room for count entries of ZFILE_HASH_ENTRY_SIZE bytes. Block indexes are written
// as they stand, without the range check the reader makes.
void ZFileWriteHashTable(const ZFileHashEntry* entries, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* p = out + size_t{i} * ZFILE_HASH_ENTRY_SIZE;
    Store32(p, entries[i].nameHash1);
    Store32(p + 4, entries[i].nameHash2);
    Store16(p + 8, entries[i].locale);
    p[10] = entries[i].platform;
    p[11] = 0;
    Store32(p + 12, entries[i].blockIndex);
  }
}

bool ZFileReadBlockTable(const uint8_t* bytes, size_t length, uint32_t count, std::vector<ZFileBlockRecord>* out) {
  out->clear();
  if (length != uint64_t{count} * ZFILE_BLOCK_ENTRY_SIZE) return false;
  // The table carries only four fields, so the time, CRC, MD5, mark and delta flag keep the values
  // of a fresh record. Positions are just the low 32 bits until ZFileReadHighBlockTable adds the
  // rest.
  out->resize(count, ZFileBlockRecord{});
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes + size_t{i} * ZFILE_BLOCK_ENTRY_SIZE;
    ZFileBlockRecord& r = (*out)[i];
    r.position = Load32(p);
    r.storedSize = Load32(p + 4);
    r.fileSize = Load32(p + 8);
    r.flags = Load32(p + 12);
  }
  return true;
}

// On false, records before the failing one have already been written to out and *needsHighBlock is
// left unset, so the caller must discard the output.
bool ZFileWriteBlockTable(const ZFileBlockRecord* records, uint32_t count, uint8_t* out, bool* needsHighBlock) {
  bool high = false;
  for (uint32_t i = 0; i < count; ++i) {
    const ZFileBlockRecord& r = records[i];
    // Positions have 48 bits on disk (with the high-block table), sizes 32.
    if ((r.position >> 48) != 0 || (r.storedSize >> 32) != 0 || (r.fileSize >> 32) != 0) return false;
    // One position at or above 0x100000000 is enough to require the high-block table, which then
    // holds an entry for every record, zero for the low ones.
    high = high || (r.position >> 32) != 0;
    uint8_t* p = out + size_t{i} * ZFILE_BLOCK_ENTRY_SIZE;
    Store32(p, static_cast<uint32_t>(r.position));
    Store32(p + 4, static_cast<uint32_t>(r.storedSize));
    Store32(p + 8, static_cast<uint32_t>(r.fileSize));
    Store32(p + 12, r.flags);
  }
  *needsHighBlock = high;
  return true;
}

// Run this after ZFileReadBlockTable, on the same records. It replaces everything above the low 32
// bits, so a low part of 0x1000 with a high entry of 2 becomes 0x200001000, and running it twice
// gives the same result.
bool ZFileReadHighBlockTable(const uint8_t* bytes, size_t length, ZFileBlockRecord* records, uint32_t count) {
  if (length != uint64_t{count} * ZFILE_HIGH_BLOCK_ENTRY_SIZE) return false;
  for (uint32_t i = 0; i < count; ++i) {
    records[i].position = (records[i].position & 0xFFFFFFFFu) | uint64_t{Load16(bytes + 2 * size_t{i})} << 32;
  }
  return true;
}

void ZFileWriteHighBlockTable(const ZFileBlockRecord* records, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    Store16(out + 2 * size_t{i}, static_cast<uint16_t>(records[i].position >> 32));
  }
}

// Fields go to fixed offsets with no padding, 8+8+8+4+8+4+16+1+1 = 58 bytes, so the layout does
// not depend on how the compiler arranges the struct. Unlike the block table, it keeps positions
// and sizes in full 64 bits. ZFileReadBlockRecord must use the same offsets.
void ZFileWriteBlockRecord(const ZFileBlockRecord& r, uint8_t out[ZFILE_BLOCK_RECORD_SIZE]) {
  Store64(out, r.position);
  Store64(out + 8, r.storedSize);
  Store64(out + 16, r.fileSize);
  Store32(out + 24, r.flags);
  Store64(out + 28, r.fileTime);
  Store32(out + 36, r.crc32);
  std::memcpy(out + 40, r.md5, 16);
  out[56] = r.mark;
  out[57] = r.deltaFlag;
}

bool ZFileReadBlockRecord(const uint8_t* bytes, size_t length, ZFileBlockRecord* out) {
  if (length < ZFILE_BLOCK_RECORD_SIZE) return false;
  ZFileBlockRecord r;
  r.position = Load64(bytes);
  r.storedSize = Load64(bytes + 8);
  r.fileSize = Load64(bytes + 16);
  r.flags = Load32(bytes + 24);
  r.fileTime = Load64(bytes + 28);
  r.crc32 = Load32(bytes + 36);
  std::memcpy(r.md5, bytes + 40, 16);
  r.mark = bytes[56];
  r.deltaFlag = bytes[57];
  *out = r;
  return true;
}

// ---------------------------------------------------------------------------
// Extended-table header

bool ZFileReadExtTableHeader(const uint8_t* bytes, size_t storedSize, uint32_t signature, ZFileExtTableHeader* out,
                             bool* compressed) {
  // This bound also keeps the subtraction that sets *compressed from wrapping. storedSize counts
  // the header and the body together; with a dataSize of 1000, a body of 1000 bytes is plain and
  // one of 640 is reported as compressed. Neither output is touched on failure.
  if (storedSize < ZFILE_EXT_TABLE_HEADER_SIZE) return false;
  ZFileExtTableHeader h;
  h.signature = Load32(bytes);
  h.version = Load32(bytes + 4);
  h.dataSize = Load32(bytes + 8);
  if (h.signature != signature) return false;
  *out = h;
  *compressed = h.dataSize != storedSize - ZFILE_EXT_TABLE_HEADER_SIZE;
  return true;
}

void ZFileWriteExtTableHeader(const ZFileExtTableHeader& header, uint8_t out[ZFILE_EXT_TABLE_HEADER_SIZE]) {
  Store32(out, header.signature);
  Store32(out + 4, header.version);
  Store32(out + 8, header.dataSize);
}

// ---------------------------------------------------------------------------
// Attribute file

namespace {

// Lays the sections out in the fixed order CRC, time, MD5, delta. A missing section takes no room
// and its offset equals that of the next one, so an offset means something only when its flag is
// set. With CRC and MD5 for 10 entries, time and MD5 both start 40 bytes after the header and
// delta 200 bytes after it.
ZFileAttributeLayout AttributeLayout(uint32_t flags, uint32_t entries, size_t deltaBytes) {
  ZFileAttributeLayout l{};
  l.flags = flags;
  l.entries = entries;
  size_t at = ZFILE_ATTRIBUTES_HEADER_SIZE;
  l.crcOffset = at;
  if (flags & ZFILE_ATTRIBUTE_CRC32) at += 4 * size_t{entries};
  l.timeOffset = at;
  if (flags & ZFILE_ATTRIBUTE_FILETIME) at += 8 * size_t{entries};
  l.md5Offset = at;
  if (flags & ZFILE_ATTRIBUTE_MD5) at += 16 * size_t{entries};
  l.deltaOffset = at;
  l.deltaBytes = (flags & ZFILE_ATTRIBUTE_DELTA) ? deltaBytes : 0;
  l.totalSize = at + l.deltaBytes;
  return l;
}

}  // namespace

bool ZFileCheckAttributeFile(const uint8_t* data, size_t length, uint32_t blockCount, ZFileAttributeLayout* out) {
  const uint64_t n = blockCount;
  // The lower bound makes the header reads and the body subtraction valid. The upper one caps the
  // file at 512 bytes per block, so with no blocks only a bare header passes.
  if (length < ZFILE_ATTRIBUTES_HEADER_SIZE || length > 512 * n + ZFILE_ATTRIBUTES_HEADER_SIZE) return false;
  const uint32_t flags = Load32(data + 4);
  const uint64_t body = length - ZFILE_ATTRIBUTES_HEADER_SIZE;
  uint64_t expected = 0;
  if (flags & ZFILE_ATTRIBUTE_CRC32) expected += 4 * n;
  if (flags & ZFILE_ATTRIBUTE_FILETIME) expected += 8 * n;
  if (flags & ZFILE_ATTRIBUTE_MD5) expected += 16 * n;
  uint64_t deltaBytes = 0;
  if (flags & ZFILE_ATTRIBUTE_DELTA) {
    // One bit per file but the last; older writers stored 4 bytes per file.
    const uint64_t bits = n == 0 ? 0 : (n - 1 + 7) / 8;
    deltaBytes = body == expected + bits ? bits : 4 * n;
    expected += deltaBytes;
  }
  if (body < expected) return false;
  // Unknown flags may bring further sections after the known ones, so extra bytes are allowed only
  // with them. With known flags alone the size must match exactly.
  if ((flags & ~ZFILE_ATTRIBUTE_KNOWN) == 0 && body != expected) return false;
  *out = AttributeLayout(flags, blockCount, static_cast<size_t>(deltaBytes));
  return true;
}

// Like the time and MD5 accessors, this checks nothing: the layout must have the matching flag set
// and i must be below layout.entries. Otherwise the read lands in another section or beyond the
// data.
uint32_t ZFileAttributeCrc32(const uint8_t* data, const ZFileAttributeLayout& layout, uint32_t i) {
  return Load32(data + layout.crcOffset + 4 * size_t{i});
}

uint64_t ZFileAttributeFileTime(const uint8_t* data, const ZFileAttributeLayout& layout, uint32_t i) {
  return Load64(data + layout.timeOffset + 8 * size_t{i});
}

// The result points into data and is valid only as long as that buffer is.
const uint8_t* ZFileAttributeMD5(const uint8_t* data, const ZFileAttributeLayout& layout, uint32_t i) {
  return data + layout.md5Offset + 16 * size_t{i};
}

// Bits run from the highest down, so entry 10 is mask 0x20 in byte 1. A layout without the delta
// section has deltaBytes of 0 and always yields false. With 17 entries the bitmap has 2 bytes, and
// entry 16, the attribute file, also reads as false.
bool ZFileAttributeDelta(const uint8_t* data, const ZFileAttributeLayout& layout, uint32_t i) {
  const size_t byte = i / 8;
  if (byte >= layout.deltaBytes) return false;
  return (data[layout.deltaOffset + byte] & (0x80u >> (i % 8))) != 0;
}

bool ZFileBuildAttributeFile(const ZFileBlockRecord* records, uint32_t count, std::vector<uint8_t>* out,
                             ZFileAttributeLayout* layout) {
  static const uint8_t kNoMD5[16] = {};
  // The first pass finds which sections are worth storing: one nonzero value in any record brings
  // in that section for all of them. Zero thus stands for absent, and if nothing is set the
  // function returns false with out empty.
  uint32_t flags = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ZFileBlockRecord& r = records[i];
    if (r.crc32 != 0) flags |= ZFILE_ATTRIBUTE_CRC32;
    if (r.fileTime != 0) flags |= ZFILE_ATTRIBUTE_FILETIME;
    if (std::memcmp(r.md5, kNoMD5, 16) != 0) flags |= ZFILE_ATTRIBUTE_MD5;
    if (r.deltaFlag != 0) flags |= ZFILE_ATTRIBUTE_DELTA;
  }
  out->clear();
  if (flags == 0) {
    *layout = ZFileAttributeLayout{};
    return false;
  }
  // count records plus the attribute file's own (zero) entry.
  const uint32_t entries = count + 1;
  // The bitmap covers count bits while the other sections have count + 1 entries.
  // ZFileCheckAttributeFile must therefore be given count + 1 as its block count: 9 records give
  // 10 entries and 2 bitmap bytes, the same size it computes.
  const ZFileAttributeLayout l = AttributeLayout(flags, entries, (size_t{count} + 7) / 8);
  // The zero fill supplies the extra last entry and starts each delta byte empty, which the |=
  // below depends on.
  out->assign(l.totalSize, 0);
  uint8_t* p = out->data();
  Store32(p, ZFILE_ATTRIBUTES_VERSION);
  Store32(p + 4, flags);
  for (uint32_t i = 0; i < count; ++i) {
    const ZFileBlockRecord& r = records[i];
    if (flags & ZFILE_ATTRIBUTE_CRC32) Store32(p + l.crcOffset + 4 * size_t{i}, r.crc32);
    if (flags & ZFILE_ATTRIBUTE_FILETIME) Store64(p + l.timeOffset + 8 * size_t{i}, r.fileTime);
    if (flags & ZFILE_ATTRIBUTE_MD5) std::memcpy(p + l.md5Offset + 16 * size_t{i}, r.md5, 16);
    if ((flags & ZFILE_ATTRIBUTE_DELTA) && r.deltaFlag != 0) p[l.deltaOffset + i / 8] |= 0x80u >> (i % 8);
  }
  *layout = l;
  return true;
}

// ---------------------------------------------------------------------------
// List file

bool ZFileNextListFileName(const char** cursor, const char* end, const char** name, size_t* length) {
  // A run of CR and LF characters counts as one separator, so blank lines are skipped and a
  // returned name is never empty. From "a\r\n\r\nbc" successive calls give "a", then "bc", then
  // false; the last name needs no line ending. Names point into the caller's buffer without a
  // terminator, so *length must be used.
  const char* p = *cursor;
  while (p < end && (*p == '\r' || *p == '\n')) ++p;
  if (p >= end) {
    *cursor = end;
    return false;
  }
  const char* start = p;
  while (p < end && *p != '\r' && *p != '\n') ++p;
  *name = start;
  *length = static_cast<size_t>(p - start);
  *cursor = p;
  return true;
}

// ---------------------------------------------------------------------------
// Write-cache backup header

bool ZFileReadBackupHeader(const uint8_t* bytes, size_t length, uint64_t fileSize, ZFileBackupHeader* out) {
  // The words at offsets 12 and 28 are skipped, and the writer stores zero in them. The position
  // fields are only passed on, so their range is left to the caller.
  if (length < ZFILE_BACKUP_HEADER_SIZE) return false;
  ZFileBackupHeader h;
  h.headerPosition = Load64(bytes);
  h.headerLength = Load32(bytes + 8);
  h.tailStart = Load64(bytes + 16);
  h.tailLength = Load32(bytes + 24);
  // The saved header goes back over the archive header: only the three
  // lengths a writer saves are acceptable.
  if (h.headerLength != ZFILE_HEADER_SIZE_V0 && h.headerLength != ZFILE_HEADER_SIZE_V1 &&
      h.headerLength != ZFILE_HEADER_SIZE_V3)
    return false;
  // The total must match to the byte, so a backup that was cut short or has extra data is refused.
  // Widening headerLength keeps the sum in 64 bits, where two 32-bit lengths cannot wrap. Only the
  // size is tested here, not the digest.
  if (fileSize != ZFILE_BACKUP_HEADER_SIZE + uint64_t{h.headerLength} + h.tailLength + ZFILE_MD5_SIZE) return false;
  *out = h;
  return true;
}

// The zero words at 12 and 28 leave no byte of the caller's buffer unset. headerLength is not
// checked here, but the reader accepts only the version 0, 1 and 3 sizes.
void ZFileWriteBackupHeader(const ZFileBackupHeader& header, uint8_t out[ZFILE_BACKUP_HEADER_SIZE]) {
  Store64(out, header.headerPosition);
  Store32(out + 8, header.headerLength);
  Store32(out + 12, 0);
  Store64(out + 16, header.tailStart);
  Store32(out + 24, header.tailLength);
  Store32(out + 28, 0);
}
