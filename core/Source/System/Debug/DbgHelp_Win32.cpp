// Win32 stack walks, symbols, modules and minidumps on the debug-help library
// ("dbghelp.dll"), loaded at run time and shared: one use count for reports,
// one flag for address descriptions, and a lock around every symbol query
// (the library is single-threaded).
//
// Frames are x86_64's: the walks use IMAGE_FILE_MACHINE_AMD64 with a context
// record, and the frame-pointer walks read [RBP] and [RBP + 8].
#include <windows.h>

#include <dbghelp.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

#include "Debug/DebugPlatform.h"
#include "Tessaril/Debug.h"
#include "Tessaril/String.h"

namespace Tessaril {
namespace Debug {
namespace {

// These pointer types must match the library's exports in parameters and calling convention: Take
// casts whatever GetProcAddress returns, so the compiler cannot catch a wrong signature.
typedef BOOL(WINAPI* StackWalk64Function)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID,
                                          PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                                          PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64);
typedef PVOID(WINAPI* FunctionTableAccess64Function)(HANDLE, DWORD64);
typedef BOOL(WINAPI* GetLineFromAddr64Function)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
typedef DWORD64(WINAPI* GetModuleBase64Function)(HANDLE, DWORD64);
typedef BOOL(WINAPI* GetModuleInfo64Function)(HANDLE, DWORD64, PIMAGEHLP_MODULE64);
typedef DWORD(WINAPI* GetOptionsFunction)();
typedef BOOL(WINAPI* GetSymFromAddr64Function)(HANDLE, DWORD64, PDWORD64, PIMAGEHLP_SYMBOL64);
typedef BOOL(WINAPI* InitializeFunction)(HANDLE, PCSTR, BOOL);
typedef BOOL(WINAPI* CleanupFunction)(HANDLE);
typedef DWORD(WINAPI* SetOptionsFunction)(DWORD);
typedef BOOL(WINAPI* MiniDumpWriteDumpFunction)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);

// The library's state, one per process.
struct DbgHelp {
  // Null while the library is not loaded. It also tells whether the lock below exists, since the
  // lock is made at the end of a successful load and deleted on unload; entering it while this is
  // null would use an uninitialised section.
  HMODULE library = nullptr;
  // Remembers an attempt, so that a failed load is not repeated on every call. Unloading clears
  // it, and the next request tries again.
  bool loadTried = false;
  CRITICAL_SECTION lock;  // made with the library, deleted with it
  StackWalk64Function stackWalk = nullptr;
  FunctionTableAccess64Function functionTableAccess = nullptr;
  GetLineFromAddr64Function getLine = nullptr;
  GetModuleBase64Function getModuleBase = nullptr;
  GetModuleInfo64Function getModuleInfo = nullptr;
  GetOptionsFunction getOptions = nullptr;
  GetSymFromAddr64Function getSymbol = nullptr;
  InitializeFunction initialize = nullptr;
  CleanupFunction cleanup = nullptr;
  SetOptionsFunction setOptions = nullptr;
  MiniDumpWriteDumpFunction miniDump = nullptr;  // optional
  volatile LONG spin = 0;          // guards uses and reportSymbols
  int32_t uses = 0;                // report uses
  bool reportSymbols = false;      // symbols initialised for reports
  bool addressSymbols = false;     // symbols initialised for DescribeAddress
};
DbgHelp g_help;

// Holds the spin flag for a scope. It is not recursive: a second hold on the same thread would
// wait forever, which is why the functions ending in Locked expect it held and do not take it.
// Where both locks are needed, this one comes first and the critical section second; the reverse
// order could deadlock.
class SpinHold {
 public:
  // Swaps 0 for 1 atomically; a thread that finds 1 gives up its time slice and tries again. A
  // static flag needs no set-up, so it can guard the making of the critical section itself.
  SpinHold() {
    while (InterlockedCompareExchange(&g_help.spin, 1, 0) != 0) Sleep(0);
  }
  ~SpinHold() { InterlockedExchange(&g_help.spin, 0); }
};

// Looks an export up in the loaded library and stores it in its typed slot. The library handle
// must be set first. False means the export is missing, and the slot is then null.
template <typename T>
bool Take(T* slot, const char* name) {
  *slot = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(g_help.library, name)));
  return *slot != nullptr;
}

