// The application's own platform services: the game launch (no shell, the
// argument words as given, programs another user could replace refused)
// and the completion notice (the Dock request, the Growl helper's script to
// the AppleScript recorder).
#import "AppKitTestSupport.h"

#include "PlatformServices.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Compat/AppleScript.h"
#include "Headless/HeadlessController.h"
#include "RegistrySandbox.h"
#include "Shell/ShellServices.h"
#include "ScratchFolder.h"
#include "WaitUntil.h"

extern char** environ;

// The shared application with its activity set by the test and its Dock
// requests counted.
@interface RecordingApplication : NSApplication {
 @public
  BOOL active;
  int attentionRequests;
}
@end

@implementation RecordingApplication
- (BOOL)isActive {
  return active;
}
- (NSInteger)requestUserAttention:(NSRequestUserAttentionType)type {
  if (type == NSInformationalRequest) ++attentionRequests;
  return 0;
}
@end

namespace {

RecordingApplication* App() { return (RecordingApplication*)NSApp; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  const std::string bytes = ReadText(from);
  {
    std::ofstream out(to, std::ios::binary);
    out << bytes;
    if (!out) return false;
  }
  return !bytes.empty() && chmod(to.c_str(), mode) == 0;
}

class PlatformServicesTest : public MacTest::AppKitTest {
 protected:
  void SetUp() override {
    MacTest::EnsureApplication([RecordingApplication class]);
    AppKitTest::SetUp();
    ASSERT_TRUE([NSApp isKindOfClass:[RecordingApplication class]]);
    bool created = false;
    folder_ = TestSupport::MakeScratchFolder("MacServices", &created);
    ASSERT_TRUE(created);
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(folder_.c_str(), real));
    folder_ = real;
    Headless::Controller::Get().Reset();
    CompatClearRecordedAppleScripts();
    App()->active = NO;
    App()->attentionRequests = 0;
  }
  void TearDown() override {
    (void)Tessaril::File::RemoveDirectoryTree(folder_.c_str(), true);
    AppKitTest::TearDown();
  }
  std::string folder_;
};

// ---------------------------------------------------------------------------
// The game launch

TEST(LaunchArguments, TextBecomesWordsAtBlanksWithQuotesKeepingThem) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"-windowed", {"-windowed"}},
      {"  -a\t-b  c ", {"-a", "-b", "c"}},
      {"-name \"Garnox Games\" -x", {"-name", "Garnox Games", "-x"}},
      {"\"\"", {""}},
      {"a\"b c\"d", {"ab cd"}},
      {"; rm -rf ~ $(id)", {";", "rm", "-rf", "~", "$(id)"}},  // words, never a command line
  };
  for (const Case& c : cases) {
    const ByteStringList words = SplitLaunchArguments(c.text);
    EXPECT_EQ(c.words, std::vector<std::string>(words.begin(), words.end())) << c.text;
  }
}

class LaunchGameTest : public PlatformServicesTest {
 protected:
  void SetUp() override {
    PlatformServicesTest::SetUp();
    ASSERT_TRUE(registry_.Ready());
    game_ = folder_ + "/Game/Garnox";
    ASSERT_TRUE(Tessaril::File::CreateDirectory((folder_ + "/Game").c_str(), true));
    ASSERT_EQ(0, chmod((folder_ + "/Game").c_str(), 0755));
    ASSERT_TRUE(CopyFile(TESSARIL_PROCESS_TEST_CHILD, game_, 0755));
    ASSERT_TRUE(registry_.SaveString("Software\\Garnox", "Program", 0, game_.c_str()));
  }
  TestSupport::RegistrySandbox registry_;
  std::string game_;
};

TEST_F(LaunchGameTest, TheFirstEntryThatNamesAProgramIsLaunchedWithTheWords) {
  const std::string out = folder_ + "/args.txt";
  ASSERT_TRUE(InstallerLaunchGame("Software\\Nothing\\Program,Software\\Garnox\\Program",
                                  ("args " + out + " \"two words\" $HOME;x").c_str()));
  const std::string expected = "args\n" + out + "\ntwo words\n$HOME;x\n";
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return ReadText(out) == expected; })) << ReadText(out);
  EXPECT_TRUE(Headless::Controller::Get().reports.empty());
}

