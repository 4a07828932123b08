// The repack operation: its attributes, its validation and its estimate, and
// how its graph builders route a file (block pipeline or one chunked job).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "ArchiveBuilder.h"
#include "Engine/ConflictManager.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallJobGraphs.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/Repack.h"
#include "Engine/RepackTargets.h"
#include "Engine/SymbolTable.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "InstallHarness.h"
#include "PatchBuilder.h"
#include "Tessaril/Patch.h"
#include "TestBytes.h"

#if !TESSARIL_OS_WIN32
#include <fcntl.h>

#include "File_MacOSX.h"
#endif

namespace {

std::unique_ptr<Repack> Parse(std::vector<const char*> attributes, InstallerStatus* status = nullptr) {
  attributes.push_back(nullptr);
  std::unique_ptr<FileOperation> op;
  InstallerStatus parsed = Repack::Create(op, attributes.data());
  if (status) *status = parsed;
  return std::unique_ptr<Repack>(static_cast<Repack*>(op.release()));
}

// Receives what the jobs write; keeps it.
class KeepingTarget : public RepackTarget {
 public:
  TargetOpenResult Open(const char*, const char*, uint32_t, const char*, uint32_t) override {
    ++opens;
    return {};
  }
  InstallerStatus Write(HZFile*, const void* data, uint32_t size, int64_t) override {
    bytes.append(static_cast<const char*>(data), size);
    return InstallerStatus();
  }
  InstallerStatus Close(HZFile*) override { return InstallerStatus(); }
  InstallerStatus DiscardFile(HZFile*) override { return InstallerStatus(); }
  std::string bytes;
  int opens = 0;
};

TEST(RepackTest, AttributesSetInputsChannelsDigestsAndSize) {
  GetSymbols().Clear();
  InstallerStatus status;
  auto op = Parse({"input1", "b.bin", "input3_channel2", "c.bin", "md5_input0", "00112233445566778899aabbccddeeff",
                   "md5_input1", "00112233445566778899AABBCCDDEEFF", "size", "1000?", "to", "out.bin"},
                  &status);
  EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
  EXPECT_EQ(op->GetInputPath(1), "b.bin");
  EXPECT_EQ(op->GetInputChannel(1), 1);
  EXPECT_EQ(op->GetInputPath(3), "c.bin");
  EXPECT_EQ(op->GetInputChannel(3), 2);
  EXPECT_EQ(op->GetInputPath(0), "");
  EXPECT_EQ(op->GetInputPath(7), "");
  // A later input set after the first two keeps them; without one, the later
  // inputs read as unused, also through the converters' view.
  auto later =
      Parse({"from", "a.bin", "input1", "b.bin", "input7_channel3", "h.bin", "input2_channel0", "c.bin"}, &status);
  EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
  const char* const laterPaths[] = {"a.bin", "b.bin", "c.bin", "", "", "", "", "h.bin"};
  for (int32_t i = 0; i < kRepackInputCount; ++i) EXPECT_EQ(later->GetInputPath(i), laterPaths[i]) << i;
  auto single = Parse({"from", "a.bin", "input1", "b.bin"}, &status);
  for (int32_t i = 2; i < kRepackInputCount; ++i) EXPECT_EQ(single->GetInputPath(i), "") << i;
  const ByteString two[] = {"a.bin", "b.bin"};
  const RepackInputs view{two, nullptr, nullptr, 2};
  EXPECT_EQ(view.Path(1), "b.bin");
  EXPECT_EQ(view.Path(2), "");
  EXPECT_EQ(view.Path(kRepackInputCount - 1), "");
  EXPECT_EQ(std::memcmp(op->GetDigest(0), op->GetDigest(1), 16), 0);
  EXPECT_EQ(op->GetDigest(0)[15], 0xff);
  EXPECT_EQ(op->GetSize(), 1000);
  EXPECT_TRUE(op->IsApproximateSize());

  auto twice = Parse({"type", "raw", "type", "ogg"}, &status);
  EXPECT_EQ(status.message, "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
  auto unknown = Parse({"type", "zip"}, &status);
  EXPECT_EQ(status.message, "Unrecognized attribute \"zip\". (AttributeParser::Parse)");
}

// Values without a brace skip the expansion; with and without, paths and
// names must read as the symbol table expands them.
TEST(RepackTest, ValuesExpandTheirSymbols) {
  GetSymbols().Clear();
  GetSymbols().DefineSymbol("Dir", "Data");
  GetSymbols().DefineSymbol("Empty", "");
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"plain/file.bin", "plain/file.bin"},
      {"", ""},
      {"{Dir}/a.bin", "Data/a.bin"},
      {"a/{Dir}", "a/Data"},
      {"{Dir}{Empty}{Dir}", "DataData"},
      {"{Nope}/a", "{Nope}/a"},
      {"{{Dir}", "{{Dir}"},
      {"{Dir}}", "Data}"},
      {"}{Dir", "}{Dir"},
      {"a{", "a{"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto op = Parse({"input0", c.value, "to", c.value});
    EXPECT_EQ(op->GetInputPath(0), c.expected) << c.value;
    EXPECT_EQ(op->GetOutputName(), c.expected) << c.value;
    EXPECT_EQ(GetSymbols().Expand(c.value), c.expected) << c.value;
  }
  GetSymbols().Clear();
}

TEST(RepackTest, ValidationCountsInputsZeroAndOne) {
  struct Case {
    std::vector<const char*> attributes;
    int32_t level;
    const char* message;
  };
  const Case cases[] = {
      {{"type", "patch", "input0", "a.bin", "size", "1"},
       InstallerStatus::kError,
       "Converter for \"a.bin\" cannot take 1 input(s). (Repack::Validate)"},
      {{"type", "emptyfile", "from", "a.bin", "size", "1"},
       InstallerStatus::kError,
       "Converter for \"a.bin\" cannot take 1 input(s). (Repack::Validate)"},
      // input1 alone is one input: raw takes it.
      {{"input1", "b.bin", "size", "1"}, InstallerStatus::kSuccess, ""},
      {{"from", "Data/a.bin"}, InstallerStatus::kWarning, "No size was given for \"Data\\a.bin\". (Repack::Validate)"},
      {{"type", "patch", "from", "a", "input1", "p", "size", "5"}, InstallerStatus::kSuccess, ""},
  };
  for (const Case& c : cases) {
    auto op = Parse(c.attributes);
    const InstallerStatus status = op->Validate();
    EXPECT_EQ(status.level, c.level) << c.message;
    EXPECT_EQ(status.message, c.message);
  }
  auto named = Parse({"from", "a.bin", "size", "1"});
  EXPECT_EQ(named->Validate().level, InstallerStatus::kSuccess);
  EXPECT_EQ(named->GetOutputName(), "a.bin");
}

TEST(RepackTest, EstimateUsesTheFactorsOfTargetAndConverterIn64Bits) {
  auto target = KVXTarget::Create("unused.kvx", 0, ConflictResolution(), nullptr, "");
  GetInstallerState().SetRepackTarget(target.get());
  auto ogg = Parse({"type", "ogg", "from", "a.ogg", "size", "100"});
  ASSERT_FALSE(ogg->Validate().IsFatal());
  ASSERT_EQ(ogg->CalculateDiskSpaceAndInstallDuration().level, InstallerStatus::kSuccess);
  EXPECT_EQ(ogg->GetDiskSize(), 95u);
  EXPECT_FLOAT_EQ(ogg->GetDurationWeight(), 10800.0f);

  auto unsized = Parse({"from", "a.bin"});
  ASSERT_FALSE(unsized->Validate().IsFatal());
  ASSERT_EQ(unsized->CalculateDiskSpaceAndInstallDuration().level, InstallerStatus::kSuccess);
  EXPECT_EQ(unsized->GetDiskSize(), 1u);
  EXPECT_FLOAT_EQ(unsized->GetDurationWeight(), 1.0f);

  // A file of 5 GiB keeps its size: nothing is cut to 32 bits.
  auto huge = Parse({"from", "a.bin", "size", "5368709120"});
  ASSERT_FALSE(huge->Validate().IsFatal());
  ASSERT_EQ(huge->CalculateDiskSpaceAndInstallDuration().level, InstallerStatus::kSuccess);
  EXPECT_EQ(huge->GetDiskSize(), 2684354560u);
  GetInstallerState().SetRepackTarget(nullptr);

  auto none = Parse({"from", "a.bin", "size", "1"});
  ASSERT_FALSE(none->Validate().IsFatal());
  EXPECT_EQ(none->Execute().message, "Repack target was unspecified. (Repack::Execute)");
}

using GraphBuilderForTest = InstallerStatus (*)(HZArchive, uint32_t, InstallerJobController&, const RepackInputs&,
                                                const RepackOutput&, const RepackSettings&);

class RepackGraphTest : public testing::Test {
 protected:
  void SetUp() override {
    bool created = false;
    folder_ = TestSupport::MakeScratchFolder("RepackGraphTest", &created);
    ASSERT_TRUE(created);
    ArchiveBuilder::Recipe recipe;
    recipe.files.push_back(ArchiveBuilder::PlainFile("stored1000", std::string(1000, 's')));
    recipe.files.push_back(ArchiveBuilder::PlainFile("stored1001", std::string(1001, 't')));
    // 6000 plain bytes stored in a few dozen.
    recipe.files.push_back(ArchiveBuilder::CompressedFile("packed6000", std::vector<uint8_t>(6000, 0)));
    text_ = TestSupport::TextLike(3, 5000);
    recipe.files.push_back(ArchiveBuilder::CompressedFile("text5000", text_));
    // A patch that makes its file from nothing.
    made_ = TestSupport::TextLike(7, 3000);
    const std::vector<uint8_t> none;
    recipe.files.push_back(ArchiveBuilder::CompressedFile(
        "new.ptch", PatchBuilder::Chunked(Tessaril::Patch::kTagBSDiff, PatchBuilder::Raw(PatchBuilder::Diff(none, made_)),
                                          0, uint32_t(made_.size()), none, made_)));
    ASSERT_TRUE(ArchiveBuilder::Write(folder_ + "/source.kvx", recipe));
    ASSERT_TRUE(ZFileOpenArchive((folder_ + "/source.kvx").c_str(), 0, 0, &archive_));
    ASSERT_TRUE(GetInstallerState().GetJobController().Initialize());
    // These tests read the queues of graphs the controller has not pumped.
    GetInstallerState().GetJobController().SetDispatchOnSubmit(false);
  }
  void TearDown() override {
    GetInstallerState().GetJobController().SetDispatchOnSubmit(true);
    (void)ZFileCloseArchive(archive_);
    GetInstallerState().SetJobSizeLimit(InstallerState::kDefaultJobSizeLimit);
    Headless::Controller::Get().Reset();
    (void)Tessaril::File::RemoveDirectoryTree(folder_.c_str(), true);
  }

