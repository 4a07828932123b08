// The sparse run-length codec (compression type 0x20): exact encodings,
// decoder limits, the encoder's output limit, round trips, and hostile input.
#include "CodecTestSupport.h"
#include "ZCompCodecs.h"

using namespace CodecTest;

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The parentheses pick the count-and-value constructor; braces would prefer the initializer-list
// one.
Bytes Zeros(size_t n) { return Bytes(n, 0); }
Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

// Encodes with the given limit into a guarded buffer of exactly `limit` bytes.
struct Encoded {
  uint32_t length;   // produced length
  bool guardIntact;  // nothing written at or past the limit
  Bytes bytes;       // the stream when it fit
};

// The length argument works both ways: it goes in as the limit and comes back as the produced
// length. A result equal to the limit means the stream did not fit, so bytes is filled only when
// the length is strictly below it and is otherwise empty.
Encoded Encode(const Bytes& input, uint32_t limit) {
  ExactCopy in(input);
  GuardedBuffer out(limit);
  uint32_t length = limit;
  // Preset to a nonzero pattern so that the check for 0 below proves the encoder stored a value,
  // not that it left the variable alone.
  uint32_t extra = 0xDEADBEEF;
  System_ZComp::EncodeSparse(out.Data(), &length, in.Data(), in.Size(), &extra, 0);
  EXPECT_EQ(extra, 0u);
  Encoded e{length, out.GuardIntact(), {}};
  if (length < limit) e.bytes = out.Contents(length);
  return e;
}

// Generous limit: the stream always fits.
Bytes EncodeFully(const Bytes& input) {
  // Each run takes at least one input byte and adds one control byte, so with the 4-byte header a
  // stream needs at most 2n + 4 bytes, which stays strictly below this limit even for empty input.
  const Encoded e = Encode(input, static_cast<uint32_t>(2 * input.size() + 16));
  EXPECT_TRUE(e.guardIntact);
  return e.bytes;
}

struct EncodeCase {
  const char* name;
  Bytes input;
  Bytes stream;
};

// A stream is the input length as four big-endian bytes, then runs. A control byte c below 0x80
// stands for c + 3 zeros (3 to 130), so 0x07 gives ten. From 0x80 up, the low seven bits plus 1
// count the literal bytes that follow (1 to 128), so 0x82 is followed by three.
TEST(SparseTest, EncodesExactStreams) {
  // 131 zeros cannot go out as 130 + 1, since no zero run is shorter than 3; hence 3 + 128, or
  // 0x00 0x7D. Three cases end in a control byte that claims more than is left: 0xFF before {4, 5}
  // and before {0, 0, 5}, and 0x7F for two last zeros. They decode properly only because the
  // decoder stops at the declared length.
  const EncodeCase cases[] = {
      {"ten zeros", Zeros(10), {0x00, 0x00, 0x00, 0x0A, 0x07}},
      {"literal, zero run, short tail",
       Concat({{0x01, 0x02, 0x03}, Zeros(20), {0x04, 0x05}}),
       {0x00, 0x00, 0x00, 0x19, 0x82, 0x01, 0x02, 0x03, 0x11, 0xFF, 0x04, 0x05}},
      {"long zero run, literal, three zeros",
       Concat({Zeros(200), {0x61, 0x62, 0x63}, Zeros(3)}),
       {0x00, 0x00, 0x00, 0xCE, 0x7F, 0x43, 0x82, 0x61, 0x62, 0x63, 0x00}},
      {"131 zeros split as 3 + 128", Concat({Zeros(131), Fill(4, 1)}),
       {0x00, 0x00, 0x00, 0x87, 0x00, 0x7D, 0x83, 0x01, 0x01, 0x01, 0x01}},
      {"134 zeros split as 130 + 4", Concat({Zeros(134), Fill(4, 1)}),
       {0x00, 0x00, 0x00, 0x8A, 0x7F, 0x01, 0x83, 0x01, 0x01, 0x01, 0x01}},
      {"one or two zeros stay inside the literal", {1, 0, 2, 0, 0, 3, 0, 0, 0},
       {0x00, 0x00, 0x00, 0x09, 0x85, 1, 0, 2, 0, 0, 3, 0x00}},
      {"trailing zeros shorter than a run end as a cut run", {1, 2, 3, 4, 0, 0},
       {0x00, 0x00, 0x00, 0x06, 0x83, 1, 2, 3, 4, 0x7F}},
      {"tail under four bytes with data", {0, 0, 5}, {0x00, 0x00, 0x00, 0x03, 0xFF, 0, 0, 5}},
      {"empty input is the header alone", {}, {0x00, 0x00, 0x00, 0x00}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeFully(c.input), c.stream);
    // The empty input's stream is the 4-byte header alone, which the decoder refuses, so that case
    // checks encoding only.
    if (c.stream.size() >= 5) {
      const Decoded d = RunStage(System_ZComp::DecodeSparse, c.stream, static_cast<uint32_t>(c.input.size()));
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.bytes, c.input);
    }
  }
}

