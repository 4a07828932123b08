// Partial-file metadata on hostile bytes: the "ptv3" trailer and the
// "PARTIAL1" header decoders, then a whole open of each layout over the
// input as it would lie on disk, with residency questions, a read and a
// write. Byte 0: bit 0 the split layout (the input is the ".meta" file, the
// data file is zeros of the expected size), bit 1 an expected id of the
// stored one negated; bytes 1-2: the expected size's low 16 bits are taken
// from the stored size plus this delta, so that both matching and
// mismatching sizes are reached.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "FuzzInput.h"
#include "Tessaril/File.h"
#include "Tessaril/Storage/PartialFile.h"

namespace {

using namespace Tessaril::Storage;

constexpr int64_t kMaxSize = 1 << 20;

void NoSleep(uint32_t) {}

// A scratch folder under TMPDIR (best a tmpfs), removed at exit.
const std::string& Folder() {
  static const std::string* folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/PartialFileFuzz.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) fuzz::Fail();
    SetOpenRetrySleep(NoSleep);
    std::atexit([] {
      for (const char* name : {"/data", "/data.meta", "/data.lock"}) (void)std::remove((Folder() + name).c_str());
      (void)rmdir(Folder().c_str());
    });
    return new std::string(buffer.data());  // outlives the exit handler
  }();
  return *folder;
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = Folder();
  fuzz::Input in{data, size};
  const uint32_t mode = uint32_t(in.Take(1));
  const int64_t delta = int64_t(int16_t(in.Take(2)));
  const bool split = mode & 1;

  PartialTrailer stored;
  const bool decoded = split ? DecodeMetaHeader(in.data, in.size, &stored)
                             : in.size >= kTrailerSize &&
                                   DecodeTrailer(in.data + in.size - kTrailerSize, kTrailerSize, &stored);
  int64_t expected = decoded ? stored.size + delta : int64_t(in.size) + delta;
  if (expected < 0 || expected > kMaxSize) expected = int64_t(in.size) % (kMaxSize + 1);
  const int32_t id = decoded ? ((mode & 2) ? -stored.id : stored.id) : 1;

  const std::string path = folder + "/data";
  const std::string meta = path + ".meta";
  std::remove(meta.c_str());
  if (split) {
    const std::vector<uint8_t> zeros(size_t(expected), 0);
    if (!WriteAll(path, zeros.data(), zeros.size()) || !WriteAll(meta, in.data, in.size)) return 0;
  } else if (!WriteAll(path, in.data, in.size)) {
    return 0;
  }
  PartialFileOptions options;
  InitPartialFileOptions(&options);
  options.sparse = 1;  // no preallocation of the rebuilt file
  const Tessaril::File::FileStack stack = Tessaril::File::FileStack::BorrowDefault();
  PartialFileBase* file = split ? OpenSplitPartialFile(stack, path.c_str(), expected, id, &options)
                                : OpenPartialFile(stack, path.c_str(), expected, id, &options);
  if (!file) return 0;
  const int32_t block = file->GetBlockSize();
  if (block <= 0) fuzz::Fail();
  (void)file->GetResidentBytes();
  (void)file->IsRangeResident(0, expected);
  (void)file->CountResidentBytes(0, expected);
  BlockRange run;
  (void)file->FindMissingRun(0, expected, run);
  BlockRange range{0, expected, 0};
  if (file->SkipResidentHead(range) && file->MeasureMissingRun(range)) file->AlignRange(range);
  std::vector<uint8_t> buffer(size_t(expected < block ? expected : block) + 1);
  if (expected > 0) {
    const int64_t length = int64_t(buffer.size()) - 1;
    (void)file->Read(buffer.data(), 0, length);
    (void)file->WriteRange(buffer.data(), 0, uint32_t(length));
    if (!file->IsRangeResident(0, length)) fuzz::Fail();  // every byte of it was written
  }
  (void)file->FlushMetadata();
  delete file;
  return 0;
}
