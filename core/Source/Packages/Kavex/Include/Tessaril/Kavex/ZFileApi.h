// The public calls of the Kavex archive library: opening archives, their
// settings and queries, and (added by the read path) opening and reading the
// files inside them. Closing is ZFileCloseArchive (ZFileHandles.h).
//
// Every call that takes an HZArchive resolves it with a reference for its
// duration, so a concurrent close cannot tear the archive down under it, and
// takes the archive lock for the time it touches the archive's state; a handle
// that does not resolve fails with error 6. Failures set the library's last
// error (ZFileGetLastError); most also leave a record (facility 4) on the
// thread's error chain, which tells the caller where it went wrong.
//
// Bodies: core/Source/Packages/Kavex/ZFileOpen.cpp, ZFileSettings.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileHandles.h"

class HZFile;
class ZFileArchiveObject;
struct ZFileNameDigestTable;

/// Open flags of an archive.
constexpr uint32_t ZFILE_OPEN_HEADER_AT_START = 0x8;      // no search at 512-byte steps
constexpr uint32_t ZFILE_OPEN_WRITABLE = 0x10;            // storage opened read-write; changes written back
constexpr uint32_t ZFILE_OPEN_LAST_HEADER = 0x20;         // open the last valid header of the storage
constexpr uint32_t ZFILE_OPEN_EXTENDED_TABLES = 0x400;    // use HET/BET when the archive has them
constexpr uint32_t ZFILE_OPEN_LOAD_TABLES = 0x800;        // load the tables during the open
constexpr uint32_t ZFILE_OPEN_RAW_DELTA = 0x2000;         // read delta files raw
constexpr uint32_t ZFILE_OPEN_NO_BASE_OFFSET = 0x8000;    // storage without the base-offset layer
constexpr uint32_t ZFILE_OPEN_CACHE = 0x10000;            // a cache: files may be removed without preparing
constexpr uint32_t ZFILE_OPEN_CHECK_LOCAL = 0x20000;      // every range read must be local; cleared after open

/// Checksum flags of new files.
constexpr uint32_t ZFILE_CHECKSUM_CRC32 = 0x1;
constexpr uint32_t ZFILE_CHECKSUM_MD5 = 0x4;
constexpr uint32_t ZFILE_CHECKSUM_DEFAULT = ZFILE_CHECKSUM_CRC32 | ZFILE_CHECKSUM_MD5;

/// Open flags that ask the extended tables to keep per-file values.
constexpr uint32_t ZFILE_OPEN_KEEP_MD5 = 0x40;
constexpr uint32_t ZFILE_OPEN_KEEP_CRC32 = 0x80;
constexpr uint32_t ZFILE_OPEN_KEEP_FILETIME = 0x100;
constexpr uint32_t ZFILE_OPEN_KEEP_MARK = 0x200;
constexpr uint32_t ZFILE_OPEN_KEEP_DELTA = 0x1000;

// ---------------------------------------------------------------------------
// Opening

/// Opens the archive file or folder at path (a relative path that names
/// nothing is tried under the library's base path). *out is 0 first and the
/// new handle on success. flags: ZFILE_OPEN_ bits (above). A write-cache
/// backup left beside the file is restored first.
[[nodiscard]] bool ZFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, HZArchive* out);

/// Opens an archive over an already opened storage; the archive takes its
/// own reference to it, the caller keeps and releases its own. name is the
/// archive's name for reports and lookups (at most 259 characters kept).
[[nodiscard]] bool ZFileOpenArchiveFromIOUnit(HZFile* storage, const char* name, uint32_t priority, uint32_t flags,
                                              HZArchive* out);

/// Opens a folder as an archive: its files are the plain files under it.
[[nodiscard]] bool ZFileOpenFolderArchive(const char* path, uint32_t priority, uint32_t flags, HZArchive* out);

/// Opens a view of parent under subPath: lookups in the view search the
/// parent under the sub-path. The view of a folder archive is the archive
/// file at folder + subPath; the view of a view is a view of its parent.
[[nodiscard]] bool ZFileOpenArchiveView(HZArchive parent, const char* subPath, uint32_t priority, HZArchive* out);

