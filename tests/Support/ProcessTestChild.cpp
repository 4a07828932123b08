// The program the process tests launch. Its first argument says what to do:
//   exit N          end with exit code N
//   wait FLAG       end with exit code 3 once the file FLAG exists (at most 120 s),
//                   removing it
//   args OUT ...    write its arguments (after the program) to OUT, one a line, then end
//                   with 0; a relative OUT lands in its current folder
//   crash OUT       install the crash reporter, write to address 0 in
//                   CrashTestFaultingFunction and, from the report's last
//                   action, write the text report's path to OUT
//   crashtwice      the same, with a report hook that faults again (Windows:
//                   the handler leaves "exception-failed.txt" in the current
//                   folder)
// Flag and output files are plain C files, named relative to the folder the
// test and the child share unless the test passes a full path.
#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>  // before the headers that keep their names from its macros
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tessaril/Debug.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Process.h"

namespace CrashTest {

const char* g_pathFile = nullptr;

void WriteReportPath(Tessaril::Debug::ErrorReport*) {
  if (FILE* out = std::fopen(g_pathFile, "wb")) {
    std::fputs(Tessaril::Debug::GetLastReportPath(), out);
    std::fclose(out);
  }
}

#if TESSARIL_OS_WIN32
LONG WINAPI Filter(EXCEPTION_POINTERS* exception) { return Tessaril::Debug::HandleException(exception); }
#endif

// Exported (the program links with its symbols visible), so that a report can
// name it on every platform; not instrumented, so that the sanitizers let the
// fault through to the reporter.
__attribute__((noinline, visibility("default"), no_sanitize("address", "undefined"))) void
CrashTestFaultingFunction(volatile int* target) {
  *target = 42;
  asm volatile("");
}

bool FaultAgain(Tessaril::Debug::ErrorReport*) {
  CrashTestFaultingFunction(nullptr);
  return false;
}

int Crash(const char* pathFile, bool twice) {
  g_pathFile = pathFile;
  if (twice) Tessaril::Debug::GetReportSettings().preReportHook = FaultAgain;
  Tessaril::Debug::ReportSettings& settings = Tessaril::Debug::GetReportSettings();
  settings.actions[0] = {Tessaril::Debug::AlwaysRun, Tessaril::Debug::WriteErrorLog};
  settings.actions[1] = {Tessaril::Debug::AlwaysRun, WriteReportPath};
  settings.actionCount = 2;
#if TESSARIL_OS_WIN32
  SetUnhandledExceptionFilter(Filter);
#else
  if (!Tessaril::Debug::InstallCrashHandler()) return 104;
#endif
  volatile int* nowhere = nullptr;
  CrashTestFaultingFunction(nowhere);
  return 103;  // not reached
}

}  // namespace CrashTest

int main() {
  // The arguments as the process services see them: on macOS without the
  // serial number, with those handed over in a property list.
  const Tessaril::Process::CommandLine& line = Tessaril::Process::GetCommandLine();
  const size_t argc = line.Count();
  const char* const* argv = line.Arguments();
  if (argc < 2) return 100;
  if (std::strcmp(argv[1], "exit") == 0 && argc > 2) return std::atoi(argv[2]);
  if (std::strcmp(argv[1], "wait") == 0 && argc > 2) {
    for (int i = 0; i < 1200; ++i) {
      if (FILE* flag = std::fopen(argv[2], "rb")) {
        std::fclose(flag);
        std::remove(argv[2]);
        return 3;
      }
      Tessaril::Thread::Sleep(100);
    }
    return 101;
  }
  if (std::strcmp(argv[1], "args") == 0 && argc > 2) {
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 102;
    for (size_t i = 1; i < argc; ++i) std::fprintf(out, "%s\n", line.Get(i));
    std::fclose(out);
    return 0;
  }
  if (std::strcmp(argv[1], "crash") == 0 && argc > 2) return CrashTest::Crash(argv[2], false);
  if (std::strcmp(argv[1], "crashtwice") == 0) return CrashTest::Crash("", true);
  return 100;
}
