// On-disk layout of a Kavex archive and the in-memory records kept for it.
//
// An archive is a run of bytes inside a storage file: an optional 12-byte
// user-data header with its user data, the archive header (32, 44, 68 or 208
// bytes by version), then file data and the tables in any order. Every
// position stored in the archive counts from the first byte of the archive
// header. All integers are little-endian; everything here is read and
// written field by field from byte buffers, never by casting structs, and
// every reader bounds the counts and lengths it takes from the file against
// the bytes it was given before it uses them.
//
// This file holds the layouts and their pure readers and writers only:
// finding the header in a storage, reading the byte ranges, the cipher
// (ZFileHash.h), the compression of tables and the extended tables
// (ZFileHetBet.h) are done by their callers and neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------
// Magic values, sizes and names

constexpr uint32_t ZFILE_HEADER_MAGIC = 0x1A58564Bu;     // "KVX" 0x1A
constexpr uint32_t ZFILE_USER_DATA_MAGIC = 0x1B58564Bu;  // "KVX" 0x1B
constexpr uint32_t ZFILE_HET_SIGNATURE = 0x1A544548u;    // "HET" 0x1A
constexpr uint32_t ZFILE_BET_SIGNATURE = 0x1A544542u;    // "BET" 0x1A

constexpr uint32_t ZFILE_HEADER_SIZE_V0 = 32;
constexpr uint32_t ZFILE_HEADER_SIZE_V1 = 44;
constexpr uint32_t ZFILE_HEADER_SIZE_V2 = 68;
constexpr uint32_t ZFILE_HEADER_SIZE_V3 = 208;
constexpr uint32_t ZFILE_HEADER_MD5_OFFSET = 192;  // the header MD5 covers bytes 0-191

constexpr size_t ZFILE_USER_DATA_HEADER_SIZE = 12;
constexpr size_t ZFILE_HASH_ENTRY_SIZE = 16;
constexpr size_t ZFILE_BLOCK_ENTRY_SIZE = 16;
constexpr size_t ZFILE_HIGH_BLOCK_ENTRY_SIZE = 2;
constexpr size_t ZFILE_EXT_TABLE_HEADER_SIZE = 12;
constexpr size_t ZFILE_BLOCK_RECORD_SIZE = 58;
constexpr size_t ZFILE_BACKUP_HEADER_SIZE = 32;
constexpr size_t ZFILE_ATTRIBUTES_HEADER_SIZE = 8;
constexpr size_t ZFILE_MD5_SIZE = 16;

/// Block index values of a hash entry that are not indexes.
constexpr uint32_t ZFILE_HASH_ENTRY_EMPTY = 0xFFFFFFFFu;    // ends a probe
constexpr uint32_t ZFILE_HASH_ENTRY_DELETED = 0xFFFFFFFEu;  // probes pass over it; never stored

/// Largest sector size shift: 512 << 22 is the largest sector size that fits 32 bits.
constexpr uint16_t ZFILE_MAX_SECTOR_SHIFT = 22;

/// File flags of a block record.
constexpr uint32_t ZFILE_FLAG_IMPLODE = 0x00000100u;         // DCL implode sectors, no type byte
constexpr uint32_t ZFILE_FLAG_COMPRESS = 0x00000200u;        // sectors through the compression dispatcher
constexpr uint32_t ZFILE_FLAG_COMPRESS_MASK = 0x0000FF00u;   // stored in sectors behind a sector table
constexpr uint32_t ZFILE_FLAG_ENCRYPT_MASK = 0x000F0000u;    // stored bytes are enciphered
constexpr uint32_t ZFILE_FLAG_FIX_KEY = 0x00020000u;         // file key adjusted by the file's position
constexpr uint32_t ZFILE_FLAG_PATCH = 0x00100000u;           // delta file against an older version
constexpr uint32_t ZFILE_FLAG_PATCH_MASK = 0x00F00000u;      // read stack starts with the patch source
constexpr uint32_t ZFILE_FLAG_TRANSFORM_MASK = 0x001FFF00u;  // none set: stored size = file size
constexpr uint32_t ZFILE_FLAG_SINGLE_UNIT = 0x01000000u;     // one compressed unit, no sector table
constexpr uint32_t ZFILE_FLAG_DELETE_MARKER = 0x02000000u;   // hides older versions of the name
constexpr uint32_t ZFILE_FLAG_SECTORED_NEW = 0x04000000u;    // new compressed file, not a single unit
constexpr uint32_t ZFILE_FLAG_EXISTS = 0x80000000u;          // the entry is complete

