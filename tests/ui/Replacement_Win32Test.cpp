// Which access lists let a replacement installer run: only those under
// which nobody but the system, the administrators and the installer service
// can write (an entry that only passes on to children counts for nothing).
// The arguments a replacement gets, and its takeover from the all-users
// folder: the real MinGW stubs placed where a replacement belongs, found
// and started when newer and of this product, refused otherwise (the folder
// check replaced in-process where Wine would refuse them all).
#include "Replacement_Win32.h"

#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Controller/Startup.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "WaitUntil.h"
#include "WindowsText.h"

namespace {

/// An access list from SDDL access entries, e.g. "(A;;FA;;;SY)".
struct Acl {
  explicit Acl(const char* entries) {
    const std::string sddl = std::string("D:P") + entries;
    ok = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
    BOOL present = FALSE, defaulted = FALSE;
    if (ok) ok = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present;
  }
  ~Acl() {
    if (descriptor) LocalFree(descriptor);
  }
  BOOL ok = FALSE;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
};

TEST(Replacement, OnlyPrivilegedWritersMakeAFolderSafe) {
  struct {
    const char* entries;
    bool writable;
  } const cases[] = {
      {"(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;WD)", false},  // system and administrators; everyone reads
      {"(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)(A;OIIO;FA;;;CO)", false},  // the owner's entry is for children only
      {"(A;;FA;;;SY)(A;;0x2;;;BU)", true},                 // users may add files (ProgramData's own grant)
      {"(A;;FA;;;SY)(A;;FW;;;AU)", true},                  // authenticated users write
      {"(A;;FA;;;S-1-5-21-1-2-3-1000)", true},             // one ordinary user's full control
      {"(A;;WD;;;WD)", true},                              // everyone may change the list itself
      {"", false},                                         // an empty list: nobody may do anything
  };
  for (const auto& c : cases) {
    Acl acl(c.entries);
    ASSERT_TRUE(acl.ok) << c.entries;
    EXPECT_EQ(c.writable, IsWritableByOthers(acl.dacl)) << c.entries;
  }
  EXPECT_TRUE(IsWritableByOthers(nullptr));  // no list: everyone
}

/// For the comparisons.
std::string Joined(const ByteString& text) { return std::string(text.c_str()); }

/// A command line's words as the C run time reads them.
std::vector<std::string> Words(const WideString& commandLine) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(Wide(commandLine), &count);
  std::vector<std::string> list;
  for (int i = 0; words && i < count; ++i)
    list.push_back(Joined(Utf8FromWide(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(words[i])))));
  if (words) LocalFree(words);
  return list;
}

TEST(ReplacementArguments, CarriesTheUserArgumentsAndAddsTheBootstrapPathWhenNoneIsGiven) {
  struct {
    const WCHAR* commandLine;
    const char* bootstrap;
    const char* arguments;
  } const cases[] = {
      {L"Installer.exe", "C:\\Games\\Setup.exe", "--path=C:\\Games\\Setup.exe"},
      {L"Installer.exe", "", ""},
      {L"Installer.exe --lang=frFR", "", "--lang=frFR"},
      // The user's own path, in any case, is passed on and none is added.
      {L"Installer.exe --PATH=C:\\Games --lang=frFR", "C:\\B.exe", "--PATH=C:\\Games\n--lang=frFR"},
      {L"Installer.exe x --Path=", "C:\\B.exe", "x\n--Path="},
      // Only "--path=" at an argument's start counts.
      {L"Installer.exe --pathx=1 x--path=2", "C:\\B.exe", "--pathx=1\nx--path=2\n--path=C:\\B.exe"},
      // Quoted arguments stay whole, without their quotes; quotes inside go too.
      {L"\"C:\\Program Files\\Installer.exe\" \"--tomes=C:\\My Data\" a\\\"b\"c d\"", "C:\\My Setup\\Setup.exe",
       "--tomes=C:\\My Data\nabc d\n--path=C:\\My Setup\\Setup.exe"},
      {L"Installer.exe \"--path=C:\\My Games\"", "C:\\B.exe", "--path=C:\\My Games"},
      // An empty argument keeps its place between two line feeds.
      {L"Installer.exe \"\" b", "", "\nb"},
      // Text beyond ASCII reaches the replacement as UTF-8.
      {L"Installer.exe --name=Caf\u00e9", "C:\\Jeux\\Setup.exe", "--name=Caf\xc3\xa9\n--path=C:\\Jeux\\Setup.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.arguments, Joined(BuildReplacementArguments(c.commandLine, c.bootstrap)))
        << Joined(Utf8FromWide(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(c.commandLine))));
  }
}

