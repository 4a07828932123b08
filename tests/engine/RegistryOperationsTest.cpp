// registry_key and remove_registry_key through the parser and the phase
// runner, the values read back where they live: the registry itself under
// Wine, the preference files on POSIX.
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
#include "RegistrySandbox.h"
#include "Tessaril/ZReg.h"

namespace {

using Strings = std::vector<std::string>;

constexpr char kKey[] = "ShellTest Game";  // below the maker's root

// A stored value as the platform keeps it: "" when there is none, else "s:"
// and the text or "n:" and the number.
std::string StoredValue(const char* key, const char* name, uint32_t flags) {
#ifdef _WIN32
  // The flags choose the place twice over: the service root flag picks the maker's key here, the
  // machine flag picks the hive when the key is opened.
  const std::string root = (flags & kZRegServiceRoot) ? "Software\\Veltornet\\" : "Software\\Tessaril Entertainment\\";
  const WideString path = WideFromUtf8((root + key).c_str());
  HKEY handle = nullptr;
  if (RegOpenKeyExW((flags & kZRegMachine) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                    reinterpret_cast<const WCHAR*>(path.c_str()), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
    return "";
  BYTE data[1024] = {};
  // The size offered leaves out the last two bytes of the zeroed buffer, so text stored without a
  // terminator still ends in a wide zero. Text longer than 1022 bytes fails the query and reads as
  // "".
  DWORD size = sizeof(data) - 2, type = 0;
  const WideString wideName = WideFromUtf8(name);
  const LONG read = RegQueryValueExW(handle, reinterpret_cast<const WCHAR*>(wideName.c_str()), nullptr, &type,
                                     data, &size);
  RegCloseKey(handle);
  if (read != ERROR_SUCCESS) return "";
  if (type == REG_DWORD) return "n:" + std::to_string(*reinterpret_cast<int32_t*>(data));
  return std::string("s:") + Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(data)).c_str();
#else
  // Out to the files, forgotten, and read from the files again.
  ZRegFlush();
  // Without this the load could be answered from memory and would not prove that the value reached
  // the files.
  ZRegCompat::ResetForTests();
  uint32_t number = 0;
  char text[kZRegMaxPathSize];
  // The number comes back unsigned; the cast restores the sign, so 0xFFFFFFF9 is shown as "n:-7",
  // as in the registry branch.
  if (ZRegLoadValue(key, name, flags, &number)) return "n:" + std::to_string(int32_t(number));
  if (ZRegLoadStringMaxPath(key, name, flags, text)) return std::string("s:") + text;
  return "";
#endif
}

// Runs a script through all its phases and leaves the runner in runner_, so a test can read its
// messages afterwards. The sandbox is made after the engine's globals are reset and goes before
// they are reset again, with the runner released ahead of it.
class RegistryOperationsTest : public TestSupport::ScratchFolderTest {
 protected:
  RegistryOperationsTest() : ScratchFolderTest("RegistryOperationsTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    ClearCommandLine();
    GetInstallerLocalization().Clear();
    TestSupport::ResetEngineGlobals();
    sandbox_.reset(new TestSupport::RegistrySandbox());
    ASSERT_TRUE(sandbox_->Ready());
    // Three places times four names, 12 values in all: everything the tests here store. A test
    // that stores under another name has to add it. The K and V of the validation cases are not
    // listed because those scripts never get as far as storing.
    for (uint32_t flags : {uint32_t(kZRegUserOnly), uint32_t(kZRegServiceRoot), uint32_t(kZRegMachine)})
      for (const char* name : {"Text", "Number", "Path", "A&B"}) sandbox_->Remember(kKey, name, flags);
  }
  void TearDown() override {
    runner_.reset();
    sandbox_.reset();
    TestSupport::ResetEngineGlobals();
    ClearCommandLine();
    ScratchFolderTest::TearDown();
  }
  // Each call replaces the runner and clears what the headless controller recorded, so a reference
  // or message list taken from an earlier runner must not be used after it.
  TestSupport::ScriptRunner& Runner() {
    Headless::Controller::Get().Reset();
    runner_.reset(new TestSupport::ScriptRunner(folder_));
    runner_->SetTargetForEveryPhase(TargetFolder());
    return *runner_;
  }
  ByteString TargetFolder() const { return ToWindowsPath(folder_.c_str()) + "\\"; }
  // Parses and runs the script; the number of phases that went through.
  int Run(const std::string& script) {
    TestSupport::ScriptRunner& runner = Runner();
    const InstallerStatus parsed = runner.Parse(script);
    // A failed parse is recorded but does not end the helper, so the phases still run and the
    // caller gets a count.
    EXPECT_EQ(parsed.level, InstallerStatus::kSuccess) << parsed.message;
    return runner.Run();
  }

  std::unique_ptr<TestSupport::RegistrySandbox> sandbox_;
  std::unique_ptr<TestSupport::ScriptRunner> runner_;
};

// Each script leaves out exactly one required item, so exactly one message is expected. Validation
// is the first phase, hence the count of 0.
TEST_F(RegistryOperationsTest, ValidationRefusesWhatIsLeftOut) {
  const struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"<registry_key key_name='K' value_name='V' string='s'/>",
       "Registry key flags left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
      {"<registry_key where='user' key_name='K' value_name='V'/>",
       "Registry key type left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
      {"<registry_key where='user' value_name='V' dword='1'/>",
       "Registry key name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
      {"<registry_key where='user' key_name='K' dword='1'/>",
       "Registry value name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)"},
      {"<remove_registry_key key='K' value='V'/>",
       "Registry key flags left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)"},
      {"<remove_registry_key flags='1' value='V'/>",
       "Registry key name left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)"},
      {"<remove_registry_key flags='1' key='K'/>",
       "Registry value name left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), 0);
    EXPECT_EQ(runner_->Messages(), Strings{c.message});
  }
  EXPECT_TRUE(GetInstallerState().GetUninstallLines().empty());
  // A bad attribute is refused by the parser itself, before any phase. Run expects parsing to
  // succeed, so these two call Parse directly.
  TestSupport::ScriptRunner& runner = Runner();
  EXPECT_EQ(runner.Parse("<registry_key where='everywhere'/>").message,
            "Unknown registry key destination \"everywhere\"! <ContactTechSupport> "
            "(CreateRegistryKey::SetRegistryDestination)");
  EXPECT_EQ(runner.Parse("<registry_key wherever='user'/>").level, InstallerStatus::kError);
}

TEST_F(RegistryOperationsTest, ValuesStoredAndTheirRemovalQueued) {
  GetSymbols().DefineSymbol("Version", "1.2");
  const std::string key = kKey;
  // The 6 is the number of phases, not of the six elements in the script. ASSERT is used because
  // the checks below mean nothing if a phase failed.
  ASSERT_EQ(Run("<registry_key where='user' key_name='" + key + "' value_name='Text' string='v{Version}'/>"
                "<registry_key where='veltornet' key_name='" + key + "' value_name='Number' dword='12abc'/>"
                "<registry_key where='machine' key_name='" + key + "' value_name='Number' dword='abc'/>"
                "<registry_key where='user' key_name='" + key + "' value_name='Number' string='s' dword='-7'/>"
                "<registry_key where='user' key_name='" + key + "' value_name='A&amp;B' dword='1' string='last'/>"
                "<registry_key where='user' key_name='" + key + "' value_name='Path' target_path='Bin/Game.exe'/>"),
            6);
  EXPECT_EQ(runner_->Messages(), Strings{});
  EXPECT_EQ(StoredValue(kKey, "Text", kZRegUserOnly), "s:v1.2");
  // Leading digits count and the rest is dropped: "12abc" gives 12, and "abc", with no digits,
  // gives 0.
  EXPECT_EQ(StoredValue(kKey, "Number", kZRegServiceRoot), "n:12");
  EXPECT_EQ(StoredValue(kKey, "Number", kZRegMachine), "n:0");
  // With both types given, the later attribute wins: dword after string stores -7, and in the next
  // check string after dword stores "last".
  EXPECT_EQ(StoredValue(kKey, "Number", kZRegUserOnly), "n:-7");
  EXPECT_EQ(StoredValue(kKey, "A&B", kZRegUserOnly), "s:last");
#ifdef _WIN32
  const std::string path = std::string(TargetFolder().c_str()) + "Bin\\Game.exe";
#else
  // The script's path is relative to the target folder. The stored path uses one kind of separator
  // throughout, forward slashes here and backslashes under Wine.
  const std::string path = ReplaceChar(TargetFolder(), '\\', '/').c_str() + std::string("Bin/Game.exe");
#endif
  EXPECT_EQ(StoredValue(kKey, "Path", kZRegUserOnly), "s:" + path);

  const InstallerState::LineList& lines = GetInstallerState().GetUninstallLines();
  ASSERT_EQ(lines.size(), 6u);
  // The lines keep the order of the script, so index 1 is the veltornet value and index 4 the one
  // named A&B. That name was decoded on parsing and has to be escaped again here, or the line
  // would not parse as a script.
  EXPECT_EQ(lines[1], "<remove_registry_key key=\"ShellTest Game\" value=\"Number\" flags=\"2\" />");
  EXPECT_EQ(lines[4], "<remove_registry_key key=\"ShellTest Game\" value=\"A&amp;B\" flags=\"1\" />");

  // The queued lines are the uninstaller's own script.
  std::string removal;
  for (const ByteString& line : lines) removal += line.c_str();
  EXPECT_EQ(Run(removal), 6);
  EXPECT_EQ(runner_->Messages(), Strings{});
  // Four values under the user and two more named Number elsewhere make up the six lines. Each
  // place is checked because the same name is stored in three of them.
  for (const char* name : {"Text", "Number", "A&B", "Path"}) EXPECT_EQ(StoredValue(kKey, name, kZRegUserOnly), "");
  EXPECT_EQ(StoredValue(kKey, "Number", kZRegServiceRoot), "");
  EXPECT_EQ(StoredValue(kKey, "Number", kZRegMachine), "");
}

// A missing value marked optional passes without a message.
TEST_F(RegistryOperationsTest, RemovingAMissingValue) {
  const std::string key = kKey;
  EXPECT_EQ(Run("<remove_registry_key key='" + key + "' value='Text' flags='1' optional='1'/>"), 6);
  EXPECT_EQ(runner_->Messages(), Strings{});
#ifdef _WIN32
  // The preference files count a value that was never there as removed.
  EXPECT_EQ(Run("<remove_registry_key key='" + key + "' value='Text' flags='1'/>"), 6);
  // The failure is reported with key and value name, yet all six phases went through: a failed
  // removal does not stop the run.
  EXPECT_EQ(runner_->Messages(), Strings{"<ErrorRemovingRegistryKey ShellTest Game Text>"});
#endif
}

TEST_F(RegistryOperationsTest, FailedOrCancelledInstallStoresNothing) {
  const std::string value = "<registry_key where='user' key_name='" + std::string(kKey) + "' value_name='Text' string='x'/>";
  // The value comes first in the script, but the conflict check is the third phase and comes
  // before anything is executed, so a later element's failure still keeps it from being stored.
  EXPECT_EQ(Run(value + "<must_exist path='Missing.dat' type='file'/>"), 2);  // stops in the conflict check
  EXPECT_EQ(StoredValue(kKey, "Text", kZRegUserOnly), "");

  // Set only after the first run, which must fail for its own reason. Four phases pass before the
  // executing one is cancelled. TearDown clears the option so that it cannot cancel later tests.
  SetCommandLineOption("0", kOptionCancelAt);  // cancelled while executing
  EXPECT_EQ(Run(value), 4);
  EXPECT_EQ(StoredValue(kKey, "Text", kZRegUserOnly), "");
}

}  // namespace
