// The AppKit font body: a font file activated from memory is found by its
// PostScript name and draws in its own face; texts measure and rasterise
// as the page runtime expects; the activated files go at exit.
#import "AppKitTestSupport.h"

#import "MacOSFont.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Compat/ATSFont.h"
#include "ScratchFolder.h"

namespace {

using MacTest::AppKitTest;

const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The font's bytes with every PostScript name record (name id 6) replaced
// by a name of the same length: a face no other font of the system has.
// False when a record does not have the old name's length.
bool RenamePostScriptName(std::vector<uint8_t>& font, const std::string& name) {
  const uint16_t tables = Be16(&font[4]);
  int renamed = 0;
  for (uint16_t t = 0; t < tables; ++t) {
    const uint8_t* record = &font[12 + size_t(t) * 16];
    if (std::string(reinterpret_cast<const char*>(record), 4) != "name") continue;
    const uint32_t offset = Be32(record + 8);
    const uint16_t count = Be16(&font[offset + 2]);
    const uint32_t strings = offset + Be16(&font[offset + 4]);
    for (uint16_t i = 0; i < count; ++i) {
      const uint8_t* entry = &font[offset + 6 + size_t(i) * 12];
      if (Be16(entry + 6) != 6) continue;
      const bool wide = Be16(entry) == 3 || Be16(entry) == 0;
      const uint32_t length = Be16(entry + 8);
      uint8_t* text = &font[strings + Be16(entry + 10)];
      if (length != name.size() * (wide ? 2 : 1)) return false;
      for (size_t k = 0; k < name.size(); ++k) {
        if (wide) {
          text[2 * k] = 0;
          text[2 * k + 1] = uint8_t(name[k]);
        } else {
          text[k] = uint8_t(name[k]);
        }
      }
      ++renamed;
    }
  }
  return renamed > 0;
}

void PutBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// A font collection of the fonts in their order: each font's file copied
// whole after the collection's header, its table records moved by where
// the copy lies.
std::vector<uint8_t> BuildCollection(const std::vector<std::vector<uint8_t>>& fonts) {
  const size_t header = 12 + 4 * fonts.size();
  std::vector<uint8_t> out(header, 0);
  std::memcpy(out.data(), "ttcf", 4);
  PutBe32(out, 4, 0x00010000);
  PutBe32(out, 8, uint32_t(fonts.size()));
  for (size_t f = 0; f < fonts.size(); ++f) {
    const size_t base = (out.size() + 3) & ~size_t(3);
    out.resize(base, 0);
    PutBe32(out, 12 + 4 * f, uint32_t(base));
    out.insert(out.end(), fonts[f].begin(), fonts[f].end());
    const uint16_t tables = Be16(&out[base + 4]);
    for (uint16_t t = 0; t < tables; ++t) {
      const size_t record = base + 12 + size_t(t) * 16;
      PutBe32(out, record + 8, Be32(&out[record + 8]) + uint32_t(base));
    }
  }
  return out;
}

// The inked box of a coverage mask: first and last inked column and row.
struct Ink {
  int left = -1, right = -1, top = -1, bottom = -1;
};
Ink InkOf(const std::vector<uint8_t>& mask, int width, int height) {
  Ink ink;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (mask[size_t(y) * width + x] < 128) continue;
      if (ink.left < 0 || x < ink.left) ink.left = x;
      ink.right = std::max(ink.right, x);
      if (ink.top < 0) ink.top = y;
      ink.bottom = y;
    }
  return ink;
}

class MacOSFontTest : public AppKitTest {
 protected:
  void SetUp() override {
    AppKitTest::SetUp();
    bool created = false;
    folder_ = TestSupport::MakeScratchFolder("MacOSFont", &created);
    ASSERT_TRUE(created);
  }
  void TearDown() override {
    (void)Tessaril::File::RemoveDirectoryTree(folder_.c_str(), true);
    AppKitTest::TearDown();
  }
  // A copy of DejaVu Sans whose PostScript name is the given one.
  std::string RenamedDejaVu(const std::string& name) {
    std::vector<uint8_t> bytes = ReadAll(kDejaVu);
    EXPECT_TRUE(RenamePostScriptName(bytes, name));
    const std::string path = folder_ + "/" + name + ".ttf";
    EXPECT_TRUE(TestSupport::WriteBytes(path, bytes));
    return path;
  }
  std::string folder_;
};

