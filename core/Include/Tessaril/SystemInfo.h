// System information: processors (count, topology, identification, clock),
// physical memory, the program's folder and the shared data folder, the
// computer name, the operating-system version and, on macOS, bundle versions
// and the machine's identity.
//
// Layout: SystemInfo.cpp holds the platform-neutral code (the topology count
// over logical-processor entries, the processor identification from CPUID
// registers, the APIC-id arithmetic, the version order); SystemInfo_Win32.cpp
// answers from the Win32 calls and CPUID, macos/System/SystemInfo_MacOSX.cpp
// from sysctl, Gestalt and the Carbon folder and bundle calls.
//
// Processor values are process-wide and recomputed by each query unless said
// otherwise; one lock keeps concurrent queries from tearing them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/Sys/Platform.h"

// windows.h maps GetComputerName to its A or W form: our name must stay
// ours, so Win32 files include windows.h before this header.
#ifdef GetComputerName
#undef GetComputerName
#endif

namespace Tessaril {
namespace System {

/// Processor feature bits. Windows reports TSC, 3DNow! and multi-core where
/// macOS reports SSE3, SSE4 and AltiVec.
enum : int32_t {
  kFeatureTimestampCounter = 0x1,
  kFeatureMMX = 0x2,
  kFeatureSSE = 0x4,
  kFeature3DNow = 0x8,
  kFeatureSSE2 = 0x10,      // set only for Intel and AMD on Windows
  kFeatureAltiVec = 0x20,
  kFeatureMultiCore = 0x40,  // more than one core per package; Intel and AMD only
  kFeatureSSE3 = 0x80,
  kFeatureSSE4 = 0x100,
};

/// Processor vendors (macOS always reports the type 1 in this field).
enum : int32_t { kVendorUnknown = 0, kVendorIntel = 1, kVendorAMD = 2 };

/// The process-wide processor values, in this order.
struct ProcessorValues {
  int32_t model;              // leaf-1 signature bits 4-7
  int32_t extendedModel;      // bits 16-19
  int32_t family;             // bits 8-11
  int32_t extendedFamily;     // bits 20-27
  int32_t stepping;           // bits 0-3
  int32_t signature;          // the whole leaf-1 EAX value
  int32_t vendor;             // a kVendor value; unchanged for other vendors
  int32_t features;           // kFeature bits
  int32_t cores;              // physical cores
  int32_t logicalProcessors;  // logical processors
  int32_t packages;           // physical packages, at least 1
};

/// The processor values copied out in one record.
struct CpuInfo : ProcessorValues {
  /// Identifies the processor and reads its topology (macOS: once, then
  /// copies); always true.
  bool Fill();
};

/// The registers of the CPUID leaves that the identification reads.
struct CpuDescription {
  char vendor[13];               // 12 characters, terminated
  char brand[49];                // 48 characters, terminated
  uint32_t highestLeaf;          // highest basic leaf
  uint32_t leaf1Eax;             // signature
  uint32_t leaf1Ebx;             // APIC id, logical processors per package
  uint32_t leaf1Edx;             // feature flags
  uint32_t leaf4Eax;             // cores per package - 1 in bits 26-31
  uint32_t highestExtendedLeaf;  // highest leaf from 0x80000000
  uint32_t extended1Ecx;         // leaf 0x80000001
  uint32_t extended1Edx;         // leaf 0x80000001: 3DNow! in bit 31
  uint32_t extended4Eax;         // leaf 0x80000004, first brand word
  uint32_t extended8Ecx;         // leaf 0x80000008: AMD cores per package - 1 in bits 0-7
};

/// One entry of the logical-processor information, as the Win32 body reads
/// it from GetLogicalProcessorInformation.
struct ProcessorTopologyEntry {
  uint64_t processorMask;  // the logical processors of the relation
  int32_t relationship;    // kRelationProcessorCore or kRelationProcessorPackage; others ignored
};
enum : int32_t { kRelationProcessorCore = 0, kRelationProcessorPackage = 3 };

/// Counts of one topology reading.
struct ProcessorTopology {
  int32_t cores;              // core entries
  int32_t logicalProcessors;  // set mask bits of the core entries
  int32_t packages;           // package entries, at least 1
};

/// The system's processor count, at least 1. Windows: GetSystemInfo's
/// count; macOS: hw.physicalcpu (hw.ncpu when that gives 0), read once.
[[nodiscard]] int32_t GetProcessorCount();
/// Number of logical processors the process may run on; at least 1.
[[nodiscard]] int32_t GetLogicalProcessorCount();
/// Physical processor cores; at least 1.
[[nodiscard]] int32_t GetCoreCount();
/// Physical packages; 1 when they cannot be read.
[[nodiscard]] int32_t GetPackageCount();
/// Reads the topology into the process-wide cores, logical processors and
/// packages; false when it cannot be read (the values then stay as they were).
bool QueryProcessorTopology();
/// Counts the entries afresh into `topology` (nothing carries over from an
/// earlier count): a core entry adds one core and its mask's bits as logical
/// processors, a package entry one package; packages come out at least 1.
void CountProcessorTopology(const ProcessorTopologyEntry* entries, size_t count,
                            ProcessorTopology* topology);
/// Identifies the processor into the process-wide values; the feature bits.
int32_t IdentifyCpu();
/// The feature bits, computed once.
[[nodiscard]] int32_t GetCpuFeatures();
/// A copy of the process-wide processor values.
[[nodiscard]] ProcessorValues GetProcessorValues();
/// Processor clock in Hz (Windows: the power information or a 100 ms
/// measurement, once; macOS: hw.cpufrequency, 0 when unavailable).
[[nodiscard]] uint64_t GetCpuSpeed();
#if TESSARIL_OS_WIN32
/// True when the power information gives the processor clock (asked once),
/// so that GetCpuSpeed needs no measurement.
[[nodiscard]] bool HasPowerCpuSpeed();
#endif
/// Total physical memory in bytes (0 when unavailable).
[[nodiscard]] uint64_t GetPhysicalMemorySize();

/// Decodes the identification registers into `values` (signature fields,
/// vendor, features, and the AMD core count) and returns the feature bits.
/// `countCoresByApic` comes back true for an Intel processor with more than
/// one core per package, whose cores only an APIC-id enumeration can count.
int32_t DecodeCpuDescription(const CpuDescription& cpu, ProcessorValues* values, bool* countCoresByApic);
/// Distinct (core, package) pairs among the APIC ids of the sampled
/// processors, for `logicalPerPackage` logical processors and
/// `coresPerPackage` cores per package; 1 for at most one sample.
[[nodiscard]] int32_t CountDistinctCores(const uint32_t* apicIds, size_t count, uint32_t logicalPerPackage,
                                         uint32_t coresPerPackage);
/// Number of set bits.
[[nodiscard]] int32_t CountBits(uint64_t value);
/// Bits needed for `count` values: 0 for 1, 1 for 2, 2 for 3 and 4, ...; 1 for 0.
[[nodiscard]] uint32_t GetMaskWidth(uint32_t count);
/// Index of the highest set bit, -1 for 0.
[[nodiscard]] int32_t GetHighestBitIndex(uint32_t value);
/// The core-id bits of an APIC id: from w(T) up to w(T) + w(cores per package).
[[nodiscard]] uint32_t GetCoreIdField(uint32_t coresPerPackage, uint32_t apicId, uint32_t threadWidth);

/// The running program's folder as UTF-8. Windows: with its trailing
/// separator; macOS: the application bundle's path without a trailing '/'.
/// False for a null buffer, a size of 0, no path, or a path that does not
/// fit (never a cut path).
[[nodiscard]] bool GetExecutableDirectory(char* buffer, size_t size);
/// The all-users application-data folder (macOS: the shared user data
/// folder, created when missing) as UTF-8. False for a null buffer, a size
/// below kCommonAppDataPathMinimum, a failing call or a path that does not fit.
[[nodiscard]] bool GetCommonAppDataPath(char* buffer, size_t size);
/// 260 bytes on Windows, 1024 on macOS.
extern const size_t kCommonAppDataPathMinimum;
/// The computer name as UTF-8, or "<unknown>"; copied bounded (never
/// cutting a character in two) and terminated. Returns the buffer.
char* GetComputerName(char* buffer, size_t size);

/// Platform codes of an OSVersion.
enum : int32_t { kPlatformUnknown = 0, kPlatformWindows9x = 1, kPlatformWindowsNT = 2, kPlatformMacOS = 4 };

/// An operating-system version, totally ordered without regard to platform.
struct OSVersion {
  int32_t major;             // Windows: dwMajorVersion; macOS: 10
  int32_t minor;
  int32_t third;             // 0 on Windows; the bug-fix number on macOS
  int32_t build;             // Windows: dwBuildNumber
  int32_t servicePackMajor;  // Windows only
  int32_t servicePackMinor;  // Windows only
  int32_t platform;          // a kPlatform value

