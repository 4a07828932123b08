// The replacement installer's rules over a platform of the test's: where a
// replacement lies, which one may take over (and what is logged), the
// arguments it gets, its launch at the quit (a bundle whose program writes
// its arguments down), and the start-up's lines in the replacement log; the
// shutdown's launch goes through the same launch check.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ControllerFixture.h"
#include "Controller/Replacement.h"
#include "Controller/Startup.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "SampleInstaller.h"
#include "WaitUntil.h"

namespace {

/// The program's side as the test sets it.
class TestPlatform final : public ReplacementPlatform {
 public:
  Version::ComponentVersion version = Version::ComponentVersion::FromParts(2, 1, 0, 5);
  std::map<std::string, std::string> names;  // bundle path -> product it names
  std::string ownName = "com.tessaril.Test";
  std::vector<std::string> words{"Installer"};
  int givenUp = 0;

  const char* InstallerFileName() override { return "Installer.app"; }
  size_t PathLimit() override { return 1023; }
  Version::ComponentVersion RunningVersion() override { return version; }
  ByteString ProductNameOf(const ByteString& path) override {
    const auto found = names.find(path.c_str());
    return found == names.end() ? ByteString() : ByteString(found->second.c_str());
  }
  ByteString OwnProductName() override { return ownName.c_str(); }
  ByteString FindWritableByOthersReason(const ByteString&) override { return ByteString(); }
  void GiveUpSingleInstance() override { ++givenUp; }
  ByteStringList CommandLineArguments() override {
    ByteStringList list;
    for (const std::string& word : words) list.push_back(word.c_str());
    return list;
  }
};

std::string S(const ByteString& text) { return text.c_str(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

class ReplacementTest : public TestSupport::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    const char* home = std::getenv("HOME");
    if (home) home_ = home;
    home_set_ = home != nullptr;
    home_dir_ = Folder("home");
    ASSERT_EQ(0, setenv("HOME", home_dir_.c_str(), 1));
    replacements_ = home_dir_ + "/Shared/Tessaril Entertainment/InstallerReplacements";
    SetReplacementPlatform(&platform_);
  }
  void TearDown() override {
    SetReplacementPlatform(nullptr);
    if (home_set_) (void)setenv("HOME", home_.c_str(), 1);
    else (void)unsetenv("HOME");
    GetInstallLog().Clear();
    ControllerFixture::TearDown();
  }

  /// Every folder of the path made with the mode (the start-up may leave
  /// the process with umask 0).
  void MakeFolders(const std::string& path, mode_t mode = 0755) {
    ASSERT_TRUE(Tessaril::File::CreateDirectory(path.c_str(), true)) << path;
    for (std::string folder = path; folder.size() > home_dir_.size(); folder = folder.substr(0, folder.rfind('/')))
      ASSERT_EQ(0, chmod(folder.c_str(), mode)) << folder;
  }

  /// The bundle of a replacement of the version in the ABCD/enUS folder of
  /// the running version; its program writes its arguments, one a line,
  /// into `record`.
  std::string MakeBundle(const std::string& version, const std::string& record) {
    const std::string bundle = replacements_ + "/ABCD/enUS/2.1.0.5/Installer.app";
    MakeFolders(bundle + "/Contents/MacOS");
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>Installer</string>"
              "<key>CFBundleIdentifier</key><string>com.tessaril.Test</string>"
              "<key>CFBundleVersion</key><string>" +
                  version + "</string></dict></plist>\n");
    const std::string program = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                ".part'\nmv '" + record + ".part' '" + record + "'\n";
    WriteFile(bundle + "/Contents/MacOS/Installer", program, 0755);
    // GNUstep's bundles name their program in Resources and keep it at the top.
    MakeFolders(bundle + "/Resources");
    WriteFile(bundle + "/Resources/Info-gnustep.plist", "{ NSExecutable = \"Installer\"; }\n");
    WriteFile(bundle + "/Installer", program, 0755);
    platform_.names[bundle] = "com.tessaril.Test";
    return bundle;
  }

  void UseProduct() {
    GetSymbols().DefineSymbol("ProductCode", "ABCD");
    GetInstallerProductDefs().DefineSymbol("LocCode", "enUS");
  }

  std::string Log() { return ReadFile(replacements_ + "/InstallerReplacement.log"); }

  TestPlatform platform_;
  std::string home_, home_dir_, replacements_;
  bool home_set_ = false;
};

