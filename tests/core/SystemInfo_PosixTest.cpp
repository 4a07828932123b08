// The macOS body's own services and the stand-ins under it: Gestalt with a
// configured system version, sysctl names, the folder manager, the bundle
// version reader on small property lists, the machine record and the
// volume of the nearest existing ancestor.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "Compat/CoreServices.h"
#include "Compat/IOKit.h"
#include "Compat/Sysctl.h"
#include "GTest.h"
#include "ScratchFolder.h"
#include "Tessaril/SocketError.h"
#include "Tessaril/SystemInfo.h"

using namespace Tessaril::System;

namespace {

// A fresh scratch folder for one test, removed with its contents afterwards.
class TempFolder {
 public:
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  // If the folder could not be made, the test runs on and created_ stays false.
  TempFolder() {
    path_ = TestSupport::MakeScratchFolder("SystemInfoTest", &created_);
    EXPECT_TRUE(created_) << path_;
  }
  // Nothing is removed unless this object made the folder, so a failed creation cannot delete what
  // happens to be at that path.
  ~TempFolder() {
    if (created_) (void)Tessaril::File::RemoveDirectoryTree(path_.c_str(), true);
  }
  const std::string& Path() const { return path_; }
  // The name is relative to the folder and may contain slashes. The full path comes back, ready to
  // hand to the reader under test.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    // The search starts behind the scratch folder's own slash. "Game.app/Contents/Info.plist"
    // makes Game.app and then Game.app/Contents; the part after the last slash is the file. A
    // folder that exists already makes mkdir fail harmlessly, so several files can share one.
    for (size_t slash = path.find('/', path_.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    return path;
  }

 private:
  std::string path_;
  bool created_ = false;  // the folder is ours to remove
};

// Sets an environment variable for one scope.
class ScopedEnvironment {
 public:
  // A null value removes the variable for the scope. The name is kept as a pointer, so it must
  // outlive the object, as a literal does.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // The old value is copied because setenv or unsetenv may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // Tells a variable that was unset from one that was set to an empty text, so the destructor can
  // restore either state.
  bool had_;
  std::string old_;
};

// ---- Gestalt and the version record ------------------------------------------------

TEST(SystemInfoPosixTest, SystemVersionComesFromGestaltInBcdOrParts) {
  // The packed form holds the major number in two decimal digits and the others in one each, so
  // 10.5.8 is 0x1058. A part above 9 is held at 9: 10.10.5 becomes 0x1095.
  struct Case {
    const char* configured;
    SInt32 packed;
    bool hasParts;
    int32_t major, minor, third;
  };
  const Case cases[] = {
      {"10.3.9", 0x1039, false, 10, 3, 9},    // before 10.4 only the packed form exists
      {"10.5.8", 0x1058, true, 10, 5, 8},
      {"10.4.11", 0x1049, true, 10, 4, 11},   // the packed form caps the digit; the parts do not
      {"10.10.5", 0x1095, true, 10, 10, 5},
      {"9.2", 0x0920, false, 9, 2, 0},
      {"not a version", 0x1068, true, 10, 6, 8},  // the default
      {nullptr, 0x1068, true, 10, 6, 8},
  };
  for (const Case& c : cases) {
    ScopedEnvironment version("TESSARIL_GESTALT_SYSTEM_VERSION", c.configured);
    const char* label = c.configured ? c.configured : "(unset)";
    SInt32 response = -1;
    ASSERT_EQ(Gestalt(gestaltSystemVersion, &response), noErr) << label;
    EXPECT_EQ(response, c.packed) << label;
    // Systems before 10.4 do not know the selectors for the parts. GetCurrent must then take the
    // numbers from the packed form, 0x1039 giving 10, 3 and 9.
    EXPECT_EQ(Gestalt(gestaltSystemVersionMajor, &response), c.hasParts ? noErr : gestaltUndefSelectorErr) << label;
    // The variable changes with each row, so GetCurrent has to ask again each time; an answer kept
    // from the first row would fail the second.
    const OSVersion current = OSVersion::GetCurrent();
    EXPECT_EQ(current.platform, kPlatformMacOS) << label;
    EXPECT_EQ(current.major, c.major) << label;
    EXPECT_EQ(current.minor, c.minor) << label;
    EXPECT_EQ(current.third, c.third) << label;
    EXPECT_EQ(current.build, 0) << label;
    EXPECT_EQ(current.servicePackMajor, 0) << label;
  }
  SInt32 response = 0;
  // An unknown selector and a missing place for the answer are told apart by their error codes.
  EXPECT_EQ(Gestalt(0x71717171u, &response), gestaltUndefSelectorErr);
  EXPECT_EQ(Gestalt(gestaltSystemVersion, nullptr), paramErr);
}

// ---- sysctl -------------------------------------------------------------------------

int32_t Sysctl32(const char* name) {
  // Reads one 32-bit value. The size that comes back must be exactly four bytes, so a name that
  // answers with another width fails here.
  int32_t value = -1;
  size_t size = sizeof value;
  EXPECT_EQ(sysctlbyname(name, &value, &size, nullptr, 0), 0) << name;
  EXPECT_EQ(size, sizeof value) << name;
  return value;
}

TEST(SystemInfoPosixTest, SysctlAnswersTheHardwareNames) {
  const int32_t logical = Sysctl32("hw.ncpu");
  // The logical count covers the processors that are online, not those merely configured.
  EXPECT_EQ(logical, sysconf(_SC_NPROCESSORS_ONLN));
  const int32_t physical = Sysctl32("hw.physicalcpu");
  EXPECT_GE(physical, 1);
  EXPECT_LE(physical, logical);
  // GetProcessorCount gives the physical cores here; the hyper-threads are counted by
  // GetLogicalProcessorCount.
  EXPECT_EQ(GetProcessorCount(), physical);
  EXPECT_EQ(GetLogicalProcessorCount(), logical);

  // The usual two steps: a null buffer asks for the size, and the second call passes that size as
  // the room available.
  uint64_t memory = 0;
  size_t size = 0;
  ASSERT_EQ(sysctlbyname("hw.memsize", nullptr, &size, nullptr, 0), 0);  // the size alone
  EXPECT_EQ(size, sizeof memory);
  ASSERT_EQ(sysctlbyname("hw.memsize", &memory, &size, nullptr, 0), 0);
  // Both factors are widened before multiplying, since the product can exceed a 32-bit long.
  EXPECT_EQ(memory, uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE)));
  EXPECT_EQ(GetPhysicalMemorySize(), memory);