/// Flags of the attribute file: which per-file arrays follow its header.
constexpr uint32_t ZFILE_ATTRIBUTE_CRC32 = 1;
constexpr uint32_t ZFILE_ATTRIBUTE_FILETIME = 2;
constexpr uint32_t ZFILE_ATTRIBUTE_MD5 = 4;
constexpr uint32_t ZFILE_ATTRIBUTE_DELTA = 8;
constexpr uint32_t ZFILE_ATTRIBUTE_KNOWN = 0xF;
constexpr uint32_t ZFILE_ATTRIBUTES_VERSION = 100;

constexpr const char ZFILE_LISTFILE_NAME[] = "(listfile)";
constexpr const char ZFILE_ATTRIBUTES_NAME[] = "(attributes)";
constexpr const char ZFILE_SIGNATURE_NAME[] = "(signature)";
constexpr const char ZFILE_BACKUP_SUFFIX[] = ".writeCacheBackup";

// ---------------------------------------------------------------------------
// Small arithmetic of the format

constexpr bool ZFileIsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

/// True when [position, position + size) lies inside [0, limit), without overflow.
constexpr bool ZFileRangeInside(uint64_t position, uint64_t size, uint64_t limit) {
  return position <= limit && size <= limit - position;
}

/// Bytes of chunk MD5s stored behind n bytes: 16 per started chunk of C bytes
/// (none when C is 0).
constexpr uint64_t ZFileChunkMD5Bytes(uint64_t n, uint32_t chunkSize) {
  return chunkSize == 0 ? 0 : (n + chunkSize - 1) / chunkSize * ZFILE_MD5_SIZE;
}

/// The space n stored bytes take in an archive with MD5 chunk size C.
constexpr uint64_t ZFileWidenedSize(uint64_t n, uint32_t chunkSize) {
  return n + ZFileChunkMD5Bytes(n, chunkSize);
}

/// Sector size of a header's shift; 0 for a shift above ZFILE_MAX_SECTOR_SHIFT.
constexpr uint32_t ZFileSectorSizeFromShift(uint16_t shift) {
  return shift > ZFILE_MAX_SECTOR_SHIFT ? 0 : 512u << shift;
}

/// The shift a writer stores for a sector size: log2(size / 512) rounded
/// down, 0 below 1024 (4096 gives 3, 0x4000 gives 5).
uint16_t ZFileSectorShift(uint32_t sectorSize);

/// A table of count 16-byte entries is compressed when its stored size differs.
constexpr bool ZFileTableIsCompressed(uint64_t storedSize, uint32_t count) {
  return storedSize != uint64_t{count} * ZFILE_HASH_ENTRY_SIZE;
}

// ---------------------------------------------------------------------------
// User-data header (12 bytes at the start of the storage when present)

struct ZFileUserDataHeader {
  uint32_t magic;           // ZFILE_USER_DATA_MAGIC
  uint32_t userDataSize;    // bytes of user data, starting 12 bytes after this header
  uint32_t headerOffset;    // archive header position, from the first byte of this header
};

/// Reads a user-data header. Refuses a wrong magic and a header offset below
/// 12, which would point back into this header (and make a search loop).
[[nodiscard]] bool ZFileReadUserDataHeader(const uint8_t* bytes, size_t length, ZFileUserDataHeader* out);
void ZFileWriteUserDataHeader(const ZFileUserDataHeader& header, uint8_t out[ZFILE_USER_DATA_HEADER_SIZE]);

// ---------------------------------------------------------------------------
// Archive header

