// The HTML view over memory surfaces: layout and the exact scroll metrics
// the licence step reads, scrolling by lines, pages and wheel notches, the
// relayout of a resize, text and pictures drawn into the surface, and
// documents that are damaged or hostile.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GTest.h"
#include "HtmlView/HtmlView.h"
#include "PictureEncoders.h"

namespace {

using HtmlView::IsOpenableLink;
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

TEST(HtmlViewTest, DocumentsOverTheLimitsAreRefusedOrShownAsPlainText) {
  using HtmlView::Rendering;
  const int32_t limit = HtmlView::kMaxNesting;
  const struct {
    const char* what;
    std::string html;
    Rendering shown;
  } cases[] = {
      {"over the size", std::string(HtmlView::kMaxDocumentBytes + 1, 'x'), Rendering::kError},
      {"nested to the limit", Nested(limit, "<div>"), Rendering::kHtml},
      {"nested past it", Nested(limit + 1, "<div>"), Rendering::kPlainText},
      {"nested far past it", Nested(200000, "<b>"), Rendering::kPlainText},
      {"nesting behind an upper-case script", Nested(100000, "<DIV class='a>b'>", "<SCRIPT>x</SCRIPT>"),
       Rendering::kPlainText},
      {"nesting inside a comment", Nested(100000, "<div>", "<!--") + "-->", Rendering::kHtml},
      {"many siblings that close each other", Nested(10000, "<p>x<li>y<br>"), Rendering::kHtml},
      {"many closed levels", Nested(20000, "<div>a</div>"), Rendering::kHtml},
  };
  for (const auto& c : cases) {
    View view;
    view.Resize(100, 100);
    ASSERT_TRUE(view.LoadDocument(Block(500)));
    EXPECT_EQ(view.LoadDocument(c.html), c.shown != Rendering::kError) << c.what;
    EXPECT_EQ(view.GetRendering(), c.shown) << c.what;
    if (c.shown == Rendering::kHtml) continue;
    if (c.shown == Rendering::kPlainText) {
      // Readable: the note says why, the text is there to be scrolled to its end.
      EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyComplete) << c.what;
      EXPECT_NE(view.GetNote().find("nest too deep"), std::string::npos) << c.what;
      EXPECT_TRUE(view.GetError().empty()) << c.what;
      continue;
    }
    EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyUninitialized) << c.what;
    EXPECT_FALSE(view.GetError().empty()) << c.what;
    EXPECT_EQ(view.GetDocumentHeight(), 100) << c.what;
    EXPECT_EQ(view.GetMaxScrollTop(), 0) << c.what;
  }
}

std::string NestedTables(int levels, const std::string& inner) {
  std::string html = "<html><body>";
  for (int i = 0; i < levels; ++i) html += "<table><tr><td>";
  return html + inner;  // nothing closed
}

int32_t InkedRows(const TestSurface& surface, int32_t top, int32_t bottom) {
  int32_t rows = 0;
  for (int32_t y = top; y < bottom; ++y) rows += surface.Inked(0, y, surface.width, y + 1) > 0;
  return rows;
}

