// The second process of the partial-file tests: opens the partial file
// LAYOUT ("one" or "split") at PATH of SIZE bytes and ID, the arguments
// after it, then does ACTION:
//   probe  exit code = (holds the lock ? 0 : 1) + (block 0 resident ? 2 : 0)
//   write  writes block 1 as 16384 bytes of 0xC1 and closes; 0 when it held
//          the lock and the write succeeded, 1 otherwise
// 10: the open failed; 100: bad arguments. The open makes one attempt only.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Process.h"
#include "Tessaril/Storage/PartialFile.h"

namespace {
void NoSleep(uint32_t) {}
}  // namespace

int main() {
  using namespace Tessaril::Storage;
  const Tessaril::Process::CommandLine& line = Tessaril::Process::GetCommandLine();
  if (line.Count() < 6) return 100;
  const bool split = std::strcmp(line.Get(1), "split") == 0;
  const char* path = line.Get(2);
  const int64_t size = std::strtoll(line.Get(3), nullptr, 10);
  const int32_t id = int32_t(std::strtol(line.Get(4), nullptr, 10));
  const char* action = line.Get(5);
  SetOpenRetrySleep(NoSleep);
  PartialFileOptions options;
  InitPartialFileOptions(&options);
  const Tessaril::File::FileStack stack = Tessaril::File::FileStack::BorrowDefault();
  PartialFileBase* file = split ? OpenSplitPartialFile(stack, path, size, id, &options)
                                : OpenPartialFile(stack, path, size, id, &options);
  if (!file) return 10;
  int code = 100;
  if (std::strcmp(action, "probe") == 0) {
    code = (file->IsUnlocked() ? 1 : 0) + (file->IsRangeResident(0, 1) ? 2 : 0);
  } else if (std::strcmp(action, "write") == 0) {
    const std::vector<uint8_t> block(size_t(kDefaultBlockSize), 0xC1);
    const bool held = !file->IsUnlocked();
    const bool written = file->WriteBlocks(block.data(), kDefaultBlockSize, kDefaultBlockSize);
    code = held && written ? 0 : 1;
  }
  delete file;
  return code;
}
