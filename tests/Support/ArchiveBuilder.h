// Ordinary archives for tests, made by the library's own writer: an archive
// is created on disk, each file created, written and closed with its own
// compression, and the archive closed (its write-back lays out "(listfile)",
// "(attributes)", the HET and BET of version 3, and the tables). A test that
// wants memory reads the file back. Hostile shapes the writer never makes
// stay with ArchiveFixture.h and SectorFixture.h.
//
// Include ZFileApi.h and ZFileIO.h through this header; on win32 include
// ScratchFolder.h (windows.h) before File.h, as this header does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ZComp/ZComp.h"

namespace ArchiveBuilder {

using Bytes = std::vector<uint8_t>;

/// Creates name in an open archive and writes data in pieces of `piece`
/// bytes (UINT32_MAX: one piece); false at the first failure, the close's
/// failure included (the file is closed either way).
inline bool WriteFile(HZArchive archive, const std::string& name, const std::string& data, uint32_t flags,
                      uint32_t piece = UINT32_MAX) {
  HZFile* file = nullptr;
  if (!ZFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &file)) return false;
  bool ok = true;
  for (size_t offset = 0; ok && offset < data.size(); offset += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - offset));
    ok = ZFileWriteFile(file, data.data() + offset, n);
  }
  return HZFile::Release(file) && ok;
}

/// The decoded contents of name, found from archive with the lookup flags and
/// read in pieces of 1000 bytes; "<failed>" when the open or a read fails.
inline std::string ReadFile(HZArchive archive, const std::string& name, uint32_t flags = 0) {
  HZFile* file = nullptr;
  if (!ZFileOpenFileExSimple(archive, name.c_str(), flags, &file)) return "<failed>";
  std::string out;
  char buffer[1000];
  for (;;) {
    uint32_t got = 0;
    if (!ZFileReadFile(file, buffer, sizeof buffer, &got)) {
      out = "<failed>";
      break;
    }
    if (got == 0) break;
    out.append(buffer, got);
  }
  (void)HZFile::Release(file);
  return out;
}

/// One file: its plain bytes and how the writer stores them.
struct File {
  std::string name;
  Bytes bytes;
  uint32_t flags = 0;             // block flags asked of ZFileCreateFile: ZFILE_FLAG_COMPRESS, ZFILE_FLAG_SINGLE_UNIT
  uint16_t compression = kZCompZlib;  // the archive's compression code while this file is written
  uint32_t piece = 0;             // write in pieces of this many bytes; 0: in one piece
  bool deleteMarker = false;      // a delete marker instead (no bytes)
};

inline File PlainFile(const std::string& name, const std::string& text) {
  File file;
  file.name = name;
  file.bytes.assign(text.begin(), text.end());
  return file;
}
inline File DeleteMarker(const std::string& name) {
  File file;
  file.name = name;
  file.deleteMarker = true;
  return file;
}
inline File CompressedFile(const std::string& name, const Bytes& bytes, uint16_t compression = kZCompZlib,
                           bool singleUnit = false) {
  File file;
  file.name = name;
  file.bytes = bytes;
  file.flags = ZFILE_FLAG_COMPRESS | (singleUnit ? ZFILE_FLAG_SINGLE_UNIT : 0u);
  file.compression = compression;
  return file;
}

/// The archive to write.
struct Recipe {
  uint16_t version = 1;          // 1, or 3 (HET and BET)
  uint32_t sectorSize = 4096;    // 512 << k
  bool compressTables = false;
  int32_t md5ChunkSize = 0;      // above 0: version 3 with chunk MD5s
  uint32_t userDataSize = 0;     // user data in front of the header
  std::vector<File> files;
};

