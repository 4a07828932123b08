// OggStream over the paced output and a fake clock: the frame conversion,
// movie timing, sound that finishes and loops, volumes, the sync of frames
// to the sound handed to the ring, a stalled device, and hostile files.
#include <string>
#include <vector>

#include "GTest.h"
#include "MediaEncoder.h"
#include "ScratchFolderTest.h"
#include "Sound/OggStream.h"
#include "Sound/PacedOutput.h"
#include "WaitUntil.h"

namespace {

using namespace Tessaril::Sound;
using MediaEncoder::Bytes;

TEST(FrameConversionTest, Bt601IntegerTable) {
  const struct {
    uint8_t y, cb, cr;
    uint32_t pixel;
  } cases[] = {
      {16, 128, 128, 0x000000FFu},   {235, 128, 128, 0xFFFFFFFFu}, {81, 90, 240, 0xFF0000FFu},
      {0, 0, 0, 0x008700FFu},        {255, 255, 255, 0xFF7DFFFFu}, {126, 128, 128, 0x808080FFu},
      {145, 54, 34, 0x00FF01FFu},    {41, 240, 110, 0x0000FFFFu},
  };
  for (const auto& c : cases) {
    uint8_t y = c.y, cb = c.cb, cr = c.cr;
    th_ycbcr_buffer planes = {{1, 1, 1, &y}, {1, 1, 1, &cb}, {1, 1, 1, &cr}};
    uint32_t pixel = 0;
    ConvertFrame(planes, 0, 0, 1, 1, &pixel);
    EXPECT_EQ(pixel, c.pixel) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
  }
}

TEST(FrameConversionTest, ChromaPairsAndStridesOfThePictureRegion) {
  // A 6 × 4 frame with padded rows; the 3 × 2 picture at (1, 1).
  uint8_t luma[4 * 8];
  for (int i = 0; i < 32; ++i) luma[i] = uint8_t(16 + i);
  uint8_t cb[2 * 4] = {128, 128, 128, 0, 128, 228, 28, 0};
  uint8_t cr[2 * 4] = {128, 128, 128, 0, 128, 128, 128, 0};
  th_ycbcr_buffer planes = {{6, 4, 8, luma}, {3, 2, 4, cb}, {3, 2, 4, cr}};
  uint32_t pixels[6];
  ConvertFrame(planes, 1, 1, 3, 2, pixels);
  auto expect = [](int y, int cbv) {
    auto clamp = [](int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    const int c = 298 * (y - 16);
    return clamp((c + 128) >> 8) << 24 | clamp((c - 100 * (cbv - 128) + 128) >> 8) << 16 |
           clamp((c + 516 * (cbv - 128) + 128) >> 8) << 8 | 255u;
  };
  // Row 1 uses chroma row 0; row 2 chroma row 1; column 1 pairs with 0, columns 2 and 3 with 1.
  EXPECT_EQ(pixels[0], expect(16 + 9, 128));
  EXPECT_EQ(pixels[1], expect(16 + 10, 128));
  EXPECT_EQ(pixels[2], expect(16 + 11, 128));
  EXPECT_EQ(pixels[3], expect(16 + 17, 128));
  EXPECT_EQ(pixels[4], expect(16 + 18, 228));
  EXPECT_EQ(pixels[5], expect(16 + 19, 228));
}

// Sets a field of the Theora identification header (the first page) and
// mends the page's checksum.
Bytes WithTheoraRate(Bytes file, uint32_t numerator, uint32_t denominator) {
  ogg_page page;
  page.header = file.data();
  page.header_len = 27 + file[26];
  page.body_len = 0;
  for (int i = 0; i < file[26]; ++i) page.body_len += file[27 + i];
  page.body = file.data() + page.header_len;
  for (int i = 0; i < 4; ++i) {
    page.body[22 + i] = uint8_t(numerator >> (24 - 8 * i));
    page.body[26 + i] = uint8_t(denominator >> (24 - 8 * i));
  }
  ogg_page_checksum_set(&page);
  return file;
}

class OggStreamTest : public TestSupport::ScratchFolderTest {
 protected:
  OggStreamTest() : ScratchFolderTest("OggStream") {}

  std::string Write(const char* name, const Bytes& bytes) {
    const std::string path = Path(name);
    EXPECT_TRUE(TestSupport::WriteBytes(path, bytes));
    return path;
  }
  static MediaEncoder::Media Sound(long frames) {
    MediaEncoder::Media m;
    m.channels = 2;
    m.rate = 22050;
    m.audioFrames = frames;
    return m;
  }
  static MediaEncoder::Media Movie(uint32_t numerator, uint32_t denominator, uint32_t frames, bool sound) {
    MediaEncoder::Media m;
    m.width = 64;
    m.height = 48;
    m.fpsNumerator = numerator;
    m.fpsDenominator = denominator;
    m.videoFrames = frames;
    if (sound) {
      m.channels = 1;
      m.rate = 22050;
      m.audioFrames = long(uint64_t(frames) * denominator * 22050 / numerator);
    }
    return m;
  }
  // Updates every `step` ms until finished; the number of updates, or -1.
  int RunToEnd(OggStream& stream, uint32_t step, int limit) {
    for (int i = 0; i < limit; ++i) {
      if (stream.IsFinished()) return i;
      clock_.Advance(step);
      (void)stream.Update();
    }
    return -1;
  }

  FakeClock clock_;
  PacedOutput output_{clock_};
};

TEST_F(OggStreamTest, MovieWithoutSoundFollowsTheClock) {
  const struct {
    uint32_t numerator, denominator, period;
  } cases[] = {{30, 1, 33}, {30000, 1001, 34}, {1, 1, 1000}};
  for (const auto& c : cases) {
    const std::string path = Write("Movie.ogv", MediaEncoder::EncodeOgg(Movie(c.numerator, c.denominator, 90, false)));
    auto stream = OggStream::Open(path.c_str(), &output_, &clock_, nullptr);
    ASSERT_TRUE(stream->IsOpen()) << c.numerator;
    ASSERT_TRUE(stream->HasVideo());
    EXPECT_FALSE(stream->HasAudio());
    EXPECT_EQ(stream->FramePeriod(), c.period);
    EXPECT_EQ(stream->Width(), 64u);
    EXPECT_EQ(stream->Height(), 48u);
    EXPECT_EQ(stream->Pixels()[0] & 0xFF, 255u);
    // The first frame is decoded at the open; its time is its end.
    EXPECT_NEAR(stream->VideoTime(), double(c.denominator) / double(c.numerator), 1e-9);
    EXPECT_TRUE(stream->Update());   // the first update shows the next frame
    EXPECT_FALSE(stream->Update());  // no time has passed
    const double first = stream->VideoTime();
    // After a pause one update decodes every frame due.
    clock_.Advance(1000);
    EXPECT_TRUE(stream->Update());
    const double due = 1000.0 / c.period;
    EXPECT_NEAR((stream->VideoTime() - first) * double(c.numerator) / double(c.denominator), due, 1.0) << c.numerator;
    EXPECT_FALSE(stream->IsFinished());
  }
}

TEST_F(OggStreamTest, MovieEndsOrLoops) {
  const std::string path = Write("Movie.ogv", MediaEncoder::EncodeOgg(Movie(30, 1, 30, false)));
  auto stream = OggStream::Open(path.c_str(), &output_, &clock_, nullptr);
  const int updates = RunToEnd(*stream, 100, 100);
  EXPECT_GE(updates, 9);
  EXPECT_LE(updates, 12);
  auto looping = OggStream::Open(path.c_str(), &output_, &clock_, nullptr);
  looping->loop = true;
  EXPECT_EQ(RunToEnd(*looping, 100, 15), -1);
  EXPECT_TRUE(looping->IsOpen());
  // Started again and half way through its second round.
  EXPECT_GT(looping->VideoTime(), 0.3);
  EXPECT_LT(looping->VideoTime(), 0.8);
}

TEST_F(OggStreamTest, SoundFinishesAfterItHasBeenHeard) {
  const std::string path = Write("Music.ogg", MediaEncoder::EncodeOgg(Sound(22050)));
  auto stream = OggStream::Open(path.c_str(), &output_, &clock_, nullptr);
  ASSERT_TRUE(stream->HasAudio());
  EXPECT_TRUE(output_.streams.empty());
  EXPECT_TRUE(stream->Update());
  ASSERT_EQ(output_.streams.size(), 1u);
  const PacedStreamRecord& ring = *output_.streams[0];
  EXPECT_EQ(ring.segments, 10u);
  EXPECT_EQ(ring.segmentBytes, 8820u);  // a tenth of a second, 2 channels of 16 bits
  const int updates = RunToEnd(*stream, 50, 200);
  ASSERT_GT(updates, 0);
  // One second of sound, written a ring ahead of the cursor (the first round
  // of the ring is silence): heard by about two seconds.
  EXPECT_GE(updates * 50, 1900);
  EXPECT_LE(updates * 50, 2300);
  EXPECT_GE(ring.written.size(), 88200u);
  EXPECT_EQ(ring.written.size() % ring.segmentBytes, 0u);
  EXPECT_GE(ring.stops, 1);
  // Looping: the finished output is replaced by a new one from the start.
  stream->loop = true;
  stream->Restart();
  EXPECT_EQ(output_.streams.size(), 2u);
  EXPECT_EQ(RunToEnd(*stream, 50, 60), -1);
  EXPECT_GE(output_.streams.size(), 3u);
}

TEST_F(OggStreamTest, VolumesReachTheRing) {
  const std::string path = Write("Music.ogg", MediaEncoder::EncodeOgg(Sound(22050)));
  std::atomic<bool> muted{false};
  auto stream = OggStream::Open(path.c_str(), &output_, &clock_, &muted);
  stream->SetVolume(50);
  (void)stream->Update();
  const auto& volumes = output_.streams.at(0)->volumes;
  EXPECT_EQ(volumes.back(), LevelToCentibels(50));
  muted = true;
  stream->Mute();
  EXPECT_EQ(volumes.back(), -10000);
  stream->SetVolume(80);  // kept for later while muted
  clock_.Advance(100);
  (void)stream->Update();
  EXPECT_EQ(volumes.back(), -10000);
  muted = false;
  stream->ApplyVolume();
  EXPECT_EQ(volumes.back(), LevelToCentibels(80));
}

TEST_F(OggStreamTest, FramesFollowTheSoundHandedToTheRing) {
  const std::string path = Write("Movie.ogv", MediaEncoder::EncodeOgg(Movie(30000, 1001, 60, true)));
  auto stream = OggStream::Open(path.c_str(), &output_, &clock_, nullptr);
  ASSERT_TRUE(stream->HasAudio());
  ASSERT_TRUE(stream->HasVideo());
  const double frame = 1001.0 / 30000.0;
  double lastVideo = 0;
  for (int i = 0; i < 30; ++i) {
    clock_.Advance(50);
    (void)stream->Update();
    const double audio = stream->AudioTime();
    const double video = stream->VideoTime();
    EXPECT_GE(video + 1e-9, lastVideo);
    lastVideo = video;
    // The frames catch up with the sound handed over before each segment:
    // never ahead by more than a frame, never behind by more than the segment.
    if (audio < 60 * frame - frame) {
      EXPECT_LE(video, audio + frame + 1e-6) << i;
      EXPECT_GE(video, audio - 0.1 - frame - 1e-6) << i;
    }
  }
  EXPECT_GT(lastVideo, 1.0);
}

TEST_F(OggStreamTest, AStalledDeviceNeverHoldsTheEndForever) {
  const std::string path = Write("Music.ogg", MediaEncoder::EncodeOgg(Sound(11025)));
  // Stalled while playing: a stop ends it at once.
  {
    auto stream = OggStream::Open(path.c_str(), &output_, &clock_, nullptr);
    (void)stream->Update();
    clock_.Advance(200);
    (void)stream->Update();
    output_.Stall();
    EXPECT_EQ(RunToEnd(*stream, 100, 50), -1);
    stream->Stop();
    EXPECT_TRUE(stream->IsFinished());
  }
  // Stalled once the last data is in the ring: over by the ring's length
  // and a margin after that, on the clock.
  FakeClock clock;
  PacedOutput output(clock);
  auto stream = OggStream::Open(path.c_str(), &output, &clock, nullptr);
  (void)stream->Update();
  int i = 0;
  while (stream->AudioTime() < 0.49 && i++ < 100) {
    clock.Advance(10);
    (void)stream->Update();
  }
  ASSERT_GE(stream->AudioTime(), 0.49);
  // One more notification finds nothing more to write.
  clock.Advance(110);
  (void)stream->Update();
  output.Stall();
  const uint64_t stalled = clock.NowMilliseconds();
  while (!stream->IsFinished() && clock.NowMilliseconds() - stalled < 5000) {
    clock.Advance(10);
    (void)stream->Update();
  }
  EXPECT_TRUE(stream->IsFinished());
  EXPECT_LE(clock.NowMilliseconds() - stalled, 1000u + 500u + 100u);
}

TEST_F(OggStreamTest, TheFeedingThreadEndsOnItsOwnAndAtAStop) {
  const std::string path = Write("Music.ogg", MediaEncoder::EncodeOgg(Sound(11025)));
  FakeClock clock;
  PacedOutput output(clock, true, true);
  {
    // Fed on its thread, the sound is handed over and heard as the clock moves.
    auto stream = OggStream::Open(path.c_str(), &output, &clock, nullptr);
    (void)stream->Update();
    ASSERT_EQ(output.streams.size(), 1u);
    EXPECT_TRUE(TestSupport::WaitUntil([&] {
      clock.Advance(20);
      return stream->IsFinished();
    }));
    EXPECT_GE(output.streams[0]->written.size(), 44100u);
    EXPECT_EQ(output.streams[0]->stops, 1);
  }
  // A stop reaches the thread while it waits on a stalled device; the
  // stream's end joins it.
  auto stream = OggStream::Open(path.c_str(), &output, &clock, nullptr);
  (void)stream->Update();
  clock.Advance(150);
  output.Stall();
  stream->Stop();
  EXPECT_TRUE(stream->IsFinished());
  stream.reset();
}

TEST_F(OggStreamTest, HostileFilesFinishWithoutHanging) {
  const Bytes movie = MediaEncoder::EncodeOgg(Movie(30, 1, 30, true));
  const Bytes silentMovie = MediaEncoder::EncodeOgg(Movie(30, 1, 30, false));
  ASSERT_GT(movie.size(), 4000u);
  Bytes damaged = movie;
  for (size_t i = 200; i < damaged.size(); i += 97) damaged[i] ^= 0x5A;
  Bytes garbage(5000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 131 + 7);
  const struct {
    const char* what;
    Bytes file;
    bool opens;
  } cases[] = {
      {"empty", {}, false},
      {"not Ogg", garbage, false},
      {"header page only", Bytes(movie.begin(), movie.begin() + 60), false},
      {"cut after the headers", Bytes(movie.begin(), movie.begin() + 4000), true},
      {"cut in half", Bytes(movie.begin(), movie.begin() + long(movie.size() / 2)), true},
      {"damaged pages", damaged, true},
      {"rate with denominator 0", WithTheoraRate(silentMovie, 30, 0), false},
      {"rate below a frame a second", WithTheoraRate(silentMovie, 1, 2), false},
      {"rate of 0", WithTheoraRate(silentMovie, 0, 1), false},
  };
  for (const auto& c : cases) {
    const std::string path = Write("Hostile.ogv", c.file);
    auto stream = OggStream::Open(path.c_str(), &output_, &clock_, nullptr);
    if (!c.opens) {
      EXPECT_FALSE(stream->IsOpen()) << c.what;
      EXPECT_TRUE(stream->IsFinished()) << c.what;
      EXPECT_EQ(stream->Width(), 0u) << c.what;
      EXPECT_FALSE(stream->Update() && stream->HasVideo()) << c.what;
      continue;
    }
    EXPECT_GE(RunToEnd(*stream, 100, 100), 0) << c.what;
  }
  auto missing = OggStream::Open(Path("Missing.ogg").c_str(), &output_, &clock_, nullptr);
  EXPECT_TRUE(missing->IsFinished());
  auto none = OggStream::Open(nullptr, &output_, &clock_, nullptr);
  EXPECT_TRUE(none->IsFinished());
}

TEST_F(OggStreamTest, WithoutADeviceSoundIsIgnored) {
  const std::string sound = Write("Music.ogg", MediaEncoder::EncodeOgg(Sound(22050)));
  auto stream = OggStream::Open(sound.c_str(), &SilentOutput(), &clock_, nullptr);
  EXPECT_FALSE(stream->HasAudio());
  EXPECT_TRUE(stream->IsFinished());
  // A movie with sound plays as a movie, on the clock.
  const std::string movie = Write("Movie.ogv", MediaEncoder::EncodeOgg(Movie(30, 1, 30, true)));
  auto film = OggStream::Open(movie.c_str(), &SilentOutput(), &clock_, nullptr);
  EXPECT_TRUE(film->HasVideo());
  EXPECT_FALSE(film->HasAudio());
  EXPECT_GE(RunToEnd(*film, 100, 100), 9);
}

}  // namespace
