// The compression dispatcher on a hostile stored buffer: every type byte,
// zlib, bzip2 and LZMA payloads and the two-stage chains included. Bytes 0-1
// give the expected decoded length (the destination's capacity), byte 2's low
// bit decodes in place; the rest is the stored buffer. A refusal of the
// buffer itself (empty, too long, unknown type) must come with its code on
// the thread's error chain.
#include <cstring>

#include "FuzzInput.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ZCompInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace System_ZComp;
  fuzz::Input in{data, size};
  const uint32_t capacity = uint32_t(in.Take(2)) + 1;
  const bool inPlace = (in.Take(1) & 1) != 0;
  const uint32_t storedLength = uint32_t(in.size);
  SetErrorChain(nullptr);
  uint32_t length = capacity;
  bool ok;
  if (inPlace) {
    if (storedLength > capacity) return 0;
    std::vector<uint8_t> buffer = fuzz::Block(capacity);
    if (storedLength) std::memcpy(buffer.data(), in.data, storedLength);
    ok = Decompress(buffer.data(), &length, buffer.data(), storedLength);
  } else {
    std::vector<uint8_t> stored(in.data, in.data + in.size);
    std::vector<uint8_t> out = fuzz::Block(capacity);
    ok = Decompress(out.data(), &length, stored.empty() ? nullptr : stored.data(), storedLength);
  }
  if (ok && length > capacity) fuzz::Fail();
  int32_t expectedCode = 0;
  ZCompDecodeStage stages[2];
  if (storedLength == 0 || storedLength > capacity)
    expectedCode = 87;
  else if (storedLength != capacity && GetDecodeStages(in.data[0], stages) == 0)
    expectedCode = in.data[0];
  if (expectedCode != 0) {
    ErrorRecord* chain = GetErrorChain();
    if (ok || !ErrorChainHasCode(chain, expectedCode) || !ErrorChainHasFacility(chain, kFacilityArchive))
      fuzz::Fail();
  }
  SetErrorChain(nullptr);
  return 0;
}
