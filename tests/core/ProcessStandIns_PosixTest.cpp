// A program of the base library that does not link the Foundation half
// (tessaril_base_foundation): it must not load GNUstep until a call needs
// Foundation, and the stand-ins answer what the system answers directly (the
// arguments, a plain executable). The task road and the temporary folder
// load the Foundation module and run through it.
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "GTest.h"
#include "Tessaril/FoundationModule.h"
#include "Tessaril/Process.h"

namespace {

using namespace Tessaril;

// The lines of /proc/self/maps that map GNUstep or its runtime.
std::string MappedObjectiveC() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return "(no /proc/self/maps)";
  std::string loaded;
  char line[4096];
  while (std::fgets(line, sizeof(line), maps)) {
    if (std::strstr(line, "libgnustep") || std::strstr(line, "libobjc")) loaded += line;
  }
  std::fclose(maps);
  return loaded;
}

std::string BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

TEST(ProcessStandIns, CommandLineStartsWithThisProgram) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const Process::CommandLine& line = Process::GetCommandLine();
  ASSERT_GE(line.Count(), 1u);
  EXPECT_EQ(BaseName(line.Get(0)), BaseName(self));
  EXPECT_EQ(line.Arguments()[line.Count()], nullptr);
}

// One test, so that nothing runs before it: what the system answers leaves
// GNUstep unloaded; the first task loads the module and runs through it, and
// so does the temporary folder.
TEST(ProcessStandIns, FoundationComesWithTheFirstTask) {
  ASSERT_EQ(MappedObjectiveC(), "");
  EXPECT_GE(Process::GetCommandLine().Count(), 1u);
  Process::LaunchOptions plain;
  plain.elevation = Process::kElevationWithout;  // not the privileged road, also when run as root
  plain.wait = true;
  Process::LaunchStatus status;
  EXPECT_TRUE(Process::Launch("/bin/true", &plain, &status));  // a file, not a bundle
  EXPECT_EQ(status.road, Process::kRoadApplication);
  EXPECT_EQ(MappedObjectiveC(), "");
  EXPECT_FALSE(System::FoundationModuleLoaded());

  Process::LaunchOptions task = plain;
  task.flags = Process::kFlagTask;
  task.arguments = {"-c", "exit 7"};
  ASSERT_TRUE(Process::Launch("/bin/sh", &task, &status));
  EXPECT_EQ(status.road, Process::kRoadTask);
  EXPECT_EQ(status.exitCode.load(), 7);
  EXPECT_TRUE(System::FoundationModuleLoaded());
  EXPECT_NE(MappedObjectiveC(), "");

  // The temporary folder is Foundation's, as in the programs that link it.
  char temp[1024];
  ASSERT_TRUE(System::GetTempPath(temp, sizeof(temp)));
  struct stat info;
  EXPECT_EQ(stat(temp, &info), 0) << temp;
  EXPECT_TRUE(S_ISDIR(info.st_mode)) << temp;
  EXPECT_EQ(temp[std::strlen(temp) - 1], '/') << temp;
  EXPECT_FALSE(System::GetTempPath(temp, 2));
}

}  // namespace
