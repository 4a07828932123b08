// The application's own platform services (see PlatformServices.h).
#import <AppKit/AppKit.h>

#include "PlatformServices.h"

#include <algorithm>
#include <cstring>

#include "Compat/AppleScript.h"
#include "Compat/Processes.h"
#include "Engine/ControllerServices.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/Process.h"
#include "Tessaril/SystemInfo.h"

// The Dock request on the main thread (AppKit is not to be called from the
// install thread).
@interface TessarilAttentionRequest : NSObject
- (void)request;
@end

@implementation TessarilAttentionRequest
- (void)request {
  [NSApp requestUserAttention:NSInformationalRequest];
}
@end

namespace {

void ReportLaunchFailure(const ByteString& program) {
  const ByteString slashed = ReplaceChar(program, '\\', '/');
  const InstallerStatus error = InstallerStatus::ErrorWithAction(
      FormatLocalized("{CouldntOpenFile%s}", slashed.c_str()), Action(kActionError, slashed.c_str()));
  (void)ReportStatus(error, "{UnableToLoadData}", "{OK}", nullptr);
}

void AppendHex(ByteString& out, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    out += kHex[*p >> 4];
    out += kHex[*p & 0xF];
  }
}

// Whether the Growl helper is among the running processes.
bool IsGrowlRunning() {
  ProcessSerialNumber psn = {0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) {
    char name[32] = "";
    ProcessInfoRec info;
    std::memset(&info, 0, sizeof info);
    info.processInfoLength = sizeof info;
    info.processName = name;
    if (GetProcessInformation(&psn, &info) != noErr) continue;
    if (std::strcmp(name, "GrowlHelperApp") == 0) return true;
  }
  return false;
}

// "image from location "file://..."" for the bundle's icon; "" without one.
ByteString IconClause() {
  char bundle[1024];
  if (!Tessaril::System::GetExecutableDirectory(bundle, sizeof bundle)) return ByteString();
  const ByteString icon = ByteString(bundle) + "/Contents/Resources/Icon.icns";
  if (Tessaril::File::GetPathKind(icon.c_str()) != Tessaril::File::kPathFile) return ByteString();
  // The URL's text stands inside a string of the script: its quotes and
  // backslashes are encoded too.
  ByteString encoded;
  for (char c : UrlEncode(icon)) {
    if (c == '\\') encoded += "%5c";
    else encoded += c;
  }
  return "image from location \"file://" + encoded + "\"";
}

}  // namespace

ByteStringList SplitLaunchArguments(const ByteString& arguments) {
  ByteStringList words;
  ByteString word;
  bool inWord = false, quoted = false;
  for (char c : arguments) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

bool InstallerLaunchGame(const ByteString& programList, const ByteString& arguments) {
  ByteString program;
  for (size_t start = 0; program.empty() && start < programList.size();) {
    const size_t comma = std::min(programList.find(',', start), programList.size());
    if (comma == start) break;  // an empty entry ends the list
    program = ReadRegistryPath(programList.substr(start, comma - start));
    start = comma + 1;
  }
  if (program.empty()) return false;
  const ByteString slashed = ReplaceChar(program, '\\', '/');
  // The launch takes its words at line feeds; a word holding a line feed
  // would split, so none is passed on.
  ByteString words;
  for (const ByteString& word : SplitLaunchArguments(arguments)) {
    if (word.find('\n') != ByteString::npos) continue;
    if (!words.empty()) words += '\n';
    words += word;
  }
  // Only a program that no other user could have put in its place, started
  // by the path that was checked.
  const ByteString resolved = ResolveLaunchPath(slashed);
  if (resolved.empty() ||
      !Tessaril::Process::LaunchWithArguments(resolved.c_str(), words.c_str(), nullptr, nullptr, true, nullptr,
                                              false)) {
    ReportLaunchFailure(program);
    return false;
  }
  return true;
}

ByteString FormatCompletionScript(const char* title, const char* message, const ByteString& iconClause) {
  ByteString script = "tell application \"GrowlHelperApp\" \n"
                      "set appName to (\xC2\xAB" "data utf8";
  AppendHex(script, title);
  script += "\xC2\xBB as Unicode text) \n"
            "set message to (\xC2\xAB" "data utf8";
  AppendHex(script, message);
  script += "\xC2\xBB as Unicode text) \n"
            "set the allNotificationsList to { \"Completion\" } \n"
            "register as application appName all notifications allNotificationsList default notifications "
            "allNotificationsList icon of application appName \n"
            "notify with name \"Completion\" title appName description message application name appName ";
  script += iconClause;
  script += " \nend tell \n";
  return script.size() < 8192 ? script : ByteString();
}

void InstallerPostNotification(const char* title, const char* message) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  if (NSApp && ![NSApp isActive]) {
    TessarilAttentionRequest* request = [[TessarilAttentionRequest alloc] init];
    if ([NSThread isMainThread])
      [request request];
    else
      [request performSelectorOnMainThread:@selector(request) withObject:nil waitUntilDone:NO];
    [request release];
    if (IsGrowlRunning()) {
      const ByteString script = FormatCompletionScript(title, message, IconClause());
      if (!script.empty()) (void)CompatRunAppleScript(script.c_str());
    }
  }
  [pool release];
}
