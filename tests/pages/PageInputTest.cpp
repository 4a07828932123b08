// The page's input: the pointer, button and key events the front ends hand
// the page manager, and the one hover and press state they drive (the
// interaction states with their pictures and colours, the hover sound, the
// cursor, the press, a key's activation and the hover after it), under the
// input rules of either platform.
#include "PagesFixture.h"
#include "Tessaril/Sys/Platform.h"

namespace PagesTest {
namespace {

using Pages::InputRules;
using Pages::PageWidget;

#if TESSARIL_OS_WIN32
const char kOwnCursor[] = "cursor_win";
const char kOtherCursor[] = "cursor_mac";
#else
const char kOwnCursor[] = "cursor_mac";
const char kOtherCursor[] = "cursor_win";
#endif

// Where the widgets of the input page are: a corner link at (0, 0), Go and
// Other side by side, and room for the pointer over nothing.
const Point kCorner{2, 2};
const Point kGo{15, 45};
const Point kOther{115, 45};
const Point kNothing{300, 300};

class PageInputTest : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    WritePng("B.png", 40, 20, 10, 10, 10);
    WritePng("BOver.png", 40, 20, 20, 20, 20);
    WritePng("BDown.png", 40, 20, 30, 30, 30);
    WriteFile("Hand.cur", "hand");
    WriteFile("Wrong.cur", "wrong");
    WriteFile("Page.cur", "page");
    const std::string button = " image=\"B.png\" image_over=\"BOver.png\" image_down=\"BDown.png\"";
    WritePage("Input.xml",
              "<page " + std::string(kOwnCursor) + "=\"Page.cur\"/>\n"
              "<page_link label=\"Corner\" data=\"Corner.xml\"" + button + " position=\"0,0\"/>\n"
              "<page_link label=\"Go\" hotkey=\"G\" data=\"Next.xml\"" + button + " position=\"10,40\" " +
                  kOwnCursor + "=\"Hand.cur\" " + kOtherCursor + "=\"Wrong.cur\"/>\n"
              "<page_link label=\"Other\" hotkey=\"O\" data=\"Other.xml\"" + button + " position=\"110,40\"/>\n"
              "<url_link label=\"Site\" hotkey=\"S\" data=\"https://example.invalid/\"" + button +
                  " position=\"210,40\"/>\n");
    // The next page has a link where Other was.
    WritePage("Next.xml", "<page_link label=\"Back\" data=\"Input.xml\"" + button + " position=\"110,40\"/>\n");
    WritePage("Other.xml", "<static_text label=\"Other page\"/>\n");
    WritePage("Corner.xml", "<static_text label=\"Corner page\"/>\n");
    const InstallerStatus loaded = Load("Input.xml");
    ASSERT_EQ(0, loaded.level) << loaded.message.c_str();
  }
  size_t HoverSounds() {
    size_t n = 0;
    for (const std::string& s : Sounds()) n += s == "Audio\\Hover.wav";
    return n;
  }
  Pages::InteractionState StateOf(const char* label) {
    PageWidget* w = Find(label);
    EXPECT_TRUE(w) << label;
    return w ? w->interactionState : Pages::kInteractionNormal;
  }
  static InputRules MacRules() {
    InputRules rules;
    rules.showWaitCursor = false;
    rules.leaveEndsPress = false;
    return rules;
  }
};

TEST_F(PageInputTest, TheHoverFollowsThePointerWithOneSoundPerEntry) {
  Manager().OnPointerMove(kGo);
  EXPECT_EQ(Pages::kInteractionOver, StateOf("Go"));
  EXPECT_EQ(Find("Go")->imageOver, Find("Go")->currentImage);
  EXPECT_EQ(1u, HoverSounds());
  Manager().OnPointerMove(Point{kGo.x + 3, kGo.y + 1});  // within the same widget
  EXPECT_EQ(1u, HoverSounds());
  Manager().OnPointerMove(kOther);
  EXPECT_EQ(Pages::kInteractionNormal, StateOf("Go"));
  EXPECT_EQ(Pages::kInteractionOver, StateOf("Other"));
  EXPECT_EQ(2u, HoverSounds());
  // Leaving hovers nothing, not even the widget at the page's corner.
  Manager().OnPointerLeave();
  EXPECT_EQ(Pages::kNoPointer, Manager().GetPointer());
  for (const char* label : {"Corner", "Go", "Other", "Site"}) EXPECT_EQ(Pages::kInteractionNormal, StateOf(label));
  EXPECT_EQ(2u, HoverSounds());
  Manager().OnPointerMove(kGo);
  EXPECT_EQ(3u, HoverSounds());
}