TEST_F(ReplacementTest, TheReplacementLiesUnderCodeLanguageAndVersionWhenSomethingIsThere) {
  EXPECT_EQ(S(GetReplacementProductCode()), "");
  GetInstallerProductDefs().DefineSymbol("ProductTypeCode", "TYPE");
  EXPECT_EQ(S(GetReplacementProductCode()), "TYPE");
  UseProduct();
  EXPECT_EQ(S(GetReplacementProductCode()), "ABCD");  // the runtime symbol first

  EXPECT_EQ(S(GetReplacementInstallerPath("ABCD")), "");  // nothing there yet
  const std::string bundle = MakeBundle("2.2.0.0", root_ + "/unused");
  EXPECT_EQ(S(GetReplacementInstallerPath("ABCD")), bundle);
  EXPECT_EQ(S(GetReplacementInstallerPath("")), "");
  // Another version looks in its own folder.
  platform_.version = Version::ComponentVersion();
  EXPECT_EQ(S(GetReplacementInstallerPath("ABCD")), "");
  MakeFolders(replacements_ + "/ABCD/enUS/-1.-1.-1.-1/Installer.app");
  EXPECT_EQ(S(GetReplacementInstallerPath("ABCD")), replacements_ + "/ABCD/enUS/-1.-1.-1.-1/Installer.app");
  // A path over the program's limit is none, rather than a cut one.
  platform_.version = Version::ComponentVersion::FromParts(2, 1, 0, 5);
  EXPECT_EQ(S(GetReplacementInstallerPath(std::string(1100, 'A').c_str())), "");
  // Without a platform nothing is looked for.
  SetReplacementPlatform(nullptr);
  EXPECT_EQ(S(GetReplacementInstallerPath("ABCD")), "");
  EXPECT_FALSE(FindReplacementInstaller());
}

TEST_F(ReplacementTest, TheArgumentsLoseTheirQuotesAndGainTheBootstrapPath) {
  struct Case {
    std::vector<std::string> commandLine;
    std::string bootstrap, arguments;
  } cases[] = {
      {{"Installer", "--PATH=C:\\Games", "-x"}, "/b/Setup", "--PATH=C:\\Games\n-x"},
      {{"Installer", "\"two words\"", "--pathx=1"}, "/b/Setup", "two words\n--pathx=1\n--path=/b/Setup"},
      {{"Installer", "--path"}, "/b/Setup", "--path\n--path=/b/Setup"},
      {{"Installer", ""}, "", ""},
      {{"Installer", "", "a"}, "", "\na"},
      {{"Installer"}, "", ""},
  };
  for (const Case& c : cases) {
    ByteStringList line;
    for (const std::string& word : c.commandLine) line.push_back(word.c_str());
    EXPECT_EQ(S(BuildReplacementArguments(line, c.bootstrap.c_str())), c.arguments) << c.arguments;
  }
}

TEST_F(ReplacementTest, OnlyANewerBundleOfThisProductThatNobodyElseCouldChangeTakesOver) {
  UseProduct();
  const std::string record = root_ + "/arguments";
  MakeFolders(replacements_);
  // Nothing there: logged in the replacement log alone.
  EXPECT_FALSE(FindReplacementInstaller());
  EXPECT_EQ(Log(), "No local replacement installer.\n");
  EXPECT_TRUE(GetInstallLog().IsEmpty());

  const std::string bundle = MakeBundle("2.2.0.0", record);
  const std::string folder = replacements_ + "/ABCD/enUS/2.1.0.5";
  struct Case {
    const char* what;
    std::string version, name;
    mode_t folderMode;
    const char* reason;  // null: it takes over
  } cases[] = {
      {"same version", "2.1.0.5", "com.tessaril.Test", 0755, "it is not newer than this installer"},
      {"older", "2.0.9.9", "com.tessaril.Test", 0755, "it is not newer than this installer"},
      {"another product", "2.2.0.0", "com.other.Game", 0755, "it does not name this product"},
      {"writable folder", "2.2.0.0", "com.tessaril.Test", 0777, "other users could change it"},
      {"group-writable folder", "2.2.0.0", "com.tessaril.Test", 0775, "other users could change it"},
      {"sticky folder", "2.2.0.0", "com.tessaril.Test", 01777, nullptr},
      {"trusted", "2.2.0.0", "com.tessaril.Test", 0755, nullptr},
  };
  for (const Case& c : cases) {
    MakeBundle(c.version, record);
    platform_.names[bundle] = c.name;
    ASSERT_EQ(0, chmod(folder.c_str(), c.folderMode));
    ASSERT_EQ(0, truncate((replacements_ + "/InstallerReplacement.log").c_str(), 0));
    platform_.givenUp = 0;
    const bool found = FindReplacementInstaller();
    EXPECT_EQ(found, c.reason == nullptr) << c.what;
    EXPECT_EQ(platform_.givenUp, found ? 1 : 0) << c.what;
    const std::string expected =
        c.reason ? "Ignored replacement installer at '" + bundle + "': " + c.reason + ".\n"
                 : "Launching replacement installer version '" + c.version + "' at '" + bundle + "'.\n";
    EXPECT_EQ(Log(), expected) << c.what;
    EXPECT_FALSE(GetInstallLog().IsEmpty()) << c.what;
  }

  // A program inside the bundle that others could change spoils the bundle.
  ASSERT_EQ(0, chmod((bundle + "/Contents/MacOS/Installer").c_str(), 0777));
  EXPECT_FALSE(FindReplacementInstaller());
  ASSERT_EQ(0, chmod((bundle + "/Contents/MacOS/Installer").c_str(), 0755));
  // So does a link inside it that leads out of it.
  ASSERT_EQ(0, symlink("/bin/sh", (bundle + "/Contents/MacOS/Helper").c_str()));
  EXPECT_FALSE(FindReplacementInstaller());
  ASSERT_EQ(0, unlink((bundle + "/Contents/MacOS/Helper").c_str()));

  // One without a version is passed over without a word.
  ASSERT_EQ(0, truncate((replacements_ + "/InstallerReplacement.log").c_str(), 0));
  WriteFile(bundle + "/Contents/Info.plist", "<plist version=\"1.0\"><dict></dict></plist>\n");
  EXPECT_FALSE(FindReplacementInstaller());
  EXPECT_EQ(Log(), "");
}

