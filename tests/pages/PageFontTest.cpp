// Page text: runs split at the bars, extents with their padding, the run
// cache's keys, the fit rule and the blend of a run; the FreeType body on a
// font of Debian's fonts-dejavu-core.
#include "PagesFixture.h"

namespace PagesTest {
namespace {

using Pages::FontDrawText;
using Pages::FontTextExtent;
using Pages::GetTextRun;

class PageFontTest : public PagesFixture {};

TEST_F(PageFontTest, BarsMarkTheSpanAndAreNotDrawn) {
  // Box cells of size 10 are 5 pixels wide.
  const struct {
    const char* text;
    int32_t width, spanStart, spanEnd;
  } cases[] = {
      {"one |two| six", 5 * 11, 5 * 4, 5 * 7},
      {"ab|cd", 5 * 4, 5 * 2, 5 * 4},  // a single bar: the rest is the span
      {"plain", 5 * 5, 5 * 5, 5 * 5},
      {"|x|", 5, 0, 5},
  };
  for (const auto& c : cases) {
    const Pages::TextRun* run = GetTextRun(nullptr, c.text, 10, false);
    ASSERT_TRUE(run) << c.text;
    EXPECT_EQ(c.width, run->width) << c.text;
    EXPECT_EQ(10, run->height) << c.text;
    EXPECT_EQ(c.spanStart, run->spanStart) << c.text;
    EXPECT_EQ(c.spanEnd, run->spanEnd) << c.text;
  }
}

TEST_F(PageFontTest, ExtentsPadNonEmptyTextsAndRunsAreKeyedBySize) {
  EXPECT_EQ(0, FontTextExtent(nullptr, "", 12).x);
  EXPECT_EQ(12, FontTextExtent(nullptr, "", 12).y);
  EXPECT_EQ(6 + 2, FontTextExtent(nullptr, "A", 12).x);
  EXPECT_EQ(12 + 2, FontTextExtent(nullptr, "A", 12).y);
  const size_t before = Pages::CountTextRuns();
  (void)GetTextRun(nullptr, "Same", 12, false);
  (void)GetTextRun(nullptr, "Same", 12.5f, false);
  (void)GetTextRun(nullptr, "Same", 12, true);
  EXPECT_EQ(before + 2, Pages::CountTextRuns());
  // Without any font texts measure nothing and draw nothing.
  Pages::SetDefaultPageFont(nullptr);
  EXPECT_EQ(0, FontTextExtent(nullptr, "A", 12).x);
}

TEST_F(PageFontTest, DrawsOnlyWhatFitsWithItsShadowAndBlendsByOpacity) {
  MemoryHost host(40, 20);
  const Pages::Surface surface = host.GetBackBuffer();
  const uint32_t background = 0x00123456u;
  // "AB" at size 10 is 10 x 10; with the padding 12 x 12.
  FontDrawText(nullptr, "AB", 10, Point{-1, 0}, 0xFFFFFFFF, 0xFFFFFFFF, false, surface);
  FontDrawText(nullptr, "AB", 10, Point{40 - 12, 0}, 0xFFFFFFFF, 0xFFFFFFFF, false, surface);
  FontDrawText(nullptr, "AB", 10, Point{0, 20 - 12}, 0xFFFFFFFF, 0xFFFFFFFF, false, surface);
  for (uint32_t pixel : host.pixels) ASSERT_EQ(background, pixel);
  // Opacity 128 over a covered pixel: k = (255 x 128 x 33026) >> 23 = 128.
  FontDrawText(nullptr, "A|B|", 10, Point{2, 3}, 0x80FF0000u, 0xFF00FF00u, true, surface);
  const uint32_t r = (128 * 0xFF + 128 * 0x12) >> 8;
  const uint32_t g = (128 * 0x00 + 128 * 0x34) >> 8;
  const uint32_t b = (128 * 0x00 + 128 * 0x56) >> 8;
  EXPECT_EQ((r << 16) | (g << 8) | b, host.At(2, 3));
  // The span in its own colour, at full opacity.
  EXPECT_EQ(0x0000FF00u, host.At(2 + 5, 3));
  // Each cell's last column is uncovered: the shadow shows there
  // (black at the text's opacity 128 over the background).
  const uint32_t shadow = ((128 * 0x12) >> 8) << 16 | ((128 * 0x34) >> 8) << 8 | ((128 * 0x56) >> 8);
  EXPECT_EQ(shadow, host.At(2 + 4, 3 + 2));
  EXPECT_EQ(0x00123456u, host.At(2 + 4, 1));
}

TEST_F(PageFontTest, FitsTextWithAnEllipsisAndPathsByTheirMiddle) {
  Pages::PageManager& manager = Manager();
  // Cells of size 10 are 5 pixels; extents add 2.
  ByteString text = "Installing the game";
  ASSERT_TRUE(manager.FitTextWithEllipsis(Point{52, 20}, nullptr, 10, text, "..."));
  EXPECT_EQ("Install...", text);
  ByteString tiny = "Installing";
  EXPECT_FALSE(manager.FitTextWithEllipsis(Point{10, 20}, nullptr, 10, tiny, "..."));
  EXPECT_FALSE(manager.FitTextWithEllipsis(Point{500, 5}, nullptr, 10, tiny, "..."));
  const struct {
    const char* path;
    int32_t room;
    const char* fitted;
  } paths[] = {
      {"C:\\Games\\Tessaril\\Sample\\Game.exe", 2 + 5 * 31, "C:\\...\\Tessaril\\Sample\\Game.exe"},
      {"C:\\Games\\Tessaril\\Sample\\Game.exe", 2 + 5 * 22, "C:\\...\\Sample\\Game.exe"},
      {"C:\\Games\\Tessaril\\Sample\\Game.exe", 2 + 5 * 15, "C:\\...\\Game.exe"},
      // The last component stays: below that the whole path ends in "...".
      {"C:\\Games\\Tessaril\\Sample\\Game.exe", 2 + 5 * 12, "C:\\Games\\..."},
      {"\\\\server\\share\\folder\\file.txt", 2 + 5 * 28, "\\\\server\\...\\folder\\file.txt"},
      {"/Volumes/Disc/Games/Tessaril/file", 2 + 5 * 31, "/Volumes/Disc/.../Tessaril/file"},
      {"OneComponentOnly", 2 + 5 * 10, "OneComp..."},
  };
  for (const auto& c : paths) {
    ByteString path = c.path;
    EXPECT_TRUE(manager.FitPathText(Point{c.room, 20}, nullptr, 10, path)) << c.path;
    EXPECT_EQ(c.fitted, path) << c.path;
  }
}

TEST_F(PageFontTest, FreeTypeReadsTheFontsOwnNameAndDrawsIt) {
  // A copy of its own: the installer's reads open a file for writing first,
  // and under Wine another test program reading the system's copy at the
  // same moment would be refused a shared open. The copy is read sharing both.
  const std::vector<uint8_t> bytes =
      TestSupport::ReadBytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             Tessaril::File::kOpenShareRead | Tessaril::File::kOpenShareWrite);
  ASSERT_FALSE(bytes.empty()) << "fonts-dejavu-core";
  WriteFile("DejaVuSans.ttf", bytes);
  std::unique_ptr<Pages::FreeTypeFont> font(Pages::FreeTypeFont::Load((root_ + "/DejaVuSans.ttf").c_str()));
  ASSERT_TRUE(font);
  EXPECT_EQ("DejaVu Sans", font->GetFaceName());
  const Point extent = FontTextExtent(font.get(), "Install", 16);
  EXPECT_GT(extent.x, 30);
  EXPECT_LT(extent.x, 90);
  EXPECT_GE(extent.y, 16);
  MemoryHost host(120, 40);
  host.pixels.assign(host.pixels.size(), 0);
  FontDrawText(font.get(), "Install", 16, Point{4, 4}, 0xFFFFFFFFu, 0xFFFFFFFFu, false, host.GetBackBuffer());
  size_t lit = 0;
  for (uint32_t pixel : host.pixels) lit += pixel != 0;
  EXPECT_GT(lit, 50u);
  // A file that is not a font gives none.
  WriteFile("NotAFont.ttf", std::string(500, 'x'));
  EXPECT_EQ(nullptr, Pages::FreeTypeFont::Load((root_ + "/NotAFont.ttf").c_str()));
  EXPECT_EQ(nullptr, Pages::FreeTypeFont::Load((root_ + "/Missing.ttf").c_str()));
}

}  // namespace
}  // namespace PagesTest
