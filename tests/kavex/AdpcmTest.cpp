// The ADPCM sound decoder (compression types 0x40 and 0x80): exact code-byte
// behaviour, channel turns, buffer limits, a sine round trip through a test
// encoder, and hostile input.
#include <algorithm>
#include <cstdlib>

#include "CodecTestSupport.h"
#include "ZCompCodecs.h"

using namespace CodecTest;
using System_ZComp::AdpcmStepTable;

namespace {

// Joins low byte and high byte into one value; the cast to int16_t restores the sign, so F6 FF
// reads as -10. A lone last byte is dropped, because i + 1 must still lie inside the buffer.
std::vector<int> Samples(const Bytes& pcm) {
  std::vector<int> out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) out.push_back(static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8)));
  return out;
}

// A stream: unused byte, shift, initial samples, code bytes.
Bytes Stream(uint8_t shift, std::initializer_list<int> initial, std::initializer_list<uint8_t> codes) {
  Bytes s = {0x00, shift};
  for (int v : initial) {
    s.push_back(static_cast<uint8_t>(v));
    // Widening to unsigned before the shift keeps negative samples well defined: -10 is stored as
    // F6, then FF.
    s.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8));
  }
  s.insert(s.end(), codes.begin(), codes.end());
  return s;
}

System_ZComp::ZCompDecodeStage StageFor(int channels) {
  // One channel selects mono; every other count goes to the stereo stage.
  return channels == 1 ? System_ZComp::DecodeAdpcmMono : System_ZComp::DecodeAdpcmStereo;
}

struct CodeCase {
  const char* name;
  int channels;
  Bytes stream;
  // Starts with the initial samples from the header. Stereo output follows writing order, so after
  // a turn that writes nothing, the next channel's sample moves up into the free place.
  std::vector<int> samples;  // decoded, interleaved in the order written
};

TEST(AdpcmTest, DecodesCodeBytesExactly) {
  const int s44 = AdpcmStepTable[44];
  // Pins the step at index 44, where each channel starts. The literals below are worked out from
  // it and from its neighbours: 449 at index 43, 1060 at index 52 and 230 at index 36.
  ASSERT_EQ(s44, 494);
  // A code byte below 0x80 moves the sample by (step >> shift), plus step >> n for each set bit n
  // from 0 to 5; 0x40 makes the move negative. With shift 3, 0x00 adds 494 >> 3 = 61 and lowers
  // the index to 43, then 0x01 adds (449 >> 3) + 449 = 505. Stereo channels keep separate indexes:
  // after 0x81 raises channel 0 to 1060, channel 1 still steps by 494.
  const CodeCase cases[] = {
      // 0x40: minus the step, index 44 -> 43 (the next step shows the index).
      {"sign bit lowers by the step", 1, Stream(0, {1000}, {0x40, 0x00}), {1000, 1000 - 494, 1000 - 494 + 449}},
      // 0x01: base step plus step >> 0, index stays 44.
      {"bit 0 adds the full step again", 1, Stream(0, {1000}, {0x01, 0x00}), {1000, 1988, 1988 + 494}},
      {"all magnitude bits", 1, Stream(0, {0}, {0x3F}), {0, 494 + 494 + 247 + 123 + 61 + 30 + 15}},
      {"shift divides the base delta", 1, Stream(3, {0}, {0x00, 0x01}), {0, 61, 61 + (449 >> 3) + 449}},
      {"shift of 15 and above leaves only the bits", 1, Stream(200, {0}, {0x00, 0x01}), {0, 0, 449}},
      {"clamped at 32767", 1, Stream(0, {32000}, {0x3F}), {32000, 32767}},
      {"clamped at -32768", 1, Stream(0, {-32000}, {0x7F}), {-32000, -32768}},
      {"0x80 repeats the sample and lowers the index", 1, Stream(0, {100}, {0x80, 0x00}), {100, 100, 100 + 449}},
      {"0x81 raises the index by 8", 1, Stream(0, {0}, {0x81, 0x00}), {0, 1060}},
      {"0x82 lowers the index by 8", 1, Stream(0, {0}, {0x82, 0x00}), {0, 230}},
      {"other control bytes do nothing", 1, Stream(0, {5}, {0x85, 0xFF, 0x00}), {5, 5 + 494}},
      {"stereo starts with channel 0 and alternates", 2, Stream(0, {10, -10}, {0x00, 0x40, 0x00}),
       {10, -10, 10 + 494, -10 - 494, 10 + 494 + 449}},
      // The index moves do not use up the turn: the byte after 0x81 is
      // decoded for the same channel, with the raised index.
      {"stereo 0x81 keeps the turn", 2, Stream(0, {0, 0}, {0x81, 0x00, 0x00}), {0, 0, 1060, 494}},
      {"stereo 0x82 keeps the turn", 2, Stream(0, {0, 0}, {0x00, 0x82, 0x00, 0x00}), {0, 0, 494, 230, 494 + 449}},
      // Any other control byte is a turn of its own.
      {"stereo 0x85 uses the turn", 2, Stream(0, {0, 0}, {0x85, 0x00, 0x00}), {0, 0, 494, 494}},
      {"stereo 0x80 repeats its channel", 2, Stream(0, {7, 9}, {0x80, 0x80}), {7, 9, 7, 9}},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 256 bytes is more than any case writes, so decoding ends with the input and never with the
    // room.
    const Decoded d = RunStage(StageFor(c.channels), c.stream, 256);
    ASSERT_TRUE(d.ok && d.guardIntact);
    EXPECT_EQ(Samples(d.bytes), c.samples);
  }
}

