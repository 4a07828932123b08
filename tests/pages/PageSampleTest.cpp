// The sample product's page set loads without a message, in its own font
// and at its backdrop's size, and its page link leads to the second page.
#include "../../tools/sample/SampleMediaPages.h"
#include "../../tools/sample/SamplePages.h"
#include "Engine/Conditions.h"
#include "PagesFixture.h"

namespace PagesTest {
namespace {

class PageSampleTest : public PagesFixture {
 protected:
  /// The sample's page set in the fixture's folder, in its folders.
  void WriteSamplePages() {
    SamplePages::Files files;
    std::string error;
    ASSERT_TRUE(SamplePages::Make(files, error)) << error;
    for (const auto& file : files) {
      std::string name = file.first;
      for (char& c : name) {
        if (c == '\\') c = '/';
      }
      const size_t slash = name.rfind('/');
      if (slash != std::string::npos) {
        ASSERT_TRUE(Tessaril::File::CreateDirectory((root_ + "/" + name.substr(0, slash)).c_str(), true));
      }
      WriteFile(name, file.second);
    }
  }
};

TEST_F(PageSampleTest, BothPagesLoadAndLinkUp) {
  ASSERT_NO_FATAL_FAILURE(WriteSamplePages());
  for (const char* table : {"PageLocalization.xml", "PageVisuals.xml"}) {
    SymbolTableParser parser(table[4] == 'L' ? static_cast<SymbolTable&>(GetPageLocalization())
                                             : static_cast<SymbolTable&>(GetPageVisuals()),
                             table[4] == 'L' ? "localization" : "metrics", true);
    ASSERT_EQ(0, parser.LoadXMLFromFile((root_ + "/" + table).c_str()).level) << table;
  }
  Pages::SetDefaultPageFont(nullptr);
  const InstallerStatus first = Load("InstallerPage.xml");
  ASSERT_EQ(0, first.level) << first.message;
  EXPECT_EQ(640, Manager().GetPageSize().x);
  EXPECT_EQ(480, Manager().GetPageSize().y);
  ASSERT_EQ(1u, host_.titles.size());
  EXPECT_EQ("Tessaril Sample Game Setup", host_.titles[0]);
  Pages::PageWidget* next = Find("MainPage.xml");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->font);  // the page's own font, not the default
  EXPECT_EQ("DejaVu Sans", static_cast<Pages::PageFont*>(next->font)->GetFaceName());
  EXPECT_EQ('N', next->hotkey);
  EXPECT_EQ(next, Manager().WidgetForKey('n'));
  // Drawn: the label's pixels differ from the bare button's.
  Manager().Paint(Rect{0, 0, 480, 640});
  const Rect b = next->bounds;
  size_t bright = 0;
  for (int32_t y = b.top; y < b.bottom; ++y)
    for (int32_t x = b.left; x < b.right; ++x) bright += (host_.At(x, y) & 0xFF) > 0xF0;
  EXPECT_GT(bright, 20u);
  // Hovering swaps the picture; the link loads the second page.
  Manager().OnPointerMove(Point{b.left + 5, b.top + 20});
  EXPECT_EQ(next->imageOver, next->currentImage);
  EXPECT_FALSE(Manager().ActivateWidget(next));
  EXPECT_EQ("MainPage.xml", Manager().GetCurrentPage());
  EXPECT_TRUE(Find("content/Extras"));
  EXPECT_TRUE(Find("language/English/default")->checked);
}

// The completion page tells a user whose cancel came once the install had
// begun to commit that the game is installed all the same; after any other
// install it says nothing of the kind.
TEST_F(PageSampleTest, TheCompletionPageSaysWhenTheCancelCameTooLate) {
  ASSERT_NO_FATAL_FAILURE(WriteSamplePages());
  SymbolTableParser parser(GetPageLocalization(), "localization", true);
  ASSERT_EQ(0, parser.LoadXMLFromFile((root_ + "/PageLocalization.xml").c_str()).level);
  const std::string text = GetPageLocalization().Expand("{CancelCameTooLate}").c_str();
  ASSERT_NE(text.find("too late"), std::string::npos) << text;  // the page's own text, not its key
  Conditions& conditions = GetConditions();
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late);
    conditions.SetOneTime("InstallComplete", true);
    conditions.SetOneTime("CancelCameTooLate", late);
    ASSERT_EQ(0, Load("InstallCompletePage.xml").level);
    EXPECT_EQ(Find(text) != nullptr, late);
    EXPECT_TRUE(Find(SampleGame::RegistryEntry()));  // the Play button: the game is there
  }
  conditions.ClearOneTime();
}

