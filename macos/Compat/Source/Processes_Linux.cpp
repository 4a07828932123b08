// Linux stand-in for the Process Manager subset of the macOS layer, on the
// process list of /proc.
#include "Compat/Processes.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool IsListed(const ProcessSerialNumber* psn) { return psn && psn->highLongOfPSN == 1 && psn->lowLongOfPSN > 0; }

// The pid a serial number stands for; 0 for none.
pid_t PidOf(const ProcessSerialNumber* psn) {
  if (!psn) return 0;
  if (psn->highLongOfPSN == 0 && psn->lowLongOfPSN == kCurrentProcess) return getpid();
  return IsListed(psn) ? static_cast<pid_t>(psn->lowLongOfPSN) : 0;
}

bool Exists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The executable of a process, or "" when it cannot be read (another
// user's process, a kernel thread).
std::string ExecutableOf(pid_t pid) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return std::string();
  std::string path(target, static_cast<size_t>(length));
  // A replaced or deleted executable keeps its old path with this mark.
  const char* deleted = " (deleted)";
  if (path.size() > strlen(deleted) && path.compare(path.size() - strlen(deleted), std::string::npos, deleted) == 0)
    path.resize(path.size() - strlen(deleted));
  return path;
}

pid_t ParentOf(pid_t pid) {
  char name[64];
  snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(name, "r");
  if (!file) return 0;
  char line[1024];
  const bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!read) return 0;
  // "pid (name) state ppid ...": the name may hold anything, so go by the last ')'.
  const char* close = strrchr(line, ')');
  int parent = 0;
  char state = 0;
  if (!close || sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
  return static_cast<pid_t>(parent);
}

}  // namespace

extern "C" {

OSErr GetNextProcess(ProcessSerialNumber* psn) {
  if (!psn) return paramErr;
  const pid_t after = IsListed(psn) ? static_cast<pid_t>(psn->lowLongOfPSN) : 0;
  // An enumeration reads /proc once, when it starts (or when a thread goes
  // on from a serial number it did not enumerate): each step used to read
  // the whole folder again, which made a walk of the table quadratic.
  thread_local std::vector<pid_t> listed;
  if (after == 0 || listed.empty() || !std::binary_search(listed.begin(), listed.end(), after)) {
    listed.clear();
    DIR* proc = opendir("/proc");
    if (!proc) return procNotFound;
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long value = strtol(entry->d_name, &end, 10);
      if (!end || *end || value <= 0 || value > INT_MAX) continue;
      listed.push_back(static_cast<pid_t>(value));
    }
    closedir(proc);
    std::sort(listed.begin(), listed.end());
  }
  const auto next = std::upper_bound(listed.begin(), listed.end(), after);
  if (next == listed.end()) {
    psn->highLongOfPSN = 0;
    psn->lowLongOfPSN = kNoProcess;
    return procNotFound;
  }
  psn->highLongOfPSN = 1;
  psn->lowLongOfPSN = static_cast<UInt32>(*next);
  return noErr;
}

OSErr GetCurrentProcess(ProcessSerialNumber* psn) {
  if (!psn) return paramErr;
  psn->highLongOfPSN = 1;
  psn->lowLongOfPSN = static_cast<UInt32>(getpid());
  return noErr;
}

OSStatus GetProcessPID(const ProcessSerialNumber* psn, pid_t* pid) {
  const pid_t found = PidOf(psn);
  if (!pid || !Exists(found)) return procNotFound;
  *pid = found;
  return noErr;
}

OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location) {
  if (!location) return paramErr;
  std::string path = ExecutableOf(PidOf(psn));
  if (path.empty()) return procNotFound;
  // The nearest enclosing bundle, else the executable itself.
  for (size_t end = path.rfind('/'); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
    if (end >= 4 && path.compare(end - 4, 4, ".app") == 0) {
      path.resize(end);
      break;
    }
  }
  if (path.size() + 1 > sizeof location->path) return paramErr;
  memcpy(location->path, path.c_str(), path.size() + 1);
  return noErr;
}

OSErr GetProcessInformation(const ProcessSerialNumber* psn, ProcessInfoRec* info) {
  if (!info) return paramErr;
  const pid_t pid = PidOf(psn);
  if (!Exists(pid)) return procNotFound;
  info->processNumber.highLongOfPSN = 1;
  info->processNumber.lowLongOfPSN = static_cast<UInt32>(pid);
  const pid_t parent = ParentOf(pid);
  info->processLauncher.highLongOfPSN = parent > 0 ? 1 : 0;
  info->processLauncher.lowLongOfPSN = static_cast<UInt32>(parent > 0 ? parent : 0);
  if (info->processName) {
    const std::string path = ExecutableOf(pid);
    const size_t slash = path.rfind('/');
    snprintf(info->processName, 32, "%s", slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1);
  }
  if (info->processAppRef && GetProcessBundleLocation(&info->processNumber, info->processAppRef) != noErr)
    info->processAppRef->path[0] = '\0';
  return noErr;
}

OSErr SameProcess(const ProcessSerialNumber* a, const ProcessSerialNumber* b, Boolean* result) {
  if (!a || !b || !result) return paramErr;
  const pid_t first = PidOf(a), second = PidOf(b);
  *result = first != 0 && first == second;
  return noErr;
}

}  // extern "C"
