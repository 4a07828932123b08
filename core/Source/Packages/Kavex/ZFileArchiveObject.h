// The archive object: everything an open, created or viewed archive keeps
// behind its HZArchive. ZFileArchive (ZFileHandles.h) gives it its slot,
// references, lock and name; this adds the storage, the header as read, the
// tables once loaded, the settings of new files and the state of the writers.
//
// Every field is read and written under archiveLock, except where a comment
// names another lock (the space lock) or says the field is set once before
// the handle is returned.
//
// Bodies: core/Source/Packages/Kavex/ZFileOpen.cpp (open paths),
// ZFileTables.cpp (InitializeTables), ZFileSettings.cpp (queries, the
// content index).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Lock.h"
#include "ZFileHetBet.h"
#include "ZFileKnownNames.h"
#include "ZFileSpace.h"

class HZFile;
namespace Tessaril {
namespace File {
struct FileLock;
}  // namespace File
}  // namespace Tessaril

/// Sector size of an archive before a header is read.
constexpr uint32_t ZFILE_DEFAULT_SECTOR_SIZE = 0x4000;
/// Compression code of new sectors by default (zlib).
constexpr uint16_t ZFILE_DEFAULT_COMPRESSION = 2;
/// Append position not yet computed.
constexpr uint64_t ZFILE_APPEND_POSITION_UNKNOWN = UINT64_MAX;

/// State of an archive's tables.
enum class ZFileTableState : uint8_t {
  NotLoaded,  // nothing read yet: the next InitializeTables reads
  Loaded,     // the tables (possibly the empty reset tables of a new archive) are in memory
  Failed,     // the last load failed: InitializeTables fails again until the storage is reopened
};

/// One entry of the name-digest table; key 0 marks a free entry.
struct ZFileNameDigestEntry {
  uint64_t key;
  uint8_t md5[ZFILE_MD5_SIZE];
};

/// Open-addressing table from a name's 64-bit key to an MD5. Nothing fills it
/// yet; a capacity of 0 finds nothing.
struct ZFileNameDigestTable {
  std::vector<ZFileNameDigestEntry> entries;  // capacity entries, a power of two (or none)
  uint32_t count = 0;                         // entries in use
};

/// The archive object behind an HZArchive of an archive file, a folder
/// archive or a view.
class ZFileArchiveObject : public ZFileArchive {
 public:
  typedef std::array<uint8_t, ZFILE_MD5_SIZE> Digest;

  explicit ZFileArchiveObject(uint32_t archivePriority);
  ~ZFileArchiveObject() override;

  /// Releases the storage, then the object.
  void Destroy() override;

  bool IsFolderArchive() const { return storage == nullptr && !IsView(); }
  bool IsView() const { return !parent.IsNull(); }
  bool IsWritable() const { return (openFlags & ZFILE_OPEN_WRITABLE) != 0; }
  bool IsCache() const { return (openFlags & ZFILE_OPEN_CACHE) != 0; }
  bool TablesLoaded() const { return tableState == ZFileTableState::Loaded; }

  /// Builds the content index when it is not built (archive lock held).
  void BuildContentIndex();

  /// Makes the reset tables: no extended objects, no block records, one
  /// empty hash entry (or hashCount empty entries), content index unbuilt.
  /// Does not change tableState.
  void ResetTables(uint32_t hashCount = 1);

  // --- storage and position, set once by the opener
  HZFile* storage;                // the storage stream (own reference); null for a folder archive
  uint64_t headerPosition;        // where the header lies in the storage (the storage's base offset)
  uint64_t archiveEnd;            // headerPosition + header.archiveSize64
  uint64_t userDataPosition;      // user-data header position + 12; 0 without user data
  uint32_t userDataSize;          // bytes of user data
  uint32_t openFlags;             // ZFILE_OPEN_ bits given at open (0x20000 cleared once open)
  uint32_t sectorSize;            // 512 << shift; ZFILE_DEFAULT_SECTOR_SIZE before a header is read