TEST(AdpcmTest, StepIndexStaysWithinTheTable) {
  // 0x00 lowers the index by one per step (floor 0: step 7); 0x47 raises it
  // by 6 (ceiling 88: step 32767) while driving the sample to its floor.
  Bytes down = Stream(0, {0}, {});
  int expected = 0;
  for (int i = 0; i < 60; ++i) {
    down.push_back(0x00);
    // A byte uses the current index before lowering it, so the first adds the step at 44. From i =
    // 44 on the index rests at 0, and the last 16 bytes add 7 each. The sum stays well below
    // 32767, so sample clamping cannot hide a wrong index.
    expected += AdpcmStepTable[std::max(44 - i, 0)];
  }
  Decoded d = RunStage(System_ZComp::DecodeAdpcmMono, down, 1024);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(Samples(d.bytes).back(), expected);

  // Seven bytes take the index from 44 to 86, the eighth would reach 92 and is held at 88, and the
  // ninth leaves it there. The closing 0x00 then adds the bare step, which makes the index
  // visible: -32768 + 32767 = -1.
  Bytes up = Stream(0, {0}, {0x47, 0x47, 0x47, 0x47, 0x47, 0x47, 0x47, 0x47, 0x47, 0x00});
  d = RunStage(System_ZComp::DecodeAdpcmMono, up, 1024);
  ASSERT_TRUE(d.ok);
  const std::vector<int> s = Samples(d.bytes);
  EXPECT_EQ(s[s.size() - 2], -32768);
  EXPECT_EQ(s[s.size() - 1], -1) << "index clamped at 88";
}

TEST(AdpcmTest, StopsAtTheEndOfTheRoom) {
  const Bytes stream = Stream(0, {1, 2}, {0x00, 0x00, 0x00, 0x00});  // 6 samples, 12 bytes
  struct Room {
    uint32_t capacity;
    uint32_t produced;
  };
  // The result is the smaller of room and 12, rounded down to whole samples: 11 bytes take five
  // samples, and 2 bytes take only channel 0's initial one. Running out of room still counts as
  // success.
  const Room rooms[] = {{0, 0}, {1, 0}, {2, 2}, {3, 2}, {4, 4}, {11, 10}, {12, 12}, {13, 12}, {100, 12}};
  for (const Room& r : rooms) {
    SCOPED_TRACE(r.capacity);
    const Decoded d = RunStage(System_ZComp::DecodeAdpcmStereo, stream, r.capacity);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.guardIntact);
    EXPECT_EQ(d.length, r.produced);
  }
}

