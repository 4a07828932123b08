// The HTML view's litehtml drawing container: fonts found by fontconfig and
// drawn by FreeType, PNG pictures decoded by libpng, backgrounds, borders
// and list markers, all drawn into the view's 32-bit surface under a clip.
// Private to the view; the unit sees only the libraries' headers and plain
// types (the win32 build compiles it without the Windows macros). A
// container and its document are used by one thread at a time: each has a
// FreeType library of its own, so that a document laid out on another
// thread never shares FreeType's state with the one being drawn.
#pragma once

#include <litehtml.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HtmlView/HtmlView.h"

namespace HtmlView {

/// A decoded picture: premultiplied blue | green << 8 | red << 16 | alpha << 24.
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;
};

/// Decodes a PNG; false for anything libpng refuses or above the size limits.
bool DecodePng(const std::string& bytes, Picture& picture);

/// Decodes one UTF-8 sequence at `text` (advancing it); U+FFFD for a bad
/// one. The text ends with a 0 byte.
uint32_t NextCodePoint(const char*& text);

class Container final : public litehtml::document_container {
 public:
  Container();
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  void SetReader(ResourceReader reader) { reader_ = std::move(reader); }
  void SetViewSize(int32_t width, int32_t height) {
    viewWidth_ = width;
    viewHeight_ = height;
  }
  /// The target of the next draw calls and the rectangle they may touch
  /// (surface pixels); null ends the drawing.
  void BeginDraw(const Surface* surface);
  const std::string& Title() const { return title_; }
  /// The default font's line height in pixels.
  int32_t LineHeight();
  /// The default font (the plain text's), kept until the container goes;
  /// 0 when no font could be had.
  litehtml::uint_ptr DefaultFont();
  /// A character's advance in the font, in 1/64 pixels.
  int64_t Advance(litehtml::uint_ptr font, uint32_t code);
  /// Forgets the pictures of the last document.
  void ClearPictures() { pictures_.clear(); }

  // litehtml::document_container
  litehtml::uint_ptr create_font(const litehtml::tchar_t* faceName, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override;
  void delete_font(litehtml::uint_ptr font) override;
  int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr font) override;
  void draw_text(litehtml::uint_ptr hdc, const litehtml::tchar_t* text, litehtml::uint_ptr font,
                 litehtml::web_color color, const litehtml::position& pos) override;
  int pt_to_px(int pt) const override;
  int get_default_font_size() const override;
  const litehtml::tchar_t* get_default_font_name() const override;
  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override;
  void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, bool redraw_on_ready) override;
  void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, litehtml::size& sz) override;
  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override;
  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& borders, const litehtml::position& draw_pos,
                    bool root) override;
  void set_caption(const litehtml::tchar_t* caption) override;
  void set_base_url(const litehtml::tchar_t* base_url) override;
  void link(const std::shared_ptr<litehtml::document>& doc, const litehtml::element::ptr& el) override;
  void on_anchor_click(const litehtml::tchar_t* url, const litehtml::element::ptr& el) override;
  void set_cursor(const litehtml::tchar_t* cursor) override;
  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override;
  void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring& baseurl) override;
  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses& bdr_radius, bool valid_x,
                bool valid_y) override;
  void del_clip() override;
  void get_client_rect(litehtml::position& client) const override;
  std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t* tag_name,
                                                    const litehtml::string_map& attributes,
                                                    const std::shared_ptr<litehtml::document>& doc) override;
  void get_media_features(litehtml::media_features& media) const override;
  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override;

 private:
  struct Font;
  struct Box {
    int64_t left, top, right, bottom;
  };

  Box CurrentClip() const;
  void FillBox(Box box, litehtml::web_color color);
  void DrawPicture(const Picture& picture, Box place, Box clip);
  const Picture* FindPicture(const std::string& src);

  struct Library;
  std::unique_ptr<Library> library_;
  ResourceReader reader_;
  int32_t viewWidth_ = 0;
  int32_t viewHeight_ = 0;
  const Surface* surface_ = nullptr;
  std::vector<Box> clips_;
  std::map<std::string, std::unique_ptr<Picture>> pictures_;  // null: could not be had
  std::string title_;
  int32_t lineHeight_ = 0;
  litehtml::uint_ptr defaultFont_ = 0;
  bool defaultFontTried_ = false;
};

}  // namespace HtmlView
