// The install jobs on the install job controller's pools, with archives made
// by the test and repack targets that keep what they are given.
// bzlib.h (PatchBuilder.h) before windows.h (ScratchFolderTest.h), which
// defines "small"; windows.h before File.h (ArchiveBuilder.h).
#include "PatchBuilder.h"
#include "ScratchFolderTest.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerJobs.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/ProgressModel.h"
#include "Engine/RepackTarget.h"
#include "Engine/SymbolTable.h"
#include "FaultLayer.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "OggBuilder.h"
#include "OggConverter/OggConverter.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Sys/Platform.h"
#include "TestBytes.h"
#include "TestThread.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Tessaril::Jobs::JobGraph;
using Tessaril::Jobs::RefPtr;

// A target that keeps the outputs it is given in memory; its compressor
// streams come from a real archive.
class TestTarget : public RepackTarget {
 public:
  struct Output {
    std::string name;
    uint32_t size = 0;
    Bytes bytes;
    bool closed = false;
  };

  bool CompressorRequired() override { return compressArchive.IsNull() == false; }
  bool LogsJobErrors() override { return tolerant; }
  uint32_t SelectCompression(const char*, uint32_t flags) override {
    return CompressorRequired() ? flags | kCompressedFlag : flags;
  }
  TargetOpenResult Open(const char* name, const char*, uint32_t size, const char*, uint32_t) override {
    ++opens;
    TargetOpenResult result;
    result.status = openStatus;
    if (!openStatus.IsFatal() && openStatus.level <= 1) outputs.push_back({name, size, {}, false});
    return result;
  }
  InstallerStatus Write(HZFile*, const void* data, uint32_t size, int64_t) override {
    ++writes;
    if (writes == failWriteAt) return writeFailure;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    outputs.back().bytes.insert(outputs.back().bytes.end(), bytes, bytes + size);
    return InstallerStatus();
  }
  InstallerStatus Close(HZFile*) override {
    outputs.back().closed = true;
    return closeStatus;
  }
  InstallerStatus DiscardFile(HZFile*) override { return InstallerStatus(); }
  InstallerStatus TakeFilledBytes(HZFile*, uint32_t size) override {
    filled += size;
    return InstallerStatus();
  }
  InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, HZFile** out) override {
    if (!ZFileOpenKavexCompressor(compressArchive, size, flags | 0x4, out))
      return InstallerStatus::Error("no compressor");
    return InstallerStatus();
  }

  // Back to a target that accepts everything (its compressor archive kept).
  void Reset() {
    tolerant = false;
    openStatus = closeStatus = writeFailure = InstallerStatus();
    failWriteAt = 0;
    outputs.clear();
    opens = writes = 0;
    filled = 0;
  }

  HZArchive compressArchive;  // 0: the target does not compress
  bool tolerant = false;
  InstallerStatus openStatus, closeStatus, writeFailure;
  int failWriteAt = 0;  // the write that fails (1: the first); 0: none
  std::vector<Output> outputs;
  int opens = 0, writes = 0;
  uint64_t filled = 0;  // bytes taken as written into their file already
};

bool EndsWithText(const ByteString& text, const char* end) {
  const size_t n = std::strlen(end);
  return text.size() >= n && std::memcmp(text.c_str() + text.size() - n, end, n) == 0;
}

// A job buffer holding a copy of the bytes.
JobBuffer* BufferOf(const Bytes& bytes) {
  auto* buffer = new JobBuffer(uint32_t(bytes.size()), nullptr);
  if (!bytes.empty()) std::memcpy(buffer->Data(), bytes.data(), bytes.size());
  return buffer;
}

class InstallerJobsTest : public TestSupport::ScratchFolderTest {
 protected:
  InstallerJobsTest() : ScratchFolderTest("InstallerJobsTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    TestSupport::ResetEngineGlobals();
    ASSERT_TRUE(Jobs().Initialize(4));
    ASSERT_TRUE(Jobs().SetQueueLimits(50, 200));
    GetInstallerState().SetRepackTarget(&target_);
  }
  void TearDown() override {
    Jobs().CancelAndWait();
    Jobs().ResumeAll();
    GetInstallerState().SetRepackTarget(nullptr);
    GetInstallerState().Reset();
    InstallerStatus drained;
    while (GetInstallerState().GetStatusQueue().TryPop(drained)) {
    }
    if (!source_.IsNull()) (void)ZFileCloseArchive(source_);
    if (!compressed_.IsNull()) (void)ZFileDiscardArchive(compressed_);
    TestSupport::ResetEngineGlobals();
    ScratchFolderTest::TearDown();
  }

  static InstallerJobController& Jobs() { return GetInstallerState().GetJobController(); }

  // Waits for every job; the worst status the jobs reported.
  static InstallerStatus Drain() { return WaitForJobs(false); }

  // Writes the source archive and opens it read-only.
  void MakeSource(const std::vector<ArchiveBuilder::File>& files) {
    ArchiveBuilder::Recipe recipe;
    recipe.files = files;
    const std::string path = Path("source.kvx");
    ASSERT_TRUE(ArchiveBuilder::Write(path, recipe));
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &source_));
  }
  // A writable archive whose compressor streams the target hands out.
  void MakeCompressingTarget() {
    const std::string path = Path("target.kvx");
    HZFile* storage = nullptr;
    ASSERT_TRUE(ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace, &storage));
    ZFileCreateArchiveParams params;
    params.sectorSize = 4096;
    ASSERT_TRUE(ZFileCreateArchive(storage, path.c_str(), 0, 0, &compressed_, &params));
    ASSERT_TRUE(HZFile::Release(storage));
    target_.compressArchive = compressed_;
  }
  // The stored bytes of a file (the read job's source).
  HZFile* OpenStored(const char* name) {
    HZFile* file = nullptr;
    EXPECT_TRUE(ZFileOpenFileEx(source_, name, nullptr, 0x400, &file, nullptr, -1)) << name;
    return file;
  }
  // A second handle that decodes the file (the decompress job's), no longer
  // holding the archive.
  HZFile* OpenDecoder(const char* name) {
    HZFile* file = nullptr;
    EXPECT_TRUE(ZFileOpenFileEx(source_, name, nullptr, 0, &file, nullptr, -1)) << name;
    if (file) ZFileClearArchiveOfIOUnit(file->unit);
    return file;
  }

  // Adds `job` to the graph fed by `from` on input `input` (from -1: none).
  static int32_t Add(JobGraph& graph, Tessaril::Jobs::Job* job, int32_t from = -1, int32_t input = 0) {
    const int32_t index = graph.AddJob(RefPtr<Tessaril::Jobs::Job>(job));
    if (from >= 0) {
      EXPECT_TRUE(graph.Connect(from, index, input));
    }
    return index;
  }
  static int32_t AddWrite(JobGraph& graph, RepackTarget* target, const char* name, int32_t from,
                          int32_t expectedSize = -1, uint32_t pad = 0, float weight = 0.0f) {
    auto* write = new WriteJob(name, "source", "", 0, weight, 0, expectedSize, pad);
    write->SetInput(0, new RepackTargetData(target));
    return Add(graph, write, from, 1);
  }

  // One write job of the data into the target, run to its end; the status
  // it reported (the pools running again afterwards).
  InstallerStatus WriteAlone(const Bytes& data, int32_t expectedSize, uint32_t pad) {
    auto* write = new WriteJob("out", "in", "", 0, 0.0f, 0, expectedSize, pad);
    write->SetInput(0, new RepackTargetData(&target_));
    write->SetInput(1, BufferOf(data));
    if (!Jobs().SubmitJob(RefPtr<WriteJob>(write))) return InstallerStatus::Error("not submitted");
    const InstallerStatus status = Drain();
    Jobs().ResumeAll();
    return status;
  }

  TestTarget target_;
  HZArchive source_;
  HZArchive compressed_;
};