// Loads the library and fills the function slots, all or nothing apart from the optional dump
// writer. Call with the spin flag held. A repeated call returns at once: true while loaded, false
// after a failed attempt until an unload resets it.
bool LoadDbgHelpLocked() {
  if (g_help.library) return true;
  if (g_help.loadTried) return false;
  g_help.loadTried = true;
  g_help.library = LoadLibraryA("dbghelp.dll");
  if (!g_help.library) return false;
  // The chain stops at the first missing export, leaving the later slots unfilled, so the slots
  // mean something only while the library handle is set. The two enumeration exports are required
  // to be present but are not kept.
  const bool all = Take(&g_help.stackWalk, "StackWalk64") &&
                   Take(&g_help.functionTableAccess, "SymFunctionTableAccess64") &&
                   Take(&g_help.getLine, "SymGetLineFromAddr64") && Take(&g_help.getModuleBase, "SymGetModuleBase64") &&
                   Take(&g_help.getModuleInfo, "SymGetModuleInfo64") && Take(&g_help.getOptions, "SymGetOptions") &&
                   Take(&g_help.getSymbol, "SymGetSymFromAddr64") && Take(&g_help.initialize, "SymInitialize") &&
                   Take(&g_help.cleanup, "SymCleanup") && Take(&g_help.setOptions, "SymSetOptions") &&
                   GetProcAddress(g_help.library, "SymEnumerateModules64") &&
                   GetProcAddress(g_help.library, "SymEnumerateSymbols64");
  if (!all) {
    FreeLibrary(g_help.library);
    g_help.library = nullptr;
    return false;
  }
  (void)Take(&g_help.miniDump, "MiniDumpWriteDump");
  // Made last, so a load that failed above leaves no critical section behind to delete.
  InitializeCriticalSection(&g_help.lock);
  return true;
}

// Drops the symbols and the library and returns the state to not loaded, with the spin flag held
// by the caller. It does not look at the use count; ReleaseDbgHelp does that before calling.
void UnloadDbgHelpLocked() {
  if (g_help.library) {
    // Waits for a symbol query in progress on another thread to finish before its code is
    // unmapped.
    EnterCriticalSection(&g_help.lock);
    // Reports and address descriptions share one symbol session for the process, so a single
    // cleanup ends both, and both flags are cleared below.
    if (g_help.reportSymbols || g_help.addressSymbols) g_help.cleanup(GetCurrentProcess());
    FreeLibrary(g_help.library);
    g_help.library = nullptr;
    LeaveCriticalSection(&g_help.lock);
    // The section must be left before it is deleted, so the order of these two calls matters.
    DeleteCriticalSection(&g_help.lock);
  }
  g_help.loadTried = false;
  g_help.reportSymbols = false;
  g_help.addressSymbols = false;
}

// Holds the critical section around calls into the library. The library must be loaded, and the
// holder must let go before it calls ReleaseDbgHelp, which may delete the section.
class HelpLock {
 public:
  HelpLock() { EnterCriticalSection(&g_help.lock); }
  ~HelpLock() { LeaveCriticalSection(&g_help.lock); }
};

// Returns a pointer into the given path, just past its last separator or drive colon, so the
// result lives as long as the path does. "C:\\bin\\app.exe" gives "app.exe", a name without
// separators comes back whole, and a path ending in a separator gives an empty string.
const char* BaseName(const char* path) {
  const char* name = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/' || *c == '\\' || *c == ':') name = c + 1;
  return name;
}

}  // namespace

bool LoadDbgHelp() {
  SpinHold hold;
  return LoadDbgHelpLocked();
}

void UnloadDbgHelp() {
  SpinHold hold;
  UnloadDbgHelpLocked();
}

// Counts a report use; the first one loads the library and starts the symbols. The use is counted
// even when loading fails, so each call needs its ReleaseDbgHelp, and the caller has to check the
// library handle afterwards.
void AcquireDbgHelp() {
  SpinHold hold;
  if (g_help.uses++ == 0 && LoadDbgHelpLocked() && !g_help.reportSymbols) {
    HelpLock lock;
    // Options go in before the initialisation because its last argument makes the library take in
    // the process's loaded modules at once, under the options then in force.
    g_help.setOptions(g_help.getOptions() | 0x214);  // fail critical errors, load lines, deferred loads
    g_help.reportSymbols = g_help.initialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }
}

