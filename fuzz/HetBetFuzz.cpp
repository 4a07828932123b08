// The extended tables' loaders on hostile data: ZFileHetTable::Load and
// ZFileBetTable::Load, then lookups and entry reads through whatever loads.
// Byte 0 gives BET's archive flags, bytes 1-2 the split point: the bytes
// before it are the HET data, the bytes after it the BET data.
#include "FuzzInput.h"
#include "ZFileHetBet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint32_t mode = uint32_t(in.Take(1));
  const size_t split = size_t(in.Take(2)) % (in.size + 1);
  std::vector<uint8_t> first(in.data, in.data + split);
  std::vector<uint8_t> second(in.data + split, in.data + in.size);
  const uint8_t* f = first.empty() ? nullptr : first.data();
  const uint8_t* s = second.empty() ? nullptr : second.data();
  const uint32_t archiveFlags = ((mode & 1) ? ZFILE_OPEN_KEEP_MD5 : 0) | ((mode & 2) ? ZFILE_OPEN_KEEP_CRC32 : 0) |
                                ((mode & 4) ? ZFILE_OPEN_KEEP_FILETIME : 0) | ((mode & 8) ? ZFILE_OPEN_KEEP_MARK : 0) |
                                ((mode & 16) ? ZFILE_OPEN_KEEP_DELTA : 0);
  std::unique_ptr<ZFileHetTable> het = ZFileHetTable::Load(f, first.size());
  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Load(s, second.size(), archiveFlags);
  if (bet) {
    ZFileBlockRecord record{};
    const uint32_t n = bet->FileCount() < 4096 ? bet->FileCount() : 4096;
    for (uint32_t i = 0; i < n + 1; ++i) {
      (void)bet->GetEntry(i, &record);
      (void)bet->GetRecord(i, &record);
    }
  }
  if (het && bet) {
    (void)het->FindName("(listfile)", *bet);
    (void)het->Find(0x0123456789ABCDEFull, *bet);
    (void)het->Insert("fuzz\\new.txt", 0, *bet);
  }
  return 0;
}
