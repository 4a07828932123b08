// The launch, file-link, login and text-entry widgets: the installed
// program started from the registry entry that names it, with its
// arguments, and the installer quitting; the waited program holding the
// page until it ends; documents of the installer data opened only as
// existing files; the typed texts reaching their symbols before any
// handler runs, and the numbered login messages. POSIX only: the installed
// program is a shell script (under Wine the window test starts a game).
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "PagesFixture.h"
#include "Controller/BackgroundThreads.h"
#include "RecordingBridge.h"
#include "Tessaril/File.h"
#include "Tessaril/ZReg.h"
#include "WaitUntil.h"

namespace PagesTest {
namespace {

using Pages::PageWidget;
using TestSupport::WaitUntil;

/// Text fields in memory: a field per text_entry, its text set by the test.
class FieldHost : public MemoryHost {
 public:
  bool CreateTextEntryField(PageWidget& widget) override {
    widget.nativeControl = &widget;
    ++created;
    return true;
  }
  bool ReadTextEntryField(const PageWidget& widget, ByteString& text) override {
    text = typed[std::string(widget.boundSymbol.c_str())].c_str();
    return true;
  }
  void DestroyTextEntryField(PageWidget& widget) override {
    widget.nativeControl = nullptr;
    ++destroyed;
  }
  bool OpenDocument(const ByteString& path) override {
    documents.push_back(path.c_str());
    return true;
  }
  std::map<std::string, std::string> typed;
  std::vector<std::string> documents;
  int created = 0, destroyed = 0;
};

class PageLaunchTest : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    Manager().SetHost(&fields_);
    folder_ = root_ + "/game";
    ASSERT_TRUE(Tessaril::File::CreateDirectory(folder_.c_str(), true));
    // The installed program: writes its arguments, one a line, and ends.
    game_ = folder_ + "/Game.sh";
    output_ = folder_ + "/arguments.txt";
    WriteFile("game/Game.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + output_ + ".part'\nmv '" +
                                  output_ + ".part' '" + output_ + "'\n");
    ASSERT_EQ(0, chmod(game_.c_str(), 0755));
    ASSERT_TRUE(ZRegSaveString("Sample Game", "Path", 0, game_.c_str()));
  }
  void TearDown() override {
    (void)ZRegDeleteValue("Sample Game", "Path", 0);
    SetFolderUnpacker(nullptr);
    Manager().SetHost(&host_);
    PagesFixture::TearDown();
  }
  std::string Output() {
    std::ifstream file(output_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  size_t Count(const std::string& call) {
    size_t n = 0;
    for (const std::string& c : TestSupport::RecordingBridge::Get().calls) n += c.rfind(call, 0) == 0;
    return n;
  }
  void Paint() { Manager().Paint(Rect{0, 0, 480, 640}); }

  FieldHost fields_;
  std::string folder_, game_, output_;
};

TEST_F(PageLaunchTest, TheInstalledProgramStartsWithItsArgumentsAndTheInstallerQuits) {
  // The first entry names nothing; the second names the program.
  WritePage("Complete.xml",
            "<launch_app_and_quit label=\"Play\" data=\"No Such Game\\Path,Sample Game\\Path\""
            " options=\"--from-installer&#10;--level 2\"/>\n");
  ASSERT_EQ(0, Load("Complete.xml").level);
  EXPECT_TRUE(Manager().ActivateWidget(Find("Play")));
  ASSERT_TRUE(WaitUntil([&] { return !Output().empty(); }));
  EXPECT_EQ("--from-installer\n--level 2\n", Output());
  EXPECT_EQ(1u, Count("InstallerQuit"));
  EXPECT_TRUE(Headless::Controller::Get().reports.empty());
}

/// A platform with a launch of its own: it records what it was asked and
/// answers as the test says.
class LaunchingHost : public FieldHost {
 public:
  bool LaunchGame(const ByteString& programs, const ByteString& arguments) override {
    launches.emplace_back(programs.c_str(), arguments.c_str());
    return launches.size() <= starts;
  }
  std::vector<std::pair<std::string, std::string>> launches;
  size_t starts = 0;  // launches that succeed
};

TEST_F(PageLaunchTest, APlatformLaunchTakesThePagesLaunches) {
  LaunchingHost platform;
  platform.starts = 1;
  Manager().SetHost(&platform);
  // The widget's launch and the page's pending launch both go to the
  // platform, never to the shared launch (which would start the script).
  WritePage("Complete.xml",
            "<launch_app_and_quit label=\"Play\" data=\"Sample Game\\Path\" options=\"-name &quot;A B&quot;\"/>\n");
  WritePage("Auto.xml", "<launch_app_on_page_load regpath=\"Sample Game\\Path\" delay=\"0\"/>\n"
                        "<launch_app_and_quit label=\"Play\" data=\"Sample Game\\Path\"/>\n");
  ASSERT_EQ(0, Load("Complete.xml").level);
  EXPECT_TRUE(Manager().ActivateWidget(Find("Play")));
  EXPECT_EQ(1u, Count("InstallerQuit"));
  // A launch the platform refuses rebuilds the page and does not quit.
  Find("Play")->checked = true;
  EXPECT_TRUE(Manager().ActivateWidget(Find("Play")));
  ASSERT_NE(nullptr, Find("Play"));
  EXPECT_FALSE(Find("Play")->checked);
  EXPECT_EQ(1u, Count("InstallerQuit"));
  ASSERT_EQ(0, Load("Auto.xml").level);
  (void)Manager().Tick();
  (void)Manager().Tick();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Sample Game\\Path", "-name \"A B\""}, {"Sample Game\\Path", "-name \"A B\""}, {"Sample Game\\Path", ""}};
  EXPECT_EQ(expected, platform.launches);
  EXPECT_EQ("", Output());
  Manager().SetHost(&fields_);
}

