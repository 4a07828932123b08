// The page manager: hit tests, hover and press pictures, fades, dirty
// rectangles, the exact pixels of a small page, the tick (vsync, throttled
// labels, page requests) and what the activated widgets do.
#include <thread>

#include "PagesFixture.h"
#include "TestThread.h"

namespace PagesTest {
namespace {

using Pages::PageWidget;

class PageManagerTest : public PagesFixture {
 protected:
  // A widget added by hand at a rectangle, for the rectangle rules.
  PageWidget* AddAt(int32_t type, const Rect& bounds, const char* label = "") {
    PageWidget* w = new PageWidget;
    w->type = type;
    w->bounds = bounds;
    w->label = label;
    Manager().AddWidget(w);
    return w;
  }
  void Paint() {
    const Point size = Manager().GetPageSize();
    Manager().Paint(Rect{0, 0, size.y, size.x});
  }
};

TEST_F(PageManagerTest, HitTestsTakeTheTopmostHittableWidget) {
  PageWidget* under = AddAt(Pages::kPageLink, Rect{0, 0, 50, 50});
  PageWidget* over = AddAt(Pages::kPageLink, Rect{10, 10, 40, 40});
  EXPECT_EQ(over, Manager().WidgetAtPoint(Point{20, 20}));
  EXPECT_EQ(under, Manager().WidgetAtPoint(Point{5, 5}));
  EXPECT_EQ(nullptr, Manager().WidgetAtPoint(Point{50, 50}));  // bottom and right exclusive
  over->opacity = 31;
  EXPECT_EQ(under, Manager().WidgetAtPoint(Point{20, 20}));
  over->opacity = 32;
  EXPECT_EQ(over, Manager().WidgetAtPoint(Point{20, 20}));
  over->type = Pages::kRadioButton;
  over->checked = true;
  EXPECT_EQ(under, Manager().WidgetAtPoint(Point{20, 20}));
  // Kinds that are never hit.
  for (int32_t type : {0, 1, 15, 16, 17, 22, 23, 24, 25, 28, 29, 33, 34, 35, 40}) {
    over->type = type;
    over->checked = false;
    EXPECT_EQ(under, Manager().WidgetAtPoint(Point{20, 20})) << type;
  }
  for (int32_t type : {2, 8, 9, 13, 14, 21, 26, 30, 31, 36, 39, 41}) {
    over->type = type;
    EXPECT_EQ(over, Manager().WidgetAtPoint(Point{20, 20})) << type;
  }
}

TEST_F(PageManagerTest, HoverAndPressSwapPicturesAndColours) {
  WritePng("B.png", 40, 20, 10, 10, 10);
  WritePng("BOver.png", 40, 20, 20, 20, 20);
  WritePng("BDown.png", 40, 20, 30, 30, 30);
  WritePage("Hover.xml",
            "<page_link label=\"Go\" data=\"Next.xml\" image=\"B.png\" image_over=\"BOver.png\" "
            "image_down=\"BDown.png\" position=\"10,10\" color=\"010101\" color_over=\"020202\" color_down=\"030303\"/>\n"
            "<panel label=\"Panel\" position=\"300,300\"/>\n");
  ASSERT_EQ(0, Load("Hover.xml").level);
  PageWidget* go = Find("Next.xml");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->image, go->currentImage);
  Manager().OnPointerMove(Point{15, 15});
  EXPECT_EQ(Pages::kInteractionOver, go->interactionState);
  EXPECT_EQ(go->imageOver, go->currentImage);
  EXPECT_EQ(0xFF020202u, go->currentColor);
  EXPECT_EQ((std::vector<std::string>{"Audio\\Hover.wav"}), Sounds());
  Manager().OnButtonDown(Point{16, 15});
  EXPECT_EQ(Pages::kInteractionDown, go->interactionState);
  EXPECT_EQ(go->imageDown, go->currentImage);
  EXPECT_EQ(0xFF030303u, go->currentColor);
  Manager().OnButtonUp(Point{200, 200});  // let go elsewhere: nothing acts
  EXPECT_EQ(Pages::kInteractionNormal, go->interactionState);
  EXPECT_EQ(go->image, go->currentImage);
  EXPECT_EQ("Hover.xml", Manager().GetCurrentPage());
  EXPECT_EQ(1u, Sounds().size());  // the hover sound only from the normal state
  // A panel is hovered without its sound; while a command runs nothing hovers.
  Manager().OnPointerMove(Point{305, 305});
  EXPECT_EQ(Pages::kInteractionOver, Find("Panel")->interactionState);
  EXPECT_EQ(1u, Sounds().size());
  Manager().BeginCommand();
  Manager().OnPointerMove(Point{15, 15});
  EXPECT_EQ(Pages::kInteractionNormal, go->interactionState);
  EXPECT_TRUE(Manager().ActivateWidget(go));
  EXPECT_EQ("Hover.xml", Manager().GetCurrentPage());
  Manager().EndCommand();
}

TEST_F(PageManagerTest, FadesFollowTheClockAndNeverDivideByZero) {
  PageWidget* w = AddAt(Pages::kPanel, Rect{0, 0, 10, 10});
  w->fade[0] = 0.5f, w->fade[1] = 1.0f, w->fade[2] = 0.0f, w->fade[3] = 1.0f;
  const struct {
    float t;
    int expected;
  } points[] = {{0.0f, 0}, {0.4f, 0}, {0.5f, 0}, {1.0f, 127}, {1.5f, 255}, {7.0f, 255}};
  for (const auto& p : points) EXPECT_EQ(p.expected, Manager().ComputeOpacity(w, p.t)) << p.t;
  w->fadeLoop = true;
  EXPECT_EQ(127, Manager().ComputeOpacity(w, 2.5f));  // starts again every 1.5 s
  EXPECT_EQ(0, Manager().ComputeOpacity(w, 3.1f));
  // The default fade with fade_loop: infinite period, full opacity.
  PageWidget* plain = AddAt(Pages::kPanel, Rect{0, 0, 10, 10});
  plain->fadeLoop = true;
  EXPECT_EQ(255, Manager().ComputeOpacity(plain, 0.0f));
  EXPECT_EQ(255, Manager().ComputeOpacity(plain, 3.0f));
  plain->fade[0] = 0, plain->fade[1] = 0;
  EXPECT_EQ(255, Manager().ComputeOpacity(plain, 3.0f));
  // One core: nothing fades.
  host_.cores = 1;
  Manager().Reset();
  PageWidget* single = AddAt(Pages::kPanel, Rect{0, 0, 10, 10});
  single->fade[0] = 0.5f, single->fade[1] = 1.0f, single->fade[2] = 0.0f;
  EXPECT_EQ(255, Manager().ComputeOpacity(single, 0.6f));
}

TEST_F(PageManagerTest, DirtyRectanglesMergeWhenTheyOverlapOrWasteATenth) {
  const struct {
    Rect a, b;
    size_t count;
  } cases[] = {
      {{0, 0, 10, 10}, {0, 12, 10, 20}, 1},  // waste 20 of 200: exactly a tenth
      {{0, 0, 10, 10}, {0, 15, 10, 25}, 2},
      {{0, 0, 10, 10}, {5, 5, 15, 15}, 1},   // overlap
  };
  for (const auto& c : cases) {
    Manager().Reset();
    AddAt(Pages::kPanel, c.a);
    AddAt(Pages::kPanel, c.b);
    std::vector<Rect> rects;
    Manager().CollectDirtyRects(rects);
    ASSERT_EQ(c.count, rects.size());
    if (c.count == 1) {
      EXPECT_EQ(Pages::UnionRects(c.a, c.b), rects[0]);
    }
    Manager().ClearDirtyFlags();
    Manager().CollectDirtyRects(rects);
    EXPECT_TRUE(rects.empty());
  }
  // Invalidating one widget spreads to those it overlaps, and through them.
  Manager().Reset();
  PageWidget* a = AddAt(Pages::kPanel, Rect{0, 0, 10, 10});
  PageWidget* b = AddAt(Pages::kPanel, Rect{5, 5, 20, 20});
  PageWidget* c = AddAt(Pages::kPanel, Rect{15, 15, 30, 30});
  PageWidget* d = AddAt(Pages::kPanel, Rect{100, 100, 110, 110});
  Manager().ClearDirtyFlags();
  Manager().InvalidateWidget(a);
  EXPECT_TRUE(a->dirty && b->dirty && c->dirty);
  EXPECT_FALSE(d->dirty);
  // A full repaint is the whole page.
  Manager().SetFullRepaint();
  std::vector<Rect> rects;
  Manager().CollectDirtyRects(rects);
  ASSERT_EQ(1u, rects.size());
  EXPECT_EQ((Rect{0, 0, 480, 640}), rects[0]);
}

// A 64 x 32 page: a backdrop, a half-transparent button and a label in
// the box font, every pixel checked against the blend formulas.
TEST_F(PageManagerTest, PaintsTheExactPixelsOfASmallPage) {
  host_.Resize(64, 32);
  WritePng("Back.png", 64, 32, 0x20, 0x40, 0x60);
  Rgba button(16, 8);
  button.Fill(0xFF, 0x00, 0x00, 0xFF);
  for (int32_t x = 8; x < 16; ++x)
    for (int32_t y = 0; y < 8; ++y) button.Set(x, y, 0x00, 0x00, 0xFF, 0x00);  // right half transparent
  WriteFile("Button.png", EncodePng(button));
  WritePage("Small.xml",
            "<page backdrop=\"Back.png\"/>\n"
            "<panel image=\"Button.png\" position=\"4,4\"/>\n"
            "<static_text label=\"AB\" size=\"8\" position=\"30,10\" color=\"00FF00\"/>\n");
  ASSERT_EQ(0, Load("Small.xml").level);
  ASSERT_EQ(64, Manager().GetPageSize().x);
  Paint();
  const uint32_t back = 0x00204060u;
  std::vector<uint32_t> expected(64 * 32, back);
  for (int32_t y = 4; y < 12; ++y)
    for (int32_t x = 4; x < 12; ++x) expected[size_t(y) * 64 + x] = 0x00FF0000u;
  // Box font at 8: 4 x 8 cells, columns 0..2 covered; shadow at +2 in black.
  auto at = [&](int32_t x, int32_t y) -> uint32_t& { return expected[size_t(y) * 64 + x]; };
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x)
      if (x % 4 != 3) at(30 + 2 + x, 10 + 2 + y) = 0;
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x)
      if (x % 4 != 3) at(30 + x, 10 + y) = 0x0000FF00u;
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(expected[size_t(y) * 64 + x], host_.At(x, y)) << x << "," << y;
  ASSERT_EQ(1u, host_.blits.size());
  EXPECT_EQ((Rect{0, 0, 32, 64}), host_.blits[0]);
  // A repaint of part of the page changes only that part.
  host_.pixels.assign(host_.pixels.size(), 0x00ABCDEFu);
  Manager().Paint(Rect{0, 0, 8, 8});
  EXPECT_EQ(back, host_.At(0, 0));
  EXPECT_EQ(0x00FF0000u, host_.At(7, 7));
  EXPECT_EQ(0x00ABCDEFu, host_.At(8, 8));
  EXPECT_EQ(0x00ABCDEFu, host_.At(11, 11));
}

