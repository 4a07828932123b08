// The first real install: the sample product (Support/SampleInstaller.h)
// installed end to end by the engine through the headless controller, its
// script parsed, its six phases run, its files moved through the job graphs
// into placeholders of the conflict manager and committed.
//
// After a clean run every file is byte for byte the one the source describes;
// after a cancel in any phase, or any one file-layer call failing, the install
// folder is exactly what it was, unless the install went through.
#include <functional>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "CrashLayer.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "EngineGlobals.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Headless/HeadlessInstall.h"
#include "InstallFolderFixture.h"
#include "InstallHarness.h"
#include "SampleInstaller.h"

namespace {

using namespace TestSupport;

// What the user had in the install folder before: a file the install
// replaces and one it leaves alone.
const Tree kBefore{
    {"Readme.txt", false, "the readme of an older version"},
    {"Saves/slot1.sav", false, "the user's save"},
};

std::string Describe(const Headless::InstallResult& result) {
  std::string all;
  for (const InstallerStatus& status : result.results) all += std::string(status.message.c_str()) + "\n";
  return all + "worst: " + result.worst.message.c_str();
}

class SampleInstallTest : public InstallFolderFixture {
 protected:
  SampleInstallTest() : InstallFolderFixture("SampleInstallTest") {}

  void WriteSample(const SampleInstaller::Options& options) {
    sample_ = SampleInstaller::Write(data_, options);
    ASSERT_EQ(sample_.error, "");
  }
  void FreshTarget() {
    RemoveTree(target_);
    ASSERT_TRUE(Tessaril::File::CreateDirectory(target_.c_str(), true));
    ASSERT_TRUE(BuildTree(target_, kBefore));
  }
  Headless::InstallResult Install(const std::function<void(const char*)>& onPhase = nullptr,
                                  const std::function<void(float)>& onProgress = nullptr) {
    Headless::InstallRequest request;
    request.dataFolder = data_.c_str();
    request.installFolder = target_.c_str();
    request.onPhase = onPhase;
    request.onProgress = onProgress;
    return Headless::RunInstall(request);
  }
  // The tree a successful install leaves: the old tree, every sample file,
  // and the install log.
  TreeSnapshot Installed() const {
    TreeSnapshot expected;
    for (const TreeItem& item : kBefore) {
      SnapshotEntry entry;
      entry.size = item.bytes.size();
      entry.checksum = Checksum(item.bytes);
      expected[item.path] = entry;
    }
    expected["Saves"].folder = true;
    for (const SampleInstaller::Expected& file : sample_.files) {
      std::string path = file.path;
      for (char& c : path)
        if (c == '\\') c = '/';
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        expected[path.substr(0, slash)].folder = true;
      SnapshotEntry entry;
      entry.size = file.bytes.size();
      entry.checksum = Checksum(std::string(file.bytes.begin(), file.bytes.end()));
      expected[path] = entry;
    }
    return expected;
  }
  // The snapshot without the install log (whose text holds the run's paths).
  TreeSnapshot WithoutLog() const {
    TreeSnapshot now = SnapshotTree(target_);
    now.erase("Install Log.html");
    return now;
  }

  // A cancel at the start of each phase, and one halfway through the files
  // (from the write worker's progress report): each leaves the folder as it
  // was.
  void ExpectCancelsLeaveTheFolder(std::initializer_list<const char*> phases) {
    for (const char* phase : phases) {
      SCOPED_TRACE(phase);
      FreshTarget();
      const TreeSnapshot before = SnapshotTree(target_);
      const Headless::InstallResult result = Install([phase](const char* now) {
        if (std::string(now) == phase) Headless::Controller::Get().RequestCancel();
      });
      EXPECT_FALSE(result.installed);
      EXPECT_EQ(result.worst.level, InstallerStatus::kStopped) << Describe(result);
      EXPECT_EQ(DescribeDifference(before, SnapshotTree(target_)), "");
    }
    FreshTarget();
    const TreeSnapshot before = SnapshotTree(target_);
    const Headless::InstallResult result = Install(nullptr, [](float value) {
      if (value >= 0.5f) Headless::Controller::Get().RequestCancel();
    });
    EXPECT_FALSE(result.installed);
    EXPECT_EQ(DescribeDifference(before, SnapshotTree(target_)), "");
  }

