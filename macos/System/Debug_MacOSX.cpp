// macOS body of the debug services: where the program lives (the report
// folder is "Errors" beside the application bundle), report files, the
// immediate end of the process, the register dump of a faulting thread, the
// Mach-exception report and the stack sections of a crash report.
//
// Registers are those of the x86_64 thread state. Only POSIX code (and
// Darwin calls through macos/Compat) lives here.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "Compat/CoreFoundation.h"
#include "Compat/MachDebug.h"
#include "Debug/DebugPlatform.h"
#include "StackCrawl_MacOSX.h"
#include "Tessaril/Debug.h"

namespace Tessaril {
namespace Debug {

/// The main bundle's path, its last component and the folder that holds it;
/// a null buffer is skipped, nothing without a bundle URL.
void GetApplicationPaths(char* bundlePath, size_t bundlePathSize, char* bundleName, size_t bundleNameSize,
                         char* folder, size_t folderSize) {
  // The bundle comes from a Get call and is not owned, while the URL comes from a Copy call and
  // must be released, hence one release before the result is tested. On an early return the output
  // buffers are left untouched, so callers must preset them.
  CFBundleRef bundle = CFBundleGetMainBundle();
  CFURLRef url = bundle ? CFBundleCopyBundleURL(bundle) : nullptr;
  if (!url) return;
  char path[1024];
  const bool found = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path);
  CFRelease(url);
  if (!found) return;
  // Trailing slashes go first, or the last component would come out empty. A lone "/" is kept.
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
  const char* slash = strrchr(path, '/');
  if (bundlePath && bundlePathSize) snprintf(bundlePath, bundlePathSize, "%s", path);
  if (bundleName && bundleNameSize) snprintf(bundleName, bundleNameSize, "%s", slash ? slash + 1 : path);
  if (folder && folderSize) {
    // The length of the folder part, without its slash. For "/Applications/Foo.app" the last slash
    // is at 13, which gives "/Applications". For "/Foo.app" the slash is the first character and
    // one character is kept, giving "/". With no slash the folder is empty.
    const int keep = slash ? static_cast<int>(slash == path ? 1 : slash - path) : 0;
    snprintf(folder, folderSize, "%.*s", keep, path);
  }
}

namespace {

// Ordered by Mach exception number, which starts at 1, so type 1 is entry 0. A new entry also
// needs the upper bound in FormatMachExceptionDescription raised.
const char* const kExceptionNames[] = {"EXC_BAD_ACCESS",  "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",
                                       "EXC_EMULATION",   "EXC_SOFTWARE",        "EXC_BREAKPOINT",
                                       "EXC_SYSCALL",     "EXC_MACH_SYSCALL",    "EXC_RPC_ALERT"};
// The leading spaces matter: a word is appended directly after the exception name.
const char* const kArithmeticWords[] = {" EXC_I386_DIV",    " EXC_I386_INTO",   " EXC_I386_NOEXT",
                                        " EXC_I386_EXTOVR", " EXC_I386_EXTERR", " EXC_I386_EMERR",
                                        " EXC_I386_BOUND",  " EXC_I386_SSEEXTERR"};
// The x86_64 thread state, in its order.
const char* const kRegisterNames[] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi",    "rbp", "rsp", "r8",  "r9", "r10",
                                      "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs",  "fs",  "gs"};

// Static, because the report keeps a pointer to it. HandleMachException clears it before filling
// it.
CrashContext g_crashContext;

void OnMachException(thread_act_t thread, int type, const int64_t* codes, int count) {
  HandleMachException(thread, type, codes, count);
}

}  // namespace

// One frame line: the address, then its symbol and offset when known.
static void WriteFrame(ILogWriter* writer, uint64_t address) {
  char symbol[1024];
  uint64_t offset = 0;
  DescribeAddress(address, symbol, sizeof symbol, &offset);
  // An empty symbol stands for an address that could not be named, so the buffer must hold a
  // terminated string after the lookup.
  if (symbol[0])
    writer->Printf("%016llX %s + %llu", static_cast<unsigned long long>(address), symbol,
                   static_cast<unsigned long long>(offset));
  else
    writer->Printf("%016llX <unknown symbol>", static_cast<unsigned long long>(address));
}

