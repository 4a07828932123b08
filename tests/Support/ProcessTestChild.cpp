// The program the process tests launch. Its first argument says what to do:
//   exit N          end with exit code N
//   wait FLAG       end with exit code 3 once the file FLAG exists (at most 120 s),
//                   removing it
//   args OUT ...    write its arguments (after the program) to OUT, one a line, then end
//                   with 0; a relative OUT lands in its current folder
// Flag and output files are plain C files, named relative to the folder the
// test and the child share unless the test passes a full path.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tessaril/Lock.h"
#include "Tessaril/Process.h"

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
  return 100;
}
