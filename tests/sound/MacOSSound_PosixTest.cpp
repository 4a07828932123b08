// The macOS sound output on the Sound Manager's channel layer, mixed by the
// paced output: the layer's queues, call-backs and per-side volumes, the
// backend's buffers, loops and rings, and the sound slots over them.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "Compat/SoundManager.h"
#include "GTest.h"
#include "MediaEncoder.h"
#include "ScratchFolderTest.h"
#include "Sound/MacOSSoundOutput.h"
#include "Sound/PacedOutput.h"
#include "Sound/SoundSystem.h"
#include "WaitUntil.h"

namespace {

using namespace Tessaril::Sound;
namespace Compat = TessarilSoundCompat;

// Test sounds use the mixer's own rate, so one source frame is one mixed frame and the frame
// numbers below are exact.
constexpr uint32_t kRate = Compat::kMixRate;

// 16-bit samples of one value.
std::vector<uint8_t> Constant16(int16_t value, uint32_t samples) {
  // Low byte first, as k16BitLittleEndianFormat wants: -2000 is 0xF830 and is stored as 0x30,
  // 0xF8.
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < samples; ++i) {
    out.push_back(uint8_t(uint16_t(value) & 0xFF));
    out.push_back(uint8_t(uint16_t(value) >> 8));
  }
  return out;
}

// The header only points at the samples, so the vector must outlive every command that plays it.
CmpSoundHeader Header16(const std::vector<uint8_t>& samples, uint32_t channels) {
  CmpSoundHeader header{};
  header.samplePtr = samples.data();
  header.numChannels = channels;
  // The rate is 16.16 fixed point and FixRatio takes signed 16-bit numbers. The casts keep the bit
  // pattern of a rate above 32767: 44100 passes as -21436, and the high half of the result is
  // 0xAC44 again.
  header.sampleRate = FixRatio(int16_t(uint16_t(kRate)), 1);
  header.encode = cmpSH;
  header.format = k16BitLittleEndianFormat;
  header.sampleSize = 16;
  header.numFrames = uint32_t(samples.size() / 2 / channels);
  return header;
}

// Wrong formats go through unchecked, since the refusal tests need them: one channel of 4 bits
// gives a blockAlign of 4 / 8 = 0.
PcmFormat Format(uint16_t channels, uint16_t bits, uint32_t rate = kRate) {
  PcmFormat format;
  format.channels = channels;
  format.bitsPerSample = bits;
  format.samplesPerSecond = rate;
  format.blockAlign = uint16_t(channels * bits / 8);
  format.averageBytesPerSecond = rate * format.blockAlign;
  return format;
}

// The mix is interleaved stereo: frame f has its left side at 2 × f and its right side at 2 × f +
// 1. Each call goes on where the last one ended, so the tests count frames across calls.
std::vector<int16_t> Mix(uint32_t frames) {
  std::vector<int16_t> mix;
  Compat::Render(frames, &mix);
  return mix;
}

struct CallBackLog {
  std::vector<int16_t> tags;
};
// The log is found through userInfo, so a test must set that field before it queues a call-back.
void RecordCallBack(SndChannelPtr channel, SndCommand* command) {
  reinterpret_cast<CallBackLog*>(channel->userInfo)->tags.push_back(command->param1);
}

class ChannelLayerTest : public ::testing::Test {
 protected:
  // No clock is given, so sound moves on only when a test calls Mix.
  void SetUp() override { Compat::UsePacedOutput(nullptr); }
  // Runs after the test body, whose local buffers are gone by then; a channel still alive here was
  // not disposed of.
  void TearDown() override { EXPECT_EQ(Compat::LiveChannels(), 0); }
};

