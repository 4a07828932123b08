// Process services: starting another program (plainly, elevated, without
// elevation, as a task or as an application), watching it on a monitor
// thread until it ends, telling whether a program is running, the program's
// own command line, and the temporary-folder queries that go with them.
//
// Layout: core/Source/System/Process/Process.cpp holds the platform-neutral
// code (joining and splitting arguments, the command-line record, the two
// convenience launches and the hand-over of their status to the monitor,
// NextRandom); Process_Win32.cpp is the Win32 body (ShellExecuteExW, the
// de-elevated start with the desktop shell's token, Toolhelp snapshots);
// macos/System/Process_MacOSX.cpp and Process_MacOSX.mm are the macOS body
// (Authorization Services, NSTask, Launch Services, the Process Manager).
//
// All paths and texts are UTF-8. A launch reports through its LaunchStatus;
// the monitor thread writes error and exit code before the state, so a
// reader that sees state 0 also sees the exit code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/Thread.h"

// windows.h maps these to their A or W forms: our names must stay ours.
#ifdef GetCommandLine
#undef GetCommandLine
#endif
#ifdef GetTempPath
#undef GetTempPath
#endif

namespace Tessaril {
namespace Process {

using ArgumentList = std::vector<Sys::String, Memory::AllocSTL<Sys::String>>;

/// Called on the monitor thread once the program has ended.
typedef void (*ExitCallback)(void* argument);

/// LaunchOptions::elevation.
enum : uint32_t {
  kElevationAsIs = 0,    // start as the caller is
  kElevationWithout = 1, // an elevated caller starts the program with the user's normal rights
  kElevationAdmin = 2,   // ask for administrator rights
};

/// LaunchOptions::flags.
enum : uint8_t {
  kFlagTask = 0x1,               // macOS: start as a task (NSTask) instead of an application
  kFlagForegroundParent = 0x2,   // Win32: the foreground window owns the shell's prompts
};

/// LaunchStatus::state.
enum : int32_t {
  kStateUnset = -1,    // the caller's initial value
  kStateEnded = 0,     // the program ended and its exit code is stored
  kStateRunning = 1,   // the process exists (it stays 1 after a cancel or a time-out)
  kStateStarting = 2,  // the launch is being attempted
};

/// LaunchStatus::error.
enum : int32_t {
  kErrorNone = 0,
  kErrorNotAFile = 1,            // no path, or it names no existing file (or bundle)
  kErrorArguments = 2,           // the arguments could not be joined or are too many
  kErrorLaunchFailed = 3,        // the shell or the system refused to create the process
  kErrorWithoutElevation = 4,    // the de-elevated start was not possible
  kErrorRefused = 5,             // the user refused the elevation or authorisation prompt
  kErrorTimedOut = 6,            // the monitor's time-out passed first
  kErrorCancelled = 7,           // the caller cancelled the monitoring
};

/// LaunchStatus::road: which way a launch went (elevation prompts cannot be
/// seen where there is no UAC or no Authorization dialog, the road can).
enum : int32_t {
  kRoadNone = 0,              // no road was taken (the launch failed before)
  kRoadShellOpen = 1,         // Win32: ShellExecuteExW with "open"
  kRoadShellRunAs = 2,        // Win32: ShellExecuteExW with "runas"
  kRoadWithoutElevation = 3,  // Win32: CreateProcessWithTokenW with the shell's token
  kRoadPrivileged = 4,        // macOS: AuthorizationExecuteWithPrivileges
  kRoadTask = 5,              // macOS: NSTask
  kRoadApplication = 6,       // macOS: Launch Services
};

/// What the caller asks of a launch; read only during Launch.
struct LaunchOptions {
  ArgumentList arguments;               // the program's arguments; each may hold several words separated by "\n"
  const char* workingFolder = nullptr;  // current folder of the new process; null = unchanged (macOS: task road only)
  uint32_t elevation = kElevationAsIs;  // a kElevation value
  bool wait = false;                    // Launch returns only after the program has ended
  bool hidden = false;                  // Win32: the program's first window is hidden
  bool reuseInstance = false;           // macOS application road: a running instance is reused
  uint32_t timeout = 0;                 // milliseconds after which the monitor gives up; 0 = never
  ExitCallback exitCallback = nullptr;  // called on the monitor thread when the program has ended
  void* callbackArgument = nullptr;     // passed to the exit callback
  uint8_t flags = 0;                    // kFlag bits
};

/// Written by the launch and then by the monitor thread; the caller reads
/// it and may set `cancel` at any time. A status whose monitor still runs
/// must outlive it: the destructor cancels and joins the monitor.
struct LaunchStatus {
  std::atomic<int32_t> state{kStateUnset};  // a kState value
  std::atomic<int32_t> error{-1};           // a kError value; -1 until a launch sets it
  uint32_t processId = UINT32_MAX;          // id of the created process (written before the monitor starts)
  std::atomic<int32_t> exitCode{-1};        // the program's exit code; -1 when it cannot be read
  std::atomic<bool> cancel{false};          // set by the caller: the monitor stops watching
  Thread::ThreadRecord* monitor = nullptr;  // the monitor thread (the launcher's reference); null until it starts
  int32_t road = kRoadNone;                 // a kRoad value
  std::atomic<int32_t> handOver{0};         // a detached status: raised by launcher and monitor, the second frees it

