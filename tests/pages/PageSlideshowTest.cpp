// Slideshows: the advance by pacing and by the slides' media, the stop at the
// last slide and the hand-over to the completion page, the buttons with and
// without wrapping, the mute state carried by the advance but not by a step,
// and the painting that advances the show and shows the slide's text.
#include <string>
#include <vector>

#include "PagesFixture.h"

namespace PagesTest {
namespace {

using Pages::PageWidget;

/// A slide or text picture whose end the test decides, counting what the
/// show asks of it.
class Clip : public MemoryImage {
 public:
  Clip() : MemoryImage(8, 8, 24) {}
  bool IsFinished() const override { return finished; }
  void Restart() override { ++restarts; }
  void Stop() override { ++stops; }
  void SetVolume(int32_t v) override { volume = v; }
  void Mute() override { muted = true; }
  bool IsMuted() const override { return muted; }
  void Reset() {
    finished = true;
    muted = false;
    restarts = stops = 0;
    volume = -1;
  }
  bool finished = true;
  bool muted = false;
  int restarts = 0, stops = 0;
  int32_t volume = -1;
};

class PageSlideshowTest : public PagesFixture {
 protected:
  // A page with a slideshow of three slides, a slide_text of volume 70 and
  // the two buttons; the show's pictures are then the test's clips, each
  // slide with its text clip.
  void Build(bool wrap, float pacing = 5.0f) {
    Rgba picture(8, 8);
    picture.Fill(200, 100, 50);
    for (const char* name : {"S0.jpg", "S1.jpg", "S2.jpg"}) WriteFile(name, EncodeJpeg(picture));
    WritePage("Show.xml",
              std::string("<slideshow label=\"Show\" image=\"S0.jpg\" position=\"0,0\"") +
                  (wrap ? " loop_slideshow=\"true\"" : "") +
                  ">\n<slide image=\"S1.jpg\"/>\n<slide image=\"S2.jpg\"/>\n</slideshow>\n"
                  "<slide_text label=\"Text\" volume=\"70\" position=\"100,0\"/>\n"
                  "<prev_slide label=\"Prev\" position=\"0,200\"/>\n"
                  "<next_slide label=\"Next\" position=\"100,200\"/>\n");
    const InstallerStatus status = Load("Show.xml");
    ASSERT_EQ(0, status.level) << status.message.c_str();
    show_ = Manager().GetSlideshow();
    ASSERT_TRUE(show_);
    ASSERT_EQ(3u, show_->slideImages.size());
    EXPECT_EQ(wrap, show_->wrapSlideshow);
    show_->slidePacing = pacing;
    show_->TakeOverPictures();
    show_->slideTexts.clear();
    for (int i = 0; i < 3; ++i) {
      slides_[i].Reset();
      texts_[i].Reset();
      show_->slideImages[size_t(i)] = &slides_[i];
      show_->slideTexts[&slides_[i]] = &texts_[i];
    }
    show_->currentImage = &slides_[0];
    show_->imageText = &texts_[0];
  }
  int Current() const { return show_->currentSlide; }

