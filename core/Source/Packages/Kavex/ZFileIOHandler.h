// Files inside archives: the I/O handlers that turn a file's stored bytes
// into its contents, the sector table and checksum block they read, and the
// archive-file layer (Kvxstack_ArchiveFile) with its openers.
//
// A file is stored whole (no compression flag), as one compressed unit
// (ZFILE_FLAG_SINGLE_UNIT) or cut into sectors of the archive's sector size,
// compressed one by one so that a read decodes only the sectors it needs.
// Then a sector table comes first and an optional block of per-sector
// checksums after the data:
//
//   entry 0 .. n-1  where sector i starts, counted from the file's first
//                   stored byte (so entry 0 is the length of the table)
//   entry n         end of the last sector
//   entry n + 1     end of the checksum block; present only when entry 0 is
//                   at least (n + 2) * 4
//
// The checksum block holds n Adler-32 values (zlib's, started from 0) as one
// compressed unit. 0 is kept free to mean "no checksum for this sector", so a
// sector whose checksum comes out as 0 stores 0xFFFFFFFF instead. Enciphered files (ZFILE_FLAG_ENCRYPT_MASK) encipher the
// table under the file key - 1 and sector i under the file key + i.
//
// A handler reads stored bytes from a source stream at a data offset: the
// archive's storage at the file's position, or whatever HZFile::SetSource put
// there (a memory copy of the stored bytes, with data offset 0).
//
// Bodies: core/Source/Packages/Kavex/ZFileIOHandlers.cpp (handlers),
// ZFileArchiveFile.cpp (layer, openers, repair hook).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Kavex {
class KvxErrorHandler;
}  // namespace Kavex
}  // namespace Tessaril

// ---------------------------------------------------------------------------
// Sector arithmetic and tables (pure; shared with the writers)

/// Files of this size or more cannot be sectored: the table's entries and a
/// sector's offsets are 32-bit.
constexpr uint64_t ZFILE_SECTORED_SIZE_LIMIT = uint64_t{1} << 32;

/// Sectors of sectorSize that cover fileSize bytes; 0 for an empty file.
constexpr uint64_t ZFileSectorCount(uint64_t fileSize, uint32_t sectorSize) {
  return fileSize == 0 || sectorSize == 0 ? 0 : (fileSize - 1) / sectorSize + 1;
}

/// Decoded bytes of sector i (below the count).
constexpr uint32_t ZFileSectorDecodedSize(uint64_t fileSize, uint32_t sectorSize, uint64_t sector) {
  return static_cast<uint32_t>(fileSize - sector * sectorSize < sectorSize ? fileSize - sector * sectorSize
                                                                            : sectorSize);
}

/// Why a sector table was refused.
enum class ZFileSectorTableStatus {
  Ok,
  TableTooShort,   // entry 0 below (n + 1) * 4: the sectors would overlap the table
  NotIncreasing,   // an entry not above the one before it
  PastStoredSize,  // an entry beyond the file's stored size
  SectorTooLarge,  // a sector stores more bytes than it decodes to
};

/// Checks a plain table of n + 1 (or more) entries of a file of fileSize
/// bytes stored in storedSize bytes. *badEntry receives the entry that
/// failed (0 for TableTooShort). Every sector must store no more bytes than
/// it decodes to: the reader decodes in place at the tail of its buffer.
[[nodiscard]] ZFileSectorTableStatus ZFileValidateSectorTable(const uint32_t* table, uint32_t sectorCount,
                                                              uint32_t sectorSize, uint64_t fileSize,
                                                              uint64_t storedSize, uint32_t* badEntry);

/// The cipher key of a file: name hash type 3 of the part after the last '/'
/// or '\'; with ZFILE_FLAG_FIX_KEY it becomes (key + low word of the data
/// position - low word of the archive's position) ^ low word of the file size.
uint32_t ZFileComputeFileKey(const char* name, uint32_t flags, uint64_t dataPosition, uint64_t archivePosition,
                             uint64_t fileSize);

/// The sector checksum of stored bytes: Adler-32 from 0, with 0 stored as 0xFFFFFFFF.
uint32_t ZFileSectorChecksum(const void* bytes, size_t length);

