// Debug services: diagnostic output, fatal-error and assertion reports, stack
// captures, address descriptions and module records.
//
// Layout: Debug/Debug.cpp (output, registration), Debug/Report.cpp (the report
// record, its texts and the text report), Debug/Modules.cpp (module records
// read from PE headers, their lines) are platform-neutral; Debug_Win32.cpp,
// DbgHelp_Win32.cpp and macos/System/Debug_MacOSX.cpp, StackCrawl_MacOSX.cpp
// hold the platform bodies (declared in Debug/DebugPlatform.h).
//
// Registers and frames are those of x86_64: the crash context holds 64-bit
// values and the register table names RAX to R15.
//
// Nothing in the installer installs HandleException or calls
// AssertionFailed; a program that wants reports does.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Tessaril {
namespace Debug {

/// Writes the text to the standard error stream and the debugger (Windows).
/// Nothing for null.
void OutputString(const char* text);
/// Writes the text and "\n" to the debugger alone (standard error elsewhere).
void OutputDebugLine(const char* text);

/// Reports an unrecoverable condition and ends the process.
[[noreturn]] void Fatal(const char* message);

// ---------------------------------------------------------------------------
// Report output

/// The target of every report line.
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  /// Writes one formatted line; the writer adds the line end.
  void Printf(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  virtual void PrintfV(const char* format, va_list arguments) = 0;
};

/// Writes report lines (at most 509 characters each, then CR LF) into a file
/// handle it does not own: the text report's.
class FileLogWriter : public ILogWriter {
 public:
  void PrintfV(const char* format, va_list arguments) override;
  intptr_t handle = -1;  // Win32 HANDLE or POSIX descriptor; -1 = none
};

/// The one writer of text reports, built on first use.
FileLogWriter& GetReportWriter();

/// One line of 78 (long) or 40 copies of the character.
void WriteRuleLine(ILogWriter* writer, char character, bool isLong);
/// An empty line, 40 '-', "    title", 40 '-', an empty line.
void WriteSectionHeader(ILogWriter* writer, const char* title);
/// Lines of "%p: ", four groups of four bytes and the bytes as characters;
/// a line that cannot be read ends with "<can't read from this address>" and
/// ends the dump.
void WriteHexDump(ILogWriter* writer, const void* address, size_t size);
/// CR LF, the text with each lone LF as CR LF, and CR LF unless the text
/// ends with a line feed; written into `out` (at most size - 1 bytes,
/// terminated). The length written.
size_t FormatTextCRLF(char* out, size_t size, const char* text);
/// FormatTextCRLF of the text, written to the file in one write.
bool WriteTextCRLF(intptr_t file, const char* text);

// ---------------------------------------------------------------------------
// The report record

enum : uint32_t { kKindFatalException = 0x13370001, kKindAssertionFailure = 0x13370002 };

/// "Fatal Exception", "Assertion Failure" or "Unknown Error".
const char* GetKindName(uint32_t kind);

/// One named register of a crash context.
struct NamedRegister {
  char name[8];
  uint64_t value;
  int32_t width;  // hexadecimal digits: 2, 4, 8 or 16
};

/// The machine state of a crash.
struct CrashContext {
  uint64_t stackPointer;
  uint64_t framePointer;
  uint64_t instructionPointer;
  NamedRegister registers[128];
  int32_t registerCount;
  uint64_t threadId;
  void* exceptionPointers;  // EXCEPTION_POINTERS on Windows; null elsewhere

  void Clear();
  /// Appends a register; nothing beyond 128.
  void AddRegister(const char* name, uint64_t value, int32_t width);
};

/// The report's texts, in this order.
struct ReportTexts {
  char oneLineTitle[128];
  char reportTitle[128];
  char dialogText[2048];
  char programPath[260];
  char programFolder[260];  // with its trailing separator
  char programName[64];     // without extension
  char timeStamp[64];       // "%04d-%02d-%02d %02d.%02d.%02d", local time
  char reportFolder[260];
};

/// The process-wide report, claimed by one report at a time.
struct ErrorReport {
  const char* text;           // exception description or assertion source file
  int32_t line;               // source line; -1 when none
  uint32_t kind;              // a kKind value
  int32_t exitCode;           // the process's exit code after the report
  const char* detail;         // access-violation sentence or assertion expression
  CrashContext* crashContext; // may be null
  ReportTexts* texts;

