// Platform-neutral part of the system information: the process-wide
// processor values and their lock, the topology count over logical-processor
// entries, the processor identification from CPUID registers, the APIC-id
// arithmetic of the core count, and the order of operating-system versions.
// Only operating-system independent code lives here; the queries themselves
// are in SystemInfo_Win32.cpp and macos/System/SystemInfo_MacOSX.cpp.
#include "Tessaril/SystemInfo.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Constant-initialised, so a query from any static initialiser finds it ready.
std::mutex g_processorLock;
// Shared by GetProcessorValues, StoreTopology and StoreIdentity, each of which takes
// g_processorLock first. The fields stay zero until the first store, so a zero count means that no
// reading has been kept yet.
Tessaril::System::ProcessorValues g_processor = {};

constexpr size_t kMaxApicSamples = 64;  // one per bit of a pointer-sized affinity mask

}  // namespace

namespace Tessaril {
namespace System {

// Returns a copy made under the lock, so the fields never mix two half-finished stores, and the
// caller may change its copy freely.
ProcessorValues GetProcessorValues() {
  std::lock_guard<std::mutex> hold(g_processorLock);
  return g_processor;
}

// Each core entry carries a mask with one bit per logical processor of that core: two core entries
// with masks 0x3 and 0xC give 2 cores and 4 logical processors.
void CountProcessorTopology(const ProcessorTopologyEntry* entries, size_t count,
                            ProcessorTopology* topology) {
  // Starts from zero every time: the counts describe this reading only.
  *topology = ProcessorTopology{};
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].relationship == kRelationProcessorCore) {
      ++topology->cores;
      topology->logicalProcessors += CountBits(entries[i].processorMask);
    } else if (entries[i].relationship == kRelationProcessorPackage) {
      ++topology->packages;
    }
  }
  // A reading that lists no package still ran on one.
  if (topology->packages < 1) topology->packages = 1;
}

// Fills in values rather than resetting it: vendor and cores keep what the caller put there unless
// a branch below sets them. When *countCoresByApic comes back true, the caller has to find the
// core count itself by sampling APIC ids.
int32_t DecodeCpuDescription(const CpuDescription& cpu, ProcessorValues* values, bool* countCoresByApic) {
  *countCoresByApic = false;
  const uint32_t signature = cpu.leaf1Eax;
  values->signature = static_cast<int32_t>(signature);
  // Signature 0x000306A9 gives stepping 9, model 0xA, family 6, extended model 3 and extended
  // family 0. The extended parts are stored raw, not merged into model and family.
  values->stepping = signature & 0xF;
  values->model = (signature >> 4) & 0xF;
  values->family = (signature >> 8) & 0xF;
  values->extendedModel = (signature >> 16) & 0xF;
  values->extendedFamily = (signature >> 20) & 0xFF;

  int32_t features = 0;
  if (cpu.leaf1Edx & (1u << 4)) features |= kFeatureTimestampCounter;
  if (cpu.leaf1Edx & (1u << 23)) features |= kFeatureMMX;
  if (cpu.leaf1Edx & (1u << 25)) features |= kFeatureSSE;
  if (cpu.extended1Edx & (1u << 31)) features |= kFeature3DNow;

  if (std::strcmp(cpu.vendor, "GenuineIntel") == 0) {
    values->vendor = kVendorIntel;
    if (cpu.leaf1Edx & (1u << 26)) features |= kFeatureSSE2;
    // The top six bits of leaf 4 EAX hold the core count of a package minus one, so nonzero means
    // more than one core.
    if (cpu.highestLeaf >= 4 && (cpu.leaf4Eax >> 26) != 0) {
      features |= kFeatureMultiCore;
      *countCoresByApic = true;
    }
  } else if (std::strcmp(cpu.vendor, "AuthenticAMD") == 0) {
    values->vendor = kVendorAMD;
    if (cpu.leaf1Edx & (1u << 26)) features |= kFeatureSSE2;
    // The low byte is also a count minus one: 3 stores 4 cores, while 0 leaves the caller's value.
    const uint32_t coresMinusOne = cpu.extended8Ecx & 0xFF;
    if (coresMinusOne != 0) {
      features |= kFeatureMultiCore;
      values->cores = static_cast<int32_t>(coresMinusOne) + 1;
    }
  }
  // "CyrixInstead" and "CentaurHauls" are known but change nothing; any
  // other vendor leaves the vendor value as it was.
  values->features = features;
  return features;
}

// An APIC id is read as package, core and thread fields from high bits to low. With 4 logical
// processors and 2 cores per package, the thread field is 1 bit wide and the package starts at bit
// 2, so ids 0 to 3 give cores 0, 0, 1, 1 and the result is 2.
int32_t CountDistinctCores(const uint32_t* apicIds, size_t count, uint32_t logicalPerPackage,
                           uint32_t coresPerPackage) {
  if (count <= 1) return 1;
  // Keeps seen within its bounds, since each id adds at most one key.
  if (count > kMaxApicSamples) count = kMaxApicSamples;
  const uint32_t threadsPerCore = coresPerPackage ? logicalPerPackage / coresPerPackage : logicalPerPackage;
  const uint32_t threadWidth = GetMaskWidth(threadsPerCore);
  const uint32_t packageShift = GetMaskWidth(logicalPerPackage);
  uint64_t seen[kMaxApicSamples];  // (package id << 32) | core id
  size_t distinct = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t core = GetCoreIdField(coresPerPackage, apicIds[i], threadWidth);
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the test.
    const uint64_t package = packageShift < 32 ? apicIds[i] >> packageShift : 0;
    const uint64_t key = (package << 32) | core;
    bool known = false;
    for (size_t j = 0; j < distinct && !known; ++j) known = seen[j] == key;
    if (!known) seen[distinct++] = key;
  }
  return static_cast<int32_t>(distinct);
}

