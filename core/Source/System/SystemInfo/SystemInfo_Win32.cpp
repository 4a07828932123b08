// Win32 body of the system information: GetSystemInfo, the logical-processor
// information (looked up at run time), CPUID and the APIC-id enumeration,
// the power information of powrprof (loaded at run time) or a time-stamp
// measurement for the clock, the memory status, the module path, the shell's
// common application-data folder (bound at run time: the base library does
// not link the shell), the computer name and the version record. Only Win32
// code lives here.
#include <windows.h>
#include <shlobj.h>

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

#include <climits>
#include <cstring>

#include "Tessaril/Lock.h"
#include "Tessaril/Memory.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace System {

const size_t kCommonAppDataPathMinimum = 260;

namespace {

// Entries of the first GetLogicalProcessorInformation call; more are
// allocated from the allocator chain.
constexpr size_t kTopologyEntries = 32;

template <class Function>
Function Bind(HMODULE module, const char* name) {
  return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

void Cpuid(uint32_t leaf, uint32_t registers[4]) {
#if defined(_MSC_VER)
  int values[4];
  __cpuidex(values, static_cast<int>(leaf), 0);
  for (int i = 0; i < 4; ++i) registers[i] = static_cast<uint32_t>(values[i]);
#else
  __cpuid_count(leaf, 0, registers[0], registers[1], registers[2], registers[3]);
#endif
}


// UTF-16 to UTF-8 into the whole buffer; false (and an empty buffer) when
// the text does not fit.
bool WideToUtf8(const WCHAR* text, char* buffer, size_t size) {
  const int capacity = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, capacity, nullptr, nullptr) > 0) return true;
  if (size) buffer[0] = '\0';
  return false;
}

// ---- CPUID ---------------------------------------------------------------

bool ReadCpuid(CpuDescription* cpu) {
  *cpu = CpuDescription{};
  uint32_t r[4];
  Cpuid(0, r);
  cpu->highestLeaf = r[0];
  std::memcpy(cpu->vendor, &r[1], 4);
  std::memcpy(cpu->vendor + 4, &r[3], 4);
  std::memcpy(cpu->vendor + 8, &r[2], 4);
  if (cpu->highestLeaf == 0) return false;
  Cpuid(1, r);
  cpu->leaf1Eax = r[0];
  cpu->leaf1Ebx = r[1];
  cpu->leaf1Edx = r[3];
  if (cpu->highestLeaf >= 4) {
    Cpuid(4, r);
    cpu->leaf4Eax = r[0];
  }
  Cpuid(0x80000000u, r);
  cpu->highestExtendedLeaf = r[0];
  if (cpu->highestExtendedLeaf <= 0x80000000u) return false;
  Cpuid(0x80000001u, r);
  cpu->extended1Ecx = r[2];
  cpu->extended1Edx = r[3];
  if (cpu->highestExtendedLeaf >= 0x80000004u) {
    for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
      Cpuid(leaf, r);
      std::memcpy(cpu->brand + (leaf - 0x80000002u) * 16, r, 16);
    }
    cpu->extended4Eax = r[0];
  }
  if (cpu->highestExtendedLeaf >= 0x80000008u) {
    Cpuid(0x80000008u, r);
    cpu->extended8Ecx = r[2];
  }
  return true;
}

uint32_t GetInitialApicId() {
  uint32_t r[4];
  Cpuid(1, r);
  return r[1] >> 24;
}

