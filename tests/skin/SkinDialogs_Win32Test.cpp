// The skinned error and progress dialogs with their switch forced on, on
// windows laid out as the dialog templates have them, over the sample skin
// set in an open folder archive: sizes and shapes, the caption buttons and
// what they send, the layout's places, the picture buttons by label, and
// the detach that gives everything back.
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "SkinSampleSet.h"
#include "SkinWin32/SkinDialogs.h"
#include "Tessaril/Kavex/ZFileApi.h"

using namespace Tessaril::Skin;

namespace {

std::vector<UINT> g_closes;   // WM_CLOSE seen by the dialogs' own procedure
std::vector<WPARAM> g_system; // WM_SYSCOMMAND requests seen there

LRESULT CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    g_closes.push_back(message);
    return 0;  // the test destroys the window itself
  }
  if (message == WM_SYSCOMMAND) {
    g_system.push_back(wParam & 0xFFF0);
    if ((wParam & 0xFFF0) == SC_MINIMIZE) return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeDialog() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW c{};
    c.lpfnWndProc = DialogProc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"SkinTestDialog";
    RegisterClassW(&c);
    registered = true;
  }
  HWND window = CreateWindowExW(0, L"SkinTestDialog", L"Installing", WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 520,
                                420, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  EXPECT_NE(nullptr, window) << "no window: the Wine prefix has no display driver";
  return window;
}

