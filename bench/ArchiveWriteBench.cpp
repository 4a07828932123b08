// Building archives with the library's writer, and reading what it wrote.
//
// BuildVsZip: a tree of 2,000 text-like files (512 MiB in all) on disk is
// packed into a new archive (every file read from the tree, created,
// written in one piece and closed, zlib at its default level in 16 KiB
// sectors; the archive closed, which writes its tables back), against
// `zip -6 -q -r` of the same tree (zlib's default level too), both with the
// tree in the page cache, in one run. `ratio` is our time over zip's
// (target at most 1.0).
//
// ReadWrittenVsUnzip: every file of the archive BuildVsZip wrote, opened and
// read on one thread, against `unzip -p` of the zip into /dev/null and, when
// it is installed, `bsdtar -xOf` of it into /dev/null; `ratio` and
// `ratio_bsdtar` as above.
//
// Everything lives in $TESSARIL_BENCH_DIR (default /tmp);
// $TESSARIL_BENCH_ARCHIVE_MIB changes the total size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "TestBytes.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"

namespace {

using TestSupport::TextLike;

constexpr uint32_t kFileCount = 2000;
constexpr uint16_t kZlibDefault = 2;  // zlib, level byte 0: zlib's default level

std::string BenchDir() {
  const char* dir = std::getenv("TESSARIL_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

uint32_t ArchiveMiB() {
  const char* text = std::getenv("TESSARIL_BENCH_ARCHIVE_MIB");
  const long value = text ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 && value <= 4096 ? static_cast<uint32_t>(value) : 512;
}

uint32_t FileSize() { return static_cast<uint32_t>(uint64_t{ArchiveMiB()} * 1024 * 1024 / kFileCount); }

std::string TreeName(uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "data/part%02u/file%05u.txt", i % 16, i);
  return name;
}

std::string ArchiveName(uint32_t i) {
  std::string name = TreeName(i);
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

std::string Tree() { return BenchDir() + "/ArchiveWriteBench-tree-" + std::to_string(ArchiveMiB()); }
std::string Stem() { return BenchDir() + "/ArchiveWriteBench-" + std::to_string(ArchiveMiB()); }

bool MakeTree() {
  const std::string tree = Tree();
  if (Exists(tree + "/" + TreeName(kFileCount - 1))) return true;
  for (uint32_t i = 0; i < kFileCount; ++i) {
    const std::string path = tree + "/" + TreeName(i);
    (void)std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
    const std::vector<uint8_t> data = TextLike(i, FileSize());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), out) == data.size();
    if (std::fclose(out) != 0 || !written) return false;
  }
  return true;
}

bool ReadTreeFile(uint32_t i, std::vector<uint8_t>* data) {
  FILE* in = std::fopen((Tree() + "/" + TreeName(i)).c_str(), "rb");
  if (!in) return false;
  data->resize(FileSize());
  const bool read = std::fread(data->data(), 1, data->size(), in) == data->size();
  std::fclose(in);
  return read;
}

// Packs the tree into a new archive at path; false on any failure.
bool BuildArchive(const std::string& path) {
  HZFile* storage = nullptr;
  if (!ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace, &storage)) return false;
  ZFileCreateArchiveParams params;  // 16 KiB sectors
  HZArchive archive;
  const bool created = ZFileCreateArchive(storage, path.c_str(), 0, 0, &archive, &params);
  if (!HZFile::Release(storage) || !created) return false;
  bool ok = ZFileSetArchiveCompressionTypes(archive, 1, &kZlibDefault);
  std::vector<uint8_t> data;
  for (uint32_t i = 0; ok && i < kFileCount; ++i) {
    HZFile* file = nullptr;
    ok = ReadTreeFile(i, &data) &&
         ZFileCreateFile(archive, ArchiveName(i).c_str(), static_cast<uint32_t>(data.size()), ZFILE_FLAG_COMPRESS,
                         &file);
    if (!ok) break;
    ok = ZFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
    ok = HZFile::Release(file) && ok;
  }
  return ZFileCloseArchive(archive) && ok;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int64_t SizeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

void BuildVsZip(benchmark::State& state) {
  if (!MakeTree()) {
    state.SkipWithError("could not make the tree");
    return;
  }
  const std::string archivePath = Stem() + ".kvx", zipPath = Stem() + ".zip";
  // Warm the tree into the page cache.
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < kFileCount; ++i)
    if (!ReadTreeFile(i, &data)) {
      state.SkipWithError("could not read the tree");
      return;
    }
  const std::string zip = "cd '" + Tree() + "' && zip -6 -q -r '" + zipPath + "' data";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!BuildArchive(archivePath)) {
      state.SkipWithError("building the archive failed");
      return;
    }
    const double own = Seconds(start);
    (void)std::remove(zipPath.c_str());
    start = std::chrono::steady_clock::now();
    if (std::system(zip.c_str()) != 0) {
      state.SkipWithError("zip failed (installed?)");
      return;
    }
    const double tool = Seconds(start);
    state.SetIterationTime(own);
    ours += own;
    theirs += tool;
  }
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileCount * int64_t{FileSize()});
  state.counters["ours_s"] = ours / n;
  state.counters["zip_s"] = theirs / n;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["kvx_MiB"] = double(SizeOf(archivePath)) / (1024 * 1024);
  state.counters["zip_MiB"] = double(SizeOf(zipPath)) / (1024 * 1024);
}

