// create_shortcut, add_remove_programs and update_add_remove_programs_version
// through the parser, the phase runner and the conflict manager's commit.
// The shortcut is read back as the platform keeps it: a shell link read
// through IShellLinkW under Wine, the alias stand-in (a symbolic link) on
// POSIX.
#include "ScratchFolderTest.h"  // first: <windows.h> before the headers it would rename
#include "ScriptRunner.h"

#include <memory>
#include <string>
#include <vector>

#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "InstallHarness.h"
#include "Shell/ShellServices.h"
#include "ShortcutReader.h"

namespace {

using Strings = std::vector<std::string>;

// The shortcut file of a name, as the script places it.
std::string ShortcutFile(const std::string& folder, const std::string& name) {
#ifdef _WIN32
  // The link file carries an extension that neither the script's shortcut_name nor the tests spell
  // out: "Menu/Play" becomes "Menu/Play.lnk" here.
  return folder + "/" + name + ".lnk";
#else
  return folder + "/" + name;
#endif
}

// The target as the shortcut records it.
std::string ExpectedTarget(const std::string& path) {
#ifdef _WIN32
  return ToWindowsPath(path.c_str()).c_str();
#else
  return path;
#endif
}

// Fixture that lays out Game, Data and Uninstall folders in a scratch folder and runs scripts over
// them. Engine state is global, so both SetUp and TearDown clear it; Install can be called several
// times in one test, and runner_ and results_ then describe the latest run only.
class ShortcutOperationsTest : public TestSupport::ScratchFolderTest {
 protected:
  ShortcutOperationsTest() : ScratchFolderTest("ShortcutOperationsTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    GetInstallerLocalization().Clear();
    // The key is the message with its argument marked as %s. These three texts are spelled out in
    // the messages the tests expect, so a change here has to be repeated there.
    GetInstallerLocalization().DefineSymbol("CreatedShortcut%s", "Created the shortcut %s.");
    GetInstallerLocalization().DefineSymbol("CouldntCreateShortcut%s", "Could not create the shortcut %s.");
    GetInstallerLocalization().DefineSymbol("File%sNotFound", "%s was not found.");
    GetPageLocalization().Clear();
    TestSupport::ResetEngineGlobals();
    game_ = folder_ + "/Game";
    data_ = folder_ + "/Data";
    ASSERT_TRUE(WriteFile("Data/Readme.txt", "read me"));
    ASSERT_TRUE(WriteFile("Game/Game.exe", "the game"));
    // Game and Data come into being with the files written into them; Uninstall has no file of its
    // own and has to be made explicitly.
    ASSERT_TRUE(Tessaril::File::CreateDirectory((folder_ + "/Uninstall").c_str(), true));
  }
  void TearDown() override {
    // The runner goes first, while the globals and the scratch folder still stand. The remaining
    // steps undo SetUp in reverse order.
    runner_.reset();
    TestSupport::ResetEngineGlobals();
    GetPageLocalization().Clear();
    GetInstallerLocalization().Clear();
    ScratchFolderTest::TearDown();
  }

  // Install hands folders to the engine in Windows form with a closing backslash, so a file name
  // can be appended directly, as the registry checks at the end do.
  static ByteString Folder(const std::string& path) { return ToWindowsPath(path.c_str()) + "\\"; }

