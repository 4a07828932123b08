// The HTML view's passes over a document's text that need no parser: an
// estimate from above of how deep the elements HTML's tree builder will make
// of it nest, and the text a reader sees without the markup. Both are linear
// in the text's size. The parser (gumbo) takes time in the depth of its stack
// for every tag and memory for every element, and the layout recurses once
// per level: the estimate decides whether the text may reach them at all.
// Private to the view.
#pragma once

#include <cstdint>
#include <string>

namespace HtmlView {

/// What the estimate found.
struct ScanResult {
  /// The deepest nesting, the html and body elements counted: at most the
  /// limit + 1 (the scan stops there).
  int32_t depth = 0;
  /// Elements the tree builder makes, those it adds and reopens included.
  int64_t elements = 0;
  /// The scan stopped at a limit.
  bool overLimit = false;
};

/// Follows the tree builder's rules where they open, close and reopen
/// elements: implied end tags, scopes, the table parts it adds, formatting
/// elements reopened, foreign (SVG and MathML) content, raw text. Where a rule
/// is not followed the estimate errs towards deeper.
ScanResult ScanHtml(const std::string& html, int32_t depthLimit, int64_t elementLimit);

/// The document's text as a reader sees it: no markup, no scripts or style
/// sheets, character references decoded, white space collapsed outside
/// preformatted parts; block elements end lines and paragraphs ("\n" and a
/// blank line), list items start with a bullet, table cells are set apart
/// by spaces. UTF-8.
std::string PlainTextOf(const std::string& html);

/// Only white space (or nothing).
bool IsBlank(const std::string& text);

}  // namespace HtmlView