  LaunchStatus() = default;
  LaunchStatus(const LaunchStatus&) = delete;
  LaunchStatus& operator=(const LaunchStatus&) = delete;
  ~LaunchStatus() { Release(); }

  /// Requests cancellation; when a monitor exists, joins it and releases its
  /// record. The status may be launched again afterwards.
  void Release();
};

/// Starts the program at `path` with `options` (null: no arguments, plain
/// start) and reports into `status` (null: no monitor, so no exit callback
/// and no waiting). True once the process exists (and its monitor runs).
[[nodiscard]] bool Launch(const char* path, const LaunchOptions* options, LaunchStatus* status);

/// Launches with the argument text cut at "\n" into the arguments (empty
/// pieces dropped), elevation 0, no working folder and no time-out. With
/// `wait` it returns after the program has ended; otherwise at once, and the
/// exit callback still runs when the program ends. The process id goes to
/// `processId` when it is not null.
[[nodiscard]] bool LaunchWithArguments(const char* path, const char* argumentText,
                                       ExitCallback exitCallback, void* callbackArgument,
                                       bool reuseInstance, uint32_t* processId, bool wait);
/// The same without arguments and without waiting.
[[nodiscard]] bool LaunchSimple(const char* path, ExitCallback exitCallback, void* callbackArgument,
                                bool reuseInstance, uint32_t* processId);

/// Appends the options' arguments to `commandLine` as one Windows command
/// line: arguments and their "\n"-separated words separated by one space,
/// each word quoted so that CommandLineToArgvW and the C run time give it
/// back unchanged. Always true.
bool JoinArguments(const LaunchOptions& options, Sys::String* commandLine);
/// Appends one word with the standard quoting: a word that is empty or holds
/// a space, tab, line feed, vertical tab or double quote goes between double
/// quotes; inside them every run of backslashes that stands before a double
/// quote (or before the closing one) is doubled, and a double quote becomes
/// backslash and double quote.
void AppendQuotedWord(Sys::String* commandLine, const char* word, size_t length);
/// The words of an argument list: every argument cut at "\n" with empty
/// pieces dropped; an argument that is empty as a whole stays one empty word.
void SplitArgumentWords(const ArgumentList& arguments, ArgumentList* words);

/// Whether a process of the program at `path` runs (Win32: the same module
/// path; macOS: the same bundle, or with `byName` a bundle whose name starts
/// with the text). The process id goes to `processId` when found and not null.
[[nodiscard]] bool IsProgramRunning(const char* path, uint32_t* processId, bool byName);

/// The running programs as one look at the process table found them, for
/// many IsProgramRunning questions in a row (an install's preflight asks for
/// every file): on macOS the table is walked once, when the snapshot is
/// made, where each IsProgramRunning walks it again. Windows looks at the
/// processes per question, as IsProgramRunning does: only program images
/// (".exe", ".com") are looked up there, so the questions are few.
class RunningPrograms {
 public:
  RunningPrograms();
  RunningPrograms(const RunningPrograms&) = delete;
  RunningPrograms& operator=(const RunningPrograms&) = delete;

  /// IsProgramRunning's answer for the programs of the snapshot.
  [[nodiscard]] bool Has(const char* path, uint32_t* processId, bool byName) const;
  /// False when Has(path, ..., false) is false for every path that begins
  /// with `prefix`: no program of the snapshot lies at, above or inside such
  /// a path. Windows, which keeps no snapshot, cannot tell and says true.
  [[nodiscard]] bool MayHaveBelow(const char* prefix) const;

