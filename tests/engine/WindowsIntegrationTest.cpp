// install_directx, register_file_association, windows_firewall_add_app and
// the Games Explorer elements through the parser and the phase runner. The
// file association is read back from HKEY_CLASSES_ROOT under Wine; the
// DirectX setup is the headless controller's stand-in (no DirectX setup
// exists here), the dialogs its recorded answers.
#include "ScratchFolderTest.h"  // first: <windows.h> before the headers it would rename
#include "ScriptRunner.h"

#include <memory>
#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "Engine/WindowsIntegration.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"

namespace {

using Strings = std::vector<std::string>;

// Fixture that runs a script's elements through a ScriptRunner against the scratch folder. The
// runner is replaced by each Parse, while the installer state, the conditions and the headless
// controller are shared globals, so a test that runs several scripts has to reset what it
// compares.
class WindowsIntegrationTest : public TestSupport::ScratchFolderTest {
 protected:
  WindowsIntegrationTest() : ScratchFolderTest("WindowsIntegrationTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    // With the table emptied, a symbol without a text shows up as its name in angle brackets, such
    // as <ContactTechSupport>. The expected messages rely on that; the one text defined here lets
    // a test see a folder name filled in.
    GetInstallerLocalization().Clear();
    GetInstallerLocalization().DefineSymbol("Folder%sNotFound", "The folder %s was not found.");
    TestSupport::ResetEngineGlobals();
    // Both conditions start out cleared, so finding them set later means that the script's run did
    // it.
    GetConditions().Set("PromptForRestart", false);
    GetConditions().Set("RestartRequired", false);
  }
  void TearDown() override {
    // The runner goes first, so that no parsed operation outlives the engine state it worked on.
    runner_.reset();
    TestSupport::ResetEngineGlobals();
    GetInstallerLocalization().Clear();
    ScratchFolderTest::TearDown();
  }
  // Ends in a backslash, so a relative file name can be appended directly.
  ByteString TargetFolder() const { return ToWindowsPath(folder_.c_str()) + "\\"; }

  // Parses the script; the parse's status.
  InstallerStatus Parse(const std::string& script) {
    // The previous runner is destroyed here; a reference taken from its Operations() must not be
    // used after another Parse.
    runner_.reset(new TestSupport::ScriptRunner(folder_));
    runner_->SetTargetForEveryPhase(TargetFolder());
    return runner_->Parse(script);
  }
  // Parses and runs the phases up to the last one named; the number that
  // went through. The controller's answers stay as the test set them.
  int Run(const std::string& script, int lastPhase = 6) {
    // Not fatal: after a failed parse the run still goes ahead, with the parser's message in the
    // test output.
    const InstallerStatus parsed = Parse(script);
    EXPECT_EQ(parsed.level, InstallerStatus::kSuccess) << parsed.message;
    const ByteString target = TargetFolder();
    // The target is captured by value because the hook is stored in the runner, which outlives
    // this call.
    runner_->beforePhase = [target] {
      InstallerState& state = GetInstallerState();
      state.SetPath(InstallerState::kTargetPath, target);
      state.SetPath(InstallerState::kInstallFolder, target);
    };
    // The count tells where a run stopped: 6 when every phase went through, 0 when the first one
    // refused, and 5 for a clean run asked to end at phase 5.
    return runner_->Run(lastPhase);
  }
  // Copies the queued uninstall lines into standard strings, so a whole list can be compared with
  // one expectation and printed when it differs.
  Strings Lines() const {
    Strings lines;
    for (const ByteString& line : GetInstallerState().GetUninstallLines()) lines.push_back(line.c_str());
    return lines;
  }

