// Win32 body of the browser launch: the shell opens the address with the
// program registered for its scheme; when it cannot, the program registered
// to open HTML files is started with the address.
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <string>
#include <vector>

#include "Tessaril/String.h"
#include "Tessaril/URL/Browser.h"

namespace Tessaril {
namespace URL {

namespace {

// What the associations of ".html" give for "open" (the program, or its
// command with the file's placeholders), in UTF-8; "" when there is none.
std::string HtmlAssociation(ASSOCSTR what) {
  WCHAR text[2048];
  DWORD size = sizeof text / sizeof text[0];
  if (FAILED(AssocQueryStringW(ASSOCF_NOTRUNCATE, what, L".html", L"open", text, &size)) || !text[0])
    return std::string();
  char utf8[3 * (sizeof text / sizeof text[0])];
  if (String::WideToUTF8(utf8, sizeof utf8, reinterpret_cast<const String::WideChar*>(text)) !=
      String::kConvertTerminated)
    return std::string();
  return utf8;
}

bool OpenWithHtmlProgram(const char* url) {
  const std::string program = HtmlAssociation(ASSOCSTR_EXECUTABLE);
  const std::string line = FillOpenCommand(HtmlAssociation(ASSOCSTR_COMMAND), url);
  if (program.empty() || line.empty()) return false;
  const String::Utf8ToWide wideProgram(program.c_str());
  const String::Utf8ToWide wideLine(line.c_str());
  if (!wideProgram.Valid() || !wideLine.Valid()) return false;
  // CreateProcessW may write into the command line.
  std::vector<WCHAR> commandLine(reinterpret_cast<const WCHAR*>(wideLine.Get()),
                                 reinterpret_cast<const WCHAR*>(wideLine.Get()) + String::WideLength(wideLine.Get()) + 1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION started = {};
  // The program is named apart: the first word of the command line is not
  // searched for one (an unquoted path with blanks would be, piece by piece).
  if (!CreateProcessW(reinterpret_cast<LPCWSTR>(wideProgram.Get()), commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &started))
    return false;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

// The shell opens the address with the program registered for its scheme.
bool ShellOpen(const char* url) {
  String::Utf8ToWide wide(url);
  // Above 32: a program was started for it.
  const HINSTANCE result = ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(wide.Get()), nullptr, nullptr,
                                         SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace

bool OpenURLInBrowser(const char* url) { return IsBrowserUrl(url) && (ShellOpen(url) || OpenWithHtmlProgram(url)); }

bool OpenMailUrl(const char* url) { return IsMailUrl(url) && ShellOpen(url); }

}  // namespace URL
}  // namespace Tessaril