TEST_F(ReplacementTest, TheQuitLaunchesAnArmedReplacementThatIsStillThere) {
  UseProduct();
  GetStartupState().bootstrapExe = "/media/disc/Setup";
  platform_.words = {"Installer", "\"with space\"", "-q"};
  const std::string record = root_ + "/arguments";
  const std::string bundle = MakeBundle("2.2.0.0", record);

  EXPECT_FALSE(LaunchReplacementInstaller());  // not armed
  ASSERT_TRUE(FindReplacementInstaller());
  ArmReplacementInstaller();
  ASSERT_TRUE(IsReplacementArmed());
  uint32_t id = 0;
  ASSERT_TRUE(LaunchReplacementInstaller(&id));
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return Tessaril::File::GetPathKind(record.c_str()) ==
                                                  Tessaril::File::kPathFile; }));
  EXPECT_EQ(ReadFile(record), "with space\n-q\n--path=/media/disc/Setup\n");

  // Changed since the start-up so that others could change it: not started, logged.
  ASSERT_EQ(0, chmod((bundle + "/Contents/MacOS").c_str(), 0777));
  ASSERT_EQ(0, truncate((replacements_ + "/InstallerReplacement.log").c_str(), 0));
  EXPECT_FALSE(LaunchReplacementInstaller());
  EXPECT_EQ(Log(), "Failed to launch replacement installer from '" + bundle + "'.\n");
  // Removed since the start-up: nothing to start.
  ASSERT_TRUE(Tessaril::File::RemoveDirectoryTree(bundle.c_str()));
  EXPECT_FALSE(LaunchReplacementInstaller());
}

TEST_F(ReplacementTest, TheStartUpWritesItsLinesIntoAnExistingReplacementsFolder) {
  const std::string tomes = Folder("tomes");
  ASSERT_TRUE(TestSupport::WriteTomeArchive(tomes + "/Installer Tome.kvx", TestSupport::ProductDocuments()));
  // Without the folder the log makes none.
  (void)StartWith({"--tomes=" + tomes});
  EXPECT_NE(Tessaril::File::GetPathKind(replacements_.c_str()), Tessaril::File::kPathDirectory);

  ResetAll();
  SetReplacementPlatform(&platform_);
  MakeFolders(replacements_);
  (void)StartWith({"--tomes=" + tomes, "--xml=Checking.xml"});
  EXPECT_EQ(Log(), "No local replacement installer.\n"
                   "TryDownloadableReplacement\n"
                   "Loading Checking.xml start.\n"
                   "Loading Checking.xml done.\n");
}

TEST_F(ReplacementTest, TheShutdownStartsOnlyAProgramNobodyElseCouldChange) {
  GetInstallerLocalization().DefineSymbol("CouldntOpenFile%s", "Couldn't open %s.");
  const std::string folder = root_ + "/game";
  MakeFolders(folder);
  const std::string record = root_ + "/started";
  WriteFile(folder + "/Game.sh", "#!/bin/sh\ntouch '" + record + "'\n", 0755);
  GetInstallerState().SetLaunchOnShutdown((folder + "/Game.sh").c_str());
  ASSERT_EQ(0, chmod(folder.c_str(), 0777));
  InstallerShutdown();
  // Refused before any start, and told.
  EXPECT_EQ(SheetMessages(), std::vector<std::string>{"Couldn't open " + folder + "/Game.sh."});
  EXPECT_NE(Tessaril::File::GetPathKind(record.c_str()), Tessaril::File::kPathFile);

  ResetAll();
  GetInstallerLocalization().DefineSymbol("CouldntOpenFile%s", "Couldn't open %s.");
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  GetInstallerState().SetLaunchOnShutdown((folder + "/Game.sh").c_str());
  InstallerShutdown();
  EXPECT_TRUE(SheetMessages().empty());
  EXPECT_TRUE(TestSupport::WaitUntil(
      [&] { return Tessaril::File::GetPathKind(record.c_str()) == Tessaril::File::kPathFile; }));
  GetInstallerState().SetLaunchOnShutdown(nullptr);
}

}  // namespace