  // The install of the written sample once for every stride-th file-layer
  // call failing (the reads of the archives, the placeholders, the writes,
  // the commit's moves; Close excepted: an injected Close failure leaves the
  // handle open, which no real close does). Each run leaves the folder as it
  // was or, when it still installed, what expectInstalled checks.
  void FailFileCallsInTurn(uint32_t stride, const std::function<void(const Headless::InstallResult&)>& expectInstalled,
                           uint32_t slotMask = ~Tessaril::File::SlotBit(Tessaril::File::kSlotClose)) {
    FreshTarget();
    const TreeSnapshot before = SnapshotTree(target_);
    FaultLayer faults;
    faults.PushOnDefault();
    FaultPlan plan;
    plan.slotMask = slotMask;
    uint32_t installed = 0;
    const uint32_t faulted = ForEachFaultPoint(
        [&](uint32_t n) {
          faults.Disarm();
          FreshTarget();
          plan.failAt = 1 + (n - 1) * stride;
          faults.Arm(plan);
          const Headless::InstallResult result = Install();
          faults.Disarm();
          if (result.installed) {
            ++installed;
            expectInstalled(result);
          } else {
            EXPECT_EQ(DescribeDifference(before, SnapshotTree(target_)), "") << Describe(result);
          }
          return faults.Failures() > 0;
        },
        [](const FaultRun&) {});
    if (slotMask == ~Tessaril::File::SlotBit(Tessaril::File::kSlotClose)) {
      EXPECT_GT(faulted * stride, 200u);
    }
    std::cout << faulted << " file calls failed in turn (every " << stride << "th); " << installed
              << " runs still installed\n";
  }

  SampleInstaller::Sample sample_;
};

// File-layer calls fail in turn, once each: every kStride-th call, so that a
// loop stays within a test's time (each run installs the compact sample
// again; every call in turn was run by hand and holds too).
#ifdef _WIN32
constexpr uint32_t kStride = 29;
#else
constexpr uint32_t kStride = 7;
#endif

TEST_F(SampleInstallTest, EveryInstalledFileMatchesItsSourceAndTheLogIsWritten) {
  WriteSample(SampleInstaller::Options());
  FreshTarget();
  float last = 0;
  const Headless::InstallResult result = Install(nullptr, [&last](float value) { last = value; });
  ASSERT_TRUE(result.installed) << Describe(result);
  // The readme that was there is replaced, with a warning.
  EXPECT_LE(result.worst.level, InstallerStatus::kWarning) << Describe(result);
  EXPECT_EQ(DescribeDifference(Installed(), WithoutLog()), "");
  EXPECT_FLOAT_EQ(last, 1.0f);
  EXPECT_GE(result.bytesWritten, sample_.bytes);
  // The files' own bytes: each file once, without its allocation's rounding.
  EXPECT_EQ(result.fileBytes, sample_.bytes);

  std::string log;
  ASSERT_TRUE(ReadTreeFile(target_ + "/Install Log.html", &log));
  EXPECT_NE(log.find("Tessaril Sample Game"), std::string::npos);
  // The engine's own `install` ran: its heading, the installed files, and
  // its success at the end.
  const size_t heading = log.find("Installing Tessaril Sample Game to ");
  const size_t listed = log.find("Installed file ");
  const size_t success = log.find("The installation was successful.");
  EXPECT_LT(heading, listed);
  EXPECT_LT(listed, success);
  EXPECT_NE(success, std::string::npos);
  EXPECT_EQ(std::string(result.logPath.c_str()).find("Install Log.html") != std::string::npos, true);

  // Installed again over itself: every file is replaced by the same bytes.
  const Headless::InstallResult again = Install();
  ASSERT_TRUE(again.installed) << Describe(again);
  EXPECT_EQ(DescribeDifference(Installed(), WithoutLog()), "");
}

// One stored byte damaged in a version-1 archive: of a stored file, whose
// bytes then no longer have the digests of "(attributes)", and of a single
// unit, which then no longer decodes to its digests. The read is retried,
// then the install fails on that file and is undone; intact, the same
// archive installs.
TEST_F(SampleInstallTest, ADamagedStoredFileOrSingleUnitFailsAfterItsRetriesAndIsUndone) {
  SampleInstaller::Options options;
  options.gameVersion = 1;
  WriteSample(options);
  const std::string game = data_ + "/Game.kvx";
  const ArchiveBuilder::Bytes intact = ArchiveBuilder::ReadBytes(game);
  const struct {
    const char* name;
    const char* job;  // the job that reports the read
  } cases[] = {{"Data\\Readme.txt", "(ReadJob::Execute)"}, {"Data\\Game.cfg", "DecompressJob::Execute()"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZFileBlockRecord record;
    ASSERT_TRUE(ArchiveBuilder::Locate(intact, c.name, &record));
    ASSERT_NE(record.crc32, 0u);
    ArchiveBuilder::Bytes damaged = intact;
    damaged[static_cast<size_t>(record.position + record.storedSize / 2)] ^= 0x04;
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(game, damaged));
    FreshTarget();
    const TreeSnapshot before = SnapshotTree(target_);
    GetInstallLog().Clear();
    const Headless::InstallResult result = Install();
    EXPECT_FALSE(result.installed);
    EXPECT_GE(result.worst.level, InstallerStatus::kError) << Describe(result);
    const std::string failures = Describe(result);
    EXPECT_NE(failures.find(c.job), std::string::npos) << failures;
    EXPECT_EQ(DescribeDifference(before, SnapshotTree(target_)), "");
    const std::string logPath = scratch_ + "/failed.html";
    ASSERT_FALSE(GetInstallLog().Save(logPath.c_str()).IsFatal());
    std::string log;
    ASSERT_TRUE(ReadTreeFile(logPath, &log));
    EXPECT_NE(log.find("Error encountered. Retrying: "), std::string::npos);
  }
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(game, intact));
  FreshTarget();
  const Headless::InstallResult result = Install();
  ASSERT_TRUE(result.installed) << Describe(result);
  EXPECT_EQ(DescribeDifference(Installed(), WithoutLog()), "");
}