  /// Claims and resets the record; null while another report holds it.
  static ErrorReport* Acquire();
  static void Release(ErrorReport* report);
  /// Process, unless a report is already being processed (then false).
  bool Handle();
  /// The whole report: hooks, texts, actions, then the end of the process
  /// (true only when the pre-report hook took it over).
  bool Process();
  /// Steps before the actions: program paths, time stamp, report folder,
  /// titles, dialog text. For Process and the tests.
  void Prepare();
};

/// "ERROR #%u (0x%08x) %s" of the kind.
void FormatReportTitle(char* out, size_t size, uint32_t kind);
/// The text (at most 127 characters), "(%u)" for a line above 0,
/// " : error %u: " with the kind, and the report title.
void FormatOneLineTitle(char* out, size_t size, const ErrorReport& report);
/// The dialog text of the report (at most 2048 bytes).
void FormatDialogText(char* out, size_t size, const ErrorReport& report);

// ---------------------------------------------------------------------------
// Registration points: process-wide, empty at start. Nothing in the
// installer fills them.

/// A report action and the predicate that decides whether it runs.
struct ReportAction {
  bool (*predicate)(ErrorReport* report);
  void (*action)(ErrorReport* report);
};

struct ProgramInfo {
  char projectName[64];
  char secondText[64];
  int32_t projectNumber;
  int32_t buildNumber;
};

/// The registers handed to a crash callback.
struct CrashRegisters {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, rip, flags;
  uint8_t floatingPoint[512];  // the FXSAVE area
};

struct ReportSettings {
  bool (*preReportHook)(ErrorReport* report);  // true: it took the report over
  void (*hooks[3])(ErrorReport* report);       // before the program information, the title, the dialog text
  ReportAction actions[8];
  int32_t actionCount;
  /// Writes up to `size` bytes of extra text for the text report.
  void (*extraText)(char* buffer, size_t size);
  void (*crashCallback)(int32_t kind, uint32_t code, uint64_t address, const CrashRegisters* registers);
  char reporterPath[1040];
  ProgramInfo program;
  bool continueAfterAssertion;
};

ReportSettings& GetReportSettings();
/// The path of the last text report ("" before the first).
const char* GetLastReportPath();

/// The three report actions and their predicate (always true).
void WriteErrorLog(ErrorReport* report);
void WriteCrashDump(ErrorReport* report);
void LaunchCrashReporter(ErrorReport* report);
bool AlwaysRun(ErrorReport* report);

/// "\"reporter\" \"report\"": each path quoted, so that the report's name
/// (which holds spaces) reaches the reporter as one argument. False when it
/// does not fit in `size` or a path holds a quote.
bool BuildReporterCommandLine(char* out, size_t size, const char* reporter, const char* report);

/// Creates "<time stamp> <name>.txt" in the report folder, writes the header,
/// the text and any extra text; true when the file was made (it stays open
/// in GetReportWriter()).
bool OpenErrorLogWriter(ErrorReport* report, const char* name, const char* text);
void CloseErrorLogWriter();
/// The header block of a text report (one writer at a time).
void WriteReportHeader(ILogWriter* writer, const char* title);
/// The report sections. Flags: 0x10000 registers, 0x20000 platform stack,
/// 0x40000 long frame lines, 0x80000 frame-pointer stack, 0x100000 code dump,
/// 0x200000 stack dump, 0x400000 loaded modules, bit 31 failure lines; 0 or
/// bit 0 take the defaults.
void WriteCrashReport(uint32_t flags, ILogWriter* writer, int32_t skip, const CrashContext* context);

/// "Project: %d\n", "Build: %d\n", "Project Name: %s\n", "\n"; true.
bool FormatBuildInfo(char* out, size_t size);

/// A line in "Errors/Assert.log" beside the program and on standard error,
/// then a break into a debugger, then abort() unless continuing is allowed.
void AssertionFailed(const char* expression, const char* message, const char* file, int32_t line);
/// The assertion line (without writing it).
void FormatAssertionLine(char* out, size_t size, const char* expression, const char* message, const char* file,
                         int32_t line);

/// The exception code's name, or "unknown exception" (40 bytes).
void GetExceptionName(uint32_t code, char* out, size_t size);
/// "0x%p (%s) at %04X:%p" (code, name, code segment, address).
void FormatExceptionDescription(char* out, size_t size, uint32_t code, uint32_t segment, uint64_t address);
/// The access-violation sentence; the operation is 0 read, 8 execute,
/// anything else write.
void FormatAccessViolationDetail(char* out, size_t size, uint64_t address, uint64_t operation, uint64_t target);

#if defined(_WIN32)
/// The body of a top-level exception filter (argument: EXCEPTION_POINTERS*):
/// reports the exception; returns EXCEPTION_CONTINUE_SEARCH (0).
long HandleException(void* exceptionPointers);
/// Calls the registered crash callback with the exception's class; 1.
long CallCrashCallback(void* exceptionPointers);
/// Writes a minidump (type 0x40, the comment as user streams) when the
/// debug-help library offers one; the query form tells whether it does.
bool WriteMiniDump(const char* path, const char* comment, void* exceptionPointers);
bool CanWriteMiniDump();

/// The debug-help library: loaded once (a failed load is tried again only
/// after an unload), shared by the report uses (Acquire/Release) and the
/// address descriptions (InitSymbols); every unload resets both.
bool LoadDbgHelp();
void UnloadDbgHelp();
void AcquireDbgHelp();
void ReleaseDbgHelp();
bool InitSymbols();
/// Module, symbol, displacement, source file and line of an address; failure
/// bits 1 (no module: "<unknown module>"), 4 (no symbol: "<unknown symbol>",
/// no line looked up), 2 (no line). Call after InitSymbols.
int ResolveAddress(uint64_t address, char* module, size_t moduleSize, char* symbol, size_t symbolSize,
                   uint64_t* displacement, char* file, size_t fileSize, uint32_t* line);
#else
/// Turns a Mach exception on another thread into a "Fatal Exception"
/// report (ends the process).
void HandleMachException(uint32_t thread, int32_t type, const int64_t* codes, int32_t codeCount);
/// The Mach exception's description ("EXC_BAD_ACCESS KERN_INVALID_ADDRESS
/// 00000000 00000000", ...), 256 bytes.
void FormatMachExceptionDescription(char* out, size_t size, int32_t type, const int64_t* codes, int32_t codeCount);
/// Routes the process's crashes to HandleMachException; false when the
/// platform cannot.
bool InstallCrashHandler();
/// The faulting thread's x86_64 registers into the context's table (and its
/// stack, frame and instruction pointers); the thread is recorded even when
/// its state cannot be read.
void DumpRegisters(CrashContext* context, uint32_t thread);
/// The main bundle's path, its last component and the folder that holds it;
/// a null buffer is skipped.
void GetApplicationPaths(char* bundlePath, size_t bundlePathSize, char* bundleName, size_t bundleNameSize,
                         char* folder, size_t folderSize);
#endif

// ---------------------------------------------------------------------------
// Stacks, symbols, modules

/// The calling thread's return addresses by its frame-pointer chain, at most
/// 128 frames and `*count` addresses (the capacity on entry, the number
/// stored on return); the first `skip` frames are left out, and frame 0 is
/// the caller of this function. False when a frame could not be read.
bool CaptureStackTrace(uint64_t* addresses, uint32_t* count, uint32_t skip);
/// The address as "module symbol" (Windows) or "symbol" (macOS, demangled;
/// `offset` receives the distance from the symbol); "" when unknown.
void DescribeAddress(uint64_t address, char* text, size_t size, uint64_t* offset);

/// The identity of one loaded module.
struct ModuleRecord {
  uint64_t base;
  uint32_t imageSize;
  char name[256];
  char pdbName[256];
  uint32_t signature;  // NB10 signature, 0 for RSDS
  uint8_t guid[16];    // RSDS GUID, zero for NB10
  uint32_t age;
  uint32_t timeStamp;
  uint32_t buildStamp;  // 0 when absent
};

struct ModuleList {
  uint32_t count;
  ModuleRecord records[256];
};

/// The maker's build-stamp marker (DOS header words at 0x38 and 0x3A) and the
/// odd constant that turns the word at 0x34 into the build stamp.
constexpr uint16_t kBuildStampMarker[2] = {0x5354, 0x4C52};
constexpr uint32_t kBuildStampFactor = 0x9E3779B1u;

/// Fills size, time stamp, build stamp and CodeView fields from the PE image
/// at `base` (every read checked first); false when it is not one.
bool ReadModuleInfo(const void* base, ModuleRecord* record);
/// Appends a module (name cut after its last '/', '\' or ':'); nothing
/// beyond 256 or when the image is not readable.
void AddModule(ModuleList* list, const void* base, const char* name);
/// "DBG-MODULE<base size "name" "pdb" signature {guid} age time [build]>".
void FormatModuleRecord(const ModuleRecord& record, char* out, size_t size);
/// The process's modules sorted by base, one line each.
void WriteLoadedModules(ILogWriter* writer);
/// Sorts the list by base address, ascending.
void SortModules(ModuleList* list);

}  // namespace Debug
}  // namespace Tessaril
