// Pictures of the pages: the blit's bytes against a table worked out from
// its formulas, clipping, the choice of decoder by name, the picture cache's
// sharing, and decodes of good, damaged and hostile JPEG and PNG files.
#include <cstring>

#include "PagesFixture.h"
#include "PictureEncoders.h"

namespace PagesTest {
namespace {

using Pages::BlendImage;
using Pages::Surface;

struct SurfaceBuffer {
  SurfaceBuffer(int32_t w, int32_t h, uint32_t fill) : width(w), height(h), pixels(size_t(w) * h, fill) {}
  Surface Get() { return Surface{reinterpret_cast<uint8_t*>(pixels.data()), width * 4, width, height}; }
  uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * width + x]; }
  int32_t width, height;
  std::vector<uint32_t> pixels;
};

// One pixel blended over one pixel: w(x) = (x * 33026) >> 23.
struct BlendCase {
  const char* what;
  int32_t depth;
  uint8_t r, g, b, a;  // source (32-bit: premultiplied or straight as the case reads it)
  uint32_t destination;
  uint8_t opacity;
  uint32_t expected;
};

TEST(BlendImageTest, OnePixelAgainstTheFormulas) {
  const BlendCase cases[] = {
      {"24-bit opaque copies", 24, 0x12, 0x34, 0x56, 0, 0xFFABCDEF, 255, 0x00123456},
      // E = w(128 x 255) = 128: (16 x 128 + 240 x 128) >> 8 = 128 per channel.
      {"24-bit at 128 weighs 128", 24, 240, 240, 240, 0, 0x00101010, 128, 0x00808080},
      // E = w(1 x 255) = 0: the destination stays.
      {"24-bit at 1 keeps the destination", 24, 255, 255, 255, 0, 0x00102030, 1, 0x00102030},
      {"32-bit transparent over colour", 32, 0, 0, 0, 0, 0x00A0B0C0, 255, 0x00A0B0C0},
      {"32-bit opaque takes the source", 32, 1, 2, 3, 255, 0x00A0B0C0, 255, 0x00010203},
      // E = w(128 x 255) = 128: 100 + (200 x 128 >> 8) = 200.
      {"32-bit premultiplied half alpha", 32, 100, 100, 100, 128, 0x00C8C8C8, 255, 0x00C8C8C8},
      // E = w(255 x 128) = 128: (0 x 128 + 200 x 128) >> 8 = 100.
      {"32-bit straight at 128", 32, 200, 200, 200, 255, 0x00000000, 128, 0x00646464},
      // E = w(64 x 128) = 32: (80 x 224 + 240 x 32) >> 8 = 100.
      {"32-bit straight, alpha and opacity", 32, 240, 240, 240, 64, 0x00505050, 128, 0x00646464},
      // A colour above its alpha is clamped at the byte, not carried.
      {"32-bit out-of-range premultiplied", 32, 255, 255, 255, 0, 0x00808080, 255, 0x00FFFFFF},
  };
  for (const BlendCase& c : cases) {
    MemoryImage picture(1, 1, c.depth);
    picture.Set(0, 0, c.r, c.g, c.b, c.a);
    SurfaceBuffer surface(1, 1, c.destination);
    BlendImage(&picture, Point{0, 0}, Rect{0, 0, 1, 1}, c.opacity, surface.Get());
    EXPECT_EQ(c.expected, surface.At(0, 0)) << c.what;
  }
}

TEST(BlendImageTest, ClipsToTheSurfaceAndThePicture) {
  // Each column of the picture its own red value.
  MemoryImage picture(30, 4, 24);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 30; ++x) picture.Set(x, y, uint8_t(x), 0, 0);
  SurfaceBuffer surface(16, 3, 0x00EEEEEE);
  BlendImage(&picture, Point{-10, 1}, Rect{0, 0, 4, 30}, 255, surface.Get());
  EXPECT_EQ(0x00EEEEEEu, surface.At(0, 0));         // above the picture
  EXPECT_EQ(uint32_t(10) << 16, surface.At(0, 1));  // column 10 at surface column 0
  EXPECT_EQ(uint32_t(25) << 16, surface.At(15, 2)); // cut at the right edge
  // A source rectangle beyond the picture reads only what it has.
  SurfaceBuffer wide(64, 8, 0x00EEEEEE);
  BlendImage(&picture, Point{0, 0}, Rect{-5, -5, 100, 100}, 255, wide.Get());
  EXPECT_EQ(uint32_t(29) << 16, wide.At(29, 3));
  EXPECT_EQ(0x00EEEEEEu, wide.At(30, 3));
  EXPECT_EQ(0x00EEEEEEu, wide.At(0, 4));
  // Positions whose sum with the rectangle overflows draw nothing.
  BlendImage(&picture, Point{2147483647, 2147483647}, Rect{0, 0, 4, 30}, 255, wide.Get());
  EXPECT_EQ(0x00EEEEEEu, wide.At(63, 7));
}

