// Win32 body of the debug services: debugger output, the top-level exception
// filter's body, program paths, report files, the reporter launch and the
// process's end. The stack walks, symbols, modules and minidumps are in
// DbgHelp_Win32.cpp.
//
// The crash context is x86_64's: the register table names RAX to R15, and
// the walks start from RIP, RBP and RSP.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "Debug/DebugPlatform.h"
#include "Tessaril/Debug.h"
#include "Tessaril/String.h"

namespace Tessaril {
namespace Debug {
namespace {

// HandleException fills this object and the two text buffers below, then hands the report pointers
// to them. They are static so that a nested fault can still read what the first one left in
// g_description and g_detail.
CrashContext g_crashContext;
// Shared by all threads, hence the interlocked changes. The call that raises it from 0 to 1 builds
// the report; one that finds it already raised goes to WriteHandlerFailure.
volatile LONG g_inHandler = 0;
char g_description[120];
char g_detail[256];

// A negative result from the conversion leaves an empty string, so callers need no check of their
// own; with size 0 nothing is written here.
void ToUtf8(char* out, size_t size, const WCHAR* text) {
  if (String::WideToUTF8(out, size, reinterpret_cast<const String::WideChar*>(text)) < 0 && size) out[0] = '\0';
}

// The registers of the exception's context, by the groups its flags hold.
void FillRegisters(CrashContext* crash, const CONTEXT* c) {
  // Each CONTEXT_ mask holds the processor's bit as well as the group's, so the tests compare with
  // the whole mask. Flags of 0x00100001 and CONTEXT_INTEGER (0x00100002) share 0x00100000, which
  // is not zero although the integer group is absent.
  const DWORD flags = c->ContextFlags;
  if ((flags & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
    const struct {
      const char* name;
      DWORD64 value;
    } integers[] = {{"RAX", c->Rax}, {"RBX", c->Rbx}, {"RCX", c->Rcx}, {"RDX", c->Rdx}, {"RSI", c->Rsi},
                    {"RDI", c->Rdi}, {"R8", c->R8},   {"R9", c->R9},   {"R10", c->R10}, {"R11", c->R11},
                    {"R12", c->R12}, {"R13", c->R13}, {"R14", c->R14}, {"R15", c->R15}};
    // The last argument follows the register's width, one for every four bits: 16 for 64-bit
    // registers, 8 for the flags, 4 for segment selectors.
    for (const auto& r : integers) crash->AddRegister(r.name, r.value, 16);
  }
  if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
    crash->AddRegister("RBP", c->Rbp, 16);
    crash->AddRegister("RSP", c->Rsp, 16);
    crash->AddRegister("RIP", c->Rip, 16);
    crash->AddRegister("FLG", c->EFlags, 8);
    crash->AddRegister("CS", c->SegCs, 4);
  }
  if ((flags & CONTEXT_SEGMENTS) == CONTEXT_SEGMENTS) {
    crash->AddRegister("DS", c->SegDs, 4);
    crash->AddRegister("ES", c->SegEs, 4);
    crash->AddRegister("FS", c->SegFs, 4);
    crash->AddRegister("GS", c->SegGs, 4);
  }
  // SS belongs to the control group but is listed after the data segments, so the group is tested
  // a second time to keep that order.
  if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) crash->AddRegister("SS", c->SegSs, 4);
}

// What is left when the handler itself faults: the original exception in a
// file of the current folder.
void WriteHandlerFailure() {
  HANDLE file = CreateFileW(L"exception-failed.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Both buffers start zeroed, so a fault that came before they were formatted adds empty strings
  // here, not garbage.
  const char* parts[] = {"Exception handler died\r\n", "Original exception:\r\n", g_description, "\r\n", g_detail};
  for (const char* part : parts) {
    DWORD written = 0;
    WriteFile(file, part, static_cast<DWORD>(std::strlen(part)), &written, nullptr);
  }
  CloseHandle(file);
}

}  // namespace

bool System_LookupExceptionName(uint32_t code, char* out, size_t size) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll || size < 2) return false;
  // The system's texts can hold insert markers such as %1. No arguments are passed, so
  // FORMAT_MESSAGE_IGNORE_INSERTS must stay. The limit is the smaller of size and 40: a 120-byte
  // buffer still offers 40, a 20-byte one 20.
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, ntdll, code,
                                      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out,
                                      static_cast<DWORD>(size < 40 ? size : 40), nullptr);
  return length > 0;
}