// Ends a report use. The last one unloads the library if the report symbols were started, which
// also ends the session used by DescribeAddress; InitSymbols then sets it up again at the next
// description. Extra calls at a count of 0 do nothing.
void ReleaseDbgHelp() {
  SpinHold hold;
  if (g_help.uses > 0 && --g_help.uses == 0 && g_help.reportSymbols) UnloadDbgHelpLocked();
}

// Makes symbols ready for address descriptions, outside the use count. A success is remembered
// until the library is unloaded; a failed initialisation leaves the flag false, so the next call
// tries again.
bool InitSymbols() {
  SpinHold hold;
  if (g_help.addressSymbols) return true;
  if (!LoadDbgHelpLocked()) return false;
  char folder[MAX_PATH] = "";
  if (GetModuleFileNameA(nullptr, folder, MAX_PATH)) {
    // Cuts the program's path down to its folder, at whichever of the two separators comes last.
    // The folder becomes the symbol search path: "C:\\bin\\app.exe" searches "C:\\bin".
    char* separator = std::strrchr(folder, '\\');
    if (char* slash = std::strrchr(folder, '/'); slash > separator) separator = slash;
    if (separator) *separator = '\0';
  }
  HelpLock lock;
  if (!g_help.reportSymbols) {
    g_help.setOptions(g_help.getOptions() | 0x10);  // load lines
    g_help.addressSymbols = g_help.initialize(GetCurrentProcess(), folder, TRUE) != FALSE;
  } else {
    g_help.addressSymbols = true;  // one initialisation serves both
  }
  return g_help.addressSymbols;
}

/// Failure bits: 1 no module, 4 no symbol, 2 no source line. Call under the
/// debug-help lock.
int ResolveAddress(uint64_t address, char* module, size_t moduleSize, char* symbol, size_t symbolSize,
                   uint64_t* displacement, char* file, size_t fileSize, uint32_t* line) {
  // The bits add up: no module and no symbol gives 5, a symbol without a line gives 2. A missing
  // symbol returns before the line lookup, so 4 and 2 do not occur together.
  int failures = 0;
  HANDLE process = GetCurrentProcess();
  IMAGEHLP_MODULE64 moduleInfo;
  std::memset(&moduleInfo, 0, sizeof moduleInfo);
  // The library checks this size to tell which version of the structure it was given, so it is set
  // after the clearing and before the call. The symbol and line structures below follow the same
  // rule.
  moduleInfo.SizeOfStruct = sizeof moduleInfo;
  if (g_help.getModuleInfo(process, address, &moduleInfo)) {
    std::snprintf(module, moduleSize, "%s", BaseName(moduleInfo.ImageName));
  } else {
    std::snprintf(module, moduleSize, "%s", "<unknown module>");
    failures |= 1;
  }
  // The symbol structure ends in a one-character name that runs on into the memory after it. The
  // union adds 256 bytes for that, and keeps the whole aligned as the structure needs.
  union {
    IMAGEHLP_SYMBOL64 symbol;
    char bytes[sizeof(IMAGEHLP_SYMBOL64) + 256];
  } buffer;
  std::memset(&buffer, 0, sizeof buffer);
  buffer.symbol.SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
  buffer.symbol.MaxNameLength = 256;
  DWORD64 offset = 0;
  *displacement = 0;
  file[0] = '\0';
  *line = 0;
  if (!g_help.getSymbol(process, address, &offset, &buffer.symbol)) {
    std::snprintf(symbol, symbolSize, "%s", "<unknown symbol>");
    return failures | 4;
  }
  std::snprintf(symbol, symbolSize, "%s", buffer.symbol.Name);
  *displacement = offset;
  IMAGEHLP_LINE64 lineInfo;
  std::memset(&lineInfo, 0, sizeof lineInfo);
  lineInfo.SizeOfStruct = sizeof lineInfo;
  DWORD lineDisplacement = 0;
  if (g_help.getLine(process, address, &lineDisplacement, &lineInfo) && lineInfo.FileName) {
    // At most 259 characters, which with the terminator fill the callers' 260-byte buffers.
    std::snprintf(file, fileSize, "%.259s", BaseName(lineInfo.FileName));
    *line = lineInfo.LineNumber;
  } else {
    failures |= 2;
  }
  return failures;
}

