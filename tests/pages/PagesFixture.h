// The page runtime's test fixture: a memory back buffer and a window that
// records what the page asks of it, a clock the test moves, a fixed-metric
// font whose pixels a test can work out by hand, a scratch folder that
// stands beside the program (pages and pictures are found there), and the
// globals put back after every test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Controller/InstallerEngine.h"
#include "Engine/Conditions.h"
#include "Engine/ResourceCaches.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Pages/PageFont.h"
#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "PictureEncoders.h"
#include "RecordingBridge.h"
#include "ScratchFolder.h"

namespace PagesTest {

using TestSupport::WriteBytes;

using Pages::PageImage;
using Pages::Point;
using Pages::Rect;

/// A clock that moves only when the test moves it.
class FakeClock : public Pages::PageClock {
 public:
  uint32_t NowMilliseconds() override { return now; }
  uint32_t now = 100000;
};

/// Every character a cell of size / 2 x size pixels, covered fully but for
/// its last column, so that text pixels follow from the formulas alone.
class BoxFont : public Pages::PageFont {
 public:
  ByteString GetFaceName() const override { return "Box"; }
  int32_t MeasureWidth(const ByteString& text, float size) override { return int32_t(text.size()) * Cell(size); }
  int32_t LineHeight(float size) override { return int32_t(size); }
  void Rasterise(const ByteString& text, float size, uint8_t* mask, int32_t width, int32_t height) override {
    const int32_t cell = Cell(size);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width && x < int32_t(text.size()) * cell; ++x)
        mask[size_t(y) * width + x] = (x % cell == cell - 1) ? 0 : 255;
  }
  static int32_t Cell(float size) { return int32_t(size) / 2; }
};

/// A picture made in memory: 24-bit RGB or 32-bit ABGR premultiplied.
class MemoryImage : public PageImage {
 public:
  MemoryImage(int32_t width, int32_t height, int32_t depth) : width_(width), height_(height), depth_(depth) {
    pixels.assign(size_t(width) * height * (depth / 8), 0);
  }
  Point GetSize() const override { return {width_, height_}; }
  const uint8_t* GetPixels() const override { return pixels.data(); }
  int32_t GetBitDepth() const override { return depth_; }
  bool IsFinished() const override { return true; }
  void Restart() override {}
  bool Update() override { return false; }
  void Stop() override {}
  bool Acquire() override { return true; }
  void Release() override {}
  /// Sets one pixel: 24-bit r, g, b; 32-bit also alpha (colours as stored).
  void Set(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    uint8_t* p = pixels.data() + (size_t(y) * width_ + x) * (depth_ / 8);
    if (depth_ == 24) {
      p[0] = r, p[1] = g, p[2] = b;
    } else {
      p[0] = a, p[1] = b, p[2] = g, p[3] = r;
    }
  }
  void Fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    for (int32_t y = 0; y < height_; ++y)
      for (int32_t x = 0; x < width_; ++x) Set(x, y, r, g, b, a);
  }
  std::vector<uint8_t> pixels;

 private:
  int32_t width_, height_, depth_;
};

/// A back buffer in memory and a window that records the page's requests.
class MemoryHost : public Pages::PageHost {
 public:
  MemoryHost(int32_t width = 640, int32_t height = 480) { Resize(width, height); }
  void Resize(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
    pixels.assign(size_t(width) * height, 0x00123456u);
  }
  Pages::Surface GetBackBuffer() override {
    return Pages::Surface{reinterpret_cast<uint8_t*>(pixels.data()), width_ * 4, width_, height_};
  }
  void BlitToScreen(const Rect& r) override { blits.push_back(r); }
  void SetWindowSize(int32_t w, int32_t h) override { windowSizes.push_back({w, h}); }
  void SetWindowTitle(const ByteString& title) override { titles.push_back(title.c_str()); }
  void MinimizeWindow() override { ++minimizes; }
  void ToggleSound() override {
    ++toggles;
    muted = !muted;
  }
  bool IsSoundMuted() override { return muted; }
  void SetCursor(const ByteString& file, bool wait) override { cursors.push_back(wait ? "wait" : file.c_str()); }
  bool OpenURL(const char* url) override {
    urls.push_back(url ? url : "");
    return urlOpens;
  }
  int32_t GetCoreCount() override { return cores; }
  uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * width_ + x]; }

  std::vector<uint32_t> pixels;
  std::vector<Rect> blits;
  std::vector<Point> windowSizes;
  std::vector<std::string> titles;
  std::vector<std::string> cursors;
  std::vector<std::string> urls;
  bool urlOpens = true;
  bool muted = false;
  int32_t minimizes = 0;
  int32_t toggles = 0;
  int32_t cores = 8;

 private:
  int32_t width_ = 0, height_ = 0;
};

class PagesFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The installer data's files as the unpack leaves them: in the
    // temporary data folder, where the lookup finds them without archives.
    root_ = ReplaceChar(GetInstallerTempFolder(), '\\', '/').c_str();
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
    ASSERT_FALSE(root_.empty());
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
    ASSERT_TRUE(Tessaril::File::CreateDirectory(root_.c_str(), true));
    Reset();
    Headless::Controller& controller = Headless::Controller::Get();
    controller.imageDecoder = Pages::DecodePageImageFile;
    controller.fontLoader = Pages::LoadPageFontFile;
    Pages::SetPageClock(&clock_);
    Pages::SetDefaultPageFont(&font_);
    Pages::GetPageManager().SetHost(&host_);
  }
  void TearDown() override {
    Reset();
    Pages::SetPageClock(nullptr);
    Pages::SetDefaultPageFont(nullptr);
    Pages::GetPageManager().SetHost(nullptr);
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
    (void)Tessaril::File::CreateDirectory(root_.c_str(), true);
  }
  void Reset() {
    Pages::GetPageManager().Reset();
    Pages::GetPageManager().SetInputRules(Pages::InputRules());
    FlushImageCache();
    FlushFontCache();
    FlushFileCache();
    Pages::FlushTextRuns();
    Headless::Controller::Get().Reset();
    TestSupport::RecordingBridge::Get().Reset();
    GetInstallerEngine().Reset();
    GetInstallerEngine().SetBusy(false);
    GetInstallerEngine().SetInstalling(false);
    for (SymbolTable* table : std::vector<SymbolTable*>{&GetInstallerLocalization(), &GetPageLocalization(),
                                                        &GetPageVisuals(), &GetInstallerProductData()})
      table->Clear();
    for (const char* name : {"Extras", "ExtrasHasChanged", "OptionsChanged", "InstallComplete", "ShowExtra"})
      GetConditions().Set(name, false);
  }

  /// Writes a file of the installer data beside the program.
  void WriteFile(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteBytes(root_ + "/" + name, std::vector<uint8_t>(text.begin(), text.end())));
  }
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(WriteBytes(root_ + "/" + name, bytes));
  }
  /// A PNG of one colour (RGBA) beside the program.
  void WritePng(const std::string& name, int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    Rgba picture(w, h);
    picture.Fill(r, g, b, a);
    WriteFile(name, EncodePng(picture));
  }
  /// A page document: the body inside its root element, a page element
  /// without attributes (any element of the format may be the root).
  void WritePage(const std::string& name, const std::string& body) {
    WriteFile(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<page>\n" + body + "</page>\n");
  }
  InstallerStatus Load(const std::string& name) { return Pages::LoadPage(name.c_str()); }
  Pages::PageManager& Manager() { return Pages::GetPageManager(); }
  const std::vector<Pages::PageWidget*>& Widgets() { return Manager().GetWidgets(); }
  /// The widget whose label (or data) is the text.
  Pages::PageWidget* Find(const std::string& text) {
    for (Pages::PageWidget* w : Widgets())
      if (w->label == text.c_str() || w->data == text.c_str()) return w;
    return nullptr;
  }
  std::vector<std::string> Sounds() {
    std::vector<std::string> out;
    for (const ByteString& s : Headless::Controller::Get().sounds) out.push_back(s.c_str());
    return out;
  }

  std::string root_;
  FakeClock clock_;
  BoxFont font_;
  MemoryHost host_;
};

}  // namespace PagesTest
