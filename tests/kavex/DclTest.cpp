// DCL explode (compression type 0x08): the fixed codes, hand-built streams
// with their exact results, round trips through a test implode encoder, and
// hostile input.
#include <functional>

#include "CodecTestSupport.h"
#include "ZCompCodecs.h"

using namespace CodecTest;
namespace Z = System_ZComp;

namespace {

// ---------------------------------------------------------------------------
// Stream building.

// Appends stream bits written as text, in stream order ("101" = 1, 0, 1).
void PutBits(BitWriter& w, const char* bits) {
  // Any character other than '1' becomes a 0 bit, a space included, so fields are set apart as
  // adjacent string literals, which the compiler joins.
  for (; *bits; ++bits) w.PutBit(*bits == '1');
}

// Keeps the explode function's own result code, where RunStage reports only success or failure, so
// a test can tell why a stream was refused.
struct Exploded {
  int result;
  Bytes bytes;       // what was produced, also on failure
  bool guardIntact;
};

// Calls DCLExplode itself on the first sourceSize bytes of the stream, copied to a block of their
// own, with guard bytes behind the output.
Exploded Explode(const Bytes& stream, uint32_t capacity, size_t sourceSize) {
  ExactCopy in(stream, sourceSize);
  GuardedBuffer out(capacity);
  // Starts above the capacities used here, so a decoder that returns without setting the count
  // fails the check below.
  uint32_t produced = 0xFFFFFFFF;
  const int result = Z::DCLExplode(out.Data(), capacity, &produced, in.Data(), in.Size());
  EXPECT_LE(produced, capacity);
  // EXPECT_LE does not stop the function, so the count is clamped before the copy; an oversized
  // one would read past the buffer.
  return {result, out.Contents(std::min(produced, capacity)), out.GuardIntact()};
}

Exploded Explode(const Bytes& stream, uint32_t capacity) { return Explode(stream, capacity, stream.size()); }

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// ---------------------------------------------------------------------------

TEST(DclTest, FixedCodesAreCompleteAndShapedAsTheFormatSays) {
  struct Code {
    const char* name;
    const uint8_t* lengths;
    size_t count;
  };
  const Code codes[] = {{"literal", Z::DCLLiteralCodeLengths, 256},
                        {"length", Z::DCLLengthCodeLengths, 16},
                        {"distance", Z::DCLDistanceCodeLengths, 64}};
  for (const Code& c : codes) {
    SCOPED_TRACE(c.name);
    // A code of n bits covers 2^(13-n) of the 8192 possible 13-bit patterns, so the 4-bit space
    // takes 512. A sum of exactly 8192 leaves no pattern unused and none claimed twice.
    uint32_t kraft = 0;  // in units of 2^-13
    for (size_t s = 0; s < c.count; ++s) {
      // The range is asserted before the shift: a length above 13 would give a negative shift
      // count.
      ASSERT_GE(c.lengths[s], 1);
      ASSERT_LE(c.lengths[s], 13);
      kraft += 1u << (13 - c.lengths[s]);
    }
    EXPECT_EQ(kraft, 1u << 13) << "every bit pattern decodes";
  }
  // Indexing by length stays within the 14 entries because the loop above has already stopped the
  // test on a length above 13.
  int perLength[14] = {};
  for (int s = 0; s < 256; ++s) ++perLength[Z::DCLLiteralCodeLengths[s]];
  const int expected[14] = {0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74};
  for (int len = 0; len < 14; ++len) EXPECT_EQ(perLength[len], expected[len]) << len << " bits";
  EXPECT_EQ(Z::DCLLiteralCodeLengths[' '], 4) << "the space is the one 4-bit literal";
  // The largest length: the top base with all extra bits set is the end marker.
  EXPECT_EQ(Z::DCLLengthBase[15] + (1u << Z::DCLLengthExtraBits[15]) - 1, Z::kDclEndLength);
}

// Hand-built streams, bits spelled out in stream order. Length codes: symbol 0
// (length 3) "11", symbol 1 (length 2) "101", symbol 8 (length 10 + 1 bit)
// "00100", symbol 15 (length 264 + 8 bits) "0000000". Distance symbol 0 is
// "11", symbol 63 "00000000".
void End(BitWriter& w) {
  // A match flag, then length symbol 15 with all extra bits set: 264 + 255 = 519, one more than
  // the longest real match. No distance follows.
  PutBits(w, "1" "0000000");
  w.Put(255, 8);
}

struct HandCase {
  const char* name;
  std::function<void(BitWriter&)> build;
  uint32_t capacity;
  int result;
  Bytes output;  // produced bytes (checked when the result is 0 or 1)
};

TEST(DclTest, ExplodesHandBuiltStreams) {
  // 4096 bytes fill the largest window, 64 << 6, so a match at distance 4096 starts again at byte
  // 0 and yields the first 518 bytes.
  const Bytes big = MakeData(Kind::Random, 4096, 11);
  Bytes bigOut = big;
  bigOut.insert(bigOut.end(), big.begin(), big.begin() + 518);

  const HandCase cases[] = {
      {"raw literal and a run from distance 1",
       [](BitWriter& w) {
         // Each stream opens with two header bytes, the literal mode (0 raw, 1 coded) and the
         // number of low distance bits.
         w.Put(0, 8); w.Put(4, 8);
         w.PutBit(0); w.Put('A', 8);
         PutBits(w, "1" "11" "11" "0000");  // length 3, distance symbol 0, 4 low bits 0
         End(w);
       },
       16, Z::kDclDone, Text("AAAA")},
      {"coded literal: the space is 4 bits of 1",
       [](BitWriter& w) {
         w.Put(1, 8); w.Put(6, 8);
         PutBits(w, "0" "1111" "0" "1111");
         End(w);
       },
       16, Z::kDclDone, Text("  ")},
      {"length 2 takes 2 low distance bits",
       [](BitWriter& w) {
         w.Put(0, 8); w.Put(6, 8);
         w.PutBit(0); w.Put('A', 8); w.PutBit(0); w.Put('B', 8);
         // The header asks for 6 low bits, but a match of length 2 takes 2. A decoder reading 6
         // here would swallow the start of the end marker.
         PutBits(w, "1" "101" "11");  // length 2, distance symbol 0
         w.Put(1, 2);                // distance 2
         End(w);
       },
       16, Z::kDclDone, Text("ABAB")},
      {"length with an extra bit, overlapping copy",
       [](BitWriter& w) {
         w.Put(0, 8); w.Put(5, 8);
         w.PutBit(0); w.Put('x', 8);
         // Eleven bytes are copied from one byte back, so the source overlaps the output and each
         // byte must be written before the next is read. With the literal that makes 12.
         PutBits(w, "1" "00100" "1" "11");  // length 10 + 1, distance symbol 0
         w.Put(0, 5);                      // distance 1
         End(w);
       },
       16, Z::kDclDone, Text("xxxxxxxxxxxx")},
      {"longest match from the farthest distance",
       [&](BitWriter& w) {
         w.Put(0, 8); w.Put(6, 8);
         for (uint8_t b : big) {
           w.PutBit(0);
           w.Put(b, 8);
         }
         PutBits(w, "1" "0000000");
         w.Put(518 - 264, 8);
         PutBits(w, "00000000");  // distance symbol 63
         // The distance is (63 << 6 | 63) + 1 = 4096.
         w.Put(63, 6);            // distance 4096
         End(w);
       },
       5000, Z::kDclDone, bigOut},
      {"output exactly filling the capacity",
       [](BitWriter& w) {
         // The buffer is full before the end marker is read, and that alone must not count as an
         // overflow.
         w.Put(0, 8); w.Put(4, 8);
         w.PutBit(0); w.Put('A', 8);
         PutBits(w, "1" "11" "11" "0000");
         End(w);
       },
       4, Z::kDclDone, Text("AAAA")},
      {"a match past the capacity",
       [](BitWriter& w) {
         // One literal plus three bytes need 4 of the 3 available. The expected output is the
         // literal alone, so no part of the match may be delivered.
         w.Put(0, 8); w.Put(4, 8);
         w.PutBit(0); w.Put('A', 8);
         PutBits(w, "1" "11" "11" "0000");
         End(w);
       },
       3, Z::kDclOutputFull, Text("A")},
      {"a literal past the capacity",
       [](BitWriter& w) {
         w.Put(0, 8); w.Put(4, 8);
         w.PutBit(0); w.Put('A', 8); w.PutBit(0); w.Put('B', 8);
         End(w);
       },
       1, Z::kDclOutputFull, Text("A")},
      {"literal mode 2", [](BitWriter& w) { w.Put(2, 8); w.Put(4, 8); End(w); }, 16, Z::kDclBadLiteralMode, {}},
      {"dictionary bits 7", [](BitWriter& w) { w.Put(0, 8); w.Put(7, 8); End(w); }, 16, Z::kDclBadDictionary, {}},
      {"dictionary bits 3", [](BitWriter& w) { w.Put(1, 8); w.Put(3, 8); End(w); }, 16, Z::kDclBadDictionary, {}},
      {"a match at the very start",
       [](BitWriter& w) {
         w.Put(0, 8); w.Put(4, 8);
         PutBits(w, "1" "11" "11" "0000");
         End(w);
       },
       16, Z::kDclBadDistance, {}},
      {"a distance one beyond the output",
       [](BitWriter& w) {
         w.Put(0, 8); w.Put(4, 8);
         w.PutBit(0); w.Put('A', 8);
         PutBits(w, "1" "11" "11");
         // The distance is (0 << 4 | 1) + 1 = 2, while only one byte has been produced.
         w.Put(1, 4);  // distance 2
         End(w);
       },
       16, Z::kDclBadDistance, {}},
      {"no end marker", [](BitWriter& w) { w.Put(0, 8); w.Put(4, 8); w.PutBit(0); w.Put('A', 8); }, 16,
       Z::kDclInputEnded, {}},
      {"header only", [](BitWriter& w) { w.Put(0, 8); w.Put(4, 8); }, 16, Z::kDclInputEnded, {}},
      {"one byte", [](BitWriter& w) { w.Put(0, 8); }, 16, Z::kDclInputEnded, {}},
      {"empty", [](BitWriter&) {}, 16, Z::kDclInputEnded, {}},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    c.build(w);
    const Exploded e = Explode(w.Data(), c.capacity);
    EXPECT_TRUE(e.guardIntact);
    EXPECT_EQ(e.result, c.result);
    // For the other results the bytes are not compared, so an empty output in those rows is no
    // expectation: the stream without an end marker does carry a literal.
    if (c.result == Z::kDclDone || c.result == Z::kDclOutputFull) {
      EXPECT_EQ(e.bytes, c.output);
    }
    // The stage wrapper must succeed for a finished stream alone; a full output is a failure there
    // too.
    const Decoded d = RunStage(Z::DecodeDCL, w.Data(), c.capacity);
    EXPECT_EQ(d.ok, c.result == Z::kDclDone);
  }
}

TEST(DclTest, RoundTripsThroughTheTestEncoder) {
  for (uint32_t mode : {0u, 1u}) {
    for (uint32_t k : {4u, 5u, 6u}) {
      const Imploder imploder(mode, k);
      for (Kind kind : {Kind::AllSame, Kind::Random, Kind::Text, Kind::Sparse, Kind::Ramp}) {
        for (size_t size : RoundTripSizes()) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << " k " << k << " " << KindName(kind) << " " << size);
          const Bytes input = MakeData(kind, size, static_cast<uint32_t>(size + k));
          const Bytes stream = imploder.Encode(input);
          // The capacity is exactly the input size, so a single surplus byte would not fit. Size 0
          // is covered too: its stream is just the header and the end marker.
          const Decoded d = RunStage(Z::DecodeDCL, stream, static_cast<uint32_t>(size));
          ASSERT_TRUE(d.ok && d.guardIntact);
          ASSERT_EQ(d.bytes, input);
          if (kind == Kind::Text && size >= 1000) {
            EXPECT_LT(stream.size(), size / 2) << "text compresses";
          }
        }
      }
    }
  }
}

