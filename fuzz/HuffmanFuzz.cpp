// DecodeHuffman, the type's decoder stage, on hostile payloads.
#include "StageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunStage(System_ZComp::DecodeHuffman, data, size);
}