// ---------------------------------------------------------------------------
// I/O handlers

namespace System_Kavex {

/// The check of a file's plain bytes against the CRC32 and MD5 that
/// "(attributes)" gave its entry (either may be absent), made incrementally
/// as reads go through the file. Only the first read of each byte counts: a
/// read from the start begins again (taking the entry's digests as they are
/// then), a read that overlaps what was hashed goes on from its end, and one
/// that leaves a gap ends the check until the next read from the start.
/// When a read completes the file and a digest differs, the check goes back
/// to where that read began, so that the same read made again (a retry) is
/// checked again.
class ContentCheck {
 public:
  /// `md5`: the MD5 is checked too (else only the CRC32).
  explicit ContentCheck(bool md5) : useMd5_(md5) {}

  /// A read of `count` plain bytes at `offset` of a file of `size` bytes that
  /// succeeded. False, with a report naming `method`, when it completed the
  /// file and a digest of `entry` differs; `enforce` false takes the digests
  /// as matching (the caller knows the bytes checked otherwise).
  [[nodiscard]] bool Feed(const ZFileBlockRecord& entry, uint64_t size, const uint8_t* bytes, uint64_t offset,
                          uint32_t count, const char* method, bool enforce);
  /// Ends the check until the next read from the start.
  void Stop() { hashed_ = kStopped; }

 private:
  static constexpr uint64_t kStopped = UINT64_MAX;

  uint64_t hashed_ = kStopped;     // bytes hashed from the start; kStopped: not checking
  uint32_t crc_ = 0;               // CRC32 of those bytes
  Tessaril::Hash::MD5Context md5_{};  // their MD5, when one is checked
  uint32_t expectedCrc_ = 0;       // the entry's, 0: none
  uint8_t expectedMd5_[16] = {};   // the entry's, all zero: none
  bool useMd5_;
  bool checkMd5_ = false;          // useMd5_ and the entry has one
};

/// The base handler: reads and writes a source stream at data offset +
/// offset. Alone it serves the MD5 unit; the archive-file handlers derive
/// from it. Construction points the owner unit's read and write entries at
/// the handler.
class IOHandler {
 public:
  /// A handler over `source` (referenced when not null) at `dataOffset`.
  IOHandler(IOUnit* owner, HZFile* source, int64_t dataOffset);
  /// Releases the source.
  virtual ~IOHandler();
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;

  /// Reads *count bytes of the file at offset; *count is what was read.
  [[nodiscard]] virtual bool ReadData(void* buffer, int64_t offset, uint32_t* count);
  /// The first read: loads what the handler needs, then ReadData.
  [[nodiscard]] virtual bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count);
  /// Turns a range of the file into the range of stored bytes that holds it
  /// (relative to the start of the file's stored data).
  [[nodiscard]] virtual bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool fetch);
  [[nodiscard]] virtual bool WriteData(const void* buffer, int64_t offset, uint32_t count);
  /// Completes what a writer has pending; true for readers.
  [[nodiscard]] virtual bool Finalize();
  /// The part of count that lies inside the file from offset on.
  virtual uint32_t ClampAmount(uint32_t count, const IOUnit* unit, int64_t offset);
  /// Data offset := the file's position in its archive's storage.
  virtual void ResetDataOffset();
  [[nodiscard]] virtual bool PrepareSectorTable();
  virtual void SetExpectedSize(int64_t size);
  /// A new file's writer, before its first stored byte: has the placement
  /// take `bytes` more in front of the data (the data position lies behind
  /// them; the caller fills them). False for readers and placed files.
  [[nodiscard]] virtual bool ReserveLeadingRoom(uint32_t bytes);
  /// A new file's writer: a layer above gave the file up, so it never
  /// exists; writes fail and Finalize stores it as not existing, giving its
  /// space back. Readers ignore it.
  virtual void FailWrite();

  /// Replaces the source by `source`'s unit (referenced; the old one
  /// released) and sets the data offset. False when `source` holds no unit.
  [[nodiscard]] bool SetSource(HZFile* source, int64_t dataOffset);
  HZFile* GetSource() { return &source_; }
  int64_t GetDataOffset() const { return dataOffset_; }

  /// Why the last read failed, as the readers know it when they ask the
  /// policy: the stored bytes could not be read, or they were read and found
  /// damaged (a sector checksum, a chunk MD5, a decode).
  enum class ReadFault : uint8_t { None, Unreadable, Damaged };
  ReadFault GetLastReadFault() const { return lastFault_; }
  IOUnit* GetOwner() const { return owner_; }

  /// The read and write entries a unit calls.
  static bool CallReadData(IOHandler* handler, void* buffer, int64_t position, uint32_t* count);
  static bool CallInitializeAndRead(IOHandler* handler, void* buffer, int64_t position, uint32_t* count);
  static bool CallWriteData(IOHandler* handler, const void* buffer, int64_t position, uint32_t count);

 protected:
  /// A handler of an archive file: the source is its archive's storage and
  /// the data offset its position there.
  explicit IOHandler(IOUnit* owner);
  /// The owner's error policy (never null for archive files).
  Tessaril::Kavex::KvxErrorHandler* Policy() const;
  /// Whether the archive's storage is a streamed partial file (repairs go
  /// to the streaming storage then): ZFileStorageIsStreamed.
  bool StorageIsStreamed() const;

  IOUnit* owner_;      // the unit served (not counted)
  HZFile source_;      // counted reference to the source stream; null unit when none
  int64_t dataOffset_; // the file's first stored byte in the source
  ReadFault lastFault_ = ReadFault::None;  // set by a failing read before the policy is asked
};