BENCHMARK(BuildVsZip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads every file once; the bytes read, or 0 when something failed.
uint64_t ReadEveryFile(HZArchive archive, std::vector<uint8_t>* buffer) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < kFileCount; ++i) {
    HZFile* file = nullptr;
    if (ZFileOpenFileExSimple(archive, ArchiveName(i).c_str(), 0, &file) != 1) return 0;
    for (;;) {
      uint32_t got = 0;
      if (!ZFileReadFile(file, buffer->data(), static_cast<uint32_t>(buffer->size()), &got)) {
        (void)HZFile::Release(file);
        return 0;
      }
      if (got == 0) break;
      total += got;
    }
    (void)HZFile::Release(file);
  }
  return total;
}

void ReadWrittenVsUnzip(benchmark::State& state) {
  const std::string archivePath = Stem() + ".kvx", zipPath = Stem() + ".zip";
  if (!Exists(archivePath) || !Exists(zipPath)) {
    state.SkipWithError("run BuildVsZip first");
    return;
  }
  HZArchive archive;
  if (!ZFileOpenArchive(archivePath.c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &archive)) {
    state.SkipWithError("archive did not open");
    return;
  }
  std::vector<uint8_t> buffer(FileSize());
  const std::string unzip = "unzip -p '" + zipPath + "' > /dev/null";
  if (ReadEveryFile(archive, &buffer) != uint64_t{kFileCount} * FileSize() || std::system(unzip.c_str()) != 0) {
    state.SkipWithError("a warm-up read failed");
    (void)ZFileCloseArchive(archive);
    return;
  }
  const std::string bsdtar = "bsdtar -xOf '" + zipPath + "' > /dev/null";
  const bool haveBsdtar = std::system("command -v bsdtar > /dev/null 2>&1") == 0;
  double ours = 0, theirs = 0, tar = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ReadEveryFile(archive, &buffer));
    const double own = Seconds(start);
    start = std::chrono::steady_clock::now();
    if (std::system(unzip.c_str()) != 0) {
      state.SkipWithError("unzip failed");
      break;
    }
    const double tool = Seconds(start);
    if (haveBsdtar) {
      start = std::chrono::steady_clock::now();
      if (std::system(bsdtar.c_str()) != 0) {
        state.SkipWithError("bsdtar failed");
        break;
      }
      tar += Seconds(start);
    }
    state.SetIterationTime(own);
    ours += own;
    theirs += tool;
  }
  (void)ZFileCloseArchive(archive);
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileCount * int64_t{FileSize()});
  state.counters["ours_s"] = ours / n;
  state.counters["unzip_s"] = theirs / n;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["bsdtar_s"] = tar / n;
  state.counters["ratio_bsdtar"] = tar > 0 ? ours / tar : 0;
}

BENCHMARK(ReadWrittenVsUnzip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
