// The repack targets written through the install jobs: read, decompress
// (and for archives compress) and write graphs into a file, fork or archive
// target over placeholders the conflict manager planned, committed and read
// back; the fork trailer, the archive's release and its failure paths.
#include "ScratchFolderTest.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "EngineGlobals.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerJobs.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressModel.h"
#include "Engine/RepackTargets.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "TestBytes.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Sys/Platform.h"

#if !TESSARIL_OS_WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "Tessaril/Process.h"
#include "WaitUntil.h"

extern char** environ;
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using Tessaril::Jobs::JobGraph;
using Tessaril::Jobs::RefPtr;

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The 32-byte trailer of a data fork.
Bytes Trailer(uint32_t flags, uint32_t type, uint32_t creator) {
  Bytes trailer(32, 0);
  ArchiveBuilder::Put32(&trailer, 0, ForkTarget::kTrailerMagic);
  ArchiveBuilder::Put32(&trailer, 8, flags);
  ArchiveBuilder::Put32(&trailer, 12, type);
  ArchiveBuilder::Put32(&trailer, 16, creator);
  return trailer;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RepackTargetsTest : public TestSupport::ScratchFolderTest {
 protected:
  RepackTargetsTest() : ScratchFolderTest("RepackTargetsTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    TestSupport::ResetEngineGlobals();
    ASSERT_TRUE(Jobs().Initialize(4));
    ASSERT_TRUE(Jobs().SetQueueLimits(50, 200));
    targetPath_ = ToWindowsPath(folder_.c_str()) + "\\";
    GetInstallerState().SetPath(InstallerState::kTargetPath, targetPath_);
    GetInstallerState().AdvancePass();
  }
  void TearDown() override {
    Jobs().CancelAndWait();
    Jobs().ResumeAll();
    GetInstallerState().Reset();
    InstallerStatus drained;
    while (GetInstallerState().GetStatusQueue().TryPop(drained)) {
    }
    if (!source_.IsNull()) (void)ZFileCloseArchive(source_);
    TestSupport::ResetEngineGlobals();
    ScratchFolderTest::TearDown();
  }

  static InstallerJobController& Jobs() { return GetInstallerState().GetJobController(); }

  void MakeSource(const std::vector<ArchiveBuilder::File>& files) {
    ArchiveBuilder::Recipe recipe;
    recipe.files = files;
    const std::string path = Path("source.kvx");
    ASSERT_TRUE(ArchiveBuilder::Write(path, recipe));
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &source_));
  }
  HZFile* OpenSource(const char* name, uint32_t flags) {
    HZFile* file = nullptr;
    EXPECT_TRUE(ZFileOpenFileEx(source_, name, nullptr, flags, &file, nullptr, -1)) << name;
    if (file && flags == 0) ZFileClearArchiveOfIOUnit(file->unit);
    return file;
  }

  // Makes the placeholders of every pass planned so far.
  static void MakePlaceholders() {
    StatusList results;
    GetConflictManager().CreateAllPasses(results);
    for (const InstallerStatus& status : results) ADD_FAILURE() << status.message.c_str();
  }
  static void Commit() {
    StatusList results;
    EXPECT_TRUE(GetConflictManager().ResolveConflicts(results));
    for (const InstallerStatus& status : results) ADD_FAILURE() << status.message.c_str();
  }

  // Source file `from` read, decompressed, compressed when the target asks
  // for it, and written as `name`; the worst status the jobs reported.
  InstallerStatus Repack(RepackTarget& target, const char* from, const char* name, const char* sourceName,
                         const char* options = "") {
    JobGraph graph;
    auto* read = new ReadJob(0);
    read->SetInput(0, new HZFileJobData(OpenSource(from, 0x400)));
    const int32_t r = graph.AddJob(RefPtr<Tessaril::Jobs::Job>(read));
    auto* decompress = new DecompressJob(0);
    decompress->SetInput(0, new HZFileJobData(OpenSource(from, 0)));
    int32_t last = graph.AddJob(RefPtr<Tessaril::Jobs::Job>(decompress));
    EXPECT_TRUE(graph.Connect(r, last, 1));
    if (target.CompressorRequired()) {
      HZFile* stream = nullptr;
      const InstallerStatus opened = target.OpenCompressor(0, target.SelectCompression(name, 0), &stream);
      if (opened.IsFatal()) return opened;
      auto* compress = new CompressJob(0);
      compress->SetInput(0, new HZFileJobData(stream));
      const int32_t c = graph.AddJob(RefPtr<Tessaril::Jobs::Job>(compress));
      EXPECT_TRUE(graph.Connect(last, c, 1));
      last = c;
    }
    // A compressed stream carries its stored entry: the write copies it.
    auto* write = new WriteJob(name, sourceName, options, 0, 0.0f, target.CompressorRequired() ? -1 : 0, -1, 0);
    write->SetInput(0, new RepackTargetData(&target));
    const int32_t w = graph.AddJob(RefPtr<Tessaril::Jobs::Job>(write));
    EXPECT_TRUE(graph.Connect(last, w, 1));
    if (!graph.Submit(&Jobs())) return InstallerStatus::Error("not submitted");
    const InstallerStatus status = WaitForJobs(false);
    Jobs().ResumeAll();
    return status;
  }

  std::string Final(const std::string& name) const { return Path(name); }

  ByteString targetPath_;
  HZArchive source_;
};