  // --- header as read (version 2 read as 1, the 64-bit fields of versions 0 and 1 derived)
  ZFileArchiveHeader header;

  // --- creation parameters (the create path)
  uint32_t createReserved;        // not used
  uint8_t compressedTables;       // a stored table was compressed: write-back compresses again
  uint8_t forceVersion3;          // create a version-3 archive
  int32_t requestedMD5ChunkSize;  // MD5 chunk size asked for at creation

  // --- folder archive and view
  char basePath[kZFilePathSize];  // a folder archive's folder or a view's sub-path, ending with '\'; "" otherwise

  // --- tables (archive lock)
  uint32_t attributeFlags;                  // ZFILE_ATTRIBUTE_ bits of the attribute file read
  std::unique_ptr<ZFileBetTable> bet;       // null when not loaded
  std::unique_ptr<ZFileHetTable> het;       // null when not loaded
  std::vector<ZFileBlockRecord> blocks;     // the block records (empty while the BET stands in)
  std::vector<ZFileHashEntry> hashTable;    // the classic hash table (empty while the HET stands in)
  std::map<Digest, uint32_t> contentIndex;  // MD5 of a file's contents to its block index
  bool contentIndexBuilt;                   // contentIndex matches the tables
  ZFileTableState tableState;               // see ZFileTableState
  uint16_t locale;                          // current locale of lookups (0)
  uint8_t platform;                         // current platform of lookups (0)

  // --- settings of new files (archive lock)
  uint32_t checksumFlags;                   // ZFILE_CHECKSUM_ bits
  std::vector<uint16_t> compressionTypes;   // codes tried for new sectors

  // --- known names of the writers (archive lock)
  int32_t knownNamesAcquired;               // times the list was acquired
  bool knownNamesComplete;                  // the list holds every name of the archive

  // --- space of the writers (space lock)
  uint64_t appendPosition;                  // ZFILE_APPEND_POSITION_UNKNOWN until computed
  uint64_t reservedSpace;                   // widened bytes promised to files created and not yet placed
  std::multimap<uint64_t, uint32_t> freeGaps;  // free areas: size key to the block index describing the area
  ZFileSpaceLock spaceLock;

  // --- the data-space allocator (ZFileSpace.cpp). Positions are those of
  // block records; sizes are widened by the chunk MD5s (AddChunkMD5Space)
  // unless a flag says they are already. Each call enters the space lock;
  // LockAppendPosition and AllocateSpace wait while another thread's
  // placement holds it (do not call them with the archive lock held).

  /// Takes a placement: the append position, with the space lock held until
  /// AdvanceAndUnlockSpace with *token (from any thread). Fails with
  /// ZFILE_APPEND_POSITION_UNKNOWN and *token = kNoToken when the append
  /// position is not computed or a placement from this thread holds the lock.
  [[nodiscard]] uint64_t LockAppendPosition(ZFileSpaceLock::Token* token);
  /// Ends the placement of token: the append position moves past W(stored
  /// size) and the reservation of W(file size) is given back. False, with
  /// nothing changed, when token does not hold the placement.
  bool AdvanceAndUnlockSpace(ZFileSpaceLock::Token token, uint64_t storedSize, uint64_t fileSize);
  /// Counts a file's chunk MD5s once: the writers place every file with
  /// them already (the placement's end and AllocateSpace widen), so this
  /// only raises the append position to the end of the file's widened range
  /// when it lies below it, and leaves everything alone while a placement
  /// holds the lock (its end counts them). Calling it again changes nothing.
  void CountChunkMD5Space(const ZFileBlockRecord& record);
  /// Computes the append position once: the header's end, or the end of the
  /// last file beyond it; then rebuilds the free-area map. Later calls do nothing.
  void ComputeAppendPosition(int32_t headerLength);
  /// Whether every placed file's widened stored range ends inside the
  /// storage. A record claiming bytes past its end would carry the append
  /// position, and so the data and tables written there, out of the archive.
  [[nodiscard]] bool FilesLieInStorage();
  /// Makes the free-area map anew from the in-memory block records, joining
  /// free records that touch into one area.
  void RebuildFreeSpaceMap();
  /// Room for size bytes: a free area when reuse is set and one fits, else the
  /// append position, which moves past it. The reservation counter is left
  /// alone: the file's creator gives its reservation back (ReleaseReservedSpace).
  /// ZFILE_APPEND_POSITION_UNKNOWN when nothing can be given: the append
  /// position is unknown or would overflow, or a placement from this thread
  /// owns the append position.
  [[nodiscard]] uint64_t AllocateSpace(uint64_t size, uint8_t reuseFreeAreas, uint8_t sizesWidened);
  /// Moves the append position from position + old size to position + new
  /// size when the range ends at it; true when it moved. Nothing moves while
  /// a placement holds the append position.
  bool ShrinkRangeAtEnd(uint64_t position, uint64_t oldSize, uint64_t newSize, uint8_t sizesWidened);
  /// Promises W(size) bytes to a file being created; false, with nothing
  /// changed, when they exceed GetAvailableSpace.
  [[nodiscard]] bool ReserveSpace(uint64_t size);
  /// Gives back a promise of ReserveSpace (the same size): when the file is
  /// placed by AllocateSpace, or its creation fails or it is closed unplaced.
  void ReleaseReservedSpace(uint64_t size);
  /// Room the format leaves for new data (space lock held by the caller):
  /// the format's limit less the tables, the reservations and the append
  /// position; 0 while the append position is unknown. May be negative.
  int64_t GetAvailableSpace() const;

