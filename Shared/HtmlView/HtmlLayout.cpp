// One layout of a document (see HtmlLayout.h). A document reaches the
// layout in four steps, each in time linear in its size, each able to send
// it to its plain text instead:
//   1. the scan of the text (HtmlScan.h) bounds the depth and the number of
//      elements the parser would build, before the parser sees it;
//   2. gumbo parses it without keeping its errors (each error keeps a copy
//      of the stack of open elements: a few hundred kilobytes of stray end
//      tags under a deep stack would take gigabytes), and the tree gives the
//      exact depth and the number of words;
//   3. the tree is written out again as clean HTML, every element closed
//      where the parser closed it, scripts and comments left out: litehtml,
//      which parses with gumbo's defaults (errors kept), then meets a text
//      with hardly an error in it;
//   4. litehtml's tree, its styles applied (CSS can make any element a
//      table), gives the estimate of the layout's work.
#include "HtmlLayout.h"

#include <gumbo.h>

#include <algorithm>
#include <vector>

#include "HtmlScan.h"

namespace HtmlView {

namespace {

// The style every document starts from: what a browser gives the elements
// a licence text uses before its own style sheet speaks.
constexpr const char* kMasterStyle = R"(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, frame, frameset, h1, h2, h3, h4, h5, h6,
noframes, ol, p, ul, center, dir, hr, menu, pre, header, footer, section, article, nav, aside, main {
  display: block;
}
head, script, style, title, link, meta, noscript, template { display: none; }
html { background-color: white; }
body { margin: 8px; color: black; line-height: normal; }
p, blockquote, ul, ol, dl, pre, fieldset, form { margin-top: 1em; margin-bottom: 1em; }
h1 { font-size: 2em; margin-top: 0.67em; margin-bottom: 0.67em; font-weight: bold; }
h2 { font-size: 1.5em; margin-top: 0.83em; margin-bottom: 0.83em; font-weight: bold; }
h3 { font-size: 1.17em; margin-top: 1em; margin-bottom: 1em; font-weight: bold; }
h4 { margin-top: 1.33em; margin-bottom: 1.33em; font-weight: bold; }
h5 { font-size: 0.83em; margin-top: 1.67em; margin-bottom: 1.67em; font-weight: bold; }
h6 { font-size: 0.67em; margin-top: 2.33em; margin-bottom: 2.33em; font-weight: bold; }
blockquote { margin-left: 40px; margin-right: 40px; }
b, strong, th { font-weight: bold; }
i, em, cite, var, address { font-style: italic; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
a:link, a { color: #0000cc; text-decoration: underline; }
pre, tt, code, kbd, samp { font-family: monospace; }
pre { white-space: pre; }
center { text-align: center; }
small { font-size: 0.83em; }
big { font-size: 1.17em; }
sub { vertical-align: sub; font-size: 0.83em; }
sup { vertical-align: super; font-size: 0.83em; }
hr { border-style: solid; border-width: 1px; border-color: #a0a0a0; margin-top: 0.5em; margin-bottom: 0.5em; }
ul, ol, dir, menu { padding-left: 40px; }
dd { margin-left: 40px; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
ul ul { list-style-type: circle; }
ul ul ul { list-style-type: square; }
ol ul, ul ol, ul ul, ol ol { margin-top: 0; margin-bottom: 0; }
li { display: list-item; }
img { display: inline-block; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
tr { display: table-row; vertical-align: inherit; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { text-align: center; }
caption { display: table-caption; text-align: center; }
br { display: block; }
)";

constexpr const char* kDeepNote = "This text is shown without its layout: its elements nest too deep to lay out.";
constexpr const char* kLargeNote = "This text is shown without its layout: it has too many parts to lay out.";
constexpr const char* kWorkNote =
    "This text is shown without its layout: its tables nest too deep to lay out in time.";

bool IsTextSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// What the parser's tree holds.
struct TreeMeasure {
  int32_t nesting = 0;  // the deepest element below the body
  int64_t boxes = 0;    // elements, words and spaces
};

TreeMeasure Measure(const GumboNode* root) {
  TreeMeasure measure;
  struct Step {
    const GumboNode* node;
    int32_t depth;
  };
  std::vector<Step> steps{{root, 1}};
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    const GumboNode* node = step.node;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      ++measure.boxes;
      measure.nesting = std::max(measure.nesting, step.depth - 2);
      const GumboVector& children = node->v.element.children;
      for (unsigned i = 0; i < children.length; ++i)
        steps.push_back(Step{static_cast<const GumboNode*>(children.data[i]), step.depth + 1});
    } else if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
               node->type == GUMBO_NODE_CDATA) {
      // The layout makes an element of every word and of every space.
      bool inWord = false;
      for (const char* p = node->v.text.text; *p; ++p) {
        if (IsTextSpace(*p)) {
          ++measure.boxes;
          inWord = false;
        } else if (!inWord) {
          ++measure.boxes;
          inWord = true;
        }
      }
    }
  }
  return measure;
}

void AppendEscaped(std::string& out, const char* text, bool attribute) {
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += attribute ? "<" : "&lt;"; break;
      case '>': out += attribute ? ">" : "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      default: out += *p; break;
    }
  }
}

/// A name as markup may write it: a letter, then letters, digits and "-"
/// (and "_", ":", "." in attribute names); anything else gives "".
std::string CleanName(const char* begin, size_t length, bool attribute) {
  std::string name;
  for (size_t i = 0; i < length; ++i) {
    char c = begin[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    const bool letter = c >= 'a' && c <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '-' || (attribute && (c == '_' || c == ':' || c == '.'));
    if (!letter && !(other && !name.empty())) return std::string();
    name += c;
  }
  return name;
}

std::string ElementName(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    const char* name = gumbo_normalized_tagname(element.tag);
    return CleanName(name, std::char_traits<char>::length(name), false);
  }
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return CleanName(piece.data, piece.length, false);
}

/// Writes the parser's tree out as HTML that parses into the same tree:
/// every element closed, text and attribute values escaped, raw text kept
/// raw, the document's mode kept by its doctype. Scripts, templates and
/// comments are left out; the elements whose content stays text to their end
/// (xmp, listing, plaintext) become pre, and a name markup cannot write a span.
std::string Serialize(const GumboOutput& output) {
  std::string out;
  const GumboDocument& document = output.document->v.document;
  if (document.doc_type_quirks_mode == GUMBO_DOCTYPE_NO_QUIRKS)
    out += "<!DOCTYPE html>";
  else if (document.doc_type_quirks_mode == GUMBO_DOCTYPE_LIMITED_QUIRKS)
    out += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"about:legacy-compat\">";
  struct Step {
    const GumboNode* node;
    unsigned next;     // the next child to write
    std::string name;  // the element's name as written, for its end tag
    bool raw;          // its text is raw text
  };
  std::vector<Step> steps;
  auto enter = [&](const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& element = node->v.element;
    if (element.tag == GUMBO_TAG_SCRIPT) return;
    std::string name = ElementName(element);
    if (element.tag == GUMBO_TAG_XMP || element.tag == GUMBO_TAG_LISTING || element.tag == GUMBO_TAG_PLAINTEXT)
      name = "pre";
    if (name.empty()) name = "span";
    out += '<';
    out += name;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const GumboAttribute* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      const std::string attributeName =
          CleanName(attribute->name, std::char_traits<char>::length(attribute->name), true);
      if (attributeName.empty()) continue;
      out += ' ';
      out += attributeName;
      out += "=\"";
      AppendEscaped(out, attribute->value, true);
      out += '"';
    }
    out += '>';
    const bool raw = element.tag == GUMBO_TAG_STYLE || element.tag == GUMBO_TAG_IFRAME ||
                     element.tag == GUMBO_TAG_NOEMBED || element.tag == GUMBO_TAG_NOFRAMES;
    const bool isVoid = element.children.length == 0 &&
                        (element.tag == GUMBO_TAG_AREA || element.tag == GUMBO_TAG_BASE ||
                         element.tag == GUMBO_TAG_BR || element.tag == GUMBO_TAG_COL ||
                         element.tag == GUMBO_TAG_EMBED || element.tag == GUMBO_TAG_HR ||
                         element.tag == GUMBO_TAG_IMG || element.tag == GUMBO_TAG_INPUT ||
                         element.tag == GUMBO_TAG_LINK || element.tag == GUMBO_TAG_META ||
                         element.tag == GUMBO_TAG_PARAM || element.tag == GUMBO_TAG_SOURCE ||
                         element.tag == GUMBO_TAG_TRACK || element.tag == GUMBO_TAG_WBR ||
                         element.tag == GUMBO_TAG_KEYGEN || element.tag == GUMBO_TAG_BASEFONT ||
                         element.tag == GUMBO_TAG_BGSOUND || element.tag == GUMBO_TAG_FRAME);
    if (isVoid) return;
    steps.push_back(Step{node, 0, std::move(name), raw});
  };
  enter(output.root);
  while (!steps.empty()) {
    Step& step = steps.back();
    const GumboVector& children = step.node->v.element.children;
    if (step.next >= children.length) {
      out += "</";
      out += step.name;
      out += '>';
      steps.pop_back();
      continue;
    }
    const GumboNode* child = static_cast<const GumboNode*>(children.data[step.next++]);
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
        enter(child);  // (may grow `steps`: `step` is not used after this)
        break;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (step.raw) out += child->v.text.text;
        else AppendEscaped(out, child->v.text.text, false);
        break;
      default:
        break;  // comments and templates
    }
  }
  // litehtml reads a 0-terminated text.
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

std::unique_ptr<Layout> NewLayout(const LayoutRequest& request) {
  std::unique_ptr<Layout> layout(new Layout);
  layout->serial = request.serial;
  layout->ticket = request.ticket;
  layout->width = request.width;
  layout->container.reset(new Container);
  layout->container->SetReader(request.reader);
  layout->container->SetViewSize(request.width, request.height);
  return layout;
}

std::unique_ptr<Layout> PlainLayout(std::unique_ptr<Layout> layout, const std::string& html, const char* note) {
  layout->document.reset();
  layout->context.reset();
  layout->rendering = Rendering::kPlainText;
  layout->note = note;
  layout->text.Set(layout->note + "\n\n" + PlainTextOf(html), layout->note.size());
  layout->text.Wrap(*layout->container, layout->width);
  layout->height = layout->text.Height();
  return layout;
}

}  // namespace