/// Reads the thread's x86_64 state into the register table and the crash
/// context; records the thread even when the state cannot be read.
void DumpRegisters(CrashContext* context, uint32_t thread) {
  context->threadId = thread;
  // The 21 words receive the kernel's structure as it lies in memory, so an index here is also an
  // index into kRegisterNames. The count passed to the kernel is in 32-bit units, two for each
  // word.
  uint64_t state[21];
  mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
  if (thread_get_state(thread, x86_THREAD_STATE64, reinterpret_cast<thread_state_t>(state), &count) != KERN_SUCCESS)
    return;
  // Entries 18 to 20 are cs, fs and gs, which get width 4; the general registers, rip and rflags
  // get 16.
  for (int i = 0; i < 21; ++i) context->AddRegister(kRegisterNames[i], state[i], i >= 18 ? 4 : 16);
  // Indices 6, 7 and 16 are rbp, rsp and rip. WriteStackSections starts its walk from the first
  // and the last of these.
  context->framePointer = state[6];
  context->stackPointer = state[7];
  context->instructionPointer = state[16];
}

// Writes the exception's name, then appends details where the codes allow. Type 1 with codes 1 and
// 0x10 gives "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000010"; longer addresses are printed
// in full, since 8 is only the least width.
void FormatMachExceptionDescription(char* out, size_t size, int32_t type, const int64_t* codes, int32_t codeCount) {
  if (!size) return;
  snprintf(out, size, "%s", type >= 1 && type <= 9 ? kExceptionNames[type - 1] : "UNKNOWN EXCEPTION");
  // Measured on the buffer, not taken from snprintf's result, so after a cut name it is at most
  // size - 1 and the room left never wraps below zero.
  const size_t used = strlen(out);
  if (type == EXC_BAD_ACCESS && codeCount >= 2) {
    const char* word = codes[0] == KERN_INVALID_ADDRESS      ? " KERN_INVALID_ADDRESS"
                       : codes[0] == KERN_PROTECTION_FAILURE ? " KERN_PROTECTION_FAILURE"
                                                             : "";
    snprintf(out + used, size - used, "%s %8.8llx %8.8llx", word, static_cast<unsigned long long>(codes[0]),
             static_cast<unsigned long long>(codes[1]));
  } else if (type == EXC_BAD_INSTRUCTION && codeCount >= 1 && codes[0] == EXC_I386_INVOP) {
    snprintf(out + used, size - used, " EXC_I386_INVOP");
  } else if (type == EXC_ARITHMETIC && codeCount >= 2 && codes[1] >= 1 && codes[1] <= 8) {
    snprintf(out + used, size - used, "%s", kArithmeticWords[codes[1] - 1]);
  }
}

// Stops every other thread first, so that the faulting thread's registers and stack stand still
// while they are read. Nothing is resumed: each path ends in TerminateNow.
void HandleMachException(uint32_t thread, int32_t type, const int64_t* codes, int32_t codeCount) {
  const thread_act_t self = mach_thread_self();
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t threadCount = 0;
  if (task_threads(mach_task_self(), &threads, &threadCount) == KERN_SUCCESS) {
    for (mach_msg_type_number_t i = 0; i < threadCount; ++i)
      if (threads[i] != self) (void)thread_suspend(threads[i]);
    (void)vm_deallocate(mach_task_self(), reinterpret_cast<uintptr_t>(threads), threadCount * sizeof *threads);
  }
  // The handling thread itself faulted, so it cannot report on itself and the process ends at
  // once.
  if (thread == self) System_Debug::TerminateNow(1);
  g_crashContext.Clear();
  DumpRegisters(&g_crashContext, thread);
  static char description[256];
  FormatMachExceptionDescription(description, sizeof description, type, codes, codeCount);
  // A report may not be available; the process then still ends with status 1, just without a
  // record.
  ErrorReport* report = ErrorReport::Acquire();
  if (report) {
    report->kind = kKindFatalException;
    report->text = description;
    report->detail = "short exception";  // the record's second text
    report->crashContext = &g_crashContext;
    (void)report->Handle();
    ErrorReport::Release(report);
  }
  System_Debug::TerminateNow(1);
}

