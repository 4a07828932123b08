// Movies on the pages: a Theora picture whose frames follow the movie clock
// and end, a page that repaints it, its sound through the output with the
// volume and the mute, and a page change that stops it.
#include <memory>
#include <string>
#include <vector>

#include "MediaEncoder.h"
#include "PagesFixture.h"
#include "Sound/PacedOutput.h"

namespace PagesTest {
namespace {

using Tessaril::Sound::LevelToCentibels;

// The length of the sound is worked out from the picture count, so both tracks end together: at 10
// pictures a second each picture has 2205 sound frames, and 10 pictures have 22050, one second.
// Without sound the audio fields keep their defaults.
MediaEncoder::Media Movie(uint32_t frames, bool sound) {
  MediaEncoder::Media m;
  m.width = 64;
  m.height = 48;
  m.fpsNumerator = 10;
  m.fpsDenominator = 1;
  m.videoFrames = frames;
  if (sound) {
    m.channels = 1;
    m.rate = 22050;
    m.audioFrames = long(frames) * 22050 / 10;
  }
  return m;
}

class PageMovieTest : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    // These are addresses of the fixture's own members, so TearDown has to take them back before
    // the fixture is destroyed.
    Pages::SetMovieSound(&output_, &movieClock_, &muted_);
  }
  void TearDown() override {
    PagesFixture::TearDown();  // the page's pictures go before the output
    Pages::SetMovieSound(nullptr, nullptr, nullptr);
  }
  // Returns null when the page made no widget, so callers assert on the result before using it.
  // Other.xml is written here as well, ready for the test that changes the page.
  Pages::PageWidget* LoadMovie(bool sound) {
    WriteFile("Movie.ogv", MediaEncoder::EncodeOgg(Movie(10, sound)));
    WritePage("Movie.xml", "<movie label=\"\" image=\"Movie.ogv\" position=\"10,20\"/>\n");
    WritePage("Other.xml", "<exit_button label=\"Exit\"/>\n");
    const InstallerStatus status = Load("Movie.xml");
    EXPECT_EQ(0, status.level) << status.message.c_str();
    return Widgets().empty() ? nullptr : Widgets()[0];
  }
  // Copies the pixels, so a picture taken now can be compared with the one shown after a later
  // Tick. The length, 64 * 48 * 4 = 12288 bytes, has to match the size set in Movie and 32 bits a
  // pixel.
  std::vector<uint8_t> Frame(const PageImage* image) {
    const uint8_t* p = image->GetPixels();
    return std::vector<uint8_t>(p, p + 64 * 48 * 4);
  }

  // Declared before output_, whose initializer uses it: members are constructed in the order of
  // their declaration.
  Tessaril::Sound::FakeClock movieClock_;
  Tessaril::Sound::PacedOutput output_{movieClock_, false};  // no device: frames follow the clock
  std::atomic<bool> muted_{false};
};

TEST_F(PageMovieTest, FramesFollowTheMovieClockAndEnd) {
  Pages::PageWidget* movie = LoadMovie(false);
  ASSERT_TRUE(movie && movie->currentImage);
  PageImage* picture = movie->currentImage;
  EXPECT_EQ(64, picture->GetSize().x);
  EXPECT_EQ(48, picture->GetSize().y);
  EXPECT_EQ(32, picture->GetBitDepth());
  EXPECT_EQ(255, picture->GetPixels()[0]);  // alpha first
  (void)Manager().Tick();
  const std::vector<uint8_t> first = Frame(picture);
  // Drops what the first Tick marked, so the rectangles collected below come from the second Tick
  // alone.
  Manager().ClearDirtyFlags();
  std::vector<Rect> dirty;
  (void)Manager().Tick();  // no movie time has passed
  Manager().CollectDirtyRects(dirty);
  EXPECT_TRUE(dirty.empty());
  // One picture's time at 10 a second, so exactly one widget needs repainting.
  movieClock_.Advance(100);
  (void)Manager().Tick();
  Manager().CollectDirtyRects(dirty);
  ASSERT_EQ(1u, dirty.size());
  EXPECT_NE(first, Frame(picture));
  EXPECT_FALSE(picture->IsFinished());
  // Twice the movie's 10 pictures: enough to reach the end, and a movie that never finishes fails
  // the test instead of hanging it.
  for (int i = 0; i < 20 && !picture->IsFinished(); ++i) {
    movieClock_.Advance(100);
    (void)Manager().Tick();
  }
  EXPECT_TRUE(picture->IsFinished());
  // Shown again it starts from the beginning.
  picture->Restart();
  EXPECT_FALSE(picture->IsFinished());
}

TEST_F(PageMovieTest, AMissingOrDamagedMovieShowsNothingAndIsFinished) {
  // A damaged file still gives an object, only an empty one, while a file that doesn't exist gives
  // null.
  WriteFile("Broken.ogv", std::string("OggS not really"));
  std::unique_ptr<Pages::TheoraImage> broken(Pages::TheoraImage::Load(ByteString((root_ + "/Broken.ogv").c_str())));
  ASSERT_TRUE(broken);
  EXPECT_EQ(0, broken->GetSize().x);
  EXPECT_EQ(nullptr, broken->GetPixels());
  EXPECT_EQ(0, broken->GetBitDepth());
  EXPECT_TRUE(broken->IsFinished());
  EXPECT_FALSE(broken->Update());
  broken->Restart();
  broken->Stop();
  EXPECT_EQ(nullptr, Pages::TheoraImage::Load(ByteString((root_ + "/Missing.ogv").c_str())));
}

class PageMovieSoundTest : public PageMovieTest {
 protected:
  void SetUp() override {
    // Calls the base fixture directly, passing over PageMovieTest::SetUp, so that device_ is
    // registered in place of output_. The inherited TearDown serves both.
    PagesFixture::SetUp();
    Pages::SetMovieSound(&device_, &movieClock_, &muted_);
  }
  Tessaril::Sound::PacedOutput device_{movieClock_, true};
};

TEST_F(PageMovieSoundTest, ItsSoundTakesTheVolumeAndTheMuteAndStopsWithThePage) {
  Pages::PageWidget* movie = LoadMovie(true);
  ASSERT_TRUE(movie && movie->currentImage);
  PageImage* picture = movie->currentImage;
  picture->SetVolume(60);
  (void)Manager().Tick();
  ASSERT_EQ(1u, device_.streams.size());
  const auto& ring = device_.streams[0];
  EXPECT_EQ(1, ring->plays);
  EXPECT_EQ(LevelToCentibels(60), ring->volumes.back());
  // Half of the one-second movie, so it is still playing when the mute is tried.
  for (int i = 0; i < 5; ++i) {
    movieClock_.Advance(100);
    (void)Manager().Tick();
  }
  EXPECT_FALSE(ring->written.empty());
  muted_ = true;
  picture->Mute();
  (void)Manager().Tick();
  EXPECT_EQ(LevelToCentibels(0), ring->volumes.back());
  EXPECT_TRUE(picture->IsMuted());
  muted_ = false;
  // The volume isn't set again: the level of 60 has to outlast the mute.
  picture->ApplyVolume();
  (void)Manager().Tick();
  EXPECT_EQ(LevelToCentibels(60), ring->volumes.back());
  // Another page: the movie gives its claim back and its sound ends.
  ASSERT_EQ(0, Load("Other.xml").level);
  EXPECT_GE(ring->stops, 1);
}

}  // namespace
}  // namespace PagesTest
