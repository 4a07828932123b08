// The HTML view over memory surfaces: layout and the exact scroll metrics
// the licence step reads, scrolling by lines, pages and wheel notches, the
// relayout of a resize, text and pictures drawn into the surface, and
// documents that are damaged or hostile.
#include <algorithm>
#include <string>
#include <vector>

#include "GTest.h"
#include "HtmlView/HtmlView.h"
#include "PictureEncoders.h"

namespace {

using HtmlView::View;

/// A white-filled surface with a margin of unused pixels to its right, so
/// that drawing past the view's width shows.
struct TestSurface {
  int32_t width, height;
  std::vector<uint32_t> pixels;
  TestSurface(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * h, 0x12345678u) {}
  HtmlView::Surface Get() {
    HtmlView::Surface s;
    s.pixels = reinterpret_cast<uint8_t*>(pixels.data());
    s.stride = width * 4;
    s.width = width;
    s.height = height;
    return s;
  }
  uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * width + x]; }
  /// Pixels in the rectangle that are neither white nor the untouched fill.
  int32_t Inked(int32_t left, int32_t top, int32_t right, int32_t bottom) const {
    int32_t n = 0;
    for (int32_t y = top; y < bottom; ++y)
      for (int32_t x = left; x < right; ++x) n += At(x, y) != 0x00FFFFFFu && At(x, y) != 0x12345678u;
    return n;
  }
};

/// A body without margins holding one block of the given height.
std::string Block(int32_t height, const char* colour = "#ffffff") {
  return "<html><body style=\"margin:0\"><div style=\"height:" + std::to_string(height) +
         "px; background-color:" + colour + "\"></div></body></html>";
}

std::string Words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "agreement ";
  return "<html><body><p>" + text + "</p></body></html>";
}

TEST(HtmlViewTest, ShortAndLongDocumentsGiveTheBrowsersMetrics) {
  View view;
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyUninitialized);
  view.Resize(300, 200);

  // Shorter than the view: nothing to scroll, the end is in sight.
  ASSERT_TRUE(view.LoadDocument(Block(120)));
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyComplete);
  EXPECT_EQ(view.GetViewHeight(), 200);
  EXPECT_EQ(view.GetDocumentHeight(), 200);
  EXPECT_EQ(view.GetMaxScrollTop(), 0);
  EXPECT_FALSE(view.ScrollLines(5));
  EXPECT_FALSE(view.ScrollWheel(-HtmlView::kWheelDelta));
  EXPECT_EQ(view.GetScrollTop(), 0);
  EXPECT_GE(view.GetViewHeight(), view.GetDocumentHeight() - view.GetScrollTop());

  // Longer: exactly the block's height, the view short of its end.
  ASSERT_TRUE(view.LoadDocument(Block(1000)));
  EXPECT_EQ(view.GetDocumentHeight(), 1000);
  EXPECT_EQ(view.GetMaxScrollTop(), 800);
  EXPECT_LT(view.GetViewHeight(), view.GetDocumentHeight() - view.GetScrollTop());
  EXPECT_TRUE(view.ScrollTo(800));
  EXPECT_GE(view.GetViewHeight(), view.GetDocumentHeight() - view.GetScrollTop());

  // A new document starts at its top again.
  ASSERT_TRUE(view.LoadDocument(Block(1000)));
  EXPECT_EQ(view.GetScrollTop(), 0);
}

TEST(HtmlViewTest, ScrollingMovesByLinesPagesAndWheelNotchesInsideTheDocument) {
  View view;
  view.Resize(300, 200);
  ASSERT_TRUE(view.LoadDocument(Block(1000)));
  const int32_t line = view.GetLineHeight();
  ASSERT_GT(line, 10);  // the default 16-pixel font's line
  ASSERT_LT(line, 30);
  const int32_t page = 200 - line;

  struct Step {
    const char* what;
    int kind;  // 0 lines, 1 pages, 2 wheel, 3 to
    int32_t amount;
    int32_t expected;  // scroll top after the step
  };
  const Step steps[] = {
      {"one line down", 0, 1, line},
      {"one line up", 0, -1, 0},
      {"up at the top stays", 0, -3, 0},
      {"a page down", 1, 1, page},
      {"a wheel notch towards the user", 2, -120, page + 3 * line},
      {"a notch away from the user", 2, 120, page},
      {"a third of a notch does not move", 2, -40, page},
      {"the third third completes a notch", 2, -80, page + 3 * line},
      {"far past the end stops at it", 3, 100000, 800},
      {"a page further stays at the end", 1, 1, 800},
      {"back to the top", 3, -5, 0},
      {"pages beyond the end", 1, 10, 800},
  };
  for (const Step& step : steps) {
    switch (step.kind) {
      case 0: (void)view.ScrollLines(step.amount); break;
      case 1: (void)view.ScrollPages(step.amount); break;
      case 2: (void)view.ScrollWheel(step.amount); break;
      default: (void)view.ScrollTo(step.amount); break;
    }
    EXPECT_EQ(view.GetScrollTop(), step.expected) << step.what;
  }
}

