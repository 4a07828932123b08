// Draws a page of the sample's page set as the page runtime draws it into
// any front end's back buffer (the Windows program's included), with the
// FreeType font body, and writes the picture as a binary PPM:
//
//   RenderSamplePage PAGE OUT.ppm [CONDITION...]
//
// with each CONDITION set as a one-time condition before the page loads
// (the completion page after an install: InstallComplete, CancelCameTooLate).
// MacInstaller's window test compares its screen with this picture, which
// is made without AppKit.
#include <cstdio>
#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/ResourceCaches.h"
#include "Engine/ResourceLookup.h"
#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"
#include "Headless/HeadlessController.h"
#include "Pages/PageFont.h"
#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "SamplePages.h"
#include "Tessaril/File.h"

namespace {

/// The page's pixels in memory, as a front end's back buffer holds them.
class MemoryHost : public Pages::PageHost {
 public:
  Pages::Surface GetBackBuffer() override {
    const Pages::Point size = Pages::GetPageManager().GetPageSize();
    if (size.x != width_ || size.y != height_) {
      width_ = size.x;
      height_ = size.y;
      pixels.assign(size_t(width_) * height_ * 4, 0);
    }
    return Pages::Surface{pixels.data(), width_ * 4, width_, height_};
  }
  bool OpenURL(const char*) override { return false; }
  std::vector<uint8_t> pixels;
  int32_t width_ = 0, height_ = 0;
};

/// A page that has just been shown: no time has passed on it.
class StillClock : public Pages::PageClock {
 public:
  uint32_t NowMilliseconds() override { return 100000; }
};

bool WritePpm(const std::string& path, const MemoryHost& host) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::fprintf(file, "P6\n%d %d\n255\n", host.width_, host.height_);
  std::vector<uint8_t> row(size_t(host.width_) * 3);
  bool ok = true;
  for (int32_t y = 0; y < host.height_ && ok; ++y) {
    const uint8_t* pixel = host.pixels.data() + size_t(y) * host.width_ * 4;
    for (int32_t x = 0; x < host.width_; ++x, pixel += 4) {
      row[size_t(x) * 3] = pixel[2];
      row[size_t(x) * 3 + 1] = pixel[1];
      row[size_t(x) * 3 + 2] = pixel[0];
    }
    ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
  }
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PAGE OUT.ppm [CONDITION...]\n", argv[0]);
    return 2;
  }
  for (int i = 3; i < argc; ++i) GetConditions().SetOneTime(argv[i], true);
  SamplePages::Files files;
  std::string error;
  if (!SamplePages::Make(files, error)) {
    std::fprintf(stderr, "RenderSamplePage: %s\n", error.c_str());
    return 1;
  }
  // The page set as the unpack leaves it: in the temporary data folder,
  // where the lookup finds it without archives.
  std::string root = ReplaceChar(GetInstallerTempFolder(), '\\', '/').c_str();
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty() || !Tessaril::File::CreateDirectory(root.c_str(), true)) {
    std::fprintf(stderr, "RenderSamplePage: no temporary data folder\n");
    return 1;
  }
  for (const auto& file : files) {
    std::string name = root + "/" + file.first;
    for (char& c : name)
      if (c == '\\') c = '/';
    const size_t slash = name.rfind('/');
    FILE* out = nullptr;
    if (Tessaril::File::CreateDirectory(name.substr(0, slash).c_str(), true)) out = std::fopen(name.c_str(), "wb");
    const bool written = out && std::fwrite(file.second.data(), 1, file.second.size(), out) == file.second.size();
    if (!out || std::fclose(out) != 0 || !written) {
      std::fprintf(stderr, "RenderSamplePage: cannot write %s\n", name.c_str());
      return 1;
    }
  }
  SymbolTableParser texts(GetPageLocalization(), "localization", true);
  SymbolTableParser metrics(GetPageVisuals(), "metrics", true);
  if (texts.LoadXMLFromFile((root + "/PageLocalization.xml").c_str()).level >= InstallerStatus::kError ||
      metrics.LoadXMLFromFile((root + "/PageVisuals.xml").c_str()).level >= InstallerStatus::kError) {
    std::fprintf(stderr, "RenderSamplePage: the page tables do not load\n");
    return 1;
  }
  Headless::Controller& controller = Headless::Controller::Get();
  controller.imageDecoder = Pages::DecodePageImageFile;
  controller.fontLoader = Pages::LoadPageFontFile;
  StillClock clock;
  Pages::SetPageClock(&clock);
  MemoryHost host;
  Pages::PageManager& manager = Pages::GetPageManager();
  manager.SetHost(&host);
  const InstallerStatus loaded = Pages::LoadPage(argv[1]);
  if (loaded.level >= InstallerStatus::kError) {
    std::fprintf(stderr, "RenderSamplePage: %s\n", loaded.message.c_str());
    return 1;
  }
  const Pages::Point size = manager.GetPageSize();
  manager.Paint(Pages::Rect{0, 0, size.y, size.x});
  const bool written = WritePpm(argv[2], host);
  manager.Reset();
  manager.SetHost(nullptr);
  Pages::SetPageClock(nullptr);
  Pages::FlushTextRuns();
  FlushImageCache();
  FlushFontCache();
  FlushFileCache();
  (void)DeleteInstallerTempFolder();
  if (!written) {
    std::fprintf(stderr, "RenderSamplePage: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