 private:
  struct Program {
    Sys::String location;  // macOS: the bundle, or the executable outside one
    uint32_t processId;
  };
  std::vector<Program, Memory::AllocSTL<Program>> programs_;
};

/// The program's arguments, program path first, in one buffer with a
/// pointer per argument.
class CommandLine {
 public:
  /// The running program's own arguments (macOS: without "-psn_" arguments,
  /// with the arguments handed over by a launching installer).
  CommandLine();
  /// Copies `count` arguments.
  CommandLine(int count, const char* const* arguments);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  /// Appends one argument; pointers handed out before stay valid only until then.
  void Add(const char* argument);
  size_t Count() const { return pointers_.empty() ? 0 : pointers_.size() - 1; }
  /// The argument at `index`; null past the end.
  const char* Get(size_t index) const { return index < Count() ? pointers_[index] : nullptr; }
  /// The pointer vector, terminated by a null entry (argv form); null when
  /// there are no arguments.
  char* const* Arguments() const { return Count() ? pointers_.data() : nullptr; }

 private:
  std::vector<char, Memory::AllocSTL<char>> buffer_;     // every argument, each followed by its terminator
  std::vector<char*, Memory::AllocSTL<char*>> pointers_;  // one per argument into buffer_, then a null
};

/// The running program's command line, built on first use.
const CommandLine& GetCommandLine();

}  // namespace Process

namespace System {

/// Size of a temporary-folder path buffer.
constexpr size_t kTempPathSize = 1024;

/// The user's temporary folder as UTF-8 with a trailing separator. False
/// for a null buffer, or when the folder cannot be had or does not fit.
[[nodiscard]] bool GetTempPath(char* buffer, size_t size);
/// Makes a new folder that did not exist before, readable only by the
/// current user where the platform shares its temporary folder, below the
/// temporary folder: Win32 "<temp>\Tessaril\<prefix>_<8 hex digits>", POSIX
/// "<temp>/Tessaril_<prefix>_<6 random characters>" (prefix "Temp" when
/// null). Copies its path into the buffer (cut to size - 1 bytes; nothing
/// for a null buffer or size 0). False when no folder could be made.
[[nodiscard]] bool CreateTempFolder(const char* prefix, char* buffer, size_t size);
/// A 32-bit pseudo-random number from a process-wide generator seeded once
/// from the millisecond clock. Not for secrets.
[[nodiscard]] uint32_t NextRandom();

/// Windows versions, asked afresh each call (Win32 only): above 5.1;
/// 6 and above or 5 with a minor above 0; 5 with a minor above 0.
[[nodiscard]] bool IsNewerThanXP();
[[nodiscard]] bool IsXPOrNewer();
[[nodiscard]] bool IsXPFamily();

}  // namespace System
}  // namespace Tessaril

// Seams of the bodies: the calls a test must replace or observe.
namespace System_Process {

/// The replaceable calls. Each slot starts at the real call; a test sets a
/// slot and puts it back with ResetSystemCalls.
struct SystemCalls {
  /// Win32: the shell's administrator query (shell32 ordinal 680); macOS:
  /// whether the program runs as root (effective user id 0).
  bool (*isUserAnAdmin)();
  /// Win32: the major and minor version and platform id of GetVersionExW;
  /// false when it fails. Unused on macOS.
  bool (*getWindowsVersion)(uint32_t* major, uint32_t* minor, uint32_t* platform);
  /// Win32: ShellExecuteExW on a SHELLEXECUTEINFOW (passed as void* to keep
  /// windows.h out of here). Unused on macOS.
  bool (*shellExecute)(void* info);
  /// macOS: LSOpenApplication, null on systems before 10.5 (the arguments
  /// then travel in a property list). Resolved at static start; unused on Win32.
  void* openApplication;
};

/// The process-wide table.
SystemCalls* GetSystemCalls();
/// Puts every slot back to the real call.
void ResetSystemCalls();

/// A status that the launcher leaves to its monitor (LaunchSimple, and
/// LaunchWithArguments without waiting): made with handOver 1; launcher and
/// monitor each raise it once when they are done with it, and the one who
/// raises it to 2 frees the status. Without a monitor the launcher frees it.
[[nodiscard]] Tessaril::Process::LaunchStatus* NewDetachedStatus();
void HandOverStatus(Tessaril::Process::LaunchStatus* status);
/// The monitor's last touch of its status: a detached status takes part in
/// the hand-over, a status the caller keeps is left alone.
void FinishMonitor(Tessaril::Process::LaunchStatus* status);

/// One check of a monitor's wait: true, with the error set, when the caller
/// asked to cancel or the time-out (milliseconds since `start` on the tick
/// clock; 0 = none) has run out.
[[nodiscard]] bool MonitorShouldStop(Tessaril::Process::LaunchStatus* status, uint64_t start,
                                     uint32_t timeout);

/// The process serial number argument ("-psn_...") that the Finder adds.
[[nodiscard]] bool IsProcessSerialNumberArgument(const char* argument);

}  // namespace System_Process