/// Files stored whole, and raw opens of any file: the stored bytes as they lie.
class KavexReadHandler : public IOHandler {
 public:
  explicit KavexReadHandler(IOUnit* owner);

  /// ReadRaw; a failure goes to the policy unless the storage is streamed.
  /// When the stored bytes are the file's plain bytes, reads through the
  /// file are checked against its digests (ContentCheck); a mismatch fails
  /// the read that completes the file.
  [[nodiscard]] bool ReadData(void* buffer, int64_t offset, uint32_t* count) override;
  [[nodiscard]] bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
  /// Clamped to the stored size.
  uint32_t ClampAmount(uint32_t count, const IOUnit* unit, int64_t offset) override;
  /// Reads exactly count stored bytes at data offset + offset from the source.
  [[nodiscard]] bool ReadRaw(void* buffer, int64_t offset, uint32_t count);

 private:
  /// Whether the file's stored bytes are its plain bytes, as its digests took them.
  bool StoredIsPlain() const;

  ContentCheck check_{true};
};

/// Sectored and single-unit files.
class SectorReadHandler : public IOHandler {
 public:
  /// Where the sector table lives.
  enum TableOwnership : uint8_t {
    kTableOwned = 0,    // allocated by the handler, freed with it
    kTableMissing = 1,  // allocated at the first load
    kTableInUnit = 2,   // inside the unit's allocation
  };

  /// `table` holds (n + 2) words inside the unit's allocation, or is null
  /// with `tableMissing` set (allocated at the first load). The open path
  /// has refused files of ZFILE_SECTORED_SIZE_LIMIT bytes or more.
  SectorReadHandler(IOUnit* owner, uint32_t* table, bool tableMissing);
  ~SectorReadHandler() override;