  std::unique_ptr<TestSupport::ScriptRunner> runner_;
};

TEST_F(WindowsIntegrationTest, FileAssociationsThatWouldWriteOutsideTheirKeysAreRefused) {
  // Each refused row breaks one field and keeps the others valid, so the message must name that
  // field. "clsid" and "*" are well-formed words but name keys that Windows itself uses under
  // HKEY_CLASSES_ROOT. For the icon, "-" has no digits and is refused, while "-2" and an empty
  // index are accepted.
  const struct Case {
    const char* extension;
    const char* type;
    const char* executable;
    const char* icon;
    const char* refused;  // the message's subject; null: accepted
  } cases[] = {
      {"", "SaveFile", "Game.exe", "0", "File extension \"\" is not valid."},
      {".", "SaveFile", "Game.exe", "0", "File extension \".\" is not valid."},
      {"sav", "SaveFile", "Game.exe", "0", "File extension \"sav\" is not valid."},
      {".sav\\shell", "SaveFile", "Game.exe", "0", "File extension \".sav\\shell\" is not valid."},
      {".s v", "SaveFile", "Game.exe", "0", "File extension \".s v\" is not valid."},
      {".sav", "", "Game.exe", "0", "File type \"\" is not valid."},
      {".sav", "exefile\\shell", "Game.exe", "0", "File type \"exefile\\shell\" is not valid."},
      {".sav", "clsid", "Game.exe", "0", "File type \"clsid\" is not valid."},
      {".sav", "*", "Game.exe", "0", "File type \"*\" is not valid."},
      {".sav", ".txt", "Game.exe", "0", "File type \".txt\" is not valid."},
      {".sav", "SaveFile", "", "0", "Executable \"\" is not valid."},
      {".sav", "SaveFile", "Bin/", "0", "Executable \"Bin/\" is not valid."},
      {".sav", "SaveFile", "Game\".exe", "0", "Executable \"Game\".exe\" is not valid."},
      {".sav", "SaveFile", "Game.exe", "1a", "Icon index \"1a\" is not valid."},
      {".sav", "SaveFile", "Game.exe", "-", "Icon index \"-\" is not valid."},
      {".sav", "SaveFile", "Bin/Game.exe", "-2", nullptr},
      {".Save.Game", "Tessaril.SaveFile", "Game.exe", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " " + c.type + " " + c.executable + " " + c.icon);
    const InstallerStatus status = ValidateFileAssociation(c.extension, c.type, c.executable, c.icon);
    if (!c.refused) {
      EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message;
      continue;
    }
    EXPECT_EQ(status.level, InstallerStatus::kError);
    // As messages show it ('\\' as '/' on macOS).
    EXPECT_EQ(std::string(status.message.c_str()),
              std::string(ToDisplayText(c.refused).c_str()) + " <ContactTechSupport> (RegisterFileAssociation::Validate)");
  }
  // The element itself refuses before anything runs.
  EXPECT_EQ(Run("<register_file_association file_type='SaveFile' executable='Game.exe'/>"), 0);
  // The script leaves the extension out; it arrives as an empty string and gets the same message
  // as the table's first row.
  EXPECT_EQ(runner_->Messages(),
            Strings{"File extension \"\" is not valid. <ContactTechSupport> (RegisterFileAssociation::Validate)"});
}

#ifdef _WIN32
std::string ClassDefault(const std::string& key) {
  const WideString wide = WideFromUtf8(key.c_str());
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, reinterpret_cast<const WCHAR*>(wide.c_str()), 0, KEY_QUERY_VALUE, &handle) !=
      ERROR_SUCCESS)
    return "<none>";
  // Registry strings need not end in a null. The buffer is zeroed and the size given is one
  // character short, 2046 of 2048 bytes, so the text is terminated in any case.
  WCHAR buffer[1024] = {};
  DWORD size = sizeof(buffer) - sizeof(WCHAR), type = 0;
  const LONG read = RegQueryValueExW(handle, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(handle);
  if (read != ERROR_SUCCESS || type != REG_SZ) return "<none>";
  return Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(buffer)).c_str();
}

// Removes a key with everything below it. The results are ignored, so cleaning up a key that was
// never written is no failure.
void DeleteClassTree(const std::string& key) {
  const WideString wide = WideFromUtf8(key.c_str());
  (void)RegDeleteTreeW(HKEY_CLASSES_ROOT, reinterpret_cast<const WCHAR*>(wide.c_str()));
  (void)RegDeleteKeyW(HKEY_CLASSES_ROOT, reinterpret_cast<const WCHAR*>(wide.c_str()));
}
#endif