  // Builds one graph for input 0 into target, runs it and returns the status.
  InstallerStatus BuildAndRun(GraphBuilderForTest builder, const char* input, RepackTarget& target) {
    const ByteString paths[kRepackInputCount] = {input};
    const int32_t channels[kRepackInputCount] = {};
    const uint8_t digests[kRepackInputCount][16] = {};
    RepackOutput output;
    output.target = &target;
    output.name = "out";
    InstallerStatus status = builder(archive_, 1, GetInstallerState().GetJobController(),
                                     RepackInputs{paths, channels, digests}, output, RepackSettings());
    status.Merge(WaitForJobs(false));
    return status;
  }

  // Plans `names` for `target` in the folder `root` (the target path) in a
  // new pass and makes their placeholders.
  void PlanFiles(const std::string& root, FileTarget& target, const std::vector<const char*>& names) {
    ConflictManager& conflicts = GetConflictManager();
    conflicts.Clear();
    GetInstallerState().SetPath(InstallerState::kTargetPath, ToWindowsPath(root.c_str()) + "\\");
    GetInstallerState().AdvancePass();
    for (const char* name : names) ASSERT_EQ(target.ConflictCheck(name).level, 0);
    StatusList results;
    conflicts.CreateAllPasses(results);
    ASSERT_TRUE(results.empty());
  }

