// The message and check operations, each in a small script through the
// parser and the phase runner: what stops the install, what is listed, what
// reaches the progress display, the disk space and the installer state.
#include "ArchiveBuilder.h"
#include "ScratchFolderTest.h"
#include "ScriptRunner.h"

#include <memory>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/Kavex/ZFileApi.h"

namespace {

using Strings = std::vector<std::string>;

// Parses one small script at a time, runs it through the install phases below a scratch folder and
// compares how far it got and what it reported. A count of 6 means that the whole run went
// through, 0 that validation stopped it and 2 that the conflict check did. Runner gives each
// script a fresh runner, and Check does the whole round for a table row. The symbols, the
// localisation, the command line and the installer state are global, so SetUp and TearDown reset
// them around each test.
class MessageOperationsTest : public TestSupport::ScratchFolderTest {
 protected:
  MessageOperationsTest() : ScratchFolderTest("MessageOperationsTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    ClearCommandLine();
    // With no translations the messages show their keys, such as "<ContactTechSupport>"; an entry
    // left by another test would change the expected texts.
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
    TestSupport::ResetEngineGlobals();
  }
  void TearDown() override {
    // The runner goes while the engine globals and the scratch folder are still in place.
    runner_.reset();
    TestSupport::ResetEngineGlobals();
    ClearCommandLine();
    ScratchFolderTest::TearDown();
  }
  // A runner over a fresh list whose phases all run below the scratch folder.
  TestSupport::ScriptRunner& Runner() {
    Headless::Controller::Get().Reset();  // the cancel a stopped run requested
    // This destroys the previous runner, so a reference from an earlier call to Runner must not be
    // used afterwards.
    runner_.reset(new TestSupport::ScriptRunner(folder_));
    runner_->SetTargetForEveryPhase(TargetFolder());
    return *runner_;
  }
  // The closing backslash is needed because relative paths are appended directly: the target plus
  // "Bin\Game.exe".
  ByteString TargetFolder() const { return ToWindowsPath(folder_.c_str()) + "\\"; }

  // A path of the engine's as the messages show it.
  static std::string Shown(const ByteString& windows) { return ToDisplayText(windows).c_str(); }

  // A script, the phases that go through and the results listed.
  struct Case {
    const char* script;
    int phases;
    // Errors and warnings are listed here; the text of a log operation is not.
    Strings listed;
  };
  void Check(const Case& c) {
    SCOPED_TRACE(c.script);
    TestSupport::ScriptRunner& runner = Runner();
    // A failed parse leaves only this helper, and the caller's loop goes on with its next case.
    ASSERT_EQ(runner.Parse(c.script).level, InstallerStatus::kSuccess);
    EXPECT_EQ(runner.Run(), c.phases);
    EXPECT_EQ(runner.Messages(), c.listed);
  }