  ZFileNameDigestTable nameDigests;         // empty: nothing fills it

  // --- writing back (ZFileCreate.cpp, ZFileWriteBack.cpp)
  uint8_t createFlag = 0;                    // flag byte of the creation parameters; kept, not used
  uint32_t createReservedWords[2] = {0, 0};  // reserved words of the creation parameters; kept, not used
  std::string writeCacheBackupPath;          // the backup made for this archive; "" when none
  // The storage file's lock, taken before the backup is made and held until
  // the destruction: opens in other processes leave the backup alone while
  // it is held. Null until taken.
  std::unique_ptr<Tessaril::File::FileLock> writeBackLock;
  bool writeBackSucceeded = false;           // the last write-back wrote everything: its backup may go

  /// Makes an archive opened with ZFILE_OPEN_WRITABLE ready for its first
  /// change (archive lock held): tables loaded, backup saved, append
  /// position computed, names acquired, the special files removed, the
  /// header magic cleared on disk and WriteArchiveChanges installed. True at
  /// once for a folder archive or one already prepared; false for one not
  /// writable, or when the tables or the backup cannot be had (nothing is
  /// changed on disk then).
  [[nodiscard]] bool PrepareForWrite();
  /// Saves the header and the tail (from the first special file, or the end
  /// of the last file when that lies lower, to the archive end) into the
  /// storage path + ZFILE_BACKUP_SUFFIX, with the storage file's lock taken
  /// first. Only for a writable archive with a storage path and no close
  /// callback yet; false when the lock is held elsewhere or the backup cannot
  /// be written (the partial backup is deleted).
  [[nodiscard]] bool WriteCacheBackup();
  /// Writers of the write-back; each writes at the append position and
  /// updates the in-memory header. False on a failed write (reported on the
  /// debug output). WriteHeader without the magic leaves its four bytes 0
  /// on disk; WriteHeaderMagic then writes just them.
  [[nodiscard]] bool WriteHeader(bool withMagic = true);
  [[nodiscard]] bool WriteHeaderMagic();
  [[nodiscard]] bool WriteHashTable();
  [[nodiscard]] bool WriteHighBlockTable();
  [[nodiscard]] bool WriteHetTable();
  [[nodiscard]] bool WriteBetTable();
  /// Stores "(listfile)" from the known names of existing files; *text gets
  /// the list's text.
  [[nodiscard]] bool WriteListFile(std::string* text);