  [[nodiscard]] bool ReadData(void* buffer, int64_t offset, uint32_t* count) override;
  [[nodiscard]] bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) override;
  [[nodiscard]] bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool fetch) override;
  [[nodiscard]] bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
  /// Clamped to the file size the tables were made for.
  uint32_t ClampAmount(uint32_t count, const IOUnit* unit, int64_t offset) override;
  [[nodiscard]] bool ReadRaw(void* buffer, int64_t offset, uint32_t count);

  /// Loads and checks the tables once (under the handler's lock).
  [[nodiscard]] bool InitializeWithFetch(bool fetch);
  bool TablesLoaded() const { return loaded_.load(std::memory_order_acquire); }
  uint32_t GetSectorCount() const { return sectorCount_; }
  uint32_t GetSectorSize() const { return sectorSize_; }
  uint32_t GetFileKey() const { return fileKey_; }
  const uint32_t* GetSectorTable() const { return table_; }
  const uint32_t* GetChecksumTable() const { return checksums_; }

 protected:
  [[nodiscard]] bool InitializeSectorTable();
  [[nodiscard]] bool ValidateSectorTable();
  [[nodiscard]] bool InitializeChecksumTable();
  [[nodiscard]] bool ReadPartial(uint8_t* buffer, uint32_t offset, uint32_t count, bool tailAligned);
  /// Brings sector s into the one-sector cache.
  [[nodiscard]] bool LoadCache(uint32_t sector);
  /// Decodes the sectors of [offset, offset + length) (offset on a sector
  /// boundary, the end on one or at the end of the file) into destination.
  [[nodiscard]] bool ReadAndDecompressData(uint8_t* destination, uint32_t offset, uint32_t length);
  /// Decodes the deciphered stored bytes of sectors first..last, which may
  /// lie at the tail of destination or apart from it.
  [[nodiscard]] bool ProcessSectors(uint8_t* destination, const uint8_t* stored, uint32_t first, uint32_t last);
  /// Turns sector i's deciphered stored bytes into its decoded bytes.
  [[nodiscard]] bool Transform(uint32_t sector, const uint8_t* stored, uint32_t storedSize, uint8_t* destination,
                               uint32_t decodedSize, uint8_t* scratch);
  /// Follows reads that go through the file (ContentCheck). A single unit
  /// has no sector checksum: its bytes must have the CRC32 and MD5 that
  /// "(attributes)" gave the file. A sectored file must have the CRC32 once
  /// a sector went by that no sector checksum covered. False, reported, on
  /// a mismatch.
  [[nodiscard]] bool CheckWholeFile(const uint8_t* bytes, uint32_t start, uint32_t count);

  uint32_t sectorSize_;         // the archive's sector size; the file size for a single unit
  uint32_t fileKey_;            // cipher key of an enciphered file
  uint32_t* table_;             // (n + 2) entries
  uint32_t* checksums_;         // n entries; null when the file has none
  uint32_t sectorCount_;        // n
  uint64_t fileSize_;           // decoded size the tables were made for
  uint64_t storedSize_;         // the file's stored bytes
  uint8_t* cache_;              // one decoded sector; allocated at the first partial read
  int64_t cacheIndex_;          // sector held by the cache; -1 none
  TableOwnership ownership_;
  bool encrypted_;              // sectors and table are enciphered
  bool implode_;                // DCL data without a type byte (ZFILE_FLAG_IMPLODE)
  bool singleUnit_;             // one unit, table built here
  std::atomic<bool> loaded_;    // the tables are loaded and checked
  Tessaril::Lock::Mutex lock_;  // guards the loading of the tables
  uint32_t singleTable_[3];     // the table of a single-unit file
  ContentCheck check_;          // the file's digests over reads through it
  bool uncheckedSector_;        // a sector was decoded without a sector checksum (none, or entry 0)
  bool everySectorChecked_ = false;  // the checksum table has a non-zero entry for every sector
  bool badSectorPassed_ = false;  // the policy let a read go on over a bad sector (it lists them)
};

}  // namespace System_Kavex

// ---------------------------------------------------------------------------
// Writers of files inside archives (bodies: ZFileWriteHandlers.cpp)
//
// A new file gets its data position only when its first stored bytes are
// written. The sector writer does not know its final size then, so it takes
// the append position from the archive's space lock and holds it until the
// file's entry is complete (sectored files are appended one after the other);
// the whole-file writer knows its size and takes it from the allocator at
// once. A writer gives back the
// reservation ZFileCreateFile made for its file when it places the file or
// ends unplaced. The entry gets ZFILE_FLAG_EXISTS only once every stored byte
// of the file (sectors, checksum block, table) was written; a writer whose
// write failed never marks it. Without an archive (a compressor stream) the
// data goes to the source at 0, no lock is taken and no entry is stored.
// Writers serve reads once the file is complete.

