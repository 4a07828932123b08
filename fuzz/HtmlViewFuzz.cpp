// The HTML view on arbitrary text, as the licence sheet and the progress
// page show it: the first byte sets the view's width and whether the text is
// also the one file its names reach (style sheets and pictures), the second
// its height. The document must be shown as HTML or plain text, or refused
// with a reason; the ready state, the scroll range and the drawing must
// agree with that and keep inside the surface; clicks over a grid of points
// may hand the opener only web and mail addresses; a resize lays it out
// again. The scan's nesting must never be below the depth of gumbo's tree of
// the same text (the parser's time is bounded by it).
#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "HtmlScan.h"
#include "HtmlView/HtmlView.h"

namespace {

int32_t ParsedDepth(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  int32_t deepest = 0;
  std::vector<std::pair<const GumboNode*, int32_t>> nodes{{output->root, 1}};
  while (!nodes.empty()) {
    const auto [node, depth] = nodes.back();
    nodes.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    deepest = std::max(deepest, depth);
    for (unsigned i = 0; i < node->v.element.children.length; ++i)
      nodes.emplace_back(static_cast<const GumboNode*>(node->v.element.children.data[i]), depth + 1);
  }
  gumbo_destroy_output(&options, output);
  return deepest;
}

constexpr uint32_t kCanary = 0x5A5A5A5Au;

/// A surface with a margin of canary pixels to its right and below it.
struct Surface {
  int32_t width, height;
  std::vector<uint32_t> pixels;
  Surface(int32_t w, int32_t h) : width(w + 3), height(h + 2), pixels(size_t(w + 3) * size_t(h + 2), kCanary) {}
  HtmlView::Surface View(int32_t w, int32_t h) {
    return HtmlView::Surface{reinterpret_cast<uint8_t*>(pixels.data()), width * 4, w, h};
  }
  void CheckMargin(int32_t w, int32_t h) const {
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        if ((x >= w || y >= h) && pixels[size_t(y) * width + x] != kCanary) fuzz::Fail();
  }
};

void Show(const HtmlView::View& view, int32_t width, int32_t height) {
  Surface surface(width, height);
  view.Draw(surface.View(width, height));
  surface.CheckMargin(width, height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t width = 40 + int32_t(data[0] >> 1) * 4;
  const bool reader = (data[0] & 1) != 0;
  const int32_t height = 20 + int32_t(data[1]);
  const std::string html(reinterpret_cast<const char*>(data + 2), size - 2);

  const HtmlView::ScanResult scan = HtmlView::ScanHtml(html, 100000, 1000000);
  if (!scan.overLimit && scan.depth < ParsedDepth(html)) fuzz::Fail();

  HtmlView::View view;
  if (reader) {
    view.SetResourceReader([&html](const std::string&, std::string& bytes) {
      bytes = html;
      return true;
    });
  }
  std::vector<std::string> opened;
  view.SetLinkOpener([&opened](const std::string& address) {
    if (!HtmlView::IsOpenableLink(address)) fuzz::Fail();
    opened.push_back(address);
    return true;
  });
  view.Resize(width, height);
  const bool loaded = view.LoadDocument(html);
  const HtmlView::Rendering rendering = view.GetRendering();
  switch (rendering) {
    case HtmlView::Rendering::kHtml:
    case HtmlView::Rendering::kPlainText:
      if (!loaded || view.GetReadyState() != HtmlView::kReadyComplete || !view.GetError().empty()) fuzz::Fail();
      if ((rendering == HtmlView::Rendering::kPlainText) == view.GetNote().empty()) fuzz::Fail();
      break;
    case HtmlView::Rendering::kError:
      if (loaded || view.GetReadyState() != HtmlView::kReadyUninitialized || view.GetError().empty()) fuzz::Fail();
      if (view.GetMaxScrollTop() != 0) fuzz::Fail();
      break;
    default:
      fuzz::Fail();
  }
  if (view.GetDocumentHeight() < view.GetViewHeight() || view.GetScrollTop() != 0) fuzz::Fail();
  Show(view, width, height);

  // Clicks over the view, then at the end of the document.
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t y = 1; y < height; y += 7) {
      for (int32_t x = 1; x < width; x += 23) {
        view.MouseDown(x, y);
        const bool opens = view.MouseUp(x, y);
        if (opens && !HtmlView::IsOpenableLink(view.GetLinkAt(x, y))) fuzz::Fail();
      }
    }
    (void)view.ScrollTo(INT32_MAX);
    if (view.GetScrollTop() != view.GetMaxScrollTop()) fuzz::Fail();
    if (view.GetViewHeight() < view.GetDocumentHeight() - view.GetScrollTop()) fuzz::Fail();
    Show(view, width, height);
  }

  // Another width: laid out again, the scroll kept inside.
  const int32_t wider = width * 2 + 7;
  view.Resize(wider, height);
  if (view.GetScrollTop() > view.GetMaxScrollTop() || view.GetRendering() != rendering) fuzz::Fail();
  (void)view.ScrollPages(-1);
  (void)view.ScrollWheel(-3 * HtmlView::kWheelDelta);
  Show(view, wider, height);
  return 0;
}