#if !TESSARIL_OS_WIN32
// The type and creator codes the macOS layer keeps beside a file.
std::string TypeAndCreator(const std::string& path) {
  char info[32] = {};
  if (getxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info) != 32) return "<none>";
  return std::string(info, 8);
}
uint16_t FinderFlags(const std::string& path) {
  uint8_t info[32] = {};
  if (getxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info) != 32) return 0;
  return uint16_t((info[8] << 8) | info[9]);
}
#endif

#if !TESSARIL_OS_WIN32
// A program started from a copy of a system executable, stopped and reaped
// when the holder goes (or by Stop).
class RunningCopy {
 public:
  RunningCopy(const char* executable, const std::string& path) {
    const Bytes image = ArchiveBuilder::ReadBytes(executable);
    if (image.empty() || !ArchiveBuilder::WriteBytes(path, image) || chmod(path.c_str(), 0755) != 0) return;
    char* arguments[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, arguments, environ) != 0) pid_ = 0;
  }
  ~RunningCopy() { Stop(); }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  bool Started() const { return pid_ > 0; }
  void Stop() {
    if (pid_ <= 0) return;
    (void)kill(pid_, SIGKILL);
    (void)waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

bool IsRunning(const std::string& path) { return Tessaril::Process::IsProgramRunning(path.c_str(), nullptr, false); }

// An output inside a running application holds the preflight until the
// program has gone; a cancel ends the wait. A target's first look at the
// running programs serves its whole pass, and the wait looks again each
// time: here the program ends between the two, and the wait sees it gone.
TEST_F(RepackTargetsTest, FileTargetPreflightWaitsWhileTheOutputIsPartOfARunningProgram) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Final("Game.app/Contents/MacOS").c_str(), true));
  RunningCopy running("/bin/sleep", Final("Game.app/Contents/MacOS/Game"));
  ASSERT_TRUE(running.Started());
  const std::string bundle = Final("Game.app");
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return IsRunning(bundle); }));
  FileTarget target(ConflictResolution(), nullptr);
  const char* const inside = "Game.app\\Contents\\Info.plist";
  ASSERT_EQ(target.ConflictCheck(inside).level, 0);
  ASSERT_EQ(target.ConflictCheck("Readme.txt").level, 0);

  Headless::Controller::Get().RequestCancel();
  EXPECT_EQ(target.Preflight(inside).level, InstallerStatus::kStopped);
  EXPECT_EQ(target.Preflight("Readme.txt").level, 0);  // no program: no wait, even after a cancel
  Headless::Controller::Get().Reset();

  running.Stop();
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return !IsRunning(bundle); }));
  EXPECT_EQ(target.Preflight(inside).level, 0);
  const std::vector<ByteString>& texts = Headless::Controller::Get().progressTexts;
  EXPECT_NE(std::find(texts.begin(), texts.end(), ByteString(": <WaitingForFileClose>")), texts.end());
  EXPECT_EQ(texts.back(), ": <PreparingToInstall>");

  // A new pass (a new target) looks again: nothing runs there now.
  const size_t posted = texts.size();
  FileTarget next(ConflictResolution(), nullptr);
  EXPECT_EQ(next.Preflight(inside).level, 0);
  EXPECT_EQ(texts.size(), posted);
}
#endif

