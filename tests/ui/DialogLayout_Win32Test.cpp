// The anchor layout on a real dialog under Wine: captured at WM_INITDIALOG,
// controls moved on WM_SIZE in table order (a control that moved is the
// reference of a later one), nothing moved or invalidated when nothing
// changes, and the tracking limits of WM_GETMINMAXINFO.
#include "DialogLayout.h"

#include <climits>
#include <cstdint>

#include "GTest.h"

namespace {

using DialogLayout::DialogAnchor;

constexpr int kClientWidth = 400, kClientHeight = 300;

// The controls in client pixels when the dialog opens.
struct Control {
  uint16_t id;
  RECT at;
};
const Control kControls[] = {
    {101, {10, 10, 110, 30}},    // the width takes the change
    {102, {50, 40, 150, 60}},    // both margins share it: stays centred in proportion
    {103, {300, 70, 350, 90}},   // width and right margin share it
    {104, {10, 100, 110, 120}},  // under 101, referenced to it
    {105, {10, 200, 60, 280}},   // height and bottom margin share the vertical change
    {106, {200, 200, 220, 220}}, // no flags: keeps its place
};

DialogAnchor gAnchors[] = {
    {101, 0, DialogLayout::kStretchWidth, 0, 0, 0, 0, 0, 0},
    {102, 0, DialogLayout::kStretchLeft | DialogLayout::kStretchRight, 0, 0, 0, 0, 0, 0},
    {103, 0, DialogLayout::kStretchWidth | DialogLayout::kStretchRight, 0, 0, 0, 0, 0, 0},
    {104, 101, DialogLayout::kStretchWidth, 0, 0, 0, 0, 0, 0},
    {105, 0, DialogLayout::kStretchHeight | DialogLayout::kStretchBottom, 0, 0, 0, 0, 0, 0},
    {106, 0, 0, 0, 0, 0, 0, 0, 0},
    {199, 0, DialogLayout::kStretchWidth, 0, 0, 0, 0, 0, 0},  // no such control: skipped
};

DialogLayoutMessage Record(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  return DialogLayoutMessage{dialog, message, wParam, lParam, 300, 200, 900, 700, gAnchors,
                             uint32_t(sizeof gAnchors / sizeof gAnchors[0])};
}

void SetClientSize(HWND dialog, int width, int height) {
  RECT frame{0, 0, width, height};
  AdjustWindowRectEx(&frame, DWORD(GetWindowLongW(dialog, GWL_STYLE)), FALSE,
                     DWORD(GetWindowLongW(dialog, GWL_EXSTYLE)));
  SetWindowPos(dialog, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK LayoutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // The client size first (no control exists to move yet), then the controls.
    SetClientSize(dialog, kClientWidth, kClientHeight);
    for (const Control& c : kControls)
      CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, c.at.left, c.at.top, c.at.right - c.at.left,
                      c.at.bottom - c.at.top, dialog, reinterpret_cast<HMENU>(INT_PTR(c.id)), nullptr, nullptr);
  }
  HandleDialogLayoutMessage(Record(dialog, message, wParam, lParam));
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

/// An empty resizable dialog template, in memory.
struct Template {
  DLGTEMPLATE head;
  WORD menu, windowClass, title;
};

RECT ClientRectOf(HWND dialog, int id) {
  RECT r{};
  GetWindowRect(GetDlgItem(dialog, id), &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

class DialogLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static Template dialogTemplate{
        {WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_SYSMENU, 0, 0, 0, 0, 200, 150}, 0, 0, 0};
    dialog_ = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), &dialogTemplate.head, nullptr,
                                         &LayoutDialogProc, 0);
    ASSERT_NE(nullptr, dialog_) << "no dialog: the Wine prefix has no display driver";
    ShowWindow(dialog_, SW_SHOWNOACTIVATE);  // a hidden window has no update region
  }
  void TearDown() override {
    if (dialog_) DestroyWindow(dialog_);
  }
  HWND dialog_ = nullptr;
};

TEST_F(DialogLayoutTest, CapturesAtOpeningAndMovesOnResize) {
  RECT client{};
  GetClientRect(dialog_, &client);
  ASSERT_EQ(kClientWidth, client.right);
  ASSERT_EQ(kClientHeight, client.bottom);
  EXPECT_EQ(10, gAnchors[0].leftMargin);
  EXPECT_EQ(100, gAnchors[0].width);
  EXPECT_EQ(290, gAnchors[0].rightMargin);
  EXPECT_EQ(0, gAnchors[3].leftMargin);  // 104 against 101
  EXPECT_EQ(90, gAnchors[3].topMargin);

  SetClientSize(dialog_, kClientWidth + 100, kClientHeight + 50);
  struct {
    int id;
    RECT expected;
  } const cases[] = {
      {101, {10, 10, 210, 30}},
      {102, {66, 40, 166, 60}},   // 50 + 50/300 * 100
      {103, {300, 70, 400, 90}},  // 50 more each
      {104, {10, 100, 210, 120}}, // follows 101's new width
      {105, {10, 200, 60, 320}},  // 80 + 80/100 * 50 = 120 high
      {106, {200, 200, 220, 220}},
  };
  for (const auto& c : cases) {
    const RECT r = ClientRectOf(dialog_, c.id);
    EXPECT_TRUE(EqualRect(&r, &c.expected)) << "control " << c.id << ": " << r.left << "," << r.top << " "
                                            << r.right << "," << r.bottom;
  }
}

TEST_F(DialogLayoutTest, NothingMovesOrRepaintsWhenNothingChanged) {
  UpdateWindow(dialog_);
  ValidateRect(dialog_, nullptr);
  SendMessageW(dialog_, WM_SIZE, SIZE_RESTORED, MAKELPARAM(kClientWidth, kClientHeight));
  RECT update{};
  EXPECT_FALSE(GetUpdateRect(dialog_, &update, FALSE));
  // A change does invalidate, over the control's old and new places.
  SetWindowPos(GetDlgItem(dialog_, 101), nullptr, 10, 10, 50, 20, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
  ValidateRect(dialog_, nullptr);
  SendMessageW(dialog_, WM_SIZE, SIZE_RESTORED, MAKELPARAM(kClientWidth, kClientHeight));
  ASSERT_TRUE(GetUpdateRect(dialog_, &update, FALSE));
  const RECT expected{10, 10, 110, 30};
  EXPECT_TRUE(EqualRect(&update, &expected));
}

TEST_F(DialogLayoutTest, TrackingLimits) {
  const int allowance = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYSIZE);
  MINMAXINFO info{};
  info.ptMinTrackSize = {100, 100};
  info.ptMaxTrackSize = {5000, 5000};
  info.ptMaxSize = {800, 5000};
  SendMessageW(dialog_, WM_GETMINMAXINFO, 0, LPARAM(&info));
  EXPECT_EQ(300, info.ptMinTrackSize.x);
  EXPECT_EQ(200 + allowance, info.ptMinTrackSize.y);
  EXPECT_EQ(800, info.ptMaxTrackSize.x);  // the maximised width is smaller
  EXPECT_EQ(700 + allowance, info.ptMaxTrackSize.y);
}

}  // namespace