// A hover whose picture is wider than the normal one, on centred and
// right-aligned buttons: repainting only the dirty rectangles must leave
// the same pixels as repainting the whole page.
TEST_F(PageManagerTest, DirtyRepaintsMatchAFullRepaint) {
  host_.Resize(200, 100);
  WritePng("Back.png", 200, 100, 0x30, 0x30, 0x30);
  WritePng("B.png", 40, 20, 0x00, 0x00, 0xFF);
  WritePng("BOver.png", 60, 24, 0xFF, 0x00, 0x00);
  WritePng("BDown.png", 40, 20, 0x00, 0xFF, 0x00);
  WritePage("Aligned.xml",
            "<page backdrop=\"Back.png\"/>\n"
            "<page_link data=\"center\" image=\"B.png\" image_over=\"BOver.png\" image_down=\"BDown.png\" position=\"100,10\" align=\"center\"/>\n"
            "<page_link data=\"right\" image=\"B.png\" image_over=\"BOver.png\" position=\"190,60\" align=\"right\"/>\n");
  ASSERT_EQ(0, Load("Aligned.xml").level);
  std::vector<Rect> rects;
  // What the window does: collect, clear, paint each rectangle.
  auto repaintDirty = [&] {
    Manager().CollectDirtyRects(rects);
    Manager().ClearDirtyFlags();
    for (const Rect& r : rects) Manager().Paint(r);
  };
  repaintDirty();
  // The whole of each button is hit where it is drawn.
  EXPECT_EQ(Find("center"), Manager().WidgetAtPoint(Point{115, 15}));
  EXPECT_EQ(Find("right"), Manager().WidgetAtPoint(Point{185, 65}));
  // A press straight from the normal state (same size), let go outside,
  // then hovers.
  const Point steps[] = {Point{115, 15}, Point{5, 5}, Point{115, 15}, Point{5, 5}, Point{185, 65}, Point{5, 5}};
  for (const Point& p : steps) {
    if (&p == steps)
      Manager().OnButtonDown(p);
    else if (Manager().GetPressedWidget())
      Manager().OnButtonUp(p);
    else
      Manager().OnPointerMove(p);
    repaintDirty();
    const std::vector<uint32_t> partial = host_.pixels;
    Paint();
    EXPECT_TRUE(partial == host_.pixels) << "after the mouse at " << p.x << "," << p.y;
  }
  // The hovered centred button keeps its centre.
  Manager().OnPointerMove(Point{115, 15});
  const PageWidget* centred = Find("center");
  EXPECT_EQ(100, (centred->bounds.left + centred->bounds.right) / 2);
}