// The user test's licence: each level of unclosed tables doubled the
// layout's work. Up to the budget the tables are laid out; past it the text
// is shown plain, readable and scrollable to its end, under the note.
TEST(HtmlViewTest, NestedUnclosedTablesPastTheWorkBudgetShowTheirTextUnderTheNote) {
  using HtmlView::Rendering;
  std::string longTerms;
  for (int i = 0; i < 60; ++i) longTerms += "<p>Clause " + std::to_string(i) + ": the licence terms apply.</p>";
  std::string cssTables;
  for (int i = 0; i < 20; ++i) cssTables += "<div style=\"display:table\">";
  const struct {
    const char* what;
    std::string html;
    Rendering shown;
  } cases[] = {
      {"10 levels", NestedTables(10, "The licence terms."), Rendering::kHtml},
      {"12 levels", NestedTables(12, "terms"), Rendering::kHtml},
      {"12 levels holding more", NestedTables(12, "The licence terms."), Rendering::kPlainText},
      {"13 levels", NestedTables(13, "The licence terms."), Rendering::kPlainText},
      {"16 levels", NestedTables(16, "The licence terms."), Rendering::kPlainText},
      {"20 levels", NestedTables(20, "The licence terms."), Rendering::kPlainText},
      {"24 levels", NestedTables(24, "The licence terms."), Rendering::kPlainText},
      {"30 levels of a long licence", NestedTables(30, longTerms), Rendering::kPlainText},
      {"two cells a level", [] {
         std::string html;
         for (int i = 0; i < 14; ++i) html += "<table><tr><td>x</td><td>";
         return html + "The licence terms.";
       }(), Rendering::kPlainText},
      {"tables made by the style", cssTables + "The licence terms.", Rendering::kPlainText},
  };
  for (const auto& c : cases) {
    View view;
    view.Resize(400, 300);
    ASSERT_TRUE(view.LoadDocument(c.html)) << c.what;
    EXPECT_EQ(view.GetRendering(), c.shown) << c.what << ": " << view.GetNote();
    EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyComplete) << c.what;
    if (c.shown != Rendering::kPlainText) continue;
    EXPECT_NE(view.GetNote().find("tables nest too deep"), std::string::npos) << c.what << ": " << view.GetNote();
    // The note on the first line (grey), a blank line, then the text (dark).
    TestSurface surface(400, 300);
    view.Draw(surface.Get());
    const int32_t line = view.GetLineHeight();
    EXPECT_GT(surface.Inked(0, 8, 400, 8 + line), 100) << c.what;
    EXPECT_EQ(surface.Inked(0, 8 + 2 * line + 2, 400, 8 + 3 * line - 2), 0) << c.what;
    bool dark = false;
    for (int32_t y = 8 + 3 * line; y < 8 + 4 * line; ++y)
      for (int32_t x = 0; x < 400; ++x) dark = dark || (surface.At(x, y) & 0xFF) < 0x40;
    EXPECT_TRUE(dark) << c.what;
    // Read to its end like any licence; the end then is in sight.
    (void)view.ScrollTo(INT32_MAX);
    EXPECT_GE(view.GetViewHeight(), view.GetDocumentHeight() - view.GetScrollTop()) << c.what;
    if (c.html.find("Clause 59") != std::string::npos) {
      EXPECT_GT(view.GetMaxScrollTop(), 300) << c.what;
      view.Draw(surface.Get());
      EXPECT_GT(InkedRows(surface, 0, 300), 100) << c.what;
    }
  }
}

// Markup whose elements the parser nests far deeper than its tags say: a
// scan of the text alone would pass them on to the parser and the layout.
TEST(HtmlViewTest, MarkupTheParserNestsDeepIsShownAsPlainText) {
  using HtmlView::Rendering;
  auto repeat = [](int n, const std::function<std::string(int)>& unit) {
    std::string html;
    for (int i = 0; i < n; ++i) html += unit(i);
    return html + "text";
  };
  const struct {
    const char* what;
    std::string html;
    Rendering shown;
  } cases[] = {
      // HTML ignores the slash of a self-closed div: each opens one.
      {"self-closed divs", repeat(2000, [](int) { return "<div/>"; }), Rendering::kPlainText},
      // Formatting closed around it is opened again in the next paragraph,
      // all of it: the parser would make a million elements of these.
      {"formatting opened again", repeat(2000, [](int i) { return "<p><b id=" + std::to_string(i) + "></p>"; }),
       Rendering::kPlainText},
      // A paragraph leaves the SVG: its self-closed tags are HTML's again.
      {"leaving foreign content", "<svg><p>" + repeat(2000, [](int) { return "<x/>"; }), Rendering::kPlainText},
      // Cells add their row group and row.
      {"cells in tables", repeat(100, [](int) { return "<table><td><div>"; }), Rendering::kPlainText},
      {"list items in lists", repeat(200, [](int) { return "<ul><li>"; }), Rendering::kPlainText},
      // And what nests shallowly however long it is.
      {"self-closed SVG elements", "<svg>" + repeat(5000, [](int) { return "<rect/>"; }) + "</svg>",
       Rendering::kHtml},
      {"equal formatting opened again", repeat(2000, [](int) { return "<p><b></p>"; }), Rendering::kHtml},
      {"formatting closed", repeat(5000, [](int) { return "<b>bold</b> <i>it</i> "; }), Rendering::kHtml},
      {"stray end tags under a deep stack",
       repeat(250, [](int) { return "<div>"; }) + repeat(50000, [](int) { return "</x>"; }), Rendering::kHtml},
      {"paragraphs that close each other", repeat(5000, [](int) { return "<p>terms"; }), Rendering::kHtml},
  };
  for (const auto& c : cases) {
    View view;
    view.Resize(300, 200);
    EXPECT_TRUE(view.LoadDocument(c.html)) << c.what;
    EXPECT_EQ(view.GetRendering(), c.shown) << c.what << ": " << view.GetNote();
    if (c.shown == Rendering::kPlainText) {
      EXPECT_NE(view.GetNote().find("nest too deep"), std::string::npos) << c.what;
    }
  }
}