// Formats the texts, and if a report can be acquired, fills the crash context, lets the report
// handle itself and releases it. Each path returns EXCEPTION_CONTINUE_SEARCH, so the exception is
// never swallowed here.
long HandleException(void* exceptionPointers) {
  EXCEPTION_POINTERS* pointers = static_cast<EXCEPTION_POINTERS*>(exceptionPointers);
  // A fault inside this handler comes back here: leave the original
  // exception in a file and let the system go on.
  if (InterlockedIncrement(&g_inHandler) > 1) {
    WriteHandlerFailure();
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  const CONTEXT* context = pointers->ContextRecord;
  // The texts come before Acquire and the register work, so that a fault in those later steps
  // finds them ready for WriteHandlerFailure.
  FormatExceptionDescription(g_description, sizeof g_description, record->ExceptionCode, context->SegCs,
                             reinterpret_cast<uintptr_t>(record->ExceptionAddress));
  // The buffer is static and would otherwise keep the detail of an earlier exception when this one
  // is no access violation.
  g_detail[0] = '\0';
  // For this code the system passes two values: the kind of access (0 read, 1 write, 8 execute)
  // and the address that was touched.
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters == 2)
    FormatAccessViolationDetail(g_detail, sizeof g_detail, reinterpret_cast<uintptr_t>(record->ExceptionAddress),
                                record->ExceptionInformation[0], record->ExceptionInformation[1]);
  if (ErrorReport* report = ErrorReport::Acquire()) {
    // AddRegister adds to a context that outlives the call, so it must be emptied first.
    g_crashContext.Clear();
    FillRegisters(&g_crashContext, context);
    g_crashContext.instructionPointer = context->Rip;
    g_crashContext.framePointer = context->Rbp;
    g_crashContext.stackPointer = context->Rsp;
    // The filter runs on the thread that faulted, so the current id is the one to report.
    g_crashContext.threadId = GetCurrentThreadId();
    // The system's records are valid only while the filter runs, so whatever needs them must
    // finish before this function returns.
    g_crashContext.exceptionPointers = pointers;
    report->text = g_description;
    report->detail = g_detail;
    report->crashContext = &g_crashContext;
    (void)report->Handle();
    ErrorReport::Release(report);
  }
  InterlockedDecrement(&g_inHandler);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Returns 1, the value of EXCEPTION_EXECUTE_HANDLER, with or without a callback.
long CallCrashCallback(void* exceptionPointers) {
  void (*callback)(int32_t, uint32_t, uint64_t, const CrashRegisters*) = GetReportSettings().crashCallback;
  if (!callback) return 1;
  const EXCEPTION_POINTERS* pointers = static_cast<EXCEPTION_POINTERS*>(exceptionPointers);
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  // Codes that match no test below keep 1. The range test includes both ends: 0xC0000093 gives 5,
  // while integer division by zero, 0xC0000094, lies just past it and gives 4.
  int32_t kind = 1;
  if (code == 0x80000002 || code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR)
    kind = 3;
  else if (code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_PRIV_INSTRUCTION)
    kind = 2;
  else if (code >= 0xC000008D && code <= 0xC0000093)
    kind = 5;
  else if (code == EXCEPTION_INT_DIVIDE_BY_ZERO)
    kind = 4;
  const CONTEXT* c = pointers->ContextRecord;
  // Static, so the pointer given to the callback stays valid after it returns, until the next call
  // overwrites the contents.
  static CrashRegisters registers;
  registers = CrashRegisters{c->Rax, c->Rbx, c->Rcx, c->Rdx, c->Rsi, c->Rdi, c->Rbp, c->Rsp, c->Rip, c->EFlags, {}};
  // Takes only as many leading bytes of the saved floating-point area as the destination holds;
  // floatingPoint must not grow beyond FltSave.
  std::memcpy(registers.floatingPoint, &c->FltSave, sizeof registers.floatingPoint);
  callback(kind, code, reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress), &registers);
  return 1;
}

}  // namespace Debug
}  // namespace Tessaril

