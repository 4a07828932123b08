// PNG decoding of skin pictures: every colour type and depth comes out as 8-bit
// BGR or premultiplied BGRA rows, damaged files give a clear error and leave
// nothing allocated.
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "Skin/SkinPng.h"
#include "SkinPngBuilder.h"

using namespace Tessaril::Skin;
using SkinTest::BuildPng;
using SkinTest::PngSpec;

namespace {

// A memory bitmap that checks what the decoder asks of it.
class MemoryTarget : public SkinPngTarget {
 public:
  std::vector<uint8_t> bits;
  uint32_t width = 0, height = 0, channels = 0, stride = 0;
  // On success allocations is 1 and discards 0. On failure the two must be equal, which also holds
  // at 0 and 0 when the decoder stops before it asks for memory.
  int allocations = 0, discards = 0;
  bool refuse = false;
  // The request is counted before the refusal, so a refused one still shows in allocations. The
  // pointer handed out points into bits and is good only until the next assign or clear.
  uint8_t* Allocate(uint32_t w, uint32_t h, uint32_t c, uint32_t s) override {
    ++allocations;
    if (refuse) return nullptr;
    width = w, height = h, channels = c, stride = s;
    bits.assign(size_t(s) * h, 0xEE);  // padding shows as 0xEE
    return bits.data();
  }
  // Clearing bits lets a test see that the pixels were given back; the sizes stay as they were
  // last asked for.
  void Discard() override {
    ++discards;
    bits.clear();
  }
  // Gives the pixel bytes alone: it steps by stride but copies width × channels, so padding never
  // enters a comparison. It needs a finished decode and y below height.
  std::vector<uint8_t> Row(uint32_t y) const {
    return std::vector<uint8_t>(bits.begin() + size_t(y) * stride,
                                bits.begin() + size_t(y) * stride + size_t(width) * channels);
  }
};

}  // namespace

// Each colour type and depth, with the bytes the first row must hold.
TEST(SkinPngTest, FormatsComeOutAsBgrOrPremultipliedBgra) {
  struct Case {
    const char* what;
    PngSpec spec;
    uint32_t channels;
    std::vector<uint8_t> row0;
  };
  // Samples are in PNG order (red first) and 16 bits wide, so that one table can hold every depth.
  auto spec = [](uint32_t w, int type, int depth, std::vector<uint16_t> samples) {
    PngSpec s;
    s.width = w, s.height = 1, s.colourType = type, s.bitDepth = depth, s.samples = std::move(samples);
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"RGB 8", spec(2, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 255, 0, 128}), 3,
                   {30, 20, 10, 128, 0, 255}});
  // Integer division truncates: 50 × 128 / 255 = 25, 100 gives 50 and 200 gives 100. The second
  // pixel is white with alpha 0, so its colour must vanish entirely.
  cases.push_back({"RGBA 8 premultiplied", spec(2, PNG_COLOR_TYPE_RGB_ALPHA, 8, {200, 100, 50, 128, 255, 255, 255, 0}),
                   4, {50 * 128 / 255, 100 * 128 / 255, 200 * 128 / 255, 128, 0, 0, 0, 0}});
  // Each sample keeps its high byte, 0x1234 giving 0x12. Alpha becomes 0xFF, so premultiplying
  // changes nothing here.
  cases.push_back({"RGBA 16 stripped", spec(1, PNG_COLOR_TYPE_RGB_ALPHA, 16, {0xFF00, 0x8000, 0x1234, 0xFFFF}), 4,
                   {0x12, 0x80, 0xFF, 0xFF}});
  cases.push_back({"grey 8", spec(2, PNG_COLOR_TYPE_GRAY, 8, {7, 200}), 3, {7, 7, 7, 200, 200, 200}});
  cases.push_back({"grey 1", spec(3, PNG_COLOR_TYPE_GRAY, 1, {1, 0, 1}), 3, {255, 255, 255, 0, 0, 0, 255, 255, 255}});
  // Premultiplied grey: 100 × 51 / 255 = 20, repeated for the three colours.
  cases.push_back({"grey alpha 8", spec(1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {100, 51}), 4, {20, 20, 20, 51}});
  // The key turns one grey value into full transparency, which brings a fourth channel: 9 matches
  // and becomes four zeros, 40 does not and gets alpha 255.
  PngSpec greyKey = spec(2, PNG_COLOR_TYPE_GRAY, 8, {9, 40});
  greyKey.greyKey = true, greyKey.greyKeyValue = 9;
  cases.push_back({"grey with tRNS", greyKey, 4, {0, 0, 0, 0, 40, 40, 40, 255}});
  PngSpec palette = spec(3, PNG_COLOR_TYPE_PALETTE, 2, {0, 1, 2});
  palette.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  cases.push_back({"palette 2", palette, 3, {0, 0, 255, 0, 255, 0, 255, 0, 0}});
  // Same picture as before, now with an alpha for each entry: red vanishes at 0, green is
  // untouched at 255, and blue becomes 255 × 102 / 255 = 102.
  PngSpec paletteAlpha = palette;
  paletteAlpha.paletteAlpha = {0, 255, 102};
  cases.push_back({"palette with tRNS", paletteAlpha, 4, {0, 0, 0, 0, 0, 255, 0, 255, 102, 0, 0, 102}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = BuildPng(c.spec);
    MemoryTarget target;
    std::string error;
    ASSERT_TRUE(DecodeSkinPng(file.data(), file.size(), target, &error)) << error;
    EXPECT_EQ(c.spec.width, target.width);
    EXPECT_EQ(c.channels, target.channels);
    // Rows are rounded up to 4 bytes: 3 pixels of 3 channels are 9 bytes, and (9 + 3) & ~3 is 12.
    EXPECT_EQ((c.spec.width * c.channels + 3) & ~3u, target.stride);
    EXPECT_EQ(c.row0, target.Row(0));
    EXPECT_EQ(0, target.discards);
  }
}