  // Four bytes cannot hold the 64-bit memory size, and the call must fail with ENOMEM instead of
  // storing a part of it.
  int32_t narrow = 0;
  size = sizeof narrow;
  EXPECT_EQ(sysctlbyname("hw.memsize", &narrow, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(sysctlbyname("hw.nosuchname", &narrow, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sysctlbyname("hw.optional.altivec", &narrow, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // Passing a new value asks for a write, which is refused with EPERM.
  EXPECT_EQ(sysctlbyname("hw.ncpu", nullptr, &size, &narrow, sizeof narrow), -1);
  EXPECT_EQ(errno, EPERM);
}

// The cores and packages come from the topology in /sys now; they must be
// what /proc/cpuinfo says, where it names the core ids.
TEST(SystemInfoPosixTest, SysctlCountsTheCoresAndPackagesOfProcCpuinfo) {
  FILE* file = std::fopen("/proc/cpuinfo", "r");
  if (!file) GTEST_SKIP() << "no /proc/cpuinfo";
  // Core ids repeat from package to package, and the threads of one core share both ids, so the
  // pair identifies a core. Two packages with cores 0 and 1 and two threads each list eight
  // processors, but give four pairs and two packages.
  std::set<std::pair<long, long>> cores;
  std::set<long> packages;
  long package = -1, core = -1;
  char line[512];
  // Stores the finished processor and resets both ids, so that a processor without these lines
  // does not inherit those of the one before.
  auto processorEnds = [&] {
    if (core >= 0) cores.insert({package, core}), packages.insert(package);
    package = core = -1;
  };
  while (std::fgets(line, sizeof line, file)) {
    const char* colon = std::strchr(line, ':');
    // A blank line ends the description of one processor.
    if (line[0] == '\n') processorEnds();
    if (colon && std::strncmp(line, "physical id", 11) == 0) package = std::strtol(colon + 1, nullptr, 10);
    if (colon && std::strncmp(line, "core id", 7) == 0) core = std::strtol(colon + 1, nullptr, 10);
  }
  // Covers a last processor with no blank line after it. If there was one, core is -1 again and
  // the call does nothing.
  processorEnds();
  std::fclose(file);
  // Some processors are listed without core ids. The counts then have nothing to be compared with,
  // so the test is skipped.
  if (cores.empty()) GTEST_SKIP() << "/proc/cpuinfo names no core ids";
  EXPECT_EQ(Sysctl32("hw.physicalcpu"), int32_t(cores.size()));
  EXPECT_EQ(Sysctl32("hw.packages"), int32_t(packages.size()));
}

#if defined(__x86_64__) || defined(__i386__)
TEST(SystemInfoPosixTest, SysctlProcessorFieldsAreCpuidLeafOne) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  EXPECT_EQ(uint32_t(Sysctl32("machdep.cpu.signature")), eax);
  // These are the raw fields of the signature, with the extended parts not added in: 0x0001067A
  // gives family 6 and extended model 1.
  EXPECT_EQ(Sysctl32("machdep.cpu.family"), int32_t((eax >> 8) & 0xF));
  EXPECT_EQ(Sysctl32("machdep.cpu.extmodel"), int32_t((eax >> 16) & 0xF));
  EXPECT_EQ(Sysctl32("hw.optional.sse2"), 1);
  EXPECT_EQ(Sysctl32("hw.optional.sse3"), int32_t(ecx & 1));

  CpuInfo info;
  ASSERT_TRUE(info.Fill());
  EXPECT_EQ(info.vendor, 1) << "the macOS body reports type 1";
  EXPECT_EQ(uint32_t(info.signature), eax);
  // MMX, SSE and SSE2 are expected without a test. Bit 0 of ecx adds SSE3 and bit 19 adds SSE4.
  const int32_t expected = kFeatureMMX | kFeatureSSE | kFeatureSSE2 | ((ecx & 1) ? kFeatureSSE3 : 0) |
                           ((ecx >> 19 & 1) ? kFeatureSSE4 : 0);
  EXPECT_EQ(info.features, expected);
}
#endif

// ---- Folders and names --------------------------------------------------------------

TEST(SystemInfoPosixTest, CommonAppDataPathIsTheSharedFolderMadeWhenMissing) {
  // The folder is declared before the variable, so HOME is restored first and the folder removed
  // afterwards. The shared folder is thus made in the scratch folder and not in the user's real
  // home.
  TempFolder home;
  ScopedEnvironment variable("HOME", home.Path().c_str());
  char path[1024];
  ASSERT_TRUE(GetCommonAppDataPath(path, sizeof path));
  EXPECT_EQ(std::string(path), home.Path() + "/Shared");
  struct stat status;
  ASSERT_EQ(stat(path, &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The same path fitted with 1024 bytes, so one byte less is refused for the size offered and not
  // for the length of the path.
  EXPECT_FALSE(GetCommonAppDataPath(path, 1023));

  FSRef folder;
  // The order matters: the folder must still be missing for the first call to fail, and the second
  // call then makes it.
  EXPECT_EQ(FSFindFolder(kUserDomain, kPreferencesFolderType, kDontCreateFolder, &folder), fnfErr);
  ASSERT_EQ(FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, &folder), noErr);
  // Eight bytes are too few for the path, which must give an error and not a cut path.
  UInt8 small[8];
  EXPECT_EQ(FSRefMakePath(&folder, small, sizeof small), paramErr);
  EXPECT_EQ(FSFindFolder(kUserDomain, 0x74656d70u, kCreateFolder, &folder), fnfErr);  // 'temp' is not kept here
}

TEST(SystemInfoPosixTest, ExecutableDirectoryAndComputerNameComeFromTheSystem) {
  char executable[4096] = {};
  // readlink writes no terminator. The zeroed array and the byte held back provide it.
  ASSERT_GT(readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
  std::string expected(executable);
  expected.resize(expected.rfind('/'));
  // Cuts at the last slash and drops the slash too, because this platform's directory comes
  // without one: "/opt/app/test" would become "/opt/app".
  char folder[4096];
  ASSERT_TRUE(GetExecutableDirectory(folder, sizeof folder));
  EXPECT_EQ(std::string(folder), expected);

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  char name[256];
  EXPECT_STREQ(GetComputerName(name, sizeof name), host);
}

TEST(SystemInfoPosixTest, SocketErrorReadsErrno) {
  using namespace Tessaril::Socket;
  // GetError takes its code from errno, so errno is set directly before each call, where no other
  // library call can change it.
  errno = EINPROGRESS;
  EXPECT_EQ(GetError(kOperationConnect), kErrorInProgress);
  errno = EWOULDBLOCK;
  EXPECT_EQ(GetError(kOperationReceive), kErrorWouldBlock);
  // A refused connection is not an unfinished operation, so its code comes back unchanged.
  errno = ECONNREFUSED;
  EXPECT_EQ(GetError(kOperationConnect), ECONNREFUSED);
  errno = 0;
  EXPECT_EQ(GetError(kOperationSend), 0);
}

// ---- Bundle versions ------------------------------------------------------------------

std::string Plist(const std::string& entries) {
  // Wraps the entries in a complete property list with a single top-level dictionary. They go in
  // as they are, so a test can place nested or malformed elements there.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         entries + "</dict>\n</plist>\n";
}

// The value is not escaped, which lets a row put a character reference such as "&#46;" into the
// XML.
std::string Entry(const std::string& key, const std::string& value) {
  return "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
}

// One reading of a bundle: whether it succeeded and the four numbers it left.
struct Version {
  bool ok;
  int32_t numbers[4];
};

Version Read(const std::string& path) {
  Version version;
  // Filled with a pattern so that a number GetBundleVersion does not write shows up. The rows that
  // fail expect four zeros, not leftovers.
  std::memset(version.numbers, 0x5A, sizeof version.numbers);
  version.ok = GetBundleVersion(path.c_str(), version.numbers);
  return version;
}

// The label names the row, since a failure is reported at these shared lines and not at the
// caller's.
void ExpectVersion(const Version& got, bool ok, int32_t a, int32_t b, int32_t c, int32_t d, const std::string& label) {
  EXPECT_EQ(got.ok, ok) << label;
  EXPECT_EQ(got.numbers[0], a) << label;
  EXPECT_EQ(got.numbers[1], b) << label;
  EXPECT_EQ(got.numbers[2], c) << label;
  EXPECT_EQ(got.numbers[3], d) << label;
}

// Both version keys are present, and the four-part text wins over the plain "9".
TEST(SystemInfoPosixTest, BundleVersionPrefersFourPartFileVersion) {
  TempFolder folder;
  folder.Write("Game.app/Contents/Info.plist",
               Plist(Entry("CFBundleName", "Game") + Entry("TessarilFileVersion", "1.2.3.4") +
                     Entry("CFBundleVersion", "9")));
  ExpectVersion(Read(folder.Path() + "/Game.app"), true, 1, 2, 3, 4, "bundle");
  ExpectVersion(Read(folder.Path() + "/Game.app/"), true, 1, 2, 3, 4, "trailing slash");
  // Engine paths come with backslashes.
  std::string backslashed = folder.Path() + "\\Game.app";
  // The scratch folder's own slashes are turned as well, so the reader has to convert the whole
  // path and not just its last part.
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  ExpectVersion(Read(backslashed), true, 1, 2, 3, 4, "backslashes");
  // A flat bundle keeps Info.plist at its root; a plain file is its own list.
  folder.Write("Flat.bundle/Info.plist", Plist(Entry("CFBundleVersion", "5.6")));
  // Parts that the text does not give are zero: "5.6" becomes 5, 6, 0, 0.
  ExpectVersion(Read(folder.Path() + "/Flat.bundle"), true, 5, 6, 0, 0, "flat bundle");
  const std::string file = folder.Write("Tool.plist", Plist(Entry("CFBundleVersion", "7")));
  ExpectVersion(Read(file), true, 7, 0, 0, 0, "file");
}

TEST(SystemInfoPosixTest, BundleVersionTextsParseLikeTheirPattern) {
  // The file version counts if all four parts can be read; otherwise the bundle version decides,
  // and one number is enough for it. "1.2.3" with "8.1" therefore gives 8, 1, 0, 0, and "1.2.3.x"
  // with no bundle version fails with zeros, not with 1, 2, 3.
  struct Case {
    const char* fileVersion;  // null: no such key
    const char* bundleVersion;
    bool ok;
    int32_t numbers[4];
  };
  const Case cases[] = {
      {nullptr, "1.2", true, {1, 2, 0, 0}},
      {nullptr, "abc", false, {0, 0, 0, 0}},
      {nullptr, "3", true, {3, 0, 0, 0}},
      {nullptr, "1.2.3.4.5", true, {1, 2, 3, 4}},
      {nullptr, "2. 3.-4", true, {2, 3, -4, 0}},     // blanks and signs before a number, as %d takes them
      {nullptr, "7 .1", true, {7, 0, 0, 0}},         // but the dot must follow directly
      {nullptr, "99999999999.1", true, {INT32_MAX, 1, 0, 0}},
      {nullptr, "1&#46;2", true, {1, 2, 0, 0}},      // a character reference splits the text
      {"1.2.3", "8.1", true, {8, 1, 0, 0}},          // three parts are not a file version
      {"1.2.3.x", nullptr, false, {0, 0, 0, 0}},
      {"4.3.2.1", "abc", true, {4, 3, 2, 1}},
      {"", "", false, {0, 0, 0, 0}},
  };
  TempFolder folder;
  int index = 0;
  for (const Case& c : cases) {
    // An unrelated key comes first in each list, so the reader has to match key names and cannot
    // take the first string it meets.
    std::string entries = Entry("CFBundleIdentifier", "com.example.game");
    // A null leaves the key out altogether, while an empty text writes a key with an empty string.
    if (c.fileVersion) entries += Entry("TessarilFileVersion", c.fileVersion);
    if (c.bundleVersion) entries += Entry("CFBundleVersion", c.bundleVersion);
    const std::string path = folder.Write("Case" + std::to_string(index++) + ".plist", Plist(entries));
    const std::string label = std::string(c.fileVersion ? c.fileVersion : "-") + " / " +
                              (c.bundleVersion ? c.bundleVersion : "-");
    ExpectVersion(Read(path), c.ok, c.numbers[0], c.numbers[1], c.numbers[2], c.numbers[3], label);
  }
}

TEST(SystemInfoPosixTest, BundleVersionFailsClearlyOnMissingKeysAndBadLists) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"NoKeys.plist", Plist(Entry("CFBundleName", "Game"))},
      // Only the top-level dictionary counts, and only string values.
      {"Nested.plist", Plist("  <key>Inner</key>\n  <dict>\n" + Entry("CFBundleVersion", "1.2") + "  </dict>\n")},
      {"Integer.plist", Plist("  <key>CFBundleVersion</key>\n  <integer>5</integer>\n")},
      {"Unclosed.plist", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n" +
                             Entry("CFBundleVersion", "1.2") + "<dict>\n</plist>\n"},
      {"Cut.plist", Plist(Entry("CFBundleVersion", "1.2")).substr(0, 150)},
      {"Html.plist", "<html><body><dict><key>CFBundleVersion</key><string>1.2</string></dict></body></html>"},
      {"Array.plist", "<plist><array><string>1.2</string></array></plist>"},
      {"Binary.plist", std::string("bplist00\xd1\x01\x02", 11)},
      {"Empty.plist", ""},
  };
  for (const Case& c : cases)
    ExpectVersion(Read(folder.Write(c.name, c.content)), false, 0, 0, 0, 0, c.name);
  ExpectVersion(Read(folder.Path() + "/Missing.app"), false, 0, 0, 0, 0, "missing bundle");
  // Made by hand because Write creates folders just on the way to a file, and this bundle must
  // stay empty.
  mkdir((folder.Path() + "/Bare.app").c_str(), 0755);
  ExpectVersion(Read(folder.Path() + "/Bare.app"), false, 0, 0, 0, 0, "bundle without Info.plist");
  ExpectVersion(Read("/" + std::string(1100, 'a')), false, 0, 0, 0, 0, "path too long");
  // The ones show that the numbers are cleared even when there is no path to read.
  int32_t numbers[4] = {1, 1, 1, 1};
  EXPECT_FALSE(GetBundleVersion(nullptr, numbers));
  EXPECT_EQ(numbers[0], 0);
}

// ---- Machine identity --------------------------------------------------------------

template <class T>
T ReadAt(const uint8_t* record, size_t offset) {
  // Copies the bytes out instead of casting the pointer, so the record needs no particular
  // alignment.
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// Fixes the offsets of the record: the host name at 0, the hardware address at 256, four 32-bit
// processor values from 264, the memory size at 280 and the volume value at 288. The fingerprint
// test at the end relies on equal input giving equal bytes.
TEST(SystemInfoPosixTest, MachineRecordLayout) {
  uint8_t record[kMachineRecordSize];
  // A nonzero fill makes each byte that BuildMachineRecord leaves out visible, above all the gaps
  // between the fields.
  std::memset(record, 0xEE, sizeof record);
  BuildMachineRecord(record);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(record), host);
  // Starts at the terminator: the rest of the 256-byte name field must be zero, so that equal
  // names give equal records.
  for (size_t i = std::strlen(host); i < 256; ++i) ASSERT_EQ(record[i], 0) << i;
  // The address takes six bytes, 256 to 261. These two fill the gap before the 32-bit values at
  // 264 and must not vary.
  EXPECT_EQ(record[262], 0);
  EXPECT_EQ(record[263], 0);
  CpuInfo cpu;
  ASSERT_TRUE(cpu.Fill());
  EXPECT_EQ(ReadAt<int32_t>(record, 264), cpu.vendor);
  EXPECT_EQ(ReadAt<int32_t>(record, 268), cpu.features);
  EXPECT_EQ(ReadAt<int32_t>(record, 272), cpu.cores);
  EXPECT_EQ(ReadAt<int32_t>(record, 276), cpu.logicalProcessors);
  EXPECT_EQ(ReadAt<uint64_t>(record, 280), GetPhysicalMemorySize());
  EXPECT_EQ(ReadAt<uint64_t>(record, 288), GetWorkingVolumeValue());
  EXPECT_GT(GetWorkingVolumeValue(), 0u);

  // With a stable address the identity is stable too.
  uint8_t first[6], second[6];
  // The address is asked for twice, and the checks that depend on it run when both answers agree.
  // Without a steady address neither the record nor the fingerprint can be expected to repeat.
  GetPrimaryMACAddress(first);
  GetPrimaryMACAddress(second);
  if (std::memcmp(first, second, 6) == 0) {
    EXPECT_EQ(std::memcmp(record + 256, first, 6), 0);
    uint8_t a[16], b[16];
    EXPECT_TRUE(GetMachineFingerprint(a));
    EXPECT_TRUE(GetMachineFingerprint(b));
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
  }
}

TEST(SystemInfoPosixTest, PrimaryInterfaceMatchingYieldsAtMostOneAddress) {
  // IOServiceGetMatchingServices takes over one reference to the matching dictionary, so the test
  // does not release it.
  CFMutableDictionaryRef matching = IOServiceMatching(kIOEthernetInterfaceClass);
  ASSERT_NE(matching, nullptr);
  io_iterator_t all = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &all), KERN_SUCCESS);
  int interfaces = 0;
  // The iterator returns 0 at its end. Each object it hands out belongs to the caller, so both the
  // interface and its parent are released in the loop.
  while (io_object_t interface = IOIteratorNext(all)) {
    ++interfaces;
    io_registry_entry_t controller = 0;
    // The hardware address is a property of the controller, the parent of the interface in the
    // service plane, so it is read one level up.
    ASSERT_EQ(IORegistryEntryGetParentEntry(interface, kIOServicePlane, &controller), KERN_SUCCESS);
    // A property obtained from a Create function is owned by the caller, hence the CFRelease
    // below.
    CFTypeRef address = IORegistryEntryCreateCFProperty(controller, CFSTR(kIOMACAddress), kCFAllocatorDefault, 0);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(CFGetTypeID(address), CFDataGetTypeID());
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(address)), 6);
    CFRelease(address);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(interface, CFSTR(kIOMACAddress), kCFAllocatorDefault, 0), nullptr)
        << "the address belongs to the controller";
    EXPECT_EQ(IOObjectRelease(controller), KERN_SUCCESS);
    EXPECT_EQ(IOObjectRelease(interface), KERN_SUCCESS);
  }
  EXPECT_EQ(IOObjectRelease(all), KERN_SUCCESS);
  // The handle is gone after the first release, and a second one must report an error.
  EXPECT_NE(IOObjectRelease(all), KERN_SUCCESS) << "released once only";

  // A new dictionary is needed because the first call consumed the other one.
  matching = IOServiceMatching(kIOEthernetInterfaceClass);
  CFMutableDictionaryRef properties =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(properties, CFSTR(kIOPrimaryInterface), kCFBooleanTrue);
  CFDictionarySetValue(matching, CFSTR(kIOPropertyMatchKey), properties);
  // The matching dictionary holds its own reference to the properties, so the local one can go.
  CFRelease(properties);
  io_iterator_t primary = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &primary), KERN_SUCCESS);
  int primaries = 0;
  while (io_object_t interface = IOIteratorNext(primary)) {
    ++primaries;
    IOObjectRelease(interface);
  }
  IOObjectRelease(primary);
  // Asking for the primary interface gives one match if there is any interface, and none on a
  // machine without one.
  EXPECT_EQ(primaries, interfaces > 0 ? 1 : 0);
}

TEST(SystemInfoPosixTest, VolumeOfTheNearestExistingAncestor) {
  TempFolder folder;
  // The size found for the existing folder is the reference for the paths below it that do not
  // exist.
  const uint64_t volume = GetVolumeTotalSize(folder.Path().c_str());
  ASSERT_GT(volume, 0u);
  EXPECT_EQ(GetVolumeTotalSize((folder.Path() + "/missing/deeper/still").c_str()), volume);
  const std::string file = folder.Write("file.txt", "x");
  // Here an ancestor is a file and not a folder. The search upwards must get past the missing
  // names and still arrive at the same volume.
  EXPECT_EQ(GetVolumeTotalSize((file + "/under/a/file").c_str()), volume);
  EXPECT_GT(GetVolumeTotalSize("/"), 0u);
  // A relative name with no existing part, an empty path and a null path all give 0, which callers
  // can tell from a real size.
  EXPECT_EQ(GetVolumeTotalSize("no-such-relative-name"), 0u);
  EXPECT_EQ(GetVolumeTotalSize(""), 0u);
  EXPECT_EQ(GetVolumeTotalSize(nullptr), 0u);
}

}  // namespace
