// System information on every platform: the topology count and the CPUID
// decoding from canned data, the APIC-id arithmetic, the version order, the
// bounded copies, and sane and stable answers from the running machine.
#include <cerrno>
#include <cstring>
#include <string>

#include "GTest.h"
#include "Tessaril/SocketError.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/SystemInfo.h"

using namespace Tessaril::System;

namespace {

// ---- Canned topology ------------------------------------------------------

ProcessorTopology Count(std::initializer_list<ProcessorTopologyEntry> entries) {
  ProcessorTopology topology = {-5, -5, -5};  // what an earlier reading might have left
  CountProcessorTopology(entries.begin(), entries.size(), &topology);
  return topology;
}

void ExpectTopology(const ProcessorTopology& got, int32_t cores, int32_t logical, int32_t packages) {
  EXPECT_EQ(got.cores, cores);
  EXPECT_EQ(got.logicalProcessors, logical);
  EXPECT_EQ(got.packages, packages);
}

constexpr int32_t kCache = 2, kNumaNode = 1, kGroup = 4;

TEST(SystemInfoTest, TopologyOfCannedMachines) {
  // One processor.
  ExpectTopology(Count({{0x1, kRelationProcessorCore}, {0x1, kRelationProcessorPackage}}), 1, 1, 1);
  // Two hyper-threaded cores in one package, with caches and a node that count nothing.
  ExpectTopology(Count({{0x3, kRelationProcessorCore},
                        {0xC, kRelationProcessorCore},
                        {0xF, kRelationProcessorPackage},
                        {0x3, kCache},
                        {0xF, kCache},
                        {0xF, kNumaNode},
                        {0xF, kGroup}}),
                 2, 4, 1);
  // Two packages of two cores each.
  ExpectTopology(Count({{0x1, kRelationProcessorCore},
                        {0x2, kRelationProcessorCore},
                        {0x3, kRelationProcessorPackage},
                        {0x4, kRelationProcessorCore},
                        {0x8, kRelationProcessorCore},
                        {0xC, kRelationProcessorPackage}}),
                 4, 4, 2);
  // No package entries still make one package; no entries at all too.
  ExpectTopology(Count({{0x3, kRelationProcessorCore}}), 1, 2, 1);
  ExpectTopology(Count({}), 0, 0, 1);
  // Masks are pointer-sized: processors above bit 31 count.
  ExpectTopology(Count({{0xFFFFFFFF00000000ull, kRelationProcessorCore}, {~0ull, kRelationProcessorPackage}}), 1,
                 32, 1);
}

TEST(SystemInfoTest, RepeatedCountsOverOneRecordDoNotGrow) {
  const ProcessorTopologyEntry entries[] = {
      {0x3, kRelationProcessorCore}, {0xC, kRelationProcessorCore}, {0xF, kRelationProcessorPackage}};
  ProcessorTopology topology = {};
  for (int i = 0; i < 3; ++i) {
    CountProcessorTopology(entries, 3, &topology);
    ExpectTopology(topology, 2, 4, 1);
  }
}

// ---- Canned CPUID registers -----------------------------------------------------

CpuDescription Cpu(const char* vendor, uint32_t highestLeaf, uint32_t eax, uint32_t edx) {
  CpuDescription cpu = {};
  std::strcpy(cpu.vendor, vendor);
  cpu.highestLeaf = highestLeaf;
  cpu.leaf1Eax = eax;
  cpu.leaf1Edx = edx;
  cpu.highestExtendedLeaf = 0x80000008u;
  return cpu;
}

constexpr uint32_t kTsc = 1u << 4, kMmx = 1u << 23, kSse = 1u << 25, kSse2 = 1u << 26;
constexpr uint32_t kAllBasic = kTsc | kMmx | kSse | kSse2;

TEST(SystemInfoTest, DecodesIntelSignatureAndFeatures) {
  CpuDescription cpu = Cpu("GenuineIntel", 10, 0x0001067A, kAllBasic);
  cpu.leaf4Eax = 3u << 26;  // four cores per package
  ProcessorValues values = {};
  values.cores = 1;
  bool byApic = false;
  EXPECT_EQ(DecodeCpuDescription(cpu, &values, &byApic), 0x57);
  EXPECT_TRUE(byApic) << "an Intel multi-core package is counted by APIC ids";
  EXPECT_EQ(values.vendor, kVendorIntel);
  EXPECT_EQ(values.features, 0x57);
  EXPECT_EQ(values.signature, 0x0001067A);
  EXPECT_EQ(values.family, 6);
  EXPECT_EQ(values.model, 7);
  EXPECT_EQ(values.stepping, 0xA);
  EXPECT_EQ(values.extendedModel, 1);
  EXPECT_EQ(values.extendedFamily, 0);
  EXPECT_EQ(values.cores, 1) << "left to the APIC count";

  // One core per package, or a leaf 4 the processor does not have: no multi-core bit.
  cpu.leaf4Eax = 0;
  EXPECT_EQ(DecodeCpuDescription(cpu, &values, &byApic), 0x17);
  EXPECT_FALSE(byApic);
  cpu = Cpu("GenuineIntel", 3, 0x00000F29, kAllBasic);
  cpu.leaf4Eax = 0xFFFFFFFFu;
  EXPECT_EQ(DecodeCpuDescription(cpu, &values, &byApic), 0x17);
  EXPECT_FALSE(byApic);
  EXPECT_EQ(values.family, 0xF);
  EXPECT_EQ(values.extendedFamily, 0);
}

TEST(SystemInfoTest, DecodesAmdCoresAndOtherVendors) {
  CpuDescription amd = Cpu("AuthenticAMD", 1, 0x00060FB1, kAllBasic);
  amd.extended1Edx = 1u << 31;  // 3DNow!
  amd.extended8Ecx = 1;         // two cores per package
  ProcessorValues values = {};
  bool byApic = true;
  EXPECT_EQ(DecodeCpuDescription(amd, &values, &byApic), 0x5F);
  EXPECT_FALSE(byApic);
  EXPECT_EQ(values.vendor, kVendorAMD);
  EXPECT_EQ(values.cores, 2);
  EXPECT_EQ(values.extendedModel, 6);

  // Other vendors get no SSE2 or multi-core bit and leave the vendor alone.
  for (const char* vendor : {"CyrixInstead", "CentaurHauls", "SomethingNew"}) {
    CpuDescription other = Cpu(vendor, 4, 0x00000665, kAllBasic);
    other.leaf4Eax = 3u << 26;
    other.extended8Ecx = 3;
    ProcessorValues kept = {};
    kept.vendor = kVendorAMD;
    kept.cores = 1;
    EXPECT_EQ(DecodeCpuDescription(other, &kept, &byApic), 0x7) << vendor;
    EXPECT_EQ(kept.vendor, kVendorAMD) << vendor;
    EXPECT_EQ(kept.cores, 1) << vendor;
    EXPECT_FALSE(byApic) << vendor;
  }
}

TEST(SystemInfoTest, CountsDistinctCoresFromApicIds) {
  // Two hyper-threaded cores in one package: ids 0-3, two threads a core.
  const uint32_t hyperThreaded[] = {0, 1, 2, 3};
  EXPECT_EQ(CountDistinctCores(hyperThreaded, 4, 4, 2), 2);
  // Two packages of two cores without hyper-threading.
  const uint32_t twoPackages[] = {0, 1, 2, 3};
  EXPECT_EQ(CountDistinctCores(twoPackages, 4, 2, 2), 4);
  // Two hyper-threaded quad-core packages with sparse ids (package ids 0 and 2).
  const uint32_t sparse[] = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
  EXPECT_EQ(CountDistinctCores(sparse, 16, 8, 4), 8);
  // At most one processor sampled.
  EXPECT_EQ(CountDistinctCores(hyperThreaded, 1, 4, 2), 1);
  EXPECT_EQ(CountDistinctCores(nullptr, 0, 4, 2), 1);
}

TEST(SystemInfoTest, BitHelpers) {
  EXPECT_EQ(CountBits(0), 0);
  EXPECT_EQ(CountBits(0xFF), 8);
  EXPECT_EQ(CountBits(0x8000000000000001ull), 2);
  EXPECT_EQ(CountBits(~0ull), 64);
  const uint32_t widths[][2] = {{0, 1}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {256, 8}};
  for (const auto& w : widths) EXPECT_EQ(GetMaskWidth(w[0]), w[1]) << w[0];
  EXPECT_EQ(GetHighestBitIndex(0), -1);
  EXPECT_EQ(GetHighestBitIndex(1), 0);
  EXPECT_EQ(GetHighestBitIndex(6), 2);
  EXPECT_EQ(GetHighestBitIndex(0x80000000u), 31);
  EXPECT_EQ(GetCoreIdField(2, 6, 1), 1u);   // bits 1..1 of 110
  EXPECT_EQ(GetCoreIdField(4, 6, 1), 3u);   // bits 1..2 of 110
  EXPECT_EQ(GetCoreIdField(1, 7, 1), 0u);   // one core: no core bits
  EXPECT_EQ(GetCoreIdField(4, 13, 0), 1u);  // bits 0..1 of 1101
}

// ---- The running machine --------------------------------------------------------

TEST(SystemInfoTest, ProcessorCountsAreSaneAndStable) {
  const int32_t logical = GetLogicalProcessorCount();
  const int32_t cores = GetCoreCount();
  const int32_t packages = GetPackageCount();
  EXPECT_GE(GetProcessorCount(), 1);
  EXPECT_GE(logical, 1);
  EXPECT_GE(cores, 1);
  EXPECT_LE(cores, logical);
  EXPECT_GE(packages, 1);
  EXPECT_LE(packages, cores);
  // Queries repeat without drifting.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetLogicalProcessorCount(), logical);
    EXPECT_EQ(GetCoreCount(), cores);
    EXPECT_EQ(GetPackageCount(), packages);
  }
  if (QueryProcessorTopology()) {
    const ProcessorValues first = GetProcessorValues();
    ASSERT_TRUE(QueryProcessorTopology());
    const ProcessorValues second = GetProcessorValues();
    EXPECT_EQ(second.cores, first.cores);
    EXPECT_EQ(second.logicalProcessors, first.logicalProcessors);
    EXPECT_EQ(second.packages, first.packages);
    EXPECT_GE(first.cores, 1);
    EXPECT_LE(first.logicalProcessors, logical);
  }
}