// When exactly 129 literal bytes remain, the single byte goes first. 257 therefore takes 128,
// leaving 129, which becomes 1 + 128, while 300 simply leaves 44 for its last run.
TEST(SparseTest, SplitsLongLiteralsAt128) {
  // 129 literal bytes go out as 1 + 128, 130 as 128 + 2, 257 as 128 + 1 + 128.
  struct Split {
    size_t literal;
    std::vector<size_t> runs;
  };
  const Split splits[] = {{128, {128}}, {129, {1, 128}}, {130, {128, 2}}, {257, {128, 1, 128}}, {300, {128, 128, 44}}};
  for (const Split& s : splits) {
    SCOPED_TRACE(s.literal);
    Bytes input(s.literal);
    // Values cycle through 1 to 255, so index 255 is 1 again. A stretch of three zeros would
    // become a zero run and spoil the expected split.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(1 + i % 255);  // no zeros
    Bytes expected = {uint8_t(s.literal >> 24), uint8_t(s.literal >> 16), uint8_t(s.literal >> 8), uint8_t(s.literal)};
    size_t at = 0;
    for (size_t run : s.runs) {
      // A run of 128 gives 0xFF, a run of 1 gives 0x80 and a run of 44 gives 0xAB.
      expected.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
      expected.insert(expected.end(), input.begin() + at, input.begin() + at + run);
      at += run;
    }
    EXPECT_EQ(EncodeFully(input), expected);
  }
}

TEST(SparseTest, EncoderNeverReachesItsLimit) {
  // For every limit the encoder either produces its full stream (which is then
  // below the limit) or reports the limit; it never writes at or past it.
  const Bytes inputs[] = {{0x42}, Zeros(10), Concat({{1, 2, 3}, Zeros(20), {4, 5}}), MakeData(Kind::Sparse, 700, 3),
                          MakeData(Kind::Random, 300, 4)};
  for (const Bytes& input : inputs) {
    const Bytes full = EncodeFully(input);
    // The range crosses the boundary on both sides. Ten zeros encode to 5 bytes, so limits 0 to 5
    // must fail and 6 and 7 must succeed; a limit equal to the stream size is still a failure.
    for (uint32_t limit = 0; limit <= full.size() + 2; ++limit) {
      SCOPED_TRACE(testing::Message() << "size " << input.size() << " limit " << limit);
      const Encoded e = Encode(input, limit);
      EXPECT_TRUE(e.guardIntact);
      if (limit > full.size()) {
        EXPECT_EQ(e.length, full.size());
        EXPECT_EQ(e.bytes, full);
      } else {
        EXPECT_EQ(e.length, limit) << "a stream that does not fit below the limit must fail";
      }
    }
  }
}

TEST(SparseTest, OneByteInputCannotShrink) {
  // The dispatcher's limit for a stage is its input length minus 1.
  const Encoded e = Encode({0x00}, 0);
  // Zero equals the limit here, so it reports failure, not an empty stream.
  EXPECT_EQ(e.length, 0u);
}

TEST(SparseTest, RoundTripsVariedData) {
  for (Kind kind : {Kind::AllSame, Kind::Random, Kind::Text, Kind::Sparse, Kind::Ramp}) {
    for (size_t size : RoundTripSizes()) {
      if (size == 0) continue;  // no stream of fewer than 5 bytes decodes; an empty buffer is never a candidate
      SCOPED_TRACE(testing::Message() << KindName(kind) << " " << size);
      const Bytes input = MakeData(kind, size, static_cast<uint32_t>(size));
      // Random data does not shrink, so the round trip uses the generous limit instead of the
      // dispatcher's.
      const Bytes stream = EncodeFully(input);
      const Decoded d = RunStage(System_ZComp::DecodeSparse, stream, static_cast<uint32_t>(size));
      ASSERT_TRUE(d.ok && d.guardIntact);
      EXPECT_EQ(d.bytes, input);
      // Sparse data shrinks under the dispatcher's limit.
      if (kind == Kind::Sparse && size >= 1000) {
        // The comparison must be strict, because a length of size - 1 is how the encoder reports
        // failure.
        EXPECT_LT(Encode(input, static_cast<uint32_t>(size - 1)).length, size - 1);
      }
    }
  }
}