TEST_F(ChannelLayerTest, QueuedBuffersPlayInOrderWithCallBacksAndSideVolumes) {
  CallBackLog log;
  SndChannelPtr channel = nullptr;
  ASSERT_EQ(SndNewChannel(&channel, sampledSynth, 0, RecordCallBack), noErr);
  channel->userInfo = reinterpret_cast<intptr_t>(&log);
  const std::vector<uint8_t> first = Constant16(1000, 100), second = Constant16(-2000, 50);
  // The commands carry the addresses of these headers, so headers and samples must stay in place
  // until both buffers are mixed.
  const CmpSoundHeader a = Header16(first, 1), b = Header16(second, 1);
  const SndCommand commands[] = {{bufferCmd, 0, reinterpret_cast<intptr_t>(&a)},
                                 {callBackCmd, 7, 0},
                                 {bufferCmd, 0, reinterpret_cast<intptr_t>(&b)},
                                 {callBackCmd, 8, 0}};
  for (const SndCommand& c : commands) ASSERT_EQ(SndDoCommand(channel, &c, true), noErr);
  // Left at half, right full: the right side rides in the high 16 bits.
  const SndCommand volume{volumeCmd, 0, intptr_t(VolumeCommandParameter(128, 256))};
  // An immediate command passes the queue by. Sent with SndDoCommand, the volume would wait behind
  // both buffers and the first frames would be at full volume.
  ASSERT_EQ(SndDoImmediate(channel, &volume), noErr);
  SCStatus status;
  ASSERT_EQ(SndChannelStatus(channel, int16_t(sizeof(status)), &status), noErr);
  EXPECT_TRUE(status.scChannelBusy);

  // Frames 0 to 99 are the first buffer, 100 to 149 the second, and the rest is silence. On the
  // left 1000 × 128 / 256 is 500 and -2000 becomes -1000; the right side is unchanged.
  const std::vector<int16_t> mix = Mix(200);
  EXPECT_EQ(mix[0], 500);
  EXPECT_EQ(mix[1], 1000);
  EXPECT_EQ(mix[99 * 2 + 1], 1000);
  EXPECT_EQ(mix[100 * 2], -1000);  // the second buffer follows without a gap
  EXPECT_EQ(mix[149 * 2 + 1], -2000);
  EXPECT_EQ(mix[150 * 2 + 1], 0);
  EXPECT_EQ(log.tags, (std::vector<int16_t>{7, 8}));
  ASSERT_EQ(SndChannelStatus(channel, int16_t(sizeof(status)), &status), noErr);
  EXPECT_FALSE(status.scChannelBusy);
  EXPECT_EQ(SndDisposeChannel(channel, true), noErr);
}

TEST_F(ChannelLayerTest, QuietAndFlushSilenceAndDropTheQueue) {
  CallBackLog log;
  SndChannelPtr channel = nullptr;
  ASSERT_EQ(SndNewChannel(&channel, sampledSynth, 0, RecordCallBack), noErr);
  channel->userInfo = reinterpret_cast<intptr_t>(&log);
  const std::vector<uint8_t> samples = Constant16(300, 1000);
  const CmpSoundHeader header = Header16(samples, 1);
  const SndCommand play{bufferCmd, 0, reinterpret_cast<intptr_t>(&header)};
  const SndCommand callBack{callBackCmd, 1, 0};
  ASSERT_EQ(SndDoCommand(channel, &play, true), noErr);
  ASSERT_EQ(SndDoCommand(channel, &callBack, true), noErr);
  EXPECT_EQ(Mix(10)[0], 300);
  const SndCommand quiet{quietCmd, 0, 0}, flush{flushCmd, 0, 0};
  // Quiet ends the buffer that sounds, and flush drops the call-back queued behind it. With quiet
  // alone the call-back would stay in the queue and could still add its tag.
  ASSERT_EQ(SndDoImmediate(channel, &quiet), noErr);
  ASSERT_EQ(SndDoImmediate(channel, &flush), noErr);
  // 990 frames of the buffer were unheard, so 2000 frames would show any that were left.
  for (int16_t sample : Mix(2000)) ASSERT_EQ(sample, 0);
  EXPECT_TRUE(log.tags.empty());
  EXPECT_EQ(SndDisposeChannel(channel, true), noErr);
  // The old pointer must be recognised as disposed of and refused.
  EXPECT_EQ(SndDoCommand(channel, &play, true), badChannel);
}

