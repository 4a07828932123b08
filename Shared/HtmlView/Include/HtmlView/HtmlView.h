// A small HTML view: lays out an HTML document (litehtml) at a width, keeps
// a vertical scroll position over it and draws the visible part into a
// 32-bit surface with FreeType text. It is what the front ends show a long
// text in (the licence) where the platform has no web control of its own,
// and answers what the licence step reads of a browser: the ready state,
// the document's height, the view's height and the scroll position.
//
// Platform-neutral and free of the base library: the header is plain C++,
// so that a Windows unit includes it with the Windows macros and the body
// (which sees litehtml's, FreeType's, fontconfig's and libpng's headers) is
// compiled without them. Everything runs on the thread that owns the view.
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

/// The ready states a browser reports, of which the view uses two.
enum ReadyState : int32_t {
  kReadyUninitialized = 0,  // nothing loaded, or the last load failed
  kReadyComplete = 4,       // the document is laid out
};

/// Documents and the files they name above this size are refused.
constexpr size_t kMaxDocumentBytes = size_t(16) << 20;
/// Documents whose elements nest deeper than this are refused: the layout
/// recurses once per level, and a hostile document must not exhaust a stack.
constexpr int32_t kMaxNesting = 256;
/// Pictures above this many pixels (either side, or in total) are not drawn.
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t(8192) * 8192;
/// One notch of a mouse wheel, as Windows counts it, scrolls this many lines.
constexpr int32_t kWheelDelta = 120;
constexpr int32_t kLinesPerNotch = 3;

/// Reads a file that the document names (a picture or a style sheet) by the
/// name written in the document; false when there is none or it may not be
/// read. The front end decides what a name may reach.
using ResourceReader = std::function<bool(const std::string& name, std::string& bytes)>;

class View {
 public:
  View();
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  /// Parses the document (UTF-8) and lays it out at the view's width; the
  /// scroll position goes back to the top. False (and the ready state
  /// uninitialised, nothing shown) when the text is over the size limit or
  /// cannot be laid out; GetError() says why.
  [[nodiscard]] bool LoadDocument(const std::string& html);
  /// Reads the file and loads it; its folder becomes the place the default
  /// reader finds the document's pictures in (plain relative names only).
  [[nodiscard]] bool LoadFile(const std::string& path);
  /// The reader of the files the document names; null: the default reader
  /// (the loaded file's folder, or nothing for a document from memory).
  void SetResourceReader(ResourceReader reader);

  /// Sets the view's size in pixels and lays the document out again at the
  /// new width; the scroll position is kept inside the new range.
  void Resize(int32_t width, int32_t height);

  int32_t GetReadyState() const;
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

  /// Draws the visible part of the document, the view's top left at the
  /// surface's top left, over a white ground; what lies outside the
  /// surface is clipped. A view without a document draws only the ground.
  void Draw(const Surface& surface) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace HtmlView
