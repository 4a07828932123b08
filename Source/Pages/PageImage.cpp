// The pictures of the pages: libjpeg and libmng over memory, the choice of
// decoder by name, and the blit.
#include "Pages/PageImage.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <libmng.h>

#include "Engine/InstallerFile.h"
#include "Engine/StringHelpers.h"
#include "Tessaril/String.h"

namespace Pages {

namespace {

// True when a picture of the size may be allocated at all.
bool SizeAllowed(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return false;
  if (width > uint32_t(kMaxPictureSide) || height > uint32_t(kMaxPictureSide)) return false;
  return int64_t(width) * int64_t(height) <= kMaxPicturePixels;
}

// ---------------------------------------------------------------------------
// libjpeg from memory

// libjpeg's standard error manager ends the process; this one jumps back
// into the decode with the message kept for nobody (a bad picture is not
// reported, it is only not shown).
struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf exit;
};

void JpegErrorExit(j_common_ptr info) {
  JpegError* error = reinterpret_cast<JpegError*>(info->err);
  longjmp(error->exit, 1);
}

void JpegNoMessage(j_common_ptr) {}

void JpegSourceNothing(j_decompress_ptr) {}

// At the end of the buffer libjpeg gets a fake end-of-image marker rather
// than "no data yet": a suspended read would wait for rows that never come.
boolean JpegFillInput(j_decompress_ptr info) {
  static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
  info->src->next_input_byte = kEnd;
  info->src->bytes_in_buffer = 2;
  return TRUE;
}

void JpegSkipInput(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = info->src;
  const size_t skip = size_t(count) < source->bytes_in_buffer ? size_t(count) : source->bytes_in_buffer;
  source->next_input_byte += skip;
  source->bytes_in_buffer -= skip;
}

void SetJPEGMemorySource(j_decompress_ptr info, const uint8_t* data, size_t size) {
  if (!info->src) {
    info->src = static_cast<jpeg_source_mgr*>(
        (*info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(info), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
  }
  jpeg_source_mgr* source = info->src;
  source->init_source = JpegSourceNothing;
  source->fill_input_buffer = JpegFillInput;
  source->skip_input_data = JpegSkipInput;
  source->resync_to_restart = jpeg_resync_to_restart;
  source->term_source = JpegSourceNothing;
  source->next_input_byte = data;
  source->bytes_in_buffer = size;
}

// The decode proper. No object with a destructor lives in this frame: the
// error manager leaves it by longjmp.
uint8_t* DecodeJpegPixels(const uint8_t* data, size_t size, int32_t* width, int32_t* height) {
  jpeg_decompress_struct info;
  JpegError error;
  uint8_t* volatile pixels = nullptr;
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegErrorExit;
  error.manager.output_message = JpegNoMessage;
  if (setjmp(error.exit)) {
    jpeg_destroy_decompress(&info);
    std::free(pixels);
    return nullptr;
  }
  jpeg_create_decompress(&info);
  SetJPEGMemorySource(&info, data, size);
  (void)jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  if (!SizeAllowed(info.output_width, info.output_height) || info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  const size_t rowBytes = size_t(info.output_width) * 3;
  pixels = static_cast<uint8_t*>(std::calloc(size_t(info.output_height), rowBytes));
  if (!pixels) {
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  (void)jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + size_t(info.output_scanline) * rowBytes;
    // A damaged stream still advances: the fake end marker fills the rest.
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
  }
  *width = int32_t(info.output_width);
  *height = int32_t(info.output_height);
  (void)jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels;
}

// ---------------------------------------------------------------------------
// libmng over memory

// One decode of the first frame into a canvas of the header's size.
struct MngDecode {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* canvas = nullptr;  // width x height x 4, made at the header
  bool refused = false;       // the header's size is not allowed
};

mng_ptr MNG_DECL MngAlloc(mng_size_t length) { return std::calloc(1, length); }
void MNG_DECL MngFree(mng_ptr block, mng_size_t) { std::free(block); }
mng_bool MNG_DECL MngOpen(mng_handle) { return MNG_TRUE; }
mng_bool MNG_DECL MngClose(mng_handle) { return MNG_TRUE; }

mng_bool MNG_DECL MngRead(mng_handle handle, mng_ptr buffer, mng_uint32 length, mng_uint32p read) {
  MngDecode* decode = static_cast<MngDecode*>(mng_get_userdata(handle));
  const size_t left = decode->size - decode->position;
  const size_t count = length < left ? length : left;
  std::memcpy(buffer, decode->data + decode->position, count);
  decode->position += count;
  *read = mng_uint32(count);
  return MNG_TRUE;
}

mng_bool MNG_DECL MngHeader(mng_handle handle, mng_uint32 width, mng_uint32 height) {
  MngDecode* decode = static_cast<MngDecode*>(mng_get_userdata(handle));
  if (decode->canvas || !SizeAllowed(width, height)) {
    decode->refused = true;
    return MNG_FALSE;
  }
  decode->canvas = static_cast<uint8_t*>(std::calloc(size_t(width) * height, 4));
  if (!decode->canvas) {
    decode->refused = true;
    return MNG_FALSE;
  }
  decode->width = width;
  decode->height = height;
  return mng_set_canvasstyle(handle, MNG_CANVAS_ABGR8_PM) == MNG_NOERROR ? MNG_TRUE : MNG_FALSE;
}

mng_ptr MNG_DECL MngCanvasLine(mng_handle handle, mng_uint32 line) {
  MngDecode* decode = static_cast<MngDecode*>(mng_get_userdata(handle));
  if (!decode->canvas || line >= decode->height) return nullptr;
  return decode->canvas + size_t(line) * decode->width * 4;
}

mng_bool MNG_DECL MngRefresh(mng_handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32) { return MNG_TRUE; }
mng_uint32 MNG_DECL MngTicks(mng_handle) { return PageNow(); }
mng_bool MNG_DECL MngTimer(mng_handle, mng_uint32) { return MNG_TRUE; }

bool ExtensionIs(const char* extension, const char* wanted) {
  return Tessaril::String::CompareNoCase(extension, wanted) == 0;
}

PageImage* LoadJpeg(const ByteString& path) { return JPEGImage::Load(path); }
PageImage* LoadMng(const ByteString& path) { return MNGImage::Load(path); }

}  // namespace

JPEGImage::~JPEGImage() { std::free(pixels_); }

JPEGImage* JPEGImage::Decode(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* pixels = DecodeJpegPixels(data, size, &width, &height);
  if (!pixels) return nullptr;
  JPEGImage* image = new JPEGImage;
  image->width_ = width;
  image->height_ = height;
  image->pixels_ = pixels;
  return image;
}

JPEGImage* JPEGImage::Load(const ByteString& path) {
  ByteBuffer buffer;
  if (ReadFileIntoBuffer(path, buffer).IsFatal()) return nullptr;
  return Decode(buffer.Data(), buffer.Count());
}

MNGImage::~MNGImage() { std::free(pixels_); }

MNGImage* MNGImage::Decode(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  MngDecode decode;
  decode.data = data;
  decode.size = size;
  mng_handle handle = mng_initialize(&decode, MngAlloc, MngFree, MNG_NULL);
  if (!handle) return nullptr;
  const bool callbacks =
      mng_setcb_openstream(handle, MngOpen) == MNG_NOERROR && mng_setcb_closestream(handle, MngClose) == MNG_NOERROR &&
      mng_setcb_readdata(handle, MngRead) == MNG_NOERROR &&
      mng_setcb_processheader(handle, MngHeader) == MNG_NOERROR &&
      mng_setcb_getcanvasline(handle, MngCanvasLine) == MNG_NOERROR &&
      mng_setcb_refresh(handle, MngRefresh) == MNG_NOERROR &&
      mng_setcb_gettickcount(handle, MngTicks) == MNG_NOERROR && mng_setcb_settimer(handle, MngTimer) == MNG_NOERROR;
  // The first frame only: an animation's later frames come with the
  // animation support.
  if (callbacks && mng_read(handle) == MNG_NOERROR && decode.canvas) (void)mng_display(handle);
  mng_cleanup(&handle);
  if (!decode.canvas || decode.refused) {
    std::free(decode.canvas);
    return nullptr;
  }
  MNGImage* image = new MNGImage;
  image->width_ = int32_t(decode.width);
  image->height_ = int32_t(decode.height);
  image->pixels_ = decode.canvas;
  return image;
}

MNGImage* MNGImage::Load(const ByteString& path) {
  const ByteBuffer& file = GetCachedFile(path);
  return Decode(file.Data(), file.Count());
}

ImageLoader GetImageLoader(const ByteString& name) {
  const char* extension = Tessaril::String::FindExtension(name.c_str());
  if (ExtensionIs(extension, "jpg")) return LoadJpeg;
  if (ExtensionIs(extension, "png") || ExtensionIs(extension, "mng")) return LoadMng;
  return nullptr;
}

Image* DecodePageImageFile(const ByteString& name) {
  ImageLoader loader = GetImageLoader(name);
  return loader ? loader(name) : nullptr;
}

PageImage* LoadPageImage(const ByteString& path) {
  const ByteString name = ReplaceChar(path, '/', '\\');
  if (!GetImageLoader(name)) return nullptr;
  // Every instance the cache holds was made by DecodePageImageFile.
  return static_cast<PageImage*>(GetCachedImage(name));
}

void ReleasePageImage(PageImage* image) {
  if (image) image->Release();
}

// ---------------------------------------------------------------------------
// The blit

namespace {

// A product of two bytes as a weight 0 to 256: w(255 x 255) = 256.
inline uint32_t Weight(uint32_t product) { return (product * 33026u) >> 23; }

inline uint32_t Mix(uint32_t d, uint32_t s, uint32_t e) { return (d * (256 - e) + s * e) >> 8; }

}  // namespace

void BlendImage(const PageImage* image, Point position, Rect source, uint8_t opacity, const Surface& surface) {
  if (opacity == 0 || !surface.pixels) return;
  int32_t depth = 0;
  Point size;
  const uint8_t* pixels = nullptr;
  if (image) {
    depth = image->GetBitDepth();
    size = image->GetSize();
    pixels = image->GetPixels();
    if ((depth != 24 && depth != 32) || !pixels) return;
    // Never read outside the picture, whatever clip or fraction asked for.
    source = IntersectRects(source, Rect{0, 0, size.y, size.x});
  }
  // The destination in 64 bits: position plus a source edge may overflow.
  int64_t top = int64_t(source.top) + position.y;
  int64_t left = int64_t(source.left) + position.x;
  int64_t bottom = int64_t(source.bottom) + position.y;
  int64_t right = int64_t(source.right) + position.x;
  if (top < 0) top = 0;
  if (left < 0) left = 0;
  if (bottom > surface.height) bottom = surface.height;
  if (right > surface.width) right = surface.width;
  if (top >= bottom || left >= right) return;
  const int32_t width = int32_t(right - left);
  if (!image) {
    for (int64_t y = top; y < bottom; ++y)
      std::memset(surface.Row(int32_t(y)) + left, 0, size_t(width) * 4);
    return;
  }
  const int32_t bytesPerPixel = depth / 8;
  const size_t sourceStride = size_t(size.x) * size_t(bytesPerPixel);
  const int64_t sourceTop = top - position.y;
  const int64_t sourceLeft = left - position.x;
  for (int64_t y = top; y < bottom; ++y) {
    uint32_t* d = surface.Row(int32_t(y)) + left;
    const uint8_t* s = pixels + size_t(sourceTop + (y - top)) * sourceStride + size_t(sourceLeft) * bytesPerPixel;
    if (depth == 24) {
      if (opacity == 255) {
        for (int32_t x = 0; x < width; ++x, s += 3) d[x] = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
      } else {
        const uint32_t e = Weight(uint32_t(opacity) * 255);
        for (int32_t x = 0; x < width; ++x, s += 3) {
          const uint32_t p = d[x];
          d[x] = (Mix((p >> 16) & 0xFF, s[0], e) << 16) | (Mix((p >> 8) & 0xFF, s[1], e) << 8) | Mix(p & 0xFF, s[2], e);
        }
      }
    } else {
      // Bytes alpha, blue, green, red.
      for (int32_t x = 0; x < width; ++x, s += 4) {
        const uint32_t p = d[x];
        const uint32_t a = s[0];
        uint32_t r, g, b;
        if (opacity == 255) {
          // Premultiplied: a colour above its alpha is clamped at the byte.
          const uint32_t e = Weight(a * 255);
          r = s[3] + ((((p >> 16) & 0xFF) * (256 - e)) >> 8);
          g = s[2] + ((((p >> 8) & 0xFF) * (256 - e)) >> 8);
          b = s[1] + (((p & 0xFF) * (256 - e)) >> 8);
          if (r > 255) r = 255;
          if (g > 255) g = 255;
          if (b > 255) b = 255;
        } else {
          const uint32_t e = Weight(a * opacity);
          r = Mix((p >> 16) & 0xFF, s[3], e);
          g = Mix((p >> 8) & 0xFF, s[2], e);
          b = Mix(p & 0xFF, s[1], e);
        }
        d[x] = (r << 16) | (g << 8) | b;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Geometry and the clock

Rect IntersectRects(const Rect& a, const Rect& b) {
  return Rect{a.top > b.top ? a.top : b.top, a.left > b.left ? a.left : b.left,
              a.bottom < b.bottom ? a.bottom : b.bottom, a.right < b.right ? a.right : b.right};
}

Rect UnionRects(const Rect& a, const Rect& b) {
  return Rect{a.top < b.top ? a.top : b.top, a.left < b.left ? a.left : b.left,
              a.bottom > b.bottom ? a.bottom : b.bottom, a.right > b.right ? a.right : b.right};
}

int64_t RectArea(const Rect& r) { return r.IsEmpty() ? 0 : int64_t(r.bottom - r.top) * int64_t(r.right - r.left); }

}  // namespace Pages
