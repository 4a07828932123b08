// The archive's own decoders on hostile payloads: Huffman, DCL explode, ADPCM
// (mono and stereo) and sparse. Byte 0 picks the decoder, bytes 1-2 the
// destination's capacity (up to 64 KiB); the rest is the payload, copied to
// a block of its exact size.
#include <cstring>

#include "FuzzInput.h"
#include "Packages/ZComp/ZCompCodecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace System_ZComp;
  fuzz::Input in{data, size};
  const unsigned which = unsigned(in.Take(1)) % 6;
  const uint32_t capacity = uint32_t(in.Take(2)) + (which == 5 ? 0 : 1);
  std::vector<uint8_t> source(in.data, in.data + in.size);
  const uint8_t* src = source.empty() ? nullptr : source.data();
  const uint32_t srcLength = uint32_t(source.size());
  std::vector<uint8_t> out = fuzz::Block(capacity);
  uint32_t length = capacity;
  bool ok = false;
  switch (which) {
    case 0: ok = DecodeHuffman(out.data(), &length, src, srcLength); break;
    case 1: ok = DecodeDCL(out.data(), &length, src, srcLength); break;
    case 2: {
      uint32_t produced = 0;
      const int r = DCLExplode(out.data(), capacity, &produced, src, srcLength);
      if (produced > capacity) fuzz::Fail();
      if (r != kDclDone && r != kDclOutputFull && r != kDclInputEnded && r != kDclBadLiteralMode &&
          r != kDclBadDictionary && r != kDclBadDistance && r != kDclBadCode)
        fuzz::Fail();
      return 0;
    }
    case 3: ok = DecodeAdpcmMono(out.data(), &length, src, srcLength); break;
    case 4: ok = DecodeAdpcmStereo(out.data(), &length, src, srcLength); break;
    case 5: ok = DecodeSparse(out.data(), &length, src, srcLength); break;
  }
  if (ok && length > capacity) fuzz::Fail();
  return 0;
}