// Writes "module symbol" for an address, with placeholders for what cannot be found. If symbols
// cannot be set up, the text stays empty and the offset 0. Text and offset may each be null.
void DescribeAddress(uint64_t address, char* text, size_t size, uint64_t* offset) {
  if (text && size) text[0] = '\0';
  if (offset) *offset = 0;
  // InitSymbols must succeed before the lock is taken, as the critical section exists only once
  // the library is loaded.
  if (!InitSymbols()) return;
  HelpLock lock;
  char module[256], symbol[257], file[260];
  uint64_t displacement = 0;
  uint32_t line = 0;
  (void)ResolveAddress(address, module, sizeof module, symbol, sizeof symbol, &displacement, file, sizeof file,
                       &line);
  if (offset) *offset = displacement;
  if (text && size) std::snprintf(text, size, "%s %s", module, symbol);
}

// Collects return addresses by following saved frame pointers, without the debug-help library or
// its locks. On entry the count is the array's capacity, on return the number stored. It relies on
// the code in the chain keeping RBP as a frame pointer.
bool CaptureStackTrace(uint64_t* addresses, uint32_t* count, uint32_t skip) {
  const uint32_t capacity = *count;
  *count = 0;
  uint64_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The limit of 128 covers skipped frames too. With skip 2 and room for 10, steps 2 to 11 are
  // stored and step 12 ends the walk.
  for (int step = 0; step < 128 && frame; ++step) {
    const uint64_t* words = reinterpret_cast<const uint64_t*>(frame);
    // 16 bytes are the saved frame pointer and the return address. An unreadable frame gives
    // false, but the addresses stored so far stay counted.
    if (IsBadReadPtr(words, 16)) return false;
    const uint64_t returnAddress = words[1];
    if (!returnAddress) break;
    if (static_cast<uint32_t>(step) >= skip) {
      if (*count >= capacity) break;
      addresses[(*count)++] = returnAddress;
    }
    if (words[0] <= frame) break;  // a chain must climb the stack
    frame = words[0];
  }
  return true;
}

namespace {

// The process's threads as listed for a report: at most 128 ids are kept, while the total counts
// all that were found. With 200 threads the report says "Showing 128/200 threads...".
struct ThreadList {
  DWORD ids[128];
  int32_t kept;
  int32_t total;
};

void ListProcessThreads(ThreadList* list) {
  list->kept = list->total = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      // A thread snapshot covers the whole system, whatever process id is passed, so threads of
      // other processes are filtered out here.
      if (entry.th32OwnerProcessID != self) continue;
      if (list->kept < 128) list->ids[list->kept++] = entry.th32ThreadID;
      ++list->total;
    }
    CloseHandle(snapshot);
  }
  // If the snapshot fails or yields nothing, the calling thread stands alone in the list, so a
  // report still has one stack to show.
  if (list->total == 0) {
    list->ids[0] = GetCurrentThreadId();
    list->kept = list->total = 1;
  }
}

// The module path, section (from 1) and offset of a code address.
void GetLogicalAddress(uint64_t address, char* path, size_t pathSize, uint32_t* section, uint64_t* offset) {
  std::snprintf(path, pathSize, "%s", "<unknown>");
  *section = 0;
  *offset = 0;
  MEMORY_BASIC_INFORMATION memory;
  if (!VirtualQuery(reinterpret_cast<void*>(address), &memory, sizeof memory)) return;
  // For memory mapped from an executable image, the allocation base is the module's load address,
  // which is also its handle. The headers read below start there.
  HMODULE module = static_cast<HMODULE>(memory.AllocationBase);
  if (!module) module = GetModuleHandleA(nullptr);
  if (!GetModuleFileNameA(module, path, static_cast<DWORD>(pathSize))) std::snprintf(path, pathSize, "%s", "<unknown>");
  const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // The address may lie in memory that is no module at all, so each header is probed and its
  // signature checked before its fields are used. On a mismatch section and offset stay 0.
  if (IsBadReadPtr(dos, sizeof *dos) || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (IsBadReadPtr(nt, sizeof *nt) || nt->Signature != IMAGE_NT_SIGNATURE) return;
  const uint64_t rva = address - reinterpret_cast<uintptr_t>(base);
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER& s = sections[i];
    if (IsBadReadPtr(&s, sizeof s)) return;
    // The size in memory and the size in the file can differ either way, so the larger one counts.
    // With a first section at 0x1000, relative address 0x1234 gives section 1, offset 0x234.
    const uint64_t length = s.Misc.VirtualSize > s.SizeOfRawData ? s.Misc.VirtualSize : s.SizeOfRawData;
    if (rva >= s.VirtualAddress && rva <= s.VirtualAddress + length) {
      *section = i + 1u;
      *offset = rva - s.VirtualAddress;
      return;
    }
  }
}

