// The HTML view (HtmlView.h): one litehtml document over the drawing
// container, laid out at the view's width, with the scroll position kept
// inside the document's height.
#include "HtmlView/HtmlView.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "HtmlContainer.h"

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

/// The folder part of a path ("a/b/c.html" -> "a/"; none -> "").
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

/// Reads a whole file of at most the document limit.
bool ReadFile(const std::string& path, std::string& bytes, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (error) *error = "cannot open \"" + path + "\"";
    return false;
  }
  bytes.clear();
  char buffer[65536];
  size_t got = 0;
  bool ok = true;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (bytes.size() + got > kMaxDocumentBytes) {
      if (error) *error = "\"" + path + "\" is larger than the view reads";
      ok = false;
      break;
    }
    bytes.append(buffer, got);
  }
  if (ok && std::ferror(file)) {
    if (error) *error = "cannot read \"" + path + "\"";
    ok = false;
  }
  std::fclose(file);
  return ok;
}

/// A plain relative name: no scheme, not absolute, no "..", no backslash.
bool IsPlainRelativeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

bool NameIs(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

/// How deep the document's elements nest, as its tags say: a start tag that
/// holds content opens a level, its end tag closes one. Void elements, the
/// ones HTML closes by their next sibling (p, li, td, ...) and self-closed
/// tags open none; comments, declarations and the raw text of scripts and
/// styles are passed over. An estimate from above for well-formed text.
int32_t NestingDepth(const std::string& text) {
  std::string html = text;
  for (char& c : html)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  int32_t depth = 0, deepest = 0;
  size_t i = 0;
  const size_t n = html.size();
  while ((i = html.find('<', i)) != std::string::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t end = html.find("-->", i + 4);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    ++i;
    const bool closing = i < n && html[i] == '/';
    if (closing) ++i;
    std::string name;
    while (i < n && ((html[i] >= 'a' && html[i] <= 'z') || (html[i] >= '0' && html[i] <= '9'))) name += html[i++];
    if (name.empty()) continue;
    // The tag's end, past quoted attribute values.
    char quote = 0;
    bool selfClosed = false;
    for (; i < n; ++i) {
      const char c = html[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        selfClosed = i > 0 && html[i - 1] == '/';
        break;
      }
    }
    const bool opensNone =
        NameIs(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                      "track", "wbr", "p", "li", "dt", "dd", "tr", "td", "th", "option", "html", "head", "body"});
    if (closing) {
      if (!opensNone && depth > 0) --depth;
      continue;
    }
    if (NameIs(name, {"script", "style", "textarea", "title", "xmp"})) {
      const size_t end = html.find("</" + name, i);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    if (opensNone || selfClosed) continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

}  // namespace

struct View::State {
  litehtml::context context;
  Container container;
  litehtml::document::ptr document;
  ResourceReader reader;      // the caller's, or null
  std::string folder;         // of the loaded file, for the default reader
  std::string error;
  int32_t width = 0;
  int32_t height = 0;
  int32_t documentHeight = 0;  // as laid out, before the view's height counts
  int32_t scrollTop = 0;
  int32_t wheelRest = 0;       // a wheel's delta short of a notch, kept for the next

  State() {
    context.load_master_stylesheet(kMasterStyle);
    UpdateReader();
  }

  void UpdateReader() {
    if (reader) {
      container.SetReader(reader);
      return;
    }
    const std::string base = folder;
    if (base.empty()) {
      container.SetReader(nullptr);
      return;
    }
    container.SetReader([base](const std::string& name, std::string& bytes) {
      return IsPlainRelativeName(name) && ReadFile(base + name, bytes, nullptr);
    });
  }

  void Layout() {
    documentHeight = 0;
    if (document) {
      document->render(std::max(width, 1));
      documentHeight = std::max(document->height(), 0);
    }
    scrollTop = std::clamp(scrollTop, 0, MaxScrollTop());
  }

  int32_t DocumentHeight() const { return std::max(documentHeight, height); }
  int32_t MaxScrollTop() const { return std::max(DocumentHeight() - height, 0); }
};

View::View() : state_(new State) {}
View::~View() = default;

bool View::LoadDocument(const std::string& html) {
  State& s = *state_;
  s.document.reset();
  s.container.ClearPictures();
  s.container.SetViewSize(s.width, s.height);
  s.scrollTop = 0;
  s.wheelRest = 0;
  s.error.clear();
  if (html.size() > kMaxDocumentBytes) {
    s.error = "the document is larger than the view reads";
    s.Layout();
    return false;
  }
  if (NestingDepth(html) > kMaxNesting) {
    s.error = "the document's elements nest too deep";
    s.Layout();
    return false;
  }
  s.document = litehtml::document::createFromUTF8(html.c_str(), &s.container, &s.context);
  if (!s.document) {
    s.error = "the document cannot be laid out";
    s.Layout();
    return false;
  }
  s.Layout();
  return true;
}

bool View::LoadFile(const std::string& path) {
  State& s = *state_;
  std::string bytes;
  if (!ReadFile(path, bytes, &s.error)) {
    const std::string error = s.error;
    (void)LoadDocument(std::string());
    s.document.reset();
    s.error = error;
    return false;
  }
  s.folder = FolderOf(path);
  s.UpdateReader();
  return LoadDocument(bytes);
}

void View::SetResourceReader(ResourceReader reader) {
  state_->reader = std::move(reader);
  state_->UpdateReader();
}

void View::Resize(int32_t width, int32_t height) {
  State& s = *state_;
  s.width = std::max(width, 0);
  s.height = std::max(height, 0);
  s.container.SetViewSize(s.width, s.height);
  if (s.document) s.document->media_changed();
  s.Layout();
}

int32_t View::GetReadyState() const { return state_->document ? kReadyComplete : kReadyUninitialized; }
int32_t View::GetDocumentHeight() const { return state_->DocumentHeight(); }
int32_t View::GetViewHeight() const { return state_->height; }
int32_t View::GetViewWidth() const { return state_->width; }
int32_t View::GetScrollTop() const { return state_->scrollTop; }
int32_t View::GetMaxScrollTop() const { return state_->MaxScrollTop(); }
int32_t View::GetLineHeight() const { return state_->container.LineHeight(); }
std::string View::GetTitle() const { return state_->document ? state_->container.Title() : std::string(); }
const std::string& View::GetError() const { return state_->error; }

bool View::ScrollTo(int32_t top) {
  State& s = *state_;
  const int32_t clamped = std::clamp(top, 0, s.MaxScrollTop());
  if (clamped == s.scrollTop) return false;
  s.scrollTop = clamped;
  return true;
}

bool View::ScrollLines(int32_t lines) {
  const int64_t target = int64_t(state_->scrollTop) + int64_t(lines) * GetLineHeight();
  return ScrollTo(int32_t(std::clamp<int64_t>(target, 0, INT32_MAX)));
}

bool View::ScrollPages(int32_t pages) {
  const int32_t page = std::max(state_->height - GetLineHeight(), GetLineHeight());
  const int64_t target = int64_t(state_->scrollTop) + int64_t(pages) * page;
  return ScrollTo(int32_t(std::clamp<int64_t>(target, 0, INT32_MAX)));
}

bool View::ScrollWheel(int32_t delta) {
  State& s = *state_;
  const int64_t total = int64_t(s.wheelRest) + delta;
  const int64_t notches = total / kWheelDelta;
  s.wheelRest = int32_t(total - notches * kWheelDelta);
  // Away from the user (positive) moves the text down: towards the top.
  return ScrollLines(int32_t(std::clamp<int64_t>(-notches * kLinesPerNotch, INT32_MIN / 64, INT32_MAX / 64)));
}

void View::Draw(const Surface& surface) const {
  if (!surface.pixels || surface.width <= 0 || surface.height <= 0) return;
  const int32_t width = std::min(surface.width, std::max(state_->width, 0));
  const int32_t height = std::min(surface.height, std::max(state_->height, 0));
  for (int32_t y = 0; y < height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(surface.pixels + int64_t(y) * surface.stride);
    std::fill(row, row + width, 0x00FFFFFFu);
  }
  if (!state_->document || width == 0 || height == 0) return;
  // The container clips to the surface it is handed: the view's part of it.
  Surface view = surface;
  view.width = width;
  view.height = height;
  State& s = *state_;
  s.container.BeginDraw(&view);
  const litehtml::position clip(0, 0, width, height);
  s.document->draw(0, 0, -s.scrollTop, &clip);
  s.container.BeginDraw(nullptr);
}

}  // namespace HtmlView
