// The ADPCM decoder stages on hostile payloads: byte 0's low bit picks mono
// or stereo, the rest is as for every stage.
#include "StageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  return fuzz::RunStage((data[0] & 1) ? System_ZComp::DecodeAdpcmStereo : System_ZComp::DecodeAdpcmMono, data + 1,
                        size - 1);
}
