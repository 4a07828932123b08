// The browser launch: which texts may reach the system's browser at all, the
// refusal of every other text before anything is started, the command line
// a program's open command gives for an address, and, under Windows, the
// shell's start of the program registered for http and, when that cannot
// be started, of the program registered for HTML files (here the process
// tests' child, registered in the test prefix for the test's duration,
// which writes down the arguments it was given).
#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>  // before the headers that keep their names from its macros
#endif

#include <string>

#include "GTest.h"
#include "ProcessTestSupport.h"
#include "RegistrySandbox.h"
#include "WaitUntil.h"
#include "Tessaril/String.h"
#include "Tessaril/URL/Browser.h"

namespace {

using Tessaril::URL::FillOpenCommand;
using Tessaril::URL::IsBrowserUrl;
using Tessaril::URL::OpenURLInBrowser;

struct UrlCase {
  const char* url;
  bool browsable;
};

const UrlCase kCases[] = {
    {"http://example.com", true},
    {"https://example.com/", true},
    {"HTTP://Example.COM/Path", true},
    {"http://127.0.0.1:8080/a/b?x=1&y=%20z#top", true},
    {"https://[::1]:443/", true},
    {"http://user@example.com/~name/(a)*;b=c,d!$'+", true},
    {"https://example.com/%E2%82%AC", true},
    // Other schemes and no scheme: a program, a local file or a handler.
    {"file:///etc/passwd", false},
    {"file://C:/Windows/notepad.exe", false},
    {"C:\\Windows\\notepad.exe", false},
    {"/bin/sh", false},
    {"notepad.exe", false},
    {"mailto:someone@example.com", false},
    {"javascript:alert(1)", false},
    {"ftp://example.com/", false},
    {"httpx://example.com/", false},
    {"http:example.com", false},
    {"http:/example.com", false},
    {"", false},
    // No host.
    {"http://", false},
    {"https:///etc/passwd", false},
    {"http://?q", false},
    {"http://:80/", false},
    // Characters an address cannot hold: they would change the command line
    // of a fallback or the text the shell sees.
    {"http://example.com/a b", false},
    {"http://example.com/\"quoted\"", false},
    {"http://example.com/a\\..\\b", false},
    {"http://example.com/\t", false},
    {"http://example.com/\r\nHost: other", false},
    {"http://example.com/<script>", false},
    {"http://example.com/a|b", false},
    {"http://example.com/\x7f", false},
    {"http://example.com/\xe2\x82\xac", false},
    // Escapes hold two hexadecimal digits.
    {"http://example.com/%", false},
    {"http://example.com/%2", false},
    {"http://example.com/%zz", false},
};

// Mail addresses go to the mail program, by the same characters.
const UrlCase kMailCases[] = {
    {"mailto:legal@example.com", true},
    {"MAILTO:Legal@Example.com?subject=Licence%20terms", true},
    {"mailto:?to=a@example.com", true},
    {"mailto:", false},
    {"mailto:/etc/passwd", false},
    {"mailto:a b@example.com", false},
    {"mailto:a@example.com\r\nBcc: other", false},
    {"mailto:\"a\"@example.com", false},
    {"mailto:a@example.com%2", false},
    {"mail:a@example.com", false},
    {"http://example.com", false},
    {"", false},
};

TEST(BrowserTest, OnlyMailAddressesReachTheMailProgram) {
  for (const UrlCase& c : kMailCases) {
    EXPECT_EQ(c.browsable, Tessaril::URL::IsMailUrl(c.url)) << c.url;
    if (!c.browsable) {
      EXPECT_FALSE(Tessaril::URL::OpenMailUrl(c.url)) << c.url;
    }
  }
  EXPECT_FALSE(Tessaril::URL::IsMailUrl(nullptr));
  EXPECT_FALSE(Tessaril::URL::OpenMailUrl(nullptr));
  const std::string longest = "mailto:" + std::string(Tessaril::URL::kMaxBrowserUrlLength - 7, 'a');
  EXPECT_TRUE(Tessaril::URL::IsMailUrl(longest.c_str()));
  EXPECT_FALSE(Tessaril::URL::IsMailUrl((longest + "a").c_str()));
}

TEST(BrowserTest, OnlyHttpAndHttpsAddressesReachTheBrowser) {
  for (const UrlCase& c : kCases) EXPECT_EQ(c.browsable, IsBrowserUrl(c.url)) << c.url;
  EXPECT_FALSE(IsBrowserUrl(nullptr));
  const std::string longest = "http://example.com/" + std::string(Tessaril::URL::kMaxBrowserUrlLength - 19, 'a');
  EXPECT_TRUE(IsBrowserUrl(longest.c_str()));
  EXPECT_FALSE(IsBrowserUrl((longest + "a").c_str())) << "too long";
}

// The refusal comes before the platform's call: under Wine these texts
// would otherwise start notepad, a shell or the file's handler.
TEST(BrowserTest, ARefusedTextStartsNothing) {
  for (const UrlCase& c : kCases) {
    if (!c.browsable) {
      EXPECT_FALSE(OpenURLInBrowser(c.url)) << c.url;
    }
  }
  EXPECT_FALSE(OpenURLInBrowser(nullptr));
}

// The address takes the file's place in a program's open command, always as
// one argument: the quotes the command gives it or quotes of its own.
TEST(BrowserTest, TheOpenCommandTakesTheAddressAsOneArgument) {
  const char* url = "http://example.com/a?b=1&c=(2)'x';d=%25";
  const std::string q = std::string("\"") + url + "\"";
  struct Case {
    const char* command;
    std::string line;
  } cases[] = {
      {"\"C:\\Web\\b.exe\" \"%1\"", "\"C:\\Web\\b.exe\" " + q},
      {"\"C:\\Web\\b.exe\" %1", "\"C:\\Web\\b.exe\" " + q},
      {"C:\\Web\\b.exe -nohome %L", "C:\\Web\\b.exe -nohome " + q},
      {"b.exe %l", "b.exe " + q},
      {"b.exe %0", "b.exe " + q},
      {"b.exe \"--url=%1\" -x", std::string("b.exe \"--url=") + url + "\" -x"},
      {"b.exe %1 %1", "b.exe " + q + " " + q},
      // No place for the file: the address comes last.
      {"C:\\Web\\b.exe -osint", "C:\\Web\\b.exe -osint " + q},
      {"C:\\Web\\b.exe ", "C:\\Web\\b.exe " + q},
      // A command interpreter sees the address's '&' inside quotes.
      {"cmd /c start \"\" %1", "cmd /c start \"\" " + q},
      // No other arguments; a doubled percent sign is one; the rest as written.
      {"b.exe %1 %* %2", "b.exe " + q + "  "},
      {"b.exe 100%% %1", "b.exe 100% " + q},
      {"%LOCALAPPDATA%\\b.exe %1", "%LOCALAPPDATA%\\b.exe " + q},
      {"b.exe %x %1 %", "b.exe %x " + q + " %"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, FillOpenCommand(c.command, url)) << c.command;
  // A text that is no address never reaches a command line.
  for (const char* refused : {"http://example.com/\" & calc", "http://example.com/a b", "file:///C:/x.html", ""})
    EXPECT_EQ("", FillOpenCommand("b.exe \"%1\"", refused)) << refused;
  EXPECT_EQ("", FillOpenCommand("b.exe %1", nullptr));
}

#if TESSARIL_OS_WIN32
// The child writes its arguments, one a line: the address comes last.
std::string ChildArguments(const ProcessTestSupport::FlagFile& written, const char* url) {
  return std::string("args\n") + written.Name() + "\n" + url + "\n";
}

TEST(BrowserTest, TheShellStartsTheProgramRegisteredForHttp) {
  ProcessTestSupport::FlagFile written("browser");
  TestSupport::RegistrySandbox registry;
  ASSERT_TRUE(registry.SetClassText("http\\shell\\open\\command",
                                    "\"" + ProcessTestSupport::ChildPath() + "\" args " + written.Name() + " \"%1\""));
  const char* url = "http://127.0.0.1:9/tessaril/browser-test?a=1&b=%20#end";
  ASSERT_TRUE(OpenURLInBrowser(url));
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return written.Read() == ChildArguments(written, url); }))
      << "the program got: " << written.Read();
}

