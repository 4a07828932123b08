// Decode cost of the pages' media per second of media: the looping music
// (Ogg Vorbis, stereo 22050 Hz) fed through the sound core's ring, and a
// 640 x 480 Theora movie at 30 frames a second decoded and converted into
// pixels, both played on a fake clock over the paced output, so that the
// figure is the decoding alone. The counter media_s is seconds of media per
// second of the benchmark's time: its inverse is the share of one core
// (goals: music below 5 %, the movie below 25 %). BM_VorbisFile decodes a
// whole file as fast as it goes, beside `oggdec` on the same file
// (compare_media.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tools/sound/MediaEncoder.h"
#include "Sound/OggStream.h"
#include "Sound/PacedOutput.h"

namespace {

using namespace Tessaril::Sound;

std::string Folder() {
  const char* dir = std::getenv("TESSARIL_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

std::string WriteOnce(const std::string& name, const MediaEncoder::Media& media) {
  const std::string path = Folder() + "/" + name;
  if (FILE* existing = std::fopen(path.c_str(), "rb")) {
    std::fclose(existing);
    return path;
  }
  const MediaEncoder::Bytes bytes = MediaEncoder::EncodeOgg(media);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::string();
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::fclose(file);
  return ok ? path : std::string();
}

std::string MusicFile() {
  MediaEncoder::Media m;
  m.channels = 2;
  m.rate = 22050;
  m.audioFrames = 30 * 22050;  // 30 s
  return WriteOnce("TessarilBenchMusic.ogg", m);
}

std::string MovieFile() {
  MediaEncoder::Media m;
  m.width = 640;
  m.height = 480;
  m.fpsNumerator = 30;
  m.fpsDenominator = 1;
  m.videoFrames = 150;  // 5 s
  return WriteOnce("TessarilBenchMovie.ogv", m);
}

// The music through the ring, 30 s of it per iteration.
void BM_MusicThroughTheRing(benchmark::State& state) {
  const std::string path = MusicFile();
  if (path.empty()) return state.SkipWithError("cannot write the music");
  FakeClock clock;
  PacedOutput output(clock);
  for (auto _ : state) {
    auto stream = OggStream::Open(path.c_str(), &output, &clock, nullptr);
    if (!stream->HasAudio()) return state.SkipWithError("no sound in the music");
    int steps = 0;
    while (!stream->IsFinished() && steps++ < 40000) {
      clock.Advance(10);
      (void)stream->Update();
    }
    output.streams.clear();
  }
  state.counters["media_s"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MusicThroughTheRing)->Unit(benchmark::kMillisecond);

// The movie's frames on the clock, 5 s of it per iteration.
void BM_Movie640x480(benchmark::State& state) {
  const std::string path = MovieFile();
  if (path.empty()) return state.SkipWithError("cannot write the movie");
  FakeClock clock;
  PacedOutput output(clock, false);
  for (auto _ : state) {
    auto stream = OggStream::Open(path.c_str(), &output, &clock, nullptr);
    if (!stream->HasVideo()) return state.SkipWithError("no video in the movie");
    int steps = 0;
    while (!stream->IsFinished() && steps++ < 2000) {
      clock.Advance(33);
      (void)stream->Update();
    }
    benchmark::DoNotOptimize(stream->Pixels());
  }
  state.counters["media_s"] = benchmark::Counter(5.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Movie640x480)->Unit(benchmark::kMillisecond);

// libvorbis on the whole music file as fast as it goes: the peer of
// `oggdec -o /dev/null`.
void BM_VorbisFile(benchmark::State& state) {
  const std::string path = MusicFile();
  if (path.empty()) return state.SkipWithError("cannot write the music");
  FakeClock clock;
  PacedOutput output(clock);
  for (auto _ : state) {
    auto stream = OggStream::Open(path.c_str(), &output, &clock, nullptr);
    // Big steps: the ring takes a second at a time.
    int steps = 0;
    while (!stream->IsFinished() && steps++ < 4000) {
      clock.Advance(1000);
      (void)stream->Update();
    }
    output.streams.clear();
  }
  state.counters["media_s"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VorbisFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