TEST(DclTest, EncoderStageNeverShrinks) {
  const Bytes input = MakeData(Kind::Text, 500);
  Bytes out(500);
  // Both variables start at values other than the expected ones, so the checks show that the stage
  // sets them. A length equal to the input's 500 bytes tells the caller nothing was gained.
  uint32_t length = 499;
  uint32_t extra = 7;
  Z::EncodeDCL(out.data(), &length, input.data(), 500, &extra, 0);
  EXPECT_EQ(length, 500u);
  EXPECT_EQ(extra, 0u);
}

// The end marker comes last and the writer adds a byte only when a bit needs it, so every proper
// prefix lacks part of the marker and must report ended input, even when all the data has been
// decoded.
TEST(DclTest, EveryTruncationRunsOutOfInput) {
  const Bytes inputs[] = {Text("a short line of text, a short line of text."), MakeData(Kind::Text, 700, 3),
                          MakeData(Kind::Random, 200, 4)};
  for (uint32_t mode : {0u, 1u}) {
    for (const Bytes& input : inputs) {
      const Bytes stream = Imploder(mode, 5).Encode(input);
      for (size_t cut = 0; cut < stream.size(); ++cut) {
        const Exploded e = Explode(stream, static_cast<uint32_t>(input.size()), cut);
        ASSERT_TRUE(e.guardIntact);
        ASSERT_EQ(e.result, Z::kDclInputEnded) << "cut at " << cut;
        // What came out before the cut must be a prefix of the input. Explode clamps the bytes to
        // the capacity, here the input size, so the comparison cannot run past the input.
        ASSERT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), input.begin())) << "cut at " << cut;
      }
      ForEachTruncation(Z::DecodeDCL, stream, static_cast<uint32_t>(input.size()),
                        [](size_t cut, const Decoded& d) { EXPECT_FALSE(d.ok) << "cut at " << cut; });
    }
  }
}

TEST(DclTest, SurvivesRandomDamage) {
  uint32_t seed = 300;
  for (uint32_t mode : {0u, 1u}) {
    for (uint32_t k : {4u, 6u}) {
      const Bytes input = MakeData(mode ? Kind::Text : Kind::Sparse, 4096, seed);
      const Bytes stream = Imploder(mode, k).Encode(input);
      // The seed used for the data also drives the mutations, then moves on, giving 300 to 303
      // over the four combinations.
      const int rejected = FuzzStage(Z::DecodeDCL, stream, 4096, 300, seed++);
      // Damage may still decode, for example a changed raw literal, so just one rejection in 300
      // rounds is required.
      EXPECT_GT(rejected, 0);
    }
  }
}

}  // namespace