  /// Zeroes the six numbers; the platform stays.
  void Clear();
  /// Fills the record for the running system (all zero, platform included,
  /// when the Windows query fails).
  void QueryCurrent();
  /// The running system's record.
  [[nodiscard]] static OSVersion GetCurrent();
  /// CompareOSVersions(*this, other).
  [[nodiscard]] int Compare(const OSVersion& other) const;
  /// The Windows display name: "Windows XP", "Windows 7", ... ("Windows NT
  /// %d.%d" below 5, "Windows %d.%d" for versions it does not know), with
  /// " Service Pack %d" and ".%d" for a service pack above 0.
  [[nodiscard]] Sys::String GetName() const;
};

/// -1, 0 or 1 by major, minor, third, service-pack major, service-pack minor
/// and build, in that order (the build counts last).
[[nodiscard]] int CompareOSVersions(const OSVersion& a, const OSVersion& b);

}  // namespace System
}  // namespace Tessaril

// The platform bodies' access to the process-wide processor values.
namespace System_SystemInfo {
/// Stores cores, logical processors and packages.
void StoreTopology(const Tessaril::System::ProcessorTopology& topology);
/// Stores every value but the package count.
void StoreIdentity(const Tessaril::System::ProcessorValues& identity);
/// Copies UTF-8 text into size bytes, terminated, cutting before a character
/// that does not fit whole; nothing for a null buffer or a size of 0.
void CopyTextBounded(char* buffer, size_t size, const char* text);
}  // namespace System_SystemInfo