  // Queues the graph that installs `input` into `target` as `name`; with
  // `looked`, given the archive entry as the converter's lookup gives it.
  InstallerStatus BuildFileGraph(const char* input, RepackTarget& target, const char* name, bool looked = false) {
    const ByteString paths[kRepackInputCount] = {input};
    const int32_t channels[kRepackInputCount] = {};
    const uint8_t digests[kRepackInputCount][16] = {};
    RepackOutput output;
    output.target = &target;
    output.name = name;
    RepackSettings settings;
    ZFileBlockRecord record;
    if (looked && ZFileQueryBlockEntry(archive_, input, nullptr, 0, nullptr, &record))
      settings.input0 = InputEntry{true, record.storedSize, record.fileSize, record.flags};
    EXPECT_EQ(settings.input0.inTables, looked);
    return BuildPassthroughGraph(archive_, 1, GetInstallerState().GetJobController(),
                                 RepackInputs{paths, channels, digests}, output, settings);
  }

  std::string folder_;
  HZArchive archive_;
  std::vector<uint8_t> made_;
  std::vector<uint8_t> text_;  // "text5000"'s plain bytes
};

// Which pool receives the first ready job tells the route: the read job of
// the block pipeline goes to the read pool, the pass-through job to the
// write pool. Nothing runs before the controller is pumped.
TEST_F(RepackGraphTest, RawRoutingLooksAtTheLargerOfStoredAndPlainSize) {
  struct Case {
    const char* name;
    uint32_t limit;
    bool chunked;
    size_t size;
  };
  const Case cases[] = {
      {"stored1000", 1000, false, 1000}, {"stored1001", 1000, true, 1001}, {"stored1000", 0, true, 1000},
      {"packed6000", 4000, true, 6000},  {"packed6000", 6000, false, 6000},
  };
  InstallerJobController& jobs = GetInstallerState().GetJobController();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " under " + std::to_string(c.limit));
    GetInstallerState().SetJobSizeLimit(c.limit);
    KeepingTarget target;
    const ByteString paths[kRepackInputCount] = {c.name};
    const int32_t channels[kRepackInputCount] = {};
    const uint8_t digests[kRepackInputCount][16] = {};
    const RepackInputs inputs{paths, channels, digests};
    RepackOutput output;
    output.target = &target;
    output.name = "out";
    RepackSettings settings;
    const InstallerStatus status = BuildPassthroughGraph(archive_, 1, jobs, inputs, output, settings);
    ASSERT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
    EXPECT_EQ(jobs.GetPendingCount(jobs.GetWritePool()), c.chunked ? 1 : 0);
    EXPECT_EQ(jobs.GetPendingCount(jobs.GetReadPool()), c.chunked ? 0 : 1);
    EXPECT_EQ(GetBytesInFlight(), c.chunked ? 0u : c.size);
    const InstallerStatus waited = WaitForJobs(false);
    EXPECT_EQ(waited.level, InstallerStatus::kSuccess) << waited.message.c_str();
    EXPECT_EQ(target.bytes.size(), c.size);
    EXPECT_EQ(GetBytesInFlight(), 0u);
  }
}

