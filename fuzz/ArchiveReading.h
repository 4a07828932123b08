// Reading every file of an open archive, shared by the archive targets:
// the names of "(listfile)" through the lookup, each drained in pieces to
// its end (or a bound) and once past it.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"

namespace fuzz {

// Bounds that keep one input fast; a hostile entry may claim 4 GiB.
constexpr uint32_t kPiece = 65536;
constexpr uint64_t kMaxReadPerFile = uint64_t{1} << 20;
constexpr size_t kMaxNames = 256;

// Reads an open file to its end (or the bound) in pieces, then once past it.
inline void Drain(HZFile* file) {
  std::vector<uint8_t> piece(kPiece);
  uint64_t total = 0;
  while (total < kMaxReadPerFile) {
    uint32_t got = 0;
    if (!ZFileReadFile(file, piece.data(), kPiece, &got) || got == 0) break;
    if (got > kPiece) Fail();
    total += got;
  }
  // A position set anywhere must read safely.
  (void)ZFileSetFilePointer(file, -1, 2);
  uint32_t got = 0;
  (void)ZFileReadFile(file, piece.data(), 16, &got);
  if (got > 16) Fail();
}

// The names "(listfile)" gives (at most kMaxNames, each shorter than a path).
inline std::vector<std::string> ListedNames(HZArchive archive) {
  std::vector<std::string> names;
  void* list = nullptr;
  uint32_t size = 0;
  if (!ZFileLoadFile(archive, ZFILE_LISTFILE_NAME, &list, &size, 1)) return names;
  const char* text = static_cast<const char*>(list);
  size_t start = 0;
  for (size_t i = 0; i <= size && names.size() < kMaxNames; ++i) {
    if (i == size || text[i] == '\r' || text[i] == '\n' || text[i] == ';') {
      if (i > start && i - start < kZFilePathSize) names.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  (void)ZFileFreeLoadedFile(list);
  return names;
}

inline void ReadNames(HZArchive archive, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    HZFile* file = nullptr;
    if (ZFileOpenFileExSimple(archive, name.c_str(), 0, &file) == 1) {
      Drain(file);
      (void)HZFile::Release(file);
    }
  }
}

}  // namespace fuzz