// A decompress job given its output's file writes the plain bytes into it
// when it is empty, and the write job then takes them as written; a file
// that has bytes is the write job's.
TEST_F(InstallerJobsTest, DecompressedBytesFillAnEmptyOutputFileForTheWriteJob) {
  const Bytes plain = TestSupport::TextLike(9, 200000);
  MakeSource({ArchiveBuilder::CompressedFile("text", plain)});
  const bool fills = true;
  struct Case {
    const char* file;
    Bytes before;
    bool filled;
  };
  for (const Case& c : {Case{"empty", {}, fills}, Case{"written", {'o', 'l', 'd'}, false}}) {
    SCOPED_TRACE(c.file);
    target_.Reset();
    const std::string file = Path(c.file);
    ASSERT_TRUE(TestSupport::WriteBytes(file, c.before));
    JobGraph graph;
    auto* read = new ReadJob(0);
    read->SetInput(0, new HZFileJobData(OpenStored("text")));
    auto* decompress = new DecompressJob(0);
    decompress->SetInput(0, new HZFileJobData(OpenDecoder("text")));
    decompress->SetOutputFile(file.c_str());
    AddWrite(graph, &target_, "out", Add(graph, decompress, Add(graph, read), 1), int32_t(plain.size()));
    ASSERT_TRUE(graph.Submit(&Jobs()));
    EXPECT_EQ(Drain().level, InstallerStatus::kSuccess);
    ASSERT_EQ(target_.outputs.size(), 1u);
    EXPECT_TRUE(target_.outputs[0].closed);
    EXPECT_EQ(TestSupport::ReadBytes(file), c.filled ? plain : c.before);
    EXPECT_EQ(target_.filled, c.filled ? plain.size() : 0u);
    EXPECT_EQ(target_.outputs[0].bytes, c.filled ? Bytes() : plain);
  }
}

// Decodes stored bytes that a compressor stream made, through that stream.
Bytes DecodeStored(HZFile* stream, const Bytes& stored) {
  KvxMemoryBuffer record = {uint32_t(stored.size()), const_cast<uint8_t*>(stored.data())};
  HZFile* memory = nullptr;
  if (!ZFileOpenMemoryIOUnit(&record, &memory) || !HZFile::SetSource(stream, memory, 0)) return {};
  (void)HZFile::Release(memory);
  Bytes plain(size_t(HZFile::GetSize(stream)));
  uint32_t done = 0;
  if (!plain.empty() && !HZFile::Read(stream, plain.data(), 0, uint32_t(plain.size()), &done)) return {};
  plain.resize(done);
  return plain;
}

Bytes Wav(const Bytes& ogg) {
  OggConverter::WavBytes wav;
  EXPECT_TRUE(OggConverter::ConvertOggToWav(ogg.data(), uint32_t(ogg.size()), wav));
  return Bytes(wav.Data(), wav.Data() + wav.Count());
}

// The whole road of a sound: read from the archive, decompressed, its COPY
// patch applied, converted from Ogg to WAV, compressed for the target and
// written; several files at once on the pools.
TEST_F(InstallerJobsTest, FilesTravelTheWholePipelineIntoTheTarget) {
  MakeCompressingTarget();
  const int kFiles = 6;
  std::vector<Bytes> oggs;
  std::vector<ArchiveBuilder::File> files;
  for (int i = 0; i < kFiles; ++i) {
    oggs.push_back(OggBuilder::EncodeTone(1 + i % 2, 22050, 3000 + 500 * i, uint32_t(i + 1)));
    const Bytes patch = PatchBuilder::Chunked(Tessaril::Patch::kTagCopy, oggs.back(), 0, uint32_t(oggs.back().size()),
                                              Bytes(), oggs.back());
    files.push_back(ArchiveBuilder::CompressedFile("sound" + std::to_string(i) + ".ptc", patch));
  }
  MakeSource(files);
  std::vector<HZFile*> streams;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "sound" + std::to_string(i) + ".ptc";
    JobGraph graph;
    auto* read = new ReadJob(0);
    read->SetInput(0, new HZFileJobData(OpenStored(name.c_str())));
    const int32_t r = Add(graph, read);
    auto* decompress = new DecompressJob(0);
    decompress->SetInput(0, new HZFileJobData(OpenDecoder(name.c_str())));
    const int32_t d = Add(graph, decompress, r, 1);
    const int32_t p = AddPatchJobToGraph(graph, name.c_str(), 0);
    graph.GetJob(p)->SetInput(0, new JobBuffer());
    EXPECT_TRUE(graph.Connect(d, p, 1));
    const int32_t o = Add(graph, new OggVorbisToWavJob(0), p, 0);
    HZFile* stream = nullptr;
    ASSERT_EQ(target_.OpenCompressor(100, 0x200, &stream).level, 0);
    streams.push_back(ZFileWrapIOUnit(stream->unit));
    auto* compress = new CompressJob(0);
    compress->SetInput(0, new HZFileJobData(stream));
    const int32_t c = Add(graph, compress, o, 1);
    AddWrite(graph, &target_, ("sound" + std::to_string(i) + ".wav").c_str(), c, -1, 0, 0.1f);
    ASSERT_TRUE(graph.Submit(&Jobs()));
  }
  const InstallerStatus status = Drain();
  EXPECT_EQ(status.level, 0) << status.message.c_str();
  ASSERT_EQ(target_.outputs.size(), size_t(kFiles));
  for (const TestTarget::Output& output : target_.outputs) {
    SCOPED_TRACE(output.name);
    const int i = output.name[5] - '0';
    EXPECT_TRUE(output.closed);
    EXPECT_EQ(output.size, output.bytes.size());
    EXPECT_EQ(DecodeStored(streams[i], output.bytes), Wav(oggs[i]));
  }
  for (HZFile* stream : streams) (void)HZFile::Release(stream);
  // Each write moved the progress by its weight and named its file.
  EXPECT_NEAR(GetProgressModel().GetCursor(), 0.1f * kFiles, 1e-5);
  EXPECT_EQ(GetProgressModel().GetDepth(), 1u);
  EXPECT_EQ(Headless::Controller::Get().progressTexts.size(), size_t(kFiles));
}