TEST_F(RepackGraphTest, APatchWithoutPatchInputsQueuesNothing) {
  InstallerJobController& jobs = GetInstallerState().GetJobController();
  KeepingTarget target;
  const ByteString paths[kRepackInputCount] = {"stored1000"};
  const int32_t channels[kRepackInputCount] = {};
  const uint8_t digests[kRepackInputCount][16] = {};
  RepackOutput output;
  output.target = &target;
  const InstallerStatus status =
      BuildPatchGraph(archive_, 1, jobs, RepackInputs{paths, channels, digests}, output, RepackSettings());
  EXPECT_EQ(status.level, InstallerStatus::kSuccess);
  EXPECT_EQ(jobs.GetPendingCount(jobs.GetReadPool()), 0);
  EXPECT_EQ(target.opens, 0);
}

// A copy between archives into a plain target is a plain copy, and the
// target's answer that it has no archive is not reported.
TEST_F(RepackGraphTest, ArchiveCopyIntoAPlainTargetIsAPlainCopy) {
  KeepingTarget target;
  const InstallerStatus status = BuildAndRun(&BuildKavexCopyGraph, "packed6000", target);
  EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
  EXPECT_EQ(target.bytes, std::string(6000, '\0'));
}

TEST_F(RepackGraphTest, CopyPatchAppliesThePatchToNothing) {
  KeepingTarget target;
  const InstallerStatus status = BuildAndRun(&BuildCopyPatchGraph, "new.ptch", target);
  EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
  EXPECT_EQ(target.bytes, std::string(made_.begin(), made_.end()));
}

// A cancelled graph lets go of its bytes too: the count never leaks.
TEST_F(RepackGraphTest, CancelledGraphsLeaveNoBytesInFlight) {
  InstallerJobController& jobs = GetInstallerState().GetJobController();
  KeepingTarget target;
  const ByteString paths[kRepackInputCount] = {"packed6000"};
  const int32_t channels[kRepackInputCount] = {};
  const uint8_t digests[kRepackInputCount][16] = {};
  RepackOutput output;
  output.target = &target;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(BuildPassthroughGraph(archive_, 1, jobs, RepackInputs{paths, channels, digests}, output,
                                    RepackSettings())
                  .level,
              InstallerStatus::kSuccess);
  EXPECT_EQ(GetBytesInFlight(), 18000u);
  WaitForJobsAndClearStatusQueue();
  EXPECT_EQ(GetBytesInFlight(), 0u);
  EXPECT_EQ(target.bytes.size(), 0u);
  ASSERT_TRUE(jobs.Initialize());  // resumes the cancelled pools
}