TEST_F(PageManagerTest, VsyncWithoutDurationStandsAtItsStart) {
  WritePng("Dot.png", 4, 4, 255, 255, 255);
  WritePage("Vsync.xml",
            "<vsync image=\"Dot.png\" start_position=\"3,5\" end_position=\"30,5\" viewport=\"0,0,480,640\"/>\n"
            "<vsync image=\"Dot.png\" start_position=\"0,50\" end_position=\"100,50\" duration=\"1000\" "
            "viewport=\"0,0,480,640\" label=\"moving\"/>\n");
  ASSERT_EQ(0, Load("Vsync.xml").level);
  const std::vector<PageWidget*>& widgets = Widgets();
  ASSERT_EQ(2u, widgets.size());
  for (uint32_t step = 0; step < 3; ++step) {
    clock_.now += 250;
    Paint();
    EXPECT_EQ(3, widgets[0]->position.x);
  }
  // 750 ms into a 1000 ms travel of 100 pixels.
  EXPECT_EQ(75, widgets[1]->position.x);
}

TEST_F(PageManagerTest, TheLastThrottledLabelIsShown) {
  WritePage("Progress.xml", "<progress_text label=\"\" position=\"10,10\"/>\n");
  ASSERT_EQ(0, Load("Progress.xml").level);
  PageWidget* text = Manager().GetSlot(Pages::PageManager::kSlotProgressText);
  ASSERT_TRUE(text);
  Manager().SetWidgetText(text, "Installing a", "", false);
  EXPECT_EQ("Installing a", text->label);
  clock_.now += 50;
  Manager().SetWidgetText(text, "Installing b", "", false);
  clock_.now += 10;
  GetInstallerLocalization().DefineSymbol("InstallSuccessful", "Done.");
  Manager().SetWidgetText(text, "", "{InstallSuccessful}", false);
  EXPECT_EQ("Installing a", text->label);  // held back
  (void)Manager().Tick();
  EXPECT_EQ("Installing a", text->label);  // still within 100 ms
  clock_.now += 40;
  (void)Manager().Tick();
  EXPECT_EQ("Done.", text->label);
  // A forced change is never held.
  Manager().SetWidgetText(text, "Now", "", true);
  EXPECT_EQ("Now", text->label);
}