// Noise grows when it is stored: the sector table comes on top of bytes
// that do not shrink. The stored form must still come out whole.
TEST_F(InstallerJobsTest, IncompressibleDataIsCompressedWhole) {
  MakeCompressingTarget();
  for (const size_t size : {size_t(1), size_t(4096), size_t(3 * 4096 + 9), size_t(200000)}) {
    SCOPED_TRACE(size);
    target_.outputs.clear();
    const Bytes noise = TestSupport::Noise(uint32_t(size), size);
    HZFile* stream = nullptr;
    ASSERT_EQ(target_.OpenCompressor(uint32_t(size), 0x200, &stream).level, 0);
    HZFile* mine = ZFileWrapIOUnit(stream->unit);
    JobGraph graph;
    auto* compress = new CompressJob(0);
    compress->SetInput(0, new HZFileJobData(stream));
    compress->SetInput(1, BufferOf(noise));
    const int32_t c = Add(graph, compress);
    AddWrite(graph, &target_, "noise", c);
    ASSERT_TRUE(graph.Submit(&Jobs()));
    const InstallerStatus status = Drain();
    EXPECT_EQ(status.level, 0) << status.message.c_str();
    ASSERT_EQ(target_.outputs.size(), 1u);
    EXPECT_GE(target_.outputs[0].bytes.size(), size);
    EXPECT_EQ(int64_t(target_.outputs[0].bytes.size()), HZFile::GetFileCompressedSize(mine));
    EXPECT_EQ(DecodeStored(mine, target_.outputs[0].bytes), noise);
    (void)HZFile::Release(mine);
  }
}

// A buffer of another size than the script expects is not written, and the
// install hears of it.
TEST_F(InstallerJobsTest, AWriteOfTheWrongSizeIsAnError) {
  const struct {
    int32_t expected;
    uint32_t pad;
    bool written;
  } cases[] = {{-1, 0, true}, {4, 0, true}, {5, 0, false}, {3, 0, false}, {4, 2, true}, {6, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expected << " + " << c.pad);
    target_.Reset();
    const InstallerStatus status = WriteAlone(Bytes{'a', 'b', 'c', 'd'}, c.expected, c.pad);
    EXPECT_EQ(target_.opens, c.written ? 1 : 0);
    if (c.written) {
      EXPECT_EQ(status.level, 0);
      ASSERT_EQ(target_.outputs.size(), 1u);
      EXPECT_EQ(target_.outputs[0].bytes.size(), 4u + c.pad);
    } else {
      EXPECT_EQ(status.level, InstallerStatus::kError);
      EXPECT_NE(std::string(status.message.c_str()).find("Expected size to be"), std::string::npos);
      EXPECT_EQ(status.action.code, kActionFile);
    }
  }
}