TEST_F(ChannelLayerTest, EightBitExtendedHeadersAndBadHeaders) {
  SndChannelPtr channel = nullptr;
  ASSERT_EQ(SndNewChannel(&channel, sampledSynth, 0, nullptr), noErr);
  const std::vector<uint8_t> samples(20, 128 + 10);  // unsigned, 10 above the middle
  ExtSoundHeader header{};
  header.samplePtr = samples.data();
  header.numChannels = 1;
  header.sampleRate = FixRatio(int16_t(uint16_t(kRate)), 1);
  header.encode = extSH;
  header.sampleSize = 8;
  header.numFrames = 20;
  const SndCommand play{bufferCmd, 0, reinterpret_cast<intptr_t>(&header)};
  ASSERT_EQ(SndDoCommand(channel, &play, true), noErr);
  // Unsigned 8-bit samples have their middle at 128: 138 is 10 above it, and widened to 16 bits
  // that is 10 × 256 = 2560.
  EXPECT_EQ(Mix(1)[0], 10 << 8);
  const struct { const char* what; uint16_t size; uint32_t channels; } bad[] = {
      {"4-bit", 4, 1}, {"no channels", 8, 0}, {"three channels", 8, 3}};
  for (const auto& c : bad) {
    // A copy of the good header with two fields changed, so only these can be the reason for the
    // refusal. The error comes from queueing itself, before anything is mixed.
    ExtSoundHeader wrong = header;
    wrong.sampleSize = c.size;
    wrong.numChannels = c.channels;
    const SndCommand command{bufferCmd, 0, reinterpret_cast<intptr_t>(&wrong)};
    EXPECT_EQ(SndDoCommand(channel, &command, true), badFormat) << c.what;
  }
  // The first buffer still has 19 of its 20 frames to play; the true argument ends it without
  // waiting for them.
  EXPECT_EQ(SndDisposeChannel(channel, true), noErr);
}

TEST(MacOSSoundVolumeTest, LinearScaleOnBothSides) {
  EXPECT_EQ(ChannelVolumeOfLevel(50), 128);
  EXPECT_EQ(VolumeCommandParameter(128, 128), 0x00800080u);
  EXPECT_EQ(ChannelVolumeOfLevel(100), 256);
  EXPECT_EQ(ChannelVolumeOfLevel(0), 0);
  // 33 × 256 / 100 is 84.48.
  EXPECT_EQ(ChannelVolumeOfLevel(33), 84);  // truncated
  // The core hands levels as attenuations; each comes back as its level (98
  // and 99 share theirs).
  for (int32_t level = 0; level <= 100; ++level)
    EXPECT_EQ(LevelFromCentibels(LevelToCentibels(level)), level == 98 ? 99 : level) << level;
}

class MacOSOutputTest : public ChannelLayerTest {
 protected:
  // As a member it outlives TearDown, so the inherited check for zero channels runs while the
  // output still exists: channels must belong to buffers and rings, not to the output.
  std::unique_ptr<SoundOutput> output_ = CreateMacOSSoundOutput(false);
};

TEST_F(MacOSOutputTest, RefusesWhatTheChannelsCannotPlay) {
  const std::vector<uint8_t> samples(64, 0);
  // One table for buffers and streams, since both must refuse the same formats. The rate limit
  // follows from the 16 whole bits of the header's fixed-point rate.
  const struct { const char* what; PcmFormat format; bool made; } cases[] = {
      {"16-bit stereo", Format(2, 16), true},
      {"8-bit mono", Format(1, 8), true},
      {"4 bits per sample", Format(1, 4), false},
      {"0 bits per sample", Format(1, 0), false},
      {"24 bits per sample", Format(2, 24), false},
      {"no channels", Format(0, 16), false},
      {"above 65535 Hz", Format(2, 16, 96000), false},
  };
  for (const auto& c : cases) {
    // The buffer is a temporary that dies with this statement, so its channel is given back before
    // the next case.
    EXPECT_EQ(output_->CreateBuffer(c.format, samples.data(), uint32_t(samples.size()), false) != nullptr, c.made)
        << c.what;
    EXPECT_EQ(output_->CreateStream(c.format, 32, 2) != nullptr, c.made) << c.what;
  }
  // A frame of 16-bit stereo is 4 bytes, so 2 bytes hold no whole frame.
  EXPECT_EQ(output_->CreateBuffer(Format(2, 16), samples.data(), 2, false), nullptr);  // less than a frame
}

