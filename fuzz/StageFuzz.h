// One decoder stage on a hostile payload: bytes 0-1 give the destination's
// capacity (1 to 64 KiB), the rest is the payload, copied to a block of its
// exact size. A stage that succeeds must not claim more than the capacity.
#pragma once
#include "FuzzInput.h"
#include "ZCompInternal.h"

namespace fuzz {

inline int RunStage(System_ZComp::ZCompDecodeStage stage, const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint32_t capacity = uint32_t(in.Take(2)) + 1;
  std::vector<uint8_t> source(in.data, in.data + in.size);
  std::vector<uint8_t> out = Block(capacity);
  uint32_t length = capacity;
  if (stage(out.data(), &length, source.empty() ? nullptr : source.data(), uint32_t(source.size())) &&
      length > capacity)
    Fail();
  return 0;
}

}  // namespace fuzz