TEST(HtmlViewTest, ResizeLaysTheDocumentOutAgainAndKeepsTheScrollInside) {
  View view;
  view.Resize(200, 100);
  ASSERT_TRUE(view.LoadDocument(Words(200)));
  const int32_t narrow = view.GetDocumentHeight();
  ASSERT_GT(narrow, 100);
  ASSERT_TRUE(view.ScrollTo(view.GetMaxScrollTop()));

  // Wider: the text takes fewer lines, and the end scrolled to stays the end.
  view.Resize(800, 100);
  const int32_t wide = view.GetDocumentHeight();
  EXPECT_LT(wide, narrow);
  EXPECT_EQ(view.GetScrollTop(), view.GetMaxScrollTop());

  // Taller than the document: nothing left to scroll.
  view.Resize(800, wide + 50);
  EXPECT_EQ(view.GetDocumentHeight(), wide + 50);
  EXPECT_EQ(view.GetScrollTop(), 0);
  EXPECT_GE(view.GetViewHeight(), view.GetDocumentHeight() - view.GetScrollTop());
}

TEST(HtmlViewTest, DrawingPutsTheTextInTheViewAndNothingOutsideIt) {
  View view;
  view.Resize(200, 60);
  ASSERT_TRUE(view.LoadDocument("<html><head><title>End User Licence</title></head>"
                                "<body style=\"margin:0\"><p style=\"margin:0\">Agreement text</p></body></html>"));
  EXPECT_EQ(view.GetTitle(), "End User Licence");
  TestSurface surface(260, 80);
  view.Draw(surface.Get());
  // The view's ground is white; the text is dark and on the first line.
  EXPECT_EQ(surface.At(199, 59), 0x00FFFFFFu);
  const int32_t firstLine = surface.Inked(0, 0, 200, view.GetLineHeight());
  EXPECT_GT(firstLine, 80);
  EXPECT_EQ(surface.Inked(0, view.GetLineHeight() + 2, 200, 60), 0);
  bool dark = false;
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 200; ++x) dark = dark || (surface.At(x, y) & 0xFF) < 0x40;
  EXPECT_TRUE(dark);
  // Nothing outside the view's 200 x 60, and no opacity byte written.
  for (int32_t y = 0; y < 80; ++y)
    for (int32_t x = 0; x < 260; ++x) {
      if (x >= 200 || y >= 60)
        ASSERT_EQ(surface.At(x, y), 0x12345678u) << x << "," << y;
      else
        ASSERT_EQ(surface.At(x, y) >> 24, 0u) << x << "," << y;
    }
}

TEST(HtmlViewTest, DrawingFollowsTheScrollPosition) {
  View view;
  view.Resize(100, 100);
  ASSERT_TRUE(view.LoadDocument("<html><body style=\"margin:0\"><div style=\"height:300px\"></div>"
                                "<div style=\"height:100px; background-color:#ff0000\"></div>"
                                "<div style=\"height:300px\"></div></body></html>"));
  TestSurface surface(100, 100);
  view.Draw(surface.Get());
  EXPECT_EQ(surface.Inked(0, 0, 100, 100), 0);

  ASSERT_TRUE(view.ScrollTo(250));
  view.Draw(surface.Get());
  EXPECT_EQ(surface.At(50, 49), 0x00FFFFFFu);
  EXPECT_EQ(surface.At(50, 50), 0x00FF0000u);
  EXPECT_EQ(surface.At(50, 99), 0x00FF0000u);
}

TEST(HtmlViewTest, PicturesComeThroughTheReaderAndAMissingOneDrawsNothing) {
  PagesTest::Rgba green(8, 8);
  green.Fill(0, 255, 0);
  const std::vector<uint8_t> png = PagesTest::EncodePng(green);
  ASSERT_FALSE(png.empty());
  std::vector<std::string> asked;
  View view;
  view.SetResourceReader([&](const std::string& name, std::string& bytes) {
    asked.push_back(name);
    if (name != "green.png") return false;
    bytes.assign(png.begin(), png.end());
    return true;
  });
  view.Resize(100, 100);
  ASSERT_TRUE(view.LoadDocument("<html><body style=\"margin:0\"><img src=\"green.png\" width=\"16\" height=\"16\">"
                                "<img src=\"missing.png\" width=\"16\" height=\"16\"></body></html>"));
  TestSurface surface(100, 100);
  view.Draw(surface.Get());
  EXPECT_EQ(surface.At(0, 0), 0x0000FF00u);
  EXPECT_EQ(surface.At(15, 15), 0x0000FF00u);
  EXPECT_EQ(surface.Inked(17, 0, 100, 100), 0);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "missing.png"), asked.end());
}