bool InstallCrashHandler() {
#if TESSARIL_OS_DARWIN
  return false;  // a Mach exception server is not part of the installer
#else
  return compat_set_exception_handler(OnMachException);
#endif
}

}  // namespace Debug
}  // namespace Tessaril

namespace System_Debug {

using Tessaril::Debug::CrashContext;
using Tessaril::Debug::ILogWriter;

void PlatformOutput(const char*) {}

// The kernel does the copy, so a bad address comes back as an error code where a plain read would
// fault. A short copy counts as failure too.
bool ReadMemory(const void* address, void* out, size_t size) {
  mach_vm_size_t got = 0;
  return mach_vm_read_overwrite(mach_task_self(), reinterpret_cast<uintptr_t>(address), size,
                                reinterpret_cast<uintptr_t>(out), &got) == KERN_SUCCESS &&
         got == size;
}

// Probes by copying into a scratch buffer: 600 bytes are read as 256, 256 and 88. A size of zero
// is true without touching the address.
bool IsReadable(const void* address, size_t size) {
  uint8_t chunk[256];
  const uint8_t* at = static_cast<const uint8_t*>(address);
  while (size) {
    const size_t part = size < sizeof chunk ? size : sizeof chunk;
    if (!ReadMemory(at, chunk, part)) return false;
    at += part;
    size -= part;
  }
  return true;
}

void GetProgramPaths(Tessaril::Debug::ReportTexts* texts) {
  // Starts empty because GetApplicationPaths may write nothing. It is told one byte less than the
  // buffer holds, which leaves room for the slash added below.
  char folder[260] = "";
  Tessaril::Debug::GetApplicationPaths(texts->programPath, sizeof texts->programPath, texts->programName,
                                       sizeof texts->programName, folder, sizeof folder - 1);
  // Cuts at the last dot only: "My.Game.app" becomes "My.Game". Without a bundle the name is
  // whatever the caller put there, so it must already be terminated.
  if (char* dot = strrchr(texts->programName, '.')) *dot = '\0';
  const size_t length = strlen(folder);
  if (length && folder[length - 1] != '/') {
    folder[length] = '/';
    folder[length + 1] = '\0';
  }
  snprintf(texts->programFolder, sizeof texts->programFolder, "%s", folder);
}

// The C library counts years from 1900 and months from 0, so both are shifted; microseconds are
// cut to milliseconds, 123456 becoming 123.
void GetLocalTime(LocalTime* time) {
  timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  *time = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min,         local.tm_sec,     static_cast<int32_t>(now.tv_usec / 1000)};
}

// A folder left by an earlier report is success. Only the last component is created, so the parent
// must exist.
bool CreateReportFolder(const char* path) { return mkdir(path, 0777) == 0 || errno == EEXIST; }

intptr_t CreateReportFile(const char* path) {
  // Close-on-exec keeps the descriptor from leaking into the program that StartReporter launches.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd < 0 ? -1 : fd;
}

