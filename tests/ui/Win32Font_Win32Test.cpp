// The GDI font body: a font file registered privately is drawn in its own
// face (not in a substitute GDI picks), measured as FreeType measures the
// same file, and a damaged name table gives no name rather than a crash.
#include "Win32Font.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GTest.h"
#include "Pages/PageFont.h"
#include "Tessaril/SystemInfo.h"

namespace {

constexpr char kDejaVu[] = "Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf";
constexpr char kDejaVuUnix[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::vector<uint8_t> ReadUnixFile(const char* path) {
  std::vector<uint8_t> bytes;
  if (FILE* file = std::fopen(path, "rb")) {
    uint8_t buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + count);
    std::fclose(file);
  }
  return bytes;
}

int64_t Ink(Pages::PageFont& font, const ByteString& text, float size) {
  const int32_t width = font.MeasureWidth(text, size), height = font.LineHeight(size);
  std::vector<uint8_t> mask(size_t(width) * height, 0);
  font.Rasterise(text, size, mask.data(), width, height);
  int64_t total = 0;
  for (uint8_t m : mask) total += m;
  return total;
}

TEST(Win32Font, TheFileIsDrawnInItsOwnFace) {
  std::unique_ptr<Win32Font> font(Win32Font::Load(kDejaVu));
  ASSERT_TRUE(font) << "GDI could not use the font";
  // Wine's resource file says "FONTRES:??": the name comes from the file.
  EXPECT_EQ("DejaVu Sans", font->GetFaceName());
  std::unique_ptr<Pages::FreeTypeFont> reference(Pages::FreeTypeFont::Load(kDejaVu));
  ASSERT_TRUE(reference);
  // The same metrics as FreeType's reading of the file, within the half
  // pixel per glyph that the two hint their advances apart: a substitute
  // face (Liberation Sans's "i" is a fifth narrower) misses by more.
  for (const char* text : {"Tessaril Installer", "iiiiiiiiii", "WWWWWWWWWW", "Next"}) {
    const int32_t ours = font->MeasureWidth(text, 16), theirs = reference->MeasureWidth(text, 16);
    EXPECT_NEAR(ours, theirs, 1 + int32_t(std::strlen(text)) / 2) << text;
  }
  EXPECT_NEAR(font->LineHeight(16), reference->LineHeight(16), 2);
  // Each size has its own line height, asked for in any order.
  for (float size : {24.f, 9.f, 16.f, 24.f}) EXPECT_NEAR(font->LineHeight(size), reference->LineHeight(size), 2) << size;
  // Bars are not drawn or measured; no text has no width.
  EXPECT_EQ(font->MeasureWidth("E|xi|t", 16), font->MeasureWidth("Exit", 16));
  EXPECT_EQ(font->MeasureWidth("", 16), 0);
  EXPECT_EQ(font->MeasureWidth("||", 16), 0);
  // Drawn: about as much ink as FreeType's anti-aliased rendering.
  const int64_t ours = Ink(*font, "Welcome", 24), theirs = Ink(*reference, "Welcome", 24);
  EXPECT_GT(ours, 0);
  EXPECT_NEAR(double(ours), double(theirs), double(theirs) * 0.25);
}

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(Win32Font, RegisteredFromACopyInTheAllUsersFolder) {
  char common[MAX_PATH];
  ASSERT_TRUE(Tessaril::System::GetCommonAppDataPath(common, sizeof common));
  std::string folder = common;
  if (folder.back() != '\\') folder += '\\';
  folder += "Tessaril Entertainment\\";
  const std::string copy = folder + "DejaVuSans.ttf", resource = folder + "DejaVuSans.fon";
  DeleteFileA(copy.c_str());
  {
    std::unique_ptr<Win32Font> font(Win32Font::Load(kDejaVu));
    ASSERT_TRUE(font);
    EXPECT_TRUE(Exists(copy));
    EXPECT_TRUE(Exists(resource));
    // A second load of the same name takes over the registration.
    std::unique_ptr<Win32Font> again(Win32Font::Load(kDejaVu));
    ASSERT_TRUE(again);
    EXPECT_EQ("DejaVu Sans", again->GetFaceName());
  }
  // The copy and its resource go with the font; the given file stays.
  EXPECT_FALSE(Exists(copy));
  EXPECT_FALSE(Exists(resource));
  EXPECT_TRUE(Exists(kDejaVu));
}

TEST(Win32Font, MissingFileAndDamagedNameTables) {
  EXPECT_EQ(nullptr, Win32Font::Load("Z:\\no\\such\\font.ttf"));
  const std::vector<uint8_t> bytes = ReadUnixFile(kDejaVuUnix);
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_EQ("DejaVu Sans", ReadFontFamilyName(bytes.data(), bytes.size()));
  // Every cut of the file's head (the table directory and past it) ends in
  // a name or none, never in a read outside the bytes.
  for (size_t cut : {size_t(0), size_t(5), size_t(12), size_t(100), size_t(400), bytes.size() / 2})
    (void)ReadFontFamilyName(bytes.data(), cut);
  std::vector<uint8_t> damaged = bytes;
  for (size_t i = 12; i + 16 <= 12 + size_t(damaged[4] << 8 | damaged[5]) * 16; i += 16) {
    if (std::equal(damaged.begin() + i, damaged.begin() + i + 4, "name")) {
      damaged[i + 12] = 0x7F;  // a length far past the end
    }
  }
  EXPECT_EQ("", ReadFontFamilyName(damaged.data(), damaged.size()));
}

}  // namespace