/// What ZFileRestoreWriteCacheBackup did with the backup beside an archive.
enum class ZFileBackupOutcome {
  None,      // no backup, or a damaged one (deleted)
  Stale,     // the header on disk is a finished one: the backup was deleted unused
  Restored,  // header, tail and size put back; the backup was deleted
  Pending,   // kept: it could not be put back (a file that cannot be written, a failed
             // write), or a writer in this process or another holds it; the file is no
             // archive yet
};

/// Puts back the header and tail saved in archivePath + ".writeCacheBackup"
/// by an interrupted write into the archive file at archivePath, which it
/// opens for writing whatever the caller's open asks. The header on disk
/// decides: with its magic it is a finished write-back and the backup is
/// stale; without it the backup is the archive's only header. A backup
/// whose writer still lives (it holds the archive file's lock) is left alone.
ZFileBackupOutcome ZFileRestoreWriteCacheBackup(const char* archivePath);

/// Whether a name may be joined to a folder archive's folder: not empty, no
/// leading separator, no drive prefix (no ':' at all) and no ".." part, so
/// that the path stays inside the folder.
bool ZFileFolderNameIsSafe(const char* name);
/// The folder archive's base path joined with name; false for an unsafe name
/// or one that does not fit.
[[nodiscard]] bool ZFileMakeFolderFilePath(ZFileArchiveObject* folder, const char* name, char* out, size_t size);

/// Why the header search ended, for ZFileFindArchiveHeader.
enum class ZFileHeaderSearchResult {
  Found,       // a valid header was found
  NotFound,    // end of data without a valid header
  NotLocal,    // a range of the search was not stored locally
  HttpError,   // a read failed with an HTTP error
  Unfinished,  // a header whose magic is cleared: an archive whose write-back has not finished
};

/// What the header search found.
struct ZFileHeaderSearch {
  ZFileArchiveHeader header;   // the header accepted
  uint64_t headerPosition;     // its position in the storage
  uint64_t userDataPosition;   // user-data header position + 12 of the last user data passed; 0 when none
  uint32_t userDataSize;       // that user data's size
};

/// Reads up to count bytes at position of a storage into buffer; false when
/// the read fails, else *got holds the bytes read (fewer at the end).
typedef bool (*ZFileStorageReader)(void* context, uint64_t position, void* buffer, uint32_t count, uint32_t* got);
/// True when count bytes at position are stored locally.
typedef bool (*ZFileStorageLocalTest)(void* context, uint64_t position, uint64_t count);

/// Repairs the header search may ask for, with the reader's context; a null
/// member asks for nothing.
struct ZFileHeaderRepair {
  /// The version-3 header at position failed its MD5: have its length bytes
  /// fetched again into bytes; true when they verify now.
  bool (*header)(void* context, uint64_t position, uint8_t* bytes, uint32_t length);
  /// The window at position (length bytes) holds no header: have it fetched
  /// again; true when it should be examined once more.
  bool (*window)(void* context, uint64_t position, uint32_t length);
};

/// The header search over a storage of storageSize bytes (UINT64_MAX when
/// unknown), read through reader: user-data hops (at most
/// ZFILE_MAX_USER_DATA_HOPS, each to an offset of 12 or more), 512-byte steps
/// unless ZFILE_OPEN_HEADER_AT_START, the last header with
/// ZFILE_OPEN_LAST_HEADER, version-3 header MD5s (a mismatch is reported
/// with archiveName and skipped). localTest may be null; it is asked with
/// ZFILE_OPEN_CHECK_LOCAL. With repair (and without ZFILE_OPEN_CHECK_LOCAL)
/// a header whose MD5 fails is offered to the header repair once, and with
/// ZFILE_OPEN_HEADER_AT_START a window without a header to the window
/// repair once; a repaired position is examined again.
ZFileHeaderSearchResult ZFileFindArchiveHeader(ZFileStorageReader reader, ZFileStorageLocalTest localTest,
                                               void* context, uint64_t storageSize, uint32_t flags,
                                               const char* archiveName, ZFileHeaderSearch* out,
                                               const ZFileHeaderRepair* repair = nullptr);

/// User-data headers the search follows before it gives up.
constexpr uint32_t ZFILE_MAX_USER_DATA_HOPS = 64;

