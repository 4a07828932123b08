// The install flow through the recording bridge: StartInstall, the install
// thread and the completion over the sample product, its refusals (an
// unsupported system, a full disk), a cancel and the reset after it, and the
// hand-over of busy to the install thread.
#include <algorithm>
#include <string>
#include <vector>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "Controller/BackgroundThreads.h"
#include "Controller/InstallerEngine.h"
#include "Controller/ProgramExit.h"
#include "Controller/Startup.h"
#include "ControllerFixture.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/ResourceLookup.h"
#include "FaultLayer.h"
#include "InstallHarness.h"
#include "SampleInstaller.h"

namespace {

using TestSupport::RecordingBridge;
using namespace TestSupport;

// What the user had in the install folder before the run.
const Tree kBefore{
    {"Readme.txt", false, "the readme of an older version"},
    {"Saves/slot1.sav", false, "the user's save"},
};

// The bridge calls of a flow that installs, in their order (others come
// between them): the folder chooser, the install thread, the progress sheet
// opened and waited for, its stop button taken away at the commit, the
// completion posted back and its page.
const std::vector<std::string> kInstallingCalls{
    "InstallerShowPathSheet: 0",        "InstallerBeginThread",
    "InstallerRunOnMainThread: wait",   "InstallerActivateProgressSheet",
    "InstallerRunOnMainThread: post",   "InstallerDisableProgressSheetStop",
    "InstallerRunOnMainThread: post",   "InstallerLoadPage: InstallCompletePage.xml"};

bool IsSubsequence(const std::vector<std::string>& wanted, const std::vector<std::string>& calls) {
  auto at = calls.begin();
  for (const std::string& call : wanted) {
    at = std::find(at, calls.end(), call);
    if (at == calls.end()) return false;
    ++at;
  }
  return true;
}

class InstallFlowTest : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    data_ = Folder("data");
    target_ = root_ + "/Installed Game";
    chosen_ = ToWindowsPath(target_.c_str()) + "\\";
  }
  void TearDown() override {
    GetInstallerEngine().SetStepObserver(nullptr);
    GetConditions().Set("FileListFirstTimeLoaded", false);
    ControllerFixture::TearDown();
  }

  /// The compact sample with the script's extra elements, a start-up from
  /// it, the user's old folder, and the chooser's answer: that folder.
  void StartFrom(const std::string& extraScript = std::string(),
                 const std::vector<std::string>& options = std::vector<std::string>()) {
    SampleInstaller::Options sample;
    sample.compact = true;
    sample.extraScript = extraScript;
    sample_ = SampleInstaller::Write(data_, sample);
    ASSERT_EQ(sample_.error, "");
    std::vector<std::string> arguments{"--tomes=" + data_};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ASSERT_TRUE(StartWith(arguments));
    // The script is read from the start-up's own archive.
    for (const char* key : {"Win32_InstallerData", "MacOS_InstallerData"})
      GetInstallerProductData().DefineSymbol(key, "");
    ASSERT_TRUE(Tessaril::File::CreateDirectory(target_.c_str(), true));
    ASSERT_TRUE(BuildTree(target_, kBefore));
    before_ = SnapshotTree(target_);
    RecordingBridge& bridge = RecordingBridge::Get();
    bridge.pathAnswerGiven = true;
    bridge.pathAnswer = chosen_.c_str();
    bridge.calls.clear();
  }

  void ExpectInstalled() {
    for (const SampleInstaller::Expected& file : sample_.files) {
      std::string bytes;
      EXPECT_TRUE(ReadTreeFile(target_ + "/" + ReplaceChar(file.path.c_str(), '\\', '/').c_str(), &bytes))
          << file.path;
      EXPECT_EQ(bytes, std::string(file.bytes.begin(), file.bytes.end())) << file.path;
    }
  }
  /// Refused or undone: the folder as it was, and the completion ran.
  void ExpectNothingInstalled() {
    const InstallerEngine& engine = GetInstallerEngine();
    EXPECT_FALSE(engine.HasInstallSucceeded());
    EXPECT_FALSE(engine.IsBusy());
    EXPECT_EQ(DescribeDifference(before_, SnapshotTree(target_)), "");
    EXPECT_FALSE(GetConditions().IsSet("InstallComplete"));
    EXPECT_TRUE(RecordingBridge::Get().Called("InstallerLoadPage: InstallCompletePage.xml"));
  }
  size_t ThreadsBegun() const { return RecordingBridge::Get().CallsStartingWith("InstallerBeginThread").size(); }
  /// The threads begun after the folder chooser: the install thread's.
  size_t InstallThreadsBegun() const {
    const std::vector<std::string>& calls = RecordingBridge::Get().calls;
    auto chooser = std::find(calls.begin(), calls.end(), std::string("InstallerShowPathSheet: 0"));
    if (chooser == calls.end()) return 0;
    return size_t(std::count(chooser, calls.end(), std::string("InstallerBeginThread")));
  }
  std::vector<std::string> SheetTitles() const {
    std::vector<std::string> titles;
    for (const Headless::Sheet& sheet : Headless::Controller::Get().sheets) titles.push_back(sheet.title.c_str());
    return titles;
  }

  std::string data_;
  std::string target_;
  ByteString chosen_;
  TreeSnapshot before_;
  SampleInstaller::Sample sample_;
};