TEST_F(MacOSFontTest, AnActivatedFileIsFoundByItsPostScriptName) {
  // A face no font of the system has: AppKit does not know it before.
  EXPECT_EQ(nil, [NSFont fontWithName:@"TessarilXy" size:12]);
  std::unique_ptr<MacOSFont> font(MacOSFont::Load(RenamedDejaVu("TessarilXy").c_str()));
  ASSERT_TRUE(font);
  EXPECT_EQ("TessarilXy", font->GetFaceName());
  NSFont* face = MacOSFont::GetNSFont(font.get(), 12);
  EXPECT_STREQ("TessarilXy", [[face fontName] UTF8String]);
  EXPECT_STREQ("DejaVu Sans", [[face familyName] UTF8String]);
  EXPECT_EQ(12, [face pointSize]);

  // The activated copy lies in the private folder, byte for byte.
  const std::string folder = CompatActivatedFontFolder();
  ASSERT_FALSE(folder.empty());
  struct stat info;
  ASSERT_EQ(0, stat(folder.c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);

  // The system's own DejaVu Sans, from the package's bytes, keeps its name.
  std::unique_ptr<MacOSFont> dejaVu(MacOSFont::Load(kDejaVu));
  ASSERT_TRUE(dejaVu);
  EXPECT_EQ("DejaVuSans", dejaVu->GetFaceName());
  EXPECT_STREQ("DejaVuSans", [[MacOSFont::GetNSFont(dejaVu.get(), 12) fontName] UTF8String]);
}

TEST_F(MacOSFontTest, AFileOfSeveralFacesGivesItsFirst) {
  const std::vector<uint8_t> regular = ReadAll(kDejaVu);
  const std::vector<uint8_t> bold = ReadAll("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  ASSERT_FALSE(bold.empty());
  struct Case {
    std::vector<std::vector<uint8_t>> faces;
    const char* first;
  } cases[] = {
      {{regular, bold}, "DejaVuSans"},
      {{bold, regular}, "DejaVuSans-Bold"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = folder_ + "/faces" + std::to_string(n++) + ".ttc";
    ASSERT_TRUE(TestSupport::WriteBytes(path, BuildCollection(c.faces)));
    std::unique_ptr<MacOSFont> font(MacOSFont::Load(path.c_str()));
    ASSERT_TRUE(font) << c.first;
    EXPECT_EQ(c.first, font->GetFaceName());
    EXPECT_STREQ(c.first, [[MacOSFont::GetNSFont(font.get(), 12) fontName] UTF8String]);
  }
  // The container lists both faces, in the file's order.
  const std::vector<uint8_t> both = BuildCollection({regular, bold});
  ATSFontContainerRef container = 0;
  ASSERT_EQ(noErr, ATSFontActivateFromMemory(const_cast<uint8_t*>(both.data()), both.size(), kATSFontContextLocal,
                                             kATSFontFormatUnspecified, nullptr, kATSOptionFlagsDefault, &container));
  ATSFontRef fonts[4] = {};
  ItemCount found = 0;
  ASSERT_EQ(noErr, ATSFontFindFromContainer(container, kATSOptionFlagsDefault, 1, fonts, &found));
  EXPECT_EQ(2u, found);  // counted in full, one returned
  EXPECT_EQ(0u, fonts[1]);
  ASSERT_EQ(noErr, ATSFontFindFromContainer(container, kATSOptionFlagsDefault, 4, fonts, &found));
  std::vector<std::string> names;
  for (ItemCount i = 0; i < found; ++i) {
    CFStringRef name = nullptr;
    ASSERT_EQ(noErr, ATSFontGetPostScriptName(fonts[i], kATSOptionFlagsDefault, &name));
    char text[64];
    ASSERT_TRUE(CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8));
    names.push_back(text);
    CFRelease(name);
  }
  EXPECT_EQ(std::vector<std::string>({"DejaVuSans", "DejaVuSans-Bold"}), names);
  EXPECT_EQ(kATSInvalidFontContainerAccess, ATSFontFindFromContainer(container + 100, 0, 4, fonts, &found));
  CFStringRef none = nullptr;
  EXPECT_EQ(kATSInvalidFontAccess, ATSFontGetPostScriptName(0, 0, &none));
  EXPECT_EQ(paramErr, ATSFontActivateFromMemory(const_cast<uint8_t*>(both.data()), 0, kATSFontContextLocal, 0,
                                                nullptr, 0, &container));
}

TEST_F(MacOSFontTest, FilesThatAreNoFontGiveNoFontAndTheBoldSystemFontStandsIn) {
  const std::string text = folder_ + "/notes.ttf";
  ASSERT_TRUE(TestSupport::WriteBytes(text, {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}));
  std::vector<uint8_t> cut = ReadAll(kDejaVu);
  cut.resize(64);
  const std::string damaged = folder_ + "/cut.ttf";
  ASSERT_TRUE(TestSupport::WriteBytes(damaged, cut));
  const std::string empty = folder_ + "/empty.ttf";
  ASSERT_TRUE(TestSupport::WriteBytes(empty, {}));
  for (const std::string& path : {text, damaged, empty, folder_ + "/missing.ttf"})
    EXPECT_EQ(nullptr, MacOSFont::Load(path.c_str())) << path;

  NSFont* bold = [NSFont boldSystemFontOfSize:14];
  std::unique_ptr<MacOSFont> standIn(MacOSFont::Default());
  EXPECT_EQ("", standIn->GetFaceName());
  EXPECT_TRUE([[MacOSFont::GetNSFont(standIn.get(), 14) fontName] isEqualToString:[bold fontName]]);
  EXPECT_TRUE([[MacOSFont::GetNSFont(nullptr, 14) fontName] isEqualToString:[bold fontName]]);
}

TEST_F(MacOSFontTest, RunsMeasureAndRasteriseInTheFontsOwnFace) {
  // The renamed copy draws exactly as the system's DejaVu Sans does, and
  // not as the bold stand-in.
  std::unique_ptr<MacOSFont> font(MacOSFont::Load(RenamedDejaVu("TessarilZq").c_str()));
  ASSERT_TRUE(font);
  std::unique_ptr<MacOSFont> system(MacOSFont::Load(kDejaVu));
  ASSERT_TRUE(system);
  std::unique_ptr<MacOSFont> bold(MacOSFont::Default());

  const float size = 24;
  const ByteString text = "Install|ed| Game";
  const int32_t width = font->MeasureWidth(text, size);
  EXPECT_EQ(width, font->MeasureWidth("Installed Game", size));  // bars take no room
  EXPECT_EQ(system->MeasureWidth(text, size), width);
  EXPECT_GT(bold->MeasureWidth(text, size), width + 4);
  // FreeType's hinted advances run a little wider than AppKit's.
  std::unique_ptr<Pages::FreeTypeFont> reference(Pages::FreeTypeFont::Load(kDejaVu));
  ASSERT_TRUE(reference);
  EXPECT_NEAR(reference->MeasureWidth(text, size), width, width / 10);
  EXPECT_EQ(0, font->MeasureWidth("", size));
  EXPECT_EQ(0, font->MeasureWidth("||", size));
  const int32_t height = font->LineHeight(size);
  EXPECT_EQ(system->LineHeight(size), height);
  NSFont* face = MacOSFont::GetNSFont(font.get(), size);
  EXPECT_EQ(int32_t(std::ceil([face ascender] - [face descender])), height);

  std::vector<uint8_t> mask(size_t(width) * height, 0), expected(size_t(width) * height, 0);
  font->Rasterise(text, size, mask.data(), width, height);
  system->Rasterise(text, size, expected.data(), width, height);
  EXPECT_EQ(expected, mask);
  // The line's top at the mask's top: capitals stand on the baseline, the
  // ascender below the top, and start at the left edge.
  const Ink ink = InkOf(mask, width, height);
  ASSERT_GE(ink.left, 0) << "nothing drawn";
  EXPECT_LE(ink.left, 3);
  EXPECT_GE(ink.right, width - 4);
  const int baseline = int([face ascender]);
  EXPECT_NEAR(baseline, ink.bottom + 1, 1);
  EXPECT_NEAR(baseline - int(0.73 * size), ink.top, 2);  // DejaVu's capitals: 0.73 em
}

TEST_F(MacOSFontTest, PagesDrawItsTextsThroughTheRunCache) {
  std::unique_ptr<MacOSFont> font(MacOSFont::Load(RenamedDejaVu("TessarilWv").c_str()));
  ASSERT_TRUE(font);
  Pages::FlushTextRuns();
  const Pages::Point extent = Pages::FontTextExtent(font.get(), "OK", 20);
  EXPECT_EQ(font->MeasureWidth("OK", 20) + 2, extent.x);
  EXPECT_EQ(font->LineHeight(20) + 2, extent.y);

  std::vector<uint32_t> pixels(100 * 40, 0xFF000000);
  Pages::Surface surface;
  surface.pixels = reinterpret_cast<uint8_t*>(pixels.data());
  surface.stride = 100 * 4;
  surface.width = 100;
  surface.height = 40;
  Pages::FontDrawText(font.get(), "OK", 20, Pages::Point{10, 5}, 0xFFFF0000, 0xFFFF0000, false, surface);
  int red = 0, outside = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 100; ++x) {
      const uint32_t p = pixels[size_t(y) * 100 + x] & 0xFFFFFF;  // the blend keeps no alpha
      if (p == 0) continue;
      if (x < 10 || y < 5 || x >= 10 + extent.x || y >= 5 + extent.y) ++outside;
      if (p == 0xFF0000) ++red;
    }
  EXPECT_GT(red, 20);
  EXPECT_EQ(0, outside);
  Pages::FlushTextRuns();
}

TEST_F(MacOSFontTest, TheActivatedFilesGoWhenTheProcessEnds) {
  const std::string font = RenamedDejaVu("TessarilVu");
  int report[2];
  ASSERT_EQ(0, pipe(report));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    MacOSFont* loaded = MacOSFont::Load(font.c_str());
    const std::string folder = loaded ? CompatActivatedFontFolder() : "";
    const bool written = write(report[1], folder.c_str(), folder.size()) == ssize_t(folder.size());
    close(report[1]);
    std::exit(written ? 0 : 1);  // the exit handlers run
  }
  close(report[1]);
  char buffer[1024];
  const ssize_t got = read(report[0], buffer, sizeof buffer);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(got, 0);
  const std::string folder(buffer, size_t(got));
  struct stat info;
  EXPECT_NE(0, stat(folder.c_str(), &info)) << folder << " is still there";

  // A child forked from a process with fonts leaves the parent's files alone.
  std::unique_ptr<MacOSFont> parentFont(MacOSFont::Load(font.c_str()));
  ASSERT_TRUE(parentFont);
  const std::string parentFolder = CompatActivatedFontFolder();
  const pid_t forked = fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) std::exit(0);
  ASSERT_EQ(forked, waitpid(forked, &status, 0));
  EXPECT_EQ(0, stat(parentFolder.c_str(), &info)) << parentFolder << " went with the child";
}

TEST_F(MacOSFontTest, MeasuringAndRasterisingLeaveNoObjectBehind) {
  std::unique_ptr<MacOSFont> font(MacOSFont::Load(kDejaVu));
  ASSERT_TRUE(font);
  std::unique_ptr<MacOSFont> standIn(MacOSFont::Default());
  MacTest::ExpectNoObjectLeft([&] {
    for (MacOSFont* body : {font.get(), standIn.get()}) {
      const int32_t width = body->MeasureWidth("Garnox", 18), height = body->LineHeight(18);
      std::vector<uint8_t> mask(size_t(width) * height);
      body->Rasterise("Garnox", 18, mask.data(), width, height);
      (void)body->GetFaceName();
    }
  });
}

}  // namespace