// The target plans each file under the key its whole path has, whichever
// separators and plain "." or empty components its name holds: a lookup by
// the path finds the record, and the path planned again is the same one.
TEST_F(RepackTargetsTest, FileTargetPlansEachNameUnderItsPathsKey) {
  FileTarget target(ConflictResolution(), nullptr);
  const char* names[] = {"top.bin", "Data\\a.bin", "Data/b.bin", "Data/./c.bin", "Data//d.bin", "Data\\Sub/e.bin"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(target.ConflictCheck(name).level, 0);
    const ByteString path = targetPath_ + name;
    const ConflictObject* object = GetConflictManager().FindObject(path);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(*object->key, ConflictManager::NormalizePath(path));
    const size_t pass = size_t(GetInstallerState().GetPass());
    ASSERT_LT(pass, object->passes.size());
    EXPECT_EQ(object->passes[pass].fileAdds, 1u);
  }
}

// The target's registrations take shortcuts (the folder the last file
// settled, what the link check read of a new folder): they plan exactly
// what AddFile of each whole path plans on a manager of its own, over
// folders that exist, are missing, differ in case, stand as a file, or
// are left and come back to.
TEST_F(RepackTargetsTest, FileTargetPlansAsAddFileOfTheWholePathDoes) {
  ASSERT_TRUE(WriteFile("Have/old.dat", "old"));
  ASSERT_TRUE(WriteFile("Blocker", "a file"));
  const char* const names[] = {"Have\\old.dat", "Have\\new.dat",  "New\\a.dat",    "New\\b.dat",
                               "NEW\\c.dat",    "New\\Deep\\d.dat", "New\\e.dat",    "Blocker\\f.dat",
                               "Blocker\\g.dat", "top.dat",        "Have\\Sub\\h.dat", "Have\\new.dat",
                               "Have",           "New\\Deep\\i.dat"};
  const uint32_t pass = uint32_t(GetInstallerState().GetPass());
  FileTarget target(ConflictResolution(), nullptr);
  // The reference plans a file of another folder before each one, so that
  // no registration of it finds its folder settled by the one before.
  ConflictManager reference;
  const ByteString decoy = ToWindowsPath(folder_.c_str()) + "_decoy";
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const InstallerStatus planned = target.ConflictCheck(name);
    ASSERT_EQ(reference.AddFile(pass, decoy + "\\x.dat", nullptr, ConflictResolution(), false).level, 0);
    const InstallerStatus expected =
        reference.AddFile(pass, targetPath_ + name, nullptr, ConflictResolution(), false);
    EXPECT_EQ(planned.level, expected.level);
    EXPECT_EQ(planned.message, expected.message);
  }
  const ByteString decoyKey = ConflictManager::NormalizePath(decoy);
  const auto ownRecords = [&decoyKey](const ConflictManager::ObjectMap& all) {
    std::vector<ConflictManager::ObjectMap::const_iterator> own;
    for (auto at = all.begin(); at != all.end(); ++at)
      if (at->first.compare(0, decoyKey.size(), decoyKey) != 0) own.push_back(at);
    return own;
  };
  const auto records = ownRecords(GetConflictManager().GetObjects());
  const auto wanted = ownRecords(reference.GetObjects());
  ASSERT_EQ(records.size(), wanted.size());
  for (size_t n = 0; n < records.size(); ++n) {
    const auto at = records[n];
    const auto to = wanted[n];
    SCOPED_TRACE(at->first.c_str());
    const ConflictObject& got = at->second;
    const ConflictObject& want = to->second;
    EXPECT_EQ(at->first, to->first);
    EXPECT_EQ(got.parent ? *got.parent->key : ByteString("-"), want.parent ? *want.parent->key : ByteString("-"));
    EXPECT_EQ(got.readOnly, want.readOnly);
    EXPECT_EQ(got.allOptional, want.allOptional);
    ASSERT_EQ(got.passes.size(), want.passes.size());
    for (size_t i = 0; i < got.passes.size(); ++i) {
      EXPECT_EQ(got.passes[i].state, want.passes[i].state) << i;
      EXPECT_EQ(got.passes[i].name, want.passes[i].name) << i;
      EXPECT_EQ(got.passes[i].fileAdds, want.passes[i].fileAdds) << i;
      EXPECT_EQ(got.passes[i].uninstall, want.passes[i].uninstall) << i;
    }
  }
  ConflictManager::PathSet scratch = reference.GetScratchPaths();
  EXPECT_EQ(scratch.erase(decoyKey + ".temp"), 1u);
  EXPECT_TRUE(GetConflictManager().GetScratchPaths() == scratch);
}

