// Stand-ins for the Foundation half of the process services, for programs
// that do not link tessaril_base_foundation (Process_MacOSX.mm). Each is a
// weak definition: the Foundation half's replaces it at link time, so one
// program never runs both. Without Foundation there are no bundles and no
// task road (launches by them fail), no argument property list, and the
// arguments and the temporary folder come from the system directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Tessaril/Process.h"
#include "Tessaril/String.h"
#include "ProcessInternal_MacOSX.h"

#define TESSARIL_STAND_IN __attribute__((weak))

namespace System_Process {

TESSARIL_STAND_IN ForeignThreadScope::ForeignThreadScope() : registered_(false) {}
TESSARIL_STAND_IN ForeignThreadScope::~ForeignThreadScope() {}

TESSARIL_STAND_IN int32_t ResolveExecutable(const char* path, String* executable) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return kPathNothing;
  executable->assign(path);
  return kPathFile;
}

TESSARIL_STAND_IN void* LaunchTask(const char*, const ArgumentList&, const char*, int32_t* processId) {
  *processId = 0;
  return nullptr;
}
TESSARIL_STAND_IN bool TaskIsRunning(void*) { return false; }
TESSARIL_STAND_IN int32_t TaskTerminationStatus(void*) { return -1; }
TESSARIL_STAND_IN void ReleaseTask(void*) {}

TESSARIL_STAND_IN bool WriteArgumentPlist(const ArgumentDictionary&, uint32_t, uint32_t) { return false; }
TESSARIL_STAND_IN String ReadArgumentPlist(uint32_t, uint32_t) { return String(); }

TESSARIL_STAND_IN void GetProcessArguments(ArgumentList* arguments) {
#if defined(__linux__)
  // The words of /proc/self/cmdline, each ended by a zero byte.
  const int file = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  String all;
  char buffer[4096];
  ssize_t got;
  while ((got = read(file, buffer, sizeof(buffer))) > 0) all.append(buffer, static_cast<size_t>(got));
  close(file);
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    const size_t stop = end == String::npos ? all.size() : end;
    arguments->emplace_back(all.substr(start, stop - start));
    start = stop + 1;
  }
#else
  (void)arguments;
#endif
}

}  // namespace System_Process

namespace Tessaril {
namespace System {

TESSARIL_STAND_IN bool GetTempPath(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  const char* folder = std::getenv("TMPDIR");
  if (!folder || !*folder) folder = "/tmp";
  const size_t length = std::strlen(folder);
  const bool slash = folder[length - 1] == '/';
  if (length + (slash ? 0 : 1) >= size) return false;
  std::memcpy(buffer, folder, length + 1);
  if (!slash) std::strcat(buffer, "/");
  return true;
}

}  // namespace System
}  // namespace Tessaril
