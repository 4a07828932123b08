// The pictures of the pages: libjpeg and libmng over memory, the choice of
// decoder by name, and the blit.
#include "Pages/PageImage.h"

#include <cstdlib>
#include <cstring>

#include "Engine/InstallerFile.h"
#include "Engine/StringHelpers.h"
#include "PictureCodecs.h"
#include "Tessaril/String.h"

namespace Pages {

namespace {

bool ExtensionIs(const char* extension, const char* wanted) {
  return Tessaril::String::CompareNoCase(extension, wanted) == 0;
}

// These wrappers give the loaders one common signature, since a pointer to a function returning
// JPEGImage* does not convert to one returning PageImage*.
PageImage* LoadJpeg(const ByteString& path) { return JPEGImage::Load(path); }
PageImage* LoadMng(const ByteString& path) { return MNGImage::Load(path); }
PageImage* LoadTheora(const ByteString& path) { return TheoraImage::Load(path); }

}  // namespace

// The decoded pixels belong to the image from Decode on and go back with std::free, not delete.
JPEGImage::~JPEGImage() { std::free(pixels_); }

JPEGImage* JPEGImage::Decode(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* pixels = DecodeJpegRgb(data, size, &width, &height);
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
  // An empty file ends as null in Decode. The buffer may go afterwards, as the image keeps the
  // decoded pixels and not the file's bytes.
  return Decode(buffer.Data(), buffer.Count());
}

// The pixels are the decoder's canvas and go with it, so they are not freed separately.
MNGImage::~MNGImage() { delete decoder_; }

MNGImage* MNGImage::Decode(const uint8_t* data, size_t size) {
  MngAnimation* decoder = MngAnimation::Create(data, size);
  if (!decoder) return nullptr;
  MNGImage* image = new MNGImage;
  image->decoder_ = decoder;
  image->width_ = decoder->Width();
  image->height_ = decoder->Height();
  // Taken once: later calls of Update draw the following frames and the picture is read through
  // this same pointer.
  image->pixels_ = decoder->Canvas();
  (void)decoder->Update();  // the first frame
  return image;
}

bool MNGImage::IsFinished() const { return !decoder_->HasHandle(); }
void MNGImage::Restart() { decoder_->Restart(); }
bool MNGImage::Update() { return decoder_->Update(); }

MNGImage* MNGImage::Load(const ByteString& path) {
  const ByteBuffer& file = GetCachedFile(path);
  return Decode(file.Data(), file.Count());
}

// The comparison ignores case. Null means no decoder, which LoadPageImage uses as its test before
// it touches the cache.
ImageLoader GetImageLoader(const ByteString& name) {
  const char* extension = Tessaril::String::FindExtension(name.c_str());
  if (ExtensionIs(extension, "jpg")) return LoadJpeg;
  if (ExtensionIs(extension, "png") || ExtensionIs(extension, "mng")) return LoadMng;
  if (ExtensionIs(extension, "ogv") || ExtensionIs(extension, "ogm")) return LoadTheora;
  return nullptr;
}

Image* DecodePageImageFile(const ByteString& name) {
  ImageLoader loader = GetImageLoader(name);
  return loader ? loader(name) : nullptr;
}

PageImage* LoadPageImage(const ByteString& path) {
  // Both spellings of a path, "a/b.png" and "a\b.png", become one cache name and so share one
  // picture.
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

// With e = 256 the result is exactly s and with e = 0 exactly d. A weight that ended at 255 would
// turn a full 255 over black into 254.
inline uint32_t Mix(uint32_t d, uint32_t s, uint32_t e) { return (d * (256 - e) + s * e) >> 8; }

}  // namespace

// Without a picture the source rectangle, moved to position, is filled with zeros, which is how a
// page without a backdrop gets its black ground. Any opacity but 0 fills it alike.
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
  // Also ends the call for a source that the intersection left empty, before any pointer is
  // formed.
  if (top >= bottom || left >= right) return;
  const int32_t width = int32_t(right - left);
  if (!image) {
    for (int64_t y = top; y < bottom; ++y)
      std::memset(surface.Row(int32_t(y)) + left, 0, size_t(width) * 4);
    return;
  }
  const int32_t bytesPerPixel = depth / 8;
  // Rows follow each other without padding.
  const size_t sourceStride = size_t(size.x) * size_t(bytesPerPixel);
  // What was cut off at the surface's edge is skipped in the picture too: at position.x = -10 a
  // source from 0 is drawn from surface column 0 with picture column 10.
  const int64_t sourceTop = top - position.y;
  const int64_t sourceLeft = left - position.x;
  for (int64_t y = top; y < bottom; ++y) {
    uint32_t* d = surface.Row(int32_t(y)) + left;
    const uint8_t* s = pixels + size_t(sourceTop + (y - top)) * sourceStride + size_t(sourceLeft) * bytesPerPixel;
    if (depth == 24) {
      if (opacity == 255) {
        // Red, green and blue bytes become 0x00RRGGBB; at full opacity the old pixel is not read.
        for (int32_t x = 0; x < width; ++x, s += 3) d[x] = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
      } else {
        // An opacity of 128 gives 32640 x 33026 >> 23 = 128, half of 256. It is the same for the
        // whole picture, so it is worked out before the pixels.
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
          // The colour already carries its alpha, so it is added whole and just the old pixel is
          // weakened. Alpha 255 gives e = 256 and nothing of the old pixel remains; alpha 0 keeps
          // it.
          r = s[3] + ((((p >> 16) & 0xFF) * (256 - e)) >> 8);
          g = s[2] + ((((p >> 8) & 0xFF) * (256 - e)) >> 8);
          b = s[1] + (((p & 0xFF) * (256 - e)) >> 8);
          if (r > 255) r = 255;
          if (g > 255) g = 255;
          if (b > 255) b = 255;
        } else {
          // Alpha and opacity make one weight here, and a mix of two bytes cannot exceed 255, so
          // no clamp follows.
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
  // Rectangles that do not meet give crossed edges, such as left 10 and right 5; callers ask
  // IsEmpty before they use the result.
  return Rect{a.top > b.top ? a.top : b.top, a.left > b.left ? a.left : b.left,
              a.bottom < b.bottom ? a.bottom : b.bottom, a.right < b.right ? a.right : b.right};
}

// The smallest rectangle around both. An empty one is not left out: its edges stretch the result,
// so callers with a possibly empty rectangle test it first, as Relayout does.
Rect UnionRects(const Rect& a, const Rect& b) {
  return Rect{a.top < b.top ? a.top : b.top, a.left < b.left ? a.left : b.left,
              a.bottom > b.bottom ? a.bottom : b.bottom, a.right > b.right ? a.right : b.right};
}

// The sides are widened before they are multiplied, so a large rectangle does not overflow 32
// bits.
int64_t RectArea(const Rect& r) { return r.IsEmpty() ? 0 : int64_t(r.bottom - r.top) * int64_t(r.right - r.left); }

}  // namespace Pages