TEST_F(PageInputTest, APressActsOnlyWhenLetGoOnTheSameWidget) {
  TestSupport::RecordingBridge& bridge = TestSupport::RecordingBridge::Get();
  // Pressed on Go, let go on Other: neither acts.
  Manager().OnButtonDown(kGo);
  EXPECT_EQ(Pages::kInteractionDown, StateOf("Go"));
  EXPECT_EQ(Find("Go")->imageDown, Find("Go")->currentImage);
  EXPECT_EQ(Find("Go"), Manager().GetPressedWidget());
  Manager().OnPointerMove(kOther);  // the button still down
  EXPECT_EQ(Pages::kInteractionNormal, StateOf("Go"));
  EXPECT_EQ(Pages::kInteractionOver, StateOf("Other"));
  Manager().OnPointerMove(kGo);  // back on the pressed widget: shown down again
  EXPECT_EQ(Pages::kInteractionDown, StateOf("Go"));
  Manager().OnPointerMove(kOther);
  Manager().OnButtonUp(kOther);
  EXPECT_EQ("Input.xml", Manager().GetCurrentPage());
  EXPECT_EQ(nullptr, Manager().GetPressedWidget());
  EXPECT_EQ(Pages::kInteractionOver, StateOf("Other"));
  // A second press and release on one widget that stays on its page (the
  // link opens the browser): it acts and is shown hovered, no longer down.
  Manager().OnButtonDown(Point{215, 45});
  Manager().OnButtonUp(Point{215, 45});
  EXPECT_EQ((std::vector<std::string>{"https://example.invalid/"}), host_.urls);
  EXPECT_EQ(nullptr, Manager().GetPressedWidget());
  EXPECT_EQ(Pages::kInteractionOver, StateOf("Site"));
  // On Go it loads Go's page, whose widgets start unpressed.
  Manager().OnButtonDown(kGo);
  Manager().OnButtonUp(kGo);
  EXPECT_EQ("Next.xml", Manager().GetCurrentPage());
  EXPECT_EQ(nullptr, Manager().GetPressedWidget());
  EXPECT_TRUE(bridge.CallsStartingWith("InstallerQuit").empty());
}