TEST_F(MacOSOutputTest, BufferPlaysOnceOrLoopsWithoutAGapAtItsVolume) {
  const std::vector<uint8_t> samples = Constant16(1000, 100);
  // 200 bytes of 16-bit mono are 100 frames.
  std::unique_ptr<SoundBuffer> buffer = output_->CreateBuffer(Format(1, 16), samples.data(), 200, false);
  ASSERT_NE(buffer, nullptr);
  // Volumes are attenuations: level 50 halves the samples, 1000 to 500, and the 0 set further down
  // means full volume, not silence.
  buffer->SetVolume(LevelToCentibels(50));
  ASSERT_TRUE(buffer->Play(false));
  EXPECT_TRUE(buffer->IsPlaying());
  std::vector<int16_t> mix = Mix(150);
  EXPECT_EQ(mix[0], 500);
  EXPECT_EQ(mix[99 * 2 + 1], 500);
  EXPECT_EQ(mix[100 * 2], 0);
  EXPECT_FALSE(buffer->IsPlaying());

  buffer->SetVolume(0);
  // The buffer had come to its end; a looping Play starts it again without a Rewind.
  ASSERT_TRUE(buffer->Play(true));
  mix = Mix(1000);  // ten times round
  // i runs over single samples, left and right, so both sides are checked at every seam between
  // rounds.
  for (size_t i = 0; i < mix.size(); ++i) ASSERT_EQ(mix[i], 1000) << i;
  EXPECT_TRUE(buffer->IsPlaying());
  // The primary volume scales every channel, and comes back.
  output_->SetPrimaryVolume(LevelToCentibels(0));
  EXPECT_EQ(Mix(1)[0], 0);
  output_->SetPrimaryVolume(0);
  EXPECT_EQ(Mix(1)[0], 1000);
  buffer->Stop();
  EXPECT_FALSE(buffer->IsPlaying());
  EXPECT_EQ(Mix(1)[0], 0);
}

// A fade plays its buffer again as it starts: that must not start a sound
// that is heard over (the music would jump back to its beginning), nor
// sound one that was heard to its end.
TEST_F(MacOSOutputTest, PlayGoesOnFromWhereTheBufferIs) {
  // A ramp, so that each mixed value tells which frame was played.
  std::vector<uint8_t> samples;  // frame i holds 10 × i
  for (int16_t i = 0; i < 100; ++i) {
    const std::vector<uint8_t> frame = Constant16(int16_t(i * 10), 1);
    samples.insert(samples.end(), frame.begin(), frame.end());
  }
  std::unique_ptr<SoundBuffer> buffer = output_->CreateBuffer(Format(1, 16), samples.data(), 200, false);
  ASSERT_NE(buffer, nullptr);
  ASSERT_TRUE(buffer->Play(true));
  // Frame 129 of the mix is frame 29 of the second round: 29 × 10 = 290. The next must be frame
  // 30, where a restart would give 0.
  EXPECT_EQ(Mix(130)[129 * 2], 290);  // into the second round
  ASSERT_TRUE(buffer->Play(true));
  EXPECT_EQ(Mix(1)[0], 300);
  // Without the loop the round that sounds is the last.
  ASSERT_TRUE(buffer->Play(false));
  // 131 frames are heard, so the round stands at frame 31 with 69 left. They fill places 0 to 68,
  // the last holding 99 × 10 = 990, and place 69 is silent.
  std::vector<int16_t> mix = Mix(80);
  EXPECT_EQ(mix[68 * 2], 990);
  EXPECT_EQ(mix[69 * 2], 0);
  EXPECT_FALSE(buffer->IsPlaying());
  // At its end it stays there: only a rewind, or a loop, starts it again.
  ASSERT_TRUE(buffer->Play(false));
  EXPECT_FALSE(buffer->IsPlaying());
  EXPECT_EQ(Mix(1)[0], 0);
  // The first two frames after the rewind, 0 and 10, show that it went back to the very beginning.
  buffer->Rewind();
  ASSERT_TRUE(buffer->Play(false));
  mix = Mix(2);
  EXPECT_EQ(mix[0], 0);
  EXPECT_EQ(mix[2], 10);
  buffer->Stop();
}