// The thread line and a handle: the calling thread's own, or another's.
HANDLE OpenListedThread(ILogWriter* writer, DWORD id, const ThreadList& threads) {
  const bool current = id == GetCurrentThreadId();
  if (current)
    writer->Printf("--- Thread ID: %lu [Current Thread] ---", static_cast<unsigned long>(id));
  else
    writer->Printf("--- Thread ID: %lu ---", static_cast<unsigned long>(id));
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, id);
  // If the only listed thread cannot be opened, the pseudo handle stands in for it. Such a handle
  // means whichever thread uses it, so it would be wrong with several threads listed.
  if (!thread && threads.kept == 1) thread = GetCurrentThread();
  return thread;
}

// Reads the registers of a thread other than the caller, which must not pass its own handle: it
// would suspend itself and never reach the resume.
bool ReadOtherContext(ILogWriter* writer, HANDLE thread, CONTEXT* context) {
  std::memset(context, 0, sizeof *context);
  context->ContextFlags = CONTEXT_FULL;
  SuspendThread(thread);
  const BOOL read = GetThreadContext(thread, context);
  // Resumed before anything is written: the writer may need a lock that the suspended thread
  // holds, and the report would then hang.
  ResumeThread(thread);
  if (!read) writer->Printf("**** Unable to retrieve thread context, error: %u", static_cast<unsigned>(GetLastError()));
  return read != FALSE;
}

void CloseListedThread(HANDLE thread) {
  // The pseudo handle from OpenListedThread is not a real one and needs no closing.
  if (thread && thread != GetCurrentThread()) CloseHandle(thread);
}

// Lists the threads, writes the count line and, per kept thread, an empty
// line and its thread line; calls visit(handle or null, is the calling
// thread) and closes the handle.
template <typename Visit>
void ForEachListedThread(ILogWriter* writer, Visit visit) {
  // Static, to spare the stack of a thread that may be reporting a crash. There is one list for
  // all callers, so two walks must not overlap.
  static ThreadList threads;
  ListProcessThreads(&threads);
  writer->Printf("Showing %d/%d threads...", threads.kept, threads.total);
  for (int32_t t = 0; t < threads.kept; ++t) {
    writer->Printf("%s", "");
    const DWORD id = threads.ids[t];
    HANDLE thread = OpenListedThread(writer, id, threads);
    // The handle can be null, and the visitor has to deal with that. A return inside a visitor
    // ends only that thread's part; the handle is still closed and the next thread follows.
    visit(thread, id == GetCurrentThreadId());
    CloseListedThread(thread);
  }
}

// Walks each listed thread by its frame pointers and prints section-relative addresses, with no
// need for symbols. The given program counter and frame pointer serve the calling thread; other
// threads start from their own registers.
void WriteManualStackTrace(uint32_t, ILogWriter* writer, uint64_t pc, uint64_t fp, int32_t skip) {
  WriteSectionHeader(writer, "Stack Trace (Manual)");
  writer->Printf("%s", "Address          Frame            Logical addr          Module");
  writer->Printf("%s", "");
  ForEachListedThread(writer, [&](HANDLE thread, bool current) {
    uint64_t programCounter = pc, framePointer = fp;
    if (!current) {
      static CONTEXT context;
      if (!thread || !ReadOtherContext(writer, thread, &context)) return;
      programCounter = context.Rip;
      framePointer = context.Rbp;
    }
    // The skip count applies to the calling thread, whose top frames may belong to the reporting
    // itself. Other threads start printing at frame 1, leaving out the one they were stopped in.
    const int32_t first = current ? skip : 1;
    for (int32_t frame = 0; frame < 100; ++frame) {
      if (frame >= first) {
        char path[MAX_PATH];
        uint32_t section;
        uint64_t offset;
        GetLogicalAddress(programCounter, path, sizeof path, &section, &offset);
        writer->Printf("%016llX %016llX %04X:%016llX %s", static_cast<unsigned long long>(programCounter),
                       static_cast<unsigned long long>(framePointer), section, static_cast<unsigned long long>(offset),
                       path);
      }
      const uint64_t* words = reinterpret_cast<const uint64_t*>(framePointer);
      if (IsBadWritePtr(const_cast<uint64_t*>(words), 16)) break;
      const uint64_t next = words[0];
      // The next frame must be 8-byte aligned, lie higher on the stack and be accessible. The
      // climbing rule rules out a loop in a damaged chain; the 100-frame limit bounds the rest.
      if (next % 8 || next <= framePointer || IsBadWritePtr(reinterpret_cast<void*>(next), 16)) break;
      programCounter = words[1];
      framePointer = next;
    }
  });
}