HWND Child(HWND parent, const wchar_t* cls, int id, const wchar_t* text, int x, int y, int w, int h, DWORD style = 0) {
  return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

RECT PlaceOf(HWND dialog, int id) {
  RECT r{};
  HWND control = GetDlgItem(dialog, id);
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The control's own visibility (the dialogs here are never shown).
bool Shown(HWND dialog, int id) { return (GetWindowLongPtrW(GetDlgItem(dialog, id), GWL_STYLE) & WS_VISIBLE) != 0; }

SIZE ClientSize(HWND window) {
  RECT r;
  GetClientRect(window, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace

class SkinDialogsTest : public TestSupport::ScratchFolderTest {
 protected:
  SkinDialogsTest() : ScratchFolderTest("SkinDialogs") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("enUS").c_str(), false));
    for (const SkinTest::SamplePicture& p : SkinTest::SampleSkinPictures())
      ASSERT_TRUE(TestSupport::WriteBytes(Path("enUS/" + p.name), SkinTest::EncodeSamplePicture(p))) << p.name;
    ASSERT_TRUE(ZFileOpenFolderArchive(folder_.c_str(), 0, 0, &archive_));
    SkinnedDialogsEnabled = 1;  // the test build's switch
    g_closes.clear();
    g_system.clear();
  }
  void TearDown() override {
    SkinnedDialogsEnabled = 0;
    EXPECT_TRUE(ZFileCloseArchive(archive_));
    ScratchFolderTest::TearDown();
  }
  HZArchive archive_;
};

TEST_F(SkinDialogsTest, ProgressDialog) {
  HWND dialog = MakeDialog();
  ASSERT_NE(nullptr, dialog);
  Child(dialog, L"STATIC", 1067, L"", 7, 7, 329, 192, SS_BLACKFRAME);
  Child(dialog, PROGRESS_CLASSW, 1022, L"", 7, 221, 245, 12);
  Child(dialog, L"STATIC", 1024, L"", 7, 205, 260, 8);
  Child(dialog, L"BUTTON", 1004, L"Cancel", 260, 253, 76, 14);
  const LONG_PTR own = GetWindowLongPtrW(dialog, GWLP_WNDPROC);
  const uint64_t loads = SkinFileLoader::LoadCount();

  ASSERT_TRUE(AttachProgressDialogSkin(dialog, false));
  CProgressDlg& skin = GetDialogSkins().progress;
  EXPECT_TRUE(DialogSkinsMade());
  EXPECT_GT(SkinFileLoader::LoadCount(), loads);
  // Borderless, the background's size and shape.
  EXPECT_FALSE(GetWindowLongPtrW(dialog, GWL_STYLE) & WS_CAPTION);
  EXPECT_TRUE(GetWindowLongPtrW(dialog, GWL_STYLE) & WS_MINIMIZEBOX);
  SIZE client = ClientSize(dialog);
  EXPECT_EQ(530, client.cx);
  EXPECT_EQ(400, client.cy);
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  ASSERT_NE(ERROR, GetWindowRgn(dialog, region));
  EXPECT_FALSE(PtInRegion(region, 0, 0));
  EXPECT_FALSE(PtInRegion(region, 529, 1));
  EXPECT_TRUE(PtInRegion(region, 265, 200));
  EXPECT_TRUE(PtInRegion(region, 0, 399));  // square bottom corners
  DeleteObject(region);
  // Close and Minimize caption buttons, at their places.
  ASSERT_NE(nullptr, GetDlgItem(dialog, 0xFF));
  ASSERT_NE(nullptr, GetDlgItem(dialog, 0xFE));
  EXPECT_EQ((RECT{503, 4, 524, 23}).left, PlaceOf(dialog, 0xFF).left);
  EXPECT_EQ(4, PlaceOf(dialog, 0xFF).top);
  EXPECT_EQ(21, PlaceOf(dialog, 0xFF).right - PlaceOf(dialog, 0xFF).left);
  EXPECT_EQ(480, PlaceOf(dialog, 0xFE).left);
  // The layout: the HTML host hidden, the bar, the status line and the button.
  EXPECT_FALSE(Shown(dialog, 1067));
  struct Place { int id; RECT rect; } places[] = {
      {1022, {9, 315, 9 + 511, 315 + 40}}, {1024, {30, 359, 30 + 356, 359 + 19}}, {1004, {399, 352, 399 + 111, 352 + 33}},
  };
  for (const Place& p : places) {
    RECT r = PlaceOf(dialog, p.id);
    EXPECT_TRUE(EqualRect(&p.rect, &r)) << p.id << ": " << r.left << "," << r.top << " " << r.right << "," << r.bottom;
  }
  // The bar answers the progress messages with its picture's edge.
  HWND bar = GetDlgItem(dialog, 1022);
  EXPECT_EQ(10000, SendMessageW(bar, PBM_GETRANGE, 0, 0));
  auto* barSkin = dynamic_cast<CKXProgressBar*>(skin.Layout().FindControl(1022));
  ASSERT_NE(nullptr, barSkin);
  struct Step { int position, edge; } steps[] = {{0, 12}, {5000, 12 + 487 / 2}, {10000, 499}};
  for (const Step& s : steps) {
    SendMessageW(bar, PBM_SETPOS, WPARAM(s.position), 0);
    EXPECT_EQ(s.edge, barSkin->FillEdge());
  }
  // The status line takes its texts through the skin.
  EXPECT_TRUE(SetWindowTextW(GetDlgItem(dialog, 1024), L"Copying files"));
  auto* status = dynamic_cast<CKXStatic*>(skin.Layout().FindControl(1024));
  ASSERT_NE(nullptr, status);
  EXPECT_EQ(COLORREF(0xC8C8C8), status->TextColour());
  EXPECT_EQ(UINT(DT_VCENTER), status->ExtraFormat());
  // The button: Cancel pictures, then OK.
  auto* button = dynamic_cast<CKXBmpButton*>(skin.Layout().FindControl(1004));
  ASSERT_NE(nullptr, button);
  EXPECT_EQ(skin.Pictures().GetImage("btn_cancel_off.png"), button->NormalBitmap());
  EXPECT_TRUE(SetProgressDialogSkinOk());
  EXPECT_EQ(skin.Pictures().GetImage("btn_ok_off.png"), button->NormalBitmap());
  EXPECT_EQ(skin.Pictures().GetImage("btn_ok_disabled.png"), button->DisabledBitmap());
  // The caption buttons reach the dialog's own procedure as system commands.
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(0xFF, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, 0xFF)));
  EXPECT_EQ(std::vector<UINT>({WM_CLOSE}), g_closes);
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(0xFE, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, 0xFE)));
  EXPECT_EQ(std::vector<WPARAM>({SC_CLOSE, SC_MINIMIZE}), g_system);
  // A press in the caption band starts a window drag; below it nothing.
  MSG msg;
  while (PeekMessageW(&msg, dialog, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_REMOVE)) {}
  SendMessageW(dialog, WM_LBUTTONDOWN, 0, MAKELPARAM(100, 10));
  ASSERT_TRUE(PeekMessageW(&msg, dialog, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_REMOVE));
  EXPECT_EQ(WPARAM(HTCAPTION), msg.wParam);
  SendMessageW(dialog, WM_LBUTTONDOWN, 0, MAKELPARAM(100, 100));
  EXPECT_FALSE(PeekMessageW(&msg, dialog, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_REMOVE));
  // A draw request of the button goes to it and on to the dialog's own procedure.
  DRAWITEMSTRUCT item{};
  item.CtlType = ODT_BUTTON;
  item.CtlID = 1004;
  item.hwndItem = GetDlgItem(dialog, 1004);
  EXPECT_EQ(0, SendMessageW(dialog, WM_DRAWITEM, 1004, reinterpret_cast<LPARAM>(&item)));

  // Detaching gives everything back and empties the picture cache.
  EXPECT_TRUE(DetachProgressDialogSkin());
  EXPECT_EQ(own, GetWindowLongPtrW(dialog, GWLP_WNDPROC));
  EXPECT_EQ(nullptr, GetDlgItem(dialog, 0xFF));
  EXPECT_EQ(nullptr, GetDlgItem(dialog, 0xFE));
  EXPECT_EQ(0u, skin.Pictures().Count());
  DestroyWindow(dialog);

  // With the HTML page: the taller background and the host shown in place.
  dialog = MakeDialog();
  Child(dialog, L"STATIC", 1067, L"", 7, 7, 329, 192, SS_BLACKFRAME);
  Child(dialog, PROGRESS_CLASSW, 1022, L"", 7, 221, 245, 12);
  Child(dialog, L"BUTTON", 1004, L"Cancel", 260, 253, 76, 14);  // no status line: skipped
  ASSERT_TRUE(AttachProgressDialogSkin(dialog, true));
  EXPECT_EQ(420, ClientSize(dialog).cy);
  EXPECT_TRUE(Shown(dialog, 1067));
  RECT host = PlaceOf(dialog, 1067), expected{20, 52, 510, 360};
  EXPECT_TRUE(EqualRect(&expected, &host));
  EXPECT_EQ(420 - 85, PlaceOf(dialog, 1022).top);
  EXPECT_TRUE(DetachProgressDialogSkin());
  DestroyWindow(dialog);
}

