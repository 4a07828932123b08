// Page documents: the attribute table as the format reads it, the errors
// and what stays after them, hotkeys, slides, conditional parts, the
// layout of labels and pictures, overlays, and the loads asked for during a
// parse (which wait for its end).
#include "PagesFixture.h"

namespace PagesTest {
namespace {

class PageParserTest : public PagesFixture {};

TEST_F(PageParserTest, AttributesAsTheFormatReadsThem) {
  GetPageVisuals().DefineSymbol("Big", "20");
  WritePage("Attributes.xml",
            "<static_text label=\"C1\" color=\"80FF8000\" fade=\"0.5,1,0,1\" fade_loop=\"TRUE\" size=\"{Big}\"/>\n"
            "<system_button label=\"C2\" command=\"Close\"/>\n"
            "<cancel_install label=\"C3\" redirectAfterInstall=\"true\"/>\n"
            "<cancel_install label=\"C3b\" redirectAfterInstall=\"1\"/>\n"
            "<text_entry label=\"C4\" native_control_size=\"10,20,100,30\"/>\n"
            "<vsync label=\"C5\" clip=\"1,2,3,4\" viewport=\"5,6,7,8\" duration=\"250\"/>\n"
            "<panel label=\"C6\" downloadAlpha=\"0.5\" escape=\"1\" hotkey=\"q\"/>\n"
            "<static_text label=\"C7\" bound_symbol=\"loginError1=hello\"/>\n"
            "<slideshow image=\"Slide.png\" loop_slideshow=\"false\"/>\n");
  WritePng("Slide.png", 4, 4, 1, 2, 3);
  const InstallerStatus status = Load("Attributes.xml");
  EXPECT_EQ(0, status.level) << status.message;
  Pages::PageWidget* c1 = Find("C1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(0xFFFF8000u, c1->color);       // the alpha digits are dropped
  EXPECT_EQ(0xFFFF0000u, c1->colorOver);   // the parser's defaults
  EXPECT_EQ(0xFFFFFFFFu, c1->colorDown);
  EXPECT_EQ(20, c1->size);
  EXPECT_TRUE(c1->fadeLoop);
  EXPECT_EQ(0.5f, c1->fade[0]);
  EXPECT_EQ(1.0f, c1->fade[3]);
  EXPECT_EQ(Pages::kCommandClose, Find("C2")->command);
  EXPECT_FALSE(Find("C3")->redirectAfterInstall);
  EXPECT_TRUE(Find("C3b")->redirectAfterInstall);
  EXPECT_EQ((Rect{20, 10, 49, 109}), Find("C4")->nativeRect);
  EXPECT_EQ((Rect{20, 10, 49, 109}), Find("C4")->bounds);
  EXPECT_EQ((Rect{2, 1, 4, 3}), Find("C5")->clip);       // left, top, right, bottom
  EXPECT_EQ((Rect{5, 6, 7, 8}), Find("C5")->viewport);   // top first
  EXPECT_EQ(250, Find("C5")->duration);
  EXPECT_EQ(127, Find("C6")->downloadAlpha);
  EXPECT_TRUE(Find("C6")->escape);
  EXPECT_EQ('Q', Find("C6")->hotkey);
  EXPECT_EQ("C7", Find("C7")->label);
  EXPECT_EQ("loginError1", Find("C7")->boundSymbol);
  EXPECT_EQ("hello", GetInstallerLocalization().Expand("{loginError1}"));
  ASSERT_TRUE(Manager().GetSlideshow());
  EXPECT_TRUE(Manager().GetSlideshow()->wrapSlideshow);  // by the attribute's presence
  EXPECT_EQ(Find("C3b"), Manager().GetCancelWidget());   // the later one wins the slot
  EXPECT_EQ("Attributes.xml", Manager().GetCurrentPage());
}

TEST_F(PageParserTest, ErrorsAreReportedAndTheRestOfThePageStays) {
  const struct {
    const char* element;
    const char* message;
  } cases[] = {
      {"<static_text label=\"Bad\" align=\"Center\"/>", "Unrecognized alignment type \"Center\"."},
      {"<system_button label=\"Bad\" command=\"shutdown\"/>", "Unknown value for system_button command attribute."},
      {"<static_text label=\"Bad\" colour=\"FF0000\"/>", "Unrecognized attribute \"colour\". (AttributeParser::Parse)"},
      {"<marquee label=\"Bad\"/>", "Unrecognized attribute \"marquee\". (AttributeParser::Parse)"},
      {"<radio_button label=\"Bad\" data=\"lang\"/>", "Radio button \"Bad\" has no option"},
      {"<check_box label=\"Bad\" data=\"/Extras\"/>", "Check box \"Bad\" has no group"},
      {"<slide image=\"Slide.png\"/>", "Slide tags must exist in a slideshow tag."},
      {"<slideshow label=\"Bad\"/>", "Slideshow tag must have an image attribute."},
      {"<launch_app_on_page_load data=\"a\" regpath=\"b\"/>",
       "Both regpath and data attributes are present in launch_app_on_page_load element!"},
      {"<static_text label=\"Bad\"", "XML"},
  };
  WritePng("Slide.png", 4, 4, 1, 2, 3);
  for (const auto& c : cases) {
    WritePage("Errors.xml", std::string("<static_text label=\"Before\"/>\n") + c.element +
                                "\n<static_text label=\"After\"/>\n");
    const InstallerStatus status = Load("Errors.xml");
    EXPECT_EQ(InstallerStatus::kError, status.level) << c.element;
    EXPECT_NE(std::string::npos, std::string(status.message.c_str()).find(c.message))
        << c.element << ": " << status.message.c_str();
    EXPECT_TRUE(Find("Before")) << c.element;
    EXPECT_EQ(nullptr, Find("Bad")) << c.element;  // a failed widget is discarded whole
    if (std::string(c.message) != "XML") {
      EXPECT_TRUE(Find("After")) << c.element;
    }
  }
  EXPECT_TRUE(Manager().GetPendingLaunch().program.empty());
}

TEST_F(PageParserTest, MissingPageLeavesThePageOnScreen) {
  WritePage("First.xml", "<static_text label=\"Kept\"/>\n");
  ASSERT_EQ(0, Load("First.xml").level);
  const InstallerStatus status = Load("Missing.xml");
  EXPECT_EQ(InstallerStatus::kError, status.level);
  EXPECT_TRUE(Find("Kept"));
  EXPECT_EQ("First.xml", Manager().GetCurrentPage());
}

TEST_F(PageParserTest, HotkeysFromTheLabelTheAttributeAndTheirClashes) {
  WritePage("Keys.xml",
            "<page_link label=\"E|xit\" hotkey=\"*\" data=\"one\"/>\n"
            "<page_link label=\"|Quit\" hotkey=\"Z\" data=\"two\"/>\n"
            "<page_link label=\"Ne|xt\" hotkey=\"x\" data=\"three\"/>\n"
            "<page_link label=\"Plain\" data=\"four\"/>\n");
  const InstallerStatus status = Load("Keys.xml");
  EXPECT_EQ('X', Find("one")->hotkey);
  EXPECT_EQ('Z', Find("two")->hotkey);  // created, with the message
  EXPECT_EQ(0, Find("four")->hotkey);
  EXPECT_EQ(InstallerStatus::kError, status.level);
  // The last message of the worst level stays: the clash of the third.
  EXPECT_EQ(
      "Hotkey 'X' used multiple times ('E|xit' and 'Ne|xt'). (InstallerPageParser::CreateWidgetOfType)",
      status.message);
  WritePage("Keys2.xml", "<page_link label=\"|Quit\" hotkey=\"Z\" data=\"two\"/>\n");
  EXPECT_EQ(
      "Inconsistent hotkey for \"|Quit\": labeled as 'Q', XML hotkeyed as 'Z'. "
      "(InstallerPageParser::CreateWidgetOfType)",
      Load("Keys2.xml").message);
  // Esc and letters find their widgets; a lower-case key its capital.
  WritePage("Keys3.xml",
            "<page_link label=\"A\" data=\"a\" escape=\"1\"/>\n<page_link label=\"B\" data=\"b\" escape=\"1\"/>\n"
            "<page_link label=\"|Go\" hotkey=\"*\" data=\"go\"/>\n");
  ASSERT_EQ(0, Load("Keys3.xml").level);
  EXPECT_EQ(Find("a"), Manager().WidgetForKey(27));
  EXPECT_EQ(Find("go"), Manager().WidgetForKey('g'));
  EXPECT_EQ(nullptr, Manager().WidgetForKey('q'));
  EXPECT_EQ(nullptr, Manager().WidgetForKey(0));
}

TEST_F(PageParserTest, SlidesJoinTheOpenSlideshowAndFalseBranchesMakeNothing) {
  WritePng("S0.png", 4, 4, 1, 1, 1);
  WritePng("S1.png", 4, 4, 2, 2, 2);
  WritePng("T1.png", 4, 4, 3, 3, 3);
  WritePage("Slides.xml",
            "<slideshow image=\"S0.png\">\n  <slide image=\"S1.png\" image_text=\"T1.png\"/>\n</slideshow>\n"
            "<if true_condition=\"ShowExtra\">\n  <static_text label=\"Hidden\" align=\"Center\"/>\n"
            "  <set_condition name=\"Extras\"/>\n</if>\n"
            "<if true_condition=\"ShowExtra\"><launch_app_on_page_load data=\"Game.exe\" delay=\"2\"/></if>\n");
  const InstallerStatus status = Load("Slides.xml");
  EXPECT_EQ(0, status.level) << status.message;  // the skipped widget's error is not reported
  const Pages::PageWidget* show = Manager().GetSlideshow();
  ASSERT_TRUE(show);
  ASSERT_EQ(2u, show->slideImages.size());
  EXPECT_EQ(1u, show->slideTexts.size());
  EXPECT_EQ(1u, Manager().GetSlides().size());
  EXPECT_EQ(nullptr, Find("Hidden"));
  EXPECT_FALSE(GetConditions().IsSet("Extras"));
  // launch_app_on_page_load acts in any branch.
  EXPECT_EQ("Game.exe", Manager().GetPendingLaunch().program);
  // After the end of the slideshow a slide has none to join.
  WritePage("Slides2.xml", "<slideshow image=\"S0.png\"></slideshow>\n<slide image=\"S1.png\"/>\n");
  EXPECT_EQ("Slide tags must exist in a slideshow tag.", Load("Slides2.xml").message);
}

TEST_F(PageParserTest, LabelsAndPicturesAreLaidOutByType) {
  WritePng("Button.png", 40, 20, 9, 9, 9);
  WritePng("Box.png", 10, 10, 9, 9, 9);
  // Box font at 16: 8 pixels a character, 16 high; extents add 2.
  WritePage("Layout.xml",
            "<page_link label=\"Go\" image=\"Button.png\" position=\"100,50\" data=\"left\"/>\n"
            "<page_link label=\"Go\" image=\"Button.png\" position=\"100,50\" align=\"center\" data=\"center\"/>\n"
            "<page_link label=\"Go\" image=\"Button.png\" position=\"100,50\" align=\"right\" data=\"right\"/>\n"
            "<radio_button label=\"Opt\" image=\"Box.png\" position=\"10,10\" data=\"g/o\"/>\n"
            "<static_text label=\"Text\" position=\"5,6\" text_offset=\"1,1\" text_depress=\"3,3\"/>\n"
            "<xofn_text label=\"1 of 3\" position=\"200,200\"/>\n"
            "<static_text label=\"Longer than fifty\" maxPixelWidth=\"50\" position=\"0,300\"/>\n");
  ASSERT_EQ(0, Load("Layout.xml").level);
  const struct {
    const char* data;
    Rect bounds;
    int32_t textX, textY, positionX;
  } buttons[] = {
      // label 18 x 18 centred on the 40 x 20 picture: (100 + 20 - 9, 50 + 10 - 9)
      {"left", {50, 100, 70, 140}, 111, 51, 100},
      {"center", {50, 80, 70, 120}, 91, 51, 80},
      {"right", {50, 60, 70, 100}, 71, 51, 60},
  };
  for (const auto& b : buttons) {
    const Pages::PageWidget* w = Find(b.data);
    ASSERT_TRUE(w) << b.data;
    EXPECT_EQ(b.bounds, w->bounds) << b.data;
    EXPECT_EQ(b.textX, w->textOrigin.x) << b.data;
    EXPECT_EQ(b.textY, w->textOrigin.y) << b.data;
    EXPECT_EQ(b.positionX, w->position.x) << b.data;
  }
  // Beside the picture, centred on its height: (10 + 10, 10 + (10 - 18) / 2).
  const Pages::PageWidget* radio = Find("g/o");
  EXPECT_EQ(20, radio->textOrigin.x);
  EXPECT_EQ(6, radio->textOrigin.y);
  EXPECT_EQ((Rect{6, 10, 24, 46}), radio->bounds);
  // No picture: the label at position + offset; the pressed label widens it.
  const Pages::PageWidget* text = Find("Text");
  EXPECT_EQ(6, text->textOrigin.x);
  EXPECT_EQ(7, text->textOrigin.y);
  EXPECT_EQ((Rect{6, 5, 7 + 18 + 3, 6 + 34 + 3}), text->bounds);
  EXPECT_EQ(1, Find("1 of 3")->bounds.Width());
  // Shortened to 50 pixels with the padding: three characters and "...".
  EXPECT_TRUE(Find("Lon..."));
}

TEST_F(PageParserTest, OverlaysJoinAtTheirOffsetWithTheirOwnDefaults) {
  WritePage("Overlay.xml", "<static_text label=\"Inner\" position=\"1,2\"/>\n<overlay page=\"Overlay.xml\"/>\n");
  WritePage("Outer.xml",
            "<page color=\"00FF00\"/>\n<static_text label=\"Outer\"/>\n"
            "<overlay page=\"Overlay.xml\" position=\"100,50\"/>\n");
  const InstallerStatus status = Load("Outer.xml");
  // The overlay that overlays itself ends at the depth limit.
  EXPECT_EQ(InstallerStatus::kError, status.level);
  EXPECT_EQ(0xFF00FF00u, Find("Outer")->color);
  size_t inner = 0;
  for (const Pages::PageWidget* w : Widgets()) {
    if (w->label != "Inner") continue;
    if (inner == 0) {
      EXPECT_EQ(101, w->position.x);
      EXPECT_EQ(52, w->position.y);
      EXPECT_EQ(0xFFFFFF00u, w->color);  // the overlay's own default yellow
    }
    ++inner;
  }
  EXPECT_EQ(size_t(Pages::kMaxOverlayDepth), inner) << status.message;
}

// install_on_page_load with a next page inside an open slideshow: the new
// page is built after this one, and the slides that follow the element
// still join this page's slideshow (under ASan a write into the cleared page
// would show).
TEST_F(PageParserTest, LoadsAskedForDuringTheParseWaitForItsEnd) {
  WritePng("S0.png", 4, 4, 1, 1, 1);
  WritePng("S1.png", 4, 4, 2, 2, 2);
  WritePage("Start.xml",
            "<slideshow image=\"S0.png\">\n"
            "  <install_on_page_load data=\"Full,Extras\" next_page=\"Installing.xml\"/>\n"
            "  <slide image=\"S1.png\"/>\n"
            "  <slide image=\"S1.png\"/>\n"
            "</slideshow>\n"
            "<static_text label=\"After\"/>\n");
  WritePage("Installing.xml", "<static_text label=\"Installing\"/>\n");
  const InstallerStatus status = Load("Start.xml");
  EXPECT_EQ(0, status.level) << status.message;
  EXPECT_EQ("Installing.xml", Manager().GetCurrentPage());
  EXPECT_TRUE(Find("Installing"));
  EXPECT_EQ(nullptr, Find("After"));
  EXPECT_TRUE(Manager().GetSlides().empty());
  ASSERT_EQ(1u, Manager().GetRequestedInstalls().size());
  EXPECT_EQ("Full,Extras", Manager().GetRequestedInstalls()[0]);
  // A next page that fails is reported once the parse ends; the first
  // page stays.
  WritePage("Start2.xml", "<install_on_page_load next_page=\"Nowhere.xml\"/>\n<static_text label=\"Here\"/>\n");
  (void)Load("Start2.xml");
  EXPECT_EQ("Start2.xml", Manager().GetCurrentPage());
  EXPECT_TRUE(Find("Here"));
  ASSERT_EQ(1u, Headless::Controller::Get().reports.size());
}

TEST_F(PageParserTest, PageElementSetsBackdropTitleAndRedirect) {
  WritePng("Back.png", 320, 200, 5, 6, 7);
  WritePage("Next.xml", "<static_text label=\"Next\"/>\n");
  WritePage("Backdrop.xml",
            "<page backdrop=\"Back.png\" title=\"Sample\" redirect=\"Next.xml\"/>\n"
            "<page_redirect_on_page_load page=\"Later.xml\"/>\n"
            "<launch_app_on_page_load data=\"Game.exe\" delay=\"2\" quitdelay=\"5\" quit=\"YES\"/>\n");
  const InstallerStatus status = Load("Backdrop.xml");
  ASSERT_EQ(0, status.level) << status.message;
  EXPECT_EQ(320, Manager().GetPageSize().x);
  EXPECT_EQ(200, Manager().GetPageSize().y);
  ASSERT_FALSE(host_.windowSizes.empty());
  EXPECT_EQ(320, host_.windowSizes.back().x);
  ASSERT_EQ(1u, host_.titles.size());
  EXPECT_EQ("Sample", host_.titles[0]);
  // The element's redirect, as written, replaces the page's resolved one.
  EXPECT_EQ("Later.xml", Manager().GetPendingRedirect());
  EXPECT_EQ(5, Manager().GetPendingLaunch().quitTime);
  EXPECT_TRUE(Manager().GetPendingLaunch().quit);
  // A backdrop that gives no picture makes the page 640 x 480.
  WriteFile("Back.bmp", "BM");
  WritePage("Plain.xml", "<page backdrop=\"Back.bmp\"/>\n<static_text label=\"x\"/>\n");
  ASSERT_EQ(0, Load("Plain.xml").level);
  EXPECT_EQ(640, Manager().GetPageSize().x);
  EXPECT_EQ(480, Manager().GetPageSize().y);
}

TEST_F(PageParserTest, MaskPreloadAndConditionElements) {
  WritePng("Mask.png", 8, 8, 0, 0, 0);
  WriteFile("Early.bin", "early");
  WritePage("Mask.xml",
            "<mask image=\"Mask.png\" hitvalue=\"FF00FF00\" sysmenu_position=\"3,4\" icon_region=\"0,0,15,15\""
            " titlebar_region=\"0,16,23,300\"/>\n"
            "<if true_condition=\"ShowExtra\"><preload file=\"Early.bin\"/><set_one_time_condition name=\"Extras\"/></if>\n"
            "<set_one_time_condition name=\"OptionsChanged\"/>\n"
            "<conditions_reset anything=\"ignored\"/>\n");
  const InstallerStatus status = Load("Mask.xml");
  EXPECT_EQ(0, status.level) << status.message;
  const Pages::WindowRegions* regions = Manager().GetWindowRegions();
  ASSERT_TRUE(regions);
  EXPECT_TRUE(regions->picture);
  EXPECT_EQ(0xFF00FF00u, regions->hitValue);  // 32 bits as written
  EXPECT_EQ(3, regions->sysMenuPosition.x);
  EXPECT_TRUE(Manager().InIconRegion(Point{15, 15}));  // edges inclusive
  EXPECT_FALSE(Manager().InIconRegion(Point{16, 15}));
  EXPECT_TRUE(Manager().InTitleBarRegion(Point{300, 23}));
  EXPECT_FALSE(Manager().InTitleBarRegion(Point{301, 23}));
  EXPECT_FALSE(GetConditions().IsSet("Extras"));
  EXPECT_TRUE(GetConditions().IsSet("OptionsChanged"));
  GetConditions().ClearOneTime();
  // A preload of a file the data lacks fails even in a false branch.
  WritePage("Preload.xml", "<if true_condition=\"ShowExtra\"><preload file=\"Absent.bin\"/></if>\n");
  EXPECT_EQ(InstallerStatus::kError, Load("Preload.xml").level);
  // The next page clears the mask with the page.
  WritePage("Plain.xml", "<static_text label=\"x\"/>\n");
  ASSERT_EQ(0, Load("Plain.xml").level);
  EXPECT_EQ(nullptr, Manager().GetWindowRegions());
  EXPECT_FALSE(Manager().InTitleBarRegion(Point{30, 5}));
}

}  // namespace
}  // namespace PagesTest
