// The HTML view (HtmlView.h): the layout shown (HtmlLayout.h), the scroll
// position kept inside its height, the background tasks that make layouts
// and the links' clicks.
#include "HtmlView/HtmlView.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "HtmlLayout.h"
#include "HtmlScan.h"

namespace HtmlView {

namespace {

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

bool StartsNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  const char* const kSpace = " \t\n\r\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::string();
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

/// Where the tasks of one view meet it: the newest request not yet taken,
/// the newest layout not yet shown. Shared by the view and its tasks, so
/// that a task still running when the view goes ends on its own.
struct Background {
  std::mutex mutex;
  std::function<void()> ready;  // null once the view has gone
  bool gone = false;
  bool running = false;  // a task takes the requests
  std::unique_ptr<LayoutRequest> next;
  std::unique_ptr<Layout> done;

  /// A task's body: the requests one after the other until none is left.
  void Run() {
    for (;;) {
      std::unique_ptr<LayoutRequest> request;
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (gone || !next) {
          running = false;
          return;
        }
        request = std::move(next);
      }
      std::unique_ptr<Layout> made = PrepareLayout(*request);
      std::unique_ptr<Layout> dropped;  // freed outside the lock
      std::function<void()> notice;
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (gone) {
          dropped = std::move(made);
        } else {
          dropped = std::move(done);
          done = std::move(made);
          notice = ready;
        }
      }
      dropped.reset();
      if (notice) notice();
    }
  }
};

}  // namespace

bool IsOpenableLink(const std::string& address) {
  return (StartsNoCase(address, "http://") && address.size() > 7) ||
         (StartsNoCase(address, "https://") && address.size() > 8) ||
         (StartsNoCase(address, "mailto:") && address.size() > 7);
}

struct View::State {
  Container base;                // the default font's line height
  std::unique_ptr<Layout> shown;
  std::shared_ptr<const std::string> source;  // the text loaded, for relayouts
  ResourceReader reader;         // the caller's, or null
  std::string folder;            // of the loaded file, for the default reader
  LinkOpener opener;
  std::string error;
  uint64_t serial = 0;           // of the current load
  int32_t width = 0;
  int32_t height = 0;
  int32_t scrollTop = 0;
  int32_t wheelRest = 0;         // a wheel's delta short of a notch, kept for the next
  TaskStarter starter;           // null: layouts are made here
  std::shared_ptr<Background> background;
  bool pending = false;          // the last layout asked of a task is not shown yet
  uint64_t asked = 0;            // the ticket of the last layout asked for
  int32_t askedWidth = 0;        // and its width
  std::string pressedLink;
  uint64_t pressedSerial = 0;

  ~State() {
    if (!background) return;
    std::lock_guard<std::mutex> hold(background->mutex);
    background->gone = true;
    background->ready = nullptr;
    background->next.reset();
  }

  ResourceReader Reader() const {
    if (reader) return reader;
    const std::string base = folder;
    if (base.empty()) return nullptr;
    return [base](const std::string& name, std::string& bytes) {
      return IsPlainRelativeName(name) && ReadFile(base + name, bytes, nullptr);
    };
  }

  LayoutRequest Request() const {
    LayoutRequest request;
    request.html = source;
    request.reader = Reader();
    request.width = width;
    request.height = height;
    request.serial = serial;
    request.ticket = asked;
    return request;
  }

  void Show(std::unique_ptr<Layout> layout) {
    shown = std::move(layout);
    error = shown && shown->rendering == Rendering::kError ? shown->error : std::string();
    scrollTop = std::clamp(scrollTop, 0, MaxScrollTop());
  }

  /// A layout of the current text at the current size: made here, or asked
  /// of a task (the one running, or a new one).
  void Ask() {
    ++asked;
    askedWidth = width;
    if (!starter) {
      Show(PrepareLayout(Request()));
      return;
    }
    if (!background) background = std::make_shared<Background>();
    bool start = false;
    {
      std::lock_guard<std::mutex> hold(background->mutex);
      background->next.reset(new LayoutRequest(Request()));
      start = !background->running;
      background->running = true;
    }
    pending = true;
    if (!start) return;
    std::shared_ptr<Background> shared = background;
    if (starter([shared] { shared->Run(); })) return;
    // No thread: the layout is made here after all.
    {
      std::lock_guard<std::mutex> hold(background->mutex);
      background->running = false;
      background->next.reset();
    }
    pending = false;
    Show(PrepareLayout(Request()));
  }

  int32_t ShownHeight() const {
    return shown && shown->rendering != Rendering::kError ? shown->height : 0;
  }
  int32_t DocumentHeight() const { return std::max(ShownHeight(), height); }
  int32_t MaxScrollTop() const { return std::max(DocumentHeight() - height, 0); }
};

View::View() : state_(new State) {}
View::~View() = default;

bool View::LoadDocument(const std::string& html) {
  State& s = *state_;
  ++s.serial;
  s.scrollTop = 0;
  s.wheelRest = 0;
  s.pressedLink.clear();
  s.base.SetViewSize(s.width, s.height);
  s.source = std::make_shared<const std::string>(html);
  // The refusals that need no parse are made at once.
  if (s.starter && (html.size() > kMaxDocumentBytes || IsBlank(html))) {
    s.pending = false;
    s.Show(PrepareLayout(s.Request()));
    return false;
  }
  s.shown.reset();
  s.error.clear();
  s.Ask();
  return s.pending || (s.shown && s.shown->rendering != Rendering::kError);
}

void View::Clear() {
  State& s = *state_;
  ++s.serial;
  s.shown.reset();
  s.source.reset();
  s.pending = false;
  s.scrollTop = 0;
  s.wheelRest = 0;
  s.pressedLink.clear();
}