// ---------------------------------------------------------------------------
// Settings and queries

/// Sets the library's base path for relative names; "" takes the current
/// folder. 259 characters or more fail with ZFILE_ERROR_BAD_PATHNAME and
/// keep the old base path. A separator of the path's own kind is appended.
[[nodiscard]] bool ZFileSetBasePath(const char* path);
/// Copies the base path (cut to the buffer).
void ZFileGetBasePath(char* buffer, size_t size);

/// Checksum flags of new files (ZFILE_CHECKSUM_ bits).
[[nodiscard]] bool ZFileSetChecksumFlags(HZArchive archive, uint32_t flags);
[[nodiscard]] bool ZFileGetChecksumFlags(uint32_t* flags, HZArchive archive);

/// Puts an archive's checksum flags back when it goes out of scope.
class ZFileChecksumFlagsGuard {
 public:
  ZFileChecksumFlagsGuard() : archive_(), flags_(0) {}
  ZFileChecksumFlagsGuard(HZArchive archive, uint32_t flags) : archive_(archive), flags_(flags) {}
  ~ZFileChecksumFlagsGuard() {
    if (!archive_.IsNull()) (void)ZFileSetChecksumFlags(archive_, flags_);
  }
  ZFileChecksumFlagsGuard(const ZFileChecksumFlagsGuard&) = delete;
  ZFileChecksumFlagsGuard& operator=(const ZFileChecksumFlagsGuard&) = delete;
  void Set(HZArchive archive, uint32_t flags) {
    archive_ = archive;
    flags_ = flags;
  }

 private:
  HZArchive archive_;
  uint32_t flags_;
};

/// Replaces the compression codes tried for new sectors (count 0 or null
/// codes fail: an archive always has one).
[[nodiscard]] bool ZFileSetArchiveCompressionTypes(HZArchive archive, uint32_t count, const uint16_t* codes);

/// The archive's MD5 chunk size: the header's for an archive that was opened,
/// the one requested for an archive being created; 0 for a bad handle.
int ZFileGetArchiveMD5ChunkSize(HZArchive archive);

/// The archive's name, cut to length; a folder archive has none ("").
[[nodiscard]] bool ZFileGetArchiveName(HZArchive archive, char* buffer, size_t length);
/// The name that tells archives apart in messages: a view adds "#" and its
/// sub-path to its parent's name, a folder archive gives its base path. The
/// buffer holds kZFilePathSize characters.
[[nodiscard]] bool ZFileGetArchiveFullName(char* buffer, HZArchive archive);
[[nodiscard]] bool ZFileGetArchivePriority(HZArchive archive, int* priority);
/// Whether the archive has a storage (is not a folder archive).
[[nodiscard]] bool ZFileArchiveHasStorage(bool* hasStorage, HZArchive archive);

/// The open archive whose name equals name case-insensitively and that is
/// neither a view nor a folder archive; 0 when none.
HZArchive ZFileFindArchiveByName(const char* name);

/// A new HZFile with its own reference to the archive's storage (release it
/// with HZFile::Release); false for an archive without storage.
[[nodiscard]] bool ZFileGetArchiveIOUnit(HZArchive archive, HZFile** out);

/// Closes and opens the storage's file again (after a media error). A table
/// load that failed is tried again at the next use.
[[nodiscard]] bool ZFileReopenArchiveStorage(HZArchive archive);
/// Flushes the storage; true when the archive has none.
[[nodiscard]] bool ZFileFlushArchiveStorage(HZArchive archive);

/// Drops the file's unwritten data, then releases it; the release's result.
bool ZFileDiscardAndCloseFile(HZFile* file);

/// Whether the stored sectors can go to target as they are, without decoding
/// and encoding again: only a whole file (offset 0) that is neither a patch
/// file nor enciphered, between two archives with storage whose sector sizes
/// agree (a sector is only valid at the size it was cut to).
[[nodiscard]] bool ZFileCanCopyFileFast(HZFile* source, HZArchive target, uint32_t fileFlags, uint64_t startOffset);

/// Frees a buffer of the whole-file load; true.
bool ZFileFreeLoadedFile(void* buffer);