TEST_F(PageSampleTest, TheMediaPagePlaysMusicAnimationAndMovie) {
  SamplePages::Files files;
  std::string error;
  ASSERT_TRUE(SamplePages::Make(files, error)) << error;
  ASSERT_TRUE(SampleMediaPages::Add(files, error)) << error;
  for (const auto& file : files) {
    std::string name = file.first;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
      ASSERT_TRUE(Tessaril::File::CreateDirectory((root_ + "/" + name.substr(0, slash)).c_str(), true));
    }
    WriteFile(name, file.second);
    // The sounds as the unpack of their ".wav" names leaves them.
    if (name.compare(0, 6, "Audio/") == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".ogg") == 0)
      WriteFile(name.substr(0, name.size() - 4) + ".wav", MediaEncoder::EncodeWav(1, 22050, 100));
  }
  for (const char* table : {"PageLocalization.xml", "PageVisuals.xml"}) {
    SymbolTableParser parser(table[4] == 'L' ? static_cast<SymbolTable&>(GetPageLocalization())
                                             : static_cast<SymbolTable&>(GetPageVisuals()),
                             table[4] == 'L' ? "localization" : "metrics", true);
    ASSERT_EQ(0, parser.LoadXMLFromFile((root_ + "/" + table).c_str()).level) << table;
  }
  // The first page links to the media page and stops its music.
  ASSERT_EQ(0, Load("InstallerPage.xml").level);
  Pages::PageWidget* media = Find("MediaPage.xml");
  ASSERT_TRUE(media);
  ASSERT_EQ(1u, Manager().GetSoundCommands().size());
  EXPECT_TRUE(Manager().GetSoundCommands()[0].stop);
  (void)Manager().Tick();
  EXPECT_FALSE(Manager().ActivateWidget(media));
  EXPECT_EQ("MediaPage.xml", Manager().GetCurrentPage());
  ASSERT_EQ(1u, Manager().GetSoundCommands().size());
  const Pages::SoundCommand& music = Manager().GetSoundCommands()[0];
  EXPECT_FALSE(music.stop);
  EXPECT_TRUE(music.loop);
  EXPECT_EQ(80, music.volume);
  EXPECT_EQ(1500, music.fadeinDuration);
  // The animation and the movie are pictures of their own sizes.
  const Pages::PageWidget* spinner = nullptr;
  const Pages::PageWidget* movie = nullptr;
  for (const Pages::PageWidget* w : Widgets()) {
    if (w->position.x == SampleMediaPages::kSpinnerX && w->currentImage) spinner = w;
    if (w->type == Pages::kMovie) movie = w;
  }
  ASSERT_TRUE(spinner && movie && movie->currentImage);
  EXPECT_EQ(SampleMediaPages::kSpinnerSide, spinner->currentImage->GetSize().x);
  EXPECT_EQ(SampleMediaPages::kMovieWidth, movie->currentImage->GetSize().x);
  EXPECT_EQ(SampleMediaPages::kMovieHeight, movie->currentImage->GetSize().y);
  EXPECT_EQ(32, movie->currentImage->GetBitDepth());
  // Back on the first page, its stop names the file the music plays from.
  const ByteString playing = music.file;
  (void)Manager().Tick();
  ASSERT_EQ(0, Load("InstallerPage.xml").level);
  ASSERT_EQ(1u, Manager().GetSoundCommands().size());
  EXPECT_TRUE(Manager().GetSoundCommands()[0].stop);
  EXPECT_EQ(playing, Manager().GetSoundCommands()[0].file);
}

}  // namespace
}  // namespace PagesTest