TEST_F(PageLaunchTest, NothingToLaunchReloadsThePageAndAFailedLaunchIsReported) {
  GetInstallerLocalization().DefineSymbol("CouldntOpenFile%s", "Couldn't open %s.");
  WritePage("Complete.xml",
            "<launch_app_and_quit label=\"Play\" data=\"No Such Game\\Path\"/>\n"
            "<launch_app_and_wait label=\"Wait\" data=\"No Such Game\\Path\"/>\n"
            "<launch_app_bootstrap_and_quit label=\"Boot\" data=\"game/NotThere.sh\"/>\n");
  ASSERT_EQ(0, Load("Complete.xml").level);
  for (const char* label : {"Play", "Wait"}) {
    Find("Play")->checked = true;  // a mark that a rebuilt page does not have
    EXPECT_TRUE(Manager().ActivateWidget(Find(label))) << label;
    ASSERT_NE(nullptr, Find("Play")) << label;
    EXPECT_FALSE(Find("Play")->checked) << label;
  }
  EXPECT_TRUE(Headless::Controller::Get().reports.empty());
  EXPECT_TRUE(Manager().ActivateWidget(Find("Boot")));
  ASSERT_EQ(1u, Headless::Controller::Get().reports.size());
  EXPECT_EQ(0u, Count("InstallerQuit"));
  EXPECT_EQ(0, Manager().GetCommandsRunning());
}

// Every road starts only a program that no other user could have put
// there: with the program's folder open to everyone, each is refused and
// reported, and the bootstrap's program is one below the bootstrap's folder.
TEST_F(PageLaunchTest, EveryLaunchRefusesAProgramAnotherUserCouldReplace) {
  GetInstallerLocalization().DefineSymbol("CouldntOpenFile%s", "Couldn't open %s.");
  Headless::Controller::Get().bootstrapPath = ToWindowsPath((root_ + "/").c_str());
  ASSERT_TRUE(ZRegSaveString("Sample Tool", "Path", kZRegMachine, game_.c_str()));
  WritePage("Complete.xml",
            "<launch_app_and_quit label=\"Play\" data=\"Sample Game\\Path\" options=\"--played\"/>\n"
            "<launch_app_and_wait label=\"Wait\" data=\"Sample Tool\\Path\" position=\"0,50\"/>\n"
            "<launch_app_bootstrap_and_quit label=\"Boot\" data=\"game\\Game.sh\" position=\"0,100\"/>\n"
            "<launch_app_bootstrap_and_quit label=\"Out\" data=\"..\\" + root_.substr(root_.rfind('/') + 1) +
                "\\game\\Game.sh\" position=\"0,150\"/>\n");
  ASSERT_EQ(0, Load("Complete.xml").level);
  ASSERT_EQ(0, chmod(folder_.c_str(), 0777));
  for (const char* label : {"Play", "Wait", "Boot"}) {
    Headless::Controller::Get().reports.clear();
    EXPECT_TRUE(Manager().ActivateWidget(Find(label))) << label;
    ASSERT_EQ(1u, Headless::Controller::Get().reports.size()) << label;
    EXPECT_EQ("Couldn't open " + game_ + ".", Headless::Controller::Get().reports[0].messages[0].c_str())
        << label;
  }
  ASSERT_EQ(0, chmod(folder_.c_str(), 0755));
  EXPECT_EQ(0u, Count("InstallerQuit"));
  EXPECT_EQ(0, Manager().GetCommandsRunning());
  // A name that climbs out of the bootstrap's folder, even to a program
  // that could be started.
  Headless::Controller::Get().reports.clear();
  EXPECT_TRUE(Manager().ActivateWidget(Find("Out")));
  EXPECT_EQ(1u, Headless::Controller::Get().reports.size());
  EXPECT_EQ(0u, Count("InstallerQuit"));
  // Below the bootstrap's folder and out of others' reach, it starts.
  EXPECT_TRUE(Manager().ActivateWidget(Find("Boot")));
  ASSERT_TRUE(WaitUntil([&] { return Tessaril::File::IsFile(output_.c_str()); }));
  EXPECT_EQ(1u, Count("InstallerQuit"));
  (void)ZRegDeleteValue("Sample Tool", "Path", kZRegMachine);
}