TEST(BlendImageTest, NullPictureClearsAndOpacityZeroDrawsNothing) {
  SurfaceBuffer surface(4, 4, 0xFF777777);
  BlendImage(nullptr, Point{1, 1}, Rect{0, 0, 2, 2}, 0, surface.Get());
  EXPECT_EQ(0xFF777777u, surface.At(1, 1));
  BlendImage(nullptr, Point{1, 1}, Rect{0, 0, 2, 2}, 255, surface.Get());
  EXPECT_EQ(0u, surface.At(1, 1));
  EXPECT_EQ(0u, surface.At(2, 2));
  EXPECT_EQ(0xFF777777u, surface.At(3, 3));
  EXPECT_EQ(0xFF777777u, surface.At(0, 0));
}

TEST(ImageLoaderTest, ChosenByExtensionIgnoringCase) {
  const struct {
    const char* name;
    bool loads;
  } cases[] = {{"Images\\Back.jpg", true}, {"BACK.JPG", true}, {"a.png", true},   {"b.MNG", true},
               {"c.jpeg", false},          {"d.ogv", true},    {"f.OGM", true},   {"noext", false},  {"dir.jpg\\file", false},
               {"e.png.txt", false}};
  for (const auto& c : cases) EXPECT_EQ(c.loads, Pages::GetImageLoader(c.name) != nullptr) << c.name;
}

class PageImageTest : public PagesFixture {};

TEST_F(PageImageTest, DecodesPngIntoPremultipliedCanvas) {
  Rgba rgba(3, 2);
  rgba.Fill(0, 0, 255);
  rgba.Set(0, 0, 255, 0, 0, 128);  // half-transparent red
  rgba.Set(2, 1, 0, 255, 0, 0);    // transparent green
  const std::vector<uint8_t> png = EncodePng(rgba);
  ASSERT_FALSE(png.empty());
  std::unique_ptr<Pages::MNGImage> image(Pages::MNGImage::Decode(png.data(), png.size()));
  ASSERT_TRUE(image);
  EXPECT_EQ(3, image->GetSize().x);
  EXPECT_EQ(2, image->GetSize().y);
  EXPECT_EQ(32, image->GetBitDepth());
  const uint8_t* p = image->GetPixels();
  // Bytes alpha, blue, green, red, colours premultiplied.
  EXPECT_EQ(128, p[0]);
  EXPECT_EQ(0, p[1]);
  EXPECT_EQ(0, p[2]);
  EXPECT_NEAR(128, p[3], 1);
  EXPECT_EQ(255, p[4]);
  EXPECT_EQ(255, p[5]);
  const uint8_t* last = p + (1 * 3 + 2) * 4;
  EXPECT_EQ(0, last[0]);
  EXPECT_EQ(0, last[2]);
  // A still picture after its first frame.
  EXPECT_FALSE(image->IsFinished());
  EXPECT_FALSE(image->Update());
}

TEST_F(PageImageTest, DecodesJpegIntoRgb) {
  Rgba rgba(17, 9);
  rgba.Fill(200, 40, 90);
  const std::vector<uint8_t> jpeg = EncodeJpeg(rgba);
  std::unique_ptr<Pages::JPEGImage> image(Pages::JPEGImage::Decode(jpeg.data(), jpeg.size()));
  ASSERT_TRUE(image);
  EXPECT_EQ(17, image->GetSize().x);
  EXPECT_EQ(9, image->GetSize().y);
  EXPECT_EQ(24, image->GetBitDepth());
  EXPECT_TRUE(image->IsFinished());
  const uint8_t* p = image->GetPixels() + (4 * 17 + 8) * 3;
  EXPECT_NEAR(200, p[0], 4);
  EXPECT_NEAR(40, p[1], 4);
  EXPECT_NEAR(90, p[2], 4);
}

// Sets a JPEG's frame size (the first SOF0 marker) to width x height.
std::vector<uint8_t> WithJpegSize(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
      break;
    }
  }
  return jpeg;
}