// The record that the tests running a program read: what each channel was
// asked and did, in order, written as it happens.
TEST_F(MacOSOutputTest, ChannelRecordFollowsWhatTheChannelsDo) {
  const std::string path = ::testing::TempDir() + "MacOSSoundChannels.txt";
  // Started before the buffer is made, since making it opens the channel and writes the first
  // line.
  ASSERT_TRUE(Compat::RecordChannels(path.c_str()));
  const std::vector<uint8_t> samples = Constant16(100, 50);
  std::unique_ptr<SoundBuffer> buffer = output_->CreateBuffer(Format(1, 16), samples.data(), 100, false);
  ASSERT_NE(buffer, nullptr);
  buffer->SetVolume(LevelToCentibels(50));
  ASSERT_TRUE(buffer->Play(true));
  // 120 frames over a buffer of 50 are two whole rounds and 20 frames of the third, which is the
  // 20 in the record's last quiet line.
  Mix(120);  // heard whole twice, into its third round
  buffer->Stop();
  // The copy is made while the first channel still lives, so it opens a second one, numbered one
  // higher. The two resets then fix the order of the dispose lines.
  std::unique_ptr<SoundBuffer> second = buffer->Duplicate();
  buffer.reset();
  second.reset();
  EXPECT_FALSE(Compat::RecordChannels(nullptr));  // the record ends
  std::vector<std::string> lines;
  const std::vector<uint8_t> bytes = TestSupport::ReadBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // Channels are numbered for the whole process: the first one here names the rest.
  ASSERT_FALSE(lines.empty());
  int first = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "channel %d new", &first), 1);
  const std::string one = "channel " + std::to_string(first) + " ";
  const std::string two = "channel " + std::to_string(first + 1) + " ";
  // Each round of the loop is queued by the call-back that follows the round before, so callback
  // comes before queue. The first quiet finds nothing sounding (-1) and the first flush drops
  // nothing (0); at the stop, flush drops the one call-back still waiting.
  const std::vector<std::string> expected = {
      one + "new",      one + "volume 128 128", one + "quiet -1",   one + "flush 0",     one + "queue 50",
      one + "start 50", one + "end",            one + "callback 0", one + "queue 50",    one + "start 50",
      one + "end",      one + "callback 0",     one + "queue 50",   one + "start 50",    one + "quiet 20",
      one + "flush 1",  two + "new",            one + "dispose",    two + "dispose",
  };
  EXPECT_EQ(lines, expected);
  std::remove(path.c_str());
}

TEST_F(MacOSOutputTest, OverlappingPlaysTakeASecondChannel) {
  const std::vector<uint8_t> samples = Constant16(100, 50);
  std::unique_ptr<SoundBuffer> buffer = output_->CreateBuffer(Format(1, 16), samples.data(), 100, false);
  ASSERT_NE(buffer, nullptr);
  // The channel is taken when the buffer is made, not when it first plays.
  EXPECT_EQ(Compat::LiveChannels(), 1);
  std::unique_ptr<SoundBuffer> second = buffer->Duplicate();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Compat::LiveChannels(), 2);
  ASSERT_TRUE(buffer->Play(false));
  ASSERT_TRUE(second->Play(false));
  // The channels are added together: 100 + 100.
  EXPECT_EQ(Mix(1)[0], 200);  // both heard
  buffer.reset();
  // The copy shares or owns the sample memory in such a way that destroying the first buffer does
  // not end it; only one 100 is left in the sum.
  EXPECT_EQ(Mix(1)[0], 100);  // the copy keeps its samples
  second.reset();
}

