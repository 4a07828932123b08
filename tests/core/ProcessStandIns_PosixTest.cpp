// A program of the base library that does not link the Foundation half
// (tessaril_base_foundation): it must not load GNUstep, and the stand-ins
// answer in its place (the arguments and the temporary folder from the
// system; no task road, which fails instead of launching).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "GTest.h"
#include "Tessaril/Process.h"

namespace {

using namespace Tessaril;

std::string BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

TEST(ProcessStandIns, NoObjectiveCRuntimeIsMapped) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  ASSERT_NE(maps, nullptr);
  std::string loaded;
  char line[4096];
  while (std::fgets(line, sizeof(line), maps)) {
    if (std::strstr(line, "libgnustep") || std::strstr(line, "libobjc")) loaded += line;
  }
  std::fclose(maps);
  EXPECT_EQ(loaded, "");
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

TEST(ProcessStandIns, TempPathComesFromTmpdir) {
  struct Case {
    const char* tmpdir;  // null: unset
    size_t size;
    bool fits;
    const char* path;
  };
  const Case cases[] = {
      {"/var/tmp", 1024, true, "/var/tmp/"},
      {"/var/tmp/", 1024, true, "/var/tmp/"},
      {"", 1024, true, "/tmp/"},
      {nullptr, 1024, true, "/tmp/"},
      {"/var/tmp", 10, true, "/var/tmp/"},  // the separator and the terminator just fit
      {"/var/tmp", 9, false, ""},
      {"/var/tmp/", 9, false, ""},
  };
  const char* saved = getenv("TMPDIR");
  const std::string before = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    char buffer[1024];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(System::GetTempPath(buffer, c.size), c.fits) << (c.tmpdir ? c.tmpdir : "(unset)") << " " << c.size;
    EXPECT_STREQ(buffer, c.path) << (c.tmpdir ? c.tmpdir : "(unset)") << " " << c.size;
  }
  if (saved) {
    setenv("TMPDIR", before.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(ProcessStandIns, TaskRoadFailsWithoutFoundation) {
  Process::LaunchOptions options;
  options.flags = Process::kFlagTask;
  options.elevation = Process::kElevationWithout;  // not the privileged road, also when run as root
  Process::LaunchStatus status;
  EXPECT_FALSE(Process::Launch("/bin/true", &options, &status));
  EXPECT_EQ(status.road, Process::kRoadTask);
  EXPECT_EQ(status.error.load(), Process::kErrorLaunchFailed);
}

}  // namespace