  /// Adds a name to the pool and the list (no duplicate, case ignored), with
  /// the block index its hash entry gives. A throw leaves both as they were.
  void AddKnownName(const char* name);
  /// The name is in the list (case ignored).
  bool KnowsName(const char* name) const;
  /// Drops every entry of the name from the list (case ignored).
  void RemoveKnownName(const char* name);
  /// The names a rebuild of the hash table places: the listed names that are
  /// not special files, then "(listfile)", "(attributes)" and "(signature)".
  std::vector<const char*> HashRebuildNames() const;
  /// Rebuilds the hash table one size larger from HashRebuildNames; false
  /// at the largest size or when a name cannot be placed.
  [[nodiscard]] bool GrowHashTable();
  /// Removes a file: its hash entry, its names, the exists flag of its record
  /// and, when it ends at the append position, its space. False when the
  /// name is not in the hash table.
  [[nodiscard]] bool RemoveFile(const char* name);

  /// The extended tables the write-back builds; null when not built.
  std::unique_ptr<ZFileBetTable> writeBet;   // built from the block records; null when not written
  std::unique_ptr<ZFileHetTable> writeHet;   // built from the list text; null when not written
  // --- the name list (archive lock). Bodies: ZFileNameList.cpp.

  /// One entry of the name list: a name of the pool and the block index its
  /// hash entry gives; kZFileNoBlockIndex for the special files and for
  /// names the extended tables do not hold (never enumerated).
  struct KnownName {
    const char* name;     // owned by namePool
    uint32_t blockIndex;
  };
  static constexpr uint32_t kZFileNoBlockIndex = 0xFFFFFFFFu;

  /// Raises the acquisition count; the first acquisition loads the tables,
  /// reads "(listfile)" into the pool once per object, and builds the list.
  /// Returns knownNamesComplete: every file of the archive has a name. A
  /// throw leaves the list not acquired.
  bool AcquireKnownNames();
  /// The first acquisition's work.
  bool LoadKnownNames();
  /// Lowers the count; at 0 the list is emptied and marked incomplete.
  void ReleaseKnownNames();

  ZFileKnownNames::NamePool namePool;       // the names; lives as long as the object
  bool namePoolLoaded = false;              // "(listfile)" was read (or tried) into the pool
  std::vector<KnownName> nameList;          // sorted by name ignoring case, then block index; names created later are appended
  std::unordered_set<uint64_t> nameListKeys;  // ZFileHashNamePair of every name in nameList: AddKnownName's duplicate test
};

/// "(listfile)", "(attributes)" or "(signature)", case ignored.
bool ZFileIsSpecialFileName(const char* name);

/// The archive object of a handle, null for a handle that does not resolve.
/// Every archive of the open and create paths is a ZFileArchiveObject.
inline ZFileArchiveObject* ZFileArchiveObjectOf(ZFileArchive* archive) {
  return static_cast<ZFileArchiveObject*>(archive);
}

/// Reads a special file ("(attributes)", "(listfile)") of an archive whose
/// tables are in memory into *out. False on failure; *absent tells a file
/// that is not in the archive (not an error for the callers).
typedef bool (*ZFileSpecialFileLoader)(ZFileArchiveObject* archive, const char* name, std::vector<uint8_t>* out,
                                       bool* absent);
/// The loader the table loading uses; the default reads files stored whole
/// (plain, or one compressed unit), which the read path replaces with its
/// own. Null restores the default.
void ZFileSetSpecialFileLoader(ZFileSpecialFileLoader loader);
ZFileSpecialFileLoader ZFileGetSpecialFileLoader();
/// The default loader.
bool ZFileLoadStoredSpecialFile(ZFileArchiveObject* archive, const char* name, std::vector<uint8_t>* out,
                                bool* absent);

