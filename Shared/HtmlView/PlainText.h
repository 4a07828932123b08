// Text shown without HTML's layout: the plain text of a document the view
// will not lay out, or the reason it shows nothing. Lines are wrapped at the
// view's width in the default font, with the body's margins; its first
// paragraph may be a note, drawn in grey. Wrapping and drawing take time in
// the text's size (drawing only the lines in sight), and memory for one
// entry per line. Private to the view.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HtmlContainer.h"

namespace HtmlView {

class PlainText {
 public:
  /// The text (UTF-8, "\n" ends a line); its first `noteBytes` bytes are
  /// the note.
  void Set(std::string text, size_t noteBytes);
  void Clear();
  bool Empty() const { return text_.empty(); }
  const std::string& Text() const { return text_; }

  /// Wraps the lines at the width (pixels, the margins inside it).
  void Wrap(Container& container, int32_t width);
  /// The height of the wrapped text with its margins.
  int32_t Height() const;
  /// Draws the lines between `top` and `top + height` of the text with the
  /// text's top at `y` (negative when scrolled), inside the container's
  /// drawing.
  void Draw(Container& container, int32_t y, int32_t height) const;

 private:
  struct Line {
    uint32_t begin, end;  // bytes of text_
  };
  std::string text_;
  size_t noteBytes_ = 0;
  std::vector<Line> lines_;
  int32_t lineHeight_ = 0;
};

}  // namespace HtmlView