// The APIC id of every processor the system has, read on that processor.
int32_t CountCoresByCpuid(const CpuDescription& cpu) {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  // A process held to some processors cannot visit the others.
  if (processMask != systemMask) return 1;
  const uint32_t logicalPerPackage = (cpu.leaf1Ebx >> 16) & 0xFF;
  const uint32_t coresPerPackage = cpu.highestLeaf > 3 ? ((cpu.leaf4Eax >> 26) & 0x3F) + 1 : 1;

  const HANDLE thread = GetCurrentThread();
  uint32_t apicIds[sizeof(DWORD_PTR) * CHAR_BIT];
  size_t sampled = 0;
  DWORD_PTR previous = 0;
  for (size_t bit = 0; bit < sizeof(DWORD_PTR) * CHAR_BIT; ++bit) {
    const DWORD_PTR mask = DWORD_PTR(1) << bit;
    if (!(systemMask & mask)) continue;
    const DWORD_PTR before = SetThreadAffinityMask(thread, mask);
    if (!before) continue;
    if (!previous) previous = before;
    Sleep(0);  // let the scheduler move the thread there
    apicIds[sampled++] = GetInitialApicId();
  }
  // The thread gets back the affinity it had, not just the process's.
  if (previous) {
    SetThreadAffinityMask(thread, previous);
    Sleep(0);
  }
  return CountDistinctCores(apicIds, sampled, logicalPerPackage, coresPerPackage);
}

bool IsPreVista() {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  return GetVersionExA(&version) && version.dwMajorVersion < 6;
}

// ---- Topology ------------------------------------------------------------

typedef BOOL(WINAPI* GetLogicalProcessorInformationFunction)(SYSTEM_LOGICAL_PROCESSOR_INFORMATION*, DWORD*);

bool ReadTopology(ProcessorTopology* topology) {
  const auto query = Bind<GetLogicalProcessorInformationFunction>(GetModuleHandleW(L"kernel32"),
                                                                   "GetLogicalProcessorInformation");
  if (!query) return false;
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION local[kTopologyEntries];
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION* info = local;
  DWORD length = sizeof local;
  void* block = nullptr;
  bool read = query(info, &length) != FALSE;
  if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      Memory::AllocateTagged(&block, length, 0, __FILE__, __LINE__, "") && block) {
    info = static_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(block);
    read = query(info, &length) != FALSE;
  }
  if (read) {
    // The entry size is the structure's own: 24 bytes on 32-bit Windows, 32 on 64-bit.
    const size_t count = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    ProcessorTopologyEntry localEntries[kTopologyEntries];
    ProcessorTopologyEntry* entries = localEntries;
    void* entryBlock = nullptr;
    if (count > kTopologyEntries) {
      read = Memory::AllocateTagged(&entryBlock, static_cast<uint32_t>(count * sizeof(ProcessorTopologyEntry)),
                                    0, __FILE__, __LINE__, "") && entryBlock;
      entries = static_cast<ProcessorTopologyEntry*>(entryBlock);
    }
    if (read) {
      for (size_t i = 0; i < count; ++i) {
        entries[i].processorMask = info[i].ProcessorMask;
        entries[i].relationship = static_cast<int32_t>(info[i].Relationship);
      }
      CountProcessorTopology(entries, count, topology);
    }
    Memory::FreeTagged(entryBlock, 0, __FILE__, __LINE__, "");
  }
  Memory::FreeTagged(block, 0, __FILE__, __LINE__, "");
  return read;
}

// ---- Processor clock -----------------------------------------------------

// powrprof's record; the SDK documents it without declaring it.
struct ProcessorPowerInformation {
  ULONG number;
  ULONG maxMhz;
  ULONG currentMhz;
  ULONG mhzLimit;
  ULONG maxIdleState;
  ULONG currentIdleState;
};
typedef BOOLEAN(WINAPI* GetPwrCapabilitiesFunction)(SYSTEM_POWER_CAPABILITIES*);
typedef LONG(WINAPI* CallNtPowerInformationFunction)(POWER_INFORMATION_LEVEL, PVOID, ULONG, PVOID, ULONG);
constexpr POWER_INFORMATION_LEVEL kProcessorInformation = static_cast<POWER_INFORMATION_LEVEL>(11);
constexpr size_t kPowerEntries = 4;   // the entries asked for at the least
constexpr size_t kPowerEntriesMax = 64;  // one per processor of a group at the most

