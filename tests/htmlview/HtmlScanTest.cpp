// The HTML view's passes over a document's text: the scan's nesting is never
// below the depth of the tree gumbo builds of the same text (the parser the
// layout uses), and the plain text a reader gets without the markup.
#include <gumbo.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "GTest.h"
#include "HtmlScan.h"

namespace {

using HtmlView::PlainTextOf;
using HtmlView::ScanHtml;

/// The depth of gumbo's tree, the html element at 1 (a template's content
/// counted: the parser's stack holds it).
int32_t ParsedDepth(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo then records no parse errors; the tree is all that is wanted here, and damaged markup
  // would otherwise pile them up.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  int32_t deepest = 0;
  // An explicit list of open nodes replaces recursion, so a deeply nested tree costs heap and not
  // call stack. The order of the visit does not matter for a maximum.
  std::vector<std::pair<const GumboNode*, int32_t>> nodes{{output->root, 1}};
  while (!nodes.empty()) {
    const auto [node, depth] = nodes.back();
    nodes.pop_back();
    // Text and comments add no level. The check also has to come before the children are read,
    // because v is a union whose element member is valid for these two node types.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    deepest = std::max(deepest, depth);
    for (unsigned i = 0; i < node->v.element.children.length; ++i)
      nodes.emplace_back(static_cast<const GumboNode*>(node->v.element.children.data[i]), depth + 1);
  }
  // The nodes belong to the output, so it is released after the walk, with the same options that
  // it was made with.
  gumbo_destroy_output(&options, output);
  return deepest;
}

// The unit gets its index, so copies can differ, as the ids of the reopened formatting do. Nothing
// is closed at the end: two units "<div>" give "<div><div>text".
std::string Repeat(int n, const std::function<std::string(int)>& unit) {
  std::string html;
  for (int i = 0; i < n; ++i) html += unit(i);
  return html + "text";
}

TEST(HtmlScanTest, TheScansNestingIsNeverBelowTheParsersTree) {
  const struct {
    const char* what;
    std::string html;
    // Zero demands the exact depth. The 40 allowed for 40 repeats of "columns" is one level too
    // many per repeat, the 120 for 60 repeats of "formatting over blocks" two.
    int32_t slack;  // how far above the tree the estimate may lie
  } cases[] = {
      {"plain divs", Repeat(100, [](int) { return "<div>"; }), 0},
      {"self-closed divs", Repeat(100, [](int) { return "<div/>"; }), 0},
      {"unclosed tables", Repeat(40, [](int) { return "<table><tr><td>"; }), 0},
      {"cells without rows", Repeat(40, [](int) { return "<table><td><div>"; }), 0},
      {"columns", Repeat(40, [](int) { return "<table><col><td>"; }), 40},
      {"lists", Repeat(60, [](int) { return "<ul><li>"; }), 0},
      {"paragraphs closing each other", Repeat(300, [](int) { return "<p>x"; }), 0},
      {"list items closing each other", "<ul>" + Repeat(300, [](int) { return "<li>x"; }), 0},
      {"definitions", "<dl>" + Repeat(300, [](int) { return "<dt>a<dd>b"; }), 0},
      {"headings", Repeat(100, [](int i) { return "<h" + std::to_string(i % 6 + 1) + ">x"; }), 0},
      {"formatting reopened", Repeat(100, [](int i) { return "<p><b id=" + std::to_string(i) + "></p>"; }), 1},
      {"equal formatting reopened", Repeat(100, [](int) { return "<p><b></p>"; }), 0},
      {"misnested formatting", Repeat(100, [](int) { return "<b><i>x</b>y</i>"; }), 2},
      {"formatting over blocks", Repeat(60, [](int) { return "<b><div>x</b>"; }), 120},
      {"anchors", Repeat(100, [](int) { return "<a href=x>y"; }), 0},
      {"buttons", Repeat(100, [](int) { return "<button>x"; }), 0},
      {"options", "<select>" + Repeat(100, [](int) { return "<option>x"; }), 0},
      {"foreign self-closing", "<svg>" + Repeat(100, [](int) { return "<g><rect/>"; }), 0},
      {"leaving foreign content", "<svg><p>" + Repeat(100, [](int) { return "<x/>"; }), 0},
      {"back into HTML", Repeat(30, [](int) { return "<svg><foreignObject><div/>"; }), 0},
      {"foreign end tags", Repeat(50, [](int) { return "<math><mi><b></mi></b>"; }), 50},
      {"end tags of p and br in foreign content", Repeat(50, [](int) { return "<svg><g></p></br><x/>"; }), 0},
      {"comments and raw text",
       "<!--->" + Repeat(50, [](int) { return "<div><script><div></script><style></style><!-- <div> -->"; }), 0},
      {"an abrupt comment", "<!-->" + Repeat(50, [](int) { return "<div>"; }), 0},
      {"bogus comments", Repeat(50, [](int) { return "<? <div> ><div></ <div>><![CDATA[<div>]]>"; }), 0},
      {"quoted attributes", Repeat(50, [](int) { return "<div title='a>b' class=\"c>d\" data-x=e'f>"; }), 0},
      {"stray end tags", Repeat(50, [](int) { return "<div></span></p></td></table></b>"; }), 0},
      {"end tags out of scope", Repeat(40, [](int) { return "<div><table><tr><td></div>"; }), 0},
      {"templates", Repeat(40, [](int) { return "<template><div>"; }), 0},
  };
  for (const auto& c : cases) {
    const int32_t parsed = ParsedDepth(c.html);
    // Both limits lie far above what the rows reach, so the depth compared below comes from a
    // complete scan.
    const HtmlView::ScanResult scan = ScanHtml(c.html, 100000, 1000000);
    EXPECT_FALSE(scan.overLimit) << c.what;
    // The bound that matters: an estimate below the real depth would let a document pass a nesting
    // limit that its tree exceeds. Too high an estimate merely refuses more than needed, which the
    // slack keeps small.
    EXPECT_GE(scan.depth, parsed) << c.what;
    EXPECT_LE(scan.depth, parsed + c.slack) << c.what;
  }
  // The scan stops at its limits.
  const HtmlView::ScanResult deep = ScanHtml(Repeat(100000, [](int) { return "<div>"; }), 300, 1000000);
  EXPECT_TRUE(deep.overLimit);
  // One more than the limit of 300: the scan ends at the first level past it and does not count
  // the remaining tags.
  EXPECT_EQ(deep.depth, 301);
  // Line breaks do not nest, so the depth stays within 300 and it is the second limit, 5000, that
  // stops this scan.
  const HtmlView::ScanResult many = ScanHtml(Repeat(100000, [](int) { return "<br>"; }), 300, 5000);
  EXPECT_TRUE(many.overLimit);
  EXPECT_LE(many.depth, 300);
}

TEST(HtmlScanTest, PlainTextIsWhatAReaderSees) {
  const struct {
    const char* html;
    // Blocks are set apart by an empty line, a br by a single line break, table cells by three
    // spaces, and no break is left at the end. An unknown entity stays as written. Script, style
    // and title vanish with their content, whereas xmp and plaintext show theirs, tags included.
    const char* text;
  } cases[] = {
      {"<p>One  two\nthree</p><p>Four</p>", "One two three\n\nFour"},
      {"<h1>Title</h1>Body<br>line", "Title\n\nBody\nline"},
      {"<ul><li>a<li>b</ul>after", "\xE2\x80\xA2 a\n\xE2\x80\xA2 b\n\nafter"},
      {"<table><tr><td>x<td>y<tr><td>z</table>", "x   y\nz"},
      {"<script>var a = '<p>';</script><style>p{}</style><title>T</title>Seen", "Seen"},
      {"&lt;&amp;&gt; &copy; &#233;&#xE9; &unknown; &", "<&> \xC2\xA9 \xC3\xA9\xC3\xA9 &unknown; &"},
      {"<pre>  keep\n   spaces</pre>after", "  keep\n   spaces\n\nafter"},
      {"a<!-- hidden <p> -->b<?x>c", "abc"},
      {"<svg><text>drawn</text><![CDATA[raw]]></svg>", "drawnraw"},
      {"<xmp><b>as written</b></xmp>", "<b>as written</b>"},
      {"<plaintext><p>rest", "<p>rest"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainTextOf(c.html), c.text) << c.html;
}

}  // namespace