void View::Refuse(const std::string& why) {
  Clear();
  state_->Show(RefusedLayout(state_->Request(), why));
}

bool View::LoadFile(const std::string& path) {
  State& s = *state_;
  std::string bytes;
  std::string error;
  if (!ReadFile(path, bytes, &error)) {
    Refuse(error);
    return false;
  }
  s.folder = FolderOf(path);
  return LoadDocument(bytes);
}

void View::SetResourceReader(ResourceReader reader) { state_->reader = std::move(reader); }
void View::SetLinkOpener(LinkOpener opener) { state_->opener = std::move(opener); }

void View::SetBackgroundLayout(TaskStarter starter, std::function<void()> ready) {
  State& s = *state_;
  s.starter = std::move(starter);
  if (!s.background) s.background = std::make_shared<Background>();
  std::lock_guard<std::mutex> hold(s.background->mutex);
  s.background->ready = std::move(ready);
}

bool View::Update() {
  State& s = *state_;
  if (!s.background) return false;
  std::unique_ptr<Layout> made;
  {
    std::lock_guard<std::mutex> hold(s.background->mutex);
    made = std::move(s.background->done);
  }
  // (a layout of a document loaded before is dropped)
  if (!made || made->serial != s.serial) return false;
  s.pending = made->ticket != s.asked;
  s.Show(std::move(made));
  return true;
}

void View::Resize(int32_t width, int32_t height) {
  State& s = *state_;
  const bool widthChanged = std::max(width, 0) != s.width;
  s.width = std::max(width, 0);
  s.height = std::max(height, 0);
  s.base.SetViewSize(s.width, s.height);
  if (s.shown && (!s.starter || s.shown->rendering == Rendering::kError)) {
    s.shown->Relayout(s.width, s.height);
  } else if (s.starter && s.source && (s.shown || s.pending) && widthChanged && s.askedWidth != s.width) {
    s.Ask();
  }
  s.scrollTop = std::clamp(s.scrollTop, 0, s.MaxScrollTop());
}

int32_t View::GetReadyState() const {
  const State& s = *state_;
  if (s.pending) return kReadyLoading;
  return s.shown && (s.shown->rendering == Rendering::kHtml || s.shown->rendering == Rendering::kPlainText)
             ? kReadyComplete
             : kReadyUninitialized;
}

Rendering View::GetRendering() const { return state_->shown ? state_->shown->rendering : Rendering::kNothing; }

const std::string& View::GetNote() const {
  static const std::string kNone;
  return state_->shown ? state_->shown->note : kNone;
}

int32_t View::GetDocumentHeight() const { return state_->DocumentHeight(); }
int32_t View::GetViewHeight() const { return state_->height; }
int32_t View::GetViewWidth() const { return state_->width; }
int32_t View::GetScrollTop() const { return state_->scrollTop; }
int32_t View::GetMaxScrollTop() const { return state_->MaxScrollTop(); }
int32_t View::GetLineHeight() const { return state_->base.LineHeight(); }

std::string View::GetTitle() const {
  const State& s = *state_;
  return s.shown && s.shown->rendering == Rendering::kHtml ? s.shown->container->Title() : std::string();
}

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

std::string View::GetLinkAt(int32_t x, int32_t y) const {
  const State& s = *state_;
  if (!s.shown || s.shown->rendering != Rendering::kHtml || x < 0 || y < 0 || x >= s.width || y >= s.height)
    return std::string();
  const litehtml::element::ptr root = s.shown->document->root();
  if (!root) return std::string();
  for (litehtml::element::ptr e = root->get_element_by_point(x, y + s.scrollTop, x, y); e; e = e->parent()) {
    const char* tag = e->get_tagName();
    if (tag && (tag[0] == 'a' || tag[0] == 'A') && tag[1] == '\0') {
      const char* href = e->get_attr("href");
      if (href) return Trimmed(href);
    }
  }
  return std::string();
}

void View::MouseDown(int32_t x, int32_t y) {
  State& s = *state_;
  s.pressedLink = GetLinkAt(x, y);
  s.pressedSerial = s.serial;
}

bool View::MouseUp(int32_t x, int32_t y) {
  State& s = *state_;
  const std::string pressed = std::move(s.pressedLink);
  s.pressedLink.clear();
  if (pressed.empty() || s.pressedSerial != s.serial || GetLinkAt(x, y) != pressed) return false;
  if (!IsOpenableLink(pressed) || !s.opener) return false;
  return s.opener(pressed);
}

void View::Draw(const Surface& surface) const {
  if (!surface.pixels || surface.width <= 0 || surface.height <= 0) return;
  const int32_t width = std::min(surface.width, std::max(state_->width, 0));
  const int32_t height = std::min(surface.height, std::max(state_->height, 0));
  for (int32_t y = 0; y < height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(surface.pixels + int64_t(y) * surface.stride);
    std::fill(row, row + width, 0x00FFFFFFu);
  }
  const State& s = *state_;
  if (!s.shown || width == 0 || height == 0) return;
  // The container clips to the surface it is handed: the view's part of it.
  Surface view = surface;
  view.width = width;
  view.height = height;
  Container& container = *s.shown->container;
  container.BeginDraw(&view);
  if (s.shown->document) {
    const litehtml::position clip(0, 0, width, height);
    s.shown->document->draw(0, 0, -s.scrollTop, &clip);
  } else {
    s.shown->text.Draw(container, s.shown->rendering == Rendering::kError ? 0 : -s.scrollTop, height);
  }
  container.BeginDraw(nullptr);
}

}  // namespace HtmlView
