// Win32 body of the browser launch: the shell opens the address with the
// program registered for its scheme.
#include <windows.h>
#include <shellapi.h>

#include "Tessaril/String.h"
#include "Tessaril/URL/Browser.h"

namespace Tessaril {
namespace URL {

namespace {

// The shell opens the address with the program registered for its scheme.
bool ShellOpen(const char* url) {
  String::Utf8ToWide wide(url);
  // Above 32: a program was started for it.
  const HINSTANCE result = ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(wide.Get()), nullptr, nullptr,
                                         SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace

bool OpenURLInBrowser(const char* url) { return IsBrowserUrl(url) && ShellOpen(url); }

bool OpenMailUrl(const char* url) { return IsMailUrl(url) && ShellOpen(url); }

}  // namespace URL
}  // namespace Tessaril
