// The sound slots over the paced output and a fake clock: binding, caches,
// levels, schedules and fades, stops, pause and resume, and the shutdown
// against a stalled device.
#include <algorithm>
#include <string>
#include <vector>

#include "GTest.h"
#include "MediaEncoder.h"
#include "ScratchFolderTest.h"
#include "Sound/PacedOutput.h"
#include "Sound/SoundSystem.h"

namespace {

using namespace Tessaril::Sound;

// Levels outside 0 to 100 take the end values: -5 gives -10000 like 0, and 250 gives 0 like 100.
// Levels 98 and 99 share -20, so a later check against one of them would also pass for the other,
// while 97 at -26 can be told apart.
TEST(SoundLevelsTest, AttenuationTableEndsAndClamps) {
  const struct { int32_t level, centibels; } cases[] = {
      {0, -10000}, {1, -4000}, {10, -2000}, {50, -602}, {97, -26}, {98, -20}, {99, -20}, {100, 0}, {-5, -10000}, {250, 0}};
  for (const auto& c : cases) EXPECT_EQ(LevelToCentibels(c.level), c.centibels) << c.level;
}

// A RIFF file from chunks (identifier, declared size, body).
struct Chunk {
  // Exactly four characters are copied from here, without the terminator, so a shorter identifier
  // must be padded with spaces as in "fmt ".
  const char* id;
  // Written as it stands and not derived from the body, which lets a case declare 9 bytes and
  // supply 8.
  uint32_t size;
  std::vector<uint8_t> body;
};
// Joins the chunks without checking or padding them. The size after "RIFF" stays 0, so the cases
// that parse also show that ParseWav does not depend on it. An odd chunk must bring its own pad
// byte in its body.
std::vector<uint8_t> Riff(const std::vector<Chunk>& chunks, const char* wave = "WAVE") {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
  out.insert(out.end(), wave, wave + 4);
  for (const Chunk& c : chunks) {
    out.insert(out.end(), c.id, c.id + 4);
    MediaEncoder::Put32(&out, c.size);
    out.insert(out.end(), c.body.begin(), c.body.end());
  }
  return out;
}
// A PCM format of 2 channels at 22050 Hz and 16 bits: 4 bytes a frame, hence 22050 × 4 = 88200
// bytes a second. The fields fill 16 bytes; a size of 14 cuts off the bits per sample, and 18
// appends two zero bytes.
std::vector<uint8_t> Fmt(size_t size = 16) {
  std::vector<uint8_t> f;
  MediaEncoder::Put16(&f, 1);
  MediaEncoder::Put16(&f, 2);
  MediaEncoder::Put32(&f, 22050);
  MediaEncoder::Put32(&f, 88200);
  MediaEncoder::Put16(&f, 4);
  MediaEncoder::Put16(&f, 16);
  f.resize(size, 0);
  return f;
}

TEST(WavFileTest, ParsesOnlyFilesWhoseChunksFit) {
  const std::vector<uint8_t> samples(8, 0x11);
  // The offsets matter in the wrapping case: the data body starts at 12 + 24 + 8 = 44, and 44 +
  // 0xFFFFFFF8 is 36 in 32 bits, which lies inside the 52-byte file. A bounds check on a 32-bit
  // sum would accept it. The case with 9 declared bytes is one past the end.
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    bool parses;
    uint32_t sampleBytes;
  } cases[] = {
      {"plain", Riff({{"fmt ", 16, Fmt()}, {"data", 8, samples}}), true, 8},
      {"fmt with extra bytes", Riff({{"fmt ", 18, Fmt(18)}, {"data", 8, samples}}), true, 8},
      {"odd chunk and its pad byte before data", Riff({{"LIST", 3, {1, 2, 3, 0}}, {"fmt ", 16, Fmt()}, {"data", 8, samples}}), true, 8},
      {"too short", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, false, 0},
      {"not WAVE", Riff({{"fmt ", 16, Fmt()}, {"data", 8, samples}}, "AVI "), false, 0},
      {"fmt of 14 bytes", Riff({{"fmt ", 14, Fmt(14)}, {"data", 8, samples}}), false, 0},
      {"data larger than the file", Riff({{"fmt ", 16, Fmt()}, {"data", 9, samples}}), false, 0},
      {"size that wraps 32 bits", Riff({{"fmt ", 16, Fmt()}, {"data", 0xFFFFFFF8u, samples}}), false, 0},
      {"data before fmt", Riff({{"data", 8, samples}, {"fmt ", 16, Fmt()}}), false, 0},
      {"no data", Riff({{"fmt ", 16, Fmt()}}), false, 0},
  };
  for (const auto& c : cases) {
    const uint8_t* found = nullptr;
    uint32_t bytes = 0;
    PcmFormat format;
    EXPECT_EQ(ParseWav(c.file.data(), c.file.size(), &found, &bytes, &format), c.parses) << c.what;
    if (c.parses) {
      EXPECT_EQ(bytes, c.sampleBytes) << c.what;
      EXPECT_EQ(format.samplesPerSecond, 22050u) << c.what;
      EXPECT_EQ(format.blockAlign, 4u) << c.what;
      // The samples are filled with 0x11, so this tells the start of the sample data from a chunk
      // header or a pad byte.
      EXPECT_EQ(found[0], 0x11) << c.what;
    }
  }
}

