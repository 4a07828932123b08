// The skin resource manager of the Windows dialogs: skin pictures by file
// name, looked up per locale in the installer data (Skin/SkinLookup.h) and
// decoded into GDI bitmaps, PNG files as top-down DIB sections with
// premultiplied alpha, other formats through OLE picture loading. The manager
// owns every bitmap it hands out until ReleaseAll.
#pragma once

#include <windows.h>

#include <string>

#include "Skin/SkinLookup.h"

namespace Tessaril::Skin {

class CSkinResMng : public SkinImageCache {
 public:
  CSkinResMng();
  ~CSkinResMng() override = default;
  /// The bitmap of the named picture (see SkinImageCache::GetImage).
  HBITMAP GetImage(const char* name, uint32_t locale = 0, bool asDibSection = false) {
    return reinterpret_cast<HBITMAP>(SkinImageCache::GetImage(name, locale, asDibSection));
  }
};

/// A DIB section of the PNG bytes (8-bit BGR, or premultiplied BGRA), or
/// null; the reason of a failure goes to *error when given.
HBITMAP LoadSkinPng(const uint8_t* bytes, size_t size, std::string* error = nullptr);
/// A bitmap of a picture OLE can decode (BMP, JPEG, GIF), copied as a DIB
/// section when asked; null when it cannot.
HBITMAP LoadOlePicture(const uint8_t* bytes, size_t size, bool asDibSection);

}  // namespace Tessaril::Skin