// Chains cancelled before they ran (a failure or a cancel stopped the
// pools) withdraw their files: their placeholders go, and the commit leaves
// the files that stood there; a chain that wrote its file keeps it. Both
// routes: the block pipeline and the chunked pass-through job.
TEST_F(RepackGraphTest, CancelledChainsWithdrawTheirFiles) {
  using namespace TestSupport;
  const std::string root = folder_ + "/tree";
  ASSERT_TRUE(Tessaril::File::CreateDirectory(root.c_str(), false));
  ASSERT_TRUE(BuildTree(root, {{"written", false, "old written"},
                               {"chained", false, "old chained"},
                               {"chunked", false, "old chunked"}}));
  InstallerState& state = GetInstallerState();
  ConflictManager& conflicts = GetConflictManager();
  state.SetJobSizeLimit(1000);
  FileTarget target(ConflictResolution::SharedReplace(), nullptr);
  ASSERT_NO_FATAL_FAILURE(PlanFiles(root, target, {"written", "chained", "chunked"}));
  StatusList results;

  InstallerJobController& jobs = state.GetJobController();
  auto build = [&](const char* input, const char* name) { return BuildFileGraph(input, target, name); };
  ASSERT_EQ(build("stored1000", "written").level, 0);
  ASSERT_EQ(WaitForJobs(false).level, 0);
  ASSERT_EQ(build("stored1000", "chained").level, 0);
  ASSERT_EQ(build("stored1001", "chunked").level, 0);
  WaitForJobsAndClearStatusQueue();  // nothing ran: the controller was never pumped
  const ByteString base = state.GetPath(InstallerState::kTargetPath);
  EXPECT_TRUE(conflicts.HasCreatedFile(1, base + "written"));
  EXPECT_FALSE(conflicts.HasCreatedFile(1, base + "chained"));
  EXPECT_FALSE(conflicts.HasCreatedFile(1, base + "chunked"));

  ASSERT_TRUE(conflicts.ResolveConflicts(results));
  std::string bytes;
  EXPECT_TRUE(ReadTreeFile(root + "/written", &bytes));
  EXPECT_EQ(bytes, std::string(1000, 's'));
  EXPECT_TRUE(ReadTreeFile(root + "/chained", &bytes));
  EXPECT_EQ(bytes, "old chained");
  EXPECT_TRUE(ReadTreeFile(root + "/chunked", &bytes));
  EXPECT_EQ(bytes, "old chunked");
  conflicts.Clear();
  state.Reset();
  ASSERT_TRUE(jobs.Initialize());  // resumes the cancelled pools
}

#if !TESSARIL_OS_WIN32
// The system calls the test watches: writable opens under a folder, and a
// fill that the disk cuts short.
std::string g_watched;            // the folder whose writable opens count
std::atomic<int> g_writableOpens{0};
std::atomic<int> g_shortWrites{0};  // pwrites still to cut to 100 bytes and a full disk

int CountingOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) != O_RDONLY && std::strncmp(path, g_watched.c_str(), g_watched.size()) == 0)
    ++g_writableOpens;
  return ::open(path, flags, mode);
}

ssize_t ShortPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  const int step = g_shortWrites.fetch_sub(1);
  if (step == 2) return ::pwrite(fd, buffer, std::min<size_t>(count, 100), offset);
  if (step == 1) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, buffer, count, offset);
}