TEST_F(WindowsIntegrationTest, AFileAssociationIsWrittenOnceTheFilesAreInPlace) {
  const std::string script =
      "<register_file_association extension='.tessavetest' file_type='TessarilTest.SaveFile' executable='AssocTest.exe' "
      "icon_index='0'/>";
#ifdef _WIN32
  // Nothing before postflighting: a failed install never leaves it behind.
  ASSERT_EQ(Run(script, 5), 5);
  // Five phases have gone through and the key is still missing, so the writing is left to the
  // sixth. The uninstall line is queued by then, ahead of the change it undoes.
  EXPECT_EQ(ClassDefault(".tessavetest"), "<none>");
  EXPECT_EQ(Lines(), Strings{"<remove_file_association extension=\".tessavetest\" file_type=\"TessarilTest.SaveFile\" "
                             "executable=\"AssocTest.exe\" />"});
  // Drops the state left by the shortened run, its queued uninstall line included, before the full
  // run.
  GetInstallerState().Reset();
  ASSERT_EQ(Run(script), 6);
  EXPECT_EQ(runner_->Messages(), Strings{});
  const std::string game = std::string(TargetFolder().c_str()) + "AssocTest.exe";
  EXPECT_EQ(ClassDefault(".tessavetest"), "TessarilTest.SaveFile");
  // Program and argument are quoted separately, so a path with blanks stays one argument when
  // Windows puts the opened file in place of %1.
  EXPECT_EQ(ClassDefault("TessarilTest.SaveFile\\shell\\open\\command"), "\"" + game + "\" \"%1\"");
  // The index from icon_index follows the closing quote, after a comma.
  EXPECT_EQ(ClassDefault("TessarilTest.SaveFile\\DefaultIcon"), "\"" + game + "\",0");
  EXPECT_EQ(ClassDefault("Applications\\AssocTest.exe\\shell\\open\\command"), "\"" + game + "\" \"%1\"");
  // These keys live in the registry, not in the scratch folder, so the fixture's TearDown would
  // leave them behind.
  DeleteClassTree(".tessavetest");
  DeleteClassTree("TessarilTest.SaveFile");
  DeleteClassTree("Applications\\AssocTest.exe");

  // A key that cannot be written is a warning, not a silent success: a
  // name longer than the registry takes.
  const std::string tooLong = "." + std::string(300, 'x');
  GetInstallerState().Reset();
  ASSERT_EQ(Run("<register_file_association extension='" + tooLong +
                "' file_type='TessarilTest.LongFile' executable='AssocTest.exe'/>"),
            6);
  // Fatal, because the next lines read the first entry. The run itself still counts all six
  // phases: a warning does not stop it.
  ASSERT_EQ(runner_->errors.size(), 1u);
  EXPECT_EQ(runner_->errors[0].level, InstallerStatus::kWarning);
  EXPECT_NE(std::string(runner_->errors[0].message.c_str()).find("(RegisterFileAssociation::Postflight)"),
            std::string::npos);
  // The file type and the program have names of ordinary length, so their keys may have been
  // written even though the extension's was not.
  DeleteClassTree("TessarilTest.LongFile");
  DeleteClassTree("Applications\\AssocTest.exe");
#else
  // The Mac has no association registry: validated, then nothing at all.
  ASSERT_EQ(Run(script), 6);
  EXPECT_EQ(runner_->Messages(), Strings{});
  EXPECT_EQ(Lines(), Strings{});
#endif
}

TEST_F(WindowsIntegrationTest, TheFirewallElementOnlyQueuesItsRemoval) {
  // The script parses, since both attributes are optional to the parser; the missing executable is
  // caught by validation, so no phase goes through.
  EXPECT_EQ(Run("<windows_firewall_add_app display_name='Game'/>"), 0);
  EXPECT_EQ(runner_->Messages(),
            Strings{"Executable left unspecified. <ContactTechSupport> (WindowsFirewallAddApp::Validate)"});
  // Clears the controller's records between the runs, so the next expectation sees one run only.
  Headless::Controller::Get().Reset();
  EXPECT_EQ(Run("<windows_firewall_add_app executable='Game.exe'/>"), 0);
  EXPECT_EQ(runner_->Messages(),
            Strings{"Display name left unspecified. <ContactTechSupport> (WindowsFirewallAddApp::Validate)"});
  Headless::Controller::Get().Reset();
  // Ending at phase 4 is enough to see the removal queued. The parser turns &amp; into a plain
  // ampersand, and it has to be escaped again when the uninstall line is written as markup.
  ASSERT_EQ(Run("<windows_firewall_add_app display_name='Game' executable='Bin\\Tom&amp;Jerry.exe'/>", 4), 4);
#ifdef _WIN32
  // The script gives a path relative to the target; the queued line holds the full one, so the
  // removal does not depend on the target folder being known.
  EXPECT_EQ(Lines(), Strings{"<windows_firewall_remove_app executable=\"" + std::string(TargetFolder().c_str()) +
                             "Bin\\Tom&amp;Jerry.exe\" />"});
#else
  EXPECT_EQ(Lines(), Strings{});
#endif
}