// The target's failures: an open that fails writes nothing, a write that
// fails is reported once, a close that fails after a good write fails the
// job; a tolerant target only logs them.
TEST_F(InstallerJobsTest, TargetFailuresReachTheStatusQueueOrTheLog) {
  const struct {
    const char* label;
    bool openFails, writeFails, closeFails, tolerant;
    int32_t level;
    int opens;
  } cases[] = {
      {"open", true, false, false, false, 3, 1},
      {"write", false, true, false, false, 3, 1},
      {"close", false, false, true, false, 3, 1},
      {"write, tolerated", false, true, false, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    target_.Reset();
    GetInstallLog().Clear();
    target_.tolerant = c.tolerant;
    if (c.openFails) target_.openStatus = InstallerStatus::Error("no open");
    if (c.writeFails) {
      target_.failWriteAt = 1;
      target_.writeFailure = InstallerStatus::Error("no write");
    }
    if (c.closeFails) target_.closeStatus = InstallerStatus::Error("no close");
    const InstallerStatus status = WriteAlone(Bytes(3, 'x'), -1, 0);
    EXPECT_EQ(status.level, c.level) << status.message.c_str();
    EXPECT_EQ(target_.opens, c.opens);
    EXPECT_EQ(GetInstallLog().IsEmpty(), !c.tolerant);
    if (!c.openFails) {
      ASSERT_EQ(target_.outputs.size(), 1u);
      EXPECT_TRUE(target_.outputs[0].closed);
    }
  }
}

// The pass-through job copies in chunks; the copy-and-patch job does too but
// refuses a file that is a patch itself.
TEST_F(InstallerJobsTest, ChunkedCopiesMoveWholeFilesAndStopAtTheFirstFailure) {
  const Bytes big = TestSupport::Pattern(10000, 3);
  const Bytes tiny = TestSupport::Pattern(100, 4);
  const Bytes patch = PatchBuilder::Chunked(Tessaril::Patch::kTagCopy, tiny, 0, 100, Bytes(), tiny);
  MakeSource({ArchiveBuilder::CompressedFile("big", big), ArchiveBuilder::PlainFile("empty", ""),
              ArchiveBuilder::CompressedFile("patch", patch)});
  const struct {
    const char* label;
    const char* file;
    bool copyPatch;
    int failWriteAt;
    bool ok;
    size_t writes;
    const char* message;
  } cases[] = {
      {"pass-through", "big", false, 0, true, 4, nullptr},
      {"pass-through of an empty file", "empty", false, 0, true, 0, nullptr},
      {"pass-through, second write fails", "big", false, 2, false, 2, "no write"},
      {"copy-and-patch", "big", true, 0, true, 4, nullptr},
      {"copy-and-patch of an empty file", "empty", true, 0, true, 0, nullptr},
      {"copy-and-patch of a patch", "patch", true, 0, false, 0, "(Unknown patch type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    target_.Reset();
    target_.failWriteAt = c.failWriteAt;
    target_.writeFailure = InstallerStatus::Error("no write");
    HZFile* file = nullptr;
    ASSERT_TRUE(ZFileOpenFileEx(source_, c.file, nullptr, 0, &file, nullptr, -1));
    RefPtr<InstallerJob> job;
    if (c.copyPatch) {
      auto* copy = new CopyPatchJob(&target_, "out", 0);
      copy->SetChunkSize(3000);
      job = copy;
    } else {
      auto* copy = new PassThroughJob(&target_, "out", 0.0f, 0);
      copy->SetChunkSize(3000);
      job = copy;
    }
    job->SetInput(0, new HZFileJobData(file));
    ASSERT_TRUE(Jobs().SubmitJob(job));
    const InstallerStatus status = Drain();
    Jobs().ResumeAll();
    EXPECT_EQ(status.level, c.ok ? 0 : 3) << status.message.c_str();
    if (c.message) {
      EXPECT_NE(std::string(status.message.c_str()).find(c.message), std::string::npos);
    }
    EXPECT_EQ(size_t(target_.writes), c.writes);
    ASSERT_EQ(target_.outputs.size(), 1u);
    EXPECT_TRUE(target_.outputs[0].closed);
    if (c.ok) {
      EXPECT_EQ(target_.outputs[0].bytes, std::string(c.file) == "big" ? big : Bytes());
    }
  }
}

// Reads that keep failing: one immediate retry, one logged retry, then (no
// installer-data disc to ask for) the media error.
TEST_F(InstallerJobsTest, AReadThatKeepsFailingEndsInAMediaError) {
  // The archive library's own retries sleep between tries: not here.
  const ZFileReadRetryHooks hooks = {[](uint32_t) {}, [](HZFile*) { return false; }};
  ZFileSetReadRetryHooks(&hooks);
  TestSupport::FaultLayer faults;
  faults.PushOnDefault();  // before the open: the storage keeps the stack it was opened on
  MakeSource({ArchiveBuilder::CompressedFile("file", TestSupport::Pattern(5000, 9))});
  for (const bool tolerant : {false, true}) {
    SCOPED_TRACE(tolerant);
    GetInstallLog().Clear();
    target_.Reset();
    target_.tolerant = tolerant;
    JobGraph graph;
    auto* read = new ReadJob(0);
    read->SetInput(0, new HZFileJobData(OpenStored("file")));
    const int32_t r = Add(graph, read);
    AddWrite(graph, &target_, "out", r);
    TestSupport::FaultPlan plan;
    plan.slotMask =
        Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt) | Tessaril::File::SlotBit(Tessaril::File::kSlotRead);
    plan.persistent = true;
    faults.Arm(plan);
    ASSERT_TRUE(graph.Submit(&Jobs()));
    const InstallerStatus status = Drain();
    faults.Disarm();
    Jobs().ResumeAll();
    EXPECT_TRUE(target_.outputs.empty());  // nothing of the chain ran
    EXPECT_EQ(target_.opens, 0);
    if (tolerant) {
      EXPECT_EQ(status.level, 0);
      EXPECT_FALSE(GetInstallLog().IsEmpty());  // the retry and the warning
    } else {
      EXPECT_EQ(status.level, 3) << status.message.c_str();
      EXPECT_NE(std::string(status.message.c_str()).find("(ReadJob::Execute)"), std::string::npos);
      EXPECT_EQ(status.action.code, kActionFile);
    }
  }
  ZFileSetReadRetryHooks(nullptr);
}

uint64_t gNow = 0;
uint64_t FakeClock() { return gNow; }

// The verdicts of the retries, on a clock the test moves.
TEST_F(InstallerJobsTest, RetriesGiveUpAfterAMinuteAndAskForTheDiscOnce) {
  struct Step {
    uint64_t now;
    bool cancel;
    ReadRetry::Verdict verdict;
  };
  GetSymbols().SetSymbol("Win32_InstallerData", "Game Disc:GAME_1:setup.dat");
  const struct {
    const char* label;
    bool discLookup;
    bool discMounted;
    std::vector<Step> steps;
  } cases[] = {
      {"no disc lookup", false, false, {{0, false, ReadRetry::kRetry}, {5, false, ReadRetry::kRetry}, {6, false, ReadRetry::kStop}}},
      {"a mounted disc", true, true,
       {{0, false, ReadRetry::kRetry}, {5, false, ReadRetry::kRetry}, {6, false, ReadRetry::kRetry},
        {65, false, ReadRetry::kRetry}, {66, false, ReadRetry::kGaveUp}}},
      {"cancelled", true, true, {{0, true, ReadRetry::kRetry}, {5, true, ReadRetry::kStop}}},
      {"cancelled later", true, true,
       {{0, false, ReadRetry::kRetry}, {5, false, ReadRetry::kRetry}, {6, true, ReadRetry::kStop}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Headless::Controller::Get().Reset();
    if (c.discMounted) Headless::Controller::Get().machine.discs.push_back({"game_1", "D:\\"});
    GetInstallLog().Clear();
    ReadRetry retry(&FakeClock);
    for (const Step& step : c.steps) {
      gNow = step.now;
      if (step.cancel) Headless::Controller::Get().RequestCancel();
      bool reopen = false;
      EXPECT_EQ(retry.Next(InstallerStatus(), c.discLookup, &reopen), step.verdict) << retry.GetAttempts();
      EXPECT_EQ(reopen, retry.GetAttempts() > 2 && step.verdict == ReadRetry::kRetry);
    }
    EXPECT_EQ(GetInstallLog().IsEmpty(), c.steps.size() < 2 || c.steps[1].verdict != ReadRetry::kRetry);
  }
  // Without a mounted disc the user is asked; giving up stops the read.
  Headless::Controller::Get().Reset();
  Headless::Controller::Get().discAnswers.push_back("E:\\");
  bool reopen = false;
  EXPECT_TRUE(RequestInstallerDataDisc(true, &reopen));
  EXPECT_TRUE(reopen);
  EXPECT_EQ(Headless::Controller::Get().discRequests, std::vector<ByteString>{"GAME_1"});
  reopen = false;
  EXPECT_FALSE(RequestInstallerDataDisc(true, &reopen));
  EXPECT_FALSE(reopen);
  GetSymbols().Clear();
  EXPECT_FALSE(RequestInstallerDataDisc(true, &reopen));
  EXPECT_EQ(Headless::Controller::Get().discRequests.size(), 2u);
}

// Attempt 50 asks for the disc without looking at the clock.
TEST_F(InstallerJobsTest, TheFiftiethAttemptAsksForTheDiscAtOnce) {
  GetSymbols().SetSymbol("Win32_InstallerData", "Game Disc:GAME_1:setup.dat");
  Headless::Controller::Get().machine.discs.push_back({"GAME_1", "D:\\"});
  ReadRetry retry(&FakeClock);
  gNow = 0;
  bool reopen = false;
  for (int i = 0; i < 49; ++i) ASSERT_EQ(retry.Next(InstallerStatus(), true, &reopen), ReadRetry::kRetry);
  // Past the minute and cancelled: any other attempt would stop.
  gNow = 1000;
  Headless::Controller::Get().RequestCancel();
  EXPECT_EQ(retry.Next(InstallerStatus(), true, &reopen), ReadRetry::kRetry);
  EXPECT_EQ(retry.GetAttempts(), 50u);
  EXPECT_EQ(retry.Next(InstallerStatus(), true, &reopen), ReadRetry::kStop);
}

}  // namespace

namespace {

// A file that packs well is judged by its plain size: whole in memory once
// decompressed, it must not slip under the limit by its stored size.
TEST_F(InstallerJobsTest, TheSizeLimitHoldsForTheLargerOfStoredAndPlainSize) {
  const Bytes zeros(100000, 0);
  const Bytes noise = TestSupport::Noise(5, 3000);
  MakeSource({ArchiveBuilder::CompressedFile("zeros", zeros), ArchiveBuilder::PlainFile("plain", "12345"),
              ArchiveBuilder::CompressedFile("noise", noise)});
  const struct {
    const char* name;
    uint32_t limit;
    bool exceeds;
  } cases[] = {
      {"zeros", 99999, true}, {"zeros", 100000, false}, {"plain", 4, true}, {"plain", 5, false},
      {"noise", 2999, true},  {"plain", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.limit);
    HZFile* stored = OpenStored(c.name);
    ASSERT_NE(stored, nullptr);
    if (std::string(c.name) == "zeros") {
      EXPECT_LT(ZFileGetFileCompressedSize(stored), 10000);  // what the stored size alone would say
    }
    EXPECT_EQ(ExceedsJobSizeLimit(stored, c.limit), c.exceeds);
    (void)HZFile::Release(stored);
  }
  EXPECT_EQ(GetJobBufferSize(nullptr), 0u);
}

}  // namespace

#include "FailingAllocator.h"
#include "FaultLoop.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

// Any allocation of a transform may fail: the job then fails with one
// report, or (when the failure was recovered) gives the right bytes; it never
// takes the worker thread down. The steps run here, on the test's thread,
// which is the one the failing allocator watches.
TEST_F(InstallerJobsTest, TransformsSurviveEveryFailedAllocation) {
  MakeCompressingTarget();
  const Bytes plain = TestSupport::TextLike(4, 20000);
  const Bytes ogg = OggBuilder::EncodeTone(1, 11025, 3000);
  MakeSource({ArchiveBuilder::CompressedFile("text", plain)});
  const Bytes wav = Wav(ogg);
  enum Kind { kDecompress, kCompress, kOgg, kPatch };
  for (const Kind kind : {kDecompress, kCompress, kOgg, kPatch}) {
    SCOPED_TRACE(int(kind));
    TestSupport::FailingAllocator allocator;
    bool ok = false;
    Bytes output;
    size_t reports = 0;
    const uint32_t faulted = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          RefPtr<InstallerJob> job;
          HZFile* compressor = nullptr;
          switch (kind) {
            case kDecompress: {
              job = new DecompressJob(0);
              job->SetInput(0, new HZFileJobData(OpenDecoder("text")));
              HZFile* stored = OpenStored("text");
              auto* bytes = new JobBuffer(uint32_t(ZFileGetFileCompressedSize(stored)), nullptr);
              uint32_t done = 0;
              EXPECT_TRUE(ZFileReadFile(stored, bytes->Data(), bytes->Size(), &done));
              (void)HZFile::Release(stored);
              job->SetInput(1, bytes);
              break;
            }
            case kCompress: {
              job = new CompressJob(0);
              EXPECT_EQ(target_.OpenCompressor(uint32_t(plain.size()), 0x200, &compressor).level, 0);
              job->SetInput(0, new HZFileJobData(compressor));
              job->SetInput(1, BufferOf(plain));
              break;
            }
            case kOgg: {
              job = new OggVorbisToWavJob(0);
              job->SetInput(0, BufferOf(ogg));
              break;
            }
            case kPatch: {
              job = new PatchJob(0);
              job->SetInput(0, new JobBuffer());
              job->SetInput(1, BufferOf(PatchBuilder::Chunked(Tessaril::Patch::kTagCopyOgg, ogg, 0, 100, Bytes(), Bytes())));
              job->SetInput(2, new PatchJobParams("sound.ptc"));
              break;
            }
          }
          TestSupport::AllocationPlan plan;
          plan.failAt = n;
          allocator.Arm(plan);
          ok = job->Run();
          allocator.Disarm();
          output.clear();
          if (ok) {
            JobBuffer* out = dynamic_cast<JobBuffer*>(job->GetOutput());
            if (out) output.assign(out->Data(), out->Data() + out->Size());
            if (kind == kCompress && out) output = DecodeStored(out->GetBlockEntry(), output);
          }
          reports = GetInstallerState().GetStatusQueue().Size();
          InstallerStatus drained;
          while (GetInstallerState().GetStatusQueue().TryPop(drained)) {
          }
          SetErrorChain(nullptr);
          return allocator.Failures() > 0;
        },
        [&](const TestSupport::FaultRun& run) {
          if (ok) {
            EXPECT_EQ(output, kind == kOgg || kind == kPatch ? wav : plain);
            EXPECT_EQ(reports, 0u);
          } else {
            EXPECT_TRUE(run.fired);
            EXPECT_EQ(reports, 1u);
          }
        });
    EXPECT_GT(faulted, 0u);
  }
}

}  // namespace