TEST_F(MacOSOutputTest, RingGoesRoundSegmentBySegment) {
  // Two segments of 100 stereo frames.
  std::unique_ptr<StreamBuffer> ring = output_->CreateStream(Format(2, 16), 400, 2);
  ASSERT_NE(ring, nullptr);
  // 200 samples of 2 bytes fill one segment of 400 bytes. Both segments are written before Play,
  // so the first round has something to sound.
  ASSERT_TRUE(ring->Write(0, Constant16(10, 200).data(), 400));
  ASSERT_TRUE(ring->Write(400, Constant16(20, 200).data(), 400));
  ASSERT_TRUE(ring->Play());
  EXPECT_EQ(ring->PlayCursor(), 0u);
  EXPECT_EQ(Mix(50)[0], 10);
  EXPECT_EQ(ring->WaitSegments(0), 0u);
  // These are frames 50 to 149 of the ring, so place 49 is the last frame of the first segment and
  // place 50 the first of the second.
  std::vector<int16_t> mix = Mix(100);
  EXPECT_EQ(mix[49 * 2], 10);
  EXPECT_EQ(mix[50 * 2], 20);
  // Reports the segments finished since the last call and starts counting anew, which is why the
  // next round gives 1 again and not 2.
  EXPECT_EQ(ring->WaitSegments(0), 1u);
  // 150 frames, or 600 bytes, have gone by, yet the cursor says 400: it names the start of the
  // segment that sounds, not the exact place.
  EXPECT_EQ(ring->PlayCursor(), 400u);
  // The feeder rewrites the segment just heard; the ring plays it next round.
  ASSERT_TRUE(ring->Write(0, Constant16(30, 200).data(), 400));
  // Frames 150 to 249: the second segment ends at place 49, and place 50 is back in the first one
  // with its new content.
  mix = Mix(100);
  EXPECT_EQ(mix[49 * 2], 20);
  EXPECT_EQ(mix[50 * 2 + 1], 30);
  EXPECT_EQ(ring->WaitSegments(0), 1u);
  EXPECT_EQ(ring->PlayCursor(), 0u);
  // 400 frames are four segments, two full rounds; none may be lost when several end between two
  // waits.
  Mix(400);
  EXPECT_EQ(ring->WaitSegments(0), 4u);
  // A wake ends a wait at once and counts nothing.
  ring->Wake();
  EXPECT_EQ(ring->WaitSegments(1000), 0u);
  ring->Stop();
  EXPECT_EQ(Mix(1)[0], 0);
}

// On ALSA's null device the mixer's own thread runs the call-backs; one that
// queues its buffer again keeps the channel going round.
struct Repeater {
  const CmpSoundHeader* header = nullptr;
  // Atomic because the mixer's thread counts while the test's thread reads.
  std::atomic<int> rounds{0};
};
void RepeatCallBack(SndChannelPtr channel, SndCommand*) {
  Repeater* repeater = reinterpret_cast<Repeater*>(channel->userInfo);
  // The count goes up first, and the fifth call queues nothing. The call by hand and call-backs
  // two to four each queue a buffer, so four are played and then the channel runs dry.
  if (++repeater->rounds >= 5) return;
  const SndCommand play{bufferCmd, 0, reinterpret_cast<intptr_t>(repeater->header)};
  const SndCommand callBack{callBackCmd, 0, 0};
  (void)SndDoCommand(channel, &play, true);
  (void)SndDoCommand(channel, &callBack, true);
}

TEST_F(MacOSOutputTest, AlsaMixerThreadRunsTheCallBacks) {
  if (!Compat::UseAlsaOutput("null")) GTEST_SKIP() << "ALSA has no null device here";
  const std::vector<uint8_t> samples = Constant16(100, 441);
  const CmpSoundHeader header = Header16(samples, 1);
  Repeater repeater;
  repeater.header = &header;
  SndChannelPtr channel = nullptr;
  ASSERT_EQ(SndNewChannel(&channel, sampledSynth, 0, RepeatCallBack), noErr);
  channel->userInfo = reinterpret_cast<intptr_t>(&repeater);
  // The first call is made by hand to start the chain. Header and userInfo must be in place before
  // it, since the mixer's thread may call back at any time afterwards.
  RepeatCallBack(channel, nullptr);
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return repeater.rounds.load() >= 5; }));
  SCStatus status;
  // The fifth round is counted inside the call-back, while the channel may still be busy, so its
  // end is awaited separately.
  EXPECT_TRUE(TestSupport::WaitUntil([&] {
    return SndChannelStatus(channel, int16_t(sizeof(status)), &status) == noErr && !status.scChannelBusy;
  }));
  EXPECT_EQ(SndDisposeChannel(channel, true), noErr);
  // The ALSA output is closed and the paced one put back, so that later tests mix by their own
  // calls again.
  Compat::CloseOutput();
  Compat::UsePacedOutput(nullptr);
}