// One write may take only part of the bytes, so it loops over the rest. An interrupted call is
// repeated; a result of zero is failure, or the loop might never end.
bool WriteReportFile(intptr_t file, const void* bytes, size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size) {
    const ssize_t wrote = write(static_cast<int>(file), at, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    at += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

void CloseReportFile(intptr_t file) { close(static_cast<int>(file)); }

void GetLoginName(char* out, size_t size) {
  passwd entry;
  passwd* found = nullptr;
  char buffer[1024];
  // The call can return 0 and still find no entry, so the pointer is tested as well. The name lies
  // in the local buffer and has to be copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    snprintf(out, size, "%s", found->pw_name);
  else
    snprintf(out, size, "%s", "<unknown>");
}

// Skips exit handlers, static destructors and stdio flushing, which could block on locks held by
// suspended threads.
void TerminateNow(int32_t status) { _exit(status); }

bool StartReporter(const char* reporter, const char* report) {
  // Arguments pass as a vector: nothing to quote.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Returns only on failure. The child then leaves by _exit, so the exit handlers copied from
    // the parent do not run. The parent does not wait: true means the child was created, not that
    // the reporter ran.
    execl(reporter, reporter, report, static_cast<char*>(nullptr));
    _exit(127);
  }
  return true;
}

void BreakIntoDebugger() {}

void WriteStackSections(uint32_t flags, ILogWriter* writer, int32_t skip, const CrashContext* context) {
  // Either of the bits 0x80000 and 0x20000 turns the section on.
  if (!(flags & 0xA0000)) return;
  Tessaril::Debug::WriteSectionHeader(writer, "Stack Trace");
  if (context) {
    // The faulting frame, then the frame-pointer chain of the stopped thread.
    writer->Printf("--- Thread ID: %llu [Crashed Thread] ---", static_cast<unsigned long long>(context->threadId));
    Tessaril::Debug::WriteFrame(writer, context->instructionPointer);
    uint64_t frame = context->framePointer;
    // Each frame holds the caller's saved frame pointer in words[0] and the return address in
    // words[1]. The walk stops after 100 steps, or at a low, misaligned or unreadable frame, so a
    // damaged stack ends the trace and does not fault again.
    for (int step = 0; step < 100; ++step) {
      uint64_t words[2];
      if (frame < 4096 || frame % 8 || !ReadMemory(reinterpret_cast<const void*>(frame), words, sizeof words)) break;
      if (words[1] < 4096) break;
      // Skipped frames are still walked: with a skip of 2 the first two return addresses are
      // passed over. The faulting instruction above is written regardless.
      if (step >= skip) Tessaril::Debug::WriteFrame(writer, words[1]);
      // The stack grows downwards, so a caller's frame must lie higher; this also breaks cycles in
      // a damaged chain.
      if (words[0] <= frame) break;
      frame = words[0];
    }
  } else {
    uint64_t addresses[100];
    // Passed in as the room in the array and read afterwards as the number of addresses to write.
    uint32_t count = 100;
    (void)Tessaril::Debug::CaptureStackTrace(addresses, &count, static_cast<uint32_t>(skip > 0 ? skip : 0));
    writer->Printf("--- Thread ID: %u [Current Thread] ---", mach_thread_self());
    for (uint32_t i = 0; i < count; ++i) Tessaril::Debug::WriteFrame(writer, addresses[i]);
  }
  writer->Printf("%s", "");
}

void CollectModules(Tessaril::Debug::ModuleList* list) {
  // Mach-O images carry no PE identity: their base and name only.
  const uint32_t count = _dyld_image_count();
  // Appends to what the list already holds and stops at 256 records; further images are left out.
  for (uint32_t i = 0; i < count && list->count < 256; ++i) {
    const char* name = _dyld_get_image_name(i);
    Tessaril::Debug::ModuleRecord& record = list->records[list->count++];
    memset(&record, 0, sizeof record);
    record.base = reinterpret_cast<uintptr_t>(_dyld_get_image_header(i));
    // "/usr/lib/libz.dylib" is stored as "libz.dylib"; an image without a name gets an empty one.
    const char* slash = name ? strrchr(name, '/') : nullptr;
    snprintf(record.name, sizeof record.name, "%s", slash ? slash + 1 : name ? name : "");
  }
}

void ShutdownDebugHelp() {}

}  // namespace System_Debug
