// The table loaders of the archive format on hostile bytes: archive header,
// user-data header, hash, block and high-block tables, the attribute file
// (with its accessors over every entry the check accepts), the extended
// tables' clear header, the write-cache backup header and the list file's
// name splitter. Byte 0 picks the
// loader, the next bytes its counts and limits; the rest is the table data.
#include <cstring>

#include "FuzzInput.h"
#include "Tessaril/Kavex/ZFileFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const unsigned which = unsigned(in.Take(1)) % 9;
  const uint64_t parameter = in.Take(4);
  std::vector<uint8_t> bytes(in.data, in.data + in.size);
  const uint8_t* b = bytes.empty() ? nullptr : bytes.data();
  const size_t length = bytes.size();
  switch (which) {
    case 0: {
      ZFileArchiveHeader header{};
      // A high bit of the parameter means "storage size unknown".
      const uint64_t limit = (parameter & 0x80000000u) ? UINT64_MAX : (parameter & 0x7FFFFFFFu);
      if (ZFileReadArchiveHeader(b, length, limit, &header) == ZFileHeaderStatus::Ok) {
        (void)ZFileVerifyHeaderMD5(b, length);
      }
      break;
    }
    case 1: {
      ZFileUserDataHeader header{};
      (void)ZFileReadUserDataHeader(b, length, &header);
      break;
    }
    case 2: {
      std::vector<ZFileHashEntry> table;
      const uint32_t count = uint32_t(1u << (parameter & 15)) ^ uint32_t((parameter >> 4) & 1);
      (void)ZFileReadHashTable(b, length, count, uint32_t(parameter >> 8), &table);
      break;
    }
    case 3: {
      std::vector<ZFileBlockRecord> records;
      const uint32_t count = uint32_t(parameter & 0xFFFF);
      if (ZFileReadBlockTable(b, length, count, &records) && records.size() != count) fuzz::Fail();
      break;
    }
    case 4: {
      const uint32_t count = uint32_t(parameter & 0xFFFF);
      std::vector<ZFileBlockRecord> records(count == 0 ? 1 : count);
      (void)ZFileReadHighBlockTable(b, length, records.data(), count);
      break;
    }
    case 5: {
      ZFileAttributeLayout layout{};
      const uint32_t blockCount = uint32_t(parameter & 0xFFFF);
      if (ZFileCheckAttributeFile(b, length, blockCount, &layout)) {
        if (layout.totalSize > length) fuzz::Fail();
        for (uint32_t i = 0; i < layout.entries; ++i) {
          if (layout.flags & 1) (void)ZFileAttributeCrc32(b, layout, i);
          if (layout.flags & 2) (void)ZFileAttributeFileTime(b, layout, i);
          if (layout.flags & 4) (void)ZFileAttributeMD5(b, layout, i);
          if (layout.flags & 8) (void)ZFileAttributeDelta(b, layout, i);
        }
      }
      break;
    }
    case 6: {
      ZFileExtTableHeader header{};
      bool compressed = false;
      const uint32_t signature = (parameter & 1) ? ZFILE_HET_SIGNATURE : ZFILE_BET_SIGNATURE;
      (void)ZFileReadExtTableHeader(b, length, signature, &header, &compressed);
      ZFileBlockRecord record{};
      (void)ZFileReadBlockRecord(b, length, &record);
      break;
    }
    case 7: {
      ZFileBackupHeader header{};
      (void)ZFileReadBackupHeader(b, length, parameter, &header);
      break;
    }
    case 8: {
      const char* cursor = reinterpret_cast<const char*>(b);
      const char* end = cursor + length;
      const char* name = nullptr;
      size_t nameLength = 0;
      size_t names = 0;
      while (cursor && ZFileNextListFileName(&cursor, end, &name, &nameLength)) {
        if (name < reinterpret_cast<const char*>(b) || name + nameLength > end || ++names > length) fuzz::Fail();
      }
      break;
    }
  }
  return 0;
}