class MacOSSoundSystemTest : public TestSupport::ScratchFolderTest {
 protected:
  MacOSSoundSystemTest() : ScratchFolderTest("MacOSSound") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // asked for here.
    if (HasFatalFailure() || IsSkipped()) return;
    // Here the mixing follows the test's clock. The function holds this, so TearDown must take it
    // away before the fixture is gone.
    Compat::UsePacedOutput([this] { return clock_.NowMilliseconds(); });
    wav_ = Path("Hover.wav");
    ASSERT_TRUE(TestSupport::WriteBytes(wav_, MediaEncoder::EncodeWav(2, 22050, 2205)));  // 100 ms
  }
  void TearDown() override {
    // Unlike in MacOSOutputTest, the output goes first, and the count then covers its channels
    // too.
    output_.reset();
    EXPECT_EQ(Compat::LiveChannels(), 0);
    Compat::UsePacedOutput(nullptr);
    ScratchFolderTest::TearDown();
  }
  void Run(SoundSystem& sounds, uint32_t milliseconds) {
    for (uint32_t t = 0; t < milliseconds; t += 10) {
      // The clock moves before the pump, so each pump sees the new time. Steps are whole: 25 ms
      // would run as 30.
      clock_.Advance(10);
      sounds.Pump();
    }
  }

  FakeClock clock_;
  std::unique_ptr<SoundOutput> output_ = CreateMacOSSoundOutput(false);
  std::string wav_;
};

TEST_F(MacOSSoundSystemTest, HoverSoundsOverlapAndEndWithTheClock) {
  {
    // The inner block destroys the sound system before the last check, which wants every channel
    // back.
    SoundSystem sounds(*output_, clock_);
    sounds.PlayInterfaceSound(wav_.c_str(), false, 50);
    // After 30 of its 100 ms the first sound is still heard, so the second needs a channel of its
    // own.
    Run(sounds, 30);
    sounds.PlayInterfaceSound(wav_.c_str(), false, 50);
    EXPECT_EQ(Compat::LiveChannels(), 2);
    // Enough for the 70 ms left of the first sound and the 100 ms of the second.
    Run(sounds, 200);
    EXPECT_FALSE(sounds.Slot(0).busy);
  }
  EXPECT_EQ(Compat::LiveChannels(), 0);
}

TEST_F(MacOSSoundSystemTest, ShutdownRightAfterALoopingSoundEndsInBoundedTime) {
  SoundSystem sounds(*output_, clock_);
  sounds.PlaySoundFile(wav_.c_str(), false, true, 0, 0, 0, 200, 100, 100, 0);
  Run(sounds, 10);
  ASSERT_TRUE(sounds.Slot(0).busy);
  const uint64_t start = clock_.NowMilliseconds();
  sounds.Shutdown();
  // Measured on the fake clock, so the bound does not depend on how fast the machine is.
  EXPECT_LT(clock_.NowMilliseconds() - start, uint64_t(kShutdownWaitMilliseconds));
  EXPECT_EQ(sounds.AbandonedCount(), 0u);
  for (int i = 0; i < kSoundSlots; ++i) EXPECT_FALSE(sounds.Slot(i).bound);
  // Both the sound system and the output still exist here: Shutdown itself must give the channels
  // back, not a destructor.
  EXPECT_EQ(Compat::LiveChannels(), 0);
}

TEST_F(MacOSSoundSystemTest, OggMusicPlaysThroughItsRingToTheEnd) {
  MediaEncoder::Media music;
  music.channels = 1;
  music.rate = 22050;
  music.audioFrames = 22050;  // 1 s
  const std::string ogg = Path("Music.ogg");
  ASSERT_TRUE(TestSupport::WriteBytes(ogg, MediaEncoder::EncodeOgg(music)));
  SoundSystem sounds(*output_, clock_);
  sounds.PlaySoundFile(ogg.c_str(), false, false, 0, 0, 0, 0, 100, 100, 100);
  Run(sounds, 1300);
  // The music lasts 1 s but is still busy after 1.3 s, because it starts only behind the ring's
  // first round.
  ASSERT_TRUE(sounds.Slot(0).busy);
  // The ring is heard: the tone reaches the mix (behind the first round of
  // the ring, written while it played).
  std::vector<int16_t> mix;
  Compat::Render(2205, &mix);
  int16_t peak = 0;
  for (int16_t sample : mix) peak = std::max<int16_t>(peak, sample);
  // Ogg is lossy, so no exact value is expected; the bound only tells the tone from silence.
  EXPECT_GT(peak, 1000);
  // Leaves time for the end of the music to pass through the ring, after which the slot must free
  // itself.
  Run(sounds, 2000);
  EXPECT_FALSE(sounds.Slot(0).busy);
}

}  // namespace
