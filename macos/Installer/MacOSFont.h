// The macOS body of the pages' fonts: a font file of the installer data
// activated from memory for this process, known to AppKit by its PostScript
// name; texts measured and drawn by AppKit, their coverage handed to the page
// runtime, which caches and blends the runs (Pages/PageFont.h).
//
// A font without a name (Default, or one whose face AppKit cannot make)
// draws in the bold system font of the size.
#pragma once

#include "Compat/CoreFoundation.h"
#include "Engine/StringHelpers.h"
#include "Pages/PageFont.h"

#ifdef __OBJC__
@class NSFont;
#else
class NSFont;
#endif

class MacOSFont : public Pages::PageFont {
 public:
  ~MacOSFont() override;
  /// The first face of the file, activated; null when the file cannot be
  /// read, activated or named.
  static MacOSFont* Load(const ByteString& path);
  /// The font of the pages' default texts (the bold system font). The
  /// caller keeps it.
  static MacOSFont* Default();
  /// The face of the font's PostScript name at the size; the bold system
  /// font of the size for a null font, a font without a name or a name
  /// AppKit does not know.
  static NSFont* GetNSFont(const Font* font, float size);

  /// The PostScript name; "" for the default font.
  ByteString GetFaceName() const override;
  int32_t MeasureWidth(const ByteString& text, float size) override;
  int32_t LineHeight(float size) override;
  void Rasterise(const ByteString& text, float size, uint8_t* mask, int32_t width, int32_t height) override;

  CFStringRef GetPostScriptName() const { return postScriptName_; }

 private:
  MacOSFont() = default;
  MacOSFont(const MacOSFont&) = delete;
  MacOSFont& operator=(const MacOSFont&) = delete;

  CFStringRef postScriptName_ = nullptr;  // retained; null for the default font
};
