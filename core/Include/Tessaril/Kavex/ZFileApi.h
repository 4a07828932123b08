// The public calls of the Kavex archive library: opening archives, their
// settings and queries, and (added by the read path) opening and reading the
// files inside them. Closing is ZFileCloseArchive (ZFileHandles.h).
//
// Every call that takes an HZArchive resolves it with a reference for its
// duration and holds the archive lock while it reads or changes the archive;
// a handle that does not resolve fails with error 6. Failures set the
// library's last error (ZFileGetLastError) and, for most, push a record of
// facility 4 on the thread's error chain.
//
// Bodies: core/Source/Packages/Kavex/ZFileOpen.cpp, ZFileSettings.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaril/Kavex/ZFileArchiveObject.h"
#include "Tessaril/Kavex/ZFileHandles.h"

class HZFile;

// ---------------------------------------------------------------------------
// Opening

/// Opens the archive file or folder at path (a relative path that names
/// nothing is tried under the library's base path). *out is 0 first and the
/// new handle on success. flags: ZFILE_OPEN_ bits (ZFileArchiveObject.h,
/// ZFileHetBet.h). A write-cache backup left beside the file is restored
/// first.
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

/// Puts back the header and tail saved in archivePath + ".writeCacheBackup"
/// by an interrupted write into storage (the archive file at archivePath).
/// The backup is deleted after a successful restore or when it is invalid,
/// and kept when it could not be applied (a read-only storage, a failed
/// write), so that a later writable open can still restore it. True when a
/// backup was restored; false when there was none or it was not applied.
bool ZFileRestoreWriteCacheBackup(HZFile* storage, const char* archivePath);

/// Whether a name may be joined to a folder archive's folder: not empty, no
/// leading separator, no drive prefix (no ':' at all) and no ".." part, so
/// that the path stays inside the folder.
bool ZFileFolderNameIsSafe(const char* name);
/// The folder archive's base path joined with name; false for an unsafe name
/// or one that does not fit.
[[nodiscard]] bool ZFileMakeFolderFilePath(ZFileArchiveObject* folder, const char* name, char* out, size_t size);

/// Why the header search ended, for ZFileFindArchiveHeader.
enum class ZFileHeaderSearchResult {
  Found,      // a valid header was found
  NotFound,   // end of data without a valid header
  NotLocal,   // a range of the search was not stored locally
  HttpError,  // a read failed with an HTTP error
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

/// The header search over a storage of storageSize bytes (UINT64_MAX when
/// unknown), read through reader: user-data hops (at most
/// ZFILE_MAX_USER_DATA_HOPS, each to an offset of 12 or more), 512-byte steps
/// unless ZFILE_OPEN_HEADER_AT_START, the last header with
/// ZFILE_OPEN_LAST_HEADER, version-3 header MD5s (a mismatch is reported
/// with archiveName and skipped). localTest may be null; it is asked with
/// ZFILE_OPEN_CHECK_LOCAL.
ZFileHeaderSearchResult ZFileFindArchiveHeader(ZFileStorageReader reader, ZFileStorageLocalTest localTest,
                                               void* context, uint64_t storageSize, uint32_t flags,
                                               const char* archiveName, ZFileHeaderSearch* out);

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

/// Copies the archive's name (empty for a folder archive), cut to length.
[[nodiscard]] bool ZFileGetArchiveName(HZArchive archive, char* buffer, size_t length);
/// "name#sub-path" for a view, the base path for a folder archive, else the
/// name; buffer holds kZFilePathSize characters.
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

/// Whether a file may be copied sector by sector into target: not a patch
/// file, from offset 0, not enciphered, both archives with storage and the
/// same sector size.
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

/// Ends an archive without writing it back: its pending storage writes are
/// dropped and the handle closed. The write-cache backup stays, so the next
/// open of the file restores the archive as it was before its first change.
bool ZFileDiscardArchive(HZArchive archive);

/// path + ".writeCacheBackup" into out; false when it does not fit.
[[nodiscard]] bool ZFileMakeWriteCacheBackupName(char* out, size_t size, const char* path);
/// Deletes the write-cache backup of the storage at path, when there is one.
void ZFileDeleteWriteCacheBackup(const char* path);

// ---------------------------------------------------------------------------
// Opening and reading files (the read path adds its calls below)