TEST(HtmlViewTest, AnEmptyDocumentIsRefusedAndTheReasonShown) {
  for (const char* empty : {"", " \n\t\r\n  "}) {
    View view;
    view.Resize(400, 100);
    ASSERT_TRUE(view.LoadDocument(Block(500)));
    EXPECT_FALSE(view.LoadDocument(empty));
    EXPECT_EQ(view.GetRendering(), HtmlView::Rendering::kError);
    EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyUninitialized);
    EXPECT_NE(view.GetError().find("empty"), std::string::npos) << view.GetError();
    // Nothing to scroll or to agree to, but not a blank page: the reason.
    EXPECT_EQ(view.GetMaxScrollTop(), 0);
    TestSurface surface(400, 100);
    view.Draw(surface.Get());
    EXPECT_GT(surface.Inked(0, 0, 400, 100), 100);
  }
}

// One link a block, 20 pixels high each, from the view's top.
std::string LinkBlocks(const std::vector<std::string>& hrefs) {
  std::string html = "<html><body style=\"margin:0\">";
  for (const std::string& href : hrefs)
    html += "<a href='" + href + "' style=\"display:block; height:20px\">link</a>";
  return html + "<div style=\"height:600px\">end</div></body></html>";
}

TEST(HtmlViewTest, AClickOpensOnlyWebAndMailLinksAndOnlyThroughTheOpener) {
  const struct {
    std::string href;
    const char* opened;  // what the opener gets, null for nothing
  } links[] = {
      {"http://example.com/licence", "http://example.com/licence"},
      {"HTTPS://Example.com/Terms?a=1#b", "HTTPS://Example.com/Terms?a=1#b"},
      {"mailto:legal@example.com", "mailto:legal@example.com"},
      {"  https://example.com/padded  ", "https://example.com/padded"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"relative/page.html", nullptr},
      {"#section-2", nullptr},
      {"ftp://example.com/", nullptr},
      {"http://", nullptr},
      {"", nullptr},
  };
  std::vector<std::string> hrefs;
  for (const auto& l : links) hrefs.push_back(l.href);
  std::vector<std::string> opened;
  View view;
  view.SetLinkOpener([&](const std::string& address) {
    opened.push_back(address);
    return true;
  });
  view.Resize(300, 200);
  ASSERT_TRUE(view.LoadDocument(LinkBlocks(hrefs)));
  for (size_t i = 0; i < hrefs.size(); ++i) {
    const int32_t y = int32_t(i) * 20 + 10;
    if (y >= 200) {
      ASSERT_TRUE(view.ScrollTo(int32_t(i) * 20 - 100));
    }
    const int32_t at = y - view.GetScrollTop();
    opened.clear();
    view.MouseDown(150, at);
    const bool done = view.MouseUp(150, at);
    EXPECT_EQ(done, links[i].opened != nullptr) << hrefs[i];
    EXPECT_EQ(opened, links[i].opened ? std::vector<std::string>{links[i].opened} : std::vector<std::string>{})
        << hrefs[i];
    EXPECT_TRUE(IsOpenableLink(view.GetLinkAt(150, at)) == (links[i].opened != nullptr)) << hrefs[i];
  }
  (void)view.ScrollTo(0);
  opened.clear();
  // Pressed on one link and released on another, or beside it: nothing.
  view.MouseDown(150, 10);
  EXPECT_FALSE(view.MouseUp(150, 30));
  view.MouseDown(150, 10);
  EXPECT_FALSE(view.MouseUp(150, 199 + 500));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(view.GetLinkAt(150, 10), "http://example.com/licence");
  EXPECT_EQ(view.GetLinkAt(-1, 10), "");
  // Without an opener a link opens nothing.
  view.SetLinkOpener(nullptr);
  view.MouseDown(150, 10);
  EXPECT_FALSE(view.MouseUp(150, 10));
  // The plain text of a document has no links.
  View plain;
  plain.SetLinkOpener([&](const std::string& address) {
    opened.push_back(address);
    return true;
  });
  plain.Resize(300, 200);
  ASSERT_TRUE(plain.LoadDocument(NestedTables(20, "<a href='http://example.com/'>link</a>")));
  ASSERT_EQ(plain.GetRendering(), HtmlView::Rendering::kPlainText);
  for (int32_t y = 0; y < 200; y += 5) {
    plain.MouseDown(20, y);
    EXPECT_FALSE(plain.MouseUp(20, y));
  }
  EXPECT_TRUE(opened.empty());
}

// Tasks kept in a list: the test runs them when it chooses.
struct TaskList {
  std::vector<std::function<void()>> tasks;
  int notices = 0;
  HtmlView::TaskStarter Starter() {
    return [this](std::function<void()> task) {
      tasks.push_back(std::move(task));
      return true;
    };
  }
  std::function<void()> Notice() {
    return [this] { ++notices; };
  }
};