struct DecodeCase {
  const char* name;
  Bytes stream;
  uint32_t capacity;
  // When this is false, expected is not looked at.
  bool ok;
  Bytes expected;
};

// A run longer than the remaining output is cut, not rejected: 0x7F means 130 zeros but yields 6
// when 6 are declared, and 0xFF with only two source bytes is fine when 2 are declared. Failure
// comes when the source cannot supply the declared length, as with 0x84 asking for five literals
// where two exist, or when that length exceeds the capacity.
TEST(SparseTest, DecoderStaysInsideItsBuffers) {
  const DecodeCase cases[] = {
      {"zero run cut at the declared length", {0, 0, 0, 6, 0x7F}, 6, true, Zeros(6)},
      {"literal run cut at the declared length", {0, 0, 0, 2, 0xFF, 7, 8}, 2, true, {7, 8}},
      {"declared length 0", {0, 0, 0, 0, 0x7F}, 0, true, {}},
      {"capacity above the declared length", {0, 0, 0, 3, 0x82, 1, 2, 3}, 100, true, {1, 2, 3}},
      {"bytes after the declared length change nothing", {0, 0, 0, 3, 0x00, 0x85, 9}, 3, true, Zeros(3)},
      {"fewer than five bytes", {0, 0, 0, 0}, 16, false, {}},
      {"empty", {}, 16, false, {}},
      {"declared length above the capacity", {0, 0, 0, 10, 0x07}, 9, false, {}},
      {"huge declared length", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 4096, false, {}},
      {"literal run past the end of the source", {0, 0, 0, 5, 0x84, 1, 2}, 5, false, {}},
      {"source ends before the declared length", {0, 0, 0, 10, 0x03}, 10, false, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = RunStage(System_ZComp::DecodeSparse, c.stream, c.capacity);
    // Checked before the result, so rejected streams must also leave the bytes past the buffer
    // untouched.
    EXPECT_TRUE(d.guardIntact);
    ASSERT_EQ(d.ok, c.ok);
    if (c.ok) {
      // With capacity 100 and a declared length of 3, the reported length must be 3.
      EXPECT_EQ(d.length, c.expected.size());
      EXPECT_EQ(d.bytes, c.expected);
    }
  }
}

// The encoder emits nothing beyond what the declared length needs, so losing even the last byte
// leaves the output short. In the first input that byte is the 0x00 for the final three zeros, and
// without it only 203 of 206 bytes can be produced.
TEST(SparseTest, EveryTruncationFails) {
  const Bytes inputs[] = {Concat({Zeros(200), {0x61, 0x62, 0x63}, Zeros(3)}), MakeData(Kind::Sparse, 1500, 9),
                          MakeData(Kind::Text, 300, 2)};
  for (const Bytes& input : inputs) {
    const Bytes stream = EncodeFully(input);
    ForEachTruncation(System_ZComp::DecodeSparse, stream, static_cast<uint32_t>(input.size()),
                      [](size_t cut, const Decoded& d) { EXPECT_FALSE(d.ok) << "cut at " << cut; });
  }
}

// The format carries no checksum, so a changed literal byte still decodes, only to different data.
// The test therefore asks for some rejections per input, not for every damaged stream to fail.
TEST(SparseTest, SurvivesRandomDamage) {
  const Bytes inputs[] = {MakeData(Kind::Sparse, 4096, 5), MakeData(Kind::Text, 600, 6), Zeros(4096)};
  uint32_t seed = 100;
  for (const Bytes& input : inputs) {
    const Bytes stream = EncodeFully(input);
    // Capacity is exactly the original size, so damage that raises the declared length is
    // rejected.
    const uint32_t capacity = static_cast<uint32_t>(input.size());
    const int rejected = FuzzStage(System_ZComp::DecodeSparse, stream, capacity, 400, seed++);
    EXPECT_GT(rejected, 0);
  }
}

}  // namespace