Lock::OnceFlag g_powerOnce;
bool g_hasPowerSpeed = false;
uint64_t g_powerSpeed = 0;
Lock::OnceFlag g_measureOnce;
uint64_t g_measuredSpeed = 0;

bool QueryPowerCpuSpeed(uint64_t* hertz) {
  HMODULE library = LoadLibraryW(L"powrprof.dll");
  if (!library) return false;
  bool found = false;
  const auto capabilities = Bind<GetPwrCapabilitiesFunction>(library, "GetPwrCapabilities");
  const auto information = Bind<CallNtPowerInformationFunction>(library, "CallNtPowerInformation");
  SYSTEM_POWER_CAPABILITIES power = {};
  if (capabilities && information && capabilities(&power)) {
    // One entry per processor: a buffer for fewer makes the call fail, and
    // the clock would then be measured by 100 ms of busy waiting.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    size_t count = system.dwNumberOfProcessors;
    if (count < kPowerEntries) count = kPowerEntries;
    if (count > kPowerEntriesMax) count = kPowerEntriesMax;
    ProcessorPowerInformation entries[kPowerEntriesMax] = {};
    if (information(kProcessorInformation, nullptr, 0, entries, ULONG(count * sizeof entries[0])) == 0) {
      *hertz = static_cast<uint64_t>(entries[0].maxMhz) * 1000000;
      found = true;
    }
  }
  FreeLibrary(library);
  return found;
}

void QueryPowerOnce(uintptr_t) { g_hasPowerSpeed = QueryPowerCpuSpeed(&g_powerSpeed); }

// Time-stamp counter ticks over at least 100 ms of the millisecond tick.
void MeasureOnce(uintptr_t) {
  const DWORD start = GetTickCount();
  DWORD t0;
  while ((t0 = GetTickCount()) == start) {
  }
  const uint64_t c0 = Time::ReadTimestampCounter();
  DWORD t1;
  while ((t1 = GetTickCount()) - t0 < 100) {
  }
  const uint64_t c1 = Time::ReadTimestampCounter();
  g_measuredSpeed = (c1 - c0) * 1000 / (t1 - t0);
}

}  // namespace

// ---- Processor counts and identity ------------------------------------------

int32_t GetProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors ? static_cast<int32_t>(info.dwNumberOfProcessors) : 1;
}

bool QueryProcessorTopology() {
  ProcessorTopology topology;
  if (!ReadTopology(&topology)) return false;
  System_SystemInfo::StoreTopology(topology);
  return true;
}

int32_t GetLogicalProcessorCount() {
  (void)QueryProcessorTopology();
  const int32_t logical = GetProcessorValues().logicalProcessors;
  const int32_t processors = GetProcessorCount();
  return logical > processors ? logical : processors;
}

int32_t GetCoreCount() {
  (void)QueryProcessorTopology();
  // Before Vista the topology may be missing or partial: CPUID's count wins.
  if (IsPreVista()) (void)IdentifyCpu();
  const int32_t cores = GetProcessorValues().cores;
  return cores > 0 ? cores : 1;
}

int32_t GetPackageCount() {
  (void)QueryProcessorTopology();
  const int32_t packages = GetProcessorValues().packages;
  return packages > 0 ? packages : 1;
}

int32_t IdentifyCpu() {
  ProcessorValues identity = GetProcessorValues();  // an unknown vendor keeps the stored one
  identity.cores = 1;
  identity.logicalProcessors = GetProcessorCount();
  identity.features = 0;
  CpuDescription cpu;
  if (ReadCpuid(&cpu)) {
    bool countCoresByApic = false;
    (void)DecodeCpuDescription(cpu, &identity, &countCoresByApic);
    if (countCoresByApic) identity.cores = CountCoresByCpuid(cpu);
  }
  System_SystemInfo::StoreIdentity(identity);
  return identity.features;
}

namespace {
Lock::OnceFlag g_featuresOnce;
int32_t g_features = 0;
void IdentifyOnce(uintptr_t) { g_features = IdentifyCpu(); }
}  // namespace

