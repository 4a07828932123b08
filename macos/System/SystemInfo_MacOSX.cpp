// macOS body of the system information: processor and memory values from
// sysctl, the computer name, the application bundle's path, the shared user
// data folder and the system version from Gestalt. Only POSIX code (and
// Darwin calls through macos/Compat) lives here.
#include <limits.h>
#include <string.h>

#include "Compat/CoreFoundation.h"
#include "Compat/CoreServices.h"
#include "Compat/Sysctl.h"
#include "Tessaril/Lock.h"
#include "Tessaril/SystemInfo.h"

namespace Tessaril {
namespace System {

// GetCommonAppDataPath refuses smaller buffers before it looks up anything.
const size_t kCommonAppDataPathMinimum = 1024;

namespace {

// Leaves `value` alone on failure, so callers choose the fallback by setting it beforehand. An
// answer of another width than 4 bytes also counts as failure.
bool ReadSysctl32(const char* name, int32_t* value) {
  int32_t read = 0;
  size_t size = sizeof read;
  if (sysctlbyname(name, &read, &size, nullptr, 0) != 0 || size != sizeof read) return false;
  *value = read;
  return true;
}

// A 64-bit value; some systems answer such names in 32 bits.
bool ReadSysctl64(const char* name, uint64_t* value) {
  unsigned char bytes[sizeof(uint64_t)] = {};
  size_t size = sizeof bytes;
  if (sysctlbyname(name, bytes, &size, nullptr, 0) != 0) return false;
  // The call has replaced `size` with the length of the answer, which tells the two widths apart.
  if (size == sizeof(uint64_t)) {
    memcpy(value, bytes, sizeof(uint64_t));
  } else if (size == sizeof(uint32_t)) {
    uint32_t narrow;
    memcpy(&narrow, bytes, sizeof narrow);
    *value = narrow;
  } else {
    return false;
  }
  return true;
}

// The values sysctl gives once per process.
struct MachineFacts {
  int32_t processors;   // hw.physicalcpu, or hw.ncpu when that gives 0
  int32_t logical;      // hw.ncpu
  int32_t packages;     // hw.packages, 1 when it cannot be read
  bool topologyRead;    // hw.physicalcpu and hw.ncpu both answered
  CpuInfo cpu;          // the record CpuInfo::Fill copies
};

// Guards g_facts, which is to be read only through Facts().
Lock::OnceFlag g_factsOnce;
MachineFacts g_facts;

int32_t ReadFeatures() {
  struct Flag {
    const char* name;
    int32_t bit;
  };
  static const Flag kFlags[] = {{"hw.optional.mmx", kFeatureMMX},   {"hw.optional.sse", kFeatureSSE},
                                {"hw.optional.sse2", kFeatureSSE2}, {"hw.optional.sse3", kFeatureSSE3},
                                {"hw.optional.sse4", kFeatureSSE4}, {"hw.optional.altivec", kFeatureAltiVec}};
  int32_t features = 0;
  // A name this system does not know counts as a missing feature: its bit stays clear.
  for (const Flag& flag : kFlags) {
    int32_t value = 0;
    if (ReadSysctl32(flag.name, &value) && value != 0) features |= flag.bit;
  }
  return features;
}

// Runs once, through Facts(). The unused parameter is there to suit Lock::CallOnce.
void ReadFacts(uintptr_t) {
  MachineFacts facts = {};
  int32_t physical = 0, logical = 0, packages = 0;
  const bool havePhysical = ReadSysctl32("hw.physicalcpu", &physical);
  const bool haveLogical = ReadSysctl32("hw.ncpu", &logical);
  // Kept apart because the fallbacks below hide a failed read, and QueryProcessorTopology must
  // still report it.
  facts.topologyRead = havePhysical && haveLogical;
  // Counts never fall below 1. If only hw.ncpu answers, with 4, both counts become 4; if neither
  // answers, both are 1.
  facts.logical = logical > 0 ? logical : 1;
  facts.processors = physical > 0 ? physical : facts.logical;
  facts.packages = ReadSysctl32("hw.packages", &packages) && packages > 0 ? packages : 1;

  CpuInfo& cpu = facts.cpu;
  cpu.features = ReadFeatures();
  cpu.cores = facts.processors;
  cpu.vendor = 1;  // the processor type
  cpu.logicalProcessors = facts.logical;
  cpu.packages = facts.packages;
  (void)ReadSysctl32("machdep.cpu.family", &cpu.family);
  (void)ReadSysctl32("machdep.cpu.extfamily", &cpu.extendedFamily);
  (void)ReadSysctl32("machdep.cpu.model", &cpu.model);
  (void)ReadSysctl32("machdep.cpu.extmodel", &cpu.extendedModel);
  (void)ReadSysctl32("machdep.cpu.stepping", &cpu.stepping);
  (void)ReadSysctl32("machdep.cpu.signature", &cpu.signature);
  g_facts = facts;
}

// The first caller fills the record; after that it does not change, so the reference can be read
// without a lock.
const MachineFacts& Facts() {
  Lock::CallOnce(ReadFacts, &g_factsOnce, 0);
  return g_facts;
}

}  // namespace

// ---- Processor counts and identity ------------------------------------------

int32_t GetProcessorCount() { return Facts().processors; }

int32_t GetLogicalProcessorCount() { return Facts().logical; }

// The same number as GetProcessorCount: both give physical cores where the system reports them.
int32_t GetCoreCount() { return Facts().processors; }

int32_t GetPackageCount() { return Facts().packages; }

// False when either count could not be read, and then nothing is stored, although the getters
// still give their fallback values.
bool QueryProcessorTopology() {
  const MachineFacts& facts = Facts();
  if (!facts.topologyRead) return false;
  System_SystemInfo::StoreTopology({facts.processors, facts.logical, facts.packages});
  return true;
}

int32_t IdentifyCpu() {
  System_SystemInfo::StoreIdentity(Facts().cpu);
  return Facts().cpu.features;
}

int32_t GetCpuFeatures() { return Facts().cpu.features; }

// True even when some values could not be read; the model fields then stay 0.
bool CpuInfo::Fill() {
  *this = Facts().cpu;
  return true;
}

// Asked anew on each call, unlike the cached facts; 0 means the system gave no answer.
uint64_t GetCpuSpeed() {
  uint64_t hertz = 0;
  return ReadSysctl64("hw.cpufrequency", &hertz) ? hertz : 0;
}

uint64_t GetPhysicalMemorySize() {
  uint64_t bytes = 0;
  return ReadSysctl64("hw.memsize", &bytes) ? bytes : 0;
}

// ---- Folders and names -----------------------------------------------------

bool GetExecutableDirectory(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  // By the Core Foundation naming rule, the bundle from "Get" is not ours to release, while the
  // URL from "Copy" is.
  CFBundleRef bundle = CFBundleGetMainBundle();
  CFURLRef url = bundle ? CFBundleCopyBundleURL(bundle) : nullptr;
  if (!url) return false;
  // CFIndex is signed, so a huge size is capped instead of turning negative.
  const CFIndex capacity = size > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<CFIndex>(size);
  const bool found = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(buffer), capacity);
  CFRelease(url);
  if (!found || !buffer[0]) {
    buffer[0] = '\0';
    return false;
  }
  // Trailing slashes go, as in "/Applications/Setup.app/", but the length test keeps a lone "/".
  size_t length = strlen(buffer);
  while (length > 1 && buffer[length - 1] == '/') buffer[--length] = '\0';
  return true;
}

bool GetCommonAppDataPath(char* buffer, size_t size) {
  if (!buffer || size < kCommonAppDataPathMinimum) return false;
  FSRef folder;
  const UInt32 capacity = size > UINT32_MAX ? UINT32_MAX : static_cast<UInt32>(size);
  // kCreateFolder asks for the folder to be made if it is absent, so this query can change the
  // disk.
  if (FSFindFolder(kUserDomain, kSharedUserDataFolderType, kCreateFolder, &folder) != noErr ||
      FSRefMakePath(&folder, reinterpret_cast<UInt8*>(buffer), capacity) != noErr) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

char* GetComputerName(char* buffer, size_t size) {
  char name[1024];
  bool named = false;
  if (CFStringRef machine = CSCopyMachineName()) {
    // A failed conversion or an empty name both lead to the "<unknown>" text below.
    named = CFStringGetCString(machine, name, sizeof name, kCFStringEncodingUTF8) && name[0];
    CFRelease(machine);
  }
  System_SystemInfo::CopyTextBounded(buffer, size, named ? name : "<unknown>");
  return buffer;
}

// ---- Operating-system version ----------------------------------------------

void OSVersion::QueryCurrent() {
  *this = OSVersion{};
  platform = kPlatformMacOS;
  SInt32 packed = 0;
  // On failure the platform is still set, while the version parts keep their defaults.
  if (Gestalt(gestaltSystemVersion, &packed) != noErr) return;
  if (packed > 0x103F) {
    // From 10.4 on the parts have selectors of their own (10.4.11 does not fit BCD).
    SInt32 part = 0;
    // Each part is read on its own; one that fails keeps its default without spoiling the others.
    if (Gestalt(gestaltSystemVersionMajor, &part) == noErr) major = part;
    if (Gestalt(gestaltSystemVersionMinor, &part) == noErr) minor = part;
    if (Gestalt(gestaltSystemVersionBugFix, &part) == noErr) third = part;
    return;
  }
  // One decimal digit per four bits, with two for the major part: 0x1039 gives 0 + 1 * 10 = 10,
  // then 3 and 9, so 10.3.9.
  major = ((packed >> 8) & 0xF) + ((packed >> 12) & 0xF) * 10;
  minor = (packed >> 4) & 0xF;
  third = packed & 0xF;
}

}  // namespace System
}  // namespace Tessaril