TEST(HtmlViewTest, BackgroundLayoutsLeaveTheOwnersThreadFreeAndShowTheNewest) {
  TaskList list;
  View view;
  view.SetBackgroundLayout(list.Starter(), list.Notice());
  view.Resize(200, 100);
  // The load returns before any layout: nothing shown yet, and loading.
  ASSERT_TRUE(view.LoadDocument(Words(200)));
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyLoading);
  EXPECT_EQ(view.GetRendering(), HtmlView::Rendering::kNothing);
  EXPECT_FALSE(view.Update());
  ASSERT_EQ(list.tasks.size(), 1u);
  list.tasks[0]();
  EXPECT_EQ(list.notices, 1);
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyLoading);  // not shown before Update
  EXPECT_TRUE(view.Update());
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyComplete);
  const int32_t narrow = view.GetDocumentHeight();
  ASSERT_GT(narrow, 100);
  ASSERT_TRUE(view.ScrollTo(view.GetMaxScrollTop()));

  // A wider view: the old layout stays shown (not read: loading) until the new one is made.
  view.Resize(800, 100);
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyLoading);
  EXPECT_EQ(view.GetDocumentHeight(), narrow);
  TestSurface surface(800, 100);
  view.Draw(surface.Get());
  EXPECT_GT(surface.Inked(0, 0, 200, 100), 0);
  ASSERT_EQ(list.tasks.size(), 2u);
  list.tasks[1]();
  EXPECT_TRUE(view.Update());
  EXPECT_LT(view.GetDocumentHeight(), narrow);
  EXPECT_EQ(view.GetScrollTop(), view.GetMaxScrollTop());
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyComplete);
  // A height of its own needs no new layout.
  view.Resize(800, 150);
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyComplete);
  EXPECT_EQ(list.tasks.size(), 2u);

  // Two loads before the task runs: one task, the newest shown.
  ASSERT_TRUE(view.LoadDocument(Block(900)));
  ASSERT_TRUE(view.LoadDocument(Block(700)));
  ASSERT_EQ(list.tasks.size(), 3u);
  list.tasks[2]();
  EXPECT_TRUE(view.Update());
  EXPECT_EQ(view.GetDocumentHeight(), 700);
  EXPECT_EQ(view.GetScrollTop(), 0);
  // A refusal needs no task, and a layout of an older load is never shown.
  ASSERT_TRUE(view.LoadDocument(Block(300)));
  EXPECT_FALSE(view.LoadDocument(""));
  EXPECT_EQ(view.GetRendering(), HtmlView::Rendering::kError);
  ASSERT_EQ(list.tasks.size(), 4u);
  list.tasks[3]();
  EXPECT_FALSE(view.Update());
  EXPECT_EQ(view.GetRendering(), HtmlView::Rendering::kError);
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyUninitialized);

  // A view gone before its task ran: the task ends on its own, unheard.
  const int notices = list.notices;
  {
    View gone;
    gone.SetBackgroundLayout(list.Starter(), list.Notice());
    ASSERT_TRUE(gone.LoadDocument(Words(50)));
  }
  ASSERT_EQ(list.tasks.size(), 5u);
  list.tasks[4]();
  EXPECT_EQ(list.notices, notices);

  // No thread to be had: the layout is made on the owner's thread.
  View here;
  here.SetBackgroundLayout([](std::function<void()>) { return false; }, nullptr);
  here.Resize(200, 100);
  ASSERT_TRUE(here.LoadDocument(Block(300)));
  EXPECT_EQ(here.GetReadyState(), HtmlView::kReadyComplete);
  EXPECT_EQ(here.GetDocumentHeight(), 300);
}

TEST(HtmlViewTest, BackgroundLayoutsOnThreadsOfTheirOwn) {
  std::mutex mutex;
  std::condition_variable changed;
  int notices = 0;
  std::vector<std::thread> threads;
  View view;
  view.SetBackgroundLayout(
      [&](std::function<void()> task) {
        std::lock_guard<std::mutex> hold(mutex);
        threads.emplace_back(std::move(task));
        return true;
      },
      [&] {
        std::lock_guard<std::mutex> hold(mutex);
        ++notices;
        changed.notify_all();
      });
  view.Resize(300, 200);
  const std::string documents[] = {NestedTables(30, "terms"), Words(3000), Block(400)};
  for (const std::string& html : documents) {
    int before = 0;
    {
      std::lock_guard<std::mutex> hold(mutex);
      before = notices;
    }
    ASSERT_TRUE(view.LoadDocument(html));
    {
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait(hold, [&] { return notices > before; });
    }
    EXPECT_TRUE(view.Update());
    EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyComplete);
  }
  EXPECT_EQ(view.GetDocumentHeight(), 400);
  for (std::thread& t : threads) t.join();
}

}  // namespace