// When the shell cannot open the address (here the scheme's program is
// missing), the program that opens HTML files gets it, as one argument
// although its command leaves the file's place unquoted.
TEST(BrowserTest, WithoutTheSchemesProgramTheHtmlProgramOpensTheAddress) {
  ProcessTestSupport::FlagFile written("html");
  TestSupport::RegistrySandbox registry;
  ASSERT_TRUE(registry.SetClassText("http\\shell\\open\\command", "\"C:\\Tessaril\\NoSuchBrowser.exe\" \"%1\""));
  ASSERT_TRUE(registry.SetClassText("TessarilBrowserTest.none", "HTML without a program"));
  ASSERT_TRUE(registry.SetClassText(".html", "TessarilBrowserTest.none"));
  const char* url = "http://127.0.0.1:9/tessaril/fallback?a=1&b=(2)'x';c=%22#end";
  EXPECT_FALSE(OpenURLInBrowser(url)) << "no program opens HTML files";

  ASSERT_TRUE(registry.SetClassText("TessarilBrowserTest.html\\shell\\open\\command",
                                    "\"" + ProcessTestSupport::ChildPath() + "\" args " + written.Name() + " %1"));
  ASSERT_TRUE(registry.SetClassText(".html", "TessarilBrowserTest.html"));
  ASSERT_TRUE(OpenURLInBrowser(url));
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return written.Read() == ChildArguments(written, url); }))
      << "the program got: " << written.Read();
}
#endif

}  // namespace