TEST_F(WindowsIntegrationTest, MinimumDirectXVersionIsReadAsTwoHexadecimalParts) {
  // The parts are hexadecimal: in "a,1c" the major is 10 and the minor 1 * 16 + 12 = 28. A missing
  // minor reads as 0, and an unreadable major clears the minor too, so "x,3" gives 0 and 0.
  const struct Case {
    const char* value;
    uint32_t major, minor;
  } cases[] = {{"9,0", 9, 0}, {"9", 9, 0}, {"0,c", 0, 12}, {"a,1c", 10, 28}, {"x,3", 0, 0}, {"", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(Parse(std::string("<install_directx minimum_version='") + c.value + "'/>").level,
              InstallerStatus::kSuccess);
    // The cast is unchecked and holds because the script has this one element. The assertion above
    // keeps a failed parse from getting this far.
    const auto& op = static_cast<const InstallDirectX&>(runner_->Operations().GetAt(0));
    EXPECT_EQ(op.GetRequiredMajor(), c.major);
    EXPECT_EQ(op.GetRequiredMinor(), c.minor);
  }
  // A major of 0 counts as no version at all, even with a minor of 12, and the element is refused
  // in validation.
  EXPECT_EQ(Run("<install_directx minimum_version='0,c'/>"), 0);
  EXPECT_EQ(runner_->Messages(),
            Strings{"No minimum version specified. <ContactTechSupport> (InstallDirectX::Validate)"});
}

TEST_F(WindowsIntegrationTest, DirectXOutOfReachAsksWhetherToGoOnWithoutIt) {
  Headless::Controller& controller = Headless::Controller::Get();
  // The setup is looked for from here, and this test puts no DirectX folder in it, so it cannot be
  // found.
  controller.bootstrapPath = TargetFolder();
  // A check file without a disc name: no disc search, straight to the question.
  controller.reportAnswer = 1;
  ASSERT_EQ(Run("<install_directx minimum_version='9,0' using_cd_title='GAME1' cd_file='DirectX\\dxsetup.exe'/>"), 6);
  EXPECT_TRUE(controller.discRequests.empty());
  ASSERT_EQ(controller.reports.size(), 1u);
  // The message names the folder part of cd_file, filled into the text that SetUp defined.
  EXPECT_EQ(controller.reports[0].messages, std::vector<ByteString>{"The folder DirectX was not found."});
  EXPECT_EQ(controller.reports[0].title, "<ConflictWarning>");
  EXPECT_EQ(controller.reports[0].firstButton, "<Install>");
  EXPECT_EQ(controller.reports[0].secondButton, "<Cancel>");
  // Going on: the install runs and the executing phase reports the notice.
  auto& op = static_cast<InstallDirectX&>(runner_->Operations().GetAt(0));
  // Execute is called once more by hand to see its status directly. It is a notice and not an
  // error, which is why the run above could go through all its phases.
  const InstallerStatus executed = op.Execute();
  EXPECT_EQ(executed.level, InstallerStatus::kNotice);
  EXPECT_EQ(executed.message, "<ErrorInstallingDirectX> The folder DirectX was not found.");

  // Cancelling stops the run; with a disc name the disc is asked for first.
  controller.Reset();
  // Reset also drops the bootstrap path, so it has to be set again before the next run.
  controller.bootstrapPath = TargetFolder();
  // The answers count the buttons: 1 was <Install>, 2 is <Cancel>.
  controller.reportAnswer = 2;
  EXPECT_EQ(Run("<install_directx minimum_version='9,0' using_cd_title='GAME1' cd_file='DirectX\\dxsetup.exe' "
                "cd_name='Game Disc 1'/>"),
            0);
  // What is asked for is the title from using_cd_title, not the text in cd_name; cd_name only
  // makes the request happen.
  EXPECT_EQ(controller.discRequests, std::vector<ByteString>{"GAME1"});
  // The disc request did not bring the file within reach, so the same question follows it.
  EXPECT_EQ(controller.reports.size(), 1u);
  // Cancelling is the user's decision: the run stops at 0 phases, but no error is shown.
  EXPECT_EQ(runner_->Messages(), Strings{});
}

TEST_F(WindowsIntegrationTest, DirectXFromTheInstallMediaRunsTheSetup) {
  Headless::Controller& controller = Headless::Controller::Get();
  controller.bootstrapPath = TargetFolder();
  const std::string script = "<install_directx minimum_version='9,c' version_string='9.0c'/>";
  // With the file in place below the bootstrap path the setup is found, so neither a disc request
  // nor the missing folder question may appear in any row.
  ASSERT_TRUE(WriteFile("DirectX/dxsetup.exe", "the stand-in setup"));
  // One machine, the user's answer and the setup's result, with what should follow. The last three
  // fields are compared on Windows only.
  struct Case {
    uint32_t installedMajor, installedMinor;
    int32_t choice, setupResult;
    int phases;            // phases that go through
    int32_t setupRuns;     // Windows: times the setup ran
    bool restart;          // Windows: the restart conditions are set
  };
  // The script asks for 9,c, that is 9 and 12, so an installed 9.12 is just enough and 9.0 is not.
  // Setup result 0 is success, 1 is success with a restart needed, and 7 stands here for a
  // failure. In that last row the setup ran once and yet no phase went through, so it runs within
  // the first phase.
  const Case cases[] = {
      {9, 12, 1, 0, 6, 0, false},  // recent enough: no question
      {9, 0, 1, 0, 6, 1, false},   // installed
      {8, 1, 1, 1, 6, 1, true},    // installed, a restart needed
      {9, 0, 2, 0, 6, 0, false},   // the user goes on without it
      {9, 0, 3, 0, 0, 0, false},   // the user cancels
      {9, 0, 1, 7, 0, 1, false},   // the setup fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.installedMajor << "." << c.installedMinor << " choice " << c.choice
                                      << " setup " << c.setupResult);
    // Clears the count of setup runs and the answers of the row before; the bootstrap path goes
    // with them and is set again.
    controller.Reset();
    controller.bootstrapPath = TargetFolder();
    controller.directX.installedMajor = c.installedMajor;
    controller.directX.installedMinor = c.installedMinor;
    controller.directX.choice = c.choice;
    controller.directX.setupResult = c.setupResult;
    // The conditions outlive a run. Without this, the row that needs a restart would leave them
    // set for the rows after it.
    GetConditions().Set("PromptForRestart", false);
    GetConditions().Set("RestartRequired", false);
#ifdef _WIN32
    EXPECT_EQ(Run(script), c.phases);
    EXPECT_EQ(controller.directX.setupRuns, c.setupRuns);
    EXPECT_EQ(GetConditions().IsSet("PromptForRestart"), c.restart);
    EXPECT_EQ(GetConditions().IsSet("RestartRequired"), c.restart);
#else
    // The Mac has no DirectX: the setup step succeeds at once.
    EXPECT_EQ(Run(script), 6);
    EXPECT_FALSE(GetConditions().IsSet("RestartRequired"));
#endif
    EXPECT_TRUE(controller.reports.empty());
    EXPECT_TRUE(controller.discRequests.empty());
  }
}

