// Reads of a sectored file inside an in-memory archive written by the
// library's writer: whole-file aligned reads through the archive-file layer
// against decoding the same sectors directly with the dispatcher (the
// layer's overhead is the difference), and small sequential reads through
// the one-sector cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "../tests/Support/ArchiveBuilder.h"
#include "../tests/Support/SectorFixture.h"
#include "ZFileIOHandler.h"

namespace {

constexpr uint32_t kSectorSize = 4096;
constexpr size_t kFileSize = 16u << 20;

struct Fixture {
  std::vector<uint8_t> image;
  ZFileBlockRecord block{};
  int32_t index = -1;
  std::vector<uint32_t> table;  // the plain sector table
  std::unique_ptr<ArchiveBuilder::MemoryArchive> archive;

  explicit Fixture(uint16_t type) {
    ArchiveBuilder::Recipe recipe;
    recipe.sectorSize = kSectorSize;
    recipe.files.push_back(ArchiveBuilder::CompressedFile("bench.bin", SectorFixture::MixedData(kFileSize), type));
    image = ArchiveBuilder::Build(recipe);
    if (!ArchiveBuilder::Locate(image, "bench.bin", &block, &index)) return;
    const uint32_t n = static_cast<uint32_t>((kFileSize + kSectorSize - 1) / kSectorSize);
    for (uint32_t i = 0; i <= n; ++i) table.push_back(ArchiveBuilder::Get32(image, size_t(block.position) + 4 * i));
    archive.reset(new ArchiveBuilder::MemoryArchive(image, 0));
  }
  bool Ready() const { return archive && archive->opened; }

  HZFile* Open() {
    if (!Ready()) return nullptr;
    ZFileArchiveRef ref(archive->handle);
    HZFile* file = nullptr;
    if (!ref || !ZFileOpenFileExStack("bench.bin", ref.Get(), HZArchive(), &block, index, 0, &file)) return nullptr;
    return file;
  }
};

void BM_LayerWholeFile(benchmark::State& state) {
  Fixture fixture(static_cast<uint16_t>(state.range(0)));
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
  Fixture fixture(static_cast<uint16_t>(state.range(0)));
  if (!fixture.Ready()) {
    state.SkipWithError("archive not written");
    return;
  }
  std::vector<uint8_t> out(kFileSize);
  const uint8_t* stored = fixture.image.data() + fixture.block.position;
  const std::vector<uint32_t>& table = fixture.table;
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < table.size(); ++i) {
      uint32_t length = kSectorSize;
      const uint32_t storedSize = table[i + 1] - table[i];
      // A sector the writer kept raw is copied, as the layer does.
      const bool raw = storedSize == std::min<size_t>(kSectorSize, kFileSize - i * kSectorSize);
      if (raw)
        std::memcpy(out.data() + i * kSectorSize, stored + table[i], storedSize);
      else if (!System_ZComp::Decompress(out.data() + i * kSectorSize, &length, stored + table[i], storedSize))
        state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_LayerSmallReads(benchmark::State& state) {
  Fixture fixture(kZCompZlib);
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

// Argument: compression type (the writer adds a checksum block wherever a
// sector is stored raw or its codec does not check itself, so both carry one).
BENCHMARK(BM_LayerWholeFile)->Arg(kZCompZlib)->Arg(kZCompSparse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectDecode)->Arg(kZCompZlib)->Arg(kZCompSparse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerSmallReads)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