TEST(SkinPngTest, RowsAreTopDownWithPaddedStride) {
  // 3 × 2 RGB: 9 bytes per row, a stride of 12.
  std::vector<uint8_t> file = SkinTest::BuildRgbPng(3, 2, {0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F, 0x101112});
  MemoryTarget target;
  // A null error pointer is allowed when the caller does not want the message.
  ASSERT_TRUE(DecodeSkinPng(file.data(), file.size(), target, nullptr));
  EXPECT_EQ(12u, target.stride);
  // Read from bits and not through Row, so that the padding is seen: the three 0xEE left at the
  // end show that the decoder wrote no more than 9 bytes.
  EXPECT_EQ(std::vector<uint8_t>({3, 2, 1, 6, 5, 4, 9, 8, 7, 0xEE, 0xEE, 0xEE}),
            std::vector<uint8_t>(target.bits.begin(), target.bits.begin() + 12));
  EXPECT_EQ(std::vector<uint8_t>({0x0C, 0x0B, 0x0A, 0x0F, 0x0E, 0x0D, 0x12, 0x11, 0x10}), target.Row(1));
}

TEST(SkinPngTest, GammaChunkIsApplied) {
  PngSpec s;
  s.width = 1, s.colourType = PNG_COLOR_TYPE_RGB, s.samples = {128, 128, 128};
  s.gamma = 1 / 2.2;  // the screen's own: no change
  std::vector<uint8_t> same = BuildPng(s);
  s.gamma = 1.0;  // linear data shown on a 2.2 screen: brighter
  std::vector<uint8_t> linear = BuildPng(s);
  MemoryTarget a, b;
  ASSERT_TRUE(DecodeSkinPng(same.data(), same.size(), a, nullptr));
  ASSERT_TRUE(DecodeSkinPng(linear.data(), linear.size(), b, nullptr));
  EXPECT_EQ(128, a.bits[0]);
  // 255 × (128 / 255)^(1 / 2.2) is about 186; the bound leaves room for rounding.
  EXPECT_GT(b.bits[0], 170);
}

// Damaged files: each is refused with its reason, and whatever was allocated
// for it is given back.
TEST(SkinPngTest, DamagedFilesAreClearErrors) {
  std::vector<uint8_t> good = SkinTest::BuildRgbaPng(4, 4, std::vector<uint32_t>(16, 0x80FF0000));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;  // a part of the message
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "not a PNG file."});
  cases.push_back({"short signature", std::vector<uint8_t>(good.begin(), good.begin() + 7), "not a PNG file."});
  std::vector<uint8_t> badSignature = good;
  badSignature[1] = 'Q';
  cases.push_back({"bad signature", badSignature, "not a PNG file."});
  cases.push_back({"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8), "Read Error"});
  // 8 bytes of signature, 4 of length and 4 of type leave only 4 of the header's 13 data bytes.
  cases.push_back({"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 20), "Read Error"});
  // The closing IEND chunk takes 12 bytes, so 8 more are missing from the chunk before it. The
  // empty text matches any message; the check below still wants one.
  cases.push_back({"cut in the data", std::vector<uint8_t>(good.begin(), good.end() - 20), ""});
  std::vector<uint8_t> badCrc = good;
  // Signature 8, length 4, type 4 and data 13 put the first checksum byte at offset 29.
  badCrc[29] ^= 0xFF;  // the header's checksum
  cases.push_back({"header checksum", badCrc, "CRC"});
  PngSpec wide;
  // One side is one pixel over the limit; a single row at 1 bit keeps the file small.
  wide.width = kMaxSkinPngSide + 1, wide.height = 1, wide.colourType = PNG_COLOR_TYPE_GRAY, wide.bitDepth = 1;
  wide.samples.assign(wide.width, 0);
  cases.push_back({"too wide", BuildPng(wide), "IHDR"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryTarget target;
    std::string error;
    EXPECT_FALSE(DecodeSkinPng(c.bytes.data(), c.bytes.size(), target, &error));
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(target.allocations, target.discards);
    EXPECT_TRUE(target.bits.empty());
  }
  // Cut at every length: never a success, never a leak.
  for (size_t n = 0; n < good.size() - 12; ++n) {
    // The loop ends 12 bytes short, the length of IEND: a file that lacks only part of that chunk
    // already holds its whole picture, so it is not tried here.
    MemoryTarget target;
    std::string error;
    EXPECT_FALSE(DecodeSkinPng(good.data(), n, target, &error)) << n;
    EXPECT_EQ(target.allocations, target.discards) << n;
  }
}

TEST(SkinPngTest, TargetThatCannotAllocate) {
  std::vector<uint8_t> file = SkinTest::BuildRgbPng(2, 2, std::vector<uint32_t>(4, 0x123456));
  MemoryTarget target;
  target.refuse = true;
  std::string error;
  EXPECT_FALSE(DecodeSkinPng(file.data(), file.size(), target, &error));
  EXPECT_EQ("DIB creation failed.", error);
  // Nothing was handed out, so there is nothing to give back: Discard belongs only to an
  // allocation that succeeded.
  EXPECT_EQ(0, target.discards);
}
