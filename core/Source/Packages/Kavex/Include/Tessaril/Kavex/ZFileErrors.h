// The archive library's error codes and the messages of the error records it
// pushes, in one place. The numbers reach users (the engine prints them, as
// in "{Error%dOpening%s}") and the texts reach logs, so both stay as they are.
//
// The codes that carry a ZFILE_ERROR_ name in the messages keep that name;
// the others are named here after their condition. Messages holding "%s" are
// formatted with the archive's name (or the call's argument) by the reporter.
#pragma once

enum ZFileErrorCode : int {
  ZFILE_ERROR_FILE_NOT_FOUND = 2,               // path neither file nor folder; a missing file
  ZFILE_ERROR_INVALID_HANDLE = 6,               // bad or stale archive handle
  ZFILE_ERROR_NOT_ENOUGH_MEMORY = 8,            // an allocation failed; nothing was changed
  ZFILE_ERROR_END_OF_FILE = 38,                 // a read at or past the end (the read still succeeds)
  ZFILE_ERROR_INVALID_PARAMETER = 87,           // bad flags or handle for delete and enumerators
  ZFILE_ERROR_DISK_FULL = 112,                  // a write, size change or flush found the disk (or quota) full
  ZFILE_ERROR_DELTA_INVALID = 131,              // a delta file's header, stack or patch chain is damaged
  ZFILE_ERROR_ARCHIVE_READ_ONLY = 104,          // delete in an archive that is not writable
  ZFILE_ERROR_NOT_ARCHIVE = 108,                // no valid header found; copy between archives
  ZFILE_ERROR_BAD_PATHNAME = 161,               // base path too long
  ZFILE_ERROR_FILE_INVALID = 1006,              // a file cannot be created or opened for writing
  ZFILE_ERROR_NOT_AUTHENTICATED = 1244,         // a signature check failed
  ZFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,   // copy
  ZFILE_ERROR_COPY_READ_FAILED = 2002,          // copy
  ZFILE_ERROR_COPY_WRITE_FAILED = 2003,         // copy
  ZFILE_ERROR_COPY_CLOSE_FAILED = 2004,         // copy
  ZFILE_ERROR_OPEN_FAILED = 2012,               // the archive file exists but cannot be opened
  ZFILE_ERROR_NOT_LOCAL = 2100,                 // a byte range is not stored locally, or an HTTP error
  ZFILE_ERROR_INIT_TABLES_FAILED = 2200,        // table loading during the open failed
  ZFILE_ERROR_OUT_OF_HANDLES = 2201,            // no free archive slot (thread code only)
};

/// Facility of the archive library's records on the thread's error chain.
constexpr int ZFILE_ERROR_FACILITY = 4;

