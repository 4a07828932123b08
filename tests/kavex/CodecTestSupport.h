// Shared helpers of the codec tests: sample data, guarded output buffers, and
// the two hostile-input drivers (every truncation of a stream, seeded random
// damage). The test encoders and the bit writer are in CodecTestEncoders.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CodecTestEncoders.h"
#include "GTest.h"

namespace CodecTest {

/// Kinds of sample data for round trips.
enum class Kind { AllSame, Random, Text, Sparse, Ramp };

inline const char* KindName(Kind k) {
  switch (k) {
    case Kind::AllSame: return "all-same";
    case Kind::Random: return "random";
    case Kind::Text: return "text";
    case Kind::Sparse: return "sparse";
    case Kind::Ramp: return "ramp";
  }
  return "?";
}

/// `size` bytes of the given kind, reproducible from `seed`.
inline Bytes MakeData(Kind kind, size_t size, uint32_t seed = 1) {
  Bytes out(size);
  std::mt19937 rng(seed);
  static const char* const kWords[] = {"the ", "archive ", "sector ", "of ", "installer ", "data, ",
                                       "and ", "a ",   "file\r\n",  "is ", "compressed. ", "Game "};
  switch (kind) {
    case Kind::AllSame:
      for (uint8_t& b : out) b = 0x5A;
      break;
    case Kind::Random:
      for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
      break;
    case Kind::Text: {
      size_t i = 0;
      while (i < size) {
        const char* w = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
        for (; *w && i < size; ++w) out[i++] = static_cast<uint8_t>(*w);
      }
      break;
    }
    case Kind::Sparse:
      // Zero runs of every length with short islands of data between them.
      for (size_t i = 0; i < size;) {
        size_t zeros = rng() % 300;
        for (; zeros && i < size; --zeros) out[i++] = 0;
        size_t data = 1 + rng() % 12;
        for (; data && i < size; --data) out[i++] = static_cast<uint8_t>(1 + rng() % 255);
        if (rng() % 4 == 0 && i + 2 < size) {  // short zero gaps inside data
          out[i++] = 0;
          out[i++] = static_cast<uint8_t>(rng() % 2 ? 0 : 7);
        }
      }
      break;
    case Kind::Ramp:
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
      break;
  }
  return out;
}

/// The sizes the round trips run over: tiny, around 128-byte runs and around
/// the usual 4096-byte sector.
inline std::vector<size_t> RoundTripSizes() {
  return {0, 1, 2, 3, 4, 5, 127, 128, 129, 130, 131, 257, 1000, 4095, 4096, 4097, 8192, 20000};
}

/// 16-bit little-endian PCM of a sine (two interleaved channels of different
/// pitch when `channels` is 2).
inline Bytes MakeSinePcm(size_t frames, int channels, double amplitude = 20000.0) {
  const double kPi = 3.14159265358979323846;
  Bytes out(frames * channels * 2);
  size_t o = 0;
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double period = c == 0 ? 73.0 : 31.0;
      const int v = static_cast<int>(std::lround(amplitude * std::sin(2.0 * kPi * double(i) / period)));
      out[o++] = static_cast<uint8_t>(v);
      out[o++] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
    }
  }
  return out;
}

/// An output buffer of `capacity` bytes followed by guard bytes, so that a
/// write past the end shows in every build (and to ASan as well, when it goes
/// beyond the guard).
class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 64;
  explicit GuardedBuffer(size_t capacity) : capacity_(capacity), storage_(new uint8_t[capacity + kGuard]) {
    std::memset(storage_.get(), 0xC3, capacity + kGuard);
  }
  uint8_t* Data() { return storage_.get(); }
  uint32_t Capacity() const { return static_cast<uint32_t>(capacity_); }
  bool GuardIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (storage_[capacity_ + i] != 0xC3) return false;
    return true;
  }
  Bytes Contents(size_t n) const { return Bytes(storage_.get(), storage_.get() + n); }

 private:
  size_t capacity_;
  std::unique_ptr<uint8_t[]> storage_;
};

/// A copy of `bytes` in a heap block of exactly that size, so that ASan sees
/// any read past the end of the source.
class ExactCopy {
 public:
  explicit ExactCopy(const Bytes& bytes, size_t size) : size_(size), data_(new uint8_t[size ? size : 1]) {
    if (size) std::memcpy(data_.get(), bytes.data(), size);
  }
  explicit ExactCopy(const Bytes& bytes) : ExactCopy(bytes, bytes.size()) {}
  const uint8_t* Data() const { return data_.get(); }
  uint32_t Size() const { return static_cast<uint32_t>(size_); }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

/// A decoder stage's signature.
using Stage = bool (*)(uint8_t*, uint32_t*, const uint8_t*, uint32_t);

/// Result of one guarded decode.
struct Decoded {
  bool ok;          // the stage's result
  uint32_t length;  // produced length when ok
  bool guardIntact; // nothing written past the capacity
  Bytes bytes;      // the produced bytes when ok
};

inline Decoded RunStage(Stage stage, const Bytes& source, size_t sourceSize, uint32_t capacity) {
  ExactCopy in(source, sourceSize);
  GuardedBuffer out(capacity);
  uint32_t length = capacity;
  Decoded d;
  d.ok = stage(out.Data(), &length, in.Data(), in.Size());
  d.length = length;
  d.guardIntact = out.GuardIntact();
  if (d.ok && length <= capacity) d.bytes = out.Contents(length);
  return d;
}

inline Decoded RunStage(Stage stage, const Bytes& source, uint32_t capacity) {
  return RunStage(stage, source, source.size(), capacity);
}

/// Feeds the stage every proper prefix of `stream` (lengths 0 to size - 1) and
/// hands each result to `check(prefixLength, decoded)`.
template <class Check>
void ForEachTruncation(Stage stage, const Bytes& stream, uint32_t capacity, Check check) {
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    const Decoded d = RunStage(stage, stream, cut, capacity);
    ASSERT_TRUE(d.guardIntact) << "wrote past the capacity with input cut at " << cut;
    check(cut, d);
  }
}

/// One to four random changes: flipped bits, replaced, inserted or deleted
/// bytes.
inline Bytes Mutate(const Bytes& original, std::mt19937& rng) {
  Bytes b = original;
  const int changes = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < changes; ++i) {
    const uint32_t what = rng() % 8;
    if (b.empty()) {
      b.push_back(static_cast<uint8_t>(rng()));
      continue;
    }
    const size_t at = rng() % b.size();
    if (what < 4) {
      b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    } else if (what < 6) {
      b[at] = static_cast<uint8_t>(rng());
    } else if (what == 6) {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
    } else {
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return b;
}

/// Feeds the stage `rounds` seeded mutations of `stream`; asks only that it
/// stays inside its buffers and, when it succeeds, reports no more than the
/// capacity. Returns how many mutations were rejected.
inline int FuzzStage(Stage stage, const Bytes& stream, uint32_t capacity, int rounds, uint32_t seed) {
  std::mt19937 rng(seed);
  int rejected = 0;
  for (int i = 0; i < rounds; ++i) {
    const Bytes damaged = Mutate(stream, rng);
    const Decoded d = RunStage(stage, damaged, capacity);
    EXPECT_TRUE(d.guardIntact) << "mutation " << i << " of seed " << seed << " wrote past the capacity";
    if (d.ok) {
      EXPECT_LE(d.length, capacity) << "mutation " << i << " of seed " << seed;
    } else {
      ++rejected;
    }
  }
  return rejected;
}

}  // namespace CodecTest
