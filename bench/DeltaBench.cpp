// Reading a file through a delta chain (DeltaBench).
//
// Three in-memory archives written by the library's writer: the base holds
// version 0 of an 8 MiB file (zlib sectors), the next a delta file that
// patches it to version 1, the top one a delta file from version 1 to 2
// (each patch data stored in zlib sectors). A fourth archive holds version 2
// itself under another name, stored the same way as the base.
//
// - `ChainWholeRead`: the file opened through the search of all archives and
//   read in one call (both links applied straight into the caller's buffer).
// - `ChainPieces`: the same in 64 KiB reads (the finished file is built once
//   into the applied buffer, then copied out piece by piece).
// - `PlainWholeRead`: version 2 read in one call from the fourth archive.
// `bytes_per_second` counts the finished file's bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "PatchBuilder.h"
#include "TestBytes.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFileBytes = size_t{8} << 20;
constexpr uint32_t kPiece = 65536;
const char kName[] = "Data\\level.pak";
const char kPlainName[] = "Data\\level-v2.pak";

// The next version: a run rewritten every 96 KiB, some bytes inserted.
Bytes Edit(const Bytes& from, uint32_t seed) {
  Bytes out = from;
  const Bytes noise = TestSupport::Noise(seed, 2048);
  for (size_t at = 4096; at + noise.size() < out.size(); at += 96 * 1024)
    std::copy(noise.begin(), noise.begin() + 700, out.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() / 2), noise.begin(), noise.end());
  return out;
}

Bytes Patch(const Bytes& from, const Bytes& to) {
  return PatchBuilder::Chunked(Tessaril::Patch::kTagBSDiff, PatchBuilder::Raw(PatchBuilder::Diff(from, to, 4096)),
                               static_cast<uint32_t>(from.size()), static_cast<uint32_t>(to.size()), from, to);
}

Bytes ArchiveOf(const char* name, const Bytes& bytes, uint32_t flags) {
  ArchiveBuilder::Recipe recipe;
  ArchiveBuilder::File file;
  file.name = name;
  file.bytes = bytes;
  file.flags = flags;
  recipe.files.push_back(file);
  return ArchiveBuilder::Build(recipe);
}

struct Chain {
  Bytes v2;
  std::vector<std::unique_ptr<ArchiveBuilder::MemoryArchive>> archives;  // opened base first: the top is newest

  Chain() {
    const Bytes v0 = TestSupport::TextLike(3, kFileBytes);
    const Bytes v1 = Edit(v0, 5);
    v2 = Edit(v1, 7);
    const Bytes images[] = {ArchiveOf(kName, v0, ZFILE_FLAG_COMPRESS),
                            ArchiveOf(kName, Patch(v0, v1), ZFILE_FLAG_PATCH | ZFILE_FLAG_COMPRESS),
                            ArchiveOf(kName, Patch(v1, v2), ZFILE_FLAG_PATCH | ZFILE_FLAG_COMPRESS),
                            ArchiveOf(kPlainName, v2, ZFILE_FLAG_COMPRESS)};
    for (const Bytes& image : images)
      archives.push_back(std::make_unique<ArchiveBuilder::MemoryArchive>(image, 0, "delta.kvx"));
  }
  bool Ready() const {
    for (const auto& archive : archives)
      if (!archive->opened) return false;
    return true;
  }
};

Chain& TheChain() {
  static Chain chain;
  return chain;
}

void Read(benchmark::State& state, const char* name, bool whole) {
  Chain& chain = TheChain();
  if (!chain.Ready()) {
    state.SkipWithError("archives did not open");
    return;
  }
  Bytes buffer(chain.v2.size());
  for (auto _ : state) {
    HZFile* file = nullptr;
    if (ZFileOpenFileExSimple(HZArchive(), name, 0, &file) != 1) {
      state.SkipWithError("open failed");
      return;
    }
    size_t have = 0;
    bool ok = true;
    if (whole) {
      uint32_t got = 0;
      ok = HZFile::Read(file, buffer.data(), 0, static_cast<uint32_t>(buffer.size()), &got);
      have = got;
    } else {
      while (ok && have < buffer.size()) {
        uint32_t got = 0;
        ok = ZFileReadFile(file, buffer.data() + have, kPiece, &got) && got > 0;
        have += got;
      }
    }
    (void)HZFile::Release(file);
    if (!ok || have != chain.v2.size()) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  if (buffer != chain.v2) state.SkipWithError("wrong bytes");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chain.v2.size()));
}

void ChainWholeRead(benchmark::State& state) { Read(state, kName, true); }
void ChainPieces(benchmark::State& state) { Read(state, kName, false); }
void PlainWholeRead(benchmark::State& state) { Read(state, kPlainName, true); }

BENCHMARK(ChainWholeRead)->Unit(benchmark::kMillisecond);
BENCHMARK(ChainPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainWholeRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