// Each step clears the lowest set bit, so the loop runs once per set bit: 0xB, 0xA, 0x8, 0 counts
// 3.
int32_t CountBits(uint64_t value) {
  int32_t bits = 0;
  for (; value; value &= value - 1) ++bits;
  return bits;
}

// Returns -1 for zero; GetMaskWidth relies on this to get width 0 for a count of 1.
int32_t GetHighestBitIndex(uint32_t value) {
  int32_t index = -1;
  for (; value; value >>= 1) ++index;
  return index;
}

// Bits needed to number count items from zero: 1 gives 0, 2 gives 1, 4 gives 2 and 5 gives 3.
uint32_t GetMaskWidth(uint32_t count) {
  if (count == 0) return 1;
  return static_cast<uint32_t>(GetHighestBitIndex(count - 1) + 1);
}

// For 4 cores, APIC id 5 and a thread width of 1, the id shifts down to 2 and the mask 3 keeps
// core 2.
uint32_t GetCoreIdField(uint32_t coresPerPackage, uint32_t apicId, uint32_t threadWidth) {
  const uint32_t coreWidth = GetMaskWidth(coresPerPackage);
  if (threadWidth >= 32) return 0;
  const uint32_t shifted = apicId >> threadWidth;
  return coreWidth >= 32 ? shifted : shifted & ((1u << coreWidth) - 1);
}

void OSVersion::Clear() {
  major = minor = third = build = servicePackMajor = servicePackMinor = 0;
}

OSVersion OSVersion::GetCurrent() {
  OSVersion version = {};
  version.QueryCurrent();
  return version;
}

int OSVersion::Compare(const OSVersion& other) const { return CompareOSVersions(*this, other); }

// Versions without a branch of their own show their numbers, so 6.2 becomes "Windows 6.2". Version
// 6.1 with service pack 1 becomes "Windows 7 Service Pack 1".
Sys::String OSVersion::GetName() const {
  char text[64];
  text[0] = '\0';
  if (major < 5) {
    std::snprintf(text, sizeof text, "Windows NT %d.%d", int(major), int(minor));
  } else if (major == 5 && minor == 0) {
    std::snprintf(text, sizeof text, "Windows 2000");
  } else if (major == 5 && minor == 1) {
    std::snprintf(text, sizeof text, "Windows XP");
  } else if (major == 5 && minor == 2) {
    std::snprintf(text, sizeof text, "Windows XP x64");
  } else if (major == 6 && minor == 0) {
    std::snprintf(text, sizeof text, "Windows Vista");
  } else if (major == 6 && minor == 1) {
    std::snprintf(text, sizeof text, "Windows 7");
  } else {
    std::snprintf(text, sizeof text, "Windows %d.%d", int(major), int(minor));
  }
  Sys::String name(text);
  if (!name.empty() && servicePackMajor > 0) {
    std::snprintf(text, sizeof text, " Service Pack %d", int(servicePackMajor));
    name.append(text);
    if (servicePackMinor > 0) {
      std::snprintf(text, sizeof text, ".%d", int(servicePackMinor));
      name.append(text);
    }
  }
  return name;
}

// The first differing field decides, so with equal version numbers service pack 1 ranks above
// service pack 0 even if its build is lower. The platform takes no part.
int CompareOSVersions(const OSVersion& a, const OSVersion& b) {
  // The service pack counts before the build number.
  const int32_t left[] = {a.major, a.minor, a.third, a.servicePackMajor, a.servicePackMinor, a.build};
  const int32_t right[] = {b.major, b.minor, b.third, b.servicePackMajor, b.servicePackMinor, b.build};
  for (size_t i = 0; i < sizeof left / sizeof left[0]; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

}  // namespace System
}  // namespace Tessaril

namespace System_SystemInfo {

// Replaces just the three counts, leaving vendor, features and signature from an earlier
// StoreIdentity in place.
void StoreTopology(const Tessaril::System::ProcessorTopology& topology) {
  std::lock_guard<std::mutex> hold(g_processorLock);
  g_processor.cores = topology.cores;
  g_processor.logicalProcessors = topology.logicalProcessors;
  g_processor.packages = topology.packages;
}

void StoreIdentity(const Tessaril::System::ProcessorValues& identity) {
  std::lock_guard<std::mutex> hold(g_processorLock);
  // The package count is taken from the stored record, not from identity, whose copy may predate a
  // StoreTopology made in the meantime.
  const int32_t packages = g_processor.packages;
  g_processor = identity;
  g_processor.packages = packages;
}

// Text must not be null. Cutting the bytes 61 C3 A9 for a size of 3 first gives length 2, which
// lands on the continuation byte A9, so it backs off to 1 and copies only 61.
void CopyTextBounded(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  size_t length = std::strlen(text);
  if (length >= size) {
    length = size - 1;
    // Back off over continuation bytes to the start of the cut character.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

}  // namespace System_SystemInfo