/// The archive header with every field of the 208-byte version-3 layout.
/// After ZFileReadArchiveHeader the fields a shorter header lacks are derived
/// (versions 0 and 1) or zero.
struct ZFileArchiveHeader {
  uint32_t magic;               // 0: ZFILE_HEADER_MAGIC
  uint32_t headerSize;          // 4: 32, 44, 68 or 208 (as stored)
  uint32_t archiveSize32;       // 8: archive size, low 32 bits
  uint16_t version;             // 12: format version (2 is read as 1)
  uint16_t sectorShift;         // 14: sector size = 512 << shift
  uint32_t hashTablePos;        // 16: hash table position, bits 0-31
  uint32_t blockTablePos;       // 20: block table position, bits 0-31
  uint32_t hashTableCount;      // 24: hash table entries, a power of two
  uint32_t blockTableCount;     // 28: block table entries
  uint64_t highBlockTablePos;   // 32 (v1): high-block table position, 0 = none
  uint16_t hashTablePosHigh;    // 40 (v1): hash table position, bits 32-47
  uint16_t blockTablePosHigh;   // 42 (v1): block table position, bits 32-47
  uint64_t archiveSize64;       // 44 (v2): archive size, 64-bit
  uint64_t betTablePos;         // 52 (v2): BET table position
  uint64_t hetTablePos;         // 60 (v2): HET table position
  uint64_t hashTableSize;       // 68 (v3): hash table bytes on disk
  uint64_t blockTableSize;      // 76 (v3): block table bytes on disk
  uint64_t highBlockTableSize;  // 84 (v3): high-block table bytes on disk
  uint64_t hetTableSize;        // 92 (v3): HET bytes on disk, 12-byte table header included
  uint64_t betTableSize;        // 100 (v3): BET bytes on disk, 12-byte table header included
  uint32_t md5ChunkSize;        // 108 (v3): bytes per stored chunk MD5, 0 = none
  uint8_t md5BlockTable[16];    // 112 (v3): MD5 of the block table as stored
  uint8_t md5HashTable[16];     // 128 (v3): MD5 of the hash table as stored
  uint8_t md5HighBlockTable[16];  // 144 (v3): MD5 of the high-block table as stored
  uint8_t md5BetTable[16];      // 160 (v3): MD5 of the BET table as stored
  uint8_t md5HetTable[16];      // 176 (v3): MD5 of the HET table as stored
  uint8_t md5Header[16];        // 192 (v3): MD5 of header bytes 0-191

  uint64_t HashTablePosition() const { return hashTablePos | uint64_t{hashTablePosHigh} << 32; }
  uint64_t BlockTablePosition() const { return blockTablePos | uint64_t{blockTablePosHigh} << 32; }
  void SetHashTablePosition(uint64_t position);   // bits 0-47
  void SetBlockTablePosition(uint64_t position);  // bits 0-47
};

/// Why a candidate header was refused; every refusal means "not a header here".
enum class ZFileHeaderStatus {
  Ok,
  Truncated,             // fewer bytes than the version's header needs
  BadMagic,              // not "KVX" 0x1A
  BadHeaderSize,         // the header size does not fit the version
  BadSectorShift,        // the sector size would not fit 32 bits
  BadHashCount,          // hash table count not 0 and not a power of two
  BadHashPosition,       // hash table position 0 or outside the storage
  BadBlockPosition,      // block table not within or right after the hash table, or outside
  BadHighBlockPosition,  // high-block table before the block table, or outside
  BadArchiveSize,        // archive size outside the storage, or ending before the block table
};

/// Reads and checks the header at the start of bytes (length = bytes valid
/// there). limit is the number of storage bytes from the header position to
/// the end of the storage (UINT64_MAX when the size is unknown): every table
/// position and the archive size must stay within it. On success *out holds
/// the header with version 2 turned into 1 and the 64-bit fields of versions
/// 0 and 1 derived; versions above 3 are read like version 3. All arithmetic
/// is 64-bit. Does not check the header MD5 (ZFileVerifyHeaderMD5).
[[nodiscard]] ZFileHeaderStatus ZFileReadArchiveHeader(const uint8_t* bytes, size_t length, uint64_t limit,
                                                       ZFileArchiveHeader* out);

/// True when the header at bytes carries no header MD5 (version 2 or below,
/// or shorter than 208 bytes) or when its MD5 of bytes 0-191 matches; false
/// when it does not match or fewer than 208 bytes are given for one.
[[nodiscard]] bool ZFileVerifyHeaderMD5(const uint8_t* bytes, size_t length);

/// Header length the writer uses: 32 (version 0), 44 (1), 208 (3), else 68.
uint32_t ZFileHeaderLength(uint16_t version);

