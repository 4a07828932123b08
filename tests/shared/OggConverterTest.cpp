// The Ogg Vorbis to WAV converter on streams encoded by the test.
#include <cstring>

#include "GTest.h"
#include "OggBuilder.h"
#include "OggConverter/OggConverter.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"

namespace {

using OggBuilder::Bytes;
using OggBuilder::Read16;
using OggBuilder::Read32;
using OggConverter::OggResult;
using OggConverter::WavBytes;

struct Header {
  std::string riff, wave, fmt, data;
  uint32_t riffSize, fmtSize, format, channels, rate, bytesPerSecond, blockAlign, bits, dataSize;
};

Header ReadHeader(const WavBytes& wav) {
  const uint8_t* p = wav.Data();
  Header h;
  h.riff.assign(reinterpret_cast<const char*>(p), 4);
  h.riffSize = Read32(p + 4);
  h.wave.assign(reinterpret_cast<const char*>(p + 8), 4);
  h.fmt.assign(reinterpret_cast<const char*>(p + 12), 4);
  h.fmtSize = Read32(p + 16);
  h.format = Read16(p + 20);
  h.channels = Read16(p + 22);
  h.rate = Read32(p + 24);
  h.bytesPerSecond = Read32(p + 28);
  h.blockAlign = Read16(p + 32);
  h.bits = Read16(p + 34);
  h.data.assign(reinterpret_cast<const char*>(p + 36), 4);
  h.dataSize = Read32(p + 40);
  return h;
}

TEST(OggConverter, MonoAndStereoStreamsGiveTheirHeaderAndEverySample) {
  struct Case {
    int channels;
    long rate;
    long frames;
  };
  const Case cases[] = {{1, 22050, 5000}, {2, 44100, 12345}, {2, 8000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
    const Bytes ogg = OggBuilder::EncodeTone(c.channels, c.rate, c.frames);
    ASSERT_FALSE(ogg.empty());
    WavBytes wav;
    ASSERT_EQ(OggConverter::DecodeOggToWav(ogg.data(), uint32_t(ogg.size()), wav), OggResult::kOk);
    ASSERT_GE(wav.Count(), OggConverter::kWavHeaderSize);
    const Header h = ReadHeader(wav);
    EXPECT_EQ(h.riff, "RIFF");
    EXPECT_EQ(h.wave, "WAVE");
    EXPECT_EQ(h.fmt, "fmt ");
    EXPECT_EQ(h.data, "data");
    EXPECT_EQ(h.fmtSize, 16u);
    EXPECT_EQ(h.format, 1u);
    EXPECT_EQ(h.channels, uint32_t(c.channels));
    EXPECT_EQ(h.rate, uint32_t(c.rate));
    EXPECT_EQ(h.bytesPerSecond, uint32_t(c.channels * c.rate * 2));
    EXPECT_EQ(h.blockAlign, uint32_t(c.channels * 2));
    EXPECT_EQ(h.bits, 16u);
    // Vorbis gives back exactly the frames that were encoded.
    EXPECT_EQ(h.dataSize, uint32_t(c.frames * c.channels * 2));
    EXPECT_EQ(h.riffSize, h.dataSize + 36);
    EXPECT_EQ(wav.Count(), h.dataSize + 44);
  }
}

TEST(OggConverter, AStreamWithoutSamplesIsAnEmptyImage) {
  const Bytes ogg = OggBuilder::EncodeTone(1, 22050, 0);
  ASSERT_FALSE(ogg.empty());
  WavBytes wav;
  ASSERT_TRUE(OggConverter::ConvertOggToWav(ogg.data(), uint32_t(ogg.size()), wav));
  ASSERT_EQ(wav.Count(), 44u);
  EXPECT_EQ(ReadHeader(wav).dataSize, 0u);
  EXPECT_EQ(ReadHeader(wav).channels, 1u);
}

TEST(OggConverter, StreamsItCannotConvertAreRefusedAndNamed) {
  const Bytes good = OggBuilder::EncodeTone(2, 22050, 4000);
  Bytes damaged = good;
  // Past the headers: the audio pages, whose checksums then fail.
  for (size_t i = damaged.size() / 2; i < damaged.size(); i += 7) damaged[i] ^= 0x5A;
  Bytes truncated(good.begin(), good.begin() + good.size() / 3);
  const Bytes notOgg(1000, 'x');
  Bytes chained = OggBuilder::EncodeTone(1, 22050, 3000, 1);
  const Bytes second = OggBuilder::EncodeTone(1, 44100, 3000, 2);
  chained.insert(chained.end(), second.begin(), second.end());
  Bytes stereoAfterMono = OggBuilder::EncodeTone(1, 22050, 3000, 1);
  const Bytes stereo = OggBuilder::EncodeTone(2, 22050, 3000, 3);
  stereoAfterMono.insert(stereoAfterMono.end(), stereo.begin(), stereo.end());
  const Bytes threeChannels = OggBuilder::EncodeTone(3, 22050, 2000);
  ASSERT_FALSE(threeChannels.empty());

  struct Case {
    const char* label;
    const Bytes& bytes;
    OggResult result;
    bool outputTouched;
  };
  const Case cases[] = {
      {"not Ogg", notOgg, OggResult::kOpenFailed, false},
      {"three channels", threeChannels, OggResult::kBadChannelCount, false},
      {"links of two rates", chained, OggResult::kFormatChanged, true},
      {"links of two channel counts", stereoAfterMono, OggResult::kFormatChanged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WavBytes wav;
    ASSERT_TRUE(wav.Resize(3));
    wav[0] = 'a';
    EXPECT_EQ(OggConverter::DecodeOggToWav(c.bytes.data(), uint32_t(c.bytes.size()), wav), c.result);
    EXPECT_EQ(wav.Count() != 3, c.outputTouched);
    EXPECT_STRNE(OggConverter::DescribeOggResult(c.result), "");
  }
  // Damage shows as a failed decode (or, where the damage hides the stream
  // itself, a refused open); either way no image.
  for (const Bytes* bytes : {&damaged, &truncated}) {
    WavBytes wav;
    const OggResult result = OggConverter::DecodeOggToWav(bytes->data(), uint32_t(bytes->size()), wav);
    if (bytes == &truncated && result == OggResult::kOk) {
      // A cut at a page boundary is a shorter stream, not damage.
      EXPECT_LT(ReadHeader(wav).dataSize, uint32_t(4000 * 4));
      continue;
    }
    EXPECT_NE(result, OggResult::kOk);
    EXPECT_EQ(wav.Count(), 0u);
  }
  WavBytes none;
  EXPECT_EQ(OggConverter::DecodeOggToWav(nullptr, 100, none), OggResult::kOpenFailed);
}

class OggConverterFiles : public TestSupport::ScratchFolderTest {
 protected:
  OggConverterFiles() : ScratchFolderTest("OggConverterTest") {}
};

TEST_F(OggConverterFiles, FilesAreConvertedThroughTheFileLayer) {
  const std::string ogg = Path("tone.ogg");
  const std::string wavPath = Path("tone.wav");
  const Bytes bytes = OggBuilder::EncodeTone(2, 11025, 777);
  Tessaril::File::FileHandle* handle = nullptr;
  ASSERT_TRUE(Tessaril::File::Open(ogg.c_str(), Tessaril::File::kOpenWrite | Tessaril::File::kOpenCreateAlways, &handle));
  ASSERT_TRUE(Tessaril::File::WriteCount(handle, bytes.data(), uint32_t(bytes.size())));
  ASSERT_TRUE(Tessaril::File::Close(handle));

  ASSERT_EQ(OggConverter::ConvertOggFileToWavFile(ogg.c_str(), wavPath.c_str()), OggResult::kOk);
  WavBytes fromFile;
  ASSERT_EQ(OggConverter::DecodeOggFileToWav(ogg.c_str(), fromFile), OggResult::kOk);
  WavBytes fromMemory;
  ASSERT_EQ(OggConverter::DecodeOggToWav(bytes.data(), uint32_t(bytes.size()), fromMemory), OggResult::kOk);
  ASSERT_EQ(fromFile.Count(), fromMemory.Count());
  EXPECT_EQ(std::memcmp(fromFile.Data(), fromMemory.Data(), fromFile.Count()), 0);

  ASSERT_TRUE(Tessaril::File::Open(wavPath.c_str(), Tessaril::File::kOpenRead, &handle));
  std::vector<uint8_t> written(fromMemory.Count() + 10);
  uint32_t got = uint32_t(written.size());
  ASSERT_TRUE(Tessaril::File::Read(handle, written.data(), &got));
  ASSERT_TRUE(Tessaril::File::Close(handle));
  ASSERT_EQ(got, fromMemory.Count());
  EXPECT_EQ(std::memcmp(written.data(), fromMemory.Data(), got), 0);

  EXPECT_EQ(OggConverter::ConvertOggFileToWavFile(Path("missing.ogg").c_str(), wavPath.c_str()),
            OggResult::kFileUnreadable);
}

}  // namespace

namespace {

TEST(OggConverter, ChainedLinksOfOneFormatAreDecodedFromTheFirst) {
  Bytes chained = OggBuilder::EncodeTone(2, 22050, 3000, 1);
  const Bytes second = OggBuilder::EncodeTone(2, 22050, 5000, 2);
  chained.insert(chained.end(), second.begin(), second.end());
  WavBytes wav;
  ASSERT_EQ(OggConverter::DecodeOggToWav(chained.data(), uint32_t(chained.size()), wav), OggResult::kOk);
  EXPECT_EQ(ReadHeader(wav).dataSize, uint32_t((3000 + 5000) * 2 * 2));
}

TEST(OggConverter, TheSeekStaysInsideTheBytes) {
  struct Case {
    uint32_t position;
    int64_t offset;
    int origin;
    int result;
    uint32_t after;
  };
  const Case cases[] = {
      {5, 0, 2, 0, 100},         // to the end
      {5, 1, 2, -1, 5},          // past the end from there
      {5, -1, 2, 0, 99},
      {5, -101, 2, -1, 5},       // before the start from the end
      {5, -6, 1, -1, 5},         // before the start from the position
      {5, -5, 1, 0, 0},
      {5, 100, 0, 0, 100},
      {5, 101, 0, -1, 5},
      {5, -1, 0, -1, 5},
      {5, 40, 7, 0, 5},          // another origin keeps the position
      {5, (int64_t(1) << 32) + 7, 0, 0, 7},  // the low 32 bits only
  };
  const uint8_t bytes[100] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
    OggConverter::MemorySource source = {bytes, 100, c.position};
    EXPECT_EQ(OggConverter::SeekMemorySource(&source, c.offset, c.origin), c.result);
    EXPECT_EQ(source.position, c.after);
  }
}

}  // namespace

#include "FailingAllocator.h"
#include "FaultLoop.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

// Every allocation of a decode may fail: the decode then says so, keeps
// the output as it was and leaves nothing allocated behind.
TEST(OggConverter, AllocationFailuresAreReportedAndLeakNothing) {
  const Bytes ogg = OggBuilder::EncodeTone(2, 22050, 40000);
  WavBytes expected;
  ASSERT_TRUE(OggConverter::ConvertOggToWav(ogg.data(), uint32_t(ogg.size()), expected));
  TestSupport::FailingAllocator allocator;
  OggResult result = OggResult::kOk;
  uint64_t leaked = 0;
  bool same = false;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        TestSupport::AllocationPlan plan;
        plan.failAt = n;
        SetErrorChain(nullptr);  // a failed allocation leaves a record there
        const uint64_t before = allocator.LiveBytes();
        allocator.Arm(plan);
        {
          WavBytes wav;
          result = OggConverter::DecodeOggToWav(ogg.data(), uint32_t(ogg.size()), wav);
          same = wav.Count() == expected.Count() && std::memcmp(wav.Data(), expected.Data(), wav.Count()) == 0;
        }
        allocator.Disarm();
        SetErrorChain(nullptr);
        leaked = allocator.LiveBytes() - before;
        return allocator.Failures() > 0;
      },
      [&](const TestSupport::FaultRun& run) {
        EXPECT_EQ(leaked, 0u);
        if (!run.fired) {
          EXPECT_EQ(result, OggResult::kOk);
          EXPECT_TRUE(same);
        } else if (result != OggResult::kOk) {
          EXPECT_EQ(result, OggResult::kOutOfMemory);
        }
      });
  EXPECT_GT(faulted, 0u);
}

}  // namespace