TEST_F(InstallFlowTest, AWholeInstallRunsFromStartInstallToItsCompletion) {
  StartFrom();
  SetProgramExitCode(kExitFailed);  // an earlier flow's
  InstallerEngine& engine = GetInstallerEngine();
  std::vector<std::string> steps;
  engine.SetStepObserver([&steps](const char* step) { steps.push_back(step); });
  engine.StartInstall("Extra");

  EXPECT_TRUE(engine.HasInstallSucceeded());
  EXPECT_TRUE(engine.IsInstallStarted());
  EXPECT_FALSE(engine.IsBusy());
  EXPECT_FALSE(engine.IsCommitting());
  ExpectInstalled();
  const std::vector<std::string> all{"validating",   "calculating", "checking",   "placeholders",
                                     "preflighting", "executing",   "committing", "postflighting"};
  EXPECT_EQ(steps, all);
  EXPECT_TRUE(IsSubsequence(kInstallingCalls, RecordingBridge::Get().calls));
  // One completion notice, with the display title, before the completion page.
  const std::string notice = "InstallerShowCompletionNotice: " + std::string(GetDisplayTitle().c_str()) + "|" +
                             FormatLocalized("{InstallSuccessful}").c_str();
  EXPECT_EQ(RecordingBridge::Get().CallsStartingWith("InstallerShowCompletionNotice"),
            std::vector<std::string>{notice});
  EXPECT_TRUE(IsSubsequence({notice, "InstallerLoadPage: InstallCompletePage.xml"}, RecordingBridge::Get().calls));
  EXPECT_TRUE(engine.IsEulaAccepted());
  EXPECT_EQ(InstallThreadsBegun(), 1u);
  // The completion: the one-time conditions start again with InstallComplete;
  // the log was written and emptied.
  EXPECT_TRUE(GetConditions().IsSet("InstallComplete"));
  EXPECT_FALSE(GetConditions().IsSet("Extra"));
  EXPECT_TRUE(GetInstallLog().IsEmpty());
  EXPECT_TRUE(Tessaril::File::IsFile((target_ + "/Install Log.html").c_str()));
  EXPECT_EQ(engine.GetLastInstallReport().logPath, ReplaceChar(chosen_, '\\', '/') + "Install Log.html");
  EXPECT_GE(engine.GetLastInstallReport().fileBytes, sample_.bytes);
  EXPECT_TRUE(Headless::Controller::Get().sounds.empty());
  // The replaced readme's warning was shown and answered with Install.
  EXPECT_EQ(SheetTitles(), std::vector<std::string>{"{ConflictWarning}"});
  EXPECT_EQ(GetProgramExitCode(), kExitSucceeded);
}

