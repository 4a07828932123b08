// Patches on hostile bytes. Byte 0 picks the road: even, the input is a
// patch (OpenPatch, then Verify and Apply with a source and a target of the
// sizes it states, each at most 1 MiB); odd, BSDiff data applied directly,
// with source and target lengths from the next four bytes. Every apply must
// stay inside its buffers; a target of the wrong length must be refused.
#include <vector>

#include "FuzzInput.h"
#include "Tessaril/Patch.h"

namespace {

constexpr uint32_t kMaxSize = 1u << 20;

std::vector<uint8_t> Source(size_t size) {
  std::vector<uint8_t> out = fuzz::Block(size);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint32_t road = static_cast<uint32_t>(in.Take(1));
  if (road & 1) {
    const uint32_t sourceLength = static_cast<uint32_t>(in.Take(2));
    const uint32_t targetLength = static_cast<uint32_t>(in.Take(2));
    const std::vector<uint8_t> bytes(in.data, in.data + in.size);
    const std::vector<uint8_t> source = Source(sourceLength);
    std::vector<uint8_t> target = fuzz::Block(targetLength);
    (void)Tessaril::Patch::ApplyBSDiff(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()),
                                       source.data(), sourceLength, target.data(), targetLength);
    return 0;
  }
  if (in.size > UINT32_MAX) return 0;
  const std::vector<uint8_t> bytes(in.data, in.data + in.size);
  const char* reason = nullptr;
  Tessaril::Patch::Patch* patch =
      Tessaril::Patch::OpenPatch(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), &reason);
  if (!patch) {
    if (!reason) fuzz::Fail();  // a refusal always says why
    return 0;
  }
  uint32_t transformLength = 0;
  const uint8_t* transform = patch->GetTransformData(&transformLength);
  if (transform && (transform < bytes.data() || transform + transformLength > bytes.data() + bytes.size()))
    fuzz::Fail();
  const uint32_t sourceLength = patch->GetSourceSize(), targetLength = patch->GetTargetSize();
  if (sourceLength <= kMaxSize && targetLength <= kMaxSize) {
    const std::vector<uint8_t> source = Source(sourceLength);
    std::string message;
    (void)patch->Verify(source.data(), sourceLength, &message);
    std::vector<uint8_t> target = fuzz::Block(targetLength);
    (void)patch->Apply(source.data(), sourceLength, target.data(), targetLength);
    // A target one byte short must never be written past.
    if (targetLength > 0) {
      std::vector<uint8_t> shorter = fuzz::Block(targetLength - 1);
      (void)patch->Apply(source.data(), sourceLength, shorter.data(), targetLength - 1);
    }
  }
  delete patch;
  return 0;
}