TEST_F(LaunchGameTest, NoEntryNamingAPathGivesFalseWithoutAMessage) {
  for (const char* list : {"", "Software\\Nothing\\Program", ",Software\\Garnox\\Program",
                           "Software\\Nothing\\Program,,Software\\Garnox\\Program"}) {
    EXPECT_FALSE(InstallerLaunchGame(list, "")) << list;
  }
  EXPECT_TRUE(Headless::Controller::Get().reports.empty());
}

TEST_F(LaunchGameTest, ProgramsThatCannotStartOrThatOthersCouldReplaceAreReported) {
  struct Case {
    const char* what;
    mode_t programMode;
    mode_t folderMode;
    mode_t upMode;  // the folder above the program's
  } cases[] = {
      {"writable by others", 0757, 0755, 0755},
      {"writable by the group", 0775, 0755, 0755},
      {"in a folder others can write", 0755, 0777, 0755},
      {"below a folder others can write", 0755, 0755, 0777},
      {"not a program", 0644, 0755, 0755},
  };
  for (const Case& c : cases) {
    Headless::Controller::Get().Reset();
    ASSERT_EQ(0, chmod(game_.c_str(), c.programMode));
    ASSERT_EQ(0, chmod((folder_ + "/Game").c_str(), c.folderMode));
    ASSERT_EQ(0, chmod(folder_.c_str(), c.upMode));
    const std::string out = folder_ + "/never.txt";
    EXPECT_FALSE(InstallerLaunchGame("Software\\Garnox\\Program", ("args " + out).c_str())) << c.what;
    const std::vector<Headless::Sheet>& reports = Headless::Controller::Get().reports;
    ASSERT_EQ(1u, reports.size()) << c.what;
    EXPECT_EQ("{UnableToLoadData}", reports[0].title);
    EXPECT_EQ("{OK}", reports[0].firstButton);
    EXPECT_EQ("", reports[0].secondButton);
    ASSERT_EQ(1u, reports[0].messages.size());
    EXPECT_NE(ByteString::npos, reports[0].messages[0].find(game_.c_str())) << reports[0].messages[0];
  }
  ASSERT_EQ(0, chmod((folder_ + "/Game").c_str(), 0755));
  ASSERT_EQ(0, chmod(folder_.c_str(), 0755));
}

// ---------------------------------------------------------------------------
// The language

// The application asks Foundation for the user's languages: the first one
// the installer data have a folder for names it.
TEST(PreferredLanguages, TheFirstLanguageWithAFolderNamesTheInstallersLanguage) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSUserDefaults* defaults = [NSUserDefaults standardUserDefaults];
  NSString* domain = [[NSProcessInfo processInfo] processName];
  id saved = [[[defaults persistentDomainForName:domain] objectForKey:@"AppleLanguages"] retain];
  [defaults setObject:[NSArray arrayWithObjects:@"nl-NL", @"de-AT", @"fr", nil] forKey:@"AppleLanguages"];
  const ByteStringList languages = GetPreferredLanguages();
  ASSERT_GE(languages.size(), 3u);
  EXPECT_EQ("nl-NL", languages[0]);
  EXPECT_EQ("de-AT", languages[1]);
  EXPECT_EQ("German", GetSystemLanguageName());
  [defaults setObject:@"zh-Hant-TW" forKey:@"AppleLanguages"];  // as "-AppleLanguages zh-Hant-TW" gives it
  EXPECT_EQ("TraditionalChinese", GetSystemLanguageName());
  if (saved) {
    [defaults setObject:saved forKey:@"AppleLanguages"];
  } else {
    [defaults removeObjectForKey:@"AppleLanguages"];
  }
  [saved release];
  [pool release];
}