namespace {

// A written file's step of the progress: its range filled, the cursor past
// it, the ranges as they were, its name posted; no weight, no step.
TEST_F(InstallerJobsTest, AWrittenFileMovesTheProgressByItsWeight) {
  GetProgressModel().PushRange(0.0f, 0.5f);  // the phase's range
  GetProgressModel().SetCursor(0.5f);
  Headless::Controller::Get().progress.clear();
  WriteJob::UpdateProgress(0.25f, "Data\\a.bin");
  EXPECT_FLOAT_EQ(GetProgressModel().GetCursor(), 0.75f);
  EXPECT_EQ(GetProgressModel().GetDepth(), 2u);
  EXPECT_NEAR(GetProgressModel().GetLastReported(), 0.375f, 1e-6);  // 0.75 of the phase's half
  ASSERT_FALSE(Headless::Controller::Get().progress.empty());
  EXPECT_EQ(Headless::Controller::Get().progressTexts, std::vector<ByteString>{"{Installing%s}: Data\\a.bin"});
  WriteJob::UpdateProgress(0.0f, "b");
  WriteJob::UpdateProgress(0.1f, "");
  EXPECT_FLOAT_EQ(GetProgressModel().GetCursor(), 0.85f);
  EXPECT_EQ(Headless::Controller::Get().progressTexts.size(), 1u);
  GetProgressModel().PopRange();
}

}  // namespace