TEST(AdpcmTest, HeaderMustBeComplete) {
  struct Header {
    int channels;
    size_t size;
    bool ok;
  };
  // The header takes 2 bytes plus 2 for each channel: 4 for mono, 6 for stereo. A bare header is a
  // valid stream that yields just the initial samples.
  const Header headers[] = {{1, 0, false}, {1, 3, false}, {1, 4, true}, {2, 5, false}, {2, 6, true}};
  const Bytes stream = Stream(0, {1, 2}, {});
  for (const Header& h : headers) {
    SCOPED_TRACE(testing::Message() << h.channels << " channels, " << h.size << " bytes");
    const Decoded d = RunStage(StageFor(h.channels), stream, h.size, 64);
    EXPECT_EQ(d.ok, h.ok);
    if (h.ok) {
      EXPECT_EQ(d.length, 2u * h.channels);
    }
  }
}

TEST(AdpcmTest, SineRoundTripsMonoAndStereo) {
  for (int channels : {1, 2}) {
    for (uint8_t shift : {0, 2, 4}) {
      for (size_t frames : {1, 2, 3, 1000, 2048, 2049}) {
        SCOPED_TRACE(testing::Message() << channels << " channels, shift " << int(shift) << ", " << frames
                                        << " frames");
        const std::vector<int> pcm = Samples(MakeSinePcm(frames, channels));
        std::vector<int> expected;
        // The coding is lossy, so the decoder is held exactly to the samples the encoder expects,
        // and only loosely to the original sine.
        const Bytes stream = AdpcmEncoder(channels, shift).Encode(pcm, &expected);
        const uint32_t capacity = static_cast<uint32_t>(pcm.size() * 2);
        const Decoded d = RunStage(StageFor(channels), stream, capacity);
        ASSERT_TRUE(d.ok && d.guardIntact);
        ASSERT_EQ(d.length, capacity);
        const std::vector<int> decoded = Samples(d.bytes);
        ASSERT_EQ(decoded, expected);
        // And it is the sine: within a small fraction of full scale.
        double error = 0, signal = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
          error += double(decoded[i] - pcm[i]) * double(decoded[i] - pcm[i]);
          signal += double(pcm[i]) * double(pcm[i]);
        }
        // Runs of one to three frames are too short for the step to adapt from its fixed start, so
        // the noise limit applies from 1000 frames up.
        if (frames >= 1000) {
          EXPECT_LT(error, signal / 1000.0) << "better than 30 dB";
          EXPECT_NE(std::count(stream.begin(), stream.end(), 0x81) + std::count(stream.begin(), stream.end(), 0x82), 0)
              << "the index moves are exercised";
        }
      }
    }
  }
}

TEST(AdpcmTest, TruncatedStreamsGiveAPrefixOrFail) {
  for (int channels : {1, 2}) {
    const std::vector<int> pcm = Samples(MakeSinePcm(300, channels));
    std::vector<int> expected;
    const Bytes stream = AdpcmEncoder(channels, 1).Encode(pcm, &expected);
    const uint32_t capacity = static_cast<uint32_t>(pcm.size() * 2);
    const Decoded full = RunStage(StageFor(channels), stream, capacity);
    ASSERT_TRUE(full.ok);
    ForEachTruncation(StageFor(channels), stream, capacity, [&](size_t cut, const Decoded& d) {
      if (cut < 2 + 2u * channels) {
        EXPECT_FALSE(d.ok) << "header cut at " << cut;
        // Leaves only this callback; the remaining cuts are still tried.
        return;
      }
      ASSERT_TRUE(d.ok) << cut;
      // For the cut that removes just the last byte, this holds because the encoded stream ends in
      // a byte that writes a sample.
      EXPECT_LT(d.length, capacity) << "a short stream shows as a short result";
      // Decoding depends only on the bytes already read, so a cut stream must match the start of
      // the full result.
      EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), full.bytes.begin())) << cut;
    });
  }
}

TEST(AdpcmTest, SurvivesRandomDamage) {
  uint32_t seed = 200;
  for (int channels : {1, 2}) {
    // Dividing by the channel count gives 2048 samples, or 4096 bytes, in both layouts.
    const std::vector<int> pcm = Samples(MakeSinePcm(2048 / channels, channels));
    std::vector<int> expected;
    const Bytes stream = AdpcmEncoder(channels, 2).Encode(pcm, &expected);
    FuzzStage(StageFor(channels), stream, 4096, 400, seed++);
    // One byte less than the full output leaves an odd room, in which the last sample no longer
    // fits.
    FuzzStage(StageFor(channels), stream, 4095, 100, seed++);
  }
}

}  // namespace