// Sets a PNG's IHDR size (CRC left wrong: libmng is told to check it, or not).
std::vector<uint8_t> WithPngSize(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = uint8_t(width >> (24 - 8 * i));
    png[20 + i] = uint8_t(height >> (24 - 8 * i));
  }
  return png;
}

TEST_F(PageImageTest, HostileFilesEndWithoutAPicture) {
  Rgba rgba(64, 48);
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) rgba.Set(x, y, uint8_t(x * 4), uint8_t(y * 5), uint8_t(x ^ y));
  const std::vector<uint8_t> jpeg = EncodeJpeg(rgba);
  const std::vector<uint8_t> png = EncodePng(rgba);
  const std::vector<uint8_t> garbage(300, 0x5A);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool jpegDecoder;
  };
  const Case cases[] = {
      {"empty jpeg", {}, true},
      {"garbage as jpeg", garbage, true},
      {"jpeg of 60000 x 60000", WithJpegSize(jpeg, 60000, 60000), true},
      {"jpeg of 0 x 10", WithJpegSize(jpeg, 0, 10), true},
      {"empty png", {}, false},
      {"garbage as png", garbage, false},
      {"png of 100000 x 100000", WithPngSize(png, 100000, 100000), false},
      {"png of 0 x 0", WithPngSize(png, 0, 0), false},
      {"png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8), false},
  };
  for (const Case& c : cases) {
    if (c.jpegDecoder) {
      EXPECT_EQ(nullptr, Pages::JPEGImage::Decode(c.bytes.data(), c.bytes.size())) << c.what;
    } else {
      EXPECT_EQ(nullptr, Pages::MNGImage::Decode(c.bytes.data(), c.bytes.size())) << c.what;
    }
  }
}

TEST_F(PageImageTest, TruncatedFilesEndAtEveryCut) {
  Rgba rgba(40, 30);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) rgba.Set(x, y, uint8_t(x * 6), uint8_t(y * 8), 77);
  const std::vector<uint8_t> jpeg = EncodeJpeg(rgba);
  const std::vector<uint8_t> png = EncodePng(rgba);
  // Every cut ends (a wait for more data would never return); a picture
  // that comes back has the file's size.
  for (size_t cut = 0; cut < jpeg.size(); cut += 7) {
    std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + cut);
    std::unique_ptr<Pages::JPEGImage> image(Pages::JPEGImage::Decode(part.data(), part.size()));
    if (image) {
      EXPECT_EQ(40, image->GetSize().x) << cut;
    }
  }
  for (size_t cut = 0; cut < png.size(); cut += 5) {
    std::vector<uint8_t> part(png.begin(), png.begin() + cut);
    std::unique_ptr<Pages::MNGImage> image(Pages::MNGImage::Decode(part.data(), part.size()));
    if (image) {
      EXPECT_EQ(40, image->GetSize().x) << cut;
    }
  }
  // Damage inside the entropy data still ends.
  std::vector<uint8_t> damaged = jpeg;
  for (size_t i = damaged.size() / 2; i < damaged.size() - 2; i += 3) damaged[i] = 0xFF;
  std::unique_ptr<Pages::JPEGImage> image(Pages::JPEGImage::Decode(damaged.data(), damaged.size()));
  if (image) {
    EXPECT_EQ(30, image->GetSize().y);
  }
}

TEST_F(PageImageTest, CacheSharesStillJpegsAndHandsPngsOutPerUser) {
  Rgba rgba(8, 8);
  rgba.Fill(10, 20, 30);
  WriteFile("Still.jpg", EncodeJpeg(rgba));
  WriteFile("Button.png", EncodePng(rgba));
  const ByteString jpg = (root_ + "/Still.jpg").c_str();
  const ByteString png = (root_ + "/Button.png").c_str();
  PageImage* a = Pages::LoadPageImage(jpg);
  PageImage* b = Pages::LoadPageImage(jpg);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  PageImage* c = Pages::LoadPageImage(png);
  PageImage* d = Pages::LoadPageImage(png);
  ASSERT_TRUE(c && d);
  EXPECT_NE(c, d);
  Pages::ReleasePageImage(c);
  Pages::ReleasePageImage(d);
  EXPECT_EQ(c, Pages::LoadPageImage(png));
  Pages::ReleasePageImage(c);
  EXPECT_EQ(nullptr, Pages::LoadPageImage((root_ + "/Missing.png").c_str()));
  EXPECT_EQ(nullptr, Pages::LoadPageImage((root_ + "/Still.jpeg").c_str()));
}

}  // namespace
}  // namespace PagesTest