namespace {

// Without "Win32_InstallerData" the chunked copies give up as a read job
// does, at the third failed read; the output they opened is closed again.
TEST_F(InstallerJobsTest, ChunkedCopiesGiveUpOnReadsThatKeepFailing) {
  const ZFileReadRetryHooks hooks = {[](uint32_t) {}, [](HZFile*) { return false; }};
  ZFileSetReadRetryHooks(&hooks);
  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  MakeSource({ArchiveBuilder::CompressedFile("big", TestSupport::Pattern(10000, 3))});
  const struct {
    bool copyPatch;
    const char* tag;
    int32_t action;
  } cases[] = {{false, "(PassThroughJob::Execute)", kActionNone}, {true, "(CopyPatchJob::Execute)", kActionFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    target_.Reset();
    GetInstallLog().Clear();
    HZFile* file = nullptr;
    ASSERT_TRUE(ZFileOpenFileEx(source_, "big", nullptr, 0, &file, nullptr, -1));
    RefPtr<InstallerJob> job;
    if (c.copyPatch)
      job = new CopyPatchJob(&target_, "out", 0);
    else
      job = new PassThroughJob(&target_, "out", 0.0f, 0);
    job->SetInput(0, new HZFileJobData(file));
    TestSupport::FaultPlan plan;
    plan.slotMask =
        Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt) | Tessaril::File::SlotBit(Tessaril::File::kSlotRead);
    plan.persistent = true;
    faults.Arm(plan);
    ASSERT_TRUE(Jobs().SubmitJob(job));
    const InstallerStatus status = Drain();
    faults.Disarm();
    Jobs().ResumeAll();
    EXPECT_EQ(status.level, InstallerStatus::kError);
    EXPECT_TRUE(EndsWithText(status.message, c.tag)) << status.message.c_str();
    EXPECT_EQ(status.action.code, c.action);
    EXPECT_EQ(target_.writes, 0);
    ASSERT_EQ(target_.outputs.size(), 1u);
    EXPECT_TRUE(target_.outputs[0].closed);
    EXPECT_FALSE(GetInstallLog().IsEmpty());  // the one logged retry
  }
  ZFileSetReadRetryHooks(nullptr);
}

// The stored bytes of a file as a read through the archive library gives them.
Bytes ReadStoredBytes(HZFile* file) {
  Bytes bytes(size_t(ZFileGetFileCompressedSize(file)));
  uint32_t done = 0;
  if (ZFileSetFilePointer(file, 0, 0) != 0 || !ZFileReadFile(file, bytes.data(), uint32_t(bytes.size()), &done))
    return {};
  bytes.resize(done);
  return bytes;
}

// An in-place read of a local archive hands the decompress job a view of
// the archive mapped whole; where a file layer must see the reads, or the
// archive is on a removable volume, its bytes are read as before. Either
// way the file comes out whole.
TEST_F(InstallerJobsTest, InPlaceReadsViewTheMappedArchiveUnlessItMustBeRead) {
  const Bytes plain = TestSupport::TextLike(5, 300000);
  MakeSource({ArchiveBuilder::CompressedFile("first", TestSupport::Pattern(70000, 3)),
              ArchiveBuilder::CompressedFile("text", plain)});
  struct Case {
    const char* what;
    bool layer;      // a file layer above the system layer
    bool removable;  // the archive's folder is a removable volume's
    bool view;
  };
  const Case cases[] = {
      {"a local archive", false, false, true},
      {"a layer sees the reads", true, false, false},
      {"a removable volume", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseMappedArchives();
    target_.Reset();
    TestSupport::FaultLayer faults;
    if (c.layer) faults.PushOnDefault();
    Headless::Controller::Get().machine.removableRoots.clear();
    if (c.removable) Headless::Controller::Get().machine.removableRoots.push_back(ToWindowsPath(Path("").c_str()));
    HZFile* stored = OpenStored("text");
    const Bytes bytes = ReadStoredBytes(stored);
    ASSERT_FALSE(bytes.empty());
    RefPtr<JobBuffer> view = MapStoredBytes(stored, uint32_t(bytes.size()));
    EXPECT_EQ(view.Get() != nullptr, c.view);
    if (view) {
      EXPECT_TRUE(view->IsView());
      EXPECT_FALSE(view->IsViewDamaged());
      ASSERT_EQ(view->Size(), bytes.size());
      EXPECT_EQ(std::memcmp(view->Data(), bytes.data(), bytes.size()), 0);
    }
    view.Reset();
    JobGraph graph;
    auto* read = new ReadJob(0, true);
    read->SetInput(0, new HZFileJobData(stored));
    auto* decompress = new DecompressJob(0);
    decompress->SetInput(0, new HZFileJobData(OpenDecoder("text")));
    AddWrite(graph, &target_, "out", Add(graph, decompress, Add(graph, read), 1), int32_t(plain.size()));
    ASSERT_TRUE(graph.Submit(&Jobs()));
    const InstallerStatus status = Drain();
    EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
    ASSERT_EQ(target_.outputs.size(), 1u);
    EXPECT_EQ(target_.outputs[0].bytes, plain);
  }
  Headless::Controller::Get().machine.removableRoots.clear();
  ReleaseMappedArchives();
}

// An archive that shrinks under a view: the bytes it still holds decode from
// the view, and the ones it lost are never decoded from what stands in for
// them (POSIX: zeros) but read again, which fails with the media error.
// Windows refuses to shrink a mapped file: there the view stays whole.
TEST_F(InstallerJobsTest, AViewWhoseArchiveShrinksIsReadAgainNotDecoded) {
  const ZFileReadRetryHooks hooks = {[](uint32_t) {}, [](HZFile*) { return false; }};
  ZFileSetReadRetryHooks(&hooks);
  const Bytes first = TestSupport::TextLike(1, 200000);
  const Bytes last = TestSupport::TextLike(2, 200000);
  MakeSource({ArchiveBuilder::CompressedFile("first", first), ArchiveBuilder::CompressedFile("last", last)});
  ReleaseMappedArchives();
  struct Part {
    const char* name;
    const Bytes* plain;
    RefPtr<JobBuffer> view;
  };
  Part parts[] = {{"first", &first, nullptr}, {"last", &last, nullptr}};
  int64_t cut = 0;
  for (Part& part : parts) {
    HZFile* stored = OpenStored(part.name);
    Tessaril::File::FileHandle* storage = nullptr;
    int64_t offset = 0;
    ASSERT_TRUE(ZFileGetStoredBytesLocation(stored, &storage, &offset));
    part.view = MapStoredBytes(stored, uint32_t(ZFileGetFileCompressedSize(stored)));
    ASSERT_TRUE(part.view);
    cut = std::max(cut, offset + 100);  // into the stored bytes of the file stored last
    (void)HZFile::Release(stored);
  }
  // Through the file layer: the scratch folder is in Windows form under Wine.
  const Bytes whole = TestSupport::ReadBytes(Path("source.kvx"), Tessaril::File::kOpenShareRead);
  ASSERT_FALSE(whole.empty());
  // On Windows the archive's own open already keeps writers out.
  Tessaril::File::FileHandle* writer = nullptr;
  const bool opened = Tessaril::File::Open(Path("source.kvx").c_str(),
                                           Tessaril::File::kOpenRead | Tessaril::File::kOpenWrite |
                                               Tessaril::File::kOpenShareRead | Tessaril::File::kOpenShareWrite |
                                               Tessaril::File::kOpenExisting,
                                           &writer);
  const bool shrunk = opened && Tessaril::File::SetFileSize(writer, cut);
  if (opened) (void)Tessaril::File::Close(writer);
  ASSERT_EQ(shrunk, !TESSARIL_OS_WIN32);
  for (Part& part : parts) {
    SCOPED_TRACE(part.name);
    const bool lost = shrunk && part.plain == &last;
    RefPtr<DecompressJob> decompress(new DecompressJob(0));
    decompress->SetInput(0, new HZFileJobData(OpenDecoder(part.name)));
    decompress->SetInput(1, part.view.Get());
    decompress->SetStoredSource(part.name, source_, nullptr);
    part.view.Reset();
    EXPECT_EQ(decompress->Execute(), !lost);
    InstallerStatus status;
    const bool reported = GetInstallerState().GetStatusQueue().TryPop(status);
    EXPECT_EQ(reported, lost);
    if (lost) {
      EXPECT_EQ(status.level, InstallerStatus::kError);
      EXPECT_TRUE(EndsWithText(status.message, "DecompressJob::Execute()")) << status.message.c_str();
    } else {
      auto* output = static_cast<JobBuffer*>(decompress->GetOutput());
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(Bytes(output->Data(), output->Data() + output->Size()), *part.plain);
    }
  }
  // The archive grows back to what it was: the pages that went away came
  // back as zeros in the old mapping, so a new view must come from a mapping
  // made again, with the archive's real bytes.
  if (shrunk) {
    ASSERT_TRUE(TestSupport::WriteBytes(Path("source.kvx"), whole));
  }
  HZFile* stored = OpenStored("last");
  const Bytes bytes = ReadStoredBytes(stored);
  ASSERT_FALSE(bytes.empty());
  RefPtr<JobBuffer> view = MapStoredBytes(stored, uint32_t(bytes.size()));
  (void)HZFile::Release(stored);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->IsViewDamaged());
  ASSERT_EQ(view->Size(), bytes.size());
  EXPECT_EQ(Bytes(view->Data(), view->Data() + view->Size()), bytes);
  view.Reset();
  ReleaseMappedArchives();
  ZFileSetReadRetryHooks(nullptr);
}

}  // namespace