/// Looks a name up in the process's name-digest table (empty: finds nothing).
[[nodiscard]] bool ZFileLookupNameDigest(const char* name, uint8_t md5[ZFILE_MD5_SIZE]);
/// The same over a given table.
[[nodiscard]] bool ZFileLookupNameDigestIn(const ZFileNameDigestTable& table, const char* name,
                                           uint8_t md5[ZFILE_MD5_SIZE]);

// ---------------------------------------------------------------------------
// Creating archives and ending written ones (ZFileCreate.cpp)

/// Parameters of ZFileCreateArchive.
struct ZFileCreateArchiveParams {
  uint32_t sectorSize;         // bytes per sector: 512 << k (0x4000)
  uint32_t reserved;           // kept, not used (0)
  uint8_t compressedTables;    // compress the tables before they are enciphered (0)
  uint8_t forceVersion3;       // write version 3 even without MD5 chunks (0)
  int32_t md5ChunkSize;        // above 0: version 3 with chunk MD5s of this size (0)
  uint8_t flag;                // kept, not used (1)
  uint32_t reservedWords[2];   // kept, not used (0)

  ZFileCreateArchiveParams();
};

/// Creates an empty archive on storage (the archive takes its own reference;
/// the caller keeps and releases its own): user data of userDataSize bytes
/// first when not 0, then the header; the write-cache backup beside the
/// storage's path. The archive is written back when its last reference goes
/// (ZFileCloseArchive). Without params: sector size 4096, other defaults.
/// False for a sector size that is not 512 << k, user data with an MD5 chunk
/// size of 1-511, no free slot or a failed write.
[[nodiscard]] bool ZFileCreateArchive(HZFile* storage, const char* name, uint32_t priority, uint32_t userDataSize,
                                      HZArchive* out, const ZFileCreateArchiveParams* params);

/// Closes an archive and throws away its unwritten changes. Its write-cache
/// backup is kept on purpose: the next open restores from it, which brings
/// back the archive as it stood before the first change.
bool ZFileDiscardArchive(HZArchive archive);

/// path + ".writeCacheBackup" into out; false when it does not fit.
[[nodiscard]] bool ZFileMakeWriteCacheBackupName(char* out, size_t size, const char* path);
/// Deletes the write-cache backup of the storage at path, when there is one.
void ZFileDeleteWriteCacheBackup(const char* path);

// ---------------------------------------------------------------------------
// Opening and reading files (the read path adds its calls below)
//
// A name is found by GetFileBlockEntry, the one lookup behind every
// name-based call: in one archive, or in every open archive from the highest
// handle down (the handle order puts priority first and, within one
// priority, the newer archive first, so a later archive overrides; the
// first archive that knows the name answers, so a delete marker there hides
// the name in the archives below). Each archive searched holds the
// lookup's reference and its archive lock while its tables are read. Bodies:
// core/Source/Packages/Kavex/ZFileRead.cpp.

/// Lookup flags (the same word goes on to the file's stack; other bits pass).
constexpr uint32_t ZFILE_LOOKUP_DISK_PATH = 0x1;        // also a plain disk file at the name (joined to the base path)
constexpr uint32_t ZFILE_LOOKUP_DISK_LEAF = 0x2;        // also a disk file named by the name's last part in the base path
constexpr uint32_t ZFILE_LOOKUP_NO_ARCHIVES = 0x8;      // search no archive (only the disk checks)
constexpr uint32_t ZFILE_LOOKUP_CLOSED_ARCHIVES = 0x10; // also archives whose handle was closed but that live on
constexpr uint32_t ZFILE_LOOKUP_AFTER_ARCHIVE = 0x1000; // search the archives after the given one, not it

/// Results of GetFileBlockEntry.
enum ZFileLookupCode : int {
  ZFILE_LOOKUP_NOT_FOUND = 0,
  ZFILE_LOOKUP_IN_TABLES = 1,     // an archive's tables (block index known)
  ZFILE_LOOKUP_IN_FOLDER = 2,     // a plain file inside a folder archive
  ZFILE_LOOKUP_ON_DISK = 3,       // a plain disk file
  ZFILE_LOOKUP_DELETE_MARKER = 4, // the archive that answered holds a delete marker
};