// Plain files: planned, written into their placeholders by the jobs and
// committed; the bytes written are counted in allocation units.
TEST_F(RepackTargetsTest, FileTargetWritesPlaceholdersThatCommitToTheirNames) {
  const Bytes big = TestSupport::Noise(7, 8192);
  MakeSource({ArchiveBuilder::CompressedFile("one", TextBytes("x")), ArchiveBuilder::CompressedFile("big", big)});
  FileTarget target(ConflictResolution(), nullptr);
  ASSERT_EQ(target.ConflictCheck("one.txt").level, 0);
  ASSERT_EQ(target.ConflictCheck("Data\\big.bin").level, 0);
  MakePlaceholders();

  InstallerStatus status = Repack(target, "one", "one.txt", "one", "type_and_creator/TEXTttxt");
  EXPECT_EQ(status.level, 0) << status.message.c_str();
  status = Repack(target, "big", "Data\\big.bin", "big", "type_and_creator/TEXTtoolong");
  EXPECT_EQ(status.level, 0) << status.message.c_str();
  EXPECT_EQ(GetInstallerState().GetBytesWritten(), 4096u + 8192u);
  Commit();

  EXPECT_EQ(ArchiveBuilder::ReadBytes(Final("one.txt")), TextBytes("x"));
  EXPECT_EQ(ArchiveBuilder::ReadBytes(Final("Data/big.bin")), big);
#if !TESSARIL_OS_WIN32
  // Eight characters set the codes; any other length is ignored.
  EXPECT_EQ(TypeAndCreator(Final("one.txt")), "TEXTttxt");
  EXPECT_EQ(TypeAndCreator(Final("Data/big.bin")), "<none>");
#endif
}

// A cancelled install leaves no half-written file in the placeholder.
TEST_F(RepackTargetsTest, FileTargetReleasedAfterACancelEmptiesTheOpenFile) {
  FileTarget target(ConflictResolution(), nullptr);
  ASSERT_EQ(target.ConflictCheck("part.bin").level, 0);
  MakePlaceholders();
  TargetOpenResult opened = target.Open("part.bin", "part", 100, "", 0);
  ASSERT_EQ(opened.status.level, 0) << opened.status.message.c_str();
  ASSERT_EQ(target.Write(opened.handle, "half", 4, 0).level, 0);
  Headless::Controller::Get().RequestCancel();
  EXPECT_EQ(target.ReleaseTarget().level, 0);
  const ByteString disk = GetConflictManager().GetDiskPath(1, targetPath_ + "part.bin");
  EXPECT_TRUE(ArchiveBuilder::ReadBytes(disk.c_str()).empty());
}