TEST_F(WindowsIntegrationTest, GamesExplorerElementsAreAcceptedAndChangeNothing) {
  // The attribute list is closed: an unknown name already fails in the parser, before any phase.
  EXPECT_EQ(Parse("<play_task name='Play' shortcut='Game.lnk'/>").message,
            "Unrecognized attribute \"shortcut\". (AttributeParser::Parse)");
  // Each task belongs to the closest registration before it, so the order of the elements matters:
  // the play task gets AAAA-1111 and the support task BBBB-2222. The second registration names no
  // executable and is accepted too.
  ASSERT_EQ(Run("<register_games_explorer guid='AAAA-1111' executable='Game.exe'/>"
                "<play_task name='Play' file='Game.exe' args='-x' working_dir='.' all_users='0'/>"
                "<register_games_explorer guid='BBBB-2222'/>"
                "<support_task name='Help' file='Help.html' all_users='1'/>"),
            6);
  EXPECT_EQ(runner_->Messages(), Strings{});
  EXPECT_EQ(Lines(), Strings{});
  // Operations keep the script's order, registrations included, so the tasks sit at 1 and 3.
  const auto& play = static_cast<const GamesExplorerTask&>(runner_->Operations().GetAt(1));
  const auto& support = static_cast<const GamesExplorerTask&>(runner_->Operations().GetAt(3));
  EXPECT_EQ(play.GetGamesExplorerId(), "AAAA-1111");
  EXPECT_EQ(support.GetGamesExplorerId(), "BBBB-2222");
  // Game.exe is named twice in the script but never existed; the elements neither require the file
  // nor create it.
  EXPECT_EQ(Tessaril::File::GetPathKind((folder_ + "/Game.exe").c_str()), Tessaril::File::kPathMissing);
}

}  // namespace