// Prints one walked frame. Bit 0x80000000 of the flags adds lines for failed lookups, bit 0x40000
// the four parameter values that the walk supplied.
void WriteFrameLine(uint32_t flags, ILogWriter* writer, const STACKFRAME64& frame) {
  const bool failures = (flags & 0x80000000u) != 0;
  char module[256], symbol[257], file[260];
  uint64_t displacement = 0;
  uint32_t line = 0;
  int failed;
  {
    // The lock covers only the lookup, so the writer is not called while it is held.
    HelpLock lock;
    failed = ResolveAddress(frame.AddrPC.Offset, module, sizeof module, symbol, sizeof symbol, &displacement, file,
                            sizeof file, &line);
  }
  // Cuts the module name to 31 characters to keep the columns short; a shorter name is unaffected.
  module[31] = '\0';
  if (failures && (failed & 1)) writer->Printf("**** SymGetModuleInfo() failed, error: %u", static_cast<unsigned>(GetLastError()));
  if (failures && (failed & 2) && !(failed & 4))
    writer->Printf("**** SymGetLineFromAddr() failed, error: %u", static_cast<unsigned>(GetLastError()));
  if (failures && (failed & 4)) writer->Printf("**** SymGetSymFromAddr() failed, error: %u", static_cast<unsigned>(GetLastError()));
  const unsigned long long pc = frame.AddrPC.Offset;
  const unsigned long long d = displacement;
  if (flags & 0x40000) {
    const unsigned long long* p = reinterpret_cast<const unsigned long long*>(frame.Params);
    if (file[0])
      writer->Printf("%016llX %-12s %s+%llu (0x%016llX,0x%016llX,0x%016llX,0x%016llX) (%s,%u)", pc, module, symbol,
                     d, p[0], p[1], p[2], p[3], file, line);
    else
      writer->Printf("%016llX %-12s %s+%llu (0x%016llX,0x%016llX,0x%016llX,0x%016llX)", pc, module, symbol, d, p[0],
                     p[1], p[2], p[3]);
  } else if (file[0]) {
    writer->Printf("%016llX %-12s %s+%llu (%s,%u)", pc, module, symbol, d, file, line);
  } else {
    writer->Printf("%016llX %-12s %s+%llu", pc, module, symbol, d);
  }
}