// The fork named by the source's prefix; a data fork's trailer sets the
// Finder information and is dropped with flag 1, a resource fork keeps every
// byte, and a name without a prefix is refused.
TEST_F(RepackTargetsTest, ForkTargetChoosesTheForkAndReadsTheDataForkTrailer) {
  const Bytes data = TextBytes("8 bytes!");
  const Bytes withTrailer = Join(data, Trailer(0x3 | 0x8 | (0x0400u << 16), 0x4150504Cu, 0x3F3F3F3Fu));
  MakeSource({ArchiveBuilder::CompressedFile("DF.app", withTrailer), ArchiveBuilder::CompressedFile("RF.app", withTrailer),
              ArchiveBuilder::CompressedFile("plain", data)});
  ForkTarget target(ConflictResolution(), nullptr);
  ASSERT_EQ(target.ConflictCheck("App").level, 0);
  MakePlaceholders();

  InstallerStatus status = Repack(target, "DF.app", "App", "Forks\\DF.app");
  EXPECT_EQ(status.level, 0) << status.message.c_str();
  status = Repack(target, "RF.app", "App", "rf.app");
#if TESSARIL_OS_WIN32
  EXPECT_EQ(status.level, 3);
  EXPECT_NE(std::string(status.message.c_str()).find("Resource forks are not supported"), std::string::npos);
#else
  EXPECT_EQ(status.level, 0) << status.message.c_str();
#endif
  status = Repack(target, "plain", "App", "plain");
  EXPECT_EQ(status.level, 3);
  EXPECT_NE(std::string(status.message.c_str()).find("(ForkTarget::Open)"), std::string::npos);
  Commit();

  EXPECT_EQ(ArchiveBuilder::ReadBytes(Final("App")), data);
#if !TESSARIL_OS_WIN32
  EXPECT_EQ(TypeAndCreator(Final("App")), "APPL????");
  EXPECT_EQ(FinderFlags(Final("App")), 0x0400);
  // The resource fork follows its file through the commit's move.
  EXPECT_EQ(ArchiveBuilder::ReadBytes(Final("App") + ".rsrc-fork"), withTrailer);
#endif
}

// A chunked copy whose middle chunk happens to end in trailer bytes writes
// them: only the block that ends the file is examined.
TEST_F(RepackTargetsTest, ForkTrailerIsOnlyReadFromTheLastBlock) {
  const Bytes stripped = Trailer(0x1, 0, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    size_t kept;
  } cases[] = {
      {"middle", Join(Join(Bytes(32, 'a'), stripped), Bytes(96, 'b')), 160},
      {"last", Join(Join(Bytes(32, 'a'), stripped), Join(Bytes(64, 'b'), stripped)), 128},
  };
  ForkTarget target(ConflictResolution(), nullptr);
  for (const Case& c : cases) ASSERT_EQ(target.ConflictCheck(c.name).level, 0);
  MakePlaceholders();
  // In 64-byte blocks, as a chunked copy writes them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetOpenResult opened = target.Open(c.name, "DF.x", uint32_t(c.bytes.size()), "", 0);
    ASSERT_EQ(opened.status.level, 0) << opened.status.message.c_str();
    for (size_t at = 0; at < c.bytes.size(); at += 64)
      ASSERT_EQ(target.Write(opened.handle, c.bytes.data() + at, uint32_t(std::min<size_t>(64, c.bytes.size() - at)), 0)
                    .level,
                0);
    ASSERT_EQ(target.Close(opened.handle).level, 0);
  }
  Commit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes written = ArchiveBuilder::ReadBytes(Final(c.name));
    EXPECT_EQ(written, Bytes(c.bytes.begin(), c.bytes.begin() + c.kept));
  }
}