  // Parses the script and runs the six phases as an install does: the
  // placeholders after the conflict check, the commit after the executing
  // phase. betweenCommitAndPostflight runs right before postflighting.
  int Install(const std::string& script, const std::function<void()>& betweenCommitAndPostflight = nullptr) {
    // A failed run cancels the install; the next one starts afresh.
    Headless::Controller::Get().Reset();
    // Left in place, a fatal status from an earlier run would make afterPhase stop the next one at
    // its first phase.
    results_.clear();
    runner_.reset(new TestSupport::ScriptRunner(folder_));
    const InstallerStatus parsed = runner_->Parse(script);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns an int.
    EXPECT_EQ(parsed.level, InstallerStatus::kSuccess) << parsed.message;
    // Plain local copies, which the lambda below captures by value: the hook is stored in runner_
    // and so outlives this call.
    const ByteString game = Folder(game_), data = Folder(data_), uninstall = Folder(folder_ + "/Uninstall");
    runner_->beforePhase = [=] {
      InstallerState& state = GetInstallerState();
      // The hook runs before each phase, but the pass may only be advanced out of 0 once; the
      // check keeps later phases from moving it on.
      if (state.GetPass() == 0) state.AdvancePass();
      // Target and install folder are both Game, while the source is Data. This is what lets the
      // tests tell origins apart: a path without an origin is found in Data, one with
      // origin='user' in Game.
      state.SetPath(InstallerState::kTargetPath, game);
      state.SetPath(InstallerState::kInstallFolder, game);
      state.SetPath(InstallerState::kSourcePath, data);
      state.SetPath(InstallerState::kUninstallFolder, uninstall);
    };
    // Phases count from 1, so 5 is the executing phase and 6 is postflighting. The value returned
    // here tells the runner whether the run may go on.
    runner_->afterPhase = [this, betweenCommitAndPostflight](int phase) {
      bool ok = true;
      if (phase == 3) GetConflictManager().CreateAllPasses(results_);
      // The commit adds its statuses to the same list as the placeholders did, and its own result
      // is kept in ok, so either a false return or a fatal status ends the run.
      if (phase == 5) ok = GetConflictManager().ResolveConflicts(results_);
      if (phase == 5 && betweenCommitAndPostflight) betweenCommitAndPostflight();
      // Warnings and lesser statuses let the run continue; only a fatal one turns ok to false.
      for (const InstallerStatus& status : results_) ok = ok && !status.IsFatal();
      return ok;
    };
    // The result counts the phases that completed: 6 for a whole install, 2 when the third phase
    // fails, 0 when the first one does.
    return runner_->Run();
  }
  std::string UninstallDocument() const {
    std::string text;
    (void)TestSupport::ReadTreeFile(game_ + "/Uninstall.xml", &text);
    return text;
  }

  std::string game_;
  std::string data_;
  // Kept after Install returns, so that a test can still look at its messages and errors.
  std::unique_ptr<TestSupport::ScriptRunner> runner_;
  StatusList results_;
};

TEST_F(ShortcutOperationsTest, AShortcutIsMadeAfterTheCommitAndListedForTheUninstaller) {
  ASSERT_EQ(Install("<create_shortcut path='Readme.txt' shortcut_name='Read Me' tooltip='The readme'/>"
                    "<create_shortcut path='Game.exe' origin='user' shortcut_name='Menu/Play'/>"
                    "<create_uninstall_data path='Uninstall.xml'/>"),
            6);
  TestSupport::SavedLink readme, play;
  ASSERT_TRUE(TestSupport::ReadShortcut(ShortcutFile(game_, "Read Me").c_str(), readme));
  // No origin was given, so the target is the file in Data, although the shortcut itself lies in
  // Game.
  EXPECT_EQ(std::string(readme.path.c_str()), ExpectedTarget(data_ + "/Readme.txt"));
  // Nothing in the fixture makes a Menu folder; the install has to create it for the shortcut.
  ASSERT_TRUE(TestSupport::ReadShortcut(ShortcutFile(game_, "Menu/Play").c_str(), play));
  EXPECT_EQ(std::string(play.path.c_str()), ExpectedTarget(game_ + "/Game.exe"));
#ifdef _WIN32
  // Tooltip and working folder are compared only for a real shell link, since a symbolic link has
  // no place for them.
  EXPECT_EQ(readme.description, "The readme");
  EXPECT_EQ(std::string(readme.workingFolder.c_str()), std::string(ToWindowsPath(data_.c_str()).c_str()) + "\\");
#endif
  const std::string listed = ToWindowsPath(ShortcutFile(game_, "Read Me").c_str()).c_str();
  const std::string document = UninstallDocument();
#ifdef _WIN32
  // The closing quote is part of the search, so a longer path that merely begins the same way does
  // not match.
  EXPECT_NE(document.find("<uninstall_file path=\"" + listed + "\""), std::string::npos) << document;
#else
  EXPECT_NE(document.find("<uninstall_file path=\"" + ShortcutFile(game_, "Read Me") + "\""), std::string::npos)
      << document;
#endif
}

// Each script in the table parses, which Install itself expects, and is then turned down by
// validation before any phase completes.
TEST_F(ShortcutOperationsTest, ScriptErrorsStopBeforeTheInstall) {
  const struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"<create_shortcut shortcut_name='Sub/Play'/>",
       "Shortcut source path for \"Sub\\Play\" not specified. <ContactTechSupport> (CreateShortcut::Validate)"},
      {"<create_shortcut path='Bin/Game.exe'/>",
       "Shortcut path for \"Bin\\Game.exe\" not specified. <ContactTechSupport> (CreateShortcut::Validate)"},
      {"<create_shortcut path='Game.exe' shortcut_name='Play' uninstall='recursive'/>",
       "You can only use recursive uninstallation on folders. <ContactTechSupport> (UninstallInfo::ValidateForFile)"},
      {"<add_remove_programs icon_path='Game.exe' uninstaller_path='Uninstall.exe'/>",
       "Product name left unspecified. <ContactTechSupport> (CreateAddRemoveProgramsEntry::Validate)"},
      // The checks stop at the first missing attribute.
      {"<add_remove_programs product='Game'/>",
       "Path to icon file left unspecified. <ContactTechSupport> (CreateAddRemoveProgramsEntry::Validate)"},
      {"<add_remove_programs product='Game' icon_path='Game.exe'/>",
       "Path to uninstaller left unspecified. <ContactTechSupport> (CreateAddRemoveProgramsEntry::Validate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Install(c.script), 0);
    // The names as messages show paths.
    EXPECT_EQ(runner_->Messages(), Strings{ToDisplayText(c.message).c_str()});
  }
  // Checked once after all the cases: none of the rejected operations may have queued a line for
  // the uninstaller.
  EXPECT_TRUE(GetInstallerState().GetUninstallLines().empty());
  // An unknown origin is already refused by the parser. Install expects parsing to succeed, so
  // this case uses a runner of its own and never runs it.
  TestSupport::ScriptRunner runner(folder_);
  EXPECT_EQ(runner.Parse("<create_shortcut origin='desktop'/>").message,
            "Unrecognized shortcut origin \"desktop\". <ContactTechSupport> (CreateShortcut::SetOrigin)");
}