/// An archive written file by file, for callers that make their files one
/// at a time (Write takes a whole recipe): the archive is created with the
/// recipe's settings (its files are not written), Add writes one file, Close
/// writes the archive back. A writer that fails or is never closed discards
/// the archive.
class Writer {
 public:
  Writer(const std::string& path, const Recipe& settings) : path_(path) {
    ZFileCreateArchiveParams params;
    params.sectorSize = settings.sectorSize;
    params.compressedTables = settings.compressTables;
    params.forceVersion3 = settings.version >= 3;
    params.md5ChunkSize = settings.md5ChunkSize;
    HZFile* storage = nullptr;
    if (!ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace, &storage)) return;
    const bool created = ZFileCreateArchive(storage, path.c_str(), 0, settings.userDataSize, &archive_, &params);
    open_ = HZFile::Release(storage) && created;
    if (created && !open_) Discard();
  }
  ~Writer() {
    if (open_) Discard();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool IsOpen() const { return open_; }

  /// Writes one file; false at the first failure (the archive is discarded).
  bool Add(const File& f) {
    if (!open_) return false;
    bool ok;
    if (f.deleteMarker) {
      ok = ZFileCreateDeleteMarker(archive_, f.name.c_str());
    } else {
      HZFile* file = nullptr;
      ok = ZFileSetArchiveCompressionTypes(archive_, 1, &f.compression) &&
           ZFileCreateFile(archive_, f.name.c_str(), static_cast<uint32_t>(f.bytes.size()), f.flags, &file);
      const size_t piece = f.piece ? f.piece : std::max<size_t>(f.bytes.size(), 1);
      for (size_t at = 0; ok && at < f.bytes.size(); at += piece)
        ok = ZFileWriteFile(file, f.bytes.data() + at, static_cast<uint32_t>(std::min(piece, f.bytes.size() - at)));
      if (file) ok = HZFile::Release(file) && ok;
    }
    if (!ok) Discard();
    return ok;
  }

  /// Writes the archive back; false when that fails or an Add failed.
  bool Close() {
    if (!open_) return false;
    open_ = false;
    return ZFileCloseArchive(archive_);
  }

 private:
  void Discard() {
    open_ = false;
    (void)ZFileDiscardArchive(archive_);
    ZFileDeleteWriteCacheBackup(path_.c_str());
  }

  std::string path_;
  HZArchive archive_;
  bool open_ = false;
};

/// Writes the archive of recipe at path (replacing a file there); false at
/// the first failure.
inline bool Write(const std::string& path, const Recipe& recipe) {
  Writer writer(path, recipe);
  for (const File& f : recipe.files)
    if (!writer.Add(f)) return false;
  return writer.Close();
}

// Whole-file reads and writes through the file layer (ScratchFolder.h).
using TestSupport::ReadBytes;
using TestSupport::WriteBytes;

/// The archive of recipe as a memory image, written in a scratch folder of
/// its own that is removed again; empty on failure.
inline Bytes Build(const Recipe& recipe) {
  bool created = false;
  const std::string folder = TestSupport::MakeScratchFolder("ArchiveBuilder", &created);
  if (!created) return Bytes();
  const std::string path = folder + "/built.kvx";
  Bytes out;
  if (Write(path, recipe)) out = ReadBytes(path);
  (void)Tessaril::File::DeleteDirectoryContents(folder.c_str(), true);
  (void)Tessaril::File::RemoveDirectory(folder.c_str());
  return out;
}

/// An archive opened over a memory copy of an image; closed at the end of
/// its scope.
struct MemoryArchive {
  Bytes bytes;
  KvxMemoryBuffer buffer = {0, nullptr};
  HZArchive handle;
  bool opened = false;

  MemoryArchive(const Bytes& image, uint32_t flags, const char* name = "memory.kvx") : bytes(image) {
    buffer.size = static_cast<uint32_t>(bytes.size());
    buffer.bytes = bytes.empty() ? nullptr : bytes.data();
    HZFile* storage = nullptr;
    if (!ZFileOpenMemoryIOUnit(&buffer, &storage)) return;
    opened = ZFileOpenArchiveFromIOUnit(storage, name, 1, flags, &handle);
    (void)HZFile::Release(storage);
  }
  ~MemoryArchive() {
    if (opened) (void)ZFileCloseArchive(handle);
  }
  MemoryArchive(const MemoryArchive&) = delete;
  MemoryArchive& operator=(const MemoryArchive&) = delete;
};

/// The record and block index of name in an image (opened in memory); false
/// when absent.
inline bool Locate(const Bytes& image, const char* name, ZFileBlockRecord* record, int32_t* index = nullptr) {
  MemoryArchive archive(image, 0, "locate.kvx");
  int32_t block = -1;
  if (!archive.opened || GetFileBlockEntry(name, nullptr, archive.handle, 0, nullptr, nullptr, &block, nullptr, -1,
                                           record) != ZFILE_LOOKUP_IN_TABLES)
    return false;
  if (index) *index = block;
  return true;
}

inline uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
inline void Put32(Bytes* b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace ArchiveBuilder