/// Texts of the error records, grouped by the code they are reported with.
namespace ZFileMessages {

constexpr const char kNotEnoughMemory[] = "%s - ZFILE_ERROR_NOT_ENOUGH_MEMORY";

// ZFILE_ERROR_FILE_NOT_FOUND
constexpr const char kOpenArchiveFileNotFound[] = "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s";
// ZFILE_ERROR_INVALID_HANDLE
constexpr const char kGetArchivePtrInvalidHandle[] = "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE";
constexpr const char kCloseArchiveStaleHandle[] = "ZFileCloseArchive - Stale Archive Handle - %s";
constexpr const char kCopyFileFastInvalidHandle[] = "System_Kavex::CopyFileFast - ZFILE_ERROR_INVALID_HANDLE";
// ZFILE_ERROR_INVALID_PARAMETER
constexpr const char kOpenEnumeratorInvalidParameter[] =
    "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER";
constexpr const char kAuthenticateExInvalidKey[] = "ZFileAuthenticateArchiveEx - ZFILE_ERROR_INVALID_PARAMETER";
// ZFILE_ERROR_ARCHIVE_READ_ONLY
constexpr const char kPrepareNamesIncomplete[] =
    "ZFileArchive::PrepareForWrite - the archive's list of names is incomplete, it cannot be written - %s";
constexpr const char kBackupArchiveLocked[] =
    "ZFileArchive::WriteCacheBackup - another open is writing or restoring the archive, it cannot be written - %s";
// ZFILE_ERROR_NOT_ARCHIVE
constexpr const char kOpenArchiveNotArchive[] = "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s";
constexpr const char kHeaderHashFailed[] = "%s - Failed to validate archive header hash - %s";
constexpr const char kOpenArchiveUnfinished[] =
    "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - the archive is being written or its write-back was interrupted - %s";
// ZFILE_ERROR_DISK_FULL
constexpr const char kWriteDiskFull[] = "HZFile::Write - ZFILE_ERROR_DISK_FULL - %s";
// ZFILE_ERROR_BAD_PATHNAME
constexpr const char kSetBasePathBadPathname[] = "ZFileSetBasePath - ZFILE_ERROR_BAD_PATHNAME";
// ZFILE_ERROR_FILE_INVALID
constexpr const char kCreateFileInvalid[] = "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID";
constexpr const char kCreateFileReservedName[] =
    "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID - the archive keeps this name for itself - %s";
constexpr const char kOpenCompressorFileInvalid[] = "ZFileOpenKavexCompressor - ZFILE_ERROR_FILE_INVALID";
constexpr const char kCopySlowFileInvalid[] = "InternalCopyFileSlow - ZFILE_ERROR_FILE_INVALID";
// ZFILE_ERROR_NOT_AUTHENTICATED
constexpr const char kAuthenticateCryptoFailed[] = "ZFileAuthenticateArchiveCrypto - ZFILE_ERROR_NOT_AUTHENTICATED";
constexpr const char kAuthenticateExFailed[] = "ZFileAuthenticateArchiveEx - ZFILE_ERROR_NOT_AUTHENTICATED";
// ZFILE_ERROR_CANNOT_CREATE_COPY_FILE .. ZFILE_ERROR_COPY_CLOSE_FAILED
constexpr const char kCopySlowCannotCreate[] = "InternalCopyFileSlow - ZFILE_ERROR_CANNOT_CREATE_COPY_FILE";
constexpr const char kCopyFastCannotCreate[] = "System_Kavex::CopyFileFast - ZFILE_ERROR_CANNOT_CREATE_COPY_FILE";
constexpr const char kCopySlowReadFailed[] = "InternalCopyFileSlow - ZFILE_ERROR_COPY_READ_FAILED";
constexpr const char kCopyFastReadFailed[] = "System_Kavex::CopyFileFast - ZFILE_ERROR_COPY_READ_FAILED";
constexpr const char kCopySlowWriteFailed[] = "InternalCopyFileSlow - ZFILE_ERROR_COPY_WRITE_FAILED";
constexpr const char kCopyFastWriteFailed[] = "System_Kavex::CopyFileFast - ZFILE_ERROR_COPY_WRITE_FAILED";
constexpr const char kCopySlowCloseFailed[] = "InternalCopyFileSlow - ZFILE_ERROR_COPY_CLOSE_FAILED";
constexpr const char kCopyFastCloseFailed[] = "System_Kavex::CopyFileFast - ZFILE_ERROR_COPY_CLOSE_FAILED";
// ZFILE_ERROR_OPEN_FAILED
constexpr const char kOpenArchiveOpenFailed[] = "ZFileOpenArchive - Open Failed - %s";
// ZFILE_ERROR_NOT_LOCAL
constexpr const char kOpenArchiveNotLocal[] = "OpenArchive - not local";
constexpr const char kOpenArchiveHttpError[] = "OpenArchive - HTTP error - %s";
constexpr const char kInitializeTablesNotLocal[] = "InitializeTables - not local";
// ZFILE_ERROR_INIT_TABLES_FAILED
constexpr const char kOpenArchiveInitTables[] = "OpenArchive - INIT TABLE ERROR - %s";
// ZFILE_ERROR_OUT_OF_HANDLES
constexpr const char kOpenArchiveOutOfHandles[] = "ZFileOpenArchive - Out of Archive Handles - %s";
constexpr const char kCreateArchiveOutOfHandles[] = "ZFileCreateArchive - Out of Archive Handles - %s";
constexpr const char kOpenViewOutOfHandles[] = "ZFileOpenArchiveView - Out of Archive Handles - %s / %s";

}  // namespace ZFileMessages