/// Writes the header for its version: magic and header size set, the low
/// word of archiveSize64 at offset 8 and, above version 1, the MD5 of bytes
/// 0-191 at 192 (it reaches the output only with the 208-byte header). Returns
/// the bytes written, 0 when capacity is too small.
[[nodiscard]] size_t ZFileWriteArchiveHeader(const ZFileArchiveHeader& header, uint8_t* out, size_t capacity);

// ---------------------------------------------------------------------------
// Hash, block and high-block tables (plain: after deciphering and decompressing)

/// One 16-byte hash table entry, in memory exactly as on disk.
struct ZFileHashEntry {
  uint32_t nameHash1;   // 0: name hash type 1
  uint32_t nameHash2;   // 4: name hash type 2
  uint16_t locale;      // 8: 0 = neutral
  uint8_t platform;     // 10: 0 = neutral
  uint8_t reserved;     // 11: written 0, cleared when read
  uint32_t blockIndex;  // 12: block index, or ZFILE_HASH_ENTRY_EMPTY / _DELETED
};

/// The block record: the unit the archive library exchanges about one file,
/// filled from the block table, the high-block table, the BET and the
/// attribute file. Its exchanged form is 58 bytes (ZFileWriteBlockRecord).
struct ZFileBlockRecord {
  uint64_t position;    // data position (block table plus high-block bits, or BET)
  uint64_t storedSize;  // bytes in the archive
  uint64_t fileSize;    // bytes after decoding
  uint32_t flags;       // ZFILE_FLAG_ bits
  uint64_t fileTime;    // FILETIME from the attribute file
  uint32_t crc32;       // from the attribute file
  uint8_t md5[16];      // from the attribute file; all zero = none
  uint8_t mark;         // per-file mark (BET mark bit when kept)
  uint8_t deltaFlag;    // the file's delta bit from the attribute file
};

/// Reads count hash entries from 16 × count plain bytes. Refuses a count that
/// is not a power of two, a length that is not 16 × count, and any stored
/// block index that is neither empty nor below blockCount (the deleted marker
/// included: writers never store it). Clears the reserved byte.
[[nodiscard]] bool ZFileReadHashTable(const uint8_t* bytes, size_t length, uint32_t count, uint32_t blockCount,
                                      std::vector<ZFileHashEntry>* out);
/// Writes 16 × count bytes.
void ZFileWriteHashTable(const ZFileHashEntry* entries, uint32_t count, uint8_t* out);

/// Reads count 16-byte block entries into records (position bits 0-31,
/// stored size, file size, flags; the rest zero). Refuses a length that is
/// not 16 × count.
[[nodiscard]] bool ZFileReadBlockTable(const uint8_t* bytes, size_t length, uint32_t count,
                                       std::vector<ZFileBlockRecord>* out);
/// Writes 16 × count bytes and sets *needsHighBlock when a position has bits
/// above 31. Fails (writing nothing useful) when a position needs more than
/// 48 bits or a size more than 32, which the table cannot hold.
[[nodiscard]] bool ZFileWriteBlockTable(const ZFileBlockRecord* records, uint32_t count, uint8_t* out,
                                        bool* needsHighBlock);

/// Adds bits 32-47 from the 2 × count bytes of a high-block table to the
/// records' positions. Refuses a length that is not 2 × count.
[[nodiscard]] bool ZFileReadHighBlockTable(const uint8_t* bytes, size_t length, ZFileBlockRecord* records,
                                           uint32_t count);
/// Writes 2 × count bytes: bits 32-47 of each position.
void ZFileWriteHighBlockTable(const ZFileBlockRecord* records, uint32_t count, uint8_t* out);

/// The 58-byte exchanged form of a block record: position, stored size, file
/// size (u64 each), flags (u32), file time (u64, low word first), CRC32
/// (u32), MD5 (16), mark, delta flag.
void ZFileWriteBlockRecord(const ZFileBlockRecord& record, uint8_t out[ZFILE_BLOCK_RECORD_SIZE]);
[[nodiscard]] bool ZFileReadBlockRecord(const uint8_t* bytes, size_t length, ZFileBlockRecord* out);

// ---------------------------------------------------------------------------
// Extended tables: the 12-byte clear header in front of HET and BET data

