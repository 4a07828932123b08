// A page's files loaded ahead on a thread of their own: the load that
// follows finds its pictures and fonts in the caches and decodes none of
// them again, the conditional blocks' files are left to the parse that
// chooses them, and a file the prefetch cannot have changes nothing the
// load reports.
#include "PagesFixture.h"
#include "Pages/PagePrefetch.h"

#include <algorithm>

namespace PagesTest {
namespace {

class PagePrefetchTest : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    Count();
  }
  /// The decodes and font loads from now on, counted.
  void Count() {
    decodes_ = fontLoads_ = 0;
    Headless::Controller& controller = Headless::Controller::Get();
    controller.imageDecoder = [this](const ByteString& name) {
      ++decodes_;
      return Pages::DecodePageImageFile(name);
    };
    controller.fontLoader = [this](const ByteString& path) {
      ++fontLoads_;
      return Pages::LoadPageFontFile(path);
    };
  }
  InstallerStatus PrefetchAndLoad(const std::string& page) {
    Pages::StartPagePrefetch(page.c_str());
    Pages::FinishPagePrefetch();
    prefetchDecodes_ = decodes_;
    prefetchFontLoads_ = fontLoads_;
    return Load(page);
  }
  int decodes_ = 0;
  int fontLoads_ = 0;
  int prefetchDecodes_ = 0;
  int prefetchFontLoads_ = 0;
};

TEST_F(PagePrefetchTest, TheLoadTakesWhatThePrefetchDecodedAndNothingOfAFalseBranch) {
  WritePng("Back.png", 320, 200, 5, 6, 7);
  WritePng("Button.png", 40, 20, 200, 0, 0);
  WritePng("Over.png", 40, 20, 0, 200, 0);
  WritePng("Extra.png", 40, 20, 0, 0, 200);
  WriteFile("Face.ttf", "not a font");
  GetPageLocalization().DefineSymbol("Backdrop", "Back.png");
  GetPageVisuals().DefineSymbol("Over", "Over.png");
  const std::string button = " image=\"Button.png\" image_over=\"{Over}\"/>\n";
  WritePage("First.xml", "<page backdrop=\"{Backdrop}\" font=\"Face.ttf\"/>\n"
                         "<page_link label=\"A\" data=\"A.xml\"" + button +
                         "<page_link label=\"B\" data=\"B.xml\"" + button +
                         "<exit_button label=\"C\"" + button +
                         "<if true_condition=\"ShowExtra\"><panel image=\"Extra.png\"/></if>\n");
  const InstallerStatus status = PrefetchAndLoad("First.xml");
  ASSERT_EQ(0, status.level) << status.message;
  // The backdrop, and each button's two pictures once per button.
  EXPECT_EQ(7, prefetchDecodes_);
  EXPECT_EQ(1, prefetchFontLoads_);
  EXPECT_EQ(7, decodes_);
  EXPECT_EQ(1, fontLoads_);
  EXPECT_EQ(320, Manager().GetPageSize().x);
  std::vector<const void*> pictures;
  for (const char* label : {"A", "B", "C"}) {
    Pages::PageWidget* widget = Find(label);
    ASSERT_NE(widget, nullptr) << label;
    ASSERT_NE(widget->image, nullptr) << label;
    ASSERT_NE(widget->imageOver, nullptr) << label;
    pictures.push_back(widget->image);
    pictures.push_back(widget->imageOver);
  }
  std::sort(pictures.begin(), pictures.end());
  EXPECT_EQ(pictures.end(), std::adjacent_find(pictures.begin(), pictures.end()));  // one instance each
}

TEST_F(PagePrefetchTest, AFileNoneOfThemHasIsReportedByTheLoadAsWithoutPrefetch) {
  WritePng("Button.png", 40, 20, 200, 0, 0);
  WritePage("Broken.xml", "<page backdrop=\"Absent.png\" font=\"Absent.ttf\"/>\n"
                          "<page_link label=\"A\" data=\"A.xml\" image=\"Button.png\" image_over=\"Gone.png\"/>\n");
  const InstallerStatus plain = Load("Broken.xml");
  const size_t plainWidgets = Widgets().size();
  Reset();
  Count();
  WritePng("Button.png", 40, 20, 200, 0, 0);
  WritePage("Broken.xml", "<page backdrop=\"Absent.png\" font=\"Absent.ttf\"/>\n"
                          "<page_link label=\"A\" data=\"A.xml\" image=\"Button.png\" image_over=\"Gone.png\"/>\n");
  const InstallerStatus prefetched = PrefetchAndLoad("Broken.xml");
  EXPECT_EQ(plain.level, prefetched.level);
  EXPECT_EQ(plain.message, prefetched.message);
  EXPECT_EQ(plain.action.code, prefetched.action.code);
  EXPECT_EQ(1, prefetchDecodes_);  // the one picture there is
  EXPECT_EQ(plainWidgets, Widgets().size());
}

}  // namespace
}  // namespace PagesTest
