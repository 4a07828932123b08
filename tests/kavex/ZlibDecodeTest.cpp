// The zlib stage's one-call decoder against zlib's streaming inflate: the
// same bytes and lengths for streams of every size, level and window, with
// the output's size known or only bounded, and the same refusals of damaged
// streams (headers, checksums, cuts, too little room, random damage).
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "ZCompInternal.h"

using namespace CodecTest;
using System_ZComp::DecodeZlib;
using System_ZComp::DecodeZlibStreaming;

namespace {

// A zlib stream made by zlib itself at a level and window.
Bytes Deflate(const Bytes& data, int level, int windowBits) {
  z_stream stream = {};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Both decoders over the same input and capacity must agree on the result,
// the length and the bytes.
void ExpectSameDecode(const Bytes& stream, uint32_t capacity, const std::string& what) {
  const Decoded fast = RunStage(DecodeZlib, stream, capacity);
  const Decoded slow = RunStage(DecodeZlibStreaming, stream, capacity);
  EXPECT_TRUE(fast.guardIntact) << what;
  ASSERT_EQ(fast.ok, slow.ok) << what;
  if (!fast.ok) return;
  EXPECT_EQ(fast.length, slow.length) << what;
  EXPECT_EQ(fast.bytes, slow.bytes) << what;
}

TEST(ZlibDecodeTest, RoundTripsMatchZlibAcrossSizesLevelsAndWindows) {
  std::vector<size_t> sizes = RoundTripSizes();
  sizes.push_back(65536);
  sizes.push_back(1 << 20);
  for (Kind kind : {Kind::Text, Kind::Random, Kind::AllSame, Kind::Sparse}) {
    for (size_t size : sizes) {
      const Bytes data = MakeData(kind, size, static_cast<uint32_t>(size) + 3);
      for (int level : {0, 1, 6, 9}) {
        for (int windowBits : {9, System_ZComp::ZlibWindowBits(static_cast<uint32_t>(size)), 15}) {
          const std::string what = std::string(KindName(kind)) + " size " + std::to_string(size) + " level " +
                                   std::to_string(level) + " window " + std::to_string(windowBits);
          const Bytes stream = Deflate(data, level, windowBits);
          const Decoded d = RunStage(DecodeZlib, stream, static_cast<uint32_t>(size));
          ASSERT_TRUE(d.ok) << what;
          EXPECT_EQ(d.bytes, data) << what;
          // The size known exactly, and only bounded from above.
          ExpectSameDecode(stream, static_cast<uint32_t>(size), what);
          ExpectSameDecode(stream, static_cast<uint32_t>(size + 100), what + ", more room");
        }
      }
    }
  }
  // The product's own encoder at its three levels.
  const Bytes text = MakeData(Kind::Text, 16384, 9);
  for (uint8_t level : {0, 1, 2}) {
    Bytes stream(text.size() * 2);
    uint32_t length = static_cast<uint32_t>(stream.size());
    uint32_t extra = 0;
    System_ZComp::EncodeZlib(stream.data(), &length, text.data(), static_cast<uint32_t>(text.size()), &extra, level);
    ASSERT_LT(length, stream.size());
    stream.resize(length);
    const Decoded d = RunStage(DecodeZlib, stream, static_cast<uint32_t>(text.size()));
    ASSERT_TRUE(d.ok) << int(level);
    EXPECT_EQ(d.bytes, text);
  }
}

TEST(ZlibDecodeTest, DamagedStreamsAreRefusedAsZlibRefusesThem) {
  const Bytes data = MakeData(Kind::Text, 20000, 5);
  const Bytes good = Deflate(data, 6, 15);
  const uint32_t size = static_cast<uint32_t>(data.size());
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  auto adler = [&](int delta) {
    Bytes b = good;
    b.back() = static_cast<uint8_t>(b.back() + delta);
    return b;
  };
  auto cut = [&](size_t keep) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep)); };
  Bytes trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  // 0x78 0x9C with the dictionary flag set and the check bits mended.
  Bytes dictionary = good;
  dictionary[1] = 0xBB;
  struct Case {
    const char* name;
    Bytes stream;
    uint32_t capacity;
    bool ok;
  } cases[] = {
      {"intact", good, size, true},
      {"bytes after the stream's end", trailing, size, true},
      {"method not deflate", with(0, 0x77), size, false},
      {"window above 32 KiB", with(0, 0x88), size, false},
      {"header check bits wrong", with(1, static_cast<uint8_t>(good[1] ^ 1)), size, false},
      {"a preset dictionary", dictionary, size, false},
      {"Adler-32 off by one", adler(1), size, false},
      {"Adler-32 missing", cut(good.size() - 4), size, false},
      {"Adler-32 cut", cut(good.size() - 1), size, false},
      {"cut in the data", cut(good.size() / 2), size, false},
      {"only the header", cut(2), size, false},
      {"nothing", Bytes(), size, false},
      {"one byte less room than output", good, size - 1, false},
      {"no room", good, 0, false},
      {"reserved block type", with(2, static_cast<uint8_t>(good[2] | 0x06)), size, false},
  };
  for (const Case& c : cases) {
    const Decoded fast = RunStage(DecodeZlib, c.stream, c.capacity);
    EXPECT_EQ(fast.ok, c.ok) << c.name;
    EXPECT_TRUE(fast.guardIntact) << c.name;
    if (fast.ok) {
      EXPECT_EQ(fast.bytes, data) << c.name;
    }
    ExpectSameDecode(c.stream, c.capacity, c.name);
  }

  // Random damage: whatever zlib refuses is refused, whatever it takes
  // decodes to its bytes.
  for (const Bytes& stream : {good, Deflate(MakeData(Kind::Random, 3000, 2), 9, 12),
                              Deflate(MakeData(Kind::Sparse, 5000, 4), 1, 15)}) {
    std::mt19937 rng(11);
    for (int i = 0; i < 400; ++i) ExpectSameDecode(Mutate(stream, rng), size, "mutation " + std::to_string(i));
  }
}

}  // namespace