TEST_F(SkinDialogsTest, ErrorDialog) {
  LoadLibraryW(L"riched20.dll");
  const ByteString ok = FormatLocalized("{OK}");
  struct Case {
    std::string first, second;
    const char* firstPictures;   // null: none
    const char* secondPictures;  // null: 1005 hidden or without pictures
    bool secondShown;
  } cases[] = {
      {ok.c_str(), "", "btn_ok_off.png", nullptr, false},
      {FormatLocalized("{Install}").c_str(), FormatLocalized("{RepairButton}").c_str(), "btn_ok_off.png",
       "btn_repair_off.png", true},
      {FormatLocalized("{Cancel}").c_str(), "Something else", "btn_cancel_off.png", nullptr, true},
      {"Something else", "", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    HWND dialog = MakeDialog();
    ASSERT_NE(nullptr, dialog);
    Child(dialog, L"BUTTON", 1004, L"Button1", 266, 140, 57, 14, BS_DEFPUSHBUTTON);
    Child(dialog, L"STATIC", 1026, L"Sorry, a problem occurred during installation:", 7, 10, 303, 8);
    HWND messages = Child(dialog, L"RichEdit20W", 1032, L"", 7, 26, 287, 108,
                          ES_MULTILINE | ES_READONLY | WS_VSCROLL);
    if (!messages) messages = Child(dialog, L"EDIT", 1032, L"", 7, 26, 287, 108, ES_MULTILINE | WS_VSCROLL);
    Child(dialog, L"BUTTON", 1005, L"Button2", 199, 140, 57, 14);
    Child(dialog, L"STATIC", 1100, L"Static", 303, 26, 11, 108);
    ASSERT_TRUE(AttachErrorDialogSkin(dialog, c.first, c.second));
    CErrorDlg& skin = GetDialogSkins().error;
    SIZE client = ClientSize(dialog);
    EXPECT_EQ(450, client.cx);
    EXPECT_EQ(280, client.cy);
    EXPECT_NE(nullptr, GetDlgItem(dialog, 0xFF));
    EXPECT_EQ(nullptr, GetDlgItem(dialog, 0xFE));  // Close only
    // The first button at x 321, 43 pixels above the bottom; the second at 200.
    RECT first = PlaceOf(dialog, 1004);
    EXPECT_EQ(321, first.left);
    EXPECT_EQ(280 - 43, first.top);
    EXPECT_EQ(c.firstPictures ? skin.Pictures().GetImage(c.firstPictures) : nullptr, skin.FirstButton().NormalBitmap());
    if (c.firstPictures) {
      EXPECT_EQ(111, first.right - first.left);
    }
    EXPECT_EQ(c.secondShown, Shown(dialog, 1005));
    EXPECT_EQ(c.secondShown, skin.SecondButton().IsAttached());
    if (c.secondShown) {
      EXPECT_EQ(200, PlaceOf(dialog, 1005).left);
      EXPECT_EQ(c.secondPictures ? skin.Pictures().GetImage(c.secondPictures) : nullptr,
                skin.SecondButton().NormalBitmap());
    }
    // The message area and its scroll bar beside it.
    const int w = GetSystemMetrics(SM_CXVSCROLL);
    RECT area = PlaceOf(dialog, 1032), bar = PlaceOf(dialog, 1100);
    EXPECT_EQ(20, area.left);
    EXPECT_EQ(52, area.top);
    EXPECT_EQ(410 - w, area.right - area.left);
    EXPECT_EQ(429 - w, bar.left);
    EXPECT_EQ(168, bar.bottom - bar.top);
    EXPECT_TRUE(skin.ScrollBar().IsAttached());
    EXPECT_EQ(170, skin.ScrollBar().Geometry().page);
    HDC dc = GetDC(messages);
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetStockObject(BLACK_BRUSH)),
              SendMessageW(dialog, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(messages)));
    EXPECT_EQ(COLORREF(0xCCCCCC), GetTextColor(dc));
    ReleaseDC(messages, dc);
    // Close reaches the dialog as WM_CLOSE.
    g_closes.clear();
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(0xFF, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, 0xFF)));
    EXPECT_EQ(1u, g_closes.size());
    EXPECT_TRUE(DetachErrorDialogSkin());
    EXPECT_EQ(0u, skin.Pictures().Count());
    EXPECT_FALSE(skin.FirstButton().IsAttached());
    DestroyWindow(dialog);
  }
}