/// The one name lookup in tables in memory (archive lock held): the HET and
/// BET when they stand in, else the classic hash table with the archive's
/// locale and platform and their fallback. The block index, or -1 when the
/// name is not there (a deleted entry, or one pointing past the records,
/// is not there).
int32_t ZFileFindBlockIndex(const ZFileArchiveObject* tables, const char* name);
struct ZFileNameHash;
/// ZFileFindBlockIndex with the name's hashes made beforehand (outside the
/// lock); `hash` is that of `name`.
int32_t ZFileFindBlockIndex(const ZFileArchiveObject* tables, const char* name, const ZFileNameHash& hash);
/// The block record of that index; false when the name is not there.
bool ZFileFindBlockRecord(const ZFileArchiveObject* tables, const char* name, ZFileBlockRecord* record);

/// The storage position of an archive-relative one (the header position is
/// added unless the storage's base-offset layer adds it); false without a
/// storage or when it does not fit.
[[nodiscard]] bool ZFileStoragePosition(const ZFileArchiveObject* archive, uint64_t position,
                                        int64_t* storagePosition);
/// Reads count bytes at an archive-relative position of the storage; false
/// unless all of them were read.
[[nodiscard]] bool ZFileReadArchiveBytes(ZFileArchiveObject* archive, uint64_t position, void* buffer,
                                         uint32_t count);
/// Bytes of the storage from the header position to its end; UINT64_MAX when
/// the storage cannot tell.
uint64_t ZFileArchiveAvailableBytes(ZFileArchiveObject* archive);

/// Loads the tables of an archive once (archive lock held). True when the
/// tables are loaded. A failed load leaves the reset tables and is not marked
/// loaded: later calls fail too, until ZFileReopenArchiveStorage allows a
/// retry. A view loads its parent's tables.
[[nodiscard]] bool InitializeTables(ZFileArchiveObject* archive);

// ---------------------------------------------------------------------------
// Writing back (ZFileWriteBack.cpp)

/// The close callback of written archives: compacts the block table, writes
/// "(listfile)", "(attributes)", the extended tables (version 3), the hash,
/// block and high-block tables and the header, then flushes. Runs inside the
/// teardown. False when any step failed; the header is then not written and
/// the write-cache backup is kept, so the next open restores the archive as
/// it was before its first change.
bool WriteArchiveChanges(ZFileArchive* archive);
/// Writes the block table; *needsHighBlock tells whether a position needs
/// the high-block table. False on a failed write, or for a version-0 archive
/// holding a position of 4 GiB or more.
[[nodiscard]] bool WriteBlockTable(ZFileArchiveObject* archive, bool* needsHighBlock);
/// Writes "(attributes)" from the block records when any of them carries a
/// CRC32, time, MD5 or delta bit; returns result, or false when the file
/// could not be stored.
[[nodiscard]] bool WriteAttributeFile(ZFileArchiveObject* archive, bool result);

/// Stores a whole special file of the write-back (archive lock held): a new
/// block record with its data at the append position, a hash entry and the
/// name in the name list. False, with the tables unchanged, when it fails.
typedef bool (*ZFileSpecialFileWriter)(ZFileArchiveObject* archive, const char* name, const uint8_t* data,
                                       uint32_t size);
/// The writer the write-back uses; the default stores the file as one
/// compressed unit (or plain when that is not smaller), with its checksums
/// as the archive's checksum flags ask and its chunk MD5s behind it. Null
/// restores the default.
void ZFileSetSpecialFileWriter(ZFileSpecialFileWriter writer);
ZFileSpecialFileWriter ZFileGetSpecialFileWriter();
bool ZFileStoreSpecialFile(ZFileArchiveObject* archive, const char* name, const uint8_t* data, uint32_t size);

/// Whether an archive of this process made the backup at backupPath and is
/// not destroyed yet: an open of the same file must leave that backup alone
/// (it is the writer's, and the header it saved is cleared on purpose).
[[nodiscard]] bool ZFileBackupInUse(const char* backupPath);
/// Called by the archive's destruction for the backup it made.
void ZFileReleaseBackupInUse(const std::string& backupPath);

/// Writes count bytes at an archive-relative position of the storage.
[[nodiscard]] bool ZFileWriteArchiveBytes(ZFileArchiveObject* archive, uint64_t position, const void* buffer,
                                          uint32_t count);