// Read-only is the file's mode, for root as for any other user: a 0444 file
// in the way is not overwritten after a warning; the install fails, names
// it (as the platform writes paths) and leaves it.
TEST_F(SampleInstallTest, AReadOnlyFileIsNotReplacedWhoeverInstalls) {
  SampleInstaller::Options compact;
  compact.compact = true;
  WriteSample(compact);
  FreshTarget();
  const std::string readme = target_ + "/Readme.txt";
  ASSERT_TRUE(Tessaril::File::SetAttributes(readme.c_str(), Tessaril::File::kAttributeReadOnly));
  const TreeSnapshot before = SnapshotTree(target_);
  ASSERT_TRUE(before.at("Readme.txt").readOnly);
  const Headless::InstallResult result = Install();
  EXPECT_FALSE(result.installed);
  // Named as the platform names paths: the Windows form on Windows, the
  // POSIX path itself on macOS.
#ifdef _WIN32
  const std::string named = "The file " + std::string(ToWindowsPath(readme.c_str()).c_str()) + " is read-only.";
#else
  const std::string named = "The file " + readme + " is read-only.";
#endif
  bool found = false;
  for (const InstallerStatus& status : result.results)
    found = found || std::string(status.message.c_str()).find(named) == 0;
  EXPECT_TRUE(found) << Describe(result);
  EXPECT_EQ(DescribeDifference(before, SnapshotTree(target_)), "");
  EXPECT_TRUE(Tessaril::File::ResetAttributes(readme.c_str()));
}

TEST_F(SampleInstallTest, ACancelInAnyPhaseLeavesTheFolderAsItWas) {
  WriteSample(SampleInstaller::Options());
  ExpectCancelsLeaveTheFolder({"validating", "calculating", "checking", "placeholders", "preflighting", "executing"});
}

