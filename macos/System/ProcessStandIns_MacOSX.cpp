// Stand-ins for the Foundation half of the process services, for programs
// that do not link tessaril_base_foundation (Process_MacOSX.mm). Each is a
// weak definition: the Foundation half's replaces it at link time, so one
// program never runs both. What the system answers directly (the arguments,
// a plain executable) is answered here; bundles, the task road, the argument
// property list and the temporary folder go to the Foundation module, loaded
// on the first such call (Tessaril/FoundationModule.h). Without the module
// there are no bundles and no task road (launches by them fail), no argument
// property list, and the temporary folder is the system's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Tessaril/FoundationModule.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"
#include "ProcessInternal_MacOSX.h"

#define TESSARIL_STAND_IN __attribute__((weak))

namespace System_Process {

namespace {

// The module's entry of type F; with `load`, loading the module if needed.
template <typename F>
F* Entry(const char* name, bool load = true) {
  return reinterpret_cast<F*>(Tessaril::System::FoundationModuleEntry(name, load));
}

}  // namespace

// A thread needs registering only where the module already runs: whatever
// loads it later registers its own thread.
TESSARIL_STAND_IN ForeignThreadScope::ForeignThreadScope() : registered_(false) {
  if (auto* enter = Entry<TessarilFoundationRegisterThread>("TessarilFoundation_RegisterThread", false))
    registered_ = enter();
}
TESSARIL_STAND_IN ForeignThreadScope::~ForeignThreadScope() {
  if (!registered_) return;
  if (auto* leave = Entry<TessarilFoundationUnregisterThread>("TessarilFoundation_UnregisterThread", false)) leave();
}

TESSARIL_STAND_IN int32_t ResolveExecutable(const char* path, String* executable) {
  struct stat info;
  if (stat(path, &info) != 0) return kPathNothing;
  if (S_ISDIR(info.st_mode)) {
    auto* resolve = Entry<TessarilFoundationResolveExecutable>("TessarilFoundation_ResolveExecutable");
    return resolve ? resolve(path, executable) : kPathNothing;
  }
  executable->assign(path);
  return kPathFile;
}

TESSARIL_STAND_IN void* LaunchTask(const char* executable, const ArgumentList& words, const char* folder,
                                   int32_t* processId) {
  *processId = 0;
  auto* launch = Entry<TessarilFoundationLaunchTask>("TessarilFoundation_LaunchTask");
  return launch ? launch(executable, &words, folder, processId) : nullptr;
}

// A task comes only from the module, so these never load it.
TESSARIL_STAND_IN bool TaskIsRunning(void* task) {
  auto* running = Entry<TessarilFoundationTaskIsRunning>("TessarilFoundation_TaskIsRunning", false);
  return running && running(task);
}
TESSARIL_STAND_IN int32_t TaskTerminationStatus(void* task) {
  auto* status = Entry<TessarilFoundationTaskTerminationStatus>("TessarilFoundation_TaskTerminationStatus", false);
  return status ? status(task) : -1;
}
TESSARIL_STAND_IN void ReleaseTask(void* task) {
  if (auto* release = Entry<TessarilFoundationReleaseTask>("TessarilFoundation_ReleaseTask", false)) release(task);
}

TESSARIL_STAND_IN bool WriteArgumentPlist(const ArgumentDictionary& dictionary, uint32_t high, uint32_t low) {
  auto* write = Entry<TessarilFoundationWriteArgumentPlist>("TessarilFoundation_WriteArgumentPlist");
  return write && write(&dictionary, high, low);
}
TESSARIL_STAND_IN String ReadArgumentPlist(uint32_t high, uint32_t low) {
  String arguments;
  if (auto* read = Entry<TessarilFoundationReadArgumentPlist>("TessarilFoundation_ReadArgumentPlist"))
    read(high, low, &arguments);
  return arguments;
}

TESSARIL_STAND_IN void GetProcessArguments(ArgumentList* arguments) {
#if defined(__linux__)
  // The words of /proc/self/cmdline, each ended by a zero byte: where
  // Foundation takes them from too.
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

// Foundation's answer where the module loads, so that every program agrees
// on the folder (GNUstep's is a private folder below a shared one);
// otherwise the system's.
TESSARIL_STAND_IN bool GetTempPath(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  if (auto* foundation = System_Process::Entry<TessarilFoundationGetTempPath>("TessarilFoundation_GetTempPath"))
    return foundation(buffer, size);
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

#if defined(TESSARIL_SANITIZED) && !defined(__APPLE__)
// GNUstep's runtime keeps its class tables and per-thread records in blocks
// that LeakSanitizer cannot trace, whether the program links it or loads the
// module.
extern "C" const char* __lsan_default_suppressions() { return "leak:libobjc.so\nleak:libgnustep-base.so\n"; }
#endif