TEST(HtmlViewTest, DamagedAndHostileDocumentsGiveAHarmlessLayout) {
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  deep += "deep";
  std::string columns = "<table><tr>";
  for (int i = 0; i < 3000; ++i) columns += "<td>x</td>";
  const std::string binary("\x00\xff\xfe<\x01\x80\xc3<html\x00><", 12);
  const struct {
    const char* what;
    std::string html;
  } cases[] = {
      {"empty", ""},
      {"plain text", "no markup at all"},
      {"binary bytes", binary},
      {"broken UTF-8", "<p>\xc3\x28 \xe2\x82 \xf0\x90\x28\xbc \xed\xa0\x80</p>"},
      {"unclosed tags", "<html><body><p><b><i><table><tr><td><ul><li>open"},
      {"stray end tags", "</p></div></body></html></table>"},
      {"deep nesting", deep},
      {"many columns", columns},
      {"huge and negative sizes",
       "<p style=\"font-size:100000px; width:-50px; margin:-1000000px; padding:999999999px\">x</p>"
       "<div style=\"height:2147483647px\"></div><div style=\"height:-5px\"></div>"},
      {"pictures and sheets outside", "<link rel=\"stylesheet\" href=\"/etc/passwd\">"
                                      "<img src=\"../../secret.png\"><img src=\"http://example.invalid/a.png\">"
                                      "<style>@import url(\"file:///etc/shadow\");</style>"},
      {"scripts", "<script>while(true){}</script><p onload=\"x()\">text</p>"},
  };
  for (const auto& c : cases) {
    View view;
    view.Resize(320, 240);
    const bool loaded = view.LoadDocument(c.html);
    EXPECT_EQ(view.GetReadyState(), loaded ? HtmlView::kReadyComplete : HtmlView::kReadyUninitialized) << c.what;
    EXPECT_GE(view.GetDocumentHeight(), view.GetViewHeight()) << c.what;
    (void)view.ScrollTo(INT32_MAX);
    EXPECT_GE(view.GetScrollTop(), 0) << c.what;
    EXPECT_EQ(view.GetScrollTop(), view.GetMaxScrollTop()) << c.what;
    (void)view.ScrollWheel(INT32_MIN);
    (void)view.ScrollPages(INT32_MAX);
    TestSurface surface(330, 250);
    view.Draw(surface.Get());
    EXPECT_EQ(surface.At(325, 245), 0x12345678u) << c.what;
    view.Resize(0, 0);
    view.Draw(surface.Get());
  }
}

std::string Nested(int levels, const char* open, const char* before = "") {
  std::string html = before;
  for (int i = 0; i < levels; ++i) html += open;
  return html + "text";
}

TEST(HtmlViewTest, DocumentsOverTheLimitsAreRefusedAndThoseInsideLoad) {
  const int32_t limit = HtmlView::kMaxNesting;
  const struct {
    const char* what;
    std::string html;
    bool loads;
  } cases[] = {
      {"over the size", std::string(HtmlView::kMaxDocumentBytes + 1, 'x'), false},
      {"nested to the limit", Nested(limit, "<div>"), true},
      {"nested past it", Nested(limit + 1, "<div>"), false},
      {"nested far past it", Nested(200000, "<b>"), false},
      {"nesting behind an upper-case script", Nested(100000, "<DIV class='a>b'>", "<SCRIPT>x</SCRIPT>"), false},
      {"nesting inside a comment", Nested(100000, "<div>", "<!--") + "-->", true},
      {"many siblings that close each other", Nested(10000, "<p>x<li>y<br>"), true},
      {"many closed levels", Nested(20000, "<div>a</div>"), true},
  };
  for (const auto& c : cases) {
    View view;
    view.Resize(100, 100);
    ASSERT_TRUE(view.LoadDocument(Block(500)));
    EXPECT_EQ(view.LoadDocument(c.html), c.loads) << c.what;
    if (c.loads) continue;
    EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyUninitialized) << c.what;
    EXPECT_FALSE(view.GetError().empty()) << c.what;
    EXPECT_EQ(view.GetDocumentHeight(), 100) << c.what;
    EXPECT_EQ(view.GetMaxScrollTop(), 0) << c.what;
  }
}

}  // namespace