// A cancel once the commit has begun is no undo: the game is installed, the
// result says so, the log is saved and both say that the cancel came too
// late.
TEST_F(SampleInstallTest, ACancelOnceTheCommitHasBegunFinishesTheInstall) {
  WriteSample(SampleInstaller::Options());
  for (const char* phase : {"committing", "postflighting"}) {
    SCOPED_TRACE(phase);
    FreshTarget();
    const Headless::InstallResult result = Install([phase](const char* now) {
      if (std::string(now) == phase) Headless::Controller::Get().RequestCancel();
    });
    EXPECT_TRUE(result.installed) << Describe(result);
    EXPECT_LE(result.worst.level, InstallerStatus::kWarning) << Describe(result);
    EXPECT_EQ(std::string(result.worst.message.c_str()).find("cancelled"), std::string::npos) << Describe(result);
    EXPECT_EQ(DescribeDifference(Installed(), WithoutLog()), "");
    std::string log;
    ASSERT_TRUE(ReadTreeFile(target_ + "/Install Log.html", &log));
    EXPECT_NE(log.find("The installation was successful."), std::string::npos);
    // The user is told that the cancel was not taken: on the completion page
    // (its condition) and in the log.
    EXPECT_TRUE(GetConditions().IsSet("CancelCameTooLate"));
    EXPECT_NE(log.find("CancelCameTooLate"), std::string::npos) << log;
  }
  // Without a cancel neither says so.
  FreshTarget();
  ASSERT_TRUE(Install().installed);
  EXPECT_FALSE(GetConditions().IsSet("CancelCameTooLate"));
  std::string log;
  ASSERT_TRUE(ReadTreeFile(target_ + "/Install Log.html", &log));
  EXPECT_EQ(log.find("CancelCameTooLate"), std::string::npos) << log;
}

// The journal an install left when its power went at one of the journal's
// own writes, flushes, moves or deletions (the rest of that run went on:
// the power loss of the whole install is CommitJournalTest's) is taken up by
// the next install into the folder, which then installs as usual.
TEST_F(SampleInstallTest, TheNextInstallRecoversAnInterruptedOneFirst) {
  SampleInstaller::Options options;
  options.compact = true;
  WriteSample(options);
  const std::string journal = target_ + "/TessarilCommit.journal";
  for (uint32_t point = 1;; ++point) {
    SCOPED_TRACE(point);
    FreshTarget();
    bool crashed = false;
    {
      CrashLayer crash;
      crash.PushOnDefault();
      crash.Arm({journal, journal + ".new"}, point, CrashMode::Tear);
      (void)Install();
      crashed = crash.Finish();
    }
    const Headless::InstallResult result = Install();
    ASSERT_TRUE(result.installed) << Describe(result);
    EXPECT_EQ(DescribeDifference(Installed(), WithoutLog()), "");
    if (!crashed) return;
    ASSERT_LT(point, 100u);
  }
}

// A journal that cannot be trusted stops the install before anything is
// touched, with an error that names it.
TEST_F(SampleInstallTest, ADamagedJournalStopsTheInstallAndChangesNothing) {
  WriteSample(SampleInstaller::Options());
  FreshTarget();
  ASSERT_TRUE(WriteTreeFile(target_ + "/TessarilCommit.journal", std::string(64, 'x')));
  const TreeSnapshot before = SnapshotTree(target_);
  const Headless::InstallResult result = Install();
  EXPECT_FALSE(result.installed);
  EXPECT_EQ(result.worst.level, InstallerStatus::kError);
  EXPECT_NE(result.worst.message.find("TessarilCommit.journal"), ByteString::npos) << Describe(result);
  EXPECT_EQ(DescribeDifference(before, SnapshotTree(target_)), "");
}

