// The skin resource manager's decoders (see SkinResMng.h).
#include "SkinWin32/SkinResMng.h"

#include <ole2.h>
#include <olectl.h>

#include <cstring>

#include "Skin/SkinPng.h"

namespace Tessaril::Skin {

namespace {

// The rows go straight into a top-down DIB section.
class DibTarget : public SkinPngTarget {
 public:
  // No destructor frees this: after a successful decode the handle passes to the caller of
  // LoadSkinPng.
  HBITMAP bitmap = nullptr;
  uint8_t* Allocate(uint32_t width, uint32_t height, uint32_t channels, uint32_t) override {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = LONG(width);
    // A negative height makes the DIB top-down, so the first decoded row is also the first in
    // memory.
    info.bmiHeader.biHeight = -LONG(height);
    info.bmiHeader.biPlanes = 1;
    // Three channels give 24 bits a pixel, four give 32.
    info.bmiHeader.biBitCount = WORD(8 * channels);
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    if (!bits) {
      Discard();
      return nullptr;
    }
    return static_cast<uint8_t*>(bits);
  }
  // Clearing the handle makes a second call harmless and leaves no deleted bitmap for a caller to
  // pick up.
  void Discard() override {
    if (bitmap) DeleteObject(bitmap);
    bitmap = nullptr;
  }
};

// Pictures through the archive library, decoded by their file names.
class Win32SkinSource : public SkinImageSource {
 public:
  bool LoadFile(const char* path, void** data, uint32_t* size) override {
    return SkinFileLoader::Instance().LoadFile(path, data, size);
  }
  void FreeFileData(void* data) override { SkinFileLoader::FreeSkinFileData(data); }
  uintptr_t Decode(const char* name, const uint8_t* data, uint32_t size, bool asDibSection) override {
    // The file name alone picks the decoder, not the data. The asDibSection wish matters only for
    // the OLE branch, as the PNG decoder produces a DIB section anyway.
    HBITMAP bitmap = IsPngFileName(name) ? LoadSkinPng(data, size) : LoadOlePicture(data, size, asDibSection);
    return reinterpret_cast<uintptr_t>(bitmap);
  }
  void Release(uintptr_t image) override { DeleteObject(reinterpret_cast<HBITMAP>(image)); }
};

Win32SkinSource& Source() {
  static Win32SkinSource source;  // stateless
  return source;
}

}  // namespace

CSkinResMng::CSkinResMng() : SkinImageCache(Source()) {}

// Returns a bitmap the caller must delete, or null. The error text is optional and is written only
// on failure.
HBITMAP LoadSkinPng(const uint8_t* bytes, size_t size, std::string* error) {
  DibTarget target;
  std::string reason;
  if (!DecodeSkinPng(bytes, size, target, &reason)) {
    if (error) *error = reason;
    return nullptr;
  }
  GdiFlush();  // the rows were written behind GDI's back
  return target.bitmap;
}

HBITMAP LoadOlePicture(const uint8_t* bytes, size_t size, bool asDibSection) {
  // The upper limit keeps size + 1 within 0x7FFFFFFF, and an empty buffer is refused before
  // anything is allocated.
  if (!bytes || !size || size > 0x7FFFFFFE) return nullptr;
  HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size + 1);
  if (!block) return nullptr;
  memcpy(GlobalLock(block), bytes, size);
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // FALSE leaves the block with this function, so it is freed here on failure and after the
  // stream's release otherwise.
  if (FAILED(CreateStreamOnHGlobal(block, FALSE, &stream))) {
    GlobalFree(block);
    return nullptr;
  }
  IPicture* picture = nullptr;
  // A length of 0 lets the loader read the stream to its end.
  HRESULT loaded = OleLoadPicture(stream, 0, FALSE, IID_IPicture, reinterpret_cast<void**>(&picture));
  stream->Release();
  GlobalFree(block);
  if (FAILED(loaded) || !picture) return nullptr;
  HBITMAP copy = nullptr;
  OLE_HANDLE handle = 0;
  SHORT type = 0;
  // OLE pictures can also be icons or metafiles; for those the result stays null.
  if (SUCCEEDED(picture->get_Type(&type)) && type == PICTYPE_BITMAP && SUCCEEDED(picture->get_Handle(&handle)))
    copy = static_cast<HBITMAP>(CopyImage(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(handle)), IMAGE_BITMAP, 0, 0,
                                          asDibSection ? LR_CREATEDIBSECTION : LR_COPYRETURNORG));
  picture->Release();
  return copy;
}

}  // namespace Tessaril::Skin
