// Plain text in the view (see PlainText.h): greedy wrapping at spaces, a
// word wider than the line broken where it reaches the line's end.
#include "PlainText.h"

#include <algorithm>

namespace HtmlView {

namespace {

/// The body's margin, as the HTML layout's master style gives it.
constexpr int32_t kMargin = 8;
const litehtml::web_color kTextColour(0x20, 0x20, 0x20);
const litehtml::web_color kNoteColour(0x60, 0x60, 0x60);

}  // namespace

void PlainText::Set(std::string text, size_t noteBytes) {
  text_ = std::move(text);
  // The text is drawn and measured as 0-terminated lines: it holds no 0.
  text_.erase(std::remove(text_.begin(), text_.end(), '\0'), text_.end());
  noteBytes_ = std::min(noteBytes, text_.size());
  lines_.clear();
}

void PlainText::Clear() {
  text_.clear();
  noteBytes_ = 0;
  lines_.clear();
  lines_.shrink_to_fit();
}

void PlainText::Wrap(Container& container, int32_t width) {
  lines_.clear();
  lineHeight_ = container.LineHeight();
  const litehtml::uint_ptr font = container.DefaultFont();
  const int64_t room = int64_t(std::max(width - 2 * kMargin, 1)) * 64;
  const char* const base = text_.c_str();
  const char* const end = base + text_.size();
  const char* p = base;
  while (p < end) {
    // One hard line, wrapped.
    const char* lineStart = p;
    const char* breakAt = nullptr;  // the last space on the line
    int64_t width64 = 0, sinceBreak = 0;
    for (;;) {
      if (p >= end || *p == '\n') {
        lines_.push_back(Line{uint32_t(lineStart - base), uint32_t(p - base)});
        if (p < end) ++p;
        break;
      }
      const char* at = p;
      const uint32_t code = NextCodePoint(p);
      const int64_t advance = container.Advance(font, code);
      if (code == ' ') {
        breakAt = at;
        width64 += advance;
        sinceBreak = 0;
        continue;
      }
      if (width64 + advance > room && at > lineStart) {
        if (breakAt && breakAt > lineStart) {
          // The line ends before its last space; the word after it starts the next.
          lines_.push_back(Line{uint32_t(lineStart - base), uint32_t(breakAt - base)});
          lineStart = breakAt + 1;
          width64 = sinceBreak;
        } else {
          lines_.push_back(Line{uint32_t(lineStart - base), uint32_t(at - base)});
          lineStart = at;
          width64 = 0;
        }
        breakAt = nullptr;
        sinceBreak = 0;
      }
      width64 += advance;
      sinceBreak += advance;
    }
  }
}

int32_t PlainText::Height() const {
  if (lines_.empty()) return 0;
  return int32_t(std::min<int64_t>(int64_t(lines_.size()) * lineHeight_ + 2 * kMargin, INT32_MAX / 2));
}

void PlainText::Draw(Container& container, int32_t y, int32_t height) const {
  if (lines_.empty() || lineHeight_ <= 0) return;
  const litehtml::uint_ptr font = container.DefaultFont();
  if (!font) return;
  // The lines in sight: from the one at the view's top to the one at its bottom.
  const int64_t first = std::max<int64_t>((int64_t(-y) - kMargin) / lineHeight_, 0);
  std::string line;
  for (int64_t i = first; i < int64_t(lines_.size()); ++i) {
    const int64_t top = int64_t(y) + kMargin + i * lineHeight_;
    if (top >= height) break;
    const Line& l = lines_[size_t(i)];
    if (l.end == l.begin) continue;
    line.assign(text_, l.begin, l.end - l.begin);
    const litehtml::position place(kMargin, int(top), INT32_MAX / 4, lineHeight_);
    container.draw_text(0, line.c_str(), font, l.begin < noteBytes_ ? kNoteColour : kTextColour, place);
  }
}

}  // namespace HtmlView