// Chains that fail inside `nonfatal` (a decoder that refuses its input, an
// input that is missing, a patch made for another file) withdraw their
// files: the good files they were to replace stay byte for byte, a sibling
// chain cancelled with them leaves its old file or its new one, and the
// install goes on after the block.
TEST_F(SampleInstallTest, AFailedChainInsideNonfatalKeepsTheGoodFileItWasToReplace) {
  SampleInstaller::Options options;
  options.compact = true;
  options.extraScript =
      "    <nonfatal>\n"
      "    <repack type=\"ogg\" from=\"Data\\Readme.txt\" to=\"Keep\\NotASound.wav\" size=\"100\"/>\n"
      "    <repack from=\"Data\\Missing.txt\" to=\"Keep\\Missing.txt\" size=\"100\"/>\n"
      "    <repack type=\"patch\" from=\"Data\\Readme.txt\" input1=\"Patches\\Game.exe.ptch\" "
      "to=\"Keep\\Patched.exe\" size=\"100\"/>\n"
      "    <repack from=\"Data\\Maps\\Level1.map\" to=\"Keep\\Sibling.map\" size=\"100\"/>\n"
      "    </nonfatal>\n"
      // A move whose copy fails keeps its source.
      "    <delete type=\"file\" path=\"Keep\\Source.txt\"/>\n"
      "    <nonfatal>\n"
      "    <repack type=\"ogg\" from=\"" +
      std::string(ToWindowsPath(target_.c_str()).c_str()) +
      "\\Keep\\Source.txt\" to=\"Keep\\Moved.wav\" size=\"100\"/>\n"
      "    </nonfatal>\n"
      "    <repack from=\"Data\\Readme.txt\" to=\"Keep\\After.txt\" size=\"100\"/>\n";
  WriteSample(options);
  const Tree keep{{"Keep/NotASound.wav", false, "a good sound"},
                  {"Keep/Missing.txt", false, "a good text"},
                  {"Keep/Patched.exe", false, "a good program"},
                  {"Keep/Sibling.map", false, "a good map"},
                  {"Keep/After.txt", false, "replaced after the block"},
                  {"Keep/Source.txt", false, "the source of a move"}};
  FreshTarget();
  ASSERT_TRUE(BuildTree(target_, keep));
  const Headless::InstallResult result = Install();
  ASSERT_TRUE(result.installed) << Describe(result);
  EXPECT_LE(result.worst.level, InstallerStatus::kWarning) << Describe(result);

  TreeSnapshot expected = Installed();
  expected["Keep"].folder = true;
  for (const TreeItem& item : keep) {
    SnapshotEntry entry;
    entry.size = item.bytes.size();
    entry.checksum = Checksum(item.bytes);
    expected[item.path] = entry;
  }
  const auto bytesOf = [this](const char* path) {
    for (const SampleInstaller::Expected& file : sample_.files)
      if (file.path == path) return std::string(file.bytes.begin(), file.bytes.end());
    return std::string("<not in the sample>");
  };
  expected["Keep/After.txt"].size = bytesOf("Readme.txt").size();
  expected["Keep/After.txt"].checksum = Checksum(bytesOf("Readme.txt"));
  TreeSnapshot now = WithoutLog();
  // The sibling was cancelled with the failure, or had already gone through.
  const std::string map = bytesOf("Maps\\Level1.map");
  if (now["Keep/Sibling.map"].checksum == Checksum(map)) {
    expected["Keep/Sibling.map"].size = map.size();
    expected["Keep/Sibling.map"].checksum = Checksum(map);
  }
  EXPECT_EQ(DescribeDifference(expected, now), "") << Describe(result);
}

// Every file-layer call failing from one point on, as when the disk goes
// away: from a point early in the install (where a failed root query once
// made the folder walk climb for ever), and from each of the last calls,
// after the commit. The install ends every time; one that does not stand is
// reported as failed, and one that stands has every file and either its
// whole log or an error that names the log, and no journal left behind
// that no error names.
TEST_F(SampleInstallTest, EveryCallFailingFromAPointOnEndsTheInstallAndIsReportedAsItIs) {
  SampleInstaller::Options compact;
  compact.compact = true;
  WriteSample(compact);
  const uint32_t slots = ~Tessaril::File::SlotBit(Tessaril::File::kSlotClose);
  FaultLayer faults;
  faults.PushOnDefault();
  FaultPlan counting;
  counting.slotMask = slots;
  counting.failAt = ~0u;
  FreshTarget();
  faults.Arm(counting);
  ASSERT_TRUE(Install().installed);
  const uint32_t total = faults.CountedCalls();
  faults.Disarm();
  ASSERT_GT(total, 100u);
  // Every kStride-th point, then each of the last ones.
  constexpr uint32_t kLastCalls = 40;
  std::vector<uint32_t> points;
  for (uint32_t n = 1; n < total - kLastCalls; n += kStride) points.push_back(n);
  for (uint32_t n = total - kLastCalls; n <= total; ++n) points.push_back(n);
  uint32_t installed = 0;
  const auto named = [](const Headless::InstallResult& result, const char* name) {
    for (const InstallerStatus& status : result.results)
      if (status.IsFatal() && status.message.find(name) != ByteString::npos) return true;
    return false;
  };
  for (const uint32_t n : points) {
    SCOPED_TRACE(testing::Message() << "every call failing from call " << n << " of " << total);
    FreshTarget();
    FaultPlan plan;
    plan.slotMask = slots;
    plan.failAt = n;
    plan.persistent = true;
    faults.Arm(plan);
    const Headless::InstallResult result = Install();
    faults.Disarm();
    const TreeSnapshot now = SnapshotTree(target_);
    if (!result.installed) {
      EXPECT_TRUE(result.worst.IsFatal()) << Describe(result);
      continue;
    }
    ++installed;
    const TreeSnapshot expected = Installed();
    for (const auto& entry : expected) {
      const auto found = now.find(entry.first);
      EXPECT_TRUE(found != now.end() && found->second == entry.second) << entry.first;
    }
    std::string log;
    const bool whole = ReadTreeFile(target_ + "/Install Log.html", &log) &&
                       log.find("The installation was successful.") != std::string::npos;
    EXPECT_TRUE(whole || named(result, "Install Log.html")) << Describe(result);
    if (now.count("TessarilCommit.journal")) {
      EXPECT_TRUE(named(result, "TessarilCommit.journal")) << Describe(result);
    }
  }
  EXPECT_GT(installed, 0u);
  std::cout << points.size() << " points of " << total << " calls; " << installed << " runs still installed\n";
}

