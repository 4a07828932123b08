// A whole archive on hostile bytes: the input is opened as an in-memory
// archive (header search, tables, attributes), then every file it names is
// read: the names of "(listfile)" through the lookup, and every entry of the
// block table through the file stack directly, so that entries without a
// name (or with a name the list does not give) are read too. Byte 0 picks
// the open flags; the rest is the storage.
#include <vector>

#include "ArchiveReading.h"

namespace {

constexpr size_t kMaxEntries = 1024;

const uint32_t kOpenFlags[] = {
    0,
    ZFILE_OPEN_LOAD_TABLES,
    ZFILE_OPEN_EXTENDED_TABLES,
    ZFILE_OPEN_EXTENDED_TABLES | ZFILE_OPEN_LOAD_TABLES,
    ZFILE_OPEN_HEADER_AT_START,
    ZFILE_OPEN_LAST_HEADER,
};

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
      fuzz::Drain(file);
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
  fuzz::ReadNames(archive, fuzz::ListedNames(archive));
  ReadEveryEntry(archive);
  (void)ZFileCloseArchive(archive);
  return 0;
}
