// OggStream on a hostile file: the input is written to a scratch file and
// opened over the paced output and a fake clock, then driven for a bounded
// stretch of time (byte 0: loop or not, and how far the clock moves per
// update). Whatever the file, the stream must not crash, and a stream that
// opened must keep its frame within the picture it stated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Sound/OggStream.h"
#include "Sound/PacedOutput.h"

namespace {

std::string ScratchPath() {
  static std::string path;
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/OggStreamFuzz." +
           std::to_string(getpid()) + ".ogg";
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string path = ScratchPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(data + 1, 1, size - 1, file) == size - 1;
  std::fclose(file);
  if (!written) return 0;

  using namespace Tessaril::Sound;
  FakeClock clock;
  PacedOutput output(clock);
  {
    auto stream = OggStream::Open(path.c_str(), &output, &clock, nullptr);
    stream->loop = (data[0] & 1) != 0;
    const uint32_t step = 10u + (data[0] >> 1) * 4u;
    for (int i = 0; i < 64 && !stream->IsFinished(); ++i) {
      clock.Advance(step);
      (void)stream->Update();
      if (stream->HasVideo() && (stream->Width() == 0 || stream->Height() == 0)) std::abort();
    }
    stream->Stop();
  }
  std::remove(path.c_str());
  return 0;
}