TEST(NameCacheTest, GrowsAtThreeQuartersAndIgnoresCase) {
  NameCache<int> cache;
  int values[20];
  EXPECT_EQ(cache.Capacity(), 0u);
  // Six names are three quarters of 8 entries, so the seventh needs the larger table. The lookups
  // below therefore also cover names that were carried over when the table grew.
  for (int i = 0; i < 7; ++i) cache.Insert(("Audio\\Sound" + std::to_string(i) + ".wav").c_str(), &values[i]);
  EXPECT_EQ(cache.Capacity(), 16u);  // 8 at the first insertion, 16 at the seventh
  // A name that is already present in another case keeps its first value and is not counted again.
  cache.Insert("AUDIO\\SOUND3.WAV", &values[19]);
  EXPECT_EQ(cache.Count(), 7u);
  int* found = nullptr;
  ASSERT_TRUE(cache.Find("audio\\sound3.wav", &found));
  EXPECT_EQ(found, &values[3]);
  cache.Insert("failed.wav", nullptr);
  // Preset to a real pointer, so that the null read back must have come from the cache. A name
  // stored with null is found, unlike a name that was never inserted.
  found = &values[0];
  ASSERT_TRUE(cache.Find("Failed.WAV", &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_FALSE(cache.Find("other.wav", &found));
}

class SoundSystemTest : public TestSupport::ScratchFolderTest {
 protected:
  SoundSystemTest() : ScratchFolderTest("SoundSystem") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    // A fatal failure or a skip in the base SetUp ends only that function, so it has to be checked
    // before files are written to the folder.
    if (HasFatalFailure() || IsSkipped()) return;
    wav_ = Path("Hover.wav");
    ASSERT_TRUE(TestSupport::WriteBytes(wav_, MediaEncoder::EncodeWav(2, 22050, 2205)));  // 100 ms
    MediaEncoder::Media music;
    music.channels = 2;
    music.rate = 22050;
    music.audioFrames = 22050;  // 1 s
    ogg_ = Path("Music.ogg");
    ASSERT_TRUE(TestSupport::WriteBytes(ogg_, MediaEncoder::EncodeOgg(music)));
  }

  // Pumps every 10 ms for `milliseconds`.
  void Run(SoundSystem& sounds, uint32_t milliseconds) {
    // The clock moves before each pump, so work due exactly at the end of the span is done within
    // it. A span that is no multiple of 10 is rounded up to the next one.
    for (uint32_t t = 0; t < milliseconds; t += 10) {
      clock_.Advance(10);
      sounds.Pump();
    }
  }

  FakeClock clock_;
  // Must stay below clock_: members are built in the order of declaration, and the output is
  // constructed from the clock. The tests keep their SoundSystem as a local, so it goes before
  // both.
  PacedOutput output_{clock_};
  std::string wav_, ogg_;
};

TEST_F(SoundSystemTest, SeventeenthFileFindsNoSlot) {
  SoundSystem sounds(output_, clock_);
  const std::vector<uint8_t> wav = MediaEncoder::EncodeWav(1, 22050, 100);
  for (int i = 0; i < 17; ++i) {
    const std::string path = Path("S" + std::to_string(i) + ".wav");
    ASSERT_TRUE(TestSupport::WriteBytes(path, wav));
    sounds.PlayInterfaceSound(path.c_str(), false, 40);
  }
  EXPECT_EQ(output_.buffers.size(), 16u);
  for (int i = 0; i < kSoundSlots; ++i) EXPECT_TRUE(sounds.Slot(i).bound) << i;
  // Even after every sound has ended the seventeenth stays unplayed.
  Run(sounds, 200);
  // A slot stays bound to its file after the sound has ended, so waiting frees none for a new
  // file.
  sounds.PlayInterfaceSound(Path("S16.wav").c_str(), false, 40);
  EXPECT_EQ(output_.buffers.size(), 16u);
  // The file without a slot has its entry in the cache too, and the second attempt adds no other.
  EXPECT_EQ(sounds.WavCacheCount(), 17u);
}

TEST_F(SoundSystemTest, DefaultVolumesAndKinds) {
  SoundSystem sounds(output_, clock_);
  // The direct WAV path plays at the volume itself (100: 0 dB).
  sounds.PlaySoundFile(wav_.c_str(), false, false, 0, 0, 0, 0, 100, 100, 100);
  ASSERT_EQ(output_.buffers.size(), 1u);
  EXPECT_EQ(output_.buffers[0]->volumes.back(), 0);
  EXPECT_EQ(output_.buffers[0]->plays, 1);
  EXPECT_FALSE(output_.buffers[0]->loop);
  // Lets the 100 ms sound end first; a looping request for a WAV that is still playing would be
  // dropped.
  Run(sounds, 200);
  // Looping, it is a threaded play one level lower (99: -20).
  sounds.PlaySoundFile(wav_.c_str(), false, true, 0, 0, 0, 0, 100, 100, 100);
  EXPECT_EQ(output_.buffers[0]->volumes.back(), -20);
  EXPECT_TRUE(output_.buffers[0]->loop);
  EXPECT_TRUE(sounds.Slot(0).busy);
  // An Ogg play is always one level lower.
  sounds.PlaySoundFile(ogg_.c_str(), false, false, 0, 0, 0, 0, 100, 100, 100);
  // The stream's ring is made at its first update, not at the request, so one pump is needed
  // before there is a volume to look at.
  Run(sounds, 10);
  ASSERT_EQ(output_.streams.size(), 1u);
  EXPECT_EQ(output_.streams[0]->volumes.front(), -20);
  // Other extensions do nothing; the extension's case does not matter.
  const std::string upper = Path("LOUD.WAV");
  ASSERT_TRUE(TestSupport::WriteBytes(upper, MediaEncoder::EncodeWav(1, 22050, 100)));
  const std::string mp3 = Path("song.mp3");
  // The content is a valid WAV, so the extension alone decides that nothing is played.
  ASSERT_TRUE(TestSupport::WriteBytes(mp3, MediaEncoder::EncodeWav(1, 22050, 100)));
  sounds.PlayInterfaceSound(mp3.c_str(), false, 40);
  EXPECT_EQ(output_.buffers.size(), 1u);
  sounds.PlayInterfaceSound(upper.c_str(), false, 40);
  EXPECT_EQ(output_.buffers.size(), 2u);
}

TEST_F(SoundSystemTest, SeparatorsNameOneInstance) {
  int reads = 0;
  SoundSystem sounds(output_, clock_, [&](const char*, std::vector<uint8_t>* out) {
    ++reads;
    *out = MediaEncoder::EncodeWav(1, 22050, 100);
    return true;
  });
  sounds.PlayInterfaceSound("Audio/Hover.wav", false, 35);
  // The first play has to be over, or the second would make a duplicate buffer instead of
  // rewinding this one.
  Run(sounds, 200);
  // The same file by the other separator: the same slot and buffer, rewound.
  sounds.PlayInterfaceSound("Audio\\Hover.wav", false, 35);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(sounds.WavCacheCount(), 1u);
  EXPECT_FALSE(sounds.Slot(1).bound);
  ASSERT_EQ(output_.buffers.size(), 1u);
  EXPECT_EQ(output_.buffers[0]->plays, 2);
}

TEST_F(SoundSystemTest, OverlappingPlaysDuplicateOnlyUntimedOnes) {
  SoundSystem sounds(output_, clock_);
  sounds.PlayInterfaceSound(wav_.c_str(), false, 35);
  // Leaves 80 ms of the 100 ms sound, so the next request overlaps it.
  clock_.Advance(20);
  sounds.PlayInterfaceSound(wav_.c_str(), false, 35);
  ASSERT_EQ(output_.buffers.size(), 2u);
  EXPECT_TRUE(output_.buffers[1]->duplicate);
  EXPECT_EQ(output_.buffers[1]->volumes.back(), LevelToCentibels(35));
  // A looping or faded request while it plays is dropped.
  sounds.PlaySoundFile(wav_.c_str(), false, true, 0, 0, 0, 0, 100, 100, 100);
  sounds.PlaySoundFile(wav_.c_str(), false, false, 0, 100, 0, 0, 0, 100, 100);
  EXPECT_EQ(output_.buffers.size(), 2u);
  // The buffer is still playing here, but a direct play does not mark its slot busy; looping and
  // faded plays do.
  EXPECT_FALSE(sounds.Slot(0).busy);
  // Finished duplicates are let go at the next overlap.
  Run(sounds, 200);
  sounds.PlayInterfaceSound(wav_.c_str(), false, 35);
  sounds.PlayInterfaceSound(wav_.c_str(), false, 35);
  // The first of the two requests rewinds the original buffer and the second overlaps it. The
  // count is 1 and not 2 because the duplicate from the start of the test was released.
  EXPECT_EQ(sounds.DuplicateCount(), 1u);
}

TEST_F(SoundSystemTest, WavFadeInTakes101StepsAndEndsBelowTheTarget) {
  SoundSystem sounds(output_, clock_);
  // The fifth argument is the length of the fade-in, and the last three are the levels at the
  // start, while playing and at the end. The target of 100 becomes 99, as this is a threaded play.
  sounds.PlaySoundFile(wav_.c_str(), false, true, 0, 1000, 0, 0, 0, 100, 100);
  ASSERT_EQ(output_.buffers.size(), 1u);
  const auto& volumes = output_.buffers[0]->volumes;
  EXPECT_EQ(volumes.front(), LevelToCentibels(0));
  // Step 49 is the latest one due by now: 49 × 99 / 101 gives level 48, inside the bounds below.
  Run(sounds, 500);
  const int32_t half = volumes.back();
  EXPECT_GT(half, LevelToCentibels(40));
  EXPECT_LT(half, LevelToCentibels(55));
  // Step 100 is due 101 pauses after the start.
  Run(sounds, 500);
  // At 1000 ms the fade is at step 99, level 99 × 99 / 101 = 97, which is -26 and so differs from
  // the -20 of level 98.
  EXPECT_NE(volumes.back(), LevelToCentibels(98));
  Run(sounds, 10);
  EXPECT_EQ(volumes.back(), LevelToCentibels(98));  // 100 × 99 / 101
  const size_t changes = volumes.size();
  for (size_t i = 1; i < changes; ++i) EXPECT_GE(volumes[i], volumes[i - 1]);
  Run(sounds, 500);
  EXPECT_EQ(volumes.size(), changes);
  EXPECT_TRUE(sounds.Slot(0).busy);  // looping until stopped
  sounds.StopSoundFile(wav_.c_str());
  // The request to stop takes effect at the next pump, not inside StopSoundFile.
  Run(sounds, 10);
  EXPECT_FALSE(sounds.Slot(0).busy);
  EXPECT_EQ(output_.buffers[0]->stops, 1);
}

TEST_F(SoundSystemTest, OggFadesBelowTenMillisecondsDoNothing) {
  // Each duration gets its own clock and output, so the recorded volumes belong to one play. The
  // start level of 1 becomes 0 by the one level that an Ogg play is lowered.
  for (const int32_t duration : {5, 95}) {
    FakeClock clock;
    PacedOutput output(clock);
    SoundSystem sounds(output, clock);
    sounds.PlaySoundFile(ogg_.c_str(), false, true, 0, duration, 0, 0, 1, 100, 100);
    // 300 ms outlast either fade but stay within the first round of the one-second track, so a
    // single ring holds the whole list of volumes.
    for (int i = 0; i < 30; ++i) {
      clock.Advance(10);
      sounds.Pump();
    }
    ASSERT_EQ(output.streams.size(), 1u) << duration;
    const auto& volumes = output.streams[0]->volumes;
    if (duration < 10) {
      // Not even the start level: the sound stays at its volume.
      EXPECT_EQ(volumes, (std::vector<int32_t>{LevelToCentibels(99)}));
    } else {
      // Level 0 to 99 in 10 steps of 10 ms, each reaching the ring at the next update.
      EXPECT_EQ(volumes.front(), LevelToCentibels(0));
      EXPECT_EQ(volumes.back(), LevelToCentibels(99));
      EXPECT_EQ(volumes.size(), 10u);
    }
  }
}

TEST_F(SoundSystemTest, StopEndsOnlyLoopingAndThreadedSounds) {
  SoundSystem sounds(output_, clock_);
  // A WAV of the direct path cannot be stopped.
  sounds.PlayInterfaceSound(wav_.c_str(), false, 40);
  sounds.StopSoundFile(wav_.c_str());
  EXPECT_EQ(output_.buffers[0]->stops, 0);
  // An Ogg sound without loop plays on to its end.
  sounds.PlaySoundFile(ogg_.c_str(), false, false, 0, 0, 0, 0, 100, 100, 100);
  Run(sounds, 100);
  sounds.StopSoundFile(ogg_.c_str());
  Run(sounds, 100);
  EXPECT_TRUE(sounds.Slot(1).busy);
  // One second of sound is heard only by about two seconds, since the ring starts with a round of
  // silence; 3000 ms leave room for that.
  Run(sounds, 3000);
  EXPECT_FALSE(sounds.Slot(1).busy);
  // Looping, it runs its fade-out and stops.
  sounds.PlaySoundFile(ogg_.c_str(), false, true, 0, 0, 0, 200, 100, 100, 0);
  Run(sounds, 2500);
  EXPECT_TRUE(sounds.Slot(1).busy);  // it went round at least once
  // One ring came from the play without loop, and the looping play makes a new one for each round,
  // so three prove that it has restarted.
  EXPECT_GE(output_.streams.size(), 3u);
  sounds.StopSoundFile(ogg_.c_str());
  // The fade-out lasts 200 ms: half way through it the slot is still busy, and at 220 ms it must
  // be free.
  Run(sounds, 100);
  EXPECT_TRUE(sounds.Slot(1).busy);
  Run(sounds, 120);
  EXPECT_FALSE(sounds.Slot(1).busy);
  const auto& volumes = output_.streams.back()->volumes;
  // Also guards the loop below, where size() - 10 would wrap around on a shorter list.
  ASSERT_GE(volumes.size(), 10u);
  for (size_t i = volumes.size() - 10; i + 1 < volumes.size(); ++i) EXPECT_GT(volumes[i], volumes[i + 1]);
  EXPECT_LE(volumes.back(), LevelToCentibels(5));
  EXPECT_GE(output_.streams.back()->stops, 1);
}

TEST_F(SoundSystemTest, PauseResumeAndToggle) {
  SoundSystem sounds(output_, clock_);
  std::vector<bool> told;
  sounds.SetMuteListener([&](bool muted) { told.push_back(muted); });
  // A value other than 0 shows that resuming restores the volume found at the pause and does not
  // just set full volume.
  output_.SetPrimaryVolume(-300);
  sounds.PlaySoundFile(wav_.c_str(), false, true, 0, 0, 0, 0, 60, 60, 60);
  sounds.PauseSounds();
  EXPECT_TRUE(sounds.IsMuted());
  EXPECT_EQ(output_.GetPrimaryVolume(), -10000);
  EXPECT_EQ(output_.buffers[0]->volumes.back(), -10000);
  // While muted a new sound starts silent.
  const std::string other = Path("Other.wav");
  ASSERT_TRUE(TestSupport::WriteBytes(other, MediaEncoder::EncodeWav(1, 22050, 100)));
  sounds.PlayInterfaceSound(other.c_str(), false, 40);
  EXPECT_EQ(output_.buffers[1]->volumes.back(), -10000);
  sounds.ResumeSounds(false);
  EXPECT_FALSE(sounds.IsMuted());
  EXPECT_EQ(output_.GetPrimaryVolume(), -300);
  EXPECT_EQ(output_.buffers[0]->volumes.back(), LevelToCentibels(59));
  // Muted by the user: only a forced resume (or the toggle) brings it back.
  sounds.ToggleSound();
  EXPECT_TRUE(sounds.IsMuted());
  sounds.ResumeSounds(false);
  EXPECT_TRUE(sounds.IsMuted());
  sounds.ToggleSound();
  EXPECT_FALSE(sounds.IsMuted());
  EXPECT_EQ(output_.GetPrimaryVolume(), -300);
  sounds.PauseSounds();
  sounds.ResumeSounds(true);
  EXPECT_FALSE(sounds.IsMuted());
  // The listener hears of changes alone: the unforced resume that was refused during the user's
  // mute has no entry.
  EXPECT_EQ(told, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(SoundSystemTest, ShutdownLeavesBehindSoundsAStalledDeviceKeepsPlaying) {
  SoundSystem sounds(output_, clock_);
  // A looping track that has just gone round, and a faded WAV.
  sounds.PlaySoundFile(ogg_.c_str(), false, true, 0, 0, 0, 0, 100, 100, 100);
  // Long enough for the one-second track to be heard to its end and replaced by its second round.
  Run(sounds, 2200);
  sounds.PlaySoundFile(wav_.c_str(), false, false, 0, 50, 0, 0, 0, 100, 100);
  const std::string other = Path("Other.wav");
  ASSERT_TRUE(TestSupport::WriteBytes(other, MediaEncoder::EncodeWav(2, 22050, 2205)));
  sounds.PlaySoundFile(other.c_str(), false, false, 0, 50, 0, 0, 0, 100, 100);
  // Both WAVs are 100 ms long and so are still playing when the device stalls; had they ended,
  // there would be nothing to wait for.
  Run(sounds, 20);
  output_.Stall();
  const uint64_t start = clock_.NowMilliseconds();
  // The test does not move the clock during this call, so the time measured below is what the
  // shutdown itself waits on it. The two WAVs share one limit; a limit for each would come to 6000
  // ms.
  sounds.Shutdown();
  // The Ogg sound ends at its stop; the WAVs' buffers never stop playing and
  // are waited for 3000 ms of the clock in all, no more.
  EXPECT_LE(clock_.NowMilliseconds() - start, uint64_t(kShutdownWaitMilliseconds) + 20);
  EXPECT_GE(clock_.NowMilliseconds() - start, uint64_t(kShutdownWaitMilliseconds));
  EXPECT_EQ(sounds.AbandonedCount(), 2u);
  // Slots are unbound even where the sound had to be abandoned.
  for (int i = 0; i < kSoundSlots; ++i) EXPECT_FALSE(sounds.Slot(i).bound);
}

TEST_F(SoundSystemTest, WithoutADeviceEverythingIsSilentAndNothingFails) {
  int reads = 0;
  // The reader only counts its calls; the zero below shows that a WAV is not even read when there
  // is no device to play it.
  SoundSystem sounds(SilentOutput(), clock_, [&](const char*, std::vector<uint8_t>*) {
    ++reads;
    return false;
  });
  EXPECT_FALSE(sounds.IsSoundAvailable());
  sounds.PlayInterfaceSound(wav_.c_str(), false, 40);
  sounds.PlaySoundFile(ogg_.c_str(), false, true, 0, 100, 0, 100, 0, 100, 0);
  Run(sounds, 250);
  EXPECT_FALSE(sounds.Slot(0).busy);  // the stream has no sound: finished at once
  sounds.ToggleSound();
  sounds.ToggleSound();
  sounds.Shutdown();
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(sounds.AbandonedCount(), 0u);
}

TEST_F(SoundSystemTest, AFileThatDoesNotLoadIsTriedOnce) {
  int reads = 0;
  // The read itself succeeds, but four bytes are too short for a WAV header, so it is the parsing
  // that fails. The failure is remembered under a name that ignores case, which is why the second
  // spelling causes no new read, and no slot is bound.
  SoundSystem sounds(output_, clock_, [&](const char*, std::vector<uint8_t>* bytes) {
    ++reads;
    *bytes = {'R', 'I', 'F', 'F'};
    return true;
  });
  sounds.PlayInterfaceSound("Audio\\Broken.wav", false, 40);
  sounds.PlayInterfaceSound("audio\\broken.WAV", false, 40);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(output_.buffers.empty());
  EXPECT_FALSE(sounds.Slot(0).bound);
}

}  // namespace