Layout::~Layout() { document.reset(); }

void Layout::Relayout(int32_t newWidth, int32_t newHeight) {
  width = newWidth;
  container->SetViewSize(newWidth, newHeight);
  if (document) {
    document->media_changed();
    document->render(std::max(newWidth, 1));
    height = std::max(document->height(), 0);
    return;
  }
  text.Wrap(*container, newWidth);
  height = rendering == Rendering::kPlainText ? text.Height() : 0;
}

std::unique_ptr<Layout> RefusedLayout(const LayoutRequest& request, const std::string& why) {
  std::unique_ptr<Layout> layout = NewLayout(request);
  layout->rendering = Rendering::kError;
  layout->error = why;
  layout->text.Set("This document cannot be shown: " + why + ".", 0);
  layout->text.Wrap(*layout->container, layout->width);
  return layout;
}

int64_t EstimateLayoutWork(const litehtml::element::ptr& root, int64_t limit, int32_t* depth) {
  int64_t work = 0;
  int32_t deepest = 0;
  struct Step {
    litehtml::element::ptr element;
    int64_t weight;  // how often the element is laid out
    int32_t depth;
  };
  std::vector<Step> steps;
  if (root) steps.push_back(Step{root, 1, 1});
  while (!steps.empty() && work <= limit) {
    Step step = std::move(steps.back());
    steps.pop_back();
    work += step.weight;
    deepest = std::max(deepest, step.depth);
    const litehtml::style_display display = step.element->get_display();
    int64_t weight = step.weight;
    if (display == litehtml::display_table || display == litehtml::display_inline_table)
      weight = std::min(weight * 3, limit + 1);
    const int count = int(step.element->get_children_count());
    for (int i = 0; i < count; ++i) {
      litehtml::element::ptr child = step.element->get_child(i);
      if (child) steps.push_back(Step{std::move(child), weight, step.depth + 1});
    }
  }
  if (depth) *depth = deepest;
  return work;
}

