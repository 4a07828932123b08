// The engine's wrappers of archive-library handles: an open archive, a file
// inside an archive (or found through all open archives) and an enumeration.
// Each turns the library's results and last-error codes into InstallerStatus
// records with localised messages, and closes what it holds when destroyed.
#pragma once

#include <cstdint>

#include "Engine/InstallerFile.h"
#include "Engine/InstallerStatus.h"
#include "Tessaril/Kavex/ZFileApi.h"

class KVXArchive {
 public:
  KVXArchive() = default;
  ~KVXArchive();
  KVXArchive(const KVXArchive&) = delete;
  KVXArchive& operator=(const KVXArchive&) = delete;

  /// Opens the archive over a storage unit of the path.
  InstallerStatus Open(const ByteString& path, const void* openData, uint32_t openDataLength, uint32_t priority,
                       uint32_t flags);
  /// Opens the archive by path in one step (flag 0x8000 added).
  InstallerStatus OpenWithOptions(const ByteString& path, uint32_t priority, uint32_t flags);
  /// The handle is 0 afterwards, also when the close failed.
  InstallerStatus Close();
  ByteString GetName() const;
  bool IsOpen() const { return !archive_.IsNull(); }
  HZArchive GetHandle() const { return archive_; }

 private:
  HZArchive archive_;  // 0 while not open
};

/// The values of one archive-file open, as one record.
struct KVXOpenRequest {
  ByteString name;
  HZArchive archive;          // 0: every open archive
  uint8_t digest[16] = {};    // all zero: no particular content
  uint32_t flags = 0;
  int32_t selectors[2] = {-1, -1};
};

/// Where a lookup found a file in an archive's tables: its block index (-1:
/// not known) and its record.
struct KVXFoundEntry {
  int32_t blockIndex = -1;
  ZFileBlockRecord record = {};
};

class KVXFile {
 public:
  KVXFile() = default;
  ~KVXFile();
  KVXFile(const KVXFile&) = delete;
  KVXFile& operator=(const KVXFile&) = delete;

  /// ZFileOpenFileEx into *out; archive 0 searches every open archive.
  static InstallerStatus OpenFromArchive(const ByteString& name, HZArchive archive, const uint8_t* digest,
                                         uint32_t flags, HZFile** out, int32_t selector1 = -1,
                                         int32_t selector2 = -1);
  static InstallerStatus OpenFromArchiveEx(const KVXOpenRequest& request, HZFile** out);
  /// Opens the named file into this wrapper.
  InstallerStatus Open(const ByteString& name, HZArchive archive = HZArchive(), const uint8_t* digest = nullptr);
  /// Opens the file into *out, no longer holding its archive.
  static InstallerStatus OpenDetached(const ByteString& name, HZArchive archive, const uint8_t* digest,
                                      uint32_t flags, HZFile** out);
  /// OpenFromArchive, or with `detached` OpenDetached, of a file whose place
  /// in `archive` a lookup gave already: tables that cannot have changed
  /// since are not searched again (ZFileOpenFoundFile).
  static InstallerStatus OpenFound(const ByteString& name, HZArchive archive, const uint8_t* digest,
                                   const KVXFoundEntry& found, uint32_t flags, bool detached, HZFile** out);
  /// Success when the archive holds the file (remembered); else an error with
  /// an empty message and Action 108.
  InstallerStatus AttachIfFileExists(const ByteString& name, const uint8_t* digest, HZArchive archive);
  /// An error for a file of 4 GiB or more.
  InstallerStatus GetFileSize(uint32_t* size);
  /// Reads exactly count bytes; fewer is a media error.
  InstallerStatus Read(uint32_t count, void* buffer);
  /// Reads the named file whole; the buffer is empty on failure.
  static InstallerStatus ReadWholeFile(const ByteString& name, HZArchive archive, ByteBuffer& buffer);

  ByteString GetFileName() const;
  /// "<unknown>" for a file found through all archives.
  ByteString GetArchiveName() const;
  uint32_t GetFileCRC32() const;
  HZFile* GetHandle() const { return file_; }
  bool IsOpen() const { return file_ != nullptr; }
  InstallerStatus Close();

 private:
  HZArchive archive_;       // where the file was opened; 0 when found through all archives
  HZFile* file_ = nullptr;  // null while not open
};

class KVXEnumerator {
 public:
  KVXEnumerator() = default;
  ~KVXEnumerator();
  KVXEnumerator(const KVXEnumerator&) = delete;
  KVXEnumerator& operator=(const KVXEnumerator&) = delete;

  InstallerStatus Open(HZArchive archive, const char* pattern, uint32_t flags);
  /// The next name; an empty name once the enumeration is over.
  InstallerStatus Enumerate(ByteString& name, bool& isFolder);
  InstallerStatus Close();

 private:
  ZFileArchiveEnumerator enumerator_ = nullptr;  // null while not open
  HZArchive archive_;                             // the archive enumerated
};
