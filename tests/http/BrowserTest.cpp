// The browser launch: which texts may reach the system's browser at all, the
// refusal of every other text before anything is started, and, under
// Windows, the shell's start of the program registered for http (here the
// process tests' child, registered in the test prefix for the test's
// duration, which writes down the address it was given).
#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>  // before the headers that keep their names from its macros
#endif

#include <string>

#include "GTest.h"
#include "ProcessTestSupport.h"
#include "WaitUntil.h"
#include "Tessaril/String.h"
#include "Tessaril/URL/Browser.h"

namespace {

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

#if TESSARIL_OS_WIN32
// The open command of the http scheme replaced for the test's duration (the
// command in UTF-8: winelib's std::wstring does not match its 16-bit wchar_t).
class HttpHandlerSwap {
 public:
  explicit HttpHandlerSwap(const std::string& utf8Command) {
    const Tessaril::String::Utf8ToWide command(utf8Command.c_str());
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &key_, nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    wchar_t old[2048];
    DWORD size = sizeof old;
    DWORD type = 0;
    had_ = RegQueryValueExW(key_, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS;
    if (had_) {
      oldType_ = type;
      old_.assign(reinterpret_cast<const char*>(old), size);
    }
    ok_ = Set(REG_SZ, reinterpret_cast<const BYTE*>(command.Get()),
              DWORD((Tessaril::String::WideLength(command.Get()) + 1) * sizeof(Tessaril::String::WideChar)));
  }
  ~HttpHandlerSwap() {
    if (!key_) return;
    if (had_)
      (void)Set(oldType_, reinterpret_cast<const BYTE*>(old_.data()), DWORD(old_.size()));
    else
      (void)RegDeleteValueW(key_, nullptr);
    RegCloseKey(key_);
  }
  bool Ok() const { return ok_; }

 private:
  bool Set(DWORD type, const BYTE* bytes, DWORD size) {
    return RegSetValueExW(key_, nullptr, 0, type, bytes, size) == ERROR_SUCCESS;
  }
  HKEY key_ = nullptr;
  bool had_ = false;
  bool ok_ = false;
  DWORD oldType_ = REG_SZ;
  std::string old_;
};

TEST(BrowserTest, TheShellStartsTheProgramRegisteredForHttp) {
  ProcessTestSupport::FlagFile written("browser");
  HttpHandlerSwap handler("\"" + ProcessTestSupport::ChildPath() + "\" args " + written.Name() + " \"%1\"");
  ASSERT_TRUE(handler.Ok());
  const char* url = "http://127.0.0.1:9/tessaril/browser-test?a=1&b=%20#end";
  ASSERT_TRUE(OpenURLInBrowser(url));
  // The child writes its arguments, one a line: the address comes last.
  const std::string expected = std::string("args\n") + written.Name() + "\n" + url + "\n";
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return written.Read() == expected; }))
      << "the program got: " << written.Read();
}
#endif

}  // namespace