// The folder chooser leaves its desktop-shortcut box in the install state;
// the install takes it into its option flags as it starts, leaving the
// other flags as they were.
TEST_F(InstallFlowTest, TheShortcutChoiceReachesTheInstallsOptionFlags) {
  StartFrom();
  InstallerState& state = GetInstallerState();
  constexpr uint32_t kOther = 4;
  struct Case {
    bool choice;
    uint32_t before;
    uint32_t after;
  };
  const Case cases[] = {
      {false, InstallerState::kOptionDesktopShortcut | kOther, kOther},
      {true, kOther, InstallerState::kOptionDesktopShortcut | kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice ? "box checked" : "box cleared");
    InstallerEngine& engine = GetInstallerEngine();
    if (engine.IsInstallStarted()) {
      // The next flow, as after a reset: over the installed tree.
      engine.Reset();
      RecordingBridge::Get().calls.clear();
      state.SetPath(InstallerState::kInstallFolder, chosen_);
    }
    state.SetOptionFlag(~0u, false);
    state.SetOptionFlag(c.before, true);
    state.shortcutChoice = c.choice;
    engine.StartInstall("");
    EXPECT_TRUE(engine.HasInstallSucceeded());
    EXPECT_EQ(state.GetOptionFlags(), c.after);
  }
  state.shortcutChoice = true;
  state.SetOptionFlag(~0u, false);
}

// A destination given on the command line starts the flow after the window
// with the conditions option, installs there and quits at the completion;
// without one (and no automatic start) the after-window step starts nothing.
TEST_F(InstallFlowTest, TheAfterWindowStepStartsAnAutomaticInstall) {
  StartFrom();
  InstallerStartAfterWindow();
  EXPECT_FALSE(GetInstallerEngine().IsInstallStarted());
  EXPECT_FALSE(RecordingBridge::Get().Called("InstallerQuit"));

  ResetAll();
  RemoveTree(target_);
  StartFrom(std::string(), {"--destination=" + target_, "--conditions=Alpha,Beta"});
  bool conditionsSet = false;
  GetInstallerEngine().SetStepObserver([&conditionsSet](const char* step) {
    if (std::string(step) == "checking")
      conditionsSet = GetConditions().IsSet("Alpha") && GetConditions().IsSet("Beta");
  });
  InstallerStartAfterWindow();
  EXPECT_TRUE(conditionsSet);
  EXPECT_TRUE(GetInstallerEngine().HasInstallSucceeded());
  ExpectInstalled();
  EXPECT_TRUE(RecordingBridge::Get().Called("InstallerQuit"));
}