/// Finds name (or, when digest is not null and not all zero, the file with
/// that content MD5) in archive, or in all open archives when archive is 0.
/// Every output may be null. *blockIndex is read as the hint of a digest
/// lookup (-1 none) and receives the block index (-1 when none);
/// *answering receives a new reference to the archive object holding the
/// entry or folder (release it), *foundArchive the handle of the archive that
/// was searched when it answered (a view's own handle), diskPath (260 bytes)
/// the path of codes 2 and 3, *record the entry of codes 1 and 4.
/// expectedStoredSize below 0 accepts any stored size.
int GetFileBlockEntry(const char* name, const uint8_t* digest, HZArchive archive, uint32_t flags,
                      HZArchive* foundArchive, ZFileArchiveObject** answering, int32_t* blockIndex, char* diskPath,
                      int64_t expectedStoredSize, ZFileBlockRecord* record = nullptr);

/// Opens a file for reading: *out is null first and the new file on success.
/// digest (16 bytes, may be null) selects by content; blockIndexHint (may be
/// null) is the hint of a digest lookup; expectedStoredSize below 0 accepts
/// any. 0 on failure (last error 2 not found, 104 the stack could not be
/// built, 1006 the entry is not a usable file); else where the file came
/// from: 1 from an archive, 2 from the disk. Close it with HZFile::Release.
[[nodiscard]] int ZFileOpenFileEx(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags,
                                  HZFile** out, const int32_t* blockIndexHint, int64_t expectedStoredSize);
[[nodiscard]] int ZFileOpenFileExSimple(HZArchive archive, const char* name, uint32_t flags, HZFile** out);
/// Opens the file that GetFileBlockEntry found in an archive's tables
/// (code 1): archive is the handle searched (its *foundArchive), blockIndex
/// and record what it gave. Tables that cannot change (an archive opened
/// read-only, or the parent a view reads) are not searched again, so that
/// the threads that open the files one lookup found do not wait for each
/// other's probes; anything else is opened as ZFileOpenFileEx (archive, name,
/// digest, flags) opens it. Results and errors as ZFileOpenFileEx.
[[nodiscard]] int ZFileOpenFoundFile(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags,
                                     int32_t blockIndex, const ZFileBlockRecord& record, HZFile** out);

/// Reads count bytes (fewer at the end) from the file's position, which moves
/// on past them. At or past the end: last error 38, and true with
/// *done = 0 when done is given, else false. A short read sets last error
/// 38. A failed read is retried while HZFile::TryRepair says a retry may
/// help (at most five times, sleeping 100, 200, 500, 1000 and 1000 ms after
/// the failed ones), else tried once more with the last-chance flag raised.
[[nodiscard]] bool ZFileReadFile(HZFile* file, void* buffer, uint32_t count, uint32_t* done);

/// What the read retries call; tests replace them. A null member takes the
/// default (Tessaril::Thread::Sleep, HZFile::TryRepair).
struct ZFileReadRetryHooks {
  void (*sleep)(uint32_t milliseconds);
  bool (*tryRepair)(HZFile* file);
};
/// Installs the hooks (copied); null restores the defaults.
void ZFileSetReadRetryHooks(const ZFileReadRetryHooks* hooks);

/// Per-thread flag, up only during a read's last try (repair has given up),
/// so that a layer below can tell that try from the others.
void ZFileSetLastChanceRead(bool raised);
bool ZFileGetLastChanceRead();

/// Seeks as fseek does (origin 0, 1 or 2 for SEEK_SET, SEEK_CUR and
/// SEEK_END; the end is the size the stack reports now). A target before the
/// start is held at 0; one past the end is kept, as a write may extend the
/// file there. The new position; -1 without a file,
/// for another origin, or when the size query of origin 2 fails.
int64_t ZFileSetFilePointer(HZFile* file, int64_t distance, int32_t origin);
/// The current size from the stack; -1 on failure.
int64_t ZFileGetFileSize(HZFile* file);
/// Sets the size through the stack; true for a file without a stream.
[[nodiscard]] bool ZFileSetFileSize(HZFile* file, int64_t size);