// Uninstall.xml does not exist when the shortcut's target is checked. Without the earlier
// operation being taken into account, the run would stop at 2 as it does for a missing target.
TEST_F(ShortcutOperationsTest, ATargetMadeEarlierInThePassCountsBeforeItIsOnDisk) {
  // The shortcut points at the uninstall data the pass writes.
  ASSERT_EQ(Install("<create_uninstall_data path='Uninstall.xml'/>"
                    "<create_shortcut path='Uninstall.xml' origin='user' shortcut_name='Remove'/>"),
            6);
  TestSupport::SavedLink record;
  ASSERT_TRUE(TestSupport::ReadShortcut(ShortcutFile(game_, "Remove").c_str(), record));
  EXPECT_EQ(std::string(record.path.c_str()), ExpectedTarget(game_ + "/Uninstall.xml"));
}

TEST_F(ShortcutOperationsTest, AMissingTargetFailsUnlessTheShortcutIsOptional) {
  EXPECT_EQ(Install("<create_shortcut path='Missing.exe' shortcut_name='Play'/>"), 2);
  // Two localized texts joined by a space: the shortcut appears with its full path, the target
  // just as the script wrote it.
  EXPECT_EQ(runner_->Messages(),
            Strings{"Could not create the shortcut " +
                    std::string(ToDisplayText(ToWindowsPath(ShortcutFile(game_, "Play").c_str())).c_str()) +
                    ". Missing.exe was not found."});
  // Install resets the runner and the results but not the conflict manager, so what the failed run
  // left there has to go before the second install.
  GetConflictManager().Clear();
  // Optional: the install goes on (the message goes to the install log at
  // level 0), and nothing is made or listed.
  ASSERT_EQ(Install("<create_shortcut path='Missing.exe' shortcut_name='Play' optional='1'/>"
                    "<create_uninstall_data path='Uninstall.xml'/>"),
            6);
  EXPECT_EQ(runner_->Messages(), Strings{});
  EXPECT_EQ(Tessaril::File::GetPathKind(ShortcutFile(game_, "Play").c_str()), Tessaril::File::kPathMissing);
  EXPECT_EQ(UninstallDocument().find("Play"), std::string::npos) << UninstallDocument();
}

// All six phases still complete, because a shortcut that fails in postflighting is a warning and
// not a fatal error.
TEST_F(ShortcutOperationsTest, AShortcutThatCannotBeMadeLeavesNoPlaceholderAndNoUninstallLine) {
  // The target vanishes between the commit and postflighting.
  ASSERT_EQ(Install("<create_shortcut path='Readme.txt' shortcut_name='Read Me'/>"
                    "<create_shortcut path='Game.exe' origin='user' shortcut_name='Play'/>"
                    "<create_uninstall_data path='Uninstall.xml'/>",
                    [this] { ASSERT_TRUE(Tessaril::File::Delete((data_ + "/Readme.txt").c_str())); }),
            6);
  std::vector<InstallerStatus> warnings;
  // The list can also hold statuses of other levels, so the warnings are picked out before they
  // are counted.
  for (const InstallerStatus& status : runner_->errors)
    if (status.level == InstallerStatus::kWarning) warnings.push_back(status);
  ASSERT_EQ(warnings.size(), 1u);
  // Here the shortcut goes by its script name and the target by its full path, the reverse of the
  // message for a target missing from the start.
  EXPECT_EQ(std::string(warnings[0].message.c_str()),
            "Could not create the shortcut Read Me. " +
                std::string(ToDisplayText(ToWindowsPath((data_ + "/Readme.txt").c_str())).c_str()) +
                " was not found. <ContactTechSupport> (CreateShortcut::Postflight)");
  EXPECT_EQ(Tessaril::File::GetPathKind(ShortcutFile(game_, "Read Me").c_str()), Tessaril::File::kPathMissing);
  const std::string document = UninstallDocument();
  EXPECT_EQ(document.find("Read Me"), std::string::npos) << document;
  // The other shortcut and the rest of the document stay.
  EXPECT_NE(document.find("Play"), std::string::npos) << document;
  // The closing tag shows that taking out one shortcut's line left a complete document behind.
  EXPECT_NE(document.find("</uninstall>"), std::string::npos) << document;
}