// A script that refuses an unsupported system stops the flow before anything
// is written, with the failure sound and the refusal; on a supported system
// the same script installs.
TEST_F(InstallFlowTest, AnUnsupportedSystemIsRefusedBeforeAnythingIsWritten) {
  const struct {
    Tessaril::System::OSVersion (*version)();
    bool installs;
  } cases[] = {
      {[] { return Tessaril::System::OSVersion{5, 0, 0, 2195, 4, 0, Tessaril::System::kPlatformWindowsNT}; }, false},
      {[] { return Tessaril::System::OSVersion{6, 1, 0, 7601, 1, 0, Tessaril::System::kPlatformWindowsNT}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installs);
    ResetAll();
    RemoveTree(target_);
    StartFrom("    <if false_condition=\"SupportedOS\"><flunk message=\"This system is not supported.\"/></if>\n");
    GetInstallerProductData().DefineSymbol("WinNT_SupportedOS", "5,1");
    SetOSVersionSource(c.version);
    GetConditions().SetSystemConditions();
    GetInstallerEngine().StartInstall("");
    if (c.installs) {
      EXPECT_TRUE(GetInstallerEngine().HasInstallSucceeded());
      ExpectInstalled();
      continue;
    }
    ExpectNothingInstalled();
    EXPECT_EQ(SheetMessages(), std::vector<std::string>{"This system is not supported."});
    EXPECT_EQ(SheetTitles(), std::vector<std::string>{"{InstallerCouldntInitialize}"});
    EXPECT_EQ(Headless::Controller::Get().sounds, std::vector<ByteString>{"Audio\\InstallFailed.wav"});
    EXPECT_EQ(ThreadsBegun(), 0u);  // no install, and no runtime package to install
    EXPECT_FALSE(RecordingBridge::Get().Called("InstallerShowPathSheet: 0"));
  }
}

// No free space anywhere: the chooser refuses the folder, and the conflict
// phase's volume check refuses the install before the placeholders.
TEST_F(InstallFlowTest, ADiskWithoutSpaceIsRefusedBeforeAnythingIsWritten) {
  StartFrom();
  std::vector<std::string> steps;
  GetInstallerEngine().SetStepObserver([&steps](const char* step) { steps.push_back(step); });
  FaultLayer faults;
  faults.PushOnDefault();
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotGetFreeSpace);
  plan.persistent = true;
  faults.Arm(plan);
  GetInstallerEngine().StartInstall("");
  faults.Disarm();
  ExpectNothingInstalled();
  EXPECT_TRUE(RecordingBridge::Get().Called("InstallerEndPageCommand"));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("placeholders")), 0);
  const std::vector<std::string> titles = SheetTitles();
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.back(), "{InstallFailed}");
  bool named = false;
  for (const std::string& message : SheetMessages()) named = named || message.find("Not enough disk space") == 0;
  EXPECT_TRUE(named);
  EXPECT_EQ(InstallThreadsBegun(), 0u);
}

// A failure while the files are written undoes everything; the failure
// sound plays on the UI thread, audible with the installer in the background.
TEST_F(InstallFlowTest, AFailedInstallIsUndoneAndItsSoundIsHeardInTheBackground) {
  StartFrom();
  FaultLayer faults;
  faults.PushOnDefault();
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotMove);
  plan.persistent = true;
  // The commit's moves into place fail.
  GetInstallerEngine().SetStepObserver([&](const char* step) {
    if (std::string(step) == "committing") faults.Arm(plan);
  });
  GetInstallerEngine().StartInstall("");
  faults.Disarm();
  ExpectNothingInstalled();
  EXPECT_EQ(InstallThreadsBegun(), 1u);
  EXPECT_EQ(SheetTitles().back(), "{InstallFailed}");
  EXPECT_EQ(Headless::Controller::Get().sounds, std::vector<ByteString>{"Audio\\InstallFailed.wav"});
  EXPECT_EQ(Headless::Controller::Get().soundVolumes, std::vector<int32_t>{40});
  EXPECT_EQ(Headless::Controller::Get().soundsGlobal, std::vector<bool>{true});
  EXPECT_TRUE(RecordingBridge::Get().CallsStartingWith("InstallerShowCompletionNotice").empty());
  EXPECT_EQ(GetProgramExitCode(), kExitFailed);
}

// A step after the commit that fails (here every deletion: what the commit
// replaced, the scratch names and the journal) is no warning: the game
// stands, the completion page offers it, and the user reads under
// "{InstalledWithErrors}" what is left; the run ends with its own code.
TEST_F(InstallFlowTest, AFailureAfterTheCommitIsReportedAndTheGameStays) {
  StartFrom();
  const ConflictManager::RetryHooks hasty{[] {
                                            static uint32_t now = 0;
                                            return now += 3600000;
                                          },
                                          [](uint32_t) {}};
  ConflictManager::SetRetryHooks(&hasty);
  FaultLayer faults;
  faults.PushOnDefault();
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotDelete);
  plan.persistent = true;
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetStepObserver([&](const char* step) {
    if (std::string(step) == "postflighting") faults.Arm(plan);
  });
  engine.StartInstall("");
  faults.Disarm();
  ConflictManager::SetRetryHooks(nullptr);
  EXPECT_TRUE(engine.HasInstallSucceeded());
  ExpectInstalled();
  EXPECT_TRUE(GetConditions().IsSet("InstallComplete"));
  ASSERT_FALSE(SheetTitles().empty());
  EXPECT_EQ(SheetTitles().back(), "{InstalledWithErrors}");
  bool journal = false;
  for (const std::string& message : SheetMessages())
    journal = journal || message.find("TessarilCommit.journal") != std::string::npos;
  EXPECT_TRUE(journal);
  EXPECT_EQ(GetProgramExitCode(), kExitInstalledWithErrors);
}

