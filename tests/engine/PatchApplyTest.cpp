// Patch application by transform, and the patch and Ogg-to-WAV jobs that use
// it, on patches laid out by the test.
#include <cstring>
#include <string>
#include <vector>

#include "Engine/InstallerJobs.h"
#include "Engine/InstallerOgg.h"
#include "Engine/InstallerState.h"
#include "Engine/PatchApply.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "OggBuilder.h"
#include "OggConverter/OggConverter.h"
#include "PatchBuilder.h"
#include "EngineGlobals.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Tessaril::Patch::MakeTag;

std::string Str(const ByteBuffer& buffer) { return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count()); }
std::string Str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// The length test comes first because text.size() - n would wrap around for a text shorter than
// the ending.
bool EndsWith(const ByteString& text, const char* end) {
  const size_t n = std::strlen(end);
  return text.size() >= n && std::memcmp(text.c_str() + text.size() - n, end, n) == 0;
}

// Keys without a localisation come out as "<Key>".
class PatchApplyTest : public testing::Test {
 protected:
  // The target is the 4000 source bytes with every 211th one changed from offset 50 on, plus 300
  // bytes of 'N', so it has 4300 bytes. A patch between the two therefore has to carry both
  // changed bytes and added ones. Localisation is cleared because the expected messages contain
  // bare keys such as "<ContactTechSupport>".
  void SetUp() override {
    GetInstallerLocalization().Clear();
    source_ = PatchBuilder::Random(4000, 1);
    target_ = source_;
    for (size_t i = 50; i < target_.size(); i += 211) target_[i] ^= 0x33;
    target_.insert(target_.end(), 300, 'N');
    raw_ = PatchBuilder::Raw(PatchBuilder::Diff(source_, target_));
  }
  // The source size and both file images come from the fixture, while targetSize is the caller's,
  // so a case can declare a size that differs from the real one, such as 0, 11 or 0x7FFF.
  Bytes Chunked(uint32_t tag, const Bytes& data, uint32_t targetSize) const {
    return PatchBuilder::Chunked(tag, data, uint32_t(source_.size()), targetSize, source_, target_);
  }
  InstallerStatus Apply(const Bytes& patch, const Bytes& old, ByteBuffer& result) const {
    return VNUpdate::ApplyPatchData("Data\\File.bin", old.data(), uint32_t(old.size()), patch.data(),
                                    uint32_t(patch.size()), result);
  }

  Bytes source_, target_, raw_;
};

