// MNG animations on the page clock: frames at their times, the last frame
// kept or the animation repeated, a restart, still pictures, streams without
// delays that must not hold an update, damaged streams, and a page that
// repaints its animation on the tick.
#include <string>
#include <vector>

#include "MngEncoder.h"
#include "PagesFixture.h"

namespace PagesTest {
namespace {

struct Colour {
  uint8_t r, g, b;
};
const Colour kFrames[3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

std::vector<uint8_t> Frame(const Colour& c) {
  Rgba picture(4, 4);
  picture.Fill(c.r, c.g, c.b);
  return EncodePng(picture);
}

std::vector<uint8_t> Animation(uint32_t delay, bool repeat) {
  std::vector<std::vector<uint8_t>> frames;
  for (const Colour& c : kFrames) frames.push_back(Frame(c));
  return MngEncoder::EncodeMng(frames, 4, 4, delay, repeat);
}

// The colour of the picture's pixel (1, 1): 32-bit pixels are alpha, blue,
// green, red bytes.
std::vector<int> At(const PageImage* image) {
  const uint8_t* p = image->GetPixels() + (1 * 4 + 1) * 4;
  return {p[3], p[2], p[1], p[0]};
}
std::vector<int> Opaque(const Colour& c) { return {c.r, c.g, c.b, 255}; }

class PageAnimationTest : public PagesFixture {};

TEST_F(PageAnimationTest, FramesFollowThePageClock) {
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat ? "repeating" : "once");
    const std::vector<uint8_t> bytes = Animation(100, repeat);
    std::unique_ptr<Pages::MNGImage> image(Pages::MNGImage::Decode(bytes.data(), bytes.size()));
    ASSERT_TRUE(image);
    EXPECT_EQ(4, image->GetSize().x);
    EXPECT_EQ(4, image->GetSize().y);
    EXPECT_EQ(Opaque(kFrames[0]), At(image.get()));
    clock_.now += 99;
    EXPECT_FALSE(image->Update());
    EXPECT_EQ(Opaque(kFrames[0]), At(image.get()));
    clock_.now += 1;
    EXPECT_TRUE(image->Update());
    EXPECT_EQ(Opaque(kFrames[1]), At(image.get()));
    clock_.now += 100;
    EXPECT_TRUE(image->Update());
    EXPECT_EQ(Opaque(kFrames[2]), At(image.get()));
    clock_.now += 100;
    if (repeat) {
      EXPECT_TRUE(image->Update());
      EXPECT_EQ(Opaque(kFrames[0]), At(image.get()));
    } else {
      // Played to its end: the last frame stays, and it is not "finished".
      (void)image->Update();
      clock_.now += 1000;
      EXPECT_FALSE(image->Update());
      EXPECT_EQ(Opaque(kFrames[2]), At(image.get()));
      EXPECT_FALSE(image->IsFinished());
    }
    // A restart shows the first frame at once and times the rest from now.
    image->Restart();
    EXPECT_TRUE(image->Update());
    EXPECT_EQ(Opaque(kFrames[0]), At(image.get()));
    clock_.now += 50;
    EXPECT_FALSE(image->Update());
    clock_.now += 50;
    EXPECT_TRUE(image->Update());
    EXPECT_EQ(Opaque(kFrames[1]), At(image.get()));
  }
}

TEST_F(PageAnimationTest, StillPicturesAndStreamsWithoutDelays) {
  const std::vector<uint8_t> png = Frame(kFrames[1]);
  std::unique_ptr<Pages::MNGImage> still(Pages::MNGImage::Decode(png.data(), png.size()));
  ASSERT_TRUE(still);
  EXPECT_EQ(Opaque(kFrames[1]), At(still.get()));
  clock_.now += 1;
  EXPECT_FALSE(still->Update());  // drawn whole at once: nothing more to repaint
  clock_.now += 10000;
  EXPECT_FALSE(still->Update());
  still->Restart();
  EXPECT_FALSE(still->Update());
  EXPECT_FALSE(still->IsFinished());
  EXPECT_EQ(Opaque(kFrames[1]), At(still.get()));
  // Frames without a delay, repeated without end: an update draws a bounded
  // number of them and returns.
  const std::vector<uint8_t> busy = Animation(0, true);
  std::unique_ptr<Pages::MNGImage> spinning(Pages::MNGImage::Decode(busy.data(), busy.size()));
  ASSERT_TRUE(spinning);
  for (int i = 0; i < 3; ++i) (void)spinning->Update();
}

TEST_F(PageAnimationTest, DamagedStreamsGiveNoPictureOrATransparentOne) {
  const std::vector<uint8_t> good = Animation(100, true);
  // Cut inside the signature, the header, the first frame and the last one;
  // one with a byte of the first frame's data changed.
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t cut : {size_t(5), size_t(20), size_t(60), good.size() / 2, good.size() - 13})
    damaged.emplace_back(good.begin(), good.begin() + std::ptrdiff_t(cut));
  damaged.push_back(good);
  damaged.back()[good.size() / 3] ^= 0x5A;
  // A frame of height 0 (libmng would read through a null row).
  damaged.push_back(good);
  const std::string text(good.begin(), good.end());
  const size_t frame = text.find("IHDR");
  ASSERT_NE(std::string::npos, frame);
  for (size_t k = 8; k < 12; ++k) damaged.back()[frame + k] = 0;
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    std::unique_ptr<Pages::MNGImage> image(Pages::MNGImage::Decode(damaged[i].data(), damaged[i].size()));
    if (i < 2 || i == damaged.size() - 1) {
      EXPECT_FALSE(image);  // no header, or a frame without a size
      continue;
    }
    if (!image) continue;
    for (int step = 0; step < 10; ++step) {
      clock_.now += 100;
      (void)image->Update();
    }
    image->Restart();
    (void)image->Update();
  }
}

TEST_F(PageAnimationTest, APageRepaintsItsAnimationOnTheTick) {
  WriteFile("Spin.mng", Animation(100, true));
  WritePage("Spin.xml", "<static_text label=\"\" image=\"Spin.mng\" position=\"20,30\"/>\n");
  ASSERT_EQ(0, Load("Spin.xml").level);
  Pages::PageWidget* spin = Widgets().at(0);
  ASSERT_TRUE(spin->currentImage);
  // Shown by the page, it starts again from its first frame.
  (void)Manager().Tick();
  Manager().ClearDirtyFlags();
  std::vector<Rect> dirty;
  clock_.now += 50;
  (void)Manager().Tick();
  Manager().CollectDirtyRects(dirty);
  EXPECT_TRUE(dirty.empty());
  clock_.now += 50;
  (void)Manager().Tick();
  Manager().CollectDirtyRects(dirty);
  ASSERT_EQ(1u, dirty.size());
  EXPECT_TRUE(dirty[0] == spin->bounds);
  Manager().Paint(dirty[0]);
  // The back buffer holds blue | green << 8 | red << 16.
  EXPECT_EQ(0x0000FF00u, host_.At(21, 31));
}

}  // namespace
}  // namespace PagesTest
