// Linux stand-in for sysctlbyname: the hardware names of the system
// information, answered from sysconf, the processors' topology in /sys (else
// /proc/cpuinfo), cpufreq in /sys and CPUID. Values are read afresh on every
// call, as sysctl does.
#include "Compat/Sysctl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define COMPAT_HAVE_CPUID 1
#else
#define COMPAT_HAVE_CPUID 0
#endif

namespace {

enum class Kind { kInt32, kInt64 };

struct Answer {
  Kind kind;
  int64_t value;
};

// A small text file of /sys, ended with a '\0' within `size` bytes; false
// when it cannot be read or is empty.
bool ReadSysText(const char* path, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

// A small decimal number file of /sys, as a long; false when it cannot be read.
bool ReadSysNumber(const char* path, long* value) {
  char text[32];
  if (!ReadSysText(path, text, sizeof text)) return false;
  char* end = nullptr;
  *value = strtol(text, &end, 10);
  return end != text;
}

// Distinct package ids and (package id, core id) pairs of the online
// processors, from their topology in /sys: the kernel's own record, which
// /proc/cpuinfo prints too. Reading /proc/cpuinfo asks every processor for
// its clock, about half a millisecond on a machine of fifteen, twice in
// every program's start. False when /sys does not have them.
bool CountSysfsTopology(int32_t* cores, int32_t* packages) {
  char list[1024];
  if (!ReadSysText("/sys/devices/system/cpu/online", list, sizeof list)) return false;
  std::set<std::pair<long, long>> pairs;
  std::set<long> packageIds;
  // "0-3,8,10-11": ranges of processor numbers.
  for (const char* at = list; *at && *at != '\n';) {
    char* end = nullptr;
    const long first = strtol(at, &end, 10);
    if (end == at || first < 0) return false;
    long last = first;
    if (*end == '-') {
      at = end + 1;
      last = strtol(at, &end, 10);
      if (end == at || last < first) return false;
    }
    for (long cpu = first; cpu <= last; ++cpu) {
      char path[96];
      long package = 0, core = 0;
      snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%ld/topology/physical_package_id", cpu);
      if (!ReadSysNumber(path, &package)) return false;
      snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%ld/topology/core_id", cpu);
      if (!ReadSysNumber(path, &core)) return false;
      pairs.insert({package, core});
      packageIds.insert(package);
    }
    at = *end == ',' ? end + 1 : end;
  }
  if (pairs.empty()) return false;
  *cores = static_cast<int32_t>(pairs.size());
  *packages = static_cast<int32_t>(packageIds.size());
  return true;
}

// Distinct "physical id" values and (physical id, core id) pairs of
// /proc/cpuinfo. False when the file names no core ids (some virtual
// machines and other architectures).
bool CountCpuinfoTopology(int32_t* cores, int32_t* packages) {
  FILE* file = fopen("/proc/cpuinfo", "r");
  if (!file) return false;
  std::set<std::pair<long, long>> pairs;
  std::set<long> packageIds;
  long physical = -1, core = -1;
  auto endOfProcessor = [&]() {
    if (core >= 0) {
      pairs.insert({physical, core});
      packageIds.insert(physical);
    }
    physical = core = -1;
  };
  char line[512];
  while (fgets(line, sizeof line, file)) {
    const char* colon = strchr(line, ':');
    if (line[0] == '\n') endOfProcessor();
    if (!colon) continue;
    if (strncmp(line, "physical id", 11) == 0) physical = strtol(colon + 1, nullptr, 10);
    if (strncmp(line, "core id", 7) == 0) core = strtol(colon + 1, nullptr, 10);
  }
  endOfProcessor();
  fclose(file);
  if (pairs.empty()) return false;
  *cores = static_cast<int32_t>(pairs.size());
  *packages = static_cast<int32_t>(packageIds.size());
  return true;
}

// The highest clock of cpufreq, else the current one of /proc/cpuinfo.
bool ReadCpuFrequency(int64_t* hertz) {
  if (FILE* file = fopen("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r")) {
    long long kilohertz = 0;
    const bool read = fscanf(file, "%lld", &kilohertz) == 1 && kilohertz > 0;
    fclose(file);
    if (read) {
      *hertz = kilohertz * 1000;
      return true;
    }
  }
  FILE* file = fopen("/proc/cpuinfo", "r");
  if (!file) return false;
  char line[512];
  bool read = false;
  while (!read && fgets(line, sizeof line, file)) {
    double megahertz = 0;
    if (strncmp(line, "cpu MHz", 7) == 0 && sscanf(strchr(line, ':') + 1, "%lf", &megahertz) == 1 &&
        megahertz > 0) {
      *hertz = static_cast<int64_t>(megahertz * 1e6);
      read = true;
    }
  }
  fclose(file);
  return read;
}

bool ReadLeaf1(uint32_t* eax, uint32_t* ecx, uint32_t* edx) {
#if COMPAT_HAVE_CPUID
  uint32_t ebx = 0;
  return __get_cpuid(1, eax, &ebx, ecx, edx) != 0;
#else
  (void)eax;
  (void)ecx;
  (void)edx;
  return false;
#endif
}

bool Lookup(const char* name, Answer* answer) {
  answer->kind = Kind::kInt32;
  if (strcmp(name, "hw.ncpu") == 0 || strcmp(name, "hw.physicalcpu") == 0 ||
      strcmp(name, "hw.packages") == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) return false;
    if (strcmp(name, "hw.ncpu") == 0) {
      answer->value = online;
      return true;
    }
    int32_t cores = 0, packages = 0;
    if (!CountSysfsTopology(&cores, &packages) && !CountCpuinfoTopology(&cores, &packages)) {
      if (strcmp(name, "hw.packages") == 0) return false;
      cores = static_cast<int32_t>(online);  // no core ids: every processor counts as a core
    }
    answer->value = strcmp(name, "hw.packages") == 0 ? packages : (cores < online ? cores : online);
    return true;
  }
  if (strcmp(name, "hw.memsize") == 0) {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return false;
    answer->kind = Kind::kInt64;
    answer->value = static_cast<int64_t>(pages) * pageSize;
    return true;
  }
  if (strcmp(name, "hw.cpufrequency") == 0) {
    answer->kind = Kind::kInt64;
    return ReadCpuFrequency(&answer->value);
  }
  uint32_t eax = 0, ecx = 0, edx = 0;
  struct Bit {
    const char* name;
    const uint32_t* word;
    int bit;
  };
  const Bit optional[] = {{"hw.optional.mmx", &edx, 23},  {"hw.optional.sse", &edx, 25},
                          {"hw.optional.sse2", &edx, 26}, {"hw.optional.sse3", &ecx, 0},
                          {"hw.optional.sse4", &ecx, 19}};
  for (const Bit& b : optional) {
    if (strcmp(name, b.name) != 0) continue;
    if (!ReadLeaf1(&eax, &ecx, &edx)) return false;
    answer->value = (*b.word >> b.bit) & 1;
    return true;
  }
  struct Field {
    const char* name;
    int shift;
    uint32_t mask;
  };
  const Field fields[] = {{"machdep.cpu.stepping", 0, 0xF},  {"machdep.cpu.model", 4, 0xF},
                          {"machdep.cpu.family", 8, 0xF},    {"machdep.cpu.extmodel", 16, 0xF},
                          {"machdep.cpu.extfamily", 20, 0xFF}, {"machdep.cpu.signature", 0, 0xFFFFFFFFu}};
  for (const Field& f : fields) {
    if (strcmp(name, f.name) != 0) continue;
    if (!ReadLeaf1(&eax, &ecx, &edx)) return false;
    answer->value = static_cast<int32_t>((eax >> f.shift) & f.mask);
    return true;
  }
  return false;
}

}  // namespace

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
  if (newp || newlen) {
    errno = EPERM;
    return -1;
  }
  Answer answer;
  if (!name || !oldlenp || !Lookup(name, &answer)) {
    errno = ENOENT;
    return -1;
  }
  const size_t size = answer.kind == Kind::kInt64 ? sizeof(int64_t) : sizeof(int32_t);
  if (!oldp) {
    *oldlenp = size;
    return 0;
  }
  if (*oldlenp < size) {
    errno = ENOMEM;
    return -1;
  }
  if (answer.kind == Kind::kInt64) {
    const int64_t value = answer.value;
    memcpy(oldp, &value, size);
  } else {
    const int32_t value = static_cast<int32_t>(answer.value);
    memcpy(oldp, &value, size);
  }
  *oldlenp = size;
  return 0;
}
