// Opening and reading files in archives made by the test fixture writer.
//
// LookupAndOpen: an in-memory archive of 100,000 small files; every name is
// opened (lookup, stack, Open) and closed again, through the archive's own
// handle (range 1) or the search of all open archives (range 0).
// `items_per_second` is opens per second.
//
// ReadAllVsUnzip: every file of an archive of 512 MiB (2,048 files of 256
// KiB, text-like, zlib at its default level in 16 KiB sectors) read on one
// thread, against `unzip -p` of a zip of the same files made with `zip -6`
// (zlib's default level too), both from the page cache, in one run. The
// counter `ratio` is our time over unzip's (target at most 1.0).
// The archive and the zip live in $TESSARIL_BENCH_DIR (default /tmp) and
// are made once; $TESSARIL_BENCH_ARCHIVE_MIB changes the size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "ArchiveFixture.h"
#include "SectorFixture.h"

namespace {

constexpr uint32_t kLookupFiles = 100000;
constexpr uint32_t kReadFileSize = 256 * 1024;
constexpr uint16_t kSectorShift = 5;  // 16 KiB sectors, the size of new archives

std::string LookupName(uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "Data\\Set%03u\\Item_%06u.dat", i % 211, i);
  return name;
}

// Text-like bytes that zlib packs about 3:1.
std::vector<uint8_t> TextLike(uint32_t seed, size_t size) {
  static const char* const kWords[] = {"archive ", "sector ", "install ", "file ", "table ", "stream ", "the ",
                                       "of ",      "and ",    "data ",    "read ", "block ", "hash ",  "name "};
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    const char* word = kWords[(state >> 16) % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), word, word + std::strlen(word));
    if ((state & 0xFF) < 24) out.push_back(static_cast<uint8_t>('0' + (state >> 8) % 10));
  }
  out.resize(size);
  return out;
}

// A file in 16 KiB zlib sectors, as the archive writer stores it.
ArchiveFixture::File CompressedFile(const std::string& name, const std::vector<uint8_t>& plain) {
  SectorFixture::Options options;
  options.sectorSize = ZFileSectorSizeFromShift(kSectorShift);
  options.type = kZCompZlib;
  options.name = name;
  const SectorFixture::Stored stored = SectorFixture::Encode(plain, options);
  ArchiveFixture::File file;
  file.name = name;
  file.stored = stored.bytes;
  file.fileSize = stored.fileSize;
  file.flags = stored.flags;
  return file;
}

// ---- Lookups ---------------------------------------------------------------

struct MemoryArchive {
  std::vector<uint8_t> bytes;
  KvxMemoryBuffer buffer = {0, nullptr};
  HZArchive handle;

  explicit MemoryArchive(std::vector<uint8_t> image) : bytes(std::move(image)) {
    buffer.size = static_cast<uint32_t>(bytes.size());
    buffer.bytes = bytes.data();
    HZFile* storage = nullptr;
    if (!ZFileOpenMemoryIOUnit(&buffer, &storage)) return;
    if (!ZFileOpenArchiveFromIOUnit(storage, "lookup.kvx", 1, ZFILE_OPEN_LOAD_TABLES, &handle)) handle = HZArchive();
    (void)HZFile::Release(storage);
  }
  ~MemoryArchive() {
    if (!handle.IsNull()) (void)ZFileCloseArchive(handle);
  }
};