TEST(SystemInfoTest, CpuInfoAndFeaturesAgree) {
  CpuInfo info;
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_TRUE(info.Fill());
  EXPECT_GE(info.cores, 1);
  EXPECT_GE(info.logicalProcessors, info.cores);
  EXPECT_GE(info.packages, 1);
  EXPECT_EQ(GetCpuFeatures(), info.features);
  EXPECT_EQ(IdentifyCpu(), info.features);
#if defined(__x86_64__)
  // Every x86-64 processor has these.
  EXPECT_EQ(info.features & (kFeatureMMX | kFeatureSSE), kFeatureMMX | kFeatureSSE);
  EXPECT_NE(info.signature, 0);
  EXPECT_EQ(info.stepping, info.signature & 0xF);
  EXPECT_EQ(info.family, (info.signature >> 8) & 0xF);
  if (info.vendor == kVendorIntel || info.vendor == kVendorAMD) {
    EXPECT_TRUE(info.features & kFeatureSSE2);
  }
#endif
}

TEST(SystemInfoTest, ClockAndMemoryArePlausible) {
  const uint64_t speed = GetCpuSpeed();
  // Zero only where the system does not tell (the macOS body on some machines).
  if (speed != 0) {
    EXPECT_GE(speed, 100000000ull);
    EXPECT_LE(speed, 20000000000ull);
  }
  EXPECT_EQ(GetCpuSpeed(), speed) << "kept, not measured again";
#if TESSARIL_OS_WIN32
  // The power information is asked with an entry for every processor: with
  // room for only four, more processors made it fail, and the clock was
  // then measured by 100 ms of busy waiting at every start.
  if (GetProcessorCount() > 4) {
    EXPECT_TRUE(HasPowerCpuSpeed());
  }
#endif
  EXPECT_GT(GetPhysicalMemorySize(), 64ull << 20);
}