// Walks each listed thread with the library and prints symbols. The library is held by one use
// across the whole walk, so every way out after this point has to release it.
void WriteDbgHelpStackTrace(uint32_t flags, ILogWriter* writer, const CrashContext* crash, int32_t skip) {
  WriteSectionHeader(writer, "Stack Trace (Using DBGHELP.DLL)");
  AcquireDbgHelp();
  if (!g_help.library) {
    writer->Printf("****  Couldn't load DBGHELP.DLL, error: %u", static_cast<unsigned>(GetLastError()));
    ReleaseDbgHelp();
    return;
  }
  ForEachListedThread(writer, [&](HANDLE thread, bool current) {
    if (!thread) {
      writer->Printf("**** Unable to gain access to the thread, error: %u", static_cast<unsigned>(GetLastError()));
      return;
    }
    // x86_64 walks need a context record: the exception's for the crashed
    // thread, the one just read for another, the current one otherwise.
    static CONTEXT context;
    if (!current) {
      if (!ReadOtherContext(writer, thread, &context)) return;
    } else if (crash && crash->exceptionPointers) {
      // Copied, because the walk updates the context as it moves from frame to frame, and the
      // exception's own record must stay as it was.
      context = *static_cast<EXCEPTION_POINTERS*>(crash->exceptionPointers)->ContextRecord;
    } else {
      RtlCaptureContext(&context);
    }
    // Seeds the walk with the instruction, frame and stack pointers as flat addresses. Each step
    // then advances this same structure, so it must not be cleared between steps.
    STACKFRAME64 frame;
    std::memset(&frame, 0, sizeof frame);
    frame.AddrPC.Offset = context.Rip;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;
    const int32_t first = current ? skip : 1;
    for (int32_t number = 0; number < 100; ++number) {
      BOOL walked;
      {
        // Locked for one step at a time and released before WriteFrameLine takes the lock again
        // for its lookup.
        HelpLock lock;
        walked = g_help.stackWalk(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), thread, &frame, &context, nullptr,
                                  g_help.functionTableAccess, g_help.getModuleBase, nullptr);
      }
      if (!walked) {
        if (flags & 0x80000000u)
          writer->Printf("**** StackWalk() returned FALSE, error: %u", static_cast<unsigned>(GetLastError()));
        break;
      }
      if (!frame.AddrPC.Offset) {
        if (flags & 0x80000000u) writer->Printf("%s", "**** StackWalk() returned zero address - skipping stack frame");
        // A skipped frame still uses up a number, so it counts towards both the limit of 100 and
        // the frames left out.
        continue;
      }
      if (number >= first) WriteFrameLine(flags, writer, frame);
    }
  });
  ReleaseDbgHelp();
  writer->Printf("%s", "");
}

}  // namespace

bool CanWriteMiniDump() {
  SpinHold hold;
  return LoadDbgHelpLocked() && g_help.miniDump;
}

namespace {

// What the dump thread needs from the caller. The path is copied, but the exception and the
// comment are only pointed to; they stay valid because the caller waits for the thread.
struct DumpRequest {
  char path[MAX_PATH];
  DWORD threadId;
  EXCEPTION_POINTERS* exception;
  const char* comment;
};
volatile LONG g_dumping = 0;

// Runs on a thread of its own, so the caller sits still in its wait while its stack is recorded.
DWORD WINAPI MiniDumpThreadProc(void* argument) {
  DumpRequest* request = static_cast<DumpRequest*>(argument);
  AcquireDbgHelp();
  if (g_help.library && g_help.miniDump) {
    Tessaril::String::Utf8ToWide wide(request->path);
    HANDLE file = CreateFileW(reinterpret_cast<const WCHAR*>(wide.Get()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      // Names the thread that asked for the dump, not this one. FALSE says that the exception
      // pointers are addresses in this process.
      MINIDUMP_EXCEPTION_INFORMATION exception = {request->threadId, request->exception, FALSE};
      // The comment travels as a user stream, its length including the terminator: "abc" takes 4
      // bytes.
      MINIDUMP_USER_STREAM stream = {0x1000, static_cast<ULONG>(std::strlen(request->comment) + 1),
                                     const_cast<char*>(request->comment)};
      MINIDUMP_USER_STREAM_INFORMATION streams = {1, &stream};
      // Released at the end of this block, before ReleaseDbgHelp below can delete the critical
      // section.
      HelpLock lock;
      g_help.miniDump(GetCurrentProcess(), GetCurrentProcessId(), file, static_cast<MINIDUMP_TYPE>(0x40),
                      request->exception ? &exception : nullptr, &streams, nullptr);
      CloseHandle(file);
    }
  }
  ReleaseDbgHelp();
  return 0;
}

}  // namespace

bool WriteMiniDump(const char* path, const char* comment, void* exceptionPointers) {
  if (!CanWriteMiniDump()) return false;
  // Only one dump at a time: a second caller sees a count above 1, takes its own increment back
  // and fails at once without waiting. This also protects the static request below.
  if (InterlockedIncrement(&g_dumping) != 1) {
    InterlockedDecrement(&g_dumping);
    return false;
  }
  HMODULE psapi = LoadLibraryA("psapi.dll");
  static DumpRequest request;
  std::snprintf(request.path, sizeof request.path, "%s", path);
  request.threadId = GetCurrentThreadId();
  request.exception = static_cast<EXCEPTION_POINTERS*>(exceptionPointers);
  request.comment = comment ? comment : "";
  bool written = false;
  if (HANDLE thread = CreateThread(nullptr, 0, MiniDumpThreadProc, &request, 0, nullptr)) {
    // The request, the exception and the comment must outlive the thread's work, so the wait has
    // no time limit.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    written = true;
  }
  if (psapi) FreeLibrary(psapi);
  InterlockedDecrement(&g_dumping);
  return written;
}

}  // namespace Debug
}  // namespace Tessaril

