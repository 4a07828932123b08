// The sample product's page set loads without a message, in its own font
// and at its backdrop's size, and its page link leads to the second page.
#include "../../tools/sample/SamplePages.h"
#include "PagesFixture.h"

namespace PagesTest {
namespace {

class PageSampleTest : public PagesFixture {};

TEST_F(PageSampleTest, BothPagesLoadAndLinkUp) {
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
  Manager().TrackMouse(Point{b.left + 5, b.top + 20}, false, true);
  EXPECT_EQ(next->imageOver, next->currentImage);
  EXPECT_FALSE(Manager().ActivateWidget(next));
  EXPECT_EQ("MainPage.xml", Manager().GetCurrentPage());
  EXPECT_TRUE(Find("content/Extras"));
  EXPECT_TRUE(Find("language/English/default")->checked);
}

}  // namespace
}  // namespace PagesTest
