// What the install's target archives and verified reads cost.
//
// WriteThroughCache/0 and /1: a new archive of 512 MiB (512 files of 1 MiB of
// incompressible bytes, stored without compression, so that the I/O path is
// what is measured) written with the plain disk writer (0), and through the
// target-archive stack (1: the unbuffered layer, the verified-write bitmap
// with its read-back of every block, and the block cache; what the engine's
// repack target opens with flags 0x4 | 0x40 | 0x80). Each iteration writes
// a fresh archive and closes it; the bytes reach the page cache or, with the
// unbuffered layer, the disk.
//
// VerifiedReads/M/C: every file of a 512 MiB archive read whole from the
// page cache, without chunk MD5s (M 0) and with 64 KiB chunk MD5s checked on
// every read (M 1); the files are text-like and compressed with zlib (C 1,
// as installer data is) or noise stored as it is (C 0: nothing but the MD5
// to do, its worst case). Target: verified reads at most 1.3x the time.
//
// Files live in $TESSARIL_BENCH_DIR (default /tmp; it must allow O_DIRECT
// for the unbuffered layer, as ext4 does and tmpfs does not).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestBytes.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"

namespace {

using TestSupport::Noise;
using TestSupport::TextLike;

constexpr uint32_t kFileCount = 512;
constexpr uint32_t kFileSize = 1u << 20;

std::string BenchDir() {
  const char* dir = std::getenv("TESSARIL_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

std::string Name(uint32_t i) { return "files\\file" + std::to_string(i) + ".bin"; }

// Writes the archive at path on storage opened as asked; false on failure.
bool WriteArchive(const std::string& path, bool cached, int32_t chunkSize, const std::vector<uint8_t>& data,
                  uint32_t fileFlags = 0) {
  (void)std::remove(path.c_str());
  HZFile* storage = nullptr;
  const bool opened = cached ? ZFileOpenPathIOUnit(path.c_str(), kZFilePathWrite | kZFilePathUnbuffered |
                                                                     kZFilePathCache,
                                                   nullptr, &storage)
                             : ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace, &storage);
  if (!opened) return false;
  ZFileCreateArchiveParams params;
  params.md5ChunkSize = chunkSize;
  HZArchive archive;
  const bool created = ZFileCreateArchive(storage, path.c_str(), 0, 0, &archive, &params);
  if (!HZFile::Release(storage) || !created) return false;
  bool ok = true;
  for (uint32_t i = 0; ok && i < kFileCount; ++i) {
    HZFile* file = nullptr;
    ok = ZFileCreateFile(archive, Name(i).c_str(), kFileSize, fileFlags, &file);
    if (!ok) break;
    ok = ZFileWriteFile(file, data.data() + (i % 7) * 4096, kFileSize);
    ok = HZFile::Release(file) && ok;
  }
  return ZFileCloseArchive(archive) && ok;
}

void WriteThroughCache(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  const std::string path = BenchDir() + "/ArchiveTargetBench-write.kvx";
  const std::vector<uint8_t> data = Noise(1, kFileSize + 7 * 4096);
  for (auto _ : state) {
    if (!WriteArchive(path, cached, 0, data)) {
      state.SkipWithError("writing the archive failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileCount * int64_t{kFileSize});
  (void)std::remove(path.c_str());
}

BENCHMARK(WriteThroughCache)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void VerifiedReads(benchmark::State& state) {
  const int32_t chunkSize = state.range(0) ? 65536 : 0;
  const bool compressed = state.range(1) != 0;
  const std::string path = BenchDir() + "/ArchiveTargetBench-read-" + std::to_string(chunkSize) +
                           (compressed ? "-zlib" : "-stored") + ".kvx";
  const std::vector<uint8_t> data =
      compressed ? TextLike(2, kFileSize + 7 * 4096) : Noise(2, kFileSize + 7 * 4096);
  if (!WriteArchive(path, false, chunkSize, data, compressed ? ZFILE_FLAG_COMPRESS : 0)) {
    state.SkipWithError("writing the archive failed");
    return;
  }
  HZArchive archive;
  if (!ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_LOAD_TABLES, &archive)) {
    state.SkipWithError("the archive did not open");
    return;
  }
  std::vector<uint8_t> buffer(kFileSize);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kFileCount; ++i) {
      HZFile* file = nullptr;
      uint32_t got = 0;
      if (ZFileOpenFileExSimple(archive, Name(i).c_str(), 0, &file) != 1 ||
          !ZFileReadFile(file, buffer.data(), kFileSize, &got) || got != kFileSize) {
        state.SkipWithError("a read failed");
        (void)HZFile::Release(file);
        break;
      }
      (void)HZFile::Release(file);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileCount * int64_t{kFileSize});
  (void)ZFileCloseArchive(archive);
  (void)std::remove(path.c_str());
}

BENCHMARK(VerifiedReads)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