// An archive target creates its archive in the empty placeholder (format
// version 3 only when asked), stores compressed formats as they are and the
// rest compressed, and verifies on release; read back with its checksums.
TEST_F(RepackTargetsTest, KVXTargetArchiveReadsBackWithItsChecksums) {
  const Bytes text = TestSupport::TextLike(3, 20000);
  const Bytes music = TestSupport::Noise(4, 5000);
  MakeSource({ArchiveBuilder::CompressedFile("text", text), ArchiveBuilder::CompressedFile("music", music)});
  for (const uint32_t version : {0u, 3u}) {
    SCOPED_TRACE(version);
    const std::string name = "Game" + std::to_string(version) + ".kvx";
    auto target = KVXTarget::Create(targetPath_ + name.c_str(), version, ConflictResolution(), nullptr, "");
    ASSERT_EQ(target->ConflictCheckContainer().level, 0);
    MakePlaceholders();
    const uint64_t before = GetInstallerState().GetBytesWritten();
    InstallerStatus status = Repack(*target, "text", "Data\\readme.txt", "text");
    EXPECT_EQ(status.level, 0) << status.message.c_str();
    status = Repack(*target, "music", "Music.MP3", "music");
    EXPECT_EQ(status.level, 0) << status.message.c_str();
    HZArchive archive;
    ASSERT_EQ(target->GetKVXArchive(&archive).level, 0);
    EXPECT_EQ(ZFileGetArchiveMD5ChunkSize(archive), version == 3 ? 0x4000 : 0);
    GetInstallerState().AdoptRepackTarget(std::move(target));
    status = GetInstallerState().ReleaseRepackTarget();
    EXPECT_EQ(status.level, 0) << status.message.c_str();
    EXPECT_EQ(GetInstallerState().GetRepackTarget(), nullptr);
    Commit();

    // The archive's growth is what it added to the bytes written.
    const Bytes image = ArchiveBuilder::ReadBytes(Final(name));
    EXPECT_EQ(GetInstallerState().GetBytesWritten() - before, image.size());
    HZArchive written;
    ASSERT_TRUE(ZFileOpenArchive(Final(name).c_str(), 0, 0, &written));
    const struct {
      const char* name;
      const Bytes& bytes;
      bool compressed;
    } expected[] = {{"Data\\readme.txt", text, true}, {"Music.MP3", music, false}};
    for (const auto& e : expected) {
      SCOPED_TRACE(e.name);
      HZFile* file = nullptr;
      ASSERT_TRUE(ZFileOpenFileEx(written, e.name, nullptr, 0, &file, nullptr, -1));
      EXPECT_EQ(ZFileGetCompressedFlag(file), e.compressed);
      uint8_t md5[16], computed[16];
      ASSERT_TRUE(ZFileGetFileMD5(file, md5));
      Tessaril::Hash::ComputeMD5(computed, e.bytes.data(), e.bytes.size());
      EXPECT_EQ(0, std::memcmp(md5, computed, 16));
      EXPECT_EQ(ZFileGetFileCRC32(file), Tessaril::Hash::CRC32(e.bytes.size(), e.bytes.data(), 0));
      EXPECT_TRUE(HZFile::Release(file));
      EXPECT_EQ(ArchiveBuilder::ReadFile(written, e.name), std::string(e.bytes.begin(), e.bytes.end()));
    }
    EXPECT_TRUE(ZFileCloseArchive(written));
    GetConflictManager().Clear();
    GetInstallerState().AdvancePass();
  }
}

// An archive that already holds files is opened and added to.
TEST_F(RepackTargetsTest, KVXTargetAddsToAnArchiveThatHasFiles) {
  MakeSource({ArchiveBuilder::CompressedFile("new", TextBytes("new file"))});
  ArchiveBuilder::Recipe old;
  old.files.push_back(ArchiveBuilder::PlainFile("old.txt", "old file"));
  ASSERT_TRUE(ArchiveBuilder::Write(Path("Patch.kvx"), old));
  ConflictResolution replace;
  ASSERT_EQ(replace.Parse("replace").level, 0);
  auto target = KVXTarget::Create(targetPath_ + "Patch.kvx", 0, replace, nullptr, "");
  ASSERT_EQ(target->ConflictCheckContainer().level, 0);
  MakePlaceholders();
  // The placeholder of a replaced file starts empty; put the old archive in
  // it, as an earlier pass that wrote it would have left it.
  const ByteString disk = GetConflictManager().GetDiskPath(1, targetPath_ + "Patch.kvx");
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(disk.c_str(), ArchiveBuilder::ReadBytes(Path("Patch.kvx"))));
  InstallerStatus status = Repack(*target, "new", "new.txt", "new");
  EXPECT_EQ(status.level, 0) << status.message.c_str();
  // A file given up after its first bytes leaves no entry.
  TargetOpenResult dropped = target->Open("dropped.txt", "", 100, "", 0);
  ASSERT_EQ(dropped.status.level, 0) << dropped.status.message.c_str();
  EXPECT_EQ(target->Write(dropped.handle, "part", 4, 0).level, 0);
  EXPECT_EQ(target->DiscardFile(dropped.handle).level, 0);
  EXPECT_EQ(target->ReleaseTarget().level, 0);
  Commit();
  HZArchive written;
  ASSERT_TRUE(ZFileOpenArchive(Path("Patch.kvx").c_str(), 0, 0, &written));
  EXPECT_EQ(ArchiveBuilder::ReadFile(written, "old.txt"), "old file");
  EXPECT_EQ(ArchiveBuilder::ReadFile(written, "new.txt"), "new file");
  EXPECT_EQ(ArchiveBuilder::ReadFile(written, "dropped.txt"), "<failed>");
  EXPECT_TRUE(ZFileCloseArchive(written));
}