// The syncs of the files (the Darwin file controls refused, as off Darwin,
// so every sync is an fsync), the first g_failedSyncs of them failing.
std::atomic<int> g_syncs{0};
std::atomic<int> g_failedSyncs{0};
int FileControlRefused(int, int, intptr_t) {
  errno = ENOTSUP;
  return -1;
}
int CountingFsync(int fd) {
  ++g_syncs;
  if (g_failedSyncs.fetch_sub(1) > 0) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// A file the decompress job filled is complete: the write job counts it
// and does not open it again (one writable open, the fill's), and the fill
// flushed it, so the commit does not. A fill the disk cut short, or whose
// flush failed, leaves the file to the write job, which rewrites it whole,
// and to the commit's flush. (A system without a flush of whole volumes.)
TEST_F(RepackGraphTest, AFilledFileIsCountedWithoutReopeningAndAShortFillIsRewritten) {
  const std::string root = folder_ + "/tree";
  ASSERT_TRUE(Tessaril::File::CreateDirectory(root.c_str(), false));
  FileTarget target(ConflictResolution::SharedReplace(), nullptr);
  ASSERT_NO_FATAL_FAILURE(PlanFiles(root, target, {"whole", "short", "unflushed"}));
  g_watched = root + "/";
  System_File::PosixCalls().open = CountingOpen;
  System_File::PosixCalls().pwrite = ShortPwrite;
  System_File::PosixCalls().fileControl = FileControlRefused;
  System_File::PosixCalls().fsync = CountingFsync;
  System_File::PosixCalls().syncfs = nullptr;
  struct Case {
    const char* name;
    int shortWrites;
    int failedSyncs;
    int opens;
    int syncs;  // the fill's
  };
  for (const Case& c : {Case{"whole", 0, 0, 1, 1}, Case{"short", 2, 0, 2, 0}, Case{"unflushed", 0, 1, 2, 1}}) {
    SCOPED_TRACE(c.name);
    g_writableOpens = 0;
    g_shortWrites = c.shortWrites;
    g_syncs = 0;
    g_failedSyncs = c.failedSyncs;
    const uint64_t before = GetInstallerState().GetBytesWritten();
    ASSERT_EQ(BuildFileGraph("text5000", target, c.name).level, 0);
    const InstallerStatus status = WaitForJobs(false);
    EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
    EXPECT_EQ(g_writableOpens.load(), c.opens);
    EXPECT_EQ(g_syncs.load(), c.syncs);
    EXPECT_EQ(GetInstallerState().GetBytesWritten() - before, 8192u);
    EXPECT_TRUE(GetConflictManager().HasCreatedFile(GetInstallerState().GetPass(),
                                                    GetInstallerState().GetPath(InstallerState::kTargetPath) + c.name));
  }
  g_syncs = 0;
  g_failedSyncs = 0;
  StatusList results;
  ASSERT_TRUE(GetConflictManager().ResolveConflicts(results));
  EXPECT_EQ(g_syncs.load(), 2);  // "short" and "unflushed"
  System_File::ResetPosixCalls();
  for (const char* name : {"whole", "short", "unflushed"}) {
    std::string bytes;
    EXPECT_TRUE(TestSupport::ReadTreeFile(root + "/" + name, &bytes)) << name;
    EXPECT_EQ(bytes, std::string(text_.begin(), text_.end())) << name;
  }
  TestSupport::ResetEngineGlobals();
}

// Where the system flushes whole volumes, a fill does not flush its file:
// it starts the file's write-back, and the commit's one flush of the volume
// makes it durable with the others; no file is synced by itself.
std::atomic<int> g_volumeSyncs{0};
std::atomic<int> g_writeBacks{0};
int CountingSyncfs(int fd) {
  ++g_volumeSyncs;
  return ::syncfs(fd);
}
int CountingWriteBack(int) {
  ++g_writeBacks;
  return 0;
}

TEST_F(RepackGraphTest, WhereVolumesAreFlushedAFillOnlyStartsItsWriteBack) {
  const std::string root = folder_ + "/tree";
  ASSERT_TRUE(Tessaril::File::CreateDirectory(root.c_str(), false));
  FileTarget target(ConflictResolution::SharedReplace(), nullptr);
  ASSERT_NO_FATAL_FAILURE(PlanFiles(root, target, {"first", "second"}));
  g_watched = root + "/";
  g_writableOpens = 0;
  g_syncs = 0;
  g_failedSyncs = 0;
  g_volumeSyncs = 0;
  g_writeBacks = 0;
  System_File::PosixCalls().open = CountingOpen;
  System_File::PosixCalls().fileControl = FileControlRefused;
  System_File::PosixCalls().fsync = CountingFsync;
  System_File::PosixCalls().syncfs = CountingSyncfs;
  System_File::PosixCalls().startWriteBack = CountingWriteBack;
  for (const char* name : {"first", "second"}) {
    ASSERT_EQ(BuildFileGraph("text5000", target, name).level, 0);
    const InstallerStatus status = WaitForJobs(false);
    EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
  }
  EXPECT_EQ(g_writableOpens.load(), 2);  // the fills
  EXPECT_EQ(g_writeBacks.load(), 2);
  StatusList results;
  ASSERT_TRUE(GetConflictManager().ResolveConflicts(results));
  EXPECT_EQ(g_syncs.load(), 0);
  EXPECT_EQ(g_volumeSyncs.load(), 1);
  System_File::ResetPosixCalls();
  for (const char* name : {"first", "second"}) {
    std::string bytes;
    EXPECT_TRUE(TestSupport::ReadTreeFile(root + "/" + name, &bytes)) << name;
    EXPECT_EQ(bytes, std::string(text_.begin(), text_.end())) << name;
  }
  TestSupport::ResetEngineGlobals();
}

// The file whose writes fail: the fd of the open of g_failingPath.
std::string g_failingPath;
std::atomic<int> g_failingFd{-1};

int RememberingOpen(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags, mode);
  // A number given out again: the failing file was closed.
  if (fd >= 0) {
    if (g_failingPath == path)
      g_failingFd = fd;
    else if (fd == g_failingFd.load())
      g_failingFd = -1;
  }
  return fd;
}

ssize_t FailingPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (fd == g_failingFd.load()) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buffer, count, offset);
}