TEST_F(ShortcutOperationsTest, TheAddRemoveProgramsEntryQueuesItsRemovalAndUpdatesAreAccepted) {
  // The ampersand is there on purpose: it must be escaped in the uninstall line, which is XML, but
  // stay as it is in the registry key name.
  GetSymbols().DefineSymbol("Product", "Tessaril Shortcut Test Tom & Jerry");
  GetPageLocalization().DefineSymbol("DisplayedInstallerVersion", "1.2 Gold");
  ASSERT_EQ(Install("<add_remove_programs product='{Product}' icon_path='Game.exe' uninstaller_path='Remove.exe'/>"
                    "<update_add_remove_programs_version/>"),
            6);
  // One line for two operations: the version update queues none. ASSERT guards the index below.
  ASSERT_EQ(GetInstallerState().GetUninstallLines().size(), 1u);
  EXPECT_EQ(GetInstallerState().GetUninstallLines()[0],
            "<uninstall_add_remove_programs product=\"Tessaril Shortcut Test Tom &amp; Jerry\" />");
#ifdef _WIN32
  // The entry is written in HKEY_LOCAL_MACHINE (its values are read back by
  // the shell services' tests); the update without a product names no entry
  // (never the Uninstall key itself), which is only a line of the install log.
  for (const InstallerStatus& status : runner_->errors) EXPECT_LT(status.level, InstallerStatus::kWarning);
  const ByteString product = "Tessaril Shortcut Test Tom & Jerry";
  const auto value = [&product](const wchar_t* name) {
    const WideString key = WideFromUtf8("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product);
    WCHAR text[512] = {};
    // The size is in bytes, not characters: 512 two-byte characters make 1024.
    DWORD size = sizeof(text);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, reinterpret_cast<const WCHAR*>(key.c_str()), name, RRF_RT_REG_SZ, nullptr,
                     text, &size) != ERROR_SUCCESS)
      return std::string("<none>");
    return std::string(Utf8FromWideCStr(reinterpret_cast<Tessaril::String::WideChar*>(text)).c_str());
  };
  // The two relative paths resolve against different folders: the icon in Game, the uninstaller in
  // Uninstall.
  EXPECT_EQ(value(L"DisplayIcon"), std::string(Folder(game_).c_str()) + "Game.exe");
  EXPECT_EQ(value(L"UninstallString"), std::string(Folder(folder_ + "/Uninstall").c_str()) + "Remove.exe");
  EXPECT_EQ(value(L"InstallLocation"), std::string(Folder(game_).c_str()));
  EXPECT_EQ(value(L"DisplayVersion"), "1.2 Gold");
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0,
                          KEY_ALL_ACCESS, &parent),
            ERROR_SUCCESS);
  const WideString name = WideFromUtf8(product);
  // Removes the entry from the machine's registry, which the scratch folder's cleanup does not
  // reach. The name is relative to the opened parent key.
  EXPECT_EQ(RegDeleteKeyW(parent, reinterpret_cast<const WCHAR*>(name.c_str())), ERROR_SUCCESS);
  RegCloseKey(parent);
  EXPECT_FALSE(GetInstallLog().IsEmpty());
  HKEY uninstall = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0,
                          KEY_QUERY_VALUE, &uninstall),
            ERROR_SUCCESS);
  // Only the existence of the value is asked for, hence the null outputs. Finding one would mean
  // that the update without a product wrote to the Uninstall key itself.
  EXPECT_NE(RegQueryValueExW(uninstall, L"DisplayVersion", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(uninstall);
#else
  // Without a registry both operations are still accepted, and here not even a low-level status is
  // expected.
  EXPECT_TRUE(runner_->errors.empty());
#endif
}

}  // namespace
