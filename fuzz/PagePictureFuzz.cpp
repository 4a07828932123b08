// The page pictures' decoders on arbitrary bytes: libjpeg from memory (its
// error manager jumps out, the end of the data is a fake end marker) and
// libmng over PNG and MNG streams. The first byte picks the decoder; a
// picture that comes back must have a size inside the limits and pixels to
// read, which are read whole and blitted into a small surface with
// clipping. An MNG is then played on a page clock that moves by steps the
// second byte sets, restarted half way, its frames read after each update.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Pages/PageImage.h"

namespace {

class StepClock : public Pages::PageClock {
 public:
  uint32_t NowMilliseconds() override { return now; }
  uint32_t now = 5000;
};

uint32_t ReadAll(const Pages::PageImage& image, size_t bytes) {
  const uint8_t* pixels = image.GetPixels();
  if (!pixels) __builtin_trap();
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; i += 61) sum += pixels[i];
  return sum + pixels[bytes - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static StepClock clock;
  Pages::SetPageClock(&clock);
  const bool jpeg = (data[0] & 1) != 0;
  std::unique_ptr<Pages::PageImage> image(jpeg ? static_cast<Pages::PageImage*>(Pages::JPEGImage::Decode(data + 1, size - 1))
                                               : Pages::MNGImage::Decode(data + 1, size - 1));
  if (!image) return 0;
  const Pages::Point picture = image->GetSize();
  if (picture.x <= 0 || picture.y <= 0 || picture.x > Pages::kMaxPictureSide || picture.y > Pages::kMaxPictureSide)
    __builtin_trap();
  const size_t bytes = size_t(picture.x) * size_t(picture.y) * size_t(image->GetBitDepth() / 8);
  uint32_t sum = ReadAll(*image, bytes);
  if (!jpeg) {
    const uint32_t step = 1 + (data[0] >> 1) * 8;
    for (int i = 0; i < 24; ++i) {
      clock.now += step;
      if (image->Update()) sum += ReadAll(*image, bytes);
      if (i == 12) image->Restart();
    }
  }
  std::vector<uint32_t> target(32 * 16, sum);
  const Pages::Surface surface{reinterpret_cast<uint8_t*>(target.data()), 32 * 4, 32, 16};
  Pages::BlendImage(image.get(), Pages::Point{-3, -2}, Pages::Rect{-1, -1, picture.y + 4, picture.x + 4},
                    uint8_t(size), surface);
  return 0;
}
