// Reads of a sectored file inside an in-memory archive: whole-file aligned
// reads through the archive-file layer against decoding the same sectors
// directly with the dispatcher (the layer's overhead is the difference), and
// small sequential reads through the one-sector cache.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Kavex/ZFileIOHandler.h"
#define ARCHIVE_FIXTURE_OPENERS
#include "../tests/Support/ArchiveFixture.h"
#include "../tests/Support/SectorFixture.h"

namespace {

constexpr uint32_t kSectorSize = 4096;
constexpr size_t kFileSize = 16u << 20;

struct Fixture {
  SectorFixture::Bytes plain;
  SectorFixture::Stored stored;
  ArchiveFixture::Image image;
  std::unique_ptr<ArchiveFixture::MemoryArchive> archive;

  Fixture(uint8_t type, bool checksums) {
    plain = SectorFixture::MixedData(kFileSize);
    SectorFixture::Options o;
    o.sectorSize = kSectorSize;
    o.type = type;
    o.checksums = checksums;
    stored = SectorFixture::Encode(plain, o);
    ArchiveFixture::Recipe recipe;
    recipe.sectorShift = 3;
    ArchiveFixture::File f;
    f.name = "bench.bin";
    f.stored = stored.bytes;
    f.fileSize = stored.fileSize;
    f.flags = stored.flags;
    recipe.files.push_back(f);
    image = ArchiveFixture::Build(recipe);
    archive.reset(new ArchiveFixture::MemoryArchive(image.bytes, 0));
  }

  HZFile* Open() {
    ZFileArchiveRef ref(archive->handle);
    HZFile* file = nullptr;
    if (!ref || !ZFileOpenFileExStack("bench.bin", ref.Get(), HZArchive(), &image.blocks[0], 0, 0, &file))
      return nullptr;
    return file;
  }
};

void BM_LayerWholeFile(benchmark::State& state) {
  Fixture fixture(static_cast<uint8_t>(state.range(0)), state.range(1) != 0);
  HZFile* file = fixture.Open();
  if (!file) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> out(kFileSize);
  for (auto _ : state) {
    uint32_t done = 0;
    if (!HZFile::Read(file, out.data(), 0, static_cast<uint32_t>(out.size()), &done) || done != out.size())
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
  (void)HZFile::Release(file);
}

void BM_DirectDecode(benchmark::State& state) {
  Fixture fixture(static_cast<uint8_t>(state.range(0)), false);
  std::vector<uint8_t> out(kFileSize);
  const SectorFixture::Stored& s = fixture.stored;
  for (auto _ : state) {
    for (uint32_t i = 0; i < s.sectorCount; ++i) {
      uint32_t length = kSectorSize;
      const uint32_t storedSize = s.table[i + 1] - s.table[i];
      if (!System_ZComp::Decompress(out.data() + size_t{i} * kSectorSize, &length, s.bytes.data() + s.table[i],
                                    storedSize))
        state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_LayerSmallReads(benchmark::State& state) {
  Fixture fixture(kZCompZlib, false);
  HZFile* file = fixture.Open();
  if (!file) {
    state.SkipWithError("open failed");
    return;
  }
  const uint32_t step = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> out(step);
  for (auto _ : state) {
    for (uint64_t at = 0; at < kFileSize; at += step) {
      uint32_t done = 0;
      if (!HZFile::Read(file, out.data(), static_cast<int64_t>(at), step, &done)) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
  (void)HZFile::Release(file);
}

// Arguments: compression type, checksums.
BENCHMARK(BM_LayerWholeFile)->Args({kZCompZlib, 0})->Args({kZCompZlib, 1})->Args({kZCompSparse, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectDecode)->Arg(kZCompZlib)->Arg(kZCompSparse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerSmallReads)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
