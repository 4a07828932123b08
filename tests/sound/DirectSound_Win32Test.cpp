// The DirectSound output under the sound system: with a device the sounds
// play and stop; without one (no window, no library, no device: Wine without
// a sound driver) the same calls are silent and nothing fails.
#include <windows.h>

#include "GTest.h"
#include "MediaEncoder.h"
#include "ScratchFolderTest.h"
#include "Sound/DirectSoundOutput.h"
#include "Sound/SoundSystem.h"

namespace {

using namespace Tessaril::Sound;

class DirectSoundTest : public TestSupport::ScratchFolderTest {
 protected:
  DirectSoundTest() : ScratchFolderTest("DirectSound") {}
};

TEST_F(DirectSoundTest, WithoutAWindowNothingIsAvailable) {
  auto output = CreateDirectSoundOutput(nullptr);
  EXPECT_FALSE(output->IsAvailable());
  PcmFormat format;
  format.channels = 1;
  format.samplesPerSecond = 22050;
  format.averageBytesPerSecond = 44100;
  format.blockAlign = 2;
  format.bitsPerSample = 16;
  const uint8_t samples[4] = {};
  EXPECT_EQ(output->CreateBuffer(format, samples, sizeof(samples), false), nullptr);
  EXPECT_EQ(output->CreateStream(format, 4410, 10), nullptr);
}

TEST_F(DirectSoundTest, PlaysOrStaysSilentAndShutsDown) {
  const std::string wav = Path("Hover.wav");
  ASSERT_TRUE(TestSupport::WriteBytes(wav, MediaEncoder::EncodeWav(2, 22050, 2205)));
  MediaEncoder::Media music;
  music.channels = 2;
  music.rate = 22050;
  music.audioFrames = 11025;
  const std::string ogg = Path("Music.ogg");
  ASSERT_TRUE(TestSupport::WriteBytes(ogg, MediaEncoder::EncodeOgg(music)));

  auto output = CreateDirectSoundOutput(GetDesktopWindow());
  const bool available = output->IsAvailable();
  SoundSystem sounds(*output, SystemClock());
  ASSERT_TRUE(sounds.StartPumpThread());
  sounds.PlayInterfaceSound(wav.c_str(), false, 35);
  sounds.PlaySoundFile(ogg.c_str(), false, true, 0, 100, 0, 100, 0, 100, 0);
  sounds.PauseSounds();
  sounds.ResumeSounds(true);
  sounds.StopSoundFile(ogg.c_str());
  if (!available) {
    // Silent: no WAV is even read, and the Ogg stream has no sound to play.
    EXPECT_EQ(sounds.WavCacheCount(), 0u);
    EXPECT_EQ(sounds.OggCacheCount(), 1u);
    EXPECT_EQ(sounds.Slot(1).kind, -1);
  }
  sounds.Shutdown();
  EXPECT_EQ(sounds.AbandonedCount(), 0u);
  std::printf("DirectSound %s\n", available ? "available" : "not available: silent run");
}

}  // namespace