TEST_F(PageLaunchTest, AWaitedProgramHoldsThePageUntilItEnds) {
  // The waited program ends once the test opens its gate.
  const std::string gate = folder_ + "/gate", tool = folder_ + "/Tool.sh";
  WriteFile("game/Tool.sh", "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.01; done\n");
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  ASSERT_TRUE(ZRegSaveString("Sample Tool", "Path", kZRegMachine, tool.c_str()));
  WritePage("Extras.xml", "<launch_app_and_wait label=\"Wait\" data=\"Sample Tool\\Path\"/>\n"
                          "<exit_button label=\"Exit\" position=\"0,100\"/>\n");
  ASSERT_EQ(0, Load("Extras.xml").level);
  EXPECT_TRUE(Manager().ActivateWidget(Find("Wait")));
  EXPECT_EQ(1, Manager().GetCommandsRunning());
  // While it runs the page does nothing.
  EXPECT_TRUE(Manager().ActivateWidget(Find("Exit")));
  EXPECT_EQ(0u, Count("InstallerQuit"));
  WriteFile("game/gate", "");
  // The end is handed to the UI thread (the recording bridge runs it at once).
  ASSERT_TRUE(WaitUntil([&] { return Manager().GetCommandsRunning() == 0; }));
  EXPECT_EQ(1u, Count("InstallerRunOnMainThread: post"));
  EXPECT_TRUE(Manager().ActivateWidget(Find("Exit")));
  EXPECT_EQ(1u, Count("InstallerQuit"));
  (void)ZRegDeleteValue("Sample Tool", "Path", kZRegMachine);
}

TEST_F(PageLaunchTest, FileLinksOpenOnlyExistingDocumentsOfTheInstallerData) {
  GetInstallerLocalization().DefineSymbol("CouldntOpenFile%s", "Couldn't open %s.");
  GetInstallerLocalization().DefineSymbol("BrokenExtensionHintPDF", "Install a PDF reader.");
  // The documents lie in the temporary data folder already: the unpack of
  // the "ExternalLinks" set has nothing to do.
  SetFolderUnpacker([](const ByteString&, int32_t, uint32_t) { return InstallerStatus(); });
  WriteFile("Manual.pdf", "%PDF-1.4\n");
  // Documents that exist, but beside the installer data, not in it.
  WriteFile("../Outside.pdf", "%PDF-1.4\n");
  const std::string outside = root_ + "/../Outside.pdf";
  WritePage("Docs.xml", "<file_link label=\"Manual\" data=\"Manual.pdf\"/>\n"
                        "<file_link label=\"Missing\" data=\"Missing.pdf\" position=\"0,50\"/>\n"
                        "<file_link label=\"Site\" data=\"https://example.invalid/x.pdf\" position=\"0,100\"/>\n"
                        "<file_link label=\"Up\" data=\"..\\Outside.pdf\" position=\"0,150\"/>\n"
                        "<file_link label=\"Up2\" data=\"../Outside.pdf\" position=\"0,200\"/>\n"
                        "<file_link label=\"Absolute\" data=\"" + outside + "\" position=\"0,250\"/>\n");
  ASSERT_EQ(0, Load("Docs.xml").level);
  EXPECT_TRUE(Manager().ActivateWidget(Find("Manual")));
  ASSERT_EQ(1u, fields_.documents.size());
  EXPECT_EQ(root_ + "/Manual.pdf", ReplaceChar(fields_.documents[0].c_str(), '\\', '/').c_str());
  EXPECT_TRUE(fields_.urls.empty());
  // What does not resolve to a file is never handed on, not even as an address.
  for (const char* label : {"Missing", "Site", "Up", "Up2", "Absolute"})
    EXPECT_TRUE(Manager().ActivateWidget(Find(label))) << label;
  EXPECT_EQ(1u, fields_.documents.size());
  EXPECT_TRUE(fields_.urls.empty());
  ASSERT_EQ(5u, Headless::Controller::Get().reports.size());
  ASSERT_EQ(1u, Headless::Controller::Get().reports[0].messages.size());
  EXPECT_EQ("Couldn't open Missing.pdf. Install a PDF reader.", Headless::Controller::Get().reports[0].messages[0]);
}