  PageWidget* show_ = nullptr;
  Clip slides_[3];
  Clip texts_[3];
};

TEST_F(PageSlideshowTest, AdvancesByPacingAndMediaAndStopsAtTheLastSlide) {
  Build(false);
  TestSupport::RecordingBridge& bridge = TestSupport::RecordingBridge::Get();
  Manager().AdvanceSlideshow(4.9f);
  EXPECT_EQ(0, Current());
  Manager().AdvanceSlideshow(5.0f);
  EXPECT_EQ(1, Current());
  EXPECT_EQ(&slides_[1], show_->currentImage);
  EXPECT_EQ(&texts_[1], show_->imageText);
  EXPECT_EQ(1, texts_[0].stops);
  EXPECT_EQ(1, texts_[1].restarts);
  EXPECT_EQ(70, texts_[1].volume);  // the slide_text's volume
  // A movie still playing holds its slide past the pacing.
  texts_[1].finished = false;
  Manager().AdvanceSlideshow(10.0f);
  Manager().AdvanceSlideshow(30.0f);
  EXPECT_EQ(1, Current());
  texts_[1].finished = true;
  Manager().AdvanceSlideshow(31.0f);
  EXPECT_EQ(2, Current());
  EXPECT_FLOAT_EQ(31.0f, show_->lastSlideTime);
  // The last slide stays; once the install is complete it asks for the
  // completion page once, not on every later pass.
  Manager().AdvanceSlideshow(100.0f);
  EXPECT_EQ(2, Current());
  EXPECT_TRUE(bridge.CallsStartingWith("InstallerLoadPage").empty());
  GetConditions().Set("InstallComplete", true);
  Manager().AdvanceSlideshow(100.0f);
  Manager().AdvanceSlideshow(101.0f);
  EXPECT_EQ(2, Current());
  Manager().AdvanceSlideshow(200.0f);
  const std::vector<std::string> loads = bridge.CallsStartingWith("InstallerLoadPage");
  ASSERT_EQ(1u, loads.size());
  EXPECT_NE(std::string::npos, loads[0].find("InstallCompletePage.xml"));
  EXPECT_EQ(1u, bridge.CallsStartingWith("InstallerRunOnMainThread").size());

  // Without a text picture a slide waits for its own picture.
  show_->currentSlide = 0;
  show_->currentImage = &slides_[0];
  show_->imageText = nullptr;
  show_->lastSlideTime = 0;
  show_->slideTexts.erase(&slides_[1]);
  slides_[0].finished = false;
  Manager().AdvanceSlideshow(50.0f);
  EXPECT_EQ(0, Current());
  slides_[0].finished = true;
  Manager().AdvanceSlideshow(50.0f);
  EXPECT_EQ(1, Current());
  EXPECT_EQ(nullptr, show_->imageText);
}

TEST_F(PageSlideshowTest, ButtonsStepWrapOrHide) {
  struct Case {
    bool wrap;
    int from;
    const char* button;
    int to;         // -1: the button is hidden and does nothing
  } cases[] = {
      {false, 0, "Next", 1}, {false, 1, "Prev", 0}, {false, 2, "Next", -1}, {false, 0, "Prev", -1},
      {true, 2, "Next", 0},  {true, 0, "Prev", 2},  {true, 1, "Next", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wrap ? "wrap " : "") + c.button + " from " + std::to_string(c.from));
    Build(c.wrap);
    show_->currentSlide = c.from;
    show_->currentImage = &slides_[c.from];
    show_->imageText = &texts_[c.from];
    PageWidget* button = Find(c.button);
    ASSERT_TRUE(button);
    const size_t sounds = Sounds().size();
    EXPECT_EQ(c.to >= 0, Manager().IsSlideButtonShown(button));
    EXPECT_TRUE(Manager().ActivateWidget(button));
    if (c.to < 0) {
      EXPECT_EQ(c.from, Current());
      EXPECT_EQ(sounds, Sounds().size());
      continue;
    }
    EXPECT_EQ(c.to, Current());
    EXPECT_EQ(&slides_[c.to], show_->currentImage);
    EXPECT_EQ(&texts_[c.to], show_->imageText);
    EXPECT_EQ(sounds + 1, Sounds().size());
    EXPECT_EQ(1, slides_[c.from].stops);
  }
}

TEST_F(PageSlideshowTest, TheAdvanceCarriesTheMuteAndAStepDoesNot) {
  Build(false);
  texts_[0].muted = true;
  Manager().AdvanceSlideshow(5.0f);
  ASSERT_EQ(1, Current());
  EXPECT_TRUE(texts_[1].muted);
  Manager().StepSlideshow(1, 6.0f);
  ASSERT_EQ(2, Current());
  EXPECT_FALSE(texts_[2].muted);
  // Past either end a step does nothing.
  Manager().StepSlideshow(1, 7.0f);
  Manager().StepSlideshow(-3, 7.0f);
  EXPECT_EQ(2, Current());
  EXPECT_FLOAT_EQ(6.0f, show_->lastSlideTime);
}

TEST_F(PageSlideshowTest, PaintingAndTheAnimationAdvanceTheShow) {
  Build(false);
  PageWidget* text = Find("Text");
  ASSERT_TRUE(text);
  clock_.now += 5000;
  Manager().Paint(Rect{0, 0, 480, 640});
  EXPECT_EQ(1, Current());
  EXPECT_EQ(&texts_[1], text->currentImage);  // the slide_text draws the slide's text
  // The animation advances the show as soon as the slide's text has ended.
  clock_.now += 5000;
  texts_[1].finished = true;
  (void)Manager().Tick();
  EXPECT_EQ(2, Current());
}

}  // namespace
}  // namespace PagesTest