/// The replacements folder of a product of the tests' own in the all-users
/// application-data folder, laid out as the installer looks for it, and the
/// folder check of the tests (Wine lets every user write every file).
class ReplacementTakeover : public ::testing::Test {
 protected:
  static constexpr const char* kCode = "TESSARIL-REPLACEMENT-TEST";

  void SetUp() override {
    char common[MAX_PATH];
    ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common));
    root_ = std::string(common) + "\\Tessaril Entertainment\\InstallerReplacements";
    product_ = root_ + "\\" + kCode;
    // This program carries the installer's version resource: 1.0.0.0.
    folder_ = product_ + "\\enUS\\1.0.0.0";
    path_ = folder_ + "\\Installer.exe";
    log_ = root_ + "\\InstallerReplacement.log";
    Remove();
    ASSERT_EQ(ERROR_SUCCESS, SHCreateDirectoryExA(nullptr, folder_.c_str(), nullptr)) << folder_;
    GetSymbols().DefineSymbol("ProductCode", kCode);
    GetInstallerProductDefs().DefineSymbol("LocCode", "enUS");
    SetReplacementPlatform(&GetWindowsReplacementPlatform());
    SetReplacementFolderCheckForTests(&NobodyElseWrites);
    gChecked.clear();
  }
  void TearDown() override {
    SetReplacementFolderCheckForTests(nullptr);
    SetReplacementPlatform(nullptr);
    GetSymbols().Clear();
    GetInstallerProductDefs().Clear();
    GetStartupState().bootstrapExe.clear();
    SetEnvironmentVariableA("TESSARIL_REPLACEMENT_RECORD", nullptr);
    Remove();
  }
  /// Our files, and every folder that is left empty.
  void Remove() {
    for (const std::string& file : {path_, record_, log_}) DeleteFileA(file.c_str());
    const std::string company = root_.substr(0, root_.find_last_of('\\'));
    for (const std::string& folder : {folder_, product_ + "\\enUS", product_, root_, company})
      RemoveDirectoryA(folder.c_str());
  }
  void Place(const char* stub) {
    const std::string from = std::string(TESSARIL_REPLACEMENT_STUBS) + stub;
    ASSERT_TRUE(CopyFileA(from.c_str(), path_.c_str(), FALSE)) << from;
  }
  static std::string Read(const std::string& path) {
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
    CloseHandle(file);
    return text;
  }
  static ByteString NobodyElseWrites(const ByteString& path) {
    gChecked.push_back(path.c_str());
    return ByteString();
  }
  static std::vector<std::string> gChecked;

  std::string root_, product_, folder_, path_, log_, record_;
};

std::vector<std::string> ReplacementTakeover::gChecked;