// The placeholder a fill may write, found below the target folder's key, is
// the one the lookup of the whole path finds: for names of any case,
// separators and dots, and long ones. A file of two writers, a folder or a
// file not planned has none; a new target path is keyed anew, and one that
// lacks its trailing separator joins the name as it is.
TEST_F(RepackGraphTest, AFillGoesOnlyIntoTheSingleWritersPlaceholder) {
  InstallerState& state = GetInstallerState();
  ConflictManager& conflicts = GetConflictManager();
  FileTarget target(ConflictResolution::SharedReplace(), nullptr);
  const std::string longName = "Deep\\" + std::string(80, 'd') + "/" + std::string(80, 'f') + ".bin";
  const struct {
    std::string name;
    bool fillable;
  } kQueries[] = {
      {"plain", true},        {"PLAIN", true},         {"Sub\\Case.TXT", true}, {"sub/case.txt", true},
      {"Sub\\..\\plain", true}, {".\\plain", true},      {"Sub//Other", true},    {longName, true},
      {"twice", false},       {"Sub", false},          {"missing", false},      {"..\\plain", false},
  };
  for (const char* tree : {"one", "two"}) {
    SCOPED_TRACE(tree);
    const std::string root = folder_ + "/" + tree;
    ASSERT_TRUE(Tessaril::File::CreateDirectory(root.c_str(), false));
    ASSERT_NO_FATAL_FAILURE(
        PlanFiles(root, target, {"plain", "Sub\\Case.TXT", "Sub/Other", "twice", "twice", longName.c_str()}));
    const ByteString base = state.GetPath(InstallerState::kTargetPath);
    for (const auto& q : kQueries) {
      ByteString disk;
      const ByteString expected = conflicts.HasSingleWriter(state.GetPass(), base + q.name.c_str(), &disk)
                                      ? ToWindowsPath(disk)
                                      : ByteString();
      EXPECT_EQ(target.GetFillablePath(q.name.c_str()), expected) << q.name;
      EXPECT_EQ(!expected.empty(), q.fillable) << q.name;
      EXPECT_EQ(expected.find(ToWindowsPath(root.c_str())), expected.empty() ? ByteString::npos : 0u) << q.name;
    }
    // "Sub" and "Other" make another file's name, not "Sub\Other".
    state.SetPath(InstallerState::kTargetPath, ToWindowsPath((root + "/Sub").c_str()));
    EXPECT_EQ(target.GetFillablePath("Other"), "");
  }
}

// A file target whose job errors go to the install log.
class TolerantFileTarget : public FileTarget {
 public:
  TolerantFileTarget() : FileTarget(ConflictResolution::SharedReplace(), nullptr) {}
  bool LogsJobErrors() override { return true; }
};

// Small files are held in one batch until the wait, opened by the install
// thread or (their entry known from the lookup) by the batch itself; a file
// of the batch whose fill and whose write both fail reports its own error
// (or, from a target that tolerates it, a log line), withdraws its own
// output, and the other files of the batch are written and committed.
TEST_F(RepackGraphTest, AFileThatFailsInABatchWithdrawsOnlyItself) {
  InstallerState& state = GetInstallerState();
  ConflictManager& conflicts = GetConflictManager();
  InstallerJobController& jobs = state.GetJobController();
  for (const int run : {0, 1, 2, 3}) {
    const bool tolerated = run & 1;
    const bool looked = run & 2;
    SCOPED_TRACE(std::string(tolerated ? "tolerated" : "an error") + (looked ? ", unopened" : ", opened"));
    const std::string root = folder_ + "/run" + std::to_string(run);
    ASSERT_TRUE(Tessaril::File::CreateDirectory(root.c_str(), false));
    ASSERT_TRUE(TestSupport::BuildTree(root, {{"first", false, "old first"},
                                               {"failing", false, "old failing"},
                                               {"last", false, "old last"}}));
    TolerantFileTarget tolerant;
    FileTarget plain(ConflictResolution::SharedReplace(), nullptr);
    FileTarget& target = tolerated ? static_cast<FileTarget&>(tolerant) : plain;
    state.SetRepackTarget(&target);
    GetInstallLog().Clear();
    ASSERT_NO_FATAL_FAILURE(PlanFiles(root, target, {"first", "failing", "last"}));
    g_failingPath = std::string(target.GetFillablePath("failing").c_str());
    ASSERT_FALSE(g_failingPath.empty());
    std::replace(g_failingPath.begin(), g_failingPath.end(), '\\', '/');
    System_File::PosixCalls().open = RememberingOpen;
    System_File::PosixCalls().pwrite = FailingPwrite;

    ASSERT_EQ(BuildFileGraph("stored1000", target, "first", looked).level, 0);
    ASSERT_EQ(BuildFileGraph("text5000", target, "failing", looked).level, 0);
    ASSERT_EQ(BuildFileGraph("packed6000", target, "last", looked).level, 0);
    EXPECT_EQ(jobs.GetPendingCount(jobs.GetReadPool()), 0);  // held, not queued
    EXPECT_EQ(GetBytesInFlight(), 12000u);
    const InstallerStatus status = WaitForJobs(false);
    System_File::ResetPosixCalls();
    g_failingFd = -1;
    EXPECT_EQ(GetBytesInFlight(), 0u);
    if (tolerated) {
      EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
      EXPECT_FALSE(GetInstallLog().IsEmpty());
    } else {
      EXPECT_EQ(status.level, InstallerStatus::kError);
      EXPECT_NE(std::string(status.message.c_str()).find("failing"), std::string::npos) << status.message.c_str();
    }
    const ByteString base = state.GetPath(InstallerState::kTargetPath);
    EXPECT_TRUE(conflicts.HasCreatedFile(state.GetPass(), base + "first"));
    EXPECT_FALSE(conflicts.HasCreatedFile(state.GetPass(), base + "failing"));
    EXPECT_TRUE(conflicts.HasCreatedFile(state.GetPass(), base + "last"));
    StatusList results;
    ASSERT_TRUE(conflicts.ResolveConflicts(results));
    std::string bytes;
    EXPECT_TRUE(TestSupport::ReadTreeFile(root + "/first", &bytes));
    EXPECT_EQ(bytes, std::string(1000, 's'));
    EXPECT_TRUE(TestSupport::ReadTreeFile(root + "/failing", &bytes));
    EXPECT_EQ(bytes, "old failing");
    EXPECT_TRUE(TestSupport::ReadTreeFile(root + "/last", &bytes));
    EXPECT_EQ(bytes, std::string(6000, '\0'));
    conflicts.Clear();
    state.SetRepackTarget(nullptr);
    ASSERT_TRUE(jobs.Initialize());  // resumes the pools the error stopped
  }
  state.Reset();
}
#endif

