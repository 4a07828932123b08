// The recording output of the program tests: each request on its own line,
// failed creates with id 0, the static buffers' cursors only when they moved.
#include <sstream>
#include <string>
#include <vector>

#include "GTest.h"
#include "MediaEncoder.h"
#include "ScratchFolderTest.h"
#include "Sound/PacedOutput.h"
#include "Sound/SoundLog.h"
#include "Sound/SoundSystem.h"

namespace {

using namespace Tessaril::Sound;

class SoundLogTest : public TestSupport::ScratchFolderTest {
 protected:
  SoundLogTest() : ScratchFolderTest("SoundLog") {}
  // The lines without their times.
  std::vector<std::string> Lines(const std::string& path) {
    const std::vector<uint8_t> bytes = TestSupport::ReadBytes(path, Tessaril::File::kOpenShareWrite);
    std::vector<std::string> lines;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
};

TEST_F(SoundLogTest, RecordsRequestsAndMovingCursors) {
  FakeClock clock;
  auto* paced = new PacedOutput(clock);
  const std::string log = Path("sound.log");
  std::unique_ptr<SoundOutput> output = LogSoundOutput(std::unique_ptr<SoundOutput>(paced), log.c_str(), clock);
  ASSERT_NE(output.get(), paced);
  const std::string wav = Path("Hover.wav");
  ASSERT_TRUE(TestSupport::WriteBytes(wav, MediaEncoder::EncodeWav(2, 22050, 2205)));  // 100 ms
  {
    SoundSystem sounds(*output, clock);
    sounds.PlayInterfaceSound(wav.c_str(), false, 35);
    SampleSoundLog();  // not moved yet
    clock.Advance(50);
    SampleSoundLog();
    SampleSoundLog();  // not moved since
    paced->failCreates = 1;
    sounds.PlaySoundFile(Path("Other.wav").c_str(), false, false, 0, 0, 0, 0, 40, 40, 40);
    sounds.Shutdown();
  }
  const std::vector<std::string> lines = Lines(log);
  const std::vector<std::string> expected = {"output available 1", "buffer 1 create 8820 global 0",
                                             "buffer 1 volume -910", "buffer 1 play 0",
                                             "buffer 1 cursor 4408"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.begin() + std::ptrdiff_t(expected.size())));
  // Other.wav does not exist: nothing is made for it; the shutdown stops the buffer.
  EXPECT_EQ(lines.back(), "buffer 1 stop");
}

}  // namespace