struct ZFileExtTableHeader {
  uint32_t signature;  // ZFILE_HET_SIGNATURE or ZFILE_BET_SIGNATURE
  uint32_t version;    // written 1, ignored when read
  uint32_t dataSize;   // size of the table data before compression
};

/// Reads the table header of a stored extended table of storedSize bytes and
/// checks its signature. *compressed tells whether the data behind it is
/// compressed (its stored length differs from dataSize).
[[nodiscard]] bool ZFileReadExtTableHeader(const uint8_t* bytes, size_t storedSize, uint32_t signature,
                                           ZFileExtTableHeader* out, bool* compressed);
void ZFileWriteExtTableHeader(const ZFileExtTableHeader& header, uint8_t out[ZFILE_EXT_TABLE_HEADER_SIZE]);

// ---------------------------------------------------------------------------
// Attribute file "(attributes)"

/// Where the arrays of an attribute file lie. entries is the number of
/// entries per array (the block count of the archive holding the file).
struct ZFileAttributeLayout {
  uint32_t flags;        // ZFILE_ATTRIBUTE_ bits present
  uint32_t entries;      // entries per array
  size_t crcOffset;      // 4 × entries bytes (flag 1)
  size_t timeOffset;     // 8 × entries bytes (flag 2)
  size_t md5Offset;      // 16 × entries bytes (flag 4)
  size_t deltaOffset;    // deltaBytes bytes (flag 8)
  size_t deltaBytes;     // (entries - 1 + 7) / 8, or 4 × entries from older writers
  size_t totalSize;      // bytes of the whole file
};

/// Checks an attribute file read from an archive of blockCount blocks: at
/// least 8 bytes and at most 512 × blockCount + 8, arrays present as its flags
/// say and, unless it holds unknown flag bits, nothing after them.
[[nodiscard]] bool ZFileCheckAttributeFile(const uint8_t* data, size_t length, uint32_t blockCount,
                                           ZFileAttributeLayout* out);

/// Values of entry i (below layout.entries; the caller checks the flag).
uint32_t ZFileAttributeCrc32(const uint8_t* data, const ZFileAttributeLayout& layout, uint32_t i);
uint64_t ZFileAttributeFileTime(const uint8_t* data, const ZFileAttributeLayout& layout, uint32_t i);
const uint8_t* ZFileAttributeMD5(const uint8_t* data, const ZFileAttributeLayout& layout, uint32_t i);
/// Delta bit i, most significant bit first; entries past the array read 0.
bool ZFileAttributeDelta(const uint8_t* data, const ZFileAttributeLayout& layout, uint32_t i);

/// Builds the attribute file for count records plus one zero entry (the
/// attribute file's own block): flags from what the records carry. Returns
/// false, leaving *out empty, when there is nothing to store (flags 0);
/// *layout tells where each array lies, so that a writer can report which
/// part failed.
bool ZFileBuildAttributeFile(const ZFileBlockRecord* records, uint32_t count, std::vector<uint8_t>* out,
                             ZFileAttributeLayout* layout);

// ---------------------------------------------------------------------------
// List file "(listfile)": names, each line ended by CR LF (CR or LF accepted)

/// Gives the next name of a list-file text and moves *cursor past it; empty
/// lines are skipped. False at the end of the text.
bool ZFileNextListFileName(const char** cursor, const char* end, const char** name, size_t* length);

// ---------------------------------------------------------------------------
// Write-cache backup file (archive path + ".writeCacheBackup")

struct ZFileBackupHeader {
  uint64_t headerPosition;  // 0: position of the archive header in the storage
  uint32_t headerLength;    // 8: 32, 44 or 208 (4 bytes of 0 follow)
  uint64_t tailStart;       // 16: tail start, relative to the header
  uint32_t tailLength;      // 24: archive end - tail start (4 bytes of 0 follow)
};

/// Reads the 32-byte backup header and checks it against the backup's size:
/// a header length of 32, 44 or 208 and exactly 32 + header + tail + 16 bytes.
[[nodiscard]] bool ZFileReadBackupHeader(const uint8_t* bytes, size_t length, uint64_t fileSize,
                                         ZFileBackupHeader* out);
void ZFileWriteBackupHeader(const ZFileBackupHeader& header, uint8_t out[ZFILE_BACKUP_HEADER_SIZE]);
