// Archive enumerators: list the names below a path inside an archive, one
// per ZFileEnumerateNext. Archive files are walked through their name list
// (ZFileArchiveObject::AcquireKnownNames), in name or in block order; a folder
// archive is walked on the disk. The calls are in ZFileApi.h.
//
// An archive enumerator copies the name list when it opens, under the
// archive lock, so that files created or removed meanwhile cannot move the
// walk; each name it reports is looked up again (GetFileBlockEntry), which
// holds the lock of an archive opened for writing.
//
// Body: core/Source/Packages/Kavex/ZFileEnumerators.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "Tessaril/String.h"

class ZFileArchiveObject;

/// Enumeration flags.
constexpr uint32_t ZFILE_ENUM_RECURSIVE = 0x1;       // also names below sub-folders of the path
constexpr uint32_t ZFILE_ENUM_FILES = 0x2;           // report files
constexpr uint32_t ZFILE_ENUM_FOLDERS = 0x4;         // report folders
constexpr uint32_t ZFILE_ENUM_DELETE_MARKERS = 0x8;  // report delete markers (archive files)
constexpr uint32_t ZFILE_ENUM_BLOCK_ORDER = 0x10;    // archive files: block order instead of name order

/// Results of ZFileEnumerateNext.
enum ZFileEnumResult : int {
  ZFILE_ENUM_END = 0,             // no more names
  ZFILE_ENUM_END_INCOMPLETE = 1,  // no more names, and the archive's name list misses some files
  ZFILE_ENUM_FILE = 2,            // a file name was written
  ZFILE_ENUM_FOLDER = 3,          // a folder name was written
  ZFILE_ENUM_DELETE_MARKER = 4,   // a delete marker's name was written
  ZFILE_ENUM_NAME_TOO_LONG = 6,   // the name did not fit the buffer (it holds the cut name); the enumeration is over
};

/// Characters an enumerator's path keeps.
constexpr size_t kZFileEnumPathLength = 1023;

namespace Tessaril {
namespace Kavex {

/// An enumeration over one archive. Names are written relative to the path,
/// with '\' separators, zero-terminated.
class Enumerator {
 public:
  /// Takes its own reference to the archive.
  Enumerator(ZFileArchiveObject* archive, uint32_t flags);
  /// Drops the archive reference.
  virtual ~Enumerator();
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  [[nodiscard]] virtual bool Open() = 0;
  /// Writes the next name into buffer (size bytes) and returns its
  /// ZFileEnumResult.
  virtual int Next(char* buffer, size_t size) = 0;
  /// Starts again under another path; false where not supported.
  [[nodiscard]] virtual bool Restart(const char* path);
  /// At most kZFileEnumPathLength characters, '/' turned into '\', and a
  /// trailing '\' unless empty.
  virtual void SetPath(const char* path);

  const std::string& Path() const { return path_; }

 protected:
  /// Writes text into buffer, cut to size - 1 characters; true when it fit.
  static bool WriteName(const char* text, size_t length, char* buffer, size_t size);

  ZFileArchiveObject* archive_;  // one reference
  uint32_t flags_;               // ZFILE_ENUM_ bits
  std::string path_;             // '\' separators, ending in '\' unless empty
};

/// Name-order walk of an archive file's name list.
class KVXEnumerator : public Enumerator {
 public:
  KVXEnumerator(ZFileArchiveObject* archive, uint32_t flags, const char* path);
  /// Releases the name list under the archive lock.
  ~KVXEnumerator() override;

  /// Acquires the name list and copies it; false when the list misses files
  /// (name order cannot be trusted then).
  [[nodiscard]] bool Open() override;
  int Next(char* buffer, size_t size) override;
  [[nodiscard]] bool Restart(const char* path) override;

 protected:
  /// One name of the walk.
  struct Entry {
    uint32_t blockIndex;
    std::string name;
  };

  /// Acquires the name list and copies its entries that have a block; the
  /// list's complete flag.
  bool CopyNameList();
  /// The next folder of name not reported yet, added to the reported set;
  /// false when none. *folderLength receives its length (from the name's start).
  bool FindNewFolder(const std::string& name, size_t* folderLength);

  bool complete_;               // the name list covers every file
  bool acquired_;               // this enumerator holds an acquisition of the list
  std::vector<Entry> entries_;  // the walk, copied at Open
  size_t cursor_;               // next entry
  std::set<std::string, Tessaril::String::LessNoCase> reportedFolders_;  // full folder names, no trailing '\'
  uint32_t lookupFlags_;                                                 // GetFileBlockEntry flags of the walk
};

/// The same walk in block order; opens over an incomplete list too, which
/// then ends with ZFILE_ENUM_END_INCOMPLETE.
class KVXEnumeratorBlockOrder : public KVXEnumerator {
 public:
  KVXEnumeratorBlockOrder(ZFileArchiveObject* archive, uint32_t flags, const char* path);
  [[nodiscard]] bool Open() override;
};

/// Walk of a folder archive on the disk. Names stay inside the folder: a
/// path with a ".." part, a drive or a leading separator does not open, and
/// folders reached through a link are reported but not entered.
class OnDiskEnumerator : public Enumerator {
 public:
  OnDiskEnumerator(ZFileArchiveObject* archive, uint32_t flags, const char* path);

  /// The folder must exist; lists it.
  [[nodiscard]] bool Open() override;
  int Next(char* buffer, size_t size) override;

 private:
  struct Folder {
    std::string path;  // full path, no trailing separator
    bool isLink;       // reached through a link or junction: not entered
  };
  /// Appends the entries of folder (with its trailing separator) to the
  /// queues; false when it cannot be read. *addedFolders tells whether any
  /// folder joined the queue.
  bool List(const std::string& folder, bool* addedFolders);
  /// Writes the part of path after the root; false (queues emptied) when it
  /// does not fit.
  bool Report(const std::string& path, char* buffer, size_t size);

  std::string root_;               // the folder archive's folder joined with the path, with its separator
  std::deque<std::string> files_;  // full paths still to report
  std::deque<Folder> folders_;     // folders still to visit
};

}  // namespace Kavex
}  // namespace Tessaril