namespace System_Kavex {

/// Sequential writer of a new sectored or single-unit file.
class SectorReadWriteHandler : public SectorReadHandler {
 public:
  /// `reservation`: bytes promised to the file by its creator (0 for none).
  SectorReadWriteHandler(IOUnit* owner, uint64_t reservation);
  ~SectorReadWriteHandler() override;

  [[nodiscard]] bool ReadData(void* buffer, int64_t offset, uint32_t* count) override;
  [[nodiscard]] bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) override;
  [[nodiscard]] bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool fetch) override;
  [[nodiscard]] bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
  [[nodiscard]] bool Finalize() override;
  [[nodiscard]] bool PrepareSectorTable() override;
  void SetExpectedSize(int64_t size) override;
  [[nodiscard]] bool ReserveLeadingRoom(uint32_t bytes) override;
  void FailWrite() override { failed_ = true; }

  /// The file's stored bytes, table and entry are written.
  bool IsComplete() const { return complete_; }
  /// Ends without completing the file and drops the reservation, which its
  /// creator gives back (an opener that fails after Open); writes fail.
  void Abandon();

 protected:
  /// Sector count and table for the current file size; a file of at most
  /// one sector becomes a single unit. False when no memory is left.
  [[nodiscard]] bool SetupTable();
  /// Compresses sectors [first, first + count) of buffer and writes them.
  [[nodiscard]] virtual bool WriteSectors(const uint8_t* buffer, uint32_t first, uint32_t count);
  /// Compresses and writes the checksum block; sets table entry n + 1.
  [[nodiscard]] virtual bool WriteSectorChecksums();
  /// Checksums, the table, then the entry (complete only when both were written).
  [[nodiscard]] virtual bool WriteSectorTable();
  /// Writes stored bytes at offset from the file's start, placing the file first.
  [[nodiscard]] bool WriteRaw(const void* buffer, uint64_t offset, uint32_t count);
  /// Stores the entry (with ZFILE_FLAG_EXISTS when exists), ends the
  /// placement or gives the reservation back.
  void CompleteEntry(bool exists);
  /// Compresses the sectors into scratch (capacity bytes), filling the table
  /// and the checksums; *produced is the stored length.
  [[nodiscard]] bool CompressSectors(const uint8_t* buffer, uint32_t first, uint32_t count, uint8_t* scratch,
                                     uint64_t capacity, uint32_t* produced);
  /// The compressed checksum block; empty when the file has none.
  [[nodiscard]] bool PackChecksums(std::vector<uint8_t>* packed);
  [[nodiscard]] bool EnsureTable(uint32_t words);
  [[nodiscard]] bool Place();
  /// Reads are served by a complete file, or by an existing one not rewritten.
  bool Readable() const;
  void ReleaseSpace(uint64_t advance);
  /// Points the reading fields at the completed file.
  void ResetForReading();

  uint32_t bytesWritten_;
  int64_t expectedSize_;            // 0: not declared
  std::vector<uint16_t> list_;      // ZCompListEntry values tried for each sector
  uint64_t token_;                  // the placement held (ZFileSpaceLock::Token); 0 none
  uint64_t reservation_;            // promised bytes not given back yet
  uint32_t cut_;                    // decoded bytes per sector being written
  uint32_t sectors_;                // n of the table being written
  uint32_t tableWords_;             // capacity of the owned table
  uint32_t* sums_;                  // n checksums, null until one is needed
  uint64_t extent_;                 // end of the stored bytes written
  uint32_t lead_ = 0;               // bytes placed in front of the data (ReserveLeadingRoom)
  bool isNew_;                      // the file had no data position at open
  bool placed_;
  bool tableReady_;
  bool failed_;                     // a write failed: the file never completes
  bool complete_;
  bool finished_;                   // Finalize ran; result_ is its result
  bool result_;
};

/// Rewrites a sectored file within its stored bytes: one write of the whole
/// new content at offset 0, compressed entirely before anything is written.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
 public:
  explicit SectorInPlaceReadWriteHandler(IOUnit* owner);
  [[nodiscard]] bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
  /// True: a file not rewritten keeps its contents.
  [[nodiscard]] bool Finalize() override;
};

