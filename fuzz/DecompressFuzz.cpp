// The compression dispatcher on a hostile stored buffer: every type byte,
// zlib, bzip2 and LZMA payloads included. Bytes 0-1 give the expected decoded
// length (the destination's capacity); the rest is the stored buffer. A
// failure other than a codec stage's must leave an error code on the
// thread's error context. Byte 2's low bit decodes in place.
#include <cstring>

#include "FuzzInput.h"
#include "Packages/ZComp/ZComp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint32_t capacity = uint32_t(in.Take(2)) + 1;
  const bool inPlace = (in.Take(1) & 1) != 0;
  const uint32_t storedLength = uint32_t(in.size);
  uint32_t length = capacity;
  if (inPlace) {
    if (storedLength > capacity) return 0;
    std::vector<uint8_t> buffer = fuzz::Block(capacity);
    if (storedLength) std::memcpy(buffer.data(), in.data, storedLength);
    if (System_ZComp::Decompress(buffer.data(), &length, buffer.data(), storedLength) && length > capacity)
      fuzz::Fail();
    return 0;
  }
  std::vector<uint8_t> stored(in.data, in.data + in.size);
  std::vector<uint8_t> out = fuzz::Block(capacity);
  if (System_ZComp::Decompress(out.data(), &length, stored.empty() ? nullptr : stored.data(), storedLength) &&
      length > capacity)
    fuzz::Fail();
  return 0;
}