// The one rule on which the platforms' presses differ: whether leaving the
// page ends a press.
TEST_F(PageInputTest, LeavingWhilePressedEndsThePressOnlyWhereTheRulesSaySo) {
  struct Case {
    const char* what;
    InputRules rules;
    const char* pageAfter;
  };
  const Case cases[] = {
      {"the window loses the press", InputRules(), "Input.xml"},
      {"the view keeps its press", MacRules(), "Next.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, Load("Input.xml").level);
    Manager().SetInputRules(c.rules);
    Manager().OnButtonDown(kGo);
    Manager().OnPointerLeave();
    EXPECT_EQ(Pages::kInteractionNormal, StateOf("Go"));
    EXPECT_EQ(c.rules.leaveEndsPress ? nullptr : Find("Go"), Manager().GetPressedWidget());
    Manager().OnPointerMove(kGo);
    EXPECT_EQ(c.rules.leaveEndsPress ? Pages::kInteractionOver : Pages::kInteractionDown, StateOf("Go"));
    Manager().OnButtonUp(kGo);
    EXPECT_EQ(c.pageAfter, Manager().GetCurrentPage());
    EXPECT_EQ(nullptr, Manager().GetPressedWidget());
  }
}

TEST_F(PageInputTest, AKeyActsAndTheHoverThenFollowsThePointer) {
  EXPECT_FALSE(Manager().OnKey('q'));  // no widget has it
  EXPECT_FALSE(Manager().OnKey(0));
  // A key whose widget stays on its page: it is shown hovered for the action
  // (with the hover sound), then the hover is the pointer's again (and the
  // pointer's widget sounds again as it is entered anew).
  Manager().OnPointerMove(kOther);
  ASSERT_EQ(1u, HoverSounds());
  EXPECT_TRUE(Manager().OnKey('s'));
  EXPECT_EQ((std::vector<std::string>{"https://example.invalid/"}), host_.urls);
  EXPECT_EQ(3u, HoverSounds());
  EXPECT_EQ(Pages::kInteractionNormal, StateOf("Site"));
  EXPECT_EQ(Pages::kInteractionOver, StateOf("Other"));
  // A key whose widget loads another page: the widget under the pointer on
  // the new page is hovered at once, with its sound.
  EXPECT_TRUE(Manager().OnKey('g'));
  EXPECT_EQ("Next.xml", Manager().GetCurrentPage());
  EXPECT_EQ(Pages::kInteractionOver, StateOf("Back"));
  EXPECT_EQ(4u, HoverSounds());
  // Without a pointer over the page a key hovers nothing after it.
  ASSERT_EQ(0, Load("Input.xml").level);
  Manager().OnPointerLeave();
  EXPECT_TRUE(Manager().OnKey('o'));
  EXPECT_EQ("Other.xml", Manager().GetCurrentPage());
  for (PageWidget* w : Widgets()) EXPECT_EQ(Pages::kInteractionNormal, w->interactionState);
}

TEST_F(PageInputTest, TheSoundButtonTakesNoHoverFromItsKey) {
  WritePage("Sound.xml", "<system_button label=\"Sound\" hotkey=\"M\" command=\"togglesound\" image=\"B.png\" "
                         "image_over=\"BOver.png\" position=\"10,40\"/>\n");
  ASSERT_EQ(0, Load("Sound.xml").level);
  Manager().OnPointerMove(kNothing);
  EXPECT_TRUE(Manager().OnKey('m'));
  EXPECT_EQ(1, host_.toggles);
  EXPECT_EQ(0u, HoverSounds());
  EXPECT_EQ(Pages::kInteractionNormal, StateOf("Sound"));
}

TEST_F(PageInputTest, TheCursorFollowsTheWaitFlagTheWidgetAndThePage) {
  const std::string hand = Find("Go")->cursor.c_str();
  const std::string page = Manager().GetPageCursor().c_str();
  // The platform's own attribute named the cursor, the other's was ignored.
  ASSERT_NE(std::string::npos, hand.rfind("Hand.cur"));
  ASSERT_NE(std::string::npos, page.rfind("Page.cur"));
  struct Case {
    const char* what;
    bool showWaitCursor;  // the rule
    bool waiting;         // the install's flag
    Point at;
    std::string cursor;  // "" the arrow
  };
  const Case cases[] = {
      {"a widget's own cursor", true, false, kGo, hand},
      {"the page's over another widget", true, false, kOther, page},
      {"the page's over nothing", true, false, kNothing, page},
      {"the wait cursor over a widget with one", true, true, kGo, "wait"},
      {"the wait cursor over nothing", true, true, kNothing, "wait"},
      {"no wait cursor to show: the arrow", false, true, kGo, ""},
      {"without the flag the same cursors", false, false, kGo, hand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InputRules rules;
    rules.showWaitCursor = c.showWaitCursor;
    Manager().SetInputRules(rules);
    Manager().SetShowWaitCursor(c.waiting);
    host_.cursors.clear();
    Manager().OnPointerMove(c.at);
    ASSERT_EQ(1u, host_.cursors.size());
    EXPECT_EQ(c.cursor, host_.cursors[0]);
    // Leaving the page leaves the cursor to what the pointer is over now.
    Manager().OnPointerLeave();
    EXPECT_EQ(1u, host_.cursors.size());
  }
  // A key sets the cursor for the pointer it leaves the hover to.
  Manager().SetShowWaitCursor(false);
  Manager().OnPointerMove(kOther);
  host_.cursors.clear();
  EXPECT_TRUE(Manager().OnKey('s'));
  EXPECT_EQ((std::vector<std::string>{page}), host_.cursors);
}

TEST_F(PageInputTest, ADisabledBeginInstallTakesNoHoverPressOrKey) {
  WritePage("Info.xml", "<begin_install label=\"Install\" hotkey=\"I\" image=\"B.png\" "
                        "image_over=\"BOver.png\" image_disabled=\"BDown.png\" position=\"10,40\"/>\n");
  ASSERT_EQ(0, Load("Info.xml").level);
  PageWidget* install = Find("Install");
  ASSERT_TRUE(install);
  // What the page shows while the install folder has no room.
  install->interactionState = Pages::kInteractionDisabled;
  Manager().SetImageState(install, Pages::kImageDisabled);
  Manager().OnPointerMove(kGo);
  Manager().OnButtonDown(kGo);
  EXPECT_EQ(Pages::kInteractionDisabled, install->interactionState);
  EXPECT_EQ(install->imageDisabled, install->currentImage);
  Manager().OnButtonUp(kGo);
  EXPECT_TRUE(Manager().OnKey('i'));
  EXPECT_EQ(Pages::kInteractionDisabled, install->interactionState);
  EXPECT_EQ("Info.xml", Manager().GetCurrentPage());
  EXPECT_TRUE(Sounds().empty());  // neither the hover nor the install's sound
  EXPECT_FALSE(GetInstallerEngine().IsBusy());
}

// Each interaction state with the picture and the colour it draws, reached
// through the events as a user would.
TEST_F(PageInputTest, EveryStateDrawsItsPictureAndColour) {
  WritePng("Sel.png", 40, 20, 40, 40, 40);
  WritePng("SelOver.png", 40, 20, 50, 50, 50);
  WritePng("Off.png", 40, 20, 60, 60, 60);
  const std::string pictures =
      " image=\"B.png\" image_over=\"BOver.png\" image_down=\"BDown.png\" image_selected=\"Sel.png\" "
      "image_selected_over=\"SelOver.png\" image_disabled=\"Off.png\" color=\"010101\" color_over=\"020202\" "
      "color_down=\"030303\"";
  WritePage("States.xml",
            "<check_box label=\"Box\" data=\"grp/Extras\"" + pictures + " position=\"10,40\"/>\n"
            "<radio_button label=\"Radio\" data=\"lang/EN/default\"" + pictures + " position=\"110,40\"/>\n");
  ASSERT_EQ(0, Load("States.xml").level);
  PageWidget* box = Find("Box");
  PageWidget* radio = Find("Radio");
  ASSERT_TRUE(box && radio);
  enum Step { kMoveTo, kPressAt, kReleaseAt, kDisable };
  struct Case {
    const char* what;
    Step step;
    Point at;
    PageWidget* widget;
    Pages::InteractionState state;
    PageImage* PageWidget::*picture;
    uint32_t colour;
  };
  const Case cases[] = {
      {"normal", kMoveTo, kNothing, box, Pages::kInteractionNormal, &PageWidget::image, 0xFF010101u},
      {"over", kMoveTo, kGo, box, Pages::kInteractionOver, &PageWidget::imageOver, 0xFF020202u},
      {"down", kPressAt, kGo, box, Pages::kInteractionDown, &PageWidget::imageDown, 0xFF030303u},
      {"selected-over: checked by the release", kReleaseAt, kGo, box, Pages::kInteractionSelectedOver,
       &PageWidget::imageSelectedOver, 0xFF020202u},
      {"selected-down", kPressAt, kGo, box, Pages::kInteractionSelectedDown, &PageWidget::imageDown, 0xFF030303u},
      {"selected: the pointer gone", kMoveTo, kNothing, box, Pages::kInteractionSelected,
       &PageWidget::imageSelected, 0xFF010101u},
      {"a selected radio button", kMoveTo, kNothing, radio, Pages::kInteractionSelected, &PageWidget::imageSelected,
       0xFF010101u},
      {"disabled stays so under the pointer", kDisable, kGo, box, Pages::kInteractionDisabled,
       &PageWidget::imageDisabled, 0xFF010101u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    switch (c.step) {
      case kMoveTo: Manager().OnPointerMove(c.at); break;
      case kPressAt: Manager().OnButtonDown(c.at); break;
      case kReleaseAt: Manager().OnButtonUp(c.at); break;
      case kDisable:
        Manager().OnPointerLeave();
        box->interactionState = Pages::kInteractionDisabled;
        box->checked = false;
        Manager().SetImageState(box, Pages::kImageDisabled);
        Manager().OnPointerMove(c.at);
        break;
    }
    EXPECT_EQ(c.state, c.widget->interactionState);
    EXPECT_EQ(c.widget->*c.picture, c.widget->currentImage);
    EXPECT_EQ(c.colour, c.widget->currentColor);
  }
}

}  // namespace
}  // namespace PagesTest