namespace System_Debug {

void PlatformOutput(const char* text) {
  Tessaril::String::Utf8ToWide wide(text);
  OutputDebugStringW(reinterpret_cast<const WCHAR*>(wide.Get()));
}

// IsBadReadPtr returns nonzero for unreadable memory, hence the negation; a size of 0 counts as
// readable.
bool IsReadable(const void* address, size_t size) { return !IsBadReadPtr(address, size); }

// Going through ReadProcessMemory on our own process turns a bad address into a failed call
// instead of an exception. A partial copy also counts as failure.
bool ReadMemory(const void* address, void* out, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(GetCurrentProcess(), address, out, size, &got) && got == size;
}

void GetProgramPaths(Tessaril::Debug::ReportTexts* texts) {
  WCHAR path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result equal to the buffer's size means the path was cut off. The texts are then left
  // untouched.
  if (length == 0 || length >= MAX_PATH) return;
  Tessaril::Debug::ToUtf8(texts->programPath, sizeof texts->programPath, path);
  // The directory entry supplies the file name as stored on disk, without its folder.
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(path, &found);
  if (find != INVALID_HANDLE_VALUE) {
    FindClose(find);
    Tessaril::Debug::ToUtf8(texts->programName, sizeof texts->programName, found.cFileName);
    // Only the last extension goes: "tool.v2.exe" becomes "tool.v2".
    if (char* dot = std::strrchr(texts->programName, '.')) *dot = '\0';
  }
  std::snprintf(texts->programFolder, sizeof texts->programFolder, "%s", texts->programPath);
  char* separator = std::strrchr(texts->programFolder, '\\');
  // Whichever separator comes last wins, and the cut falls one character after it:
  // "C:\Apps\tool.exe" leaves "C:\Apps\".
  if (char* slash = std::strrchr(texts->programFolder, '/'); slash > separator) separator = slash;
  if (separator) separator[1] = '\0';
}

void GetLocalTime(LocalTime* time) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  *time = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

bool CreateReportFolder(const char* path) {
  Tessaril::String::Utf8ToWide wide(path);
  const WCHAR* name = reinterpret_cast<const WCHAR*>(wide.Get());
  if (CreateDirectoryW(name, nullptr)) return true;
  // Read at once, because GetFileAttributesW below can replace the thread's last error.
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return true;
  const DWORD attributes = GetFileAttributesW(name);
  // Creating a folder that already exists can be refused with access denied, as for a drive's
  // root; the attributes then tell whether a folder is there.
  return error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

intptr_t CreateReportFile(const char* path) {
  Tessaril::String::Utf8ToWide wide(path);
  HANDLE file = CreateFileW(reinterpret_cast<const WCHAR*>(wide.Get()), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file);
}

bool WriteReportFile(intptr_t file, const void* bytes, size_t size) {
  DWORD written = 0;
  // The count is compared with the uncut size, so a size beyond 32 bits fails: 0x100000001 would
  // write one byte and return false.
  return WriteFile(reinterpret_cast<HANDLE>(file), bytes, static_cast<DWORD>(size), &written, nullptr) &&
         written == size;
}

void CloseReportFile(intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

void GetLoginName(char* out, size_t size) {
  WCHAR name[257];
  // In characters, terminator included; it must match the array above.
  DWORD length = 257;
  if (GetUserNameW(name, &length))
    Tessaril::Debug::ToUtf8(out, size, name);
  else
    std::snprintf(out, size, "%s", "<unknown>");
}

// No exit handlers or destructors run, so report files must be written and closed before this
// call.
void TerminateNow(int32_t status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // not reached
}

bool StartReporter(const char* reporter, const char* report) {
  char line[1600];
  if (!Tessaril::Debug::BuildReporterCommandLine(line, sizeof line, reporter, report)) return false;
  Tessaril::String::Utf8ToWide wide(line);
  // CreateProcessW may modify the command line in place, so it needs a writable buffer, not a
  // literal.
  WCHAR* commandLine = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(wide.Get()));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // With no application name, the program is taken from the start of the command line. FALSE keeps
  // the reporter from inheriting our handles.
  if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  // Closing these handles does not stop the reporter; it only gives up our references to it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

void BreakIntoDebugger() {
  // Without a debugger the breakpoint would be an unhandled exception and could end the process.
  if (IsDebuggerPresent()) DebugBreak();
}

}  // namespace System_Debug