// A target whose storage handle cannot be had reports it, and still closes
// the archive, so nothing keeps the file from the commit's move.
class StoragelessTarget : public KVXTarget {
 public:
  using KVXTarget::KVXTarget;

 protected:
  bool GetArchiveStorage(HZArchive, HZFile** out) override {
    *out = nullptr;
    return false;
  }
};

TEST_F(RepackTargetsTest, KVXTargetWithoutItsStorageHandleStillClosesTheArchive) {
  MakeSource({ArchiveBuilder::CompressedFile("f", TextBytes("contents"))});
  StoragelessTarget target(targetPath_ + "Lost.kvx", 0, ConflictResolution(), nullptr);
  ASSERT_EQ(target.ConflictCheckContainer().level, 0);
  MakePlaceholders();
  InstallerStatus status = Repack(target, "f", "f.txt", "f");
  EXPECT_EQ(status.level, 0) << status.message.c_str();
  HZArchive archive;
  ASSERT_EQ(target.GetKVXArchive(&archive).level, 0);
  status = target.ReleaseTarget();
  EXPECT_EQ(status.level, 3);
  EXPECT_EQ(status.action.code, kActionFile);
  EXPECT_NE(std::string(status.message.c_str()).find("Unable to retrieve the IOUnit"), std::string::npos);
  char name[260];
  EXPECT_FALSE(ZFileGetArchiveName(archive, name, sizeof name));  // the handle is closed
  Commit();
  HZArchive written;
  ASSERT_TRUE(ZFileOpenArchive(Path("Lost.kvx").c_str(), 0, 0, &written));
  EXPECT_EQ(ArchiveBuilder::ReadFile(written, "f.txt"), "contents");
  EXPECT_TRUE(ZFileCloseArchive(written));
}

// Failing file calls while the archive is made, written and released: every
// run ends in success or an error status, and the archive is closed either
// way (its file can move).
TEST_F(RepackTargetsTest, KVXTargetUnderFailingFileCallsReportsAndLetsGo) {
  MakeSource({ArchiveBuilder::CompressedFile("f", TestSupport::TextLike(9, 30000))});
  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  int run = 0;
  TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        const std::string name = "Faults" + std::to_string(++run) + ".kvx";
        KVXTarget target(targetPath_ + name.c_str(), 3, ConflictResolution(), nullptr);
        EXPECT_EQ(target.ConflictCheckContainer().level, 0);
        MakePlaceholders();
        TestSupport::FaultPlan plan;
        plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotOpen) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotWriteAt) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotWrite) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotFlush) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotSetEndOfFile);
        plan.failAt = n;
        faults.Arm(plan);
        InstallerStatus status = Repack(target, "f", "f.txt", "f");
        HZArchive archive;
        (void)target.GetKVXArchive(&archive);
        status.Merge(target.ReleaseTarget());
        faults.Disarm();
        const bool fired = faults.Failures() > 0;
        if (!fired) {
          EXPECT_EQ(status.level, 0) << status.message.c_str();
        }
        if (!archive.IsNull()) {
          char text[260];
          EXPECT_FALSE(ZFileGetArchiveName(archive, text, sizeof text));
        }
        return fired;
      },
      [](const TestSupport::FaultRun&) {});
}