// The window asks for a repaint only when PaintDue says so, and a paint it
// cannot skip (an uncovered part) must know whether Paint would draw: the
// two must agree at every point of the frame interval.
TEST_F(PageManagerTest, PaintDueTellsWhetherAPaintDraws) {
  host_.Resize(64, 32);
  WritePng("Back.png", 64, 32, 0x20, 0x40, 0x60);
  WritePage("Small.xml", "<page backdrop=\"Back.png\"/>\n");
  ASSERT_EQ(0, Load("Small.xml").level);
  const uint32_t interval = Manager().FrameInterval();
  struct Case {
    const char* what;
    bool installing;
    uint32_t after;  // milliseconds since the last paint
    bool draws;
  };
  const Case cases[] = {
      {"not installing: at once", false, 0, true},
      {"installing: at once", true, 0, false},
      {"installing: a millisecond short of the frame", true, interval - 1, false},
      {"installing: the frame has come", true, interval, true},
      {"installing: long after", true, 10 * interval, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GetInstallerEngine().SetInstalling(true);
    clock_.now += 1000;
    Paint();  // a frame drawn now
    GetInstallerEngine().SetInstalling(c.installing);
    clock_.now += c.after;
    const bool due = Manager().PaintDue();
    host_.blits.clear();
    Paint();
    EXPECT_EQ(c.draws, due);
    EXPECT_EQ(c.draws, !host_.blits.empty());
  }
  GetInstallerEngine().SetInstalling(false);
}

TEST_F(PageManagerTest, TickLoadsTheRedirectAndServesPageRequests) {
  WritePage("One.xml", "<page_redirect_on_page_load page=\"Two.xml\"/>\n");
  WritePage("Two.xml", "<static_text label=\"Two\"/>\n");
  WritePage("Three.xml", "<static_text label=\"Three\"/>\n");
  ASSERT_EQ(0, Load("One.xml").level);
  EXPECT_FALSE(Manager().Tick());
  EXPECT_EQ("Two.xml", Manager().GetCurrentPage());
  // A worker's request is served by the next tick, which signals its event.
  Tessaril::Lock::Event done;
  Tessaril::Lock::EventCreate(&done);
  std::thread worker([&] { ASSERT_TRUE(Manager().QueuePageRequest("Three.xml", &done)); });
  worker.join();
  EXPECT_FALSE(Manager().Tick());
  EXPECT_EQ("Three.xml", Manager().GetCurrentPage());
  EXPECT_TRUE(Tessaril::Lock::EventWait(&done, 0));
  // After the release a request is refused and its waiter let go at once.
  (void)Manager().ProcessPageRequests(true);
  EXPECT_FALSE(Manager().QueuePageRequest("Two.xml", &done));
  EXPECT_TRUE(Tessaril::Lock::EventWait(&done, 0));
  EXPECT_EQ("Three.xml", Manager().GetCurrentPage());
  Tessaril::Lock::EventClose(&done);
}

TEST_F(PageManagerTest, PageLinksLoadTheirPageAndFailuresFallBack) {
  WritePage("InstallerPage.xml",
            "<page_link label=\"Next\" data=\"Second.xml\" position=\"0,0\"/>\n"
            "<page_link label=\"Broken\" data=\"Broken.xml\" position=\"0,100\"/>\n");
  WritePage("Second.xml", "<static_text label=\"Second\"/>\n");
  WriteFile("Broken.xml", "<page><static_text label=\"x\"</page>");
  ASSERT_EQ(0, Load("InstallerPage.xml").level);
  EXPECT_FALSE(Manager().ActivateWidget(Manager().WidgetAtPoint(Point{2, 2})));
  EXPECT_EQ("Second.xml", Manager().GetCurrentPage());
  EXPECT_EQ((std::vector<std::string>{"Audio\\PageLink.wav"}), Sounds());
  ASSERT_EQ(0, Load("InstallerPage.xml").level);
  EXPECT_FALSE(Manager().ActivateWidget(Manager().WidgetAtPoint(Point{2, 102})));
  // Reported, then the first page again.
  ASSERT_EQ(1u, Headless::Controller::Get().reports.size());
  EXPECT_EQ("InstallerPage.xml", Manager().GetCurrentPage());
  // During an install the flow is cancelled instead.
  GetInstallerEngine().SetBusy(true);
  EXPECT_FALSE(Manager().ActivateWidget(Manager().WidgetAtPoint(Point{2, 102})));
  EXPECT_TRUE(GetInstallerEngine().IsCancelRequested());
}

TEST_F(PageManagerTest, UrlLinksOpenTheBrowserOrWarn) {
  GetInstallerLocalization().DefineSymbol("CouldntOpenURL%s", "Couldn't open %s.");
  WritePage("Links.xml", "<url_link label=\"Site\" data=\"https://example.invalid/\"/>\n");
  ASSERT_EQ(0, Load("Links.xml").level);
  EXPECT_TRUE(Manager().ActivateWidget(Find("Site")));
  EXPECT_EQ((std::vector<std::string>{"https://example.invalid/"}), host_.urls);
  EXPECT_EQ((std::vector<std::string>{"Audio\\ExternalLink.wav"}), Sounds());
  host_.urlOpens = false;
  EXPECT_TRUE(Manager().ActivateWidget(Find("Site")));
  ASSERT_EQ(1u, Headless::Controller::Get().reports.size());
  ASSERT_EQ(1u, Headless::Controller::Get().reports[0].messages.size());
  EXPECT_EQ("Couldn't open https://example.invalid/.", Headless::Controller::Get().reports[0].messages[0]);
}

TEST_F(PageManagerTest, RadioButtonsKeepOneOptionPerGroup) {
  WritePng("R.png", 10, 10, 1, 1, 1);
  WritePng("RSel.png", 10, 10, 2, 2, 2);
  WritePage("Radio.xml",
            "<radio_button label=\"DE\" data=\"lang/DE/default\" image=\"R.png\" image_selected=\"RSel.png\" "
            "position=\"0,0\"/>\n"
            "<radio_button label=\"EN\" data=\"LANG/EN\" image=\"R.png\" image_selected=\"RSel.png\" "
            "position=\"0,50\"/>\n");
  ASSERT_EQ(0, Load("Radio.xml").level);
  PageWidget* de = Find("lang/DE/default");
  PageWidget* en = Find("LANG/EN");
  EXPECT_TRUE(de->checked);  // the parser's default selection
  EXPECT_FALSE(en->checked);
  EXPECT_TRUE(Manager().ActivateWidget(en));
  EXPECT_EQ("EN", Manager().GetRadioSelection("Lang"));  // groups ignore case
  EXPECT_FALSE(de->checked);
  EXPECT_TRUE(en->checked);
  EXPECT_EQ(de->image, de->currentImage);
  EXPECT_EQ(en->imageSelected, en->currentImage);
  // A checked radio button is not hit.
  EXPECT_EQ(nullptr, Manager().WidgetAtPoint(Point{2, 52}));
}

TEST_F(PageManagerTest, CheckBoxesToggleTheirConditions) {
  WritePng("C.png", 10, 10, 1, 1, 1);
  WritePng("CSel.png", 10, 10, 2, 2, 2);
  WritePage("Check.xml", "<check_box label=\"Extras\" data=\"grp/Extras\" image=\"C.png\" image_selected=\"CSel.png\"/>\n");
  ASSERT_EQ(0, Load("Check.xml").level);
  PageWidget* box = Find("grp/Extras");
  EXPECT_TRUE(Manager().ActivateWidget(box));
  EXPECT_TRUE(box->checked);
  EXPECT_EQ(box->imageSelected, box->currentImage);
  EXPECT_TRUE(GetConditions().IsSet("Extras"));
  EXPECT_TRUE(GetConditions().IsSet("ExtrasHasChanged"));
  EXPECT_TRUE(GetConditions().IsSet("OptionsChanged"));
  GetConditions().Set("ExtrasHasChanged", false);
  EXPECT_TRUE(Manager().ActivateWidget(box));
  EXPECT_FALSE(box->checked);
  EXPECT_FALSE(GetConditions().IsSet("Extras"));
  EXPECT_TRUE(GetConditions().IsSet("ExtrasHasChanged"));
  // A page built while the condition holds shows the box checked.
  GetConditions().Set("Extras", true);
  ASSERT_EQ(0, Load("Check.xml").level);
  EXPECT_TRUE(Find("grp/Extras")->checked);
  EXPECT_EQ(Pages::kImageSelected, Find("grp/Extras")->imageState);
}

TEST_F(PageManagerTest, SystemExitAndCancelButtons) {
  TestSupport::RecordingBridge& bridge = TestSupport::RecordingBridge::Get();
  Headless::Controller& controller = Headless::Controller::Get();
  WritePage("Buttons.xml",
            "<system_button label=\"Min\" command=\"minimize\"/>\n"
            "<system_button label=\"Close\" command=\"close\"/>\n"
            "<system_button label=\"Sound\" command=\"togglesound\"/>\n"
            "<exit_button label=\"Exit\"/>\n"
            "<cancel_install label=\"Cancel\"/>\n");
  ASSERT_EQ(0, Load("Buttons.xml").level);
  EXPECT_TRUE(Manager().ActivateWidget(Find("Min")));
  EXPECT_EQ(1, host_.minimizes);
  EXPECT_TRUE(Manager().ActivateWidget(Find("Sound")));
  EXPECT_EQ(1, host_.toggles);
  EXPECT_TRUE(Manager().ActivateWidget(Find("Exit")));
  EXPECT_EQ(1u, bridge.CallsStartingWith("InstallerQuit").size());
  // Close outside an install quits at once.
  EXPECT_TRUE(Manager().ActivateWidget(Find("Close")));
  EXPECT_EQ(2u, bridge.CallsStartingWith("InstallerQuit").size());
  EXPECT_TRUE(controller.reports.empty());
  // During an install it asks; "Resume" keeps it running.
  GetInstallerEngine().SetBusy(true);
  controller.reportAnswer = 2;
  EXPECT_TRUE(Manager().ActivateWidget(Find("Close")));
  ASSERT_EQ(1u, controller.reports.size());
  EXPECT_EQ(2u, bridge.CallsStartingWith("InstallerQuit").size());
  EXPECT_FALSE(GetInstallerEngine().IsCancelRequested());
  GetInstallerEngine().SetBusy(false);
  // Cancel outside an install: asked, and "Stop" cancels and quits.
  controller.reportAnswer = 1;
  EXPECT_TRUE(Manager().ActivateWidget(Find("Cancel")));
  EXPECT_EQ(2u, controller.reports.size());
  EXPECT_TRUE(GetInstallerEngine().IsCancelRequested());
  EXPECT_EQ(3u, bridge.CallsStartingWith("InstallerQuit").size());
  // Once a cancel is requested the button does nothing more.
  EXPECT_TRUE(Manager().ActivateWidget(Find("Cancel")));
  EXPECT_EQ(2u, controller.reports.size());
}

TEST_F(PageManagerTest, FolderAndLicenceWidgetsGiveThePageBackWhateverTheAnswer) {
  TestSupport::RecordingBridge& bridge = TestSupport::RecordingBridge::Get();
  WritePage("Choose.xml",
            "<choose_folder label=\"Folder\" next_page=\"After.xml\" position=\"0,0\"/>\n"
            "<show_eula2 label=\"Licence\" next_page=\"After.xml\" position=\"0,100\"/>\n"
            "<page_link label=\"Link\" data=\"Other.xml\" position=\"0,200\"/>\n");
  WritePage("After.xml", "<static_text label=\"After\"/>\n");
  WritePage("Other.xml", "<static_text label=\"Other\"/>\n");
  WriteFile("EULA.html", "<html><body>Terms</body></html>");
  const std::string folder = ToWindowsPath(ByteString((root_ + "/Game/").c_str())).c_str();
  struct Case {
    const char* widget;
    const char* pathAnswer;  // the folder chooser's answer (null: cancelled)
    int32_t licenceButton;   // 1 Agree, 2 Disagree
    const char* pageAfter;
  };
  const Case cases[] = {
      {"Folder", nullptr, 1, "Choose.xml"},
      {"Folder", folder.c_str(), 1, "After.xml"},
      {"Licence", nullptr, 2, "Choose.xml"},
      {"Licence", nullptr, 1, "After.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.widget) + " -> " + c.pageAfter);
    GetInstallerEngine().Reset();
    bridge.pathAnswerGiven = true;
    bridge.pathAnswer = c.pathAnswer;
    bridge.textSheetButton = c.licenceButton;
    ASSERT_EQ(0, Load("Choose.xml").level);
    EXPECT_FALSE(Manager().ActivateWidget(Find(c.widget)));
    EXPECT_EQ(c.pageAfter, Manager().GetCurrentPage());
    // The dialog's command has ended: the page takes clicks again, and a
    // closed chooser leaves no cancel behind for the next install.
    EXPECT_EQ(0, Manager().GetCommandsRunning());
    EXPECT_FALSE(GetInstallerEngine().IsCancelRequested());
    EXPECT_EQ("", Manager().GetPageAfterDialog());
    if (Manager().GetCurrentPage() == "Choose.xml") {
      EXPECT_FALSE(Manager().ActivateWidget(Find("Link")));
      EXPECT_EQ("Other.xml", Manager().GetCurrentPage());
    }
  }
  // A second end of the same command (a refused folder ends it too) does
  // not push the count below zero.
  Manager().BeginDialogCommand();
  Manager().EndDialogCommand();
  Manager().EndDialogCommand();
  EXPECT_EQ(0, Manager().GetCommandsRunning());
}

TEST_F(PageManagerTest, PageEnterStepsOfTheInstallPages) {
  WritePage("MainPage.xml", "<static_text label=\"Main\"/>\n");
  WritePage("Installed.xml", "<static_text label=\"Installed\"/>\n");
  // The options page starts a fresh run.
  GetInstallerEngine().MarkCancelRequested();
  GetConditions().Set("OptionsChanged", false);
  ASSERT_EQ(0, Load("MainPage.xml").level);
  EXPECT_FALSE(GetInstallerEngine().IsCancelRequested());
  EXPECT_TRUE(GetConditions().IsSet("OptionsChanged"));
  // The installed page shows the previous install's folder in '\\' form.
  GetSymbols().DefineSymbol("OriginalInstallPath", "C:/Games/Old Game/");
  ASSERT_EQ(0, Load("Installed.xml").level);
  EXPECT_EQ("C:\\Games\\Old Game\\", GetPageLocalization().Expand("{OriginalInstallPath}"));
  GetSymbols().DefineSymbol("OriginalInstallPath", "");
}

}  // namespace
}  // namespace PagesTest