/// The lookup code of name with a delete marker turned into 0; *found (may
/// be null) receives the handle of the archive that held the name.
int ZFileFileExists(HZArchive archive, const char* name, uint32_t flags, HZArchive* found);
int ZFileFileExistsEx(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags, HZArchive* found,
                      int32_t* blockIndex, int64_t expectedStoredSize);
/// True when the archive that answers for name holds a delete marker.
bool ZFileIsDeleteMarker(HZArchive archive, const char* name, uint32_t flags);
/// Copies the entry of a name found in an archive's tables.
[[nodiscard]] bool ZFileQueryBlockEntry(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags,
                                        HZArchive* found, ZFileBlockRecord* record);

/// Copies the handles of all open archives into handles (256 entries, or
/// null), highest first; their number (256 when handles is null).
uint32_t ZFileListOpenArchives(HZArchive* handles);
/// The highest open handle below the given one (0: below every handle); 0
/// when none. From 0 on, each result walks the open archives downwards.
HZArchive ZFileGetPreviousArchive(HZArchive handle);

/// Reads a whole file into a new buffer with extraBytes zero bytes behind
/// it; free it with ZFileFreeLoadedFile. False, with nothing allocated, when
/// the file cannot be opened, its size cannot be had or does not fit a
/// 32-bit buffer with the extra bytes, or the read fails.
[[nodiscard]] bool ZFileLoadFile(HZArchive archive, const char* name, void** buffer, uint32_t* size,
                                 uint32_t extraBytes);

// Accessors of an open file; each accepts a file without a stream.
bool ZFileGetCompressedFlag(HZFile* file);
int64_t ZFileGetFileCompressedSize(HZFile* file);  // -1 without a stream
int64_t ZFileGetFileOffset(HZFile* file);          // 0 without a stream
uint32_t ZFileGetFileCRC32(HZFile* file);          // 0 without a stream
/// Copies the MD5 of the entry (zeros without a stream); true when not all zero.
bool ZFileGetFileMD5(HZFile* file, uint8_t md5[ZFILE_MD5_SIZE]);
/// Copies the name into buffer (length bytes, always terminated).
void ZFileGetFileNameCopy(HZFile* file, char* buffer, size_t length);
/// The handle the file was found under, else its archive's; true when not 0.
bool ZFileGetFileOwnerArchive(HZFile* file, HZArchive* archive);
/// The handle of the archive that holds the file; true when not 0.
bool ZFileGetFileArchive(HZFile* file, HZArchive* archive);
/// Sets the entry's file time and stores the entry in its archive.
[[nodiscard]] bool ZFileSetFileTime(HZFile* file, uint64_t fileTime);
/// Makes sure the space of the chunk MD5s of a file written into an archive
/// that keeps them is counted in the archive's space: once, however often it
/// is called (the writers count it already as they place the file). False
/// without a file or archive.
[[nodiscard]] bool ZFileAddChunkMD5Overhead(HZFile* file);

// ---------------------------------------------------------------------------
// Archive enumerators (ZFileEnumerator.h; body ZFileEnumerators.cpp)

namespace Tessaril {
namespace Kavex {
class Enumerator;
}  // namespace Kavex
}  // namespace Tessaril

typedef Tessaril::Kavex::Enumerator* ZFileArchiveEnumerator;

/// Opens an enumeration of the names below path (null: the whole archive) in
/// archive; flags are ZFILE_ENUM_ bits and must ask for files or folders
/// (else last error 87). A view enumerates its parent under its sub-path; a
/// folder archive is walked on the disk. *out is null first and the new
/// enumerator on success; close it with ZFileCloseArchiveEnumerator.
[[nodiscard]] bool ZFileOpenArchiveEnumerator(HZArchive archive, const char* path, uint32_t flags,
                                              ZFileArchiveEnumerator* out);
/// The next name into buffer (size bytes): a ZFileEnumResult.
int ZFileEnumerateNext(ZFileArchiveEnumerator enumerator, char* buffer, size_t size);
/// Deletes the enumerator (null allowed); true.
bool ZFileCloseArchiveEnumerator(ZFileArchiveEnumerator enumerator);