namespace {

// A large buffer's block goes back to the pool with it and serves the next
// buffer of a like size, never one it would waste a third of; a block that a
// resize outgrows is the buffer's to free, and what is kept stays within
// the bound of the bytes in flight.
TEST(JobBufferPoolTest, BlocksOfGoneBuffersServeTheNextOfALikeSize) {
  constexpr uint32_t kGranule = JobBufferPool::kGranule;
  JobBufferPool::ReleaseIdle();
  const uint8_t* first = nullptr;
  {
    RefPtr<JobBuffer> buffer(new JobBuffer(300000, nullptr));
    ASSERT_TRUE(buffer->IsAllocated());
    first = buffer->Data();
  }
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 5u * kGranule);
  {
    RefPtr<JobBuffer> smaller(new JobBuffer(100000, nullptr));  // 2 granules: 5 would waste too much
    EXPECT_NE(smaller->Data(), first);
    RefPtr<JobBuffer> like(new JobBuffer(250000, nullptr));  // 4 granules: the kept 5 serve
    EXPECT_EQ(like->Data(), first);
    EXPECT_EQ(like->Size(), 250000u);
    EXPECT_EQ(JobBufferPool::GetIdleBytes(), 0u);

    like->Data()[249999] = 0x7E;
    ASSERT_TRUE(like->Resize(5 * kGranule));  // within the capacity: the same block
    EXPECT_EQ(like->Data(), first);
    ASSERT_TRUE(like->Resize(6 * kGranule));  // beyond it: a heap block, the kept one freed
    EXPECT_NE(like->Data(), first);
    EXPECT_EQ(like->Data()[249999], 0x7E);
    RefPtr<JobBuffer> tiny(new JobBuffer(1000, nullptr));  // from the heap as it is
  }
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 2u * kGranule);  // only the smaller one's

  {
    std::vector<RefPtr<JobBuffer>> large;
    for (int i = 0; i < 5; ++i) large.emplace_back(new JobBuffer(960 * kGranule, nullptr));
  }
  EXPECT_LE(JobBufferPool::GetIdleBytes(), JobBufferPool::kKeptBound);
  EXPECT_GE(JobBufferPool::GetIdleBytes(), 4u * 960 * kGranule);
  JobBufferPool::ReleaseIdle();
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 0u);
}