TEST(SystemInfoTest, ExecutableDirectoryFitsOrFails) {
  char folder[4096];
  ASSERT_TRUE(GetExecutableDirectory(folder, sizeof folder));
  const size_t length = std::strlen(folder);
  ASSERT_GT(length, 0u);
  const char last = folder[length - 1];
#if TESSARIL_OS_WIN32
  EXPECT_TRUE(last == '\\' || last == '/') << folder;
#else
  EXPECT_TRUE(length == 1 || last != '/') << folder;
#endif
  // An exact fit works; one byte less fails and leaves no cut path behind.
  std::string exact(length + 1, 'x');
  EXPECT_TRUE(GetExecutableDirectory(&exact[0], length + 1));
  EXPECT_STREQ(exact.c_str(), folder);
  std::string small(length, 'x');
  EXPECT_FALSE(GetExecutableDirectory(&small[0], length));
  EXPECT_EQ(small[0], '\0');
  EXPECT_FALSE(GetExecutableDirectory(folder, 0));
  EXPECT_FALSE(GetExecutableDirectory(nullptr, 100));
}

TEST(SystemInfoTest, CommonAppDataPathRefusesSmallBuffers) {
  char buffer[2048] = "unchanged";
  EXPECT_FALSE(GetCommonAppDataPath(buffer, kCommonAppDataPathMinimum - 1));
  EXPECT_STREQ(buffer, "unchanged");
  EXPECT_FALSE(GetCommonAppDataPath(nullptr, sizeof buffer));
}

TEST(SystemInfoTest, ComputerNameIsBoundedAndTerminated) {
  char name[256];
  EXPECT_EQ(GetComputerName(name, sizeof name), name);
  ASSERT_GT(std::strlen(name), 0u);
  char small[4] = {'x', 'x', 'x', 'x'};
  GetComputerName(small, sizeof small);
  EXPECT_EQ(std::string(small), std::string(name).substr(0, 3));
  char one[1] = {'x'};
  GetComputerName(one, 1);
  EXPECT_EQ(one[0], '\0');
}