void LookupAndOpen(benchmark::State& state) {
  ArchiveFixture::Recipe recipe;
  recipe.files.reserve(kLookupFiles);
  for (uint32_t i = 0; i < kLookupFiles; ++i)
    recipe.files.push_back(ArchiveFixture::PlainFile(LookupName(i), std::string(16 + i % 48, 'x')));
  MemoryArchive archive(ArchiveFixture::Build(recipe).bytes);
  if (archive.handle.IsNull()) {
    state.SkipWithError("archive did not open");
    return;
  }
  std::vector<std::string> names;
  names.reserve(kLookupFiles);
  for (uint32_t i = 0; i < kLookupFiles; ++i) names.push_back(LookupName(i));
  const HZArchive scope = state.range(0) ? archive.handle : HZArchive();
  for (auto _ : state) {
    for (const std::string& name : names) {
      HZFile* file = nullptr;
      if (ZFileOpenFileExSimple(scope, name.c_str(), 0, &file) != 1) {
        state.SkipWithError("a name was not found");
        return;
      }
      (void)HZFile::Release(file);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLookupFiles);
}

BENCHMARK(LookupAndOpen)->ArgName("own_handle")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- Reads against unzip ---------------------------------------------------

std::string BenchDir() {
  const char* dir = std::getenv("TESSARIL_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

uint32_t ArchiveMiB() {
  const char* text = std::getenv("TESSARIL_BENCH_ARCHIVE_MIB");
  const long value = text ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 && value <= 4096 ? static_cast<uint32_t>(value) : 512;
}

std::string ReadName(uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "data/part%02u/file%05u.txt", i % 16, i);
  return name;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

// Makes the archive and the zip when they are not there yet.
bool MakeReadData(const std::string& archivePath, const std::string& zipPath, uint32_t fileCount) {
  if (Exists(archivePath) && Exists(zipPath)) return true;
  std::vector<ArchiveFixture::File> files(fileCount);
  std::vector<std::thread> workers;
  const uint32_t threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (uint32_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (uint32_t i = t; i < fileCount; i += threads)
        files[i] = CompressedFile(ReadName(i), TextLike(i, kReadFileSize));
    });
  }
  for (std::thread& w : workers) w.join();

  const std::string staging = BenchDir() + "/ArchiveBench-zip";
  for (uint32_t i = 0; i < fileCount; ++i) {
    const std::string path = staging + "/" + ReadName(i);
    std::string folder = path.substr(0, path.rfind('/'));
    (void)std::system(("mkdir -p '" + folder + "'").c_str());
    if (!ArchiveFixture::Image::WriteFile(path, TextLike(i, kReadFileSize))) return false;
  }
  (void)std::remove(zipPath.c_str());
  const std::string zip = "cd '" + staging + "' && zip -6 -q -r '" + zipPath + "' data";
  const bool zipped = std::system(zip.c_str()) == 0;
  (void)std::system(("rm -rf '" + staging + "'").c_str());
  if (!zipped) return false;

  ArchiveFixture::Recipe recipe;
  recipe.sectorShift = kSectorShift;
  recipe.files = std::move(files);
  return ArchiveFixture::Build(recipe).WriteTo(archivePath);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads every file once; the bytes read, or 0 when something failed.
uint64_t ReadEveryFile(HZArchive archive, uint32_t fileCount, std::vector<uint8_t>* buffer) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < fileCount; ++i) {
    HZFile* file = nullptr;
    if (ZFileOpenFileExSimple(archive, ReadName(i).c_str(), 0, &file) != 1) return 0;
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

void ReadAllVsUnzip(benchmark::State& state) {
  const uint32_t fileCount = ArchiveMiB() * 4;  // 256 KiB each
  const std::string stem = BenchDir() + "/ArchiveBench-" + std::to_string(ArchiveMiB());
  const std::string archivePath = stem + ".kvx", zipPath = stem + ".zip";
  if (!MakeReadData(archivePath, zipPath, fileCount)) {
    state.SkipWithError("could not make the archive and the zip (zip installed?)");
    return;
  }
  HZArchive archive;
  if (!ZFileOpenArchive(archivePath.c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &archive)) {
    state.SkipWithError("archive did not open");
    return;
  }
  std::vector<uint8_t> buffer(kReadFileSize);
  const std::string unzip = "unzip -p '" + zipPath + "' > /dev/null";
  // Warm both into the page cache.
  if (ReadEveryFile(archive, fileCount, &buffer) != uint64_t{fileCount} * kReadFileSize ||
      std::system(unzip.c_str()) != 0) {
    state.SkipWithError("a warm-up read failed");
    (void)ZFileCloseArchive(archive);
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ReadEveryFile(archive, fileCount, &buffer));
    const double own = Seconds(start);
    start = std::chrono::steady_clock::now();
    if (std::system(unzip.c_str()) != 0) {
      state.SkipWithError("unzip failed");
      break;
    }
    const double tool = Seconds(start);
    state.SetIterationTime(own);
    ours += own;
    theirs += tool;
  }
  (void)ZFileCloseArchive(archive);
  state.SetBytesProcessed(int64_t(state.iterations()) * fileCount * int64_t{kReadFileSize});
  state.counters["ours_s"] = ours / double(state.iterations());
  state.counters["unzip_s"] = theirs / double(state.iterations());
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

BENCHMARK(ReadAllVsUnzip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