// The block a thread gave last serves its next request first, then the one
// before it; blocks given on many threads all count towards the bound, which
// holds however the threads give, and ReleaseIdle frees every one of them.
TEST(JobBufferPoolTest, TheBlockGivenLastServesFirstAndEveryThreadsBlocksAreBoundAndReleased) {
  constexpr uint32_t kGranule = JobBufferPool::kGranule;
  JobBufferPool::ReleaseIdle();
  uint32_t capacity = 0;
  uint8_t* older = JobBufferPool::Take(5 * kGranule, &capacity);
  uint8_t* newer = JobBufferPool::Take(5 * kGranule, &capacity);
  ASSERT_TRUE(older && newer);
  JobBufferPool::Give(older, 5 * kGranule);
  JobBufferPool::Give(newer, 5 * kGranule);
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 10u * kGranule);
  EXPECT_EQ(JobBufferPool::Take(4 * kGranule, &capacity), newer);
  EXPECT_EQ(JobBufferPool::Take(4 * kGranule, &capacity), older);
  EXPECT_EQ(capacity, 5u * kGranule);
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 0u);
  JobBufferPool::Give(older, 5 * kGranule);
  JobBufferPool::Give(newer, 5 * kGranule);

  // The thread's own block of 24 granules (1.5 MiB) serves a request of a
  // like size, and a brief one (given back soon) down to 1 MiB smaller.
  struct Case {
    uint32_t granules;
    bool brief;
    bool served;
  };
  const Case cases[] = {{16, false, true}, {15, false, false}, {15, true, true},
                        {8, true, true},   {7, true, false},   {25, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.granules << " granules, brief " << c.brief);
    JobBufferPool::ReleaseIdle();
    uint8_t* own = JobBufferPool::Take(24 * kGranule, &capacity);
    ASSERT_TRUE(own);
    JobBufferPool::Give(own, capacity);
    uint8_t* got = JobBufferPool::Take(c.granules * kGranule - 1000, &capacity, c.brief);
    ASSERT_TRUE(got);
    EXPECT_EQ(got == own, c.served);
    EXPECT_EQ(capacity, c.served ? 24 * kGranule : c.granules * kGranule);
    JobBufferPool::Give(got, capacity);
  }
  JobBufferPool::ReleaseIdle();

  // Each thread gives three blocks of 24 MiB: 16 threads give 1.5 GiB, far
  // beyond what may be kept; a thread's later blocks push its earlier ones
  // out of its slot, where the bound may refuse them.
  constexpr uint32_t kLarge = 384 * kGranule;
  std::atomic<int> refused{0};
  {
    std::vector<TestSupport::TestThread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&refused] {
        for (int i = 0; i < 3; ++i) {
          uint32_t got = 0;
          uint8_t* block = JobBufferPool::Take(kLarge, &got);
          if (!block) {
            ++refused;
            continue;
          }
          block[got - 1] = 1;
          JobBufferPool::Give(block, got);
          EXPECT_LE(JobBufferPool::GetIdleBytes(), JobBufferPool::kKeptBound);
        }
      });
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(JobBufferPool::GetIdleBytes(), JobBufferPool::kKeptBound);
  EXPECT_GE(JobBufferPool::GetIdleBytes(), JobBufferPool::kKeptBound - kLarge);
  JobBufferPool::ReleaseIdle();
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 0u);
}

// A record whose bytes already stand in the output file gives its block
// back at once, for the thread's next file, and keeps their size for the
// write job; a record not filled, or a view, keeps its bytes.
TEST(JobBufferPoolTest, AFilledRecordGivesItsBlockBackAndKeepsItsSize) {
  JobBufferPool::ReleaseIdle();
  RefPtr<JobBuffer> filled(new JobBuffer(300000, nullptr));
  ASSERT_TRUE(filled->IsAllocated());
  const uint8_t* block = filled->Data();
  filled->SetFilled(true, false);
  filled->GiveUpFilledBytes();
  EXPECT_EQ(filled->Size(), 300000u);
  EXPECT_TRUE(filled->IsFilled());
  EXPECT_EQ(filled->Data(), nullptr);
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 5u * JobBufferPool::kGranule);
  filled->GiveUpFilledBytes();  // once only: the block is not given twice
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 5u * JobBufferPool::kGranule);
  RefPtr<JobBuffer> next(new JobBuffer(100000, JobBuffer::kBrief));  // the next file's, held as briefly
  EXPECT_EQ(next->Data(), block);
  EXPECT_EQ(next->Size(), 100000u);
  filled = nullptr;  // gives nothing more back
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 0u);

  RefPtr<JobBuffer> unfilled(new JobBuffer(70000, nullptr));
  unfilled->Data()[69999] = 0x5A;
  unfilled->GiveUpFilledBytes();
  ASSERT_NE(unfilled->Data(), nullptr);
  EXPECT_EQ(unfilled->Data()[69999], 0x5A);
  EXPECT_EQ(unfilled->Size(), 70000u);
  RefPtr<JobBuffer> heapBuffer(new JobBuffer(1000, nullptr));  // a heap buffer, not pooled
  heapBuffer->SetFilled(true, true);
  heapBuffer->GiveUpFilledBytes();
  EXPECT_EQ(heapBuffer->Size(), 1000u);
  EXPECT_TRUE(heapBuffer->IsFilledFlushed());
  EXPECT_EQ(JobBufferPool::GetIdleBytes(), 0u);
  next = nullptr;
  unfilled = nullptr;
  JobBufferPool::ReleaseIdle();
}

}  // namespace