/// Sequential writer of a new file stored whole.
class KavexReadWriteHandler : public KavexReadHandler {
 public:
  KavexReadWriteHandler(IOUnit* owner, uint64_t reservation);
  ~KavexReadWriteHandler() override;
  [[nodiscard]] bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
  [[nodiscard]] bool Finalize() override;
  void SetExpectedSize(int64_t size) override;
  [[nodiscard]] bool ReserveLeadingRoom(uint32_t bytes) override;
  void FailWrite() override { failed_ = true; }
  void Abandon();

 private:
  void GiveBackReservation();

  uint32_t bytesWritten_;
  int64_t expectedSize_;
  uint64_t reservation_;
  uint64_t allocated_;   // bytes taken from the allocator for the data
  uint32_t lead_ = 0;    // bytes taken in front of the data (ReserveLeadingRoom)
  bool isNew_;
  bool placed_;
  bool failed_;
  bool finished_;
  bool result_;
};

/// Rewrites a file stored whole within its stored bytes (one write at 0).
class KavexInPlaceReadWriteHandler : public KavexReadHandler {
 public:
  explicit KavexInPlaceReadWriteHandler(IOUnit* owner);
  [[nodiscard]] bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
  [[nodiscard]] bool Finalize() override { return true; }

 private:
  bool done_;
};

}  // namespace System_Kavex

// ---------------------------------------------------------------------------
// The archive-file layer and its openers

/// Open flags of files inside archives.
enum : uint32_t {
  kZFileOpenWrite = 0x4,          // for writing (a writing handler when the archive is writable)
  kZFileOpenLock = 0x20,          // add the lock layer
  kZFileOpenInPlace = 0x200,      // rewrite in place
  kZFileOpenRaw = 0x400,          // serve the stored bytes, no sector handler
  kZFileOpenStandalone = 0x800,   // the stand-alone repair policy
  kZFileOpenUnbound = 0x10000,    // no block entry, name or archive reference taken
  kZFileOpenNoInlineTable = 0x20000,  // a table above 12 bytes is allocated by the handler
};

/// The bookkeeping of an archive-file unit's one allocation: the IOUnit, this
/// record, the name, the sector table area, the handler and the policy, in
/// this order. Every unit on a stack with the archive-file layer comes from
/// ZFileAllocateArchiveFileUnit.
struct ZFileArchiveFileLayout {
  uint32_t magic;          // kZFileArchiveFileMagic
  uint32_t openFlags;      // as given to the allocation
  uint32_t nameOffset;     // offsets from the unit's first byte
  uint32_t nameBytes;      // with the terminator; 0 when unbound
  uint32_t tableOffset;
  uint32_t tableBytes;     // 0: no inline table
  uint32_t handlerOffset;
  uint32_t handlerBytes;
  uint32_t policyOffset;
  uint32_t policyBytes;
  uint32_t totalBytes;
  uint8_t handlerKind;     // ZFileHandlerKind chosen
  uint8_t bound;           // an Open bound the unit; a later open with kZFileOpenUnbound only remakes the handler
  ZFileArchive* ownerArchive;  // the owner archive's reference taken at Open when it differs; null otherwise
  uint64_t reservation;        // bytes ZFileCreateFile reserved for the file; the writer gives them back
};
constexpr uint32_t kZFileArchiveFileMagic = 0x4B564641u;  // "AFVK"

/// The handlers the archive-file layer may choose.
enum ZFileHandlerKind : uint8_t {
  kZFileHandlerRead = 0,             // KavexReadHandler
  kZFileHandlerSectorRead,           // SectorReadHandler
  kZFileHandlerReadWrite,            // KavexReadWriteHandler
  kZFileHandlerSectorReadWrite,      // SectorReadWriteHandler
  kZFileHandlerInPlace,              // KavexInPlaceReadWriteHandler
  kZFileHandlerSectorInPlace,        // SectorInPlaceReadWriteHandler
};

