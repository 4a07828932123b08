// DCL explode on hostile payloads: byte 0's low bit picks the decoder stage
// or DCLExplode itself (whose result must be one of its codes and whose
// produced count must stay within the capacity, whatever the result).
#include "StageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace System_ZComp;
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) return fuzz::RunStage(DecodeDCL, data + 1, size - 1);
  fuzz::Input in{data + 1, size - 1};
  const uint32_t capacity = uint32_t(in.Take(2)) + 1;
  std::vector<uint8_t> source(in.data, in.data + in.size);
  std::vector<uint8_t> out = fuzz::Block(capacity);
  uint32_t produced = 0;
  const int r = DCLExplode(out.data(), capacity, &produced, source.empty() ? nullptr : source.data(),
                           uint32_t(source.size()));
  if (produced > capacity) fuzz::Fail();
  if (r != kDclDone && r != kDclOutputFull && r != kDclInputEnded && r != kDclBadLiteralMode &&
      r != kDclBadDictionary && r != kDclBadDistance && r != kDclBadCode)
    fuzz::Fail();
  return 0;
}