// The rich edit scrolls itself on the wheel and the keys and tells nobody
// (no event mask is set): the skinned bar's thumb follows it all the same,
// as it does for scroll requests.
TEST_F(SkinDialogsTest, ErrorDialogScrollBarFollowsTheMessageArea) {
  ASSERT_NE(nullptr, LoadLibraryW(L"riched20.dll"));
  HWND dialog = MakeDialog();
  ASSERT_NE(nullptr, dialog);
  Child(dialog, L"BUTTON", 1004, L"Button1", 266, 140, 57, 14, BS_DEFPUSHBUTTON);
  HWND messages = Child(dialog, L"RichEdit20W", 1032, L"", 7, 26, 287, 108, ES_MULTILINE | ES_READONLY | WS_VSCROLL);
  ASSERT_NE(nullptr, messages);
  Child(dialog, L"STATIC", 1100, L"Static", 303, 26, 11, 108);
  std::string text;  // (winelib's wide strings are not the C library's)
  for (int i = 1; i <= 60; ++i) text += "Line " + std::to_string(i) + ": the file could not be read.\r\n";
  SetWindowTextA(messages, text.c_str());
  ASSERT_TRUE(AttachErrorDialogSkin(dialog, FormatLocalized("{OK}").c_str(), ""));
  CKXScrollBar& bar = GetDialogSkins().error.ScrollBar();
  auto editPosition = [&] {
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_POS;
    EXPECT_TRUE(GetScrollInfo(messages, SB_VERT, &info));
    return int(info.nPos);
  };
  ASSERT_EQ(0, editPosition());
  ASSERT_EQ(0, bar.Position());

  const struct Step {
    const char* what;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool down;  // the text moves down the document
  } steps[] = {
      {"wheel down", WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 0, true},
      {"page down key", WM_KEYDOWN, VK_NEXT, 0, true},
      {"page down request", EM_SCROLL, SB_PAGEDOWN, 0, true},
      {"wheel up", WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(WHEEL_DELTA)), 0, false},
      {"to the top", WM_VSCROLL, SB_TOP, 0, false},
      {"page down key again", WM_KEYDOWN, VK_NEXT, 0, true},
      {"page up key", WM_KEYDOWN, VK_PRIOR, 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int before = editPosition();
    SendMessageW(messages, step.message, step.wParam, step.lParam);
    const int after = editPosition();
    if (step.down) {
      EXPECT_GT(after, before);
    } else {
      EXPECT_LT(after, before);
    }
    EXPECT_EQ(after, bar.Position());
  }
  EXPECT_TRUE(DetachErrorDialogSkin());
  DestroyWindow(dialog);
}