// The base's answers for what only archive targets do, and the extension
// table.
TEST(RepackTargetDefaults, RefusalsAndTheNoCompressTable) {
  FileTarget file(ConflictResolution(), nullptr);
  HZArchive archive;
  HZFile* stream = nullptr;
  EXPECT_NE(std::string(file.GetKVXArchive(&archive).message.c_str()).find("(RepackTarget::GetKVXArchive)"),
            std::string::npos);
  EXPECT_EQ(file.OpenCompressor(1, 0, &stream).level, 3);
  EXPECT_EQ(file.SetKVXVersion(3).level, 3);
  EXPECT_EQ(file.SetBitField(0, 0, 0, 0).level, 3);
  EXPECT_FALSE(file.CompressorRequired());
  KVXTarget kvx("x.kvx", 0, ConflictResolution(), nullptr);
  EXPECT_EQ(kvx.GetDurationFactor(), 6.0f);
  EXPECT_EQ(kvx.GetDiskSpaceFactor(), 0.5f);
  const struct {
    const char* name;
    bool compressed;
  } names[] = {{"Music.MP3", false}, {"speech.Ogg", false}, {"a\\b.WAV_", false}, {"x.kvx", false},
               {"data.txt", true},   {"noextension", true}, {"wav", true},         {"movie.ogv.bak", true}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(kvx.SelectCompression(n.name, 0x1) == (0x1 | RepackTarget::kCompressedFlag), n.compressed);
  }
}

}  // namespace

namespace {

// The `uninstall` attribute of `repack_into` reaches the conflict manager's
// records of the target's files; a folder's type on them fails validation.
TEST_F(RepackTargetsTest, TheUninstallAttributeMarksTheTargetsFiles) {
  const struct {
    const char* type;
    const char* value;
    int32_t parsed;     // level of the attribute parse
    int32_t validated;  // level of Validate
    int32_t uninstall;  // the record's uninstall type
  } cases[] = {
      {"file", "skip", 0, 0, UninstallInfo::kSkip},
      {"fork", "defer", 0, 0, UninstallInfo::kDefer},
      {"kvx", "{Never}", 0, 0, UninstallInfo::kNormal},  // symbols are expanded first
      {"file", "recursive", 0, 3, -1},
      {"kvx", "force_recursive", 0, 3, -1},
      {"file", "sometimes", 3, 0, UninstallInfo::kNormal},
  };
  GetSymbols().SetSymbol("Never", "normal");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    GetConflictManager().Clear();
    std::unique_ptr<FileOperation> op;
    const char* attributes[] = {"type", c.type, "container", "a.kvx", "uninstall", c.value, nullptr};
    EXPECT_EQ(OpenRepackTarget::Create(op, attributes).level, c.parsed);
    const InstallerStatus validated = op->Validate();
    EXPECT_EQ(validated.level, c.validated) << validated.message.c_str();
    if (c.validated != 0) {
      EXPECT_NE(std::string(validated.message.c_str()).find("recursive uninstallation on folders"), std::string::npos);
      continue;
    }
    ASSERT_EQ(op->ConflictCheck().level, 0);
    RepackTarget* target = GetInstallerState().GetRepackTarget();
    ASSERT_NE(target, nullptr);
    const ByteString planned = std::string(c.type) == "kvx" ? targetPath_ + "a.kvx" : targetPath_ + "out.bin";
    if (std::string(c.type) != "kvx") {
      ASSERT_EQ(target->ConflictCheck("out.bin").level, 0);
    }
    const ConflictObject* object = GetConflictManager().FindObject(planned);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->passes[1].uninstall->type, c.uninstall);
    EXPECT_EQ(GetInstallerState().ReleaseRepackTarget().level, 0);
  }
}

}  // namespace
