// The hosted browser's stand-in on real windows under Wine: a document read
// through the file layer is complete once its layout (made on a thread of
// its own) has reached the window, and measured as a browser measures it,
// the wheel, the scroll bar and the keys move it, a resize lays it out
// again, and a window without a browser (never embedded, or unembedded)
// fails every question instead of using a freed record.
#include <windows.h>

#include <string>
#include <vector>

#include "BrowserHost.h"
#include "GTest.h"
#include "ScratchFolder.h"
#include "WaitUntil.h"

namespace {

std::wstring WideOf(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Paragraphs(int count) {
  std::string html = "<html><body style=\"margin:0\">";
  for (int i = 0; i < count; ++i) html += "<div style=\"height:50px\">Section " + std::to_string(i) + "</div>";
  return html + "</body></html>";
}

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool created = false;
    folder_ = TestSupport::MakeScratchFolder("browserhost", &created);
    ASSERT_TRUE(created);
    // A dialog's static frame, as the licence dialog's host is.
    host_ = CreateWindowExW(0, L"Static", L"", WS_POPUP | SS_BLACKFRAME, 0, 0, 300, 200, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    BrowserHost::Unembed(host_);
    DestroyWindow(host_);
  }
  std::wstring Write(const char* name, const std::string& html) {
    const std::string path = folder_ + "\\" + name;
    EXPECT_TRUE(TestSupport::WriteBytes(path, std::vector<uint8_t>(html.begin(), html.end())));
    return WideOf(path);
  }
  struct Metrics {
    int32_t offset = -7, scroll = -7, top = -7;
  };
  Metrics Read(int32_t expectedResult = 0) {
    Metrics m;
    EXPECT_EQ(BrowserHost::GetScrollMetrics(host_, &m.offset, &m.scroll, &m.top), expectedResult);
    return m;
  }
  HWND View() const { return GetWindow(host_, GW_CHILD); }
  /// Serves the window's messages until the browser's document is complete.
  bool LaidOut() {
    return TestSupport::WaitUntil([this] {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      int32_t ready = -7;
      BrowserHost::GetReadyState(host_, &ready);
      return ready == BrowserHost::kReadyComplete;
    });
  }

  std::string folder_;
  HWND host_ = nullptr;
};

TEST_F(BrowserHostTest, ADocumentIsCompleteAndMeasuredAsABrowserMeasuresIt) {
  ASSERT_EQ(BrowserHost::Embed(host_), 0);
  ASSERT_NE(View(), nullptr);
  EXPECT_EQ(BrowserHost::Embed(host_), -2);  // one browser per window
  int32_t ready = -7;
  BrowserHost::GetReadyState(host_, &ready);
  EXPECT_NE(ready, BrowserHost::kReadyComplete);
  Read(-1);  // nothing loaded yet

  ASSERT_EQ(BrowserHost::Navigate(host_, Write("Long.html", Paragraphs(20)).c_str()), 0);
  ASSERT_TRUE(LaidOut());
  RECT client{};
  GetClientRect(View(), &client);
  const Metrics start = Read();
  EXPECT_EQ(start.offset, client.bottom);
  EXPECT_EQ(start.scroll, 1000);
  EXPECT_EQ(start.top, 0);
  EXPECT_LT(start.offset, start.scroll - start.top);  // the end is not in sight

  // A short document: the end is in sight at once.
  ASSERT_EQ(BrowserHost::Navigate(host_, Write("Short.html", Paragraphs(1)).c_str()), 0);
  ASSERT_TRUE(LaidOut());
  const Metrics shortOne = Read();
  EXPECT_EQ(shortOne.scroll, shortOne.offset);
  EXPECT_GE(shortOne.offset, shortOne.scroll - shortOne.top);

  // A missing document: the navigation fails and nothing is complete.
  EXPECT_EQ(BrowserHost::Navigate(host_, WideOf(folder_ + "\\Missing.html").c_str()), -6);
  Read(-1);
}

TEST_F(BrowserHostTest, TheWheelTheBarAndTheKeysScrollAndAResizeLaysItOutAgain) {
  ASSERT_EQ(BrowserHost::Embed(host_), 0);
  ASSERT_EQ(BrowserHost::Navigate(host_, Write("Long.html", Paragraphs(20)).c_str()), 0);
  ASSERT_TRUE(LaidOut());
  const int32_t view = Read().offset;

  // One notch towards the user, as the dialog hands it on.
  BrowserHost::ForwardMouseWheel(host_, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 0);
  const int32_t notch = Read().top;
  EXPECT_GT(notch, 0);
  BrowserHost::ForwardMouseWheel(host_, MAKEWPARAM(0, WORD(WHEEL_DELTA)), 0);
  EXPECT_EQ(Read().top, 0);

  const struct {
    const char* what;
    UINT message;
    WPARAM wParam;
    int32_t expected;  // -1: the end
  } steps[] = {
      {"the bar's page down", WM_VSCROLL, SB_PAGEDOWN, -2},
      {"the bar's bottom", WM_VSCROLL, SB_BOTTOM, -1},
      {"the bar's top", WM_VSCROLL, SB_TOP, 0},
      {"the End key", WM_KEYDOWN, VK_END, -1},
      {"the Home key", WM_KEYDOWN, VK_HOME, 0},
  };
  for (const auto& step : steps) {
    SendMessageW(View(), step.message, step.wParam, 0);
    const Metrics m = Read();
    if (step.expected == -1) {
      EXPECT_EQ(m.top, m.scroll - m.offset) << step.what;
      EXPECT_GE(m.offset, m.scroll - m.top) << step.what;
    } else if (step.expected == -2) {
      EXPECT_GT(m.top, 0) << step.what;
      EXPECT_LT(m.top, view) << step.what;
    } else {
      EXPECT_EQ(m.top, step.expected) << step.what;
    }
  }

  // Scrolled to the end, then taller than the document: the end stays in sight.
  SendMessageW(View(), WM_VSCROLL, SB_BOTTOM, 0);
  BrowserHost::Resize(host_, 300, 1200);
  ASSERT_TRUE(LaidOut());
  const Metrics tall = Read();
  EXPECT_EQ(tall.top, 0);
  EXPECT_GE(tall.offset, tall.scroll - tall.top);
  EXPECT_GT(tall.offset, view);
}

TEST_F(BrowserHostTest, AWindowWithoutABrowserAnswersNothing) {
  int32_t ready = -7;
  // Never embedded.
  EXPECT_EQ(BrowserHost::Navigate(host_, L"C:\\nothing.html"), -5);
  BrowserHost::GetReadyState(host_, &ready);
  EXPECT_EQ(ready, -7);
  Metrics m = Read(-1);
  EXPECT_EQ(m.offset, -7);
  BrowserHost::Resize(host_, 10, 10);
  BrowserHost::Unembed(host_);

  // Embedded, then removed: the record is gone with the child window.
  ASSERT_EQ(BrowserHost::Embed(host_), 0);
  ASSERT_EQ(BrowserHost::Navigate(host_, Write("Doc.html", Paragraphs(3)).c_str()), 0);
  BrowserHost::Unembed(host_);
  EXPECT_EQ(GetWindowLongPtrW(host_, GWLP_USERDATA), 0);
  EXPECT_EQ(View(), nullptr);
  EXPECT_EQ(BrowserHost::Navigate(host_, L"C:\\nothing.html"), -5);
  BrowserHost::GetReadyState(host_, &ready);
  EXPECT_EQ(ready, -7);
  m = Read(-1);
  EXPECT_EQ(m.top, -7);
  BrowserHost::ForwardMouseWheel(host_, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 0);

  // A window that is no window.
  EXPECT_EQ(BrowserHost::Embed(nullptr), -2);
}

}  // namespace