// ---------------------------------------------------------------------------
// The completion notice

TEST(CompletionScript, TextsReachTheScriptOnlyAsHexadecimal) {
  const ByteString script = FormatCompletionScript("Garnox \"Deluxe\"", "Done.\nend tell", "");
  const ByteString expected =
      "tell application \"GrowlHelperApp\" \n"
      "set appName to (\xC2\xAB" "data utf84761726e6f78202244656c75786522\xC2\xBB as Unicode text) \n"
      "set message to (\xC2\xAB" "data utf8446f6e652e0a656e642074656c6c\xC2\xBB as Unicode text) \n"
      "set the allNotificationsList to { \"Completion\" } \n"
      "register as application appName all notifications allNotificationsList default notifications "
      "allNotificationsList icon of application appName \n"
      "notify with name \"Completion\" title appName description message application name appName  \n"
      "end tell \n";
  EXPECT_EQ(expected, script);
  EXPECT_NE(ByteString::npos,
            FormatCompletionScript("A", "B", "image from location \"file://x\"").find("appName image from location"));
  const ByteString accented = FormatCompletionScript("\xC3\xA9", "", "");
  EXPECT_EQ("c3a9\xC2\xBB", accented.substr(accented.find("utf8") + 4, 6));  // UTF-8 bytes, lower case
  EXPECT_EQ("", FormatCompletionScript("T", std::string(4000, 'x').c_str(), ""));  // past 8192 bytes
}

// A process named as the Growl helper, for as long as the test holds it.
class GrowlHelper {
 public:
  explicit GrowlHelper(const std::string& folder) : flag_(folder + "/growl-ends") {
    const std::string program = folder + "/GrowlHelperApp";
    if (!CopyFile(TESSARIL_PROCESS_TEST_CHILD, program, 0755)) return;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("wait"),
                    const_cast<char*>(flag_.c_str()), nullptr};
    // posix_spawn returns once the new program runs: the process list
    // names it from then on.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~GrowlHelper() {
    if (!pid_) return;
    std::ofstream(flag_.c_str()) << "end";
    int status = 0;
    (void)waitpid(pid_, &status, 0);
  }
  bool Running() const { return pid_ != 0; }

 private:
  std::string flag_;
  pid_t pid_ = 0;
};

TEST_F(PlatformServicesTest, NoticeBouncesTheDockAndTellsGrowlOnlyWhileInTheBackground) {
  App()->active = YES;  // in front: nothing
  InstallerPostNotification("Garnox", "Installed.");
  EXPECT_EQ(0, App()->attentionRequests);
  EXPECT_TRUE(CompatRecordedAppleScripts().empty());

  App()->active = NO;  // behind, no Growl: the Dock only
  InstallerPostNotification("Garnox", "Installed.");
  EXPECT_EQ(1, App()->attentionRequests);
  EXPECT_TRUE(CompatRecordedAppleScripts().empty());

  GrowlHelper growl(folder_);
  ASSERT_TRUE(growl.Running());
  InstallerPostNotification("Garnox", "Installed.");
  EXPECT_EQ(2, App()->attentionRequests);
  const std::vector<std::string> scripts = CompatRecordedAppleScripts();
  ASSERT_EQ(1u, scripts.size());
  EXPECT_EQ(std::string(FormatCompletionScript("Garnox", "Installed.", "").c_str()), scripts[0]);  // no bundle icon here

  MacTest::ExpectNoObjectLeft([] { InstallerPostNotification("Garnox", "Installed."); });
}

TEST_F(PlatformServicesTest, NoticeFromTheInstallThreadAsksTheDockOnTheMainThread) {
  std::thread install([] { InstallerPostNotification("Garnox", "Installed."); });
  install.join();
  EXPECT_EQ(0, App()->attentionRequests);  // queued for the main thread
  EXPECT_TRUE(TestSupport::WaitUntil([] {
    [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.01]];
    return App()->attentionRequests == 1;
  }));
}

}  // namespace
