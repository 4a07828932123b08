// Win32 body of the process services: the launch through ShellExecuteExW
// ("open" or "runas"), the de-elevated launch with the desktop shell's token
// (CreateProcessWithTokenW, looked up at run time), the monitor thread, the
// running-program test on Toolhelp snapshots, the command line, the
// temporary folder and the Windows version tests. Only Win32 code lives
// here; the rules shared with macOS are in Process.cpp.
//
// shell32 is bound at run time for each call that needs it: the base
// library does not link the shell.
//
// Paths are made absolute with GetFullPathNameW and tested with
// GetFileAttributesW; these stand where the file layer's MakeAbsolutePath and
// GetPathKind will go once the file layer is part of the base library.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "Tessaril/Format.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"
#include "Tessaril/Time.h"

namespace {

using namespace Tessaril;
using Tessaril::Process::LaunchOptions;
using Tessaril::Process::LaunchStatus;

// Buffers of this type carry their terminating zero as an element, so size() is the text length
// plus one and data() can go straight to a Win32 call. CreateTempFolder counts on this in its
// index arithmetic.
typedef std::vector<WCHAR, Memory::AllocSTL<WCHAR>> WideText;

// ---------------------------------------------------------------------------
// The real calls behind the replaceable table.

template <class Function>
Function Bind(HMODULE module, const char* name) {
  // The name may also be an ordinal in pointer form, as RealIsUserAnAdmin passes it. A null module
  // gives a null function, so callers need only test the result.
  return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

// Answers false when the library or the export cannot be found, so a failed lookup counts as not
// being an administrator.
bool RealIsUserAnAdmin() {
  typedef BOOL(WINAPI * IsUserAnAdminFunction)();
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  // The export has no name on older systems: ordinal 680.
  IsUserAnAdminFunction query = Bind<IsUserAnAdminFunction>(shell, MAKEINTRESOURCEA(680));
  const bool admin = query && query();
  if (shell) FreeLibrary(shell);
  return admin;
}

// From Windows 8.1 on, GetVersionExW reports no more than the version the program's manifest
// declares support for, so the numbers may be lower than the real ones.
bool RealGetWindowsVersion(uint32_t* major, uint32_t* minor, uint32_t* platform) {
  OSVERSIONINFOW info;
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info)) return false;
  *major = info.dwMajorVersion;
  *minor = info.dwMinorVersion;
  *platform = info.dwPlatformId;
  return true;
}

// The call writes hProcess and hInstApp back into info, and Launch reads both. If the export is
// missing, info stays as the caller filled it.
bool RealShellExecute(void* info) {
  typedef BOOL(WINAPI * ShellExecuteExWFunction)(SHELLEXECUTEINFOW*);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  ShellExecuteExWFunction execute = Bind<ShellExecuteExWFunction>(shell, "ShellExecuteExW");
  const bool done = execute && execute(static_cast<SHELLEXECUTEINFOW*>(info));
  if (shell) FreeLibrary(shell);  // the process handle stays valid
  return done;
}

const System_Process::SystemCalls kRealCalls = {RealIsUserAnAdmin, RealGetWindowsVersion, RealShellExecute, nullptr};
// The working copy, reached from outside through GetSystemCalls. It has no lock, so replace
// entries only while no other thread launches or asks for the version.
System_Process::SystemCalls g_calls = kRealCalls;

// Major and minor version and platform id; all 0 when the query fails.
void WindowsVersion(uint32_t* major, uint32_t* minor, uint32_t* platform) {
  // With zeros the version tests at the end of this file answer false, and Launch keeps to the
  // "open" verb.
  if (!g_calls.getWindowsVersion(major, minor, platform)) *major = *minor = *platform = 0;
}

// ---------------------------------------------------------------------------
// Paths