namespace System_Debug {

// Writes the stack sections the flags ask for: 0x80000 the manual walk, 0x20000 the library walk,
// in that order when both are set. A crash context supplies the starting registers; without one
// the walk starts from this call.
void WriteStackSections(uint32_t flags, Tessaril::Debug::ILogWriter* writer, int32_t skip,
                        const Tessaril::Debug::CrashContext* context) {
  uint64_t pc, fp;
  if (context) {
    pc = context->instructionPointer;
    fp = context->framePointer;
  } else {
    pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  }
  if (flags & 0x80000) Tessaril::Debug::WriteManualStackTrace(flags, writer, pc, fp, skip);
  if (flags & 0x20000) Tessaril::Debug::WriteDbgHelpStackTrace(flags, writer, context, skip);
}

// Adds the process's modules to the list from the first source that works. A missing library, a
// missing export or a failed enumeration leads on to the snapshot; nothing has been added by then,
// so no module is listed twice.
void CollectModules(Tessaril::Debug::ModuleList* list) {
  // The process-status library first.
  if (HMODULE psapi = LoadLibraryA("psapi.dll")) {
    typedef BOOL(WINAPI * EnumModules)(HANDLE, HMODULE*, DWORD, LPDWORD);
    typedef BOOL(WINAPI * ModuleInformation)(HANDLE, HMODULE, void*, DWORD);
    typedef DWORD(WINAPI * BaseName)(HANDLE, HMODULE, LPWSTR, DWORD);
    EnumModules enumModules =
        reinterpret_cast<EnumModules>(reinterpret_cast<void*>(GetProcAddress(psapi, "EnumProcessModules")));
    ModuleInformation information =
        reinterpret_cast<ModuleInformation>(reinterpret_cast<void*>(GetProcAddress(psapi, "GetModuleInformation")));
    BaseName baseName = reinterpret_cast<BaseName>(reinterpret_cast<void*>(GetProcAddress(psapi, "GetModuleBaseNameW")));
    if (enumModules && information && baseName) {
      static HMODULE modules[1024];
      DWORD needed = 0;
      if (enumModules(GetCurrentProcess(), modules, sizeof modules, &needed)) {
        // The call reports the bytes needed, which can exceed the array. 80 bytes mean 10 modules
        // with 8-byte handles; beyond 1024 modules the rest are left out.
        const DWORD count = needed / sizeof(HMODULE) < 1024 ? needed / sizeof(HMODULE) : 1024;
        for (DWORD i = 0; i < count; ++i) {
          // Laid out as the structure the export fills: load address, image size, entry point. The
          // order of the fields must not change.
          struct {
            void* base;
            DWORD size;
            void* entry;
          } info;
          if (!information(GetCurrentProcess(), modules[i], &info, sizeof info)) continue;
          WCHAR name[MAX_PATH] = {0};
          if (!baseName(GetCurrentProcess(), modules[i], name, MAX_PATH)) name[0] = 0;
          char utf8[256];
          // A name that cannot be converted becomes empty, and the module is still listed by its
          // address.
          if (Tessaril::String::WideToUTF8(utf8, sizeof utf8, reinterpret_cast<const Tessaril::String::WideChar*>(name)) < 0)
            utf8[0] = '\0';
          Tessaril::Debug::AddModule(list, info.base, utf8);
        }
        FreeLibrary(psapi);
        return;
      }
    }
    FreeLibrary(psapi);
  }
  // Then a toolhelp snapshot.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return;
  MODULEENTRY32W entry;
  // The size must be set before the first call, which fails without it.
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
    char utf8[256];
    if (Tessaril::String::WideToUTF8(utf8, sizeof utf8, reinterpret_cast<const Tessaril::String::WideChar*>(entry.szModule)) < 0)
      utf8[0] = '\0';
    Tessaril::Debug::AddModule(list, entry.modBaseAddr, utf8);
  }
  CloseHandle(snapshot);
}

// Unloads whatever the use count says, so no walk, description or dump may be running on another
// thread.
void ShutdownDebugHelp() { Tessaril::Debug::UnloadDbgHelp(); }

}  // namespace System_Debug
