// A small HTML view: lays out an HTML document (litehtml) at a width, keeps
// a vertical scroll position over it and draws the visible part into a
// 32-bit surface with FreeType text. It is what the front ends show a long
// text in (the licence, the progress page) where the platform has no web
// control of its own, and answers what the licence step reads of a browser:
// the ready state, the document's height, the view's height and the scroll
// position.
//
// Any text it is given is shown in time and memory linear in its size: a
// document whose elements nest too deep, or would take the layout too much
// work (nested tables multiply it), is shown as its plain text under a note
// that says why; one that cannot be shown at all (empty, too large, not
// readable) shows the reason instead and never counts as read. The layout
// may run on threads the owner gives (SetBackgroundLayout), so that the
// owner's thread never waits for it. Links open only through the owner's
// opener, and only http, https and mailto addresses: the view itself never
// goes to another document.
//
// Platform-neutral and free of the base library: the header is plain C++,
// so that a Windows unit includes it with the Windows macros and the body
// (which sees litehtml's, gumbo's, FreeType's, fontconfig's and libpng's
// headers) is compiled without them. Everything but the background layout
// runs on the thread that owns the view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace HtmlView {

/// A 32-bit top-down surface: each pixel a word blue | green << 8 | red << 16
/// (the page runtime's surface and a Windows DIB section alike); the drawing
/// writes 0 into the top byte.
struct Surface {
  uint8_t* pixels = nullptr;  // the top row
  int32_t stride = 0;         // bytes from one row to the next
  int32_t width = 0;
  int32_t height = 0;
};

/// The ready states a browser reports, of which the view uses three.
enum ReadyState : int32_t {
  kReadyUninitialized = 0,  // nothing loaded, or the last load was refused
  kReadyLoading = 1,        // a layout is being made on another thread
  kReadyComplete = 4,       // the document is laid out at the view's width
};

/// How the view shows what it was given.
enum class Rendering : int32_t {
  kNothing = 0,  // nothing was given, or it was cleared
  kHtml,         // the document, laid out
  kPlainText,    // the document's text without its markup, under a note saying why
  kError,        // the document was refused: the view shows why (GetError)
};

/// Documents and the files they name above this size are refused.
constexpr size_t kMaxDocumentBytes = size_t(16) << 20;
/// Documents whose elements nest deeper than this (as HTML's parser builds
/// them, unclosed elements and the ones it adds counted) are shown as plain
/// text: the parser takes time in the depth for every tag, the layout
/// recurses once per level, and a hostile document must not exhaust a stack.
constexpr int32_t kMaxNesting = 256;
/// Documents of more elements, words and spaces than this are shown as plain
/// text: the layout keeps up to about a kilobyte for each.
constexpr int64_t kMaxLayoutBoxes = 250000;
/// Layout work (elements laid out, each level of tables holding them counted
/// three times) above this shows the document as plain text.
constexpr int64_t kMaxLayoutWork = 4000000;
/// Pictures above this many pixels (either side, or in total) are not drawn.
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t(8192) * 8192;
/// One notch of a mouse wheel, as Windows counts it, scrolls this many lines.
constexpr int32_t kWheelDelta = 120;
constexpr int32_t kLinesPerNotch = 3;

/// Reads a file that the document names (a picture or a style sheet) by the
/// name written in the document; false when there is none or it may not be
/// read. The front end decides what a name may reach. With a background
/// layout it is called on the layout's thread.
using ResourceReader = std::function<bool(const std::string& name, std::string& bytes)>;

/// Opens the address of a clicked link (the owner's browser launch); true
/// when it was opened. The view hands it only addresses IsOpenableLink takes.
using LinkOpener = std::function<bool(const std::string& address)>;

/// Runs a task on another thread (the owner decides how threads are made: a
/// Windows program's must be the system's); false when it could not.
using TaskStarter = std::function<bool(std::function<void()> task)>;

/// Whether a click may open the address: "http://", "https://" or "mailto:"
/// (any case) followed by something. Relative addresses, fragments and every
/// other scheme (file:, javascript:, ...) open nothing.
bool IsOpenableLink(const std::string& address);