TEST(SystemInfoTest, BoundedCopiesNeverCutACharacter) {
  struct Case {
    const char* text;
    size_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"a\xC3\xA9", 3, "a"},            // a, e-acute: the two-byte character does not fit
      {"a\xC3\xA9", 4, "a\xC3\xA9"},    // it fits
      {"\xE2\x82\xAC", 3, ""},          // euro sign: three bytes and the terminator need four
      {"\xF0\x9F\x98\x80z", 5, "\xF0\x9F\x98\x80"},
      {"plain", 3, "pl"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    System_SystemInfo::CopyTextBounded(buffer, c.size, c.text);
    EXPECT_STREQ(buffer, c.expected) << c.size;
  }
}

// ---- Versions and socket errors ---------------------------------------------

OSVersion Version(int32_t major, int32_t minor, int32_t third, int32_t build, int32_t spMajor, int32_t spMinor,
                  int32_t platform = kPlatformWindowsNT) {
  return OSVersion{major, minor, third, build, spMajor, spMinor, platform};
}

TEST(SystemInfoTest, VersionsOrderByServicePackBeforeBuild) {
  struct Case {
    OSVersion a, b;
    int expected;
  };
  const Case cases[] = {
      {Version(5, 1, 0, 2600, 3, 0), Version(5, 1, 0, 2195, 4, 0), -1},
      {Version(10, 5, 0, 0, 0, 0, kPlatformMacOS), Version(10, 4, 11, 0, 0, 0, kPlatformMacOS), 1},
      {Version(6, 1, 0, 7601, 1, 0), Version(6, 1, 0, 7601, 1, 0, kPlatformMacOS), 0},
      {Version(6, 1, 0, 7600, 0, 0), Version(6, 1, 0, 7601, 0, 0), -1},
      {Version(5, 1, 0, 2600, 2, 1), Version(5, 1, 0, 2600, 2, 0), 1},
      {Version(5, 2, 0, 0, 0, 0), Version(6, 0, 0, 0, 0, 0), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareOSVersions(c.a, c.b), c.expected);
    EXPECT_EQ(c.a.Compare(c.b), c.expected);
    EXPECT_EQ(CompareOSVersions(c.b, c.a), -c.expected);
  }
  OSVersion version = Version(6, 1, 2, 7601, 1, 2, kPlatformWindows9x);
  version.Clear();
  EXPECT_EQ(CompareOSVersions(version, Version(0, 0, 0, 0, 0, 0)), 0);
  EXPECT_EQ(version.platform, kPlatformWindows9x);
}

TEST(SystemInfoTest, VersionNamesFollowTheKnownReleasesAndTheirServicePacks) {
  struct Case {
    OSVersion version;
    const char* name;
  };
  const Case cases[] = {
      {Version(4, 0, 0, 1381, 0, 0), "Windows NT 4.0"},
      {Version(4, 10, 0, 0, 6, 3), "Windows NT 4.10 Service Pack 6.3"},
      {Version(5, 0, 0, 2195, 4, 0), "Windows 2000 Service Pack 4"},
      {Version(5, 1, 0, 2600, 2, 1), "Windows XP Service Pack 2.1"},
      {Version(5, 1, 0, 2600, 0, 1), "Windows XP"},  // a minor number alone names no service pack
      {Version(5, 2, 0, 3790, 0, 0), "Windows XP x64"},
      {Version(6, 0, 0, 6002, 2, 0), "Windows Vista Service Pack 2"},
      {Version(6, 1, 0, 7601, 1, 0), "Windows 7 Service Pack 1"},
      {Version(6, 2, 0, 9200, 0, 0), "Windows 6.2"},
      {Version(10, 0, 0, 19045, 0, 0), "Windows 10.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(c.version.GetName().c_str()), c.name);
}

TEST(SystemInfoTest, SocketErrorsOfUnfinishedOperationsGetTheirOwnCodes) {
  using namespace Tessaril::Socket;
#if TESSARIL_OS_WIN32
  const int32_t inProgress = 10035, wouldBlock = 10035;  // WSAEWOULDBLOCK for both
#else
  const int32_t inProgress = EINPROGRESS, wouldBlock = EAGAIN;
#endif
  EXPECT_EQ(TranslateError(inProgress, kOperationConnect), kErrorInProgress);
  EXPECT_EQ(TranslateError(wouldBlock, kOperationSend), kErrorWouldBlock);
  EXPECT_EQ(TranslateError(wouldBlock, kOperationReceive), kErrorWouldBlock);
  EXPECT_EQ(TranslateError(0, kOperationConnect), 0);
  EXPECT_EQ(TranslateError(10061, kOperationConnect), 10061);  // any other error passes
  EXPECT_EQ(TranslateError(wouldBlock, 6999), wouldBlock);     // as does any other operation
}

}  // namespace