// A held batch goes out before any other graph, so that reads keep the
// order the files were queued in, and every controller pass sends it; a
// cancel drops a held batch, withdrawing its files.
TEST_F(RepackGraphTest, AHeldBatchGoesOutBeforeOtherGraphsAndACancelDropsIt) {
  const std::string root = folder_ + "/tree";
  ASSERT_TRUE(Tessaril::File::CreateDirectory(root.c_str(), false));
  ASSERT_TRUE(TestSupport::BuildTree(root, {{"small", false, "old small"}, {"held", false, "old held"}}));
  InstallerState& state = GetInstallerState();
  ConflictManager& conflicts = GetConflictManager();
  InstallerJobController& jobs = state.GetJobController();
  state.SetJobSizeLimit(1000);
  FileTarget target(ConflictResolution::SharedReplace(), nullptr);
  ASSERT_NO_FATAL_FAILURE(PlanFiles(root, target, {"small", "large", "pass", "held"}));

  ASSERT_EQ(BuildFileGraph("stored1000", target, "small", true).level, 0);
  EXPECT_EQ(jobs.GetPendingCount(jobs.GetReadPool()), 0);
  ASSERT_EQ(BuildFileGraph("stored1001", target, "large", true).level, 0);  // chunked, on the write pool
  EXPECT_EQ(jobs.GetPendingCount(jobs.GetReadPool()), 1);            // the batch, sent first
  EXPECT_EQ(jobs.GetPendingCount(jobs.GetWritePool()), 1);
  ASSERT_EQ(WaitForJobs(false).level, 0);

  // A pass alone sends what is held.
  ASSERT_EQ(BuildFileGraph("stored1000", target, "pass").level, 0);
  EXPECT_EQ(jobs.GetPendingCount(jobs.GetReadPool()), 0);
  while (jobs.Update()) (void)jobs.WaitForActivity(20);
  EXPECT_EQ(GetBytesInFlight(), 0u);

  ASSERT_EQ(BuildFileGraph("stored1000", target, "held", true).level, 0);
  EXPECT_EQ(GetBytesInFlight(), 1000u);
  WaitForJobsAndClearStatusQueue();
  EXPECT_EQ(GetBytesInFlight(), 0u);
  ASSERT_TRUE(jobs.Initialize());  // resumes the cancelled pools
  EXPECT_EQ(WaitForJobs(false).level, 0);  // nothing left to send

  const ByteString base = state.GetPath(InstallerState::kTargetPath);
  for (const char* name : {"small", "large", "pass"}) EXPECT_TRUE(conflicts.HasCreatedFile(1, base + name)) << name;
  EXPECT_FALSE(conflicts.HasCreatedFile(1, base + "held"));
  StatusList results;
  ASSERT_TRUE(conflicts.ResolveConflicts(results));
  std::string bytes;
  EXPECT_TRUE(TestSupport::ReadTreeFile(root + "/small", &bytes));
  EXPECT_EQ(bytes, std::string(1000, 's'));
  EXPECT_TRUE(TestSupport::ReadTreeFile(root + "/pass", &bytes));
  EXPECT_EQ(bytes, std::string(1000, 's'));
  EXPECT_TRUE(TestSupport::ReadTreeFile(root + "/held", &bytes));
  EXPECT_EQ(bytes, "old held");
  conflicts.Clear();
  state.Reset();
}

}  // namespace