class View {
 public:
  View();
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  /// Parses the document (UTF-8) and lays it out at the view's width, or
  /// shows its plain text (GetRendering, GetNote); the scroll position goes
  /// back to the top. False when it cannot be shown: empty, over the size
  /// limit or not laid out; the ready state is then uninitialised, GetError()
  /// says why and the view shows that. With a background layout it returns
  /// once the checks of the text's size are done and the layout has been
  /// handed to another thread (the ready state is kReadyLoading until
  /// Update() shows it).
  [[nodiscard]] bool LoadDocument(const std::string& html);
  /// Reads the file and loads it; its folder becomes the place the default
  /// reader finds the document's pictures in (plain relative names only).
  [[nodiscard]] bool LoadFile(const std::string& path);
  /// Forgets the document: nothing shown, the ready state uninitialised.
  void Clear();
  /// Shows that a document cannot be shown and why (the owner could not
  /// read it, say), as a refused load does.
  void Refuse(const std::string& why);
  /// The reader of the files the document names; null: the default reader
  /// (the loaded file's folder, or nothing for a document from memory).
  void SetResourceReader(ResourceReader reader);
  /// The opener of clicked links; null: links open nothing.
  void SetLinkOpener(LinkOpener opener);

  /// From now on layouts are made by tasks on the starter's threads: loads
  /// and resizes return at once and the view keeps showing what it showed;
  /// `ready` (may be null) is called on the task's thread when a layout is
  /// done, and the owner then calls Update() on its own thread. A task that
  /// cannot be started makes its layout on the owner's thread. Tasks outlive
  /// the view when they must: the view never waits for one.
  void SetBackgroundLayout(TaskStarter starter, std::function<void()> ready);
  /// Shows the newest layout a task has finished; true when what the view
  /// shows changed (draw it again).
  bool Update();

  /// Sets the view's size in pixels and lays the document out again at the
  /// new width; the scroll position is kept inside the new range.
  void Resize(int32_t width, int32_t height);

  int32_t GetReadyState() const;
  Rendering GetRendering() const;
  /// Why the document is shown as plain text; empty when it is not.
  const std::string& GetNote() const;
  /// The height of what can be scrolled through: the document's height, at
  /// least the view's (a browser's scrollHeight).
  int32_t GetDocumentHeight() const;
  /// The view's height (a browser's offsetHeight of the document element).
  int32_t GetViewHeight() const;
  int32_t GetViewWidth() const;
  /// Pixels scrolled past the document's top (a browser's scrollTop).
  int32_t GetScrollTop() const;
  /// The largest scroll position: document height minus view height.
  int32_t GetMaxScrollTop() const;
  /// One line of scrolling: the default font's line height.
  int32_t GetLineHeight() const;
  /// The document's title ("<title>"), empty without one.
  std::string GetTitle() const;
  const std::string& GetError() const;

  /// Each clamps the position into 0 ... GetMaxScrollTop(); true when it moved.
  bool ScrollTo(int32_t top);
  bool ScrollLines(int32_t lines);
  /// A page is the view's height less one line (at least one line).
  bool ScrollPages(int32_t pages);
  /// A wheel delta as Windows reports it: positive away from the user (up).
  bool ScrollWheel(int32_t delta);

  /// The address of the link at the point (view pixels), as the document
  /// writes it without its surrounding white space; empty for none.
  std::string GetLinkAt(int32_t x, int32_t y) const;
  /// The main mouse button pressed and released at view pixels: a release
  /// over the link it was pressed on opens it through the opener when
  /// IsOpenableLink takes it. True when the opener was called.
  void MouseDown(int32_t x, int32_t y);
  bool MouseUp(int32_t x, int32_t y);

  /// Draws the visible part of the document, the view's top left at the
  /// surface's top left, over a white ground; what lies outside the
  /// surface is clipped. A view without a document draws only the ground; a
  /// refused one its reason.
  void Draw(const Surface& surface) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace HtmlView