std::unique_ptr<Layout> PrepareLayout(const LayoutRequest& request) {
  static const std::string kNone;
  const std::string& html = request.html ? *request.html : kNone;
  if (html.size() > kMaxDocumentBytes) return RefusedLayout(request, "the document is larger than the view reads");
  if (IsBlank(html)) return RefusedLayout(request, "the document is empty");
  std::unique_ptr<Layout> layout = NewLayout(request);

  // 1. The text: how deep and how many elements, as far as the parser goes.
  const ScanResult scan = ScanHtml(html, kMaxScanNesting + 2, kMaxLayoutBoxes);
  if (scan.overLimit) return PlainLayout(std::move(layout), html, scan.depth > kMaxScanNesting + 2 ? kDeepNote : kLargeNote);

  // 2. The parser's tree, its errors not kept.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) return RefusedLayout(request, "the document cannot be laid out");
  const TreeMeasure measure = Measure(output->root);
  const char* note = measure.nesting > kMaxNesting ? kDeepNote : measure.boxes > kMaxLayoutBoxes ? kLargeNote : nullptr;
  // 3. Clean HTML of the tree.
  const std::string clean = note ? std::string() : Serialize(*output);
  gumbo_destroy_output(&options, output);
  if (note) return PlainLayout(std::move(layout), html, note);

  // 4. litehtml's tree with its styles: the work its layout would take.
  layout->context.reset(new litehtml::context);
  layout->context->load_master_stylesheet(kMasterStyle);
  layout->document = litehtml::document::createFromUTF8(clean.c_str(), layout->container.get(), layout->context.get());
  if (!layout->document) return RefusedLayout(request, "the document cannot be laid out");
  int32_t depth = 0;
  const int64_t work = EstimateLayoutWork(layout->document->root(), kMaxLayoutWork, &depth);
  // (the layout adds boxes around misplaced table parts: at most a few per level)
  if (work > kMaxLayoutWork) return PlainLayout(std::move(layout), html, kWorkNote);
  if (depth > 3 * kMaxNesting) return PlainLayout(std::move(layout), html, kDeepNote);
  layout->rendering = Rendering::kHtml;
  layout->document->render(std::max(layout->width, 1));
  layout->height = std::max(layout->document->height(), 0);
  return layout;
}

}  // namespace HtmlView