// Runs each patch form through ApplyPatchData against the same source and compares the whole
// result. PatchNeedsSource is checked on the same bytes, so its answer has to agree with how each
// form gets its output.
TEST_F(PatchApplyTest, EachTransformMakesTheNewFile) {
  const uint32_t t = uint32_t(target_.size());
  const Bytes ogg = OggBuilder::EncodeTone(2, 22050, 2000);
  OggConverter::WavBytes wav;
  // The expected WAV comes from the converter itself, so the CPOG case shows that the patch path
  // yields the same bytes as a direct conversion. It is not a check of the decoded sound.
  ASSERT_TRUE(OggConverter::ConvertOggToWav(ogg.data(), uint32_t(ogg.size()), wav));
  const std::string wavText(reinterpret_cast<const char*>(wav.Data()), wav.Count());
  const Bytes copy(target_.begin(), target_.end());
  const struct {
    const char* label;
    Bytes patch;
    std::string result;
    bool needsSource;
  } cases[] = {
      {"BSDP", Chunked(Tessaril::Patch::kTagBSDiff, raw_, t), Str(target_), true},
      {"BSD0", Chunked(Tessaril::Patch::kTagBSDiffPacked, PatchBuilder::PackBSD0(raw_, 0), t), Str(target_), true},
      {"legacy BSDP", PatchBuilder::Legacy(2, raw_, source_, t), Str(target_), true},
      {"COPY", Chunked(Tessaril::Patch::kTagCopy, copy, t), Str(target_), false},
      // The transform data is the new file; the old one does not matter.
      {"CPOG", Chunked(Tessaril::Patch::kTagCopyOgg, ogg, 0x7FFF), wavText, false},
      // Bytes that are no patch are the new file as they stand.
      {"no patch", Bytes{'p', 'l', 'a', 'i', 'n'}, "plain", false},
      {"nothing", Bytes(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ByteBuffer result;
    // A copy taken before the call, since source_ itself is passed in and must compare equal
    // afterwards.
    const Bytes old = source_;
    const InstallerStatus status = Apply(c.patch, source_, result);
    EXPECT_EQ(status.level, 0) << status.message.c_str();
    EXPECT_EQ(Str(result), c.result);
    EXPECT_EQ(PatchNeedsSource(c.patch.data(), uint32_t(c.patch.size())), c.needsSource);
    EXPECT_EQ(source_, old);  // never changed
  }
}

TEST_F(PatchApplyTest, APatchOfTargetSizeZeroGivesAnEmptyFileWithoutAnyCheck) {
  ByteBuffer result;
  // The buffer starts with ten bytes so that a count of 0 afterwards proves it was emptied rather
  // than left alone.
  ASSERT_TRUE(result.Resize(10));
  // The source does not match, and does not need to.
  const Bytes patch = Chunked(Tessaril::Patch::kTagBSDiff, raw_, 0);
  // The patch declares a source of 4000 bytes but gets a single 'x'. With a target size other than
  // 0 this would be a mismatch.
  const InstallerStatus status = Apply(patch, Bytes{'x'}, result);
  EXPECT_EQ(status.level, 0);
  EXPECT_EQ(result.Count(), 0u);
}

// Each case breaks one thing and expects an error whose last words name the function that gave up.
// A final part checks the details that differ between two of the messages.
TEST_F(PatchApplyTest, FailuresNameThePatchAndTheStep) {
  const uint32_t t = uint32_t(target_.size());
  Bytes wrongSource = source_;
  // One flipped bit keeps the size at 4000, so a comparison of sizes alone could not notice the
  // wrong source.
  wrongSource[7] ^= 1;
  Bytes damaged = raw_;
  damaged.resize(damaged.size() - 40);  // the extra block ends early
  const Bytes notOgg(500, 'z');
  const uint32_t unknown = MakeTag('W', 'H', 'A', 'T');
  // `end` is matched against the tail of the message, so text before it, such as the file name,
  // may vary. The COPY case declares 11 bytes and carries 10, the smallest possible shortfall.
  const struct {
    const char* label;
    Bytes patch;
    Bytes old;
    const char* end;
  } cases[] = {
      {"wrong source", Chunked(Tessaril::Patch::kTagBSDiff, raw_, t), wrongSource,
       "(PTCApply_BSDiff failed.) <ContactTechSupport> (VNUpdate::PTCApply)"},
      {"damaged BSDiff data", Chunked(Tessaril::Patch::kTagBSDiff, damaged, t), source_,
       "(PTCApply_BSDiff failed.) <ContactTechSupport> (VNUpdate::PTCApply)"},
      {"COUP, which the library does not apply", Chunked(Tessaril::Patch::kTagCopyUnpacked, raw_, t), source_,
       "(PTCApply_BSDiff failed.) <ContactTechSupport> (VNUpdate::PTCApply)"},
      {"CPOG of no Ogg data", Chunked(Tessaril::Patch::kTagCopyOgg, notOgg, 100), source_,
       "(InstallerDecompressOgg)"},
      {"COPY shorter than the file", Chunked(Tessaril::Patch::kTagCopy, Bytes(10, 'c'), 11), source_,
       "(VNUpdate::ApplyCopyTransform)"},
      {"unknown transform", Chunked(unknown, raw_, t), source_, "<ContactTechSupport> (VNUpdate::PTCApply)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ByteBuffer result;
    const InstallerStatus status = Apply(c.patch, c.old, result);
    EXPECT_EQ(status.level, InstallerStatus::kError);
    EXPECT_EQ(status.action.code, kActionFile);
    EXPECT_TRUE(EndsWith(status.message, c.end)) << status.message.c_str();
    // This message ends in InstallerDecompressOgg, which is given only bytes and no path, so the
    // file name is not expected in it.
    if (std::string(c.label) != "CPOG of no Ogg data") {
      // The path is put through ToDisplayText first because messages hold the display form, which
      // may differ from the raw string.
      EXPECT_NE(std::string(status.message.c_str()).find(ToDisplayText("Data\\File.bin").c_str()), std::string::npos)
          << status.message.c_str();
    }
  }
  // The unsupported type is the tag read as a signed number in memory order.
  ByteBuffer result;
  const InstallerStatus status = Apply(Chunked(unknown, raw_, t), source_, result);
  const std::string number = "(Unknown patch type: " + std::to_string(int32_t(unknown)) + ".)";
  EXPECT_NE(std::string(status.message.c_str()).find(number), std::string::npos) << status.message.c_str();
  // The Verify text of a mismatching source is part of the message.
  const InstallerStatus mismatch = Apply(Chunked(Tessaril::Patch::kTagBSDiff, raw_, t), wrongSource, result);
  // Taking the number's text off the unknown-type message leaves a length to measure against. The
  // mismatch message has to be longer than that; its wording is not compared.
  EXPECT_GT(mismatch.message.size(), status.message.size() - number.size());
}

TEST(InstallerDecompressOgg, FailuresSayWhichStepFailed) {
  ByteBuffer wav;
  const Bytes notOgg(100, 'q');
  const InstallerStatus status = InstallerDecompressOgg(notOgg.data(), uint32_t(notOgg.size()), wav);
  EXPECT_EQ(status.level, InstallerStatus::kError);
  EXPECT_EQ(status.action.code, kActionFile);
  EXPECT_EQ(std::string(status.message.c_str()),
            "Couldn't decompress Ogg data: not an Ogg Vorbis stream. (InstallerDecompressOgg)");
  const Bytes ogg = OggBuilder::EncodeTone(1, 8000, 100);
  EXPECT_EQ(InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), wav).level, 0);
  // A 44-byte WAV header, then 100 mono samples of two bytes each.
  EXPECT_EQ(wav.Count(), 44u + 200u);
}

// The patch job and the Ogg-to-WAV job report what they could not do.
class TransformJobsTest : public testing::Test {
 protected:
  // The controller has to be initialized before a graph is submitted to it, and a failure here
  // ends the set-up at once through ASSERT_TRUE.
  void SetUp() override {
    GetInstallerLocalization().Clear();
    TestSupport::ResetEngineGlobals();
    ASSERT_TRUE(GetInstallerState().GetJobController().Initialize(4));
  }
  // Jobs are cancelled and waited for before the status queue is drained, because a job still
  // running could add another status after the loop. Anything left in the queue could otherwise be
  // taken for a result of the next test.
  void TearDown() override {
    GetInstallerState().GetJobController().CancelAndWait();
    GetInstallerState().GetJobController().ResumeAll();
    InstallerStatus drained;
    while (GetInstallerState().GetStatusQueue().TryPop(drained)) {
    }
    Headless::Controller::Get().Reset();
  }
  // The raw pointer goes straight to a job's SetInput, and nothing in the test deletes it. An
  // empty vector skips the copy, as its data() may be null.
  static JobBuffer* BufferOf(const Bytes& bytes) {
    auto* buffer = new JobBuffer(uint32_t(bytes.size()), nullptr);
    if (!bytes.empty()) std::memcpy(buffer->Data(), bytes.data(), bytes.size());
    return buffer;
  }
};

// Submits a failing transform with a second job connected behind it, then checks the reported
// status and that the second job did not run.
TEST_F(TransformJobsTest, FailedTransformsReportAndPassNothingOn) {
  const Bytes source = PatchBuilder::Random(1000, 2);
  Bytes wrong = source;
  wrong[0] ^= 1;
  // A valid patch from the source to itself, 1000 bytes each way, so the only reason to fail is
  // the flipped bit in the input.
  const Bytes patch = PatchBuilder::Chunked(Tessaril::Patch::kTagBSDiff,
                                            PatchBuilder::Raw(PatchBuilder::Diff(source, source)), 1000, 1000, source,
                                            source);
  // `input` goes to input 0 of either job. The patch job also takes the patch as input 1.
  const struct {
    const char* label;
    bool ogg;
    Bytes input;
    const char* message;
  } cases[] = {
      {"patch", false, wrong, "(PTCApply_BSDiff failed.)"},
      {"ogg", true, Bytes(64, 'x'), "Couldn't decompress Ogg data. <ContactTechSupport> (InstallerDecompressOgg)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tessaril::Jobs::JobGraph graph;
    int32_t first;
    if (c.ogg) {
      auto* job = new OggVorbisToWavJob(0);
      job->SetInput(0, BufferOf(c.input));
      first = graph.AddJob(Tessaril::Jobs::RefPtr<Tessaril::Jobs::Job>(job));
    } else {
      // AddPatchJobToGraph creates the job and returns only its index, so the inputs are set
      // through the graph, before it is submitted.
      first = AddPatchJobToGraph(graph, "p.bin", 0);
      graph.GetJob(first)->SetInput(0, BufferOf(c.input));
      graph.GetJob(first)->SetInput(1, BufferOf(patch));
    }
    // What follows a failed transform never runs.
    std::atomic<bool> ran{false};
    // Stands where the write job would be. ExecuteStep sets the flag and returns true in one
    // expression. The flag is a local of the loop body, so the job must not run once the iteration
    // is over.
    struct Follower : InstallerJob {
      explicit Follower(std::atomic<bool>* flag) : InstallerJob(1, 0), ran(flag) {}
      bool ExecuteStep() override { return *ran = true; }
      uint32_t GetJobType() const override { return InstallerJobType::kWrite; }
      std::atomic<bool>* ran;
    };
    const int32_t next = graph.AddJob(Tessaril::Jobs::RefPtr<Tessaril::Jobs::Job>(new Follower(&ran)));
    ASSERT_TRUE(graph.Connect(first, next, 0));
    ASSERT_TRUE(graph.Submit(&GetInstallerState().GetJobController()));
    // The wait has to come before the flag is read; checked earlier, `ran` could be false merely
    // because the follower had not had its turn.
    const InstallerStatus status = WaitForJobs(false);
    // Lifts any pause the failure left on the controller, so that the jobs of the next case can
    // run.
    GetInstallerState().GetJobController().ResumeAll();
    EXPECT_EQ(status.level, InstallerStatus::kError);
    EXPECT_EQ(status.action.code, kActionFile);
    EXPECT_NE(std::string(status.message.c_str()).find(c.message), std::string::npos) << status.message.c_str();
    EXPECT_FALSE(ran);
  }
}

}  // namespace