int32_t GetCpuFeatures() {
  Lock::CallOnce(IdentifyOnce, &g_featuresOnce, 0);
  return g_features;
}

bool CpuInfo::Fill() {
  (void)IdentifyCpu();
  (void)QueryProcessorTopology();
  *static_cast<ProcessorValues*>(this) = GetProcessorValues();
  return true;
}

bool HasPowerCpuSpeed() {
  Lock::CallOnce(QueryPowerOnce, &g_powerOnce, 0);
  return g_hasPowerSpeed;
}

uint64_t GetCpuSpeed() {
  Lock::CallOnce(QueryPowerOnce, &g_powerOnce, 0);
  if (g_hasPowerSpeed) return g_powerSpeed;
  Lock::CallOnce(MeasureOnce, &g_measureOnce, 0);
  return g_measuredSpeed;
}

uint64_t GetPhysicalMemorySize() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) return status.ullTotalPhys;
  MEMORYSTATUS old = {};
  old.dwLength = sizeof old;
  GlobalMemoryStatus(&old);
  return old.dwTotalPhys;
}

// ---- Folders and names -----------------------------------------------------

bool GetExecutableDirectory(char* buffer, size_t size) {
  if (!buffer || size < 1) return false;
  WCHAR path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  // A result that fills the buffer was cut by the system.
  if (length == 0 || length > MAX_PATH) {
    buffer[0] = '\0';
    return false;
  }
  DWORD end = length;
  while (end > 0 && path[end - 1] != L'\\' && path[end - 1] != L'/') --end;
  path[end] = L'\0';  // the folder with its trailing separator
  return WideToUtf8(path, buffer, size);
}

namespace {
typedef HRESULT(WINAPI* SHGetFolderPathWFunction)(HWND, int, HANDLE, DWORD, LPWSTR);
Lock::OnceFlag g_shellOnce;
SHGetFolderPathWFunction g_getFolderPath = nullptr;
// shell32 stays loaded for the life of the process once asked for.
void BindShell(uintptr_t) {
  g_getFolderPath = Bind<SHGetFolderPathWFunction>(LoadLibraryW(L"shell32.dll"), "SHGetFolderPathW");
}
}  // namespace

bool GetCommonAppDataPath(char* buffer, size_t size) {
  if (!buffer || size < kCommonAppDataPathMinimum) return false;
  Lock::CallOnce(BindShell, &g_shellOnce, 0);
  WCHAR path[MAX_PATH];
  if (!g_getFolderPath ||
      FAILED(g_getFolderPath(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) {
    buffer[0] = '\0';
    return false;
  }
  return WideToUtf8(path, buffer, size);
}

char* GetComputerName(char* buffer, size_t size) {
  WCHAR name[1024];
  DWORD length = sizeof name / sizeof name[0];
  char text[sizeof name / sizeof name[0] * 3 + 1];
  const bool named = GetComputerNameW(name, &length) && WideToUtf8(name, text, sizeof text);
  System_SystemInfo::CopyTextBounded(buffer, size, named ? text : "<unknown>");
  return buffer;
}

// ---- Operating-system version ----------------------------------------------

void OSVersion::QueryCurrent() {
  *this = OSVersion{};
  OSVERSIONINFOEXW info = {};
  static_assert(sizeof info == 284, "OSVERSIONINFOEXW is 284 bytes");
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return;
  major = static_cast<int32_t>(info.dwMajorVersion);
  minor = static_cast<int32_t>(info.dwMinorVersion);
  build = static_cast<int32_t>(info.dwBuildNumber);
  servicePackMajor = info.wServicePackMajor;
  servicePackMinor = info.wServicePackMinor;
  if (info.dwPlatformId == VER_PLATFORM_WIN32s || info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
    platform = kPlatformWindows9x;
  else if (info.dwPlatformId == VER_PLATFORM_WIN32_NT)
    platform = kPlatformWindowsNT;
}

}  // namespace System
}  // namespace Tessaril
