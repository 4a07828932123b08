// A whole archive on hostile bytes: the input is opened as an in-memory
// archive (header search, tables, attributes), then every file it names is
// read: the names of "(listfile)" through the lookup, and every entry of the
// block table through the file stack directly, so that entries without a
// name (or with a name the list does not give) are read too. Byte 0 picks
// the open flags; the rest is the storage.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Kavex/ZFileIOHandler.h"

namespace {

// Bounds that keep one input fast; a hostile entry may claim 4 GiB.
constexpr uint32_t kPiece = 65536;
constexpr uint64_t kMaxReadPerFile = uint64_t{1} << 20;
constexpr size_t kMaxNames = 256;
constexpr size_t kMaxEntries = 1024;

const uint32_t kOpenFlags[] = {
    0,
    ZFILE_OPEN_LOAD_TABLES,
    ZFILE_OPEN_EXTENDED_TABLES,
    ZFILE_OPEN_EXTENDED_TABLES | ZFILE_OPEN_LOAD_TABLES,
    ZFILE_OPEN_HEADER_AT_START,
    ZFILE_OPEN_LAST_HEADER,
};

// Reads an open file to its end (or the bound) in pieces, then once past it.
void Drain(HZFile* file) {
  std::vector<uint8_t> piece(kPiece);
  uint64_t total = 0;
  while (total < kMaxReadPerFile) {
    uint32_t got = 0;
    if (!ZFileReadFile(file, piece.data(), kPiece, &got) || got == 0) break;
    if (got > kPiece) fuzz::Fail();
    total += got;
  }
  // A position set anywhere must read safely.
  (void)ZFileSetFilePointer(file, -1, 2);
  uint32_t got = 0;
  (void)ZFileReadFile(file, piece.data(), 16, &got);
  if (got > 16) fuzz::Fail();
}

void ReadListedNames(HZArchive archive) {
  void* list = nullptr;
  uint32_t size = 0;
  if (!ZFileLoadFile(archive, ZFILE_LISTFILE_NAME, &list, &size, 1)) return;
  const char* text = static_cast<const char*>(list);
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i <= size && names.size() < kMaxNames; ++i) {
    if (i == size || text[i] == '\r' || text[i] == '\n' || text[i] == ';') {
      if (i > start && i - start < kZFilePathSize) names.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  (void)ZFileFreeLoadedFile(list);
  for (const std::string& name : names) {
    HZFile* file = nullptr;
    if (ZFileOpenFileExSimple(archive, name.c_str(), 0, &file) == 1) {
      Drain(file);
      (void)HZFile::Release(file);
    }
  }
}

void ReadEveryEntry(HZArchive archive) {
  std::vector<ZFileBlockRecord> records;
  {
    ZFileArchiveLock lock(archive);
    ZFileArchiveObject* object = ZFileArchiveObjectOf(lock.Get());
    if (!object || !InitializeTables(object)) return;
    const uint32_t count = object->bet ? object->bet->FileCount() : static_cast<uint32_t>(object->blocks.size());
    for (uint32_t i = 0; i < count && records.size() < kMaxEntries; ++i) {
      ZFileBlockRecord record;
      if (object->bet ? object->bet->GetRecord(i, &record) : (record = object->blocks[i], true))
        records.push_back(record);
    }
  }
  ZFileArchiveRef ref(archive);
  if (!ref) return;
  for (size_t i = 0; i < records.size(); ++i) {
    const ZFileBlockRecord& record = records[i];
    if (!(record.flags & ZFILE_FLAG_EXISTS) || (record.flags & ZFILE_FLAG_DELETE_MARKER)) continue;
    HZFile* file = nullptr;
    if (ZFileOpenFileExStack("(entry)", ZFileArchiveObjectOf(ref.Get()), HZArchive(), &record,
                             static_cast<int32_t>(i), 0, &file) &&
        file) {
      Drain(file);
      (void)HZFile::Release(file);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint32_t flags = kOpenFlags[in.Take(1) % (sizeof kOpenFlags / sizeof kOpenFlags[0])];
  if (in.size > UINT32_MAX) return 0;
  std::vector<uint8_t> bytes(in.data, in.data + in.size);
  KvxMemoryBuffer buffer = {static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  HZFile* storage = nullptr;
  if (!ZFileOpenMemoryIOUnit(&buffer, &storage)) return 0;
  HZArchive archive;
  const bool opened = ZFileOpenArchiveFromIOUnit(storage, "fuzz.kvx", 1, flags, &archive);
  (void)HZFile::Release(storage);
  if (!opened) return 0;
  ReadListedNames(archive);
  ReadEveryEntry(archive);
  (void)ZFileCloseArchive(archive);
  return 0;
}