// ---------------------------------------------------------------------------
// Creating, writing, deleting and copying files (ZFileWrite.cpp)
//
// A file of an archive opened with ZFILE_OPEN_WRITABLE is created with its
// size announced, then written in order from offset 0 (ZFileWriteFile) and
// closed (HZFile::Release, whose result says whether it was stored). Its
// entry exists only once all of its bytes are stored; a file closed short
// ends with what was written. A failed creation leaves no hash entry, record
// or reservation behind. Only one new compressed file per thread can be
// written at a time: a second one fails at its first stored bytes while the
// first is open (other threads wait for it).

/// Flags of ZFileCreateFile besides the block flags (ZFILE_FLAG_ bits of
/// ZFileFormat.h: 0x200 compressed, 0x1000000 single unit).
constexpr uint32_t ZFILE_CREATE_REPLACE = 0x1;         // replace a file of that name
constexpr uint32_t ZFILE_CREATE_DISK_FILE = 0x2;       // a plain disk file under the base path instead
constexpr uint32_t ZFILE_CREATE_STACK_FLAGS = 0x424;   // open flags of the file's stack (write, lock, raw)

/// Creates name in the archive with a size of `size` bytes. A name holding
/// CR or LF fails at once; a name of 260 characters or more, or one that
/// lands on disk (ZFILE_CREATE_DISK_FILE, folder archives) and could leave
/// its folder, fails with ZFILE_ERROR_BAD_PATHNAME. A name in the tables
/// fails without ZFILE_CREATE_REPLACE (also the entry a failed write left,
/// which never exists). Other failures: 6 bad handle, 104 the archive cannot be written,
/// 1006 no room, no hash entry or no stack.
[[nodiscard]] bool ZFileCreateFile(HZArchive archive, const char* name, uint32_t size, uint32_t flags, HZFile** out);
/// Writes at the file's position and moves it on by count.
[[nodiscard]] bool ZFileWriteFile(HZFile* file, const void* buffer, uint32_t count);
/// Inserts a hash entry for name at its first free slot (growing a full
/// table when every used entry has a known name) and appends record as
/// block blockIndex (archive lock held).
[[nodiscard]] bool ZFileInsertHashEntry(ZFileArchiveObject* archive, const char* name, const ZFileBlockRecord& record,
                                        uint32_t blockIndex);
/// Creates path's missing folders and opens it as a new disk file
/// (kZFileDiskReplace overwrites one that exists); last error 1006 on failure.
[[nodiscard]] bool ZFileCreateDiskFile(const char* path, uint32_t flags, HZFile** out);
/// A delete marker: an empty entry that hides the name in the archives below.
[[nodiscard]] bool ZFileCreateDeleteMarker(HZArchive archive, const char* name);
/// Removes name: 1 removed from an archive's tables, 2 a disk file deleted
/// (lookup flags as GetFileBlockEntry), 0 on failure (87 bad arguments, 104
/// refused, 2 not found).
int ZFileDeleteFile(HZArchive archive, const char* name, uint32_t flags);
/// Copies source into destination under name: the stored bytes unchanged
/// when ZFileCanCopyFileFast allows it, else the decoded bytes from start on.
/// A failed copy leaves no file behind.
[[nodiscard]] bool ZFileCopyFile(HZFile* source, HZArchive destination, const char* name, uint32_t flags,
                                 uint64_t start);
[[nodiscard]] bool ZFileCopyFileFastOnly(HZFile* source, HZArchive destination, const char* name, uint32_t flags,
                                         uint64_t start);
[[nodiscard]] bool InternalCopyFileSlow(HZFile* source, const char* name, HZArchive destination, uint32_t flags,
                                        uint64_t start);
/// The destination's entry takes the source's sizes, checksums, time and
/// flags (not its exists flag) and is stored.
[[nodiscard]] bool ZFileCopyFileAttributes(HZFile* destination, HZFile* source);
namespace System_Kavex {
[[nodiscard]] bool CopyFileFast(HZFile* source, const char* name, HZArchive destination, uint32_t flags);
}  // namespace System_Kavex
/// An in-memory stream that compresses its input as the archive would store
/// it (the archive's settings), for callers that need the stored form without
/// adding a file to the archive.
[[nodiscard]] bool ZFileOpenKavexCompressor(HZArchive archive, uint32_t size, uint32_t flags, HZFile** out);
