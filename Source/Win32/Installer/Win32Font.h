// The Windows body of the pages' fonts: a font file registered as a private
// GDI font resource, its texts drawn by GDI at four times their size and
// reduced to 8-bit coverage (the page runtime caches and blends the runs).
#pragma once

#include <windows.h>

#include <map>

#include "Engine/StringHelpers.h"
#include "Pages/PageFont.h"

class Win32Font : public Pages::PageFont {
 public:
  ~Win32Font() override;
  /// The font of the file, or null when GDI cannot use it. The file is
  /// copied into the all-users application-data folder and registered from
  /// there; deleting the font removes the copy, never the given file.
  static Win32Font* Load(const ByteString& path);

  ByteString GetFaceName() const override { return faceName_; }
  int32_t MeasureWidth(const ByteString& text, float size) override;
  int32_t LineHeight(float size) override;
  void Rasterise(const ByteString& text, float size, uint8_t* mask, int32_t width, int32_t height) override;

 private:
  Win32Font() = default;

  ByteString faceName_;      // the name GDI knows the registered font by
  WideString resourcePath_;  // the font resource file (".fon", or ".fot" in the temporary folder)
  WideString copyPath_;      // the copy in the application-data folder; "" when none was made
  std::map<float, int32_t> lineHeights_;  // by size, those measured (each asks GDI for a font)
};

/// The family name (name id 1) of a TrueType or OpenType file's name table,
/// Windows Unicode records first; "" when the bytes hold none.
ByteString ReadFontFamilyName(const uint8_t* bytes, size_t size);