  std::unique_ptr<TestSupport::ScriptRunner> runner_;
};

TEST_F(MessageOperationsTest, FlunkWarnAndLogAsValidationResults) {
  GetSymbols().DefineSymbol("Name", "Game");
  const Case cases[] = {
      {"<flunk message='No {Name} here'/>", 0, {"No Game here"}},
      {"<warn message='Old {Name}'/><log message='noted'/>", 6, {"Old Game"}},
      {"<flunk/><warn/><log/>", 6, {}},  // no message: no effect
  };
  for (const Case& c : cases) Check(c);
  // A flunk stops with an error of the "every other error" kind.
  TestSupport::ScriptRunner& runner = Runner();
  ASSERT_EQ(runner.Parse("<flunk message='no'/>").level, InstallerStatus::kSuccess);
  runner.Run();
  ASSERT_EQ(runner.errors.size(), 1u);
  EXPECT_EQ(runner.errors[0].action.code, kActionError);
}

TEST_F(MessageOperationsTest, ProgressShowsTheTextOfParseTime) {
  GetSymbols().DefineSymbol("ProductName", "Game");
  TestSupport::ScriptRunner& runner = Runner();
  ASSERT_EQ(runner.Parse("<progress message='Installing {ProductName}'/>").level, InstallerStatus::kSuccess);
  // Changed between parsing and running: a text expanded only at run time would show "Changed".
  GetSymbols().DefineSymbol("ProductName", "Changed");
  EXPECT_EQ(runner.Run(), 6);
  EXPECT_EQ(Headless::Controller::Get().progressTexts, (std::vector<ByteString>{": Installing Game"}));
}

TEST_F(MessageOperationsTest, MustExistOnDisk) {
  // Data exists as a folder, so the same path passes as a folder and fails as a file. In the cases
  // below a warning attribute replaces the message and lets the run go on, while an error
  // attribute replaces it and still stops the run.
  ASSERT_TRUE(Tessaril::File::CreateDirectory((folder_ + "/Data").c_str(), false));
  const Case cases[] = {
      {"<must_exist path='Data' type='folder'/>", 6, {}},
      {"<must_exist path='Data' type='file'/>", 2, {"<RequiredFile Data Missing>"}},
      {"<must_exist path='Sub/Game.dat' type='file'/>",
       2,
       {"<RequiredFile " + Shown("Sub\\Game.dat") + " Missing>"}},
      {"<must_exist path='Gone' type='folder'/>", 2, {"<RequiredFolder Gone Missing>"}},
      {"<must_exist path='Gone' type='folder' warning='Gone is gone'/>", 6, {"Gone is gone"}},
      {"<must_exist path='Gone' type='folder' error='Need Gone'/>", 2, {"Need Gone"}},
      {"<must_exist type='file'/>", 0, {"Path not specified. <ContactTechSupport> (MustExist::Validate)"}},
      {"<must_exist path='Data'/>", 0, {"Type not specified. <ContactTechSupport> (MustExist::Validate)"}},
  };
  for (const Case& c : cases) Check(c);
  TestSupport::ScriptRunner& runner = Runner();
  // An unknown type is already refused by the parser, whereas a missing type gets through parsing
  // and fails in validation.
  EXPECT_EQ(runner.Parse("<must_exist path='Data' type='link'/>").message,
            "Unrecognized item type \"link\". <ContactTechSupport> (MustExist::SetItemType)");
}

TEST_F(MessageOperationsTest, MustExistInTheOpenArchives) {
  ArchiveBuilder::Recipe recipe;
  recipe.files.push_back(ArchiveBuilder::PlainFile("Data\\Game.dat", "game"));
  ASSERT_TRUE(ArchiveBuilder::Write(folder_ + "/Reuse.kvx", recipe));
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenArchive((folder_ + "/Reuse.kvx").c_str(), 1000, 0, &archive));
  // Once an archive is registered, files are looked up in it: Data\Game.dat exists only there, not
  // in the scratch folder, and still passes.
  GetInstallerState().AddReuseArchive(archive);
  const Case cases[] = {
      {"<must_exist path='Data\\Game.dat' type='file'/>", 6, {}},
      {"<must_exist path='Data\\Other.dat' type='file'/>",
       2,
       {"<RequiredFile " + Shown("Data\\Other.dat") + " Missing>"}},
      {"<must_exist path='Data' type='folder'/>",
       2,
       {"Only 'file' type is supported with an archive. <ContactTechSupport> (MustExist::ConflictCheck)"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(MessageOperationsTest, PadInstallSize) {
  const Strings tooLarge = {
      "Amount of padding is unspecified or too large. <ContactTechSupport> (PadInstallSize::Validate)"};
  // The limit is inclusive: 4000 megabytes pass as 4000 * 1048576 = 4194304000 bytes, and 4001 are
  // refused. A negative and a missing amount give the same error as one that is too large.
  const struct PadCase {
    const char* script;
    int phases;
    uint64_t bytes;
    Strings listed;
  } cases[] = {
      {"<pad_install_size megabytes='4000'/>", 6, 4194304000u, {}},
      {"<pad_install_size megabytes='0'/>", 6, 0, {}},
      {"<pad_install_size megabytes='4001'/>", 0, 0, tooLarge},
      {"<pad_install_size megabytes='-1'/>", 0, 0, tooLarge},
      {"<pad_install_size/>", 0, 0, tooLarge},
  };
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.script);
    TestSupport::ScriptRunner& runner = Runner();
    ASSERT_EQ(runner.Parse(c.script).level, InstallerStatus::kSuccess);
    EXPECT_EQ(runner.Run(), c.phases);
    // A refused padding adds nothing to the disk space.
    EXPECT_EQ(runner.Operations().GetTotalDiskSpace(), c.bytes);
    EXPECT_EQ(runner.Messages(), c.listed);
  }
}

TEST_F(MessageOperationsTest, LaunchOnShutdownLandsInTheStateUnlessSkipped) {
  TestSupport::ScriptRunner& runner = Runner();
  ASSERT_EQ(runner.Parse("<launch_on_shutdown path='Bin/Game.exe'/>").level, InstallerStatus::kSuccess);
  EXPECT_EQ(runner.Run(), 6);
  // The path is stored in full, below the target folder and with its slash turned into a
  // backslash.
  EXPECT_EQ(GetInstallerState().GetLaunchPath(), TargetFolder() + "Bin\\Game.exe");

  // Clears what the first run stored, so that the empty path below proves that the second run
  // stored nothing. The script is not parsed again, so the skip option takes effect at run time.
  GetInstallerState().SetLaunchOnShutdown(nullptr);
  SetCommandLineOption("1", kOptionSkipPostLaunch);
  EXPECT_EQ(runner.Run(), 6);
  EXPECT_EQ(GetInstallerState().GetLaunchPath(), "");

  TestSupport::ScriptRunner& empty = Runner();
  ASSERT_EQ(empty.Parse("<launch_on_shutdown/>").level, InstallerStatus::kSuccess);
  EXPECT_EQ(empty.Run(), 0);
  EXPECT_EQ(empty.Messages(), Strings{"Path not specified. <ContactTechSupport> (LaunchOnShutdown::Validate)"});
}

TEST_F(MessageOperationsTest, LaunchOnShutdownStaysBelowTheTarget) {
  // The second path goes down one folder and up two, so it ends above the target although it
  // starts inside it. The last two are absolute, one in each platform's form.
  for (const char* path : {"../Other/Game.exe", "Bin\\..\\..\\x.exe", "/bin/sh", "C:\\Windows\\x.exe"}) {
    SCOPED_TRACE(path);
    TestSupport::ScriptRunner& runner = Runner();
    ASSERT_EQ(runner.Parse(std::string("<launch_on_shutdown path='") + path + "'/>").level, InstallerStatus::kSuccess);
    EXPECT_EQ(runner.Run(), 0);
    // The message shows the path converted to the engine's form and then to the platform's, not as
    // the script wrote it.
    EXPECT_EQ(runner.Messages(),
              Strings{"<BadFileName " + Shown(ToWindowsPath(path)) +
                      "> <ContactTechSupport> (LaunchOnShutdown::Validate)"});
    // Validation fails before the path can reach the installer state.
    EXPECT_EQ(GetInstallerState().GetLaunchPath(), "");
  }
}

}  // namespace
