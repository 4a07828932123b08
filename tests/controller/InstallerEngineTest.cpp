// The install-flow controller's state (flags, cancel, reset), the condition
// list, the script load, the licence step and its unpacker, the install-CD
// sets, the stage tracker's error report and the module's globals.
#include <string>
#include <thread>
#include <vector>

#include "Controller/BackgroundThreads.h"
#include "Controller/ControllerGlobals.h"
#include "Controller/ProgramExit.h"
#include "ControllerFixture.h"
#include "Controller/Program.h"
#include "Headless/HeadlessController.h"
#include "WaitUntil.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "SampleInstaller.h"
#include "Tessaril/Using.h"

namespace {

using TestSupport::RecordingBridge;

// Each test drives the one shared engine through ControllerFixture. The tests set flags by hand
// instead of running a whole install, so a flag that the engine's reset keeps is put back by the
// test that set it.
class InstallerEngineTest : public TestSupport::ControllerFixture {
 protected:
  /// Every kind of installer data is the start-up's own archive.
  static void UseTheInternalArchive() {
    // Both platforms' names are defined, so a test need not ask which system it runs on. The tests
    // here call this after StartWith.
    for (const char* key : {"Win32_InstallerData", "MacOS_InstallerData"})
      GetInstallerProductData().DefineSymbol(key, "");
  }
  void TearDown() override {
    // The unpackers set here write through pointers to vectors local to a test. Taking the hook
    // out here covers a test that an ASSERT ends early too.
    SetFolderUnpacker(nullptr);
    TestSupport::ControllerFixture::TearDown();
  }
};

TEST_F(InstallerEngineTest, ConditionListStopsAtTheFirstEmptyField) {
  // The fields are taken from left to right: Alpha and Beta are set, then the empty field between
  // the two commas ends the list before Gamma is reached.
  ApplyConditionList("Alpha,Beta,,Gamma");
  EXPECT_TRUE(GetConditions().IsSet("Alpha"));
  EXPECT_TRUE(GetConditions().IsSet("Beta"));
  EXPECT_FALSE(GetConditions().IsSet("Gamma"));
  // One-time conditions: the engine's reset clears them.
  GetInstallerEngine().Reset();
  EXPECT_FALSE(GetConditions().IsSet("Alpha"));
  // A null list must be accepted. No expectation follows, so only a crash would fail here.
  ApplyConditionList(nullptr);
}

// The committing flag is set by hand, with no install running. The same request is made twice, so
// the flag alone explains the different outcomes.
TEST_F(InstallerEngineTest, CancelIsIgnoredWhileCommitting) {
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetCommitting(true);
  engine.RequestCancel();
  EXPECT_FALSE(engine.IsCancelRequested());
  // An ignored request must not touch the stop button either, so the bridge has seen no call at
  // all.
  EXPECT_TRUE(RecordingBridge::Get().calls.empty());
  engine.SetCommitting(false);
  engine.RequestCancel();
  EXPECT_TRUE(engine.IsCancelRequested());
  // The stop button goes first, posted without waiting.
  const std::vector<std::string> expected{"InstallerRunOnMainThread: post", "InstallerDisableProgressSheetStop"};
  EXPECT_EQ(RecordingBridge::Get().calls, expected);
}

// The question of a stop holds the install at its safe point while it is
// open; Stop cancels before the install may go on, Resume lets it go on.
TEST_F(InstallerEngineTest, TheStopQuestionHoldsTheInstallUntilItIsAnswered) {
  InstallerEngine& engine = GetInstallerEngine();
  Headless::Controller& controller = Headless::Controller::Get();
  for (const int32_t answer : {1, 2}) {
    // The first pass ends with a cancel requested. Without this the Resume pass would find that
    // request still set and fail.
    engine.ClearCancelRequest();
    controller.reports.clear();
    bool cancelledOnRelease = false;
    std::thread install;
    // The handler stands in for the user and runs while the question is open. It holds references
    // to this pass's locals, so the thread it starts must be joined before the pass ends.
    controller.reportHandler = [&](const Headless::Sheet&) {
      // The install's thread reaches its safe point and stays there.
      install = std::thread([&] {
        // The flag is read directly after the wait returns, so it holds what an install would see
        // first. A cancel set only after the release could be missed here.
        engine.WaitWhileHeld();
        cancelledOnRelease = engine.IsCancelRequested();
      });
      // The answer is given only once the thread is known to be waiting. Answered earlier, the
      // question could close before the thread reached the hold, and the order would go untested.
      EXPECT_TRUE(TestSupport::WaitUntil([&] { return engine.IsWaitingAtHold(); }));
      return answer;
    };
    EXPECT_EQ(ConfirmCancelInstall(), answer);
    // The join comes before the check because the other thread writes cancelledOnRelease without a
    // lock. Destroying a thread that is still joinable would also end the process.
    install.join();
    EXPECT_EQ(cancelledOnRelease, answer == 1) << answer;
    EXPECT_EQ(engine.IsCancelRequested(), answer == 1) << answer;
    ASSERT_EQ(controller.reports.size(), 1u);
    EXPECT_EQ(controller.reports[0].messages, std::vector<ByteString>{"<CancelWarning>"});
    EXPECT_EQ(controller.reports[0].firstButton, "<Stop>");
    EXPECT_EQ(controller.reports[0].secondButton, "<Resume>");
    // Released: the safe point lets the install through.
    engine.WaitWhileHeld();
    EXPECT_FALSE(engine.IsWaitingAtHold());
  }
  // The handler still refers to locals of the last pass, which are gone by now.
  controller.reportHandler = nullptr;
  engine.ClearCancelRequest();
}

// Every flag is set away from its resting value first, so each expectation after the reset can
// tell a cleared flag from a kept one. The cancel, started and succeeded flags and the log go;
// busy, the licence answer and the unpack state stay.
TEST_F(InstallerEngineTest, ResetKeepsTheFlowFlagsAndClearsTheRunsOwn) {
  InstallerEngine& engine = GetInstallerEngine();
  engine.MarkCancelRequested();
  engine.SetInstallStarted(true);
  engine.SetInstallSucceeded(true);
  engine.SetBusy(true);
  engine.SetEulaAccepted(true);
  engine.SetUIDataUnpackState(InstallerEngine::kUnpackFinished);
  GetInstallLog().AddLine("a line");
  engine.Reset();
  EXPECT_FALSE(engine.IsCancelRequested());
  EXPECT_FALSE(engine.IsInstallStarted());
  EXPECT_FALSE(engine.HasInstallSucceeded());
  EXPECT_TRUE(GetInstallLog().IsEmpty());
  EXPECT_TRUE(engine.IsBusy());
  EXPECT_TRUE(engine.IsEulaAccepted());
  EXPECT_EQ(engine.GetUIDataUnpackState(), InstallerEngine::kUnpackFinished);
  // Another reset would leave these two as they are, so they are put back by hand.
  engine.SetBusy(false);
  engine.SetUIDataUnpackState(InstallerEngine::kUnpackNotStarted);
}

TEST_F(InstallerEngineTest, ScriptLoadsAndRunsItsFirstTwoPhases) {
  const std::string data = Folder("data");
  // The lambda is called on the spot to get default options with only compact changed.
  const SampleInstaller::Sample sample = SampleInstaller::Write(data, [] {
    SampleInstaller::Options compact;
    compact.compact = true;
    return compact;
  }());
  ASSERT_EQ(sample.error, "");
  ASSERT_TRUE(StartWith({"--tomes=" + data}));
  // The engine's services still come from the headless controller.
  Headless::Controller::Get().bootstrapPath = ToWindowsPath(data.c_str()) + "\\";
  UseTheInternalArchive();
  InstallerEngine& engine = GetInstallerEngine();
  const InstallerStatus loaded = engine.LoadInstallScript();
  EXPECT_FALSE(loaded.IsFatal()) << loaded.message;
  EXPECT_FALSE(engine.GetOperations().IsEmpty());
  // Only a lower bound is checked: for a sample of 1000 bytes the engine must ask for more than
  // 500.
  EXPECT_GT(engine.GetRequiredSpace(), sample.bytes / 2);
  // The first message is read only when the expectation fails, that is when the list has one, so
  // an empty list is never indexed.
  EXPECT_TRUE(SheetMessages().empty()) << SheetMessages()[0];
  engine.ReleaseOperations();
  EXPECT_TRUE(engine.GetOperations().IsEmpty());
}

TEST_F(InstallerEngineTest, MissingScriptIsReportedAfterTheFailureSound) {
  const std::string data = Folder("data");
  // The archive holds the product documents but no install script, so the start-up succeeds and
  // only the script load fails.
  ASSERT_TRUE(TestSupport::WriteTomeArchive(data + "/Installer Tome.kvx", TestSupport::ProductDocuments()));
  ASSERT_TRUE(StartWith({"--tomes=" + data}));
  Headless::Controller::Get().bootstrapPath = ToWindowsPath(data.c_str()) + "\\";
  EXPECT_TRUE(GetInstallerEngine().LoadInstallScript().IsFatal());
  EXPECT_EQ(Headless::Controller::Get().sounds, std::vector<ByteString>{"Audio\\InstallFailed.wav"});
  // This is an ASSERT because the next line indexes the list.
  ASSERT_EQ(Headless::Controller::Get().sheets.size(), 1u);
  EXPECT_EQ(Headless::Controller::Get().sheets[0].title, "{InstallerCouldntInitialize}");
}

TEST_F(InstallerEngineTest, LicenceAnswersAndOneUnpacker) {
  const std::string program = Folder("program");
  ASSERT_TRUE(SampleInstaller::WriteText(program + "/EULA.html", "<html>terms</html>"));
  TestSupport::TomeDocuments documents = TestSupport::ProductDocuments();
  documents["EULA.html"] = "<html>terms</html>";
  ASSERT_TRUE(TestSupport::WriteTomeArchive(program + "/Installer Tome.kvx", documents));
  ASSERT_TRUE(StartWith({"--tomes=" + program}));
  UseTheInternalArchive();
  Headless::Controller::Get().bootstrapPath = ToWindowsPath(program.c_str()) + "\\";
  Headless::Controller::Get().modulePath = program + "/";
  RecordingBridge& bridge = RecordingBridge::Get();
  // Threads are kept instead of run, so the unpacker is still pending through all three licence
  // steps. That is what lets the count of kept threads show whether a later step starts another.
  bridge.runThreadsAtOnce = false;
  InstallerEngine& engine = GetInstallerEngine();

  // Button 1 accepts, 2 and 0 decline. The accepting answer stands in the middle, so the third
  // pass also shows that a later refusal takes an earlier acceptance back.
  const int32_t answers[] = {2, 1, 0};
  const bool accepted[] = {false, true, false};
  // The run's exit code follows the last answer.
  const int32_t exitCodes[] = {kExitLicenceDeclined, kExitSucceeded, kExitLicenceDeclined};
  for (int i = 0; i < 3; ++i) {
    bridge.textSheetButton = answers[i];
    const InstallerStatus shown = engine.ShowEula();
    EXPECT_FALSE(shown.IsFatal()) << shown.message;
    EXPECT_EQ(engine.IsEulaAccepted(), accepted[i]) << answers[i];
    EXPECT_EQ(GetProgramExitCode(), exitCodes[i]) << answers[i];
  }
  EXPECT_EQ(bridge.CallsStartingWith("InstallerShowTextSheet").size(), 3u);
  // Three licence steps before the unpacker ran: one unpacker.
  EXPECT_EQ(bridge.keptThreads.size(), 1u);
  std::vector<std::string> unpacked;
  // A static can be used in the lambda without a capture, which keeps the lambda convertible to a
  // plain function pointer.
  static std::vector<std::string>* sink = nullptr;
  sink = &unpacked;
  SetFolderUnpacker([](const ByteString& folder, int32_t, uint32_t) {
    sink->push_back(folder.c_str());
    return InstallerStatus();
  });
  bridge.RunKeptThreads();
  EXPECT_EQ(engine.GetUIDataUnpackState(), InstallerEngine::kUnpackFinished);
  EXPECT_FALSE(unpacked.empty());
  engine.SetUIDataUnpackState(InstallerEngine::kUnpackNotStarted);
}

TEST_F(InstallerEngineTest, MissingOrEmptyLicenceIsAnErrorAndShowsNoSheet) {
  const struct {
    const char* what;
    const char* licence;  // null: none in the tome
    const char* message;  // part of the error's message
  } cases[] = {
      {"missing", nullptr, "EULA.html"},
      {"empty", "", "Error reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string program = Folder(std::string("program-") + c.what);
    TestSupport::TomeDocuments documents = TestSupport::ProductDocuments();
    // Null leaves the document out of the archive, while an empty text stores a document of no
    // bytes. The two cases therefore fail at different points and with different messages.
    if (c.licence) documents["EULA.html"] = c.licence;
    ASSERT_TRUE(TestSupport::WriteTomeArchive(program + "/Installer Tome.kvx", documents));
    ASSERT_TRUE(StartWith({"--tomes=" + program}));
    UseTheInternalArchive();
    Headless::Controller::Get().bootstrapPath = ToWindowsPath(program.c_str()) + "\\";
    Headless::Controller::Get().modulePath = program + "/";
    InstallerEngine& engine = GetInstallerEngine();
    // Accepted beforehand, so the last check can show that a licence step that fails leaves the
    // earlier answer alone.
    engine.SetEulaAccepted(true);
    const InstallerStatus status = engine.ShowEula();
    EXPECT_TRUE(status.IsFatal());
    EXPECT_NE(status.message.find(c.message), ByteString::npos) << status.message;
    EXPECT_NE(status.message.find("EULA.html"), ByteString::npos) << status.message;
    EXPECT_TRUE(RecordingBridge::Get().CallsStartingWith("InstallerShowTextSheet").empty());
    EXPECT_TRUE(engine.IsEulaAccepted());
  }
}

std::vector<std::string>* gUnpacked = nullptr;
int32_t gFailLocale = 0;

// Stands in for the real unpacker. The folder is recorded before the failure is returned, so a
// folder that fails still appears in the list.
InstallerStatus RecordUnpack(const ByteString& folder, int32_t, uint32_t) {
  gUnpacked->push_back(folder.c_str());
  if (gFailLocale && folder.find("\\enUS\\") != ByteString::npos) return InstallerStatus::Error("no locale");
  return InstallerStatus();
}

TEST_F(InstallerEngineTest, InstallCDSetFolders) {
  struct Case {
    const char* name;
    const char* productCode;  // runtime symbol; null: none
    const char* locCode;      // product definition; null: none
    int32_t kind;
    bool failLocale;
    std::vector<std::string> folders;
  };
  // The expected folders are in call order: the product's locale and Global folders, then the same
  // two under ALL. With nothing defined those levels drop out of the path, so kind 2 names one
  // folder twice and kind 1 names it once. A failure in the first folder cuts the list of four to
  // one.
  const std::vector<Case> cases = {
      {"nothing defined, main data", nullptr, nullptr, 2, false, {"InstallCD\\Unpack\\", "InstallCD\\Unpack\\"}},
      {"nothing defined, preload", nullptr, nullptr, 1, false, {"InstallCD\\Unpack\\"}},
      {"product and locale",
       "GAME",
       "enUS",
       2,
       false,
       {"InstallCD\\GAME\\enUS\\Unpack\\", "InstallCD\\GAME\\Global\\Unpack\\", "InstallCD\\ALL\\enUS\\Unpack\\",
        "InstallCD\\ALL\\Global\\Unpack\\"}},
      {"a failed locale ends the set", "GAME", "enUS", 2, true, {"InstallCD\\GAME\\enUS\\Unpack\\"}},
  };
  std::vector<std::string> unpacked;
  gUnpacked = &unpacked;
  SetFolderUnpacker(&RecordUnpack);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unpacked.clear();
    // Both tables are emptied for each case, since a null field means undefined and a name left by
    // the case before would change the folders.
    GetSymbols().Clear();
    GetInstallerProductDefs().Clear();
    if (c.productCode) GetSymbols().DefineSymbol("ProductCode", c.productCode);
    if (c.locCode) GetInstallerProductDefs().DefineSymbol("LocCode", c.locCode);
    gFailLocale = c.failLocale;
    const InstallerStatus status = UnpackInstallCDSet("Unpack", c.kind, 0);
    EXPECT_EQ(status.IsFatal(), c.failLocale);
    EXPECT_EQ(unpacked, c.folders);
  }
  gFailLocale = 0;
}

TEST_F(InstallerEngineTest, ShownErrorsReachTheStageTracker) {
  ReportV2::Clear();
  (void)AppendMessageLog(StatusList(1, InstallerStatus::Stopped("stopped")), "T", "OK", nullptr, 1);
  // A stop is not an error, so showing it must leave the tracker empty.
  EXPECT_TRUE(ReportV2::Snapshot().empty());
  (void)AppendMessageLog(StatusList(1, InstallerStatus::Error("broken")), "T", "OK", nullptr, 1);
  // Reported at once, then the run goes on with status 2 and no error text.
  EXPECT_EQ(ReportV2::Snapshot(), std::vector<std::string>{"sta=2"});
}

/// Records, when it is destroyed, whether its service is still in use.
struct ServiceProbe {
  const char* service;
  std::vector<std::string>* events;
  // The use count is read at the moment of destruction. The named service must have an entry by
  // then.
  ~ServiceProbe() {
    const Tessaril::Using::Entry* entry = Tessaril::Using::GetEntry(service);
    events->push_back(std::string("probe destroyed, uses ") + std::to_string(entry->useCount));
  }
};

std::vector<std::string>* gEvents = nullptr;

TEST_F(InstallerEngineTest, ModuleGlobalsGoBeforeTheirServices) {
  std::vector<std::string> events;
  // Set before the module is built, because the probe's initialiser copies this pointer.
  gEvents = &events;
  {
    // Members are destroyed in reverse order of declaration: the probe goes while uses still holds
    // the service, so it records a count of 1, and then uses lets go and the shutdown callback
    // runs. Declaring the probe first would turn the two events round.
    struct Module {
      ServiceUses uses{"ControllerTest::Service"};
      ServiceProbe probe{"ControllerTest::Service", gEvents};
    } module;
    (void)Tessaril::Using::SetShutdownCallback("ControllerTest::Service",
                                               [] { gEvents->push_back("service shut down"); });
  }
  const std::vector<std::string> expected{"probe destroyed, uses 1", "service shut down"};
  EXPECT_EQ(events, expected);
  // The controller's own module holds its services for the whole run.
  EXPECT_GE(Tessaril::Using::GetEntry("Conditions")->useCount, 1);
  EXPECT_EQ(&GetInstallerEngine(), &GetControllerGlobals().engine);
}

}  // namespace