// A cancel while the files are written undoes everything without the failure
// sound; after the reset the next flow starts from a fresh state and installs.
TEST_F(InstallFlowTest, ACancelUndoesTheInstallAndAResetAllowsTheNextOne) {
  StartFrom();
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetStepObserver([&engine](const char* step) {
    if (std::string(step) == "executing") engine.RequestCancel();
  });
  engine.StartInstall("");
  ExpectNothingInstalled();
  EXPECT_TRUE(engine.IsCancelRequested());
  EXPECT_TRUE(RecordingBridge::Get().CallsStartingWith("InstallerShowCompletionNotice").empty());
  EXPECT_TRUE(Headless::Controller::Get().sounds.empty());
  EXPECT_TRUE(GetConflictManager().GetObjects().empty() || !GetConflictManager().IsTransactionCommitted());
  EXPECT_EQ(GetProgramExitCode(), kExitCancelled);

  engine.Reset();
  EXPECT_FALSE(engine.IsCancelRequested());
  EXPECT_FALSE(engine.IsInstallStarted());
  EXPECT_TRUE(engine.GetOperations().IsEmpty());
  engine.SetStepObserver(nullptr);
  RecordingBridge::Get().calls.clear();
  GetInstallerState().SetPath(InstallerState::kInstallFolder, chosen_);
  engine.StartInstall("");
  EXPECT_TRUE(engine.HasInstallSucceeded());
  ExpectInstalled();
  EXPECT_EQ(GetProgramExitCode(), kExitSucceeded);
}

// A non-destructive run goes through every phase but the commit, then is
// undone as a stop: nothing changes, the user reads why, no failure sound.
TEST_F(InstallFlowTest, ANonDestructiveRunUndoesEverything) {
  StartFrom(std::string(), {"--nondestructive=1"});
  std::vector<std::string> steps;
  GetInstallerEngine().SetStepObserver([&steps](const char* step) { steps.push_back(step); });
  GetInstallerEngine().StartInstall("");
  ExpectNothingInstalled();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("executing")), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("committing")), 0);
  EXPECT_TRUE(GetInstallerEngine().IsCancelRequested());
  EXPECT_TRUE(Headless::Controller::Get().sounds.empty());
  ASSERT_FALSE(SheetTitles().empty());
  EXPECT_EQ(SheetTitles().back(), "{InstallStopped}");
  EXPECT_EQ(SheetMessages().back(),
            "Installation completed successfully in non-destructive mode. All changes have been undone.");
  EXPECT_EQ(GetProgramExitCode(), kExitCancelled);
}

// Busy is seen as set from StartInstall's test to the install thread's end:
// a second activation between the two starts no second flow.
TEST_F(InstallFlowTest, BusyPassesToTheInstallThreadWithoutAGap) {
  StartFrom();
  RecordingBridge& bridge = RecordingBridge::Get();
  bridge.runThreadsAtOnce = false;
  InstallerEngine& engine = GetInstallerEngine();
  engine.StartInstall("");
  EXPECT_TRUE(engine.IsBusy());
  EXPECT_TRUE(engine.IsInstallStarted());
  const size_t calls = bridge.calls.size();
  const size_t kept = bridge.keptThreads.size();
  engine.StartInstall("");
  // Refused: nothing at all.
  EXPECT_EQ(bridge.calls.size(), calls);
  EXPECT_EQ(bridge.keptThreads.size(), kept);
  bridge.RunKeptThreads();
  EXPECT_FALSE(engine.IsBusy());
  EXPECT_TRUE(engine.HasInstallSucceeded());
  ExpectInstalled();
}