/// The handler a file gets: in place with kZFileOpenInPlace, a writer with
/// kZFileOpenWrite on a writable archive, else a reader; the sector variant
/// when the file has a compression flag and kZFileOpenRaw is absent.
ZFileHandlerKind ZFileChooseHandler(uint32_t fileFlags, uint32_t openFlags, bool archiveWritable);

/// Allocates the combined block of an archive-file unit for a file of
/// `entry` in `archive` opened with `openFlags`. Null, with a report, when
/// the file cannot be served: a writer for an enciphered or implode-only file
/// (its stored form cannot be made), a sectored file of 4
/// GiB or more, a sector table that cannot fit the stored size, an
/// enciphered file stored whole (its cipher is not defined), no memory.
IOUnit* ZFileAllocateArchiveFileUnit(const char* name, const ZFileBlockRecord& entry, uint32_t openFlags,
                                     ZFileArchive* archive);
/// The layout record of such a unit.
ZFileArchiveFileLayout* ZFileArchiveFileLayoutOf(IOUnit* unit);

/// Opens a file of `archive` for reading: mask 0x2 (+0x10 with kZFileOpenLock,
/// +0x200 for a patch file), Open, then the MD5 unit when the archive keeps
/// chunk MD5s (not for patch files: their header lies in front of the data). `owner` is the archive through which the caller found the
/// file (0: the archive itself). *out is the new file, null on failure.
[[nodiscard]] bool ZFileOpenFileExStack(const char* name, ZFileArchive* archive, HZArchive owner,
                                        const ZFileBlockRecord* entry, int32_t blockIndex, uint32_t openFlags,
                                        HZFile** out);

/// Opens a new file of `archive` for writing: mask 0x2, 0xA when the archive
/// keeps checksums and kZFileOpenRaw is absent, +0x10 with kZFileOpenLock,
/// +0x400 for a delta file (ZFILE_FLAG_PATCH; other patch kinds are
/// refused, and so are delta files of archives with chunk MD5s); the request
/// carries kZFileOpenWrite. `reservation` passes to the writer on success
/// (the caller keeps it on failure). *out is the new file, null on failure.
[[nodiscard]] bool ZFileCreateFileStack(const char* name, ZFileArchive* archive, uint32_t openFlags,
                                        const ZFileBlockRecord* entry, int32_t blockIndex, uint64_t reservation,
                                        HZFile** out);
/// Opens a compressor stream: a writer for `entry` with the archive's
/// compression and checksum settings whose stored bytes go to a memory
/// stream of its own (replace it with HZFile::SetSource); the stream holds
/// no archive reference and stores no entry.
[[nodiscard]] bool ZFileOpenCompressorStack(ZFileArchive* archive, const ZFileBlockRecord* entry, uint32_t openFlags,
                                            HZFile** out);

/// Puts the MD5 unit (ZFileMD5Layer.h) between an archive-file unit's handler
/// and the archive's storage, so that the file's stored bytes are verified
/// against their chunk MD5s on the way in and hashed on the way out
/// (open flag kZFileOpenWrite: the file is being written). False when the
/// unit could not be made; the archive file stays as it was.
[[nodiscard]] bool ZFileAttachMD5Unit(IOUnit* unit, uint32_t chunkSize, uint32_t openFlags);

/// Destroys the unit's handler and clears the pointer; frees it too when it
/// lives on the heap rather than in the unit's allocation.
void ZFileDestroyIOHandler(IOUnit* unit);

/// What the repair hook of HZFile::TryRepair needs from the write and read
/// paths: by default ZFileDeleteFile and ZFileOpenFileEx (0x1000 after the
/// owner, by digest); tests replace them. Null entries make the purge fail
/// cleanly; ZFileSetRepairHooks(nullptr) restores the defaults.
struct ZFileRepairHooks {
  /// Deletes a file's entry from an archive.
  bool (*deleteFile)(HZArchive archive, const char* name);
  /// Opens a name again in the open archives after `owner`, by content digest.
  bool (*reopenFile)(HZArchive owner, const char* name, const uint8_t md5[ZFILE_MD5_SIZE], HZFile** out);
};
void ZFileSetRepairHooks(const ZFileRepairHooks* hooks);
