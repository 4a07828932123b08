// The writer on hostile tables: the input is written to a scratch file,
// opened writable, changed (a listed file replaced, another deleted, a new
// one created, a delete marker), closed (write-back), then reopened and read.
// Hostile tables must not crash the writer, and its writes must stay in the
// archive: the bytes in front of the header never change, and the file grows
// by no more than the new files and tables can take. Byte 0 picks the open
// flags, byte 1 the changes and their forms; the rest is the storage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ArchiveReading.h"

namespace {

const uint32_t kOpenFlags[] = {
    0,
    ZFILE_OPEN_EXTENDED_TABLES,
    ZFILE_OPEN_HEADER_AT_START,
    ZFILE_OPEN_LAST_HEADER,
};

// Byte 1: which changes are made, and how new files are stored.
constexpr uint8_t kReplace = 0x01;
constexpr uint8_t kDelete = 0x02;
constexpr uint8_t kCreate = 0x04;
constexpr uint8_t kMarker = 0x08;
constexpr uint8_t kCompressed = 0x10;
constexpr uint8_t kSingleUnit = 0x20;

// The new files are small; the rewritten tables may be as large as the
// loaded ones, and a full hash table may double.
constexpr uint64_t kGrowthLimit = uint64_t{64} << 20;

std::string ScratchPath() {
  static std::string path;
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/ArchiveWriteFuzz.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) fuzz::Fail();
    path = std::string(buffer.data()) + "/fuzz.kvx";
    std::atexit([] {
      (void)std::remove(path.c_str());
      (void)std::remove((path + ZFILE_BACKUP_SUFFIX).c_str());
      (void)rmdir(path.substr(0, path.rfind('/')).c_str());
    });
  }
  return path;
}

bool Spit(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> Slurp(const std::string& path, size_t limit) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  bytes.resize(limit);
  bytes.resize(std::fread(bytes.data(), 1, limit, f));
  std::fclose(f);
  return bytes;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool Write(HZArchive archive, const char* name, uint32_t size, uint32_t flags) {
  HZFile* file = nullptr;
  if (!ZFileCreateFile(archive, name, size, flags, &file)) return false;
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>("kavex writer "[i % 13] ^ (i >> 9));
  const bool ok = size == 0 || ZFileWriteFile(file, data.data(), size);
  return HZFile::Release(file) && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint32_t flags = kOpenFlags[in.Take(1) % (sizeof kOpenFlags / sizeof kOpenFlags[0])];
  const uint8_t changes = static_cast<uint8_t>(in.Take(1));
  if (in.size > (uint64_t{16} << 20)) return 0;
  const std::string path = ScratchPath();
  (void)std::remove((path + ZFILE_BACKUP_SUFFIX).c_str());
  if (!Spit(path, in.data, in.size)) {
    std::fprintf(stderr, "cannot write the scratch file %s\n", path.c_str());
    fuzz::Fail();
  }

  HZArchive archive;
  if (!ZFileOpenArchive(path.c_str(), 0, flags | ZFILE_OPEN_WRITABLE, &archive)) return 0;
  uint64_t headerPosition = 0;
  {
    ZFileArchiveLock lock(archive);
    if (ZFileArchiveObject* object = ZFileArchiveObjectOf(lock.Get())) headerPosition = object->headerPosition;
  }
  const std::vector<std::string> names = fuzz::ListedNames(archive);
  uint32_t fileFlags = 0;
  if (changes & kCompressed) fileFlags |= ZFILE_FLAG_COMPRESS;
  if (changes & kSingleUnit) fileFlags |= ZFILE_FLAG_SINGLE_UNIT;
  if ((changes & kReplace) && !names.empty())
    (void)Write(archive, names[0].c_str(), 3000, fileFlags | ZFILE_CREATE_REPLACE);
  if ((changes & kDelete) && names.size() > 1) (void)ZFileDeleteFile(archive, names[1].c_str(), 0);
  if (changes & kCreate) (void)Write(archive, "fuzz\\new.bin", 5000, fileFlags);
  if (changes & kMarker) (void)ZFileCreateDeleteMarker(archive, "fuzz\\hidden.bin");
  (void)ZFileCloseArchive(archive);

  // Where the writes went: nothing in front of the header, nothing far out.
  const int64_t after = FileSize(path);
  if (after < 0 || static_cast<uint64_t>(after) > in.size + kGrowthLimit) {
    std::fprintf(stderr, "the archive file grew from %zu to %lld bytes\n", in.size, static_cast<long long>(after));
    fuzz::Fail();
  }
  if (headerPosition > 0) {
    const size_t front = static_cast<size_t>(std::min<uint64_t>(headerPosition, in.size));
    const std::vector<uint8_t> now = Slurp(path, front);
    if (now.size() != front || (front && std::memcmp(now.data(), in.data, front) != 0)) fuzz::Fail();
  }

  if (!ZFileOpenArchive(path.c_str(), 0, flags, &archive)) return 0;
  std::vector<std::string> reread = fuzz::ListedNames(archive);
  reread.push_back("fuzz\\new.bin");
  fuzz::ReadNames(archive, reread);
  (void)ZFileCloseArchive(archive);
  return 0;
}