TEST_F(PageLaunchTest, TypedTextsReachTheirSymbolsAndTheLoginChecksThem) {
  GetInstallerLocalization().DefineSymbol("loginError1", "");
  GetInstallerLocalization().DefineSymbol("loginError2", "");
  GetInstallerLocalization().DefineSymbol("AccountNameRequired1", "Enter your account name.");
  GetInstallerLocalization().DefineSymbol("PasswordRequired1", "Enter your password.");
  GetInstallerLocalization().DefineSymbol("PasswordRequired2", "It is case-sensitive.");
  WritePage("Next.xml", "<static_text label=\"Next\"/>\n");
  WritePage("Login.xml",
            "<text_entry native_control_size=\"10,20,100,30\" bound_symbol=\"VeltAccountName\"/>\n"
            "<text_entry native_control_size=\"10,60,100,30\" bound_symbol=\"VeltAccountPassword\""
            " password_field=\"true\"/>\n"
            "<text_entry native_control_size=\"10,100,100,30\"/>\n"
            "<static_text label=\"E1\" bound_symbol=\"loginError1\" position=\"200,0\"/>\n"
            "<static_text label=\"E2\" bound_symbol=\"loginError2\" position=\"200,40\"/>\n"
            "<login_button label=\"Log in\" next_page=\"Next.xml\" position=\"0,200\"/>\n");
  ASSERT_EQ(0, Load("Login.xml").level);
  const PageWidget* shown[] = {Find("E1"), Find("E2")};
  ASSERT_TRUE(shown[0] && shown[1]);
  Paint();
  EXPECT_EQ(3, fields_.created);
  Paint();  // made once
  EXPECT_EQ(3, fields_.created);
  struct Case {
    const char* name;
    const char* password;
    const char* error1;
    const char* error2;
  } const cases[] = {
      {"", "secret", "Enter your account name.", ""},
      {"Ann", "", "Enter your password.", "It is case-sensitive."},
  };
  for (const Case& c : cases) {
    fields_.typed = {{"VeltAccountName", c.name}, {"VeltAccountPassword", c.password}, {"", "kept to itself"}};
    EXPECT_TRUE(Manager().ActivateWidget(Find("Log in")));
    EXPECT_EQ(c.name, std::string(GetSymbols().Expand("{VeltAccountName}").c_str()));
    // The password is looked at, not kept where every expansion can show it.
    EXPECT_EQ("", std::string(GetSymbols().Expand("{VeltAccountPassword}").c_str()));
    // What the page shows, not only what a table holds.
    EXPECT_EQ(c.error1, std::string(shown[0]->label.c_str()));
    EXPECT_EQ(c.error2, std::string(shown[1]->label.c_str()));
    EXPECT_EQ("Login.xml", Manager().GetCurrentPage());
  }
  // An emptied field empties its symbol; any widget stores the texts, the
  // login then forgets the password it checked.
  fields_.typed = {{"VeltAccountName", "Ann"}, {"VeltAccountPassword", "s3cr3t"}};
  EXPECT_TRUE(Manager().ActivateWidget(Find("Log in")));
  EXPECT_EQ("Next.xml", Manager().GetCurrentPage());
  EXPECT_EQ("Ann", std::string(GetSymbols().Expand("{VeltAccountName}").c_str()));
  EXPECT_EQ("", std::string(GetSymbols().Expand("{VeltAccountPassword}").c_str()));
  EXPECT_EQ(3, fields_.destroyed);  // with their page
  EXPECT_FALSE(GetSymbols().IsDefined(""));
}

TEST_F(PageLaunchTest, TypedTextsOutliveTheParseOfTheInstallScript) {
  WritePage("Next.xml", "<static_text label=\"Next\"/>\n");
  WritePage("Options.xml",
            "<text_entry native_control_size=\"10,20,100,30\" bound_symbol=\"SaveName\"/>\n"
            "<page_link label=\"Next\" data=\"Next.xml\" position=\"0,200\"/>\n");
  ASSERT_EQ(0, Load("Options.xml").level);
  Paint();
  fields_.typed = {{"SaveName", "ann's saves"}};
  EXPECT_FALSE(Manager().ActivateWidget(Find("Next")));
  // The script is read once the page is left, and its parse first drops the
  // symbols that were only set at run time.
  GetSymbols().ResetToLoaded();
  EXPECT_EQ("Saves\\ann's saves", std::string(GetSymbols().Expand("Saves\\{SaveName}").c_str()));
}

}  // namespace
}  // namespace PagesTest