bool ToWide(const char* text, WideText* wide) {
  String::Utf8ToWide converted(text);
  if (!converted.Valid()) return false;
  const String::WideChar* units = converted.Get();
  const size_t length = String::WideLength(units);
  // The copy is needed because the converted text belongs to a local object that ends with this
  // function. The extra unit is the terminator.
  wide->assign(reinterpret_cast<const WCHAR*>(units), reinterpret_cast<const WCHAR*>(units) + length + 1);
  return true;
}

// With a length of -1 the conversion counts the terminator too: "C:\a" needs 5 bytes, is written
// into 5, and is then cut to 4 so that size() is the text length.
bool ToUtf8(const WCHAR* text, Sys::String* utf8) {
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  utf8->resize(static_cast<size_t>(needed));
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &(*utf8)[0], needed, nullptr, nullptr);
  utf8->resize(static_cast<size_t>(needed) - 1);
  return true;
}

// The absolute form of a UTF-8 path, in UTF-16.
bool MakeAbsolute(const char* path, WideText* absolute) {
  WideText wide;
  if (!path || !*path || !ToWide(path, &wide)) return false;
  // Asked with no buffer, the function returns the size including the terminator; when it succeeds
  // it returns the length without it. For "C:\a.exe" that is 9 and then 8, and the buffer ends at
  // 9 units. A second answer of 9 or more means the result grew in between, for example because
  // another thread changed the current folder.
  DWORD needed = GetFullPathNameW(wide.data(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  absolute->resize(needed);
  const DWORD length = GetFullPathNameW(wide.data(), needed, absolute->data(), nullptr);
  if (length == 0 || length >= needed) return false;
  absolute->resize(length + 1);
  return true;
}

// A folder does not count, so Launch refuses one with kErrorNotAFile instead of letting the shell
// open it.
bool IsExistingFile(const WCHAR* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool HasProgramExtension(const char* path) {
  const char* extension = String::FindExtension(path);
  return String::EqualsNoCase(extension, "exe") || String::EqualsNoCase(extension, "com");
}

// ---------------------------------------------------------------------------
// Monitor

// Owned by the monitor thread, freed when it ends.
struct MonitorRecord {
  HANDLE process;                        // the launched process
  void* callbackArgument;                // passed to the exit callback
  uint32_t timeout;                      // milliseconds; 0 = none
  Process::ExitCallback exitCallback;    // may be null
  // Must stay alive until FinishMonitor has run: either its owner joins the thread, or it is a
  // detached status under the hand-over count.
  LaunchStatus* status;                  // the status the monitor writes
};

// Polls instead of blocking so that a cancel or a timeout is noticed while the program runs: with
// a timeout of 250 ms and steps of 100 ms, the stop comes at about 300 ms. Stopping ends only the
// watching. The program runs on, the callback is not called, and exitCode and state keep their
// values. Returns 1 when the program ended, 0 when the watching was stopped.
int32_t MonitorThreadProc(void* argument) {
  MonitorRecord* record = static_cast<MonitorRecord*>(argument);
  LaunchStatus* status = record->status;
  const uint64_t start = Time::GetTickMilliseconds();
  int32_t result = 1;
  while (WaitForSingleObject(record->process, 0) == WAIT_TIMEOUT) {
    if (System_Process::MonitorShouldStop(status, start, record->timeout)) {
      result = 0;
      break;
    }
    Thread::Sleep(100);
  }
  if (result) {
    DWORD code = 0;
    // Written before the state, whose release store publishes it: a reader that sees kStateEnded
    // with an acquire load also sees the exit code. It is -1 when the code cannot be read.
    status->exitCode.store(GetExitCodeProcess(record->process, &code) ? static_cast<int32_t>(code) : -1,
                           std::memory_order_release);
    // Runs on the monitor thread, before the state becomes kStateEnded, so a callback that looks
    // at the status does not find it ended yet.
    if (record->exitCallback) record->exitCallback(record->callbackArgument);
    status->state.store(Process::kStateEnded, std::memory_order_release);
  }
  CloseHandle(record->process);
  delete record;
  // Has to come last: for a detached status this call may free it, so nothing may touch status
  // afterwards.
  System_Process::FinishMonitor(status);
  return result;
}

// Starts the monitor when there is a status, and joins it when the options
// ask to wait. The process handle passes to the monitor (closed here when
// none starts).
void StartMonitor(HANDLE process, const LaunchOptions* options, LaunchStatus* status) {
  // The monitor reports only through a status. Without one no thread starts, and the wait, timeout
  // and exitCallback options have no effect.
  if (!status) {
    CloseHandle(process);
    return;
  }
  MonitorRecord* record = new (std::nothrow) MonitorRecord{
      process, options ? options->callbackArgument : nullptr, options ? options->timeout : 0,
      options ? options->exitCallback : nullptr, status};
  if (!record) {
    CloseHandle(process);
    return;
  }
  char name[64];
  String::Format(name, sizeof(name), "Process Monitor Thread (PID: %u)", status->processId);
  // Create stores the record in status->monitor before the thread starts,
  // so the monitor may rely on it from its first instruction.
  if (!Thread::Create(MonitorThreadProc, record, &status->monitor, name, 0, 0)) {
    // The thread never ran, so the handle and the record still belong to this function.
    CloseHandle(process);
    delete record;
    return;
  }
  // Returns once the program has ended or the monitor gave up on a cancel or timeout. The thread
  // record stays in status->monitor, where LaunchStatus::Release finds and releases it.
  if (options && options->wait) Thread::Join(status->monitor);
}

// The status is optional for a launch; this and the two helpers below let the launch code report
// without testing for null each time.
void SetError(LaunchStatus* status, int32_t error) {
  if (status) status->error.store(error, std::memory_order_release);
}

void SetRoad(LaunchStatus* status, int32_t road) {
  if (status) status->road = road;
}

// Call it before StartMonitor, which puts processId into the thread's name. In the other order a
// short-lived program could already be marked ended, and the running state would then overwrite
// that. The id is stored before the state so that whoever sees kStateRunning with an acquire load
// can read it.
void MarkStarted(LaunchStatus* status, DWORD processId) {
  if (!status) return;
  status->processId = processId;
  status->state.store(Process::kStateRunning, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The de-elevated launch

std::atomic<void*> g_createProcessWithToken{nullptr};

// Closes what the de-elevated launch opened, on every way out.
struct TokenHandles {
  HANDLE shellProcess = nullptr;  // the desktop shell's process
  HANDLE shellToken = nullptr;    // its token
  HANDLE primaryToken = nullptr;  // the duplicate the program gets
  ~TokenHandles() {
    if (primaryToken) CloseHandle(primaryToken);
    if (shellToken) CloseHandle(shellToken);
    if (shellProcess) CloseHandle(shellProcess);
  }
};

}  // namespace

namespace Tessaril {
namespace Process {

// Changes the token of this process itself, so the privilege stays enabled after the launch.
bool EnableIncreaseQuotaPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES privileges;
  std::memset(&privileges, 0, sizeof(privileges));
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool adjusted = false;
  if (LookupPrivilegeValueW(nullptr, L"SeIncreaseQuotaPrivilege", &privileges.Privileges[0].Luid)) {
    adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) != 0;
  }
  CloseHandle(token);
  return adjusted;
}

bool IsUserAnAdmin() { return g_calls.isUserAnAdmin(); }

// Starts the program from an elevated process with the rights of the desktop shell: it finds the
// shell's process, duplicates its token as a primary token and creates the program with that. When
// a step fails it returns false and does not fall back to ShellExecuteExW, which would start the
// program elevated. kErrorArguments stands for text that cannot be converted,
// kErrorWithoutElevation for a missing privilege, shell, token or function, and kErrorLaunchFailed
// for a refused creation.
bool LaunchWithoutElevation(const WCHAR* absolutePath, const LaunchOptions* options, LaunchStatus* status) {
  SetRoad(status, kRoadWithoutElevation);
  Sys::String path, commandLine;
  if (!ToUtf8(absolutePath, &path)) {
    SetError(status, kErrorArguments);
    return false;
  }
  // The command line has to begin with the program itself, since the new process takes its first
  // word as argument 0. C:\My Games\a.exe with the argument -x becomes "C:\My Games\a.exe" -x; the
  // quotes come from the blank in the path.
  AppendQuotedWord(&commandLine, path.data(), path.size());
  if (options && !options->arguments.empty()) {
    Sys::String arguments;
    JoinArguments(*options, &arguments);
    if (!arguments.empty()) commandLine.append(" ").append(arguments);
  }
  WideText wideCommandLine, folder;
  if (!ToWide(commandLine.c_str(), &wideCommandLine)) {
    SetError(status, kErrorArguments);
    return false;
  }
  if (!EnableIncreaseQuotaPrivilege()) {
    SetError(status, kErrorWithoutElevation);
    return false;
  }
  TokenHandles handles;
  // Null when no shell is running on the desktop. The process id then stays 0, no process is
  // opened, and the test below ends the launch.
  HWND shell = GetShellWindow();
  DWORD shellProcessId = 0;
  if (shell) GetWindowThreadProcessId(shell, &shellProcessId);
  if (shellProcessId) handles.shellProcess = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, shellProcessId);
  // The order matters: each call needs the handle the one before it produced, and the first
  // failure skips the rest. What was opened until then is closed by the destructor of handles.
  if (!handles.shellProcess || !OpenProcessToken(handles.shellProcess, TOKEN_DUPLICATE, &handles.shellToken) ||
      !DuplicateTokenEx(handles.shellToken,
                        TOKEN_ADJUST_SESSIONID | TOKEN_ADJUST_DEFAULT | TOKEN_QUERY | TOKEN_DUPLICATE |
                            TOKEN_ASSIGN_PRIMARY,
                        nullptr, SecurityImpersonation, TokenPrimary, &handles.primaryToken)) {
    SetError(status, kErrorWithoutElevation);
    return false;
  }
  // A working folder that cannot be made absolute is no error; the program then starts in this
  // process's current folder.
  const bool haveFolder = options && options->workingFolder && MakeAbsolute(options->workingFolder, &folder);

  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  // An array and not a literal, because lpDesktop takes a pointer to writable text. It names the
  // interactive desktop, where the user can see the program's windows.
  WCHAR desktop[] = L"winsta0\\default";
  startup.lpDesktop = desktop;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(options && options->hidden ? SW_HIDE : SW_SHOWNORMAL);

  typedef BOOL(WINAPI * CreateProcessWithTokenWFunction)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID,
                                                         LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
  HMODULE advapi = LoadLibraryW(L"Advapi32.dll");
  if (!advapi) {
    SetError(status, kErrorWithoutElevation);
    return false;
  }
  // Threads that find null at the same time look up and store the same address, so no lock is
  // needed. A failed lookup stores null again and is repeated at the next launch.
  void* address = g_createProcessWithToken.load(std::memory_order_acquire);
  if (!address) {
    address = reinterpret_cast<void*>(GetProcAddress(advapi, "CreateProcessWithTokenW"));
    g_createProcessWithToken.store(address, std::memory_order_release);
  }
  if (!address) {
    FreeLibrary(advapi);
    SetError(status, kErrorWithoutElevation);
    return false;
  }
  PROCESS_INFORMATION created;
  std::memset(&created, 0, sizeof(created));
  // The command line is passed from the vector's own memory because the function may write into
  // it.
  const BOOL started = reinterpret_cast<CreateProcessWithTokenWFunction>(address)(
      handles.primaryToken, 0, absolutePath, wideCommandLine.data(), 0, nullptr,
      haveFolder ? folder.data() : nullptr, &startup, &created);
  FreeLibrary(advapi);
  if (started != TRUE) {
    SetError(status, kErrorLaunchFailed);
    return false;
  }
  // Only the process handle is of use from here on; StartMonitor takes it over.
  CloseHandle(created.hThread);
  MarkStarted(status, created.dwProcessId);
  StartMonitor(created.hProcess, options, status);
  return true;
}

// Resets the status, checks the file, then takes one of two roads: the shell's token for an
// elevated caller that wants none of its rights passed on, otherwise ShellExecuteExW. True means
// that the program started, whatever its exit code; with the wait option it comes only after the
// monitor has finished. On failure the reason is in status->error while the state stays at
// kStateStarting.
bool Launch(const char* path, const LaunchOptions* options, LaunchStatus* status) {
  if (status) {
    status->state.store(kStateStarting, std::memory_order_release);
    status->error.store(kErrorNone, std::memory_order_release);
    status->road = kRoadNone;
  }
  WideText absolute;
  if (!MakeAbsolute(path, &absolute) || !IsExistingFile(absolute.data())) {
    SetError(status, kErrorNotAFile);
    return false;
  }
  uint32_t major, minor, platform;
  WindowsVersion(&major, &minor, &platform);
  // True from 5.2 on, where CreateProcessWithTokenW exists: 6.1 and 5.2 pass, XP's 5.1 does not.
  // Older systems, and callers that are not elevated anyway, go on to the plain "open" below.
  const bool serverOrLater = major > 5 || (major == 5 && minor >= 2);
  if (options && options->elevation == kElevationWithout && serverOrLater && IsUserAnAdmin()) {
    return LaunchWithoutElevation(absolute.data(), options, status);
  }

  SHELLEXECUTEINFOW info;
  std::memset(&info, 0, sizeof(info));
  info.cbSize = sizeof(info);
  // The first flag makes the shell hand back the process handle that the monitor needs; the second
  // keeps it from showing its own error boxes.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = absolute.data();
  info.nShow = SW_SHOWNORMAL;
  int32_t road = kRoadShellOpen;
  // Declared outside the block below because info keeps bare pointers into them until the shell
  // call is done.
  WideText parameters, folder;
  if (options) {
    if (!options->arguments.empty()) {
      Sys::String joined;
      if (!JoinArguments(*options, &joined) || !ToWide(joined.c_str(), &parameters)) {
        SetError(status, kErrorArguments);
        return false;
      }
      info.lpParameters = parameters.data();
    }
    // "runas" brings up the prompt for administrator rights. A caller that already has them uses
    // "open", since the new program inherits them.
    if (options->elevation == kElevationAdmin && System::IsXPOrNewer() && !IsUserAnAdmin()) {
      info.lpVerb = L"runas";
      road = kRoadShellRunAs;
    }
    if ((options->flags & kFlagForegroundParent) || System::IsXPFamily()) info.hwnd = GetForegroundWindow();
    if (options->workingFolder && MakeAbsolute(options->workingFolder, &folder)) info.lpDirectory = folder.data();
    if (options->hidden) info.nShow = SW_HIDE;
  }
  SetRoad(status, road);
  // The shell can succeed without giving a process, for instance when a running program takes the
  // request. With nothing to watch, that counts as a failed launch.
  if (g_calls.shellExecute(&info) && info.hProcess) {
    MarkStarted(status, GetProcessId(info.hProcess));
    StartMonitor(info.hProcess, options, status);
    return true;
  }
  // A refused prompt comes back as access denied.
  SetError(status, reinterpret_cast<INT_PTR>(info.hInstApp) == SE_ERR_ACCESSDENIED ? kErrorRefused
                                                                                    : kErrorLaunchFailed);
  return false;
}

// Compares the bare file name first and reads a process's modules only on a match. The path is not
// made absolute here, so unless byName is set it should be a full one. Slashes are turned first:
// C:/Games/a.exe becomes C:\Games\a.exe with the name a.exe. A match by name alone leaves
// processId unwritten.
bool IsProgramRunning(const char* path, uint32_t* processId, bool byName) {
  if (!path || !HasProgramExtension(path)) return false;
  Sys::String copy(path);
  for (char& c : copy) {
    if (c == '/') c = '\\';
  }
  WideText widePath;
  if (!ToWide(copy.c_str(), &widePath)) return false;
  const WCHAR* name = widePath.data();
  for (const WCHAR* at = widePath.data(); *at; ++at) {
    if (*at == L'\\') name = at + 1;
  }

  HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (processes != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W process;
    process.dwSize = sizeof(process);
    for (BOOL more = Process32FirstW(processes, &process); more; more = Process32NextW(processes, &process)) {
      if (lstrcmpiW(process.szExeFile, name) != 0) continue;
      if (byName) {
        CloseHandle(processes);
        return true;
      }
      HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process.th32ProcessID);
      MODULEENTRY32W module;
      module.dwSize = sizeof(module);
      if (modules == INVALID_HANDLE_VALUE || !Module32FirstW(modules, &module)) {
        if (modules != INVALID_HANDLE_VALUE) CloseHandle(modules);
        CloseHandle(processes);
        // Modules of another session cannot be read: a running image cannot
        // be opened for writing.
        HANDLE file = CreateFileW(widePath.data(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
          if (processId) *processId = process.th32ProcessID;
          return true;
        }
        CloseHandle(file);
        return false;
      }
      bool found = false;
      do {
        Sys::String modulePath;
        // In this loop continue goes on to the Module32NextW test, so libraries are passed over
        // until the first exe or com module turns up.
        if (!ToUtf8(module.szExePath, &modulePath) || !HasProgramExtension(modulePath.c_str())) continue;
        const WCHAR* image = module.szExePath;
        if (image[0] == L'\\' && image[1] == L'\\' && image[2] == L'?' && image[3] == L'\\') image += 4;
        found = lstrcmpiW(image, widePath.data()) == 0;
        break;  // only the first program module counts
      } while (Module32NextW(modules, &module));
      CloseHandle(modules);
      if (found) {
        CloseHandle(processes);
        if (processId) *processId = process.th32ProcessID;
        return true;
      }
    }
    CloseHandle(processes);
  }
  uint32_t major, minor, platform;
  WindowsVersion(&major, &minor, &platform);
  // Platform 0 is what a failed query leaves. VER_PLATFORM_WIN32_NT is 2, so only platform 1 gets
  // in.
  if (platform != 0 && platform < VER_PLATFORM_WIN32_NT) {
    // Windows 9x has no module list for other processes: a running image
    // cannot be renamed.
    return !MoveFileW(widePath.data(), widePath.data());
  }
  return false;
}

// Program images are few among an install's files, and their module lists
// must be read when asked: each question looks at the processes itself.
RunningPrograms::RunningPrograms() = default;

bool RunningPrograms::Has(const char* path, uint32_t* processId, bool byName) const {
  return IsProgramRunning(path, processId, byName);
}

// No list is kept, so no folder can be ruled out; true only tells the caller to ask Has.
bool RunningPrograms::MayHaveBelow(const char*) const { return true; }

// Takes the arguments from the system in UTF-16 and adds them as UTF-8. Without the shell function
// nothing is added, and an argument that cannot be converted is left out, which moves the later
// ones up.
CommandLine::CommandLine() {
  typedef LPWSTR*(WINAPI * CommandLineToArgvWFunction)(LPCWSTR, int*);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  CommandLineToArgvWFunction split = Bind<CommandLineToArgvWFunction>(shell, "CommandLineToArgvW");
  int count = 0;
  LPWSTR* arguments = split ? split(GetCommandLineW(), &count) : nullptr;
  for (int i = 0; arguments && i < count; ++i) {
    Sys::String argument;
    if (ToUtf8(arguments[i], &argument)) Add(argument.c_str());
  }
  // The pointer array and its strings are one block, so this single call frees them together.
  if (arguments) LocalFree(arguments);
  if (shell) FreeLibrary(shell);
}

}  // namespace Process

namespace System {

bool GetTempPath(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  WCHAR folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return false;
  // The conversion takes an int; a larger size cast directly could turn negative.
  const int capacity = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  if (WideCharToMultiByte(CP_UTF8, 0, folder, -1, buffer, capacity, nullptr, nullptr) > 0) return true;
  // A conversion that runs out of room may have written part of the path, so the buffer is emptied
  // again.
  buffer[0] = '\0';
  return false;
}

// Makes a new folder named from the prefix and eight hex digits below a common parent in the
// temporary folder: the prefix Setup and the random value 0x1A2B give Tessaril\Setup_00001A2B. The
// buffer may be null when only the creation matters. Nothing here removes the folder later.
bool CreateTempFolder(const char* prefix, char* buffer, size_t size) {
  char temp[kTempPathSize];
  if (!GetTempPath(temp, sizeof(temp))) return false;
  Sys::String parent(temp);
  if (parent.empty() || (parent.back() != '\\' && parent.back() != '/')) parent.push_back('\\');
  parent.append("Tessaril");
  for (char& c : parent) {
    if (c == '/') c = '\\';
  }
  WideText wideParent;
  if (!ToWide(parent.c_str(), &wideParent)) return false;
  CreateDirectoryW(wideParent.data(), nullptr);  // shared by every run; may exist
  const char* name = prefix ? prefix : "Temp";
  while (*name == '\\' || *name == '/') ++name;
  // Each attempt draws a new random number, so a name that is already taken does not end the
  // search at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    char leaf[300];
    String::Format(leaf, sizeof(leaf), "%s_%08X", name, NextRandom());
    Sys::String folder = parent + "\\" + leaf;
    for (char& c : folder) {
      if (c == '/') c = '\\';
    }
    WideText wideFolder;
    if (!ToWide(folder.c_str(), &wideFolder)) return false;
    // Folders the prefix names on the way may exist; the last one must be new.
    for (size_t i = wideParent.size(); i + 1 < wideFolder.size(); ++i) {
      // The scan starts just behind the separator after the parent: C:\T\Tessaril has 13 units,
      // wideParent.size() is 14 with the terminator, and unit 13 of the folder is that separator.
      // For the prefix a/b it stops at the separator after a, cuts the text there for one call,
      // creates that folder and puts the separator back.
      if (wideFolder[i] != L'\\') continue;
      wideFolder[i] = 0;
      CreateDirectoryW(wideFolder.data(), nullptr);
      wideFolder[i] = L'\\';
    }
    // CreateDirectoryW fails on an existing folder, so success proves that this run made it and
    // shares it with no earlier one.
    if (!CreateDirectoryW(wideFolder.data(), nullptr)) continue;
    if (buffer && size) String::Copy(buffer, folder.c_str(), size);
    return true;
  }
  return false;
}

bool IsNewerThanXP() {
  uint32_t major, minor, platform;
  WindowsVersion(&major, &minor, &platform);
  return major > 5 || (major == 5 && minor > 1);
}

// Windows 2000 is 5.0 and gives false; 5.1 and later give true.
bool IsXPOrNewer() {
  uint32_t major, minor, platform;
  WindowsVersion(&major, &minor, &platform);
  return major >= 6 || (major == 5 && minor > 0);
}

// True for 5.1 and 5.2 alike, so 5.2 satisfies both this test and IsNewerThanXP.
bool IsXPFamily() {
  uint32_t major, minor, platform;
  WindowsVersion(&major, &minor, &platform);
  return major == 5 && minor > 0;
}

}  // namespace System
}  // namespace Tessaril

namespace System_Process {

// Gives the live table and not a copy: an entry changed through the pointer takes effect at the
// next call, until ResetSystemCalls restores the real ones.
SystemCalls* GetSystemCalls() { return &g_calls; }

void ResetSystemCalls() { g_calls = kRealCalls; }

}  // namespace System_Process
