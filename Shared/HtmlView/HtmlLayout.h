// One layout of a document, made whole on whatever thread prepares it and
// then handed to the view: the checks that decide how the document can be
// shown, its parse and layout at a width, or its plain text, or the reason
// it cannot be shown. Private to the view.
#pragma once

#include <litehtml.h>

#include <cstdint>
#include <memory>
#include <string>

#include "HtmlContainer.h"
#include "HtmlView/HtmlView.h"
#include "PlainText.h"

namespace HtmlView {

/// What a layout is made from.
struct LayoutRequest {
  std::shared_ptr<const std::string> html;
  ResourceReader reader;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t serial = 0;  // of the load it belongs to
  uint64_t ticket = 0;  // of the request: later ones have greater tickets
};

struct Layout {
  // (in this order: the document goes before its context and container)
  std::unique_ptr<Container> container;
  std::unique_ptr<litehtml::context> context;
  litehtml::document::ptr document;  // kHtml
  PlainText text;                    // kPlainText (the note first), kError (the reason)
  Rendering rendering = Rendering::kNothing;
  std::string error;  // kError: why
  std::string note;   // kPlainText: why
  int32_t width = 0;
  int32_t height = 0;  // of what is shown, before the view's height counts
  uint64_t serial = 0;
  uint64_t ticket = 0;

  ~Layout();
  /// Lays the layout out again at another width (on the thread that owns it).
  void Relayout(int32_t newWidth, int32_t newHeight);
};

/// Makes the layout (on any thread; it touches only what it makes).
std::unique_ptr<Layout> PrepareLayout(const LayoutRequest& request);
/// The layout of a document that cannot be shown: the reason, drawn.
std::unique_ptr<Layout> RefusedLayout(const LayoutRequest& request, const std::string& why);

/// The deepest nesting the scan of the text lets through to the parser:
/// above the layout's limit, so that the parser's exact tree decides for
/// most documents.
constexpr int32_t kMaxScanNesting = kMaxNesting + 64;

/// Work of one layout, in units of one element laid out once: a table lays
/// the cells of its rows out up to three times (their narrowest and widest
/// widths, then the chosen one), so each level of tables multiplies the work
/// of what it holds. Stops soon after the limit; `depth` (may be null) gets
/// the deepest nesting of the elements walked.
int64_t EstimateLayoutWork(const litehtml::element::ptr& root, int64_t limit, int32_t* depth);

}  // namespace HtmlView