// An archive target's scope: installed, the archive holds its files; undone
// by a cancel in any phase (halfway through the files too) or by a failing
// file call, it leaves nothing of the archive behind.
class ArchiveTargetInstallTest : public SampleInstallTest {
 protected:
  void WriteArchiveSample(bool compact) {
    SampleInstaller::Options options;
    options.compact = compact;
    options.extraScopes =
        "  <repack_into type=\"kvx\" container=\"Packed.kvx\">\n"
        "    <repack from=\"Data\\Readme.txt\" to=\"Readme.txt\" size=\"100000000\"/>\n"
        "    <repack from=\"Data\\Maps\\Level1.map\" to=\"Maps\\Level1.map\" size=\"100000000\"/>\n"
        "  </repack_into>\n";
    WriteSample(options);
  }
  // The installed tree but the archive, whose files are read back instead.
  void ExpectInstalled(const Headless::InstallResult& result) {
    TreeSnapshot now = WithoutLog();
    ASSERT_EQ(now.count("Packed.kvx"), 1u) << Describe(result);
    now.erase("Packed.kvx");
    EXPECT_EQ(DescribeDifference(Installed(), now), "") << Describe(result);
    HZArchive packed;
    ASSERT_TRUE(ZFileOpenArchive((target_ + "/Packed.kvx").c_str(), 0, 0, &packed));
    for (const SampleInstaller::Expected& file : sample_.files) {
      if (file.path != "Readme.txt" && file.path != "Maps\\Level1.map") continue;
      EXPECT_EQ(ArchiveBuilder::ReadFile(packed, file.path), std::string(file.bytes.begin(), file.bytes.end()))
          << file.path;
    }
    (void)ZFileCloseArchive(packed);
  }
};

TEST_F(ArchiveTargetInstallTest, AnUndoneInstallLeavesNoArchive) {
  WriteArchiveSample(false);
  FreshTarget();
  const Headless::InstallResult installed = Install();
  ASSERT_TRUE(installed.installed) << Describe(installed);
  ExpectInstalled(installed);
  // Halfway is while the archive is written: its repacks weigh the most.
  ExpectCancelsLeaveTheFolder({"checking", "placeholders", "preflighting", "executing"});
}

TEST_F(SampleInstallTest, FailingFileCallsLeaveTheOldOrTheInstalledFolder) {
  SampleInstaller::Options compact;
  compact.compact = true;
  WriteSample(compact);
  FailFileCallsInTurn(kStride, [this](const Headless::InstallResult& result) {
    EXPECT_EQ(DescribeDifference(Installed(), WithoutLog()), "") << Describe(result);
  });
}

TEST_F(ArchiveTargetInstallTest, FailingFileCallsLeaveNoArchiveUnlessInstalled) {
  WriteArchiveSample(true);
  FailFileCallsInTurn(kStride * 2, [this](const Headless::InstallResult& result) { ExpectInstalled(result); });
}

// Every deletion failing in turn: the archive deletes its write-cache
// backup as it closes, once; an install that still stands must not leave
// that backup in the game's folder.
TEST_F(ArchiveTargetInstallTest, FailingDeletionsLeaveNoBackup) {
  WriteArchiveSample(true);
  FailFileCallsInTurn(1, [this](const Headless::InstallResult& result) { ExpectInstalled(result); },
                      Tessaril::File::SlotBit(Tessaril::File::kSlotDelete));
}

}  // namespace