// ---- macOS only ----------------------------------------------------------
// The Windows counterparts belong to the callers: file versions come from
// version resources, the machine identity from the usage tracker.

/// Size of the machine-identity record that is hashed into the fingerprint.
constexpr size_t kMachineRecordSize = 296;

/// The version of a bundle (or of a property-list file): the information
/// dictionary's "TessarilFileVersion" when it holds four numbers, else its
/// "CFBundleVersion" with at least one. `version` is zeroed first and keeps
/// zeros where nothing was read; false when neither key gives a version or
/// the property list cannot be read.
[[nodiscard]] bool GetBundleVersion(const char* path, int32_t version[4]);
/// The machine identity: the first 16 bytes of the SHA-1 of the machine
/// record. Always true.
bool GetMachineFingerprint(uint8_t fingerprint[16]);
void BuildMachineFingerprint(uint8_t fingerprint[16]);
/// Fills the 296-byte record: host name (0-255), MAC address (256-261),
/// zero (262-263), processor type, features, cores and logical processors
/// (264-279), physical memory (280-287), size of the working folder's
/// volume (288-295); little-endian as in memory.
void BuildMachineRecord(uint8_t record[kMachineRecordSize]);
/// The primary Ethernet interface's address, else that of "localhost" in the
/// ethers database, else six random bytes.
void GetPrimaryMACAddress(uint8_t address[6]);
/// Total size of the volume that holds the working folder; 0 on failure.
[[nodiscard]] uint64_t GetWorkingVolumeValue();
/// Total size of the volume that holds the path's nearest existing
/// ancestor; 0 when there is none or the volume cannot be read.
[[nodiscard]] uint64_t GetVolumeTotalSize(const char* path);