TEST_F(ReplacementTakeover, ANewerInstallerOfThisProductTakesOverWithTheUserArguments) {
  // Nothing there yet.
  EXPECT_EQ("", Joined(GetReplacementInstallerPath(kCode)));
  EXPECT_FALSE(FindReplacementInstaller());
  EXPECT_NE(std::string::npos, Read(log_).find("No local replacement installer.\n"));

  Place("ReplacementStub.exe");
  EXPECT_EQ(path_, Joined(GetReplacementInstallerPath(kCode)));
  EXPECT_EQ("", Joined(FindUntrustedReason(path_.c_str())));
  EXPECT_EQ(std::vector<std::string>{path_}, gChecked);
  // Found, but until armed the quit launches nothing (armed stays armed
  // for the process: a repeated run cannot see this again).
  ASSERT_TRUE(FindReplacementInstaller());
  EXPECT_NE(std::string::npos,
            Read(log_).find("Launching replacement installer version '9.0.0.0' at '" + path_ + "'.\n"));
  static bool armed = false;
  if (!armed) {
    EXPECT_FALSE(LaunchReplacementInstaller());
  }
  armed = true;

  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
  record_ = std::string(temp) + "replacement-takeover.txt";
  DeleteFileA(record_.c_str());
  SetEnvironmentVariableA("TESSARIL_REPLACEMENT_RECORD", record_.c_str());
  GetStartupState().bootstrapExe = "C:\\Games\\Sample Setup\\Setup.exe";
  ArmReplacementInstaller();
  uint32_t id = 0;
  ASSERT_TRUE(LaunchReplacementInstaller(&id));
  // Ended already when it cannot be opened.
  if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id)) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, TestSupport::kPatienceMs));
    CloseHandle(process);
  }
  const std::string line = Read(record_);
  ASSERT_FALSE(line.empty()) << record_;
  // The replacement got this program's arguments (ctest runs it once with
  // some), each whole and without double quotes, then the bootstrap program
  // as its path.
  const std::vector<std::string> got = Words(WideFromUtf8(line.c_str()));
  std::vector<std::string> expected =
      Words(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(GetCommandLineW())));
  for (std::string& word : expected) word.erase(std::remove(word.begin(), word.end(), '"'), word.end());
  expected[0] = path_;
  expected.push_back("--path=C:\\Games\\Sample Setup\\Setup.exe");
  EXPECT_EQ(expected, got) << line;

  // The quit looks again: with the real folder check, what lies there under
  // Wine fails it and nothing starts.
  SetReplacementFolderCheckForTests(nullptr);
  DeleteFileA(record_.c_str());
  EXPECT_FALSE(LaunchReplacementInstaller());
  EXPECT_NE(std::string::npos, Read(log_).find("Failed to launch replacement installer from '" + path_ + "'.\n"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(record_.c_str()));
}

TEST_F(ReplacementTakeover, OnlyANewerInstallerOfThisProductInProtectedFoldersIsFound) {
  struct {
    const char* stub;
    bool realFolderCheck;
    const char* reason;
    bool logged;  // an installer without a version is passed over in silence
  } const cases[] = {
      {"ReplacementStubSame.exe", false, "it is not newer than this installer", true},
      {"ReplacementStubOther.exe", false, "it does not name this product", true},
      {"ReplacementStubBare.exe", false, "it has no version", false},
      {"ReplacementStub.exe", true, "' can be written by other users", true},
  };
  for (const auto& c : cases) {
    SetReplacementFolderCheckForTests(c.realFolderCheck ? nullptr : &NobodyElseWrites);
    DeleteFileA(log_.c_str());
    Place(c.stub);
    const std::string reason = Joined(FindUntrustedReason(path_.c_str()));
    if (c.realFolderCheck)
      EXPECT_EQ("'" + path_ + c.reason, reason) << c.stub;  // the file itself, under Wine
    else
      EXPECT_EQ(c.reason, reason) << c.stub;
    EXPECT_FALSE(FindReplacementInstaller()) << c.stub;
    const std::string log = Read(log_);
    EXPECT_EQ(std::string::npos, log.find("Launching")) << c.stub;
    if (c.logged)
      EXPECT_NE(std::string::npos, log.find("Ignored replacement installer at '" + path_ + "': " + reason + ".\n"))
          << c.stub << ": " << log;
    else  // (other tests' installers may log their own lines here meanwhile)
      EXPECT_EQ(std::string::npos, log.find(path_)) << c.stub << ": " << log;
  }
}

}  // namespace