// The runtime-library package is started once per process, by the first
// install start that finds it in the temporary data folder, and only on
// Windows; later starts, refused or not, leave it alone.
TEST_F(InstallFlowTest, TheRuntimeLibraryPackageStartsOnceWhereThereIsOne) {
  StartFrom();
  RecordingBridge& bridge = RecordingBridge::Get();
  bridge.runThreadsAtOnce = false;
  InstallerEngine& engine = GetInstallerEngine();
  const auto runtimeStarts = [&bridge] {
    return size_t(std::count_if(bridge.keptThreads.begin(), bridge.keptThreads.end(),
                                [](const RecordingBridge::Thread& t) { return t.function == &InstallVCRuntimeThread; }));
  };
  const std::string package = ReplaceChar(GetInstallerTempFolder(), '\\', '/').c_str() + std::string("vcredist_x86.exe");
  ASSERT_TRUE(WriteTreeFile(package, "a package"));
  engine.StartInstall("");
  engine.StartInstall("");  // refused: the flow is busy
  EXPECT_EQ(runtimeStarts(), TESSARIL_OS_WIN32 ? 1u : 0u);
  // The package is not run here: only the flow's threads are.
  bridge.keptThreads.erase(std::remove_if(bridge.keptThreads.begin(), bridge.keptThreads.end(),
                                          [](const RecordingBridge::Thread& t) {
                                            return t.function == &InstallVCRuntimeThread;
                                          }),
                           bridge.keptThreads.end());
  bridge.RunKeptThreads();
  EXPECT_TRUE(engine.HasInstallSucceeded());
  engine.Reset();
  engine.StartInstall("");
  EXPECT_EQ(runtimeStarts(), 0u) << "a second flow starts no second package";
  bridge.RunKeptThreads();
  EXPECT_FALSE(engine.IsBusy());
  (void)Tessaril::File::Delete(package.c_str());
}

// The transaction's undo rules: an abort before the commit removes the
// placeholders and a second one finds nothing; once the commit stands an
// abort (the completion's rollback after a failed postflight) touches
// nothing, and the removals take what the commit replaced.
TEST_F(InstallFlowTest, TheTransactionIsCommittedOrUndoneNeverBoth) {
  const std::string folder = Folder("transaction");
  ASSERT_TRUE(BuildTree(folder, {{"Old.txt", false, "old bytes"}}));
  const TreeSnapshot before = SnapshotTree(folder);
  const InstallScript script{FileStep("Old.txt", "new bytes"), FileStep("New/File.txt", "more bytes")};
  ConflictManager& manager = GetConflictManager();

  InstallOutcome undone = RunScriptedInstall(manager, folder, script, InstallStop::AfterWriting);
  EXPECT_FALSE(undone.committed);
  EXPECT_EQ(DescribeDifference(before, SnapshotTree(folder)), "");
  manager.AbortTransaction(undone.results);
  EXPECT_EQ(DescribeDifference(before, SnapshotTree(folder)), "");

  const InstallOutcome committed = RunScriptedInstall(manager, folder, script);
  ASSERT_TRUE(committed.committed);
  EXPECT_TRUE(manager.IsTransactionCommitted());
  const TreeSnapshot installed = SnapshotTree(folder);
  StatusList results;
  manager.AbortTransaction(results);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(DescribeDifference(installed, SnapshotTree(folder)), "");
  std::string bytes;
  ASSERT_TRUE(ReadTreeFile(folder + "/Old.txt", &bytes));
  EXPECT_EQ(bytes, "new bytes");
  manager.RemoveCommittedObjects(results);
  EXPECT_EQ(DescribeDifference(installed, SnapshotTree(folder)), "");
  manager.Clear();
  EXPECT_FALSE(manager.IsTransactionCommitted());
}

}  // namespace
