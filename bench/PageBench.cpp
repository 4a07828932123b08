// The page runtime's costs on one core: a full repaint of an 800 x 600 page
// (JPEG backdrop, twelve alpha-blended PNG buttons with FreeType labels, a
// few texts), the repaint of one button after a hover, and one idle tick
// (the animation pass and the dirty-rectangle collection of a page on which
// nothing changes). Goals: a full repaint under 2 ms, an idle tick under
// 50 us.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Engine/ResourceCaches.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Headless/HeadlessController.h"
#include "Pages/PageFont.h"
#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "PictureEncoders.h"
#include "ScratchFolder.h"
#include "Tessaril/File.h"

namespace {

class MemoryHost : public Pages::PageHost {
 public:
  MemoryHost() : pixels(800 * 600, 0) {}
  Pages::Surface GetBackBuffer() override {
    return Pages::Surface{reinterpret_cast<uint8_t*>(pixels.data()), 800 * 4, 800, 600};
  }
  bool OpenURL(const char*) override { return true; }
  int32_t GetCoreCount() override { return 8; }
  std::vector<uint32_t> pixels;
};

MemoryHost g_host;

// Writes the page and its pictures into the temporary data folder (where
// the lookup finds the installer data's files) and loads it once.
bool SetUpPage() {
  static bool done = false;
  static bool ok = false;
  if (done) return ok;
  done = true;
  std::string root = ReplaceChar(GetInstallerTempFolder(), '\\', '/').c_str();
  (void)Tessaril::File::CreateDirectory(root.c_str(), true);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    return TestSupport::WriteBytes(root + "/" + name, bytes);
  };
  PagesTest::Rgba backdrop(800, 600);
  for (int32_t y = 0; y < 600; ++y)
    for (int32_t x = 0; x < 800; ++x) backdrop.Set(x, y, uint8_t(x / 4), uint8_t(y / 3), uint8_t((x + y) / 6));
  PagesTest::Rgba button(160, 40);
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 160; ++x) button.Set(x, y, 60, 110, 200, uint8_t(x < 4 || x > 155 ? 80 : 230));
  std::string page = "<page backdrop=\"Backdrop.jpg\" font=\"DejaVuSans.ttf\">\n";
  for (int i = 0; i < 12; ++i) {
    page += "<page_link label=\"Button " + std::to_string(i) + "\" data=\"Page.xml\" image=\"Button.png\" "
            "image_over=\"Button.png\" position=\"" + std::to_string(40 + (i % 4) * 190) + "," +
            std::to_string(300 + (i / 4) * 80) + "\" size=\"18\"/>\n";
  }
  page += "<static_text label=\"Welcome to the Tessaril Sample Game\" size=\"28\" position=\"400,40\" align=\"center\"/>\n";
  for (int i = 0; i < 4; ++i)
    page += "<static_text label=\"This program installs the sample game on your computer, line " + std::to_string(i) +
            ".\" size=\"16\" position=\"60," + std::to_string(120 + i * 30) + "\"/>\n";
  page += "</page>\n";
  std::vector<uint8_t> font;
  std::vector<uint8_t> fontBytes = TestSupport::ReadBytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ok = write("Backdrop.jpg", PagesTest::EncodeJpeg(backdrop)) && write("Button.png", PagesTest::EncodePng(button)) &&
       write("DejaVuSans.ttf", fontBytes) && write("Page.xml", std::vector<uint8_t>(page.begin(), page.end())) &&
       !fontBytes.empty();
  if (!ok) return false;
  Headless::Controller::Get().imageDecoder = Pages::DecodePageImageFile;
  Headless::Controller::Get().fontLoader = Pages::LoadPageFontFile;
  Pages::GetPageManager().SetHost(&g_host);
  ok = Pages::LoadPage("Page.xml").level == 0 && Pages::GetPageManager().GetWidgets().size() == 17;
  // Every run made once: the benchmarks measure drawing, not rasterising.
  Pages::GetPageManager().Paint(Pages::Rect{0, 0, 600, 800});
  return ok;
}

void BM_FullRepaint800x600(benchmark::State& state) {
  if (!SetUpPage()) {
    state.SkipWithError("the page could not be set up");
    return;
  }
  Pages::PageManager& manager = Pages::GetPageManager();
  for (auto _ : state) {
    manager.Paint(Pages::Rect{0, 0, 600, 800});
    benchmark::DoNotOptimize(g_host.pixels.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 800 * 600 * 4);
}
BENCHMARK(BM_FullRepaint800x600)->Unit(benchmark::kMicrosecond);

void BM_HoverRepaintOneButton(benchmark::State& state) {
  if (!SetUpPage()) {
    state.SkipWithError("the page could not be set up");
    return;
  }
  Pages::PageManager& manager = Pages::GetPageManager();
  std::vector<Pages::Rect> rects;
  bool inside = false;
  for (auto _ : state) {
    inside = !inside;
    manager.OnPointerMove(inside ? Pages::Point{50, 310} : Pages::Point{10, 10});
    manager.CollectDirtyRects(rects);
    manager.ClearDirtyFlags();
    for (const Pages::Rect& r : rects) manager.Paint(r);
  }
}
BENCHMARK(BM_HoverRepaintOneButton)->Unit(benchmark::kMicrosecond);

void BM_IdleTick(benchmark::State& state) {
  if (!SetUpPage()) {
    state.SkipWithError("the page could not be set up");
    return;
  }
  Pages::PageManager& manager = Pages::GetPageManager();
  std::vector<Pages::Rect> rects;
  manager.CollectDirtyRects(rects);
  manager.ClearDirtyFlags();
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.Tick());
    manager.CollectDirtyRects(rects);
    manager.ClearDirtyFlags();
    if (!rects.empty()) state.SkipWithError("an idle tick found something to paint");
  }
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The page's files go with the temporary data folder.
  Pages::GetPageManager().Reset();
  Pages::GetPageManager().SetHost(nullptr);
  (void)DeleteInstallerTempFolder();
  return 0;
}
