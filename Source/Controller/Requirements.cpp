// The system-version lists of the product data (PCRE), the folder rule, the
// required space and the uninstall data's space check with its texts.
#include "Controller/Requirements.h"

#include <pcre.h>

#include <atomic>
#include <cstdlib>

#include "Engine/Conditions.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"

namespace {

using Tessaril::System::OSVersion;

constexpr char kVersionPattern[] =
    "^(\\d+)(?:,(\\d+))?(?:,(\\d+))?(?:,(\\d+))?(?:-SP(\\d+)(?:,(\\d+))?)?(?:\\s+.*)?$";

OSVersion SystemVersion() { return OSVersion::GetCurrent(); }

std::atomic<OSVersionSource> gVersionSource{&SystemVersion};

/// Reads one entry into the record; false when it does not match.
bool MatchEntry(const ByteString& entry, OSVersion& out) {
  const char* error = nullptr;
  int errorOffset = 0;
  pcre* pattern = pcre_compile(kVersionPattern, PCRE_CASELESS, &error, &errorOffset, nullptr);
  if (!pattern) return false;
  int groups[7 * 3];
  const int matched = pcre_exec(pattern, nullptr, entry.c_str(), int(entry.size()), 0, 0, groups, 7 * 3);
  pcre_free(pattern);
  if (matched < 2) return false;
  // Numbers an entry leaves out are 0, never an earlier entry's (a plain
  // "6,0" must not ask Vista for XP's service pack).
  int32_t* fields[6] = {&out.major, &out.minor, &out.third, &out.build, &out.servicePackMajor,
                        &out.servicePackMinor};
  for (int group = 1; group <= 6; ++group) {
    *fields[group - 1] = 0;
    if (group < matched && groups[2 * group] >= 0)
      *fields[group - 1] = int32_t(std::strtol(entry.c_str() + groups[2 * group], nullptr, 10));
  }
  return true;
}

bool MeetsList(const OSVersion& running, const char* symbol) {
  const ByteString list = GetInstallerProductData().Expand(FormatString("{%s}", symbol));
  OSVersion requirement = running;
  (void)ParseOSVersionRequirement(list.c_str(), running, requirement);
  return Tessaril::System::CompareOSVersions(running, requirement) >= 0;
}

bool SupportedNow() { return IsSupportedOSVersion(GetRunningOSVersion()); }
bool RecommendedNow() { return IsRecommendedOSVersion(GetRunningOSVersion()); }

long ProductNumber(const char* name) {
  return std::atol(GetInstallerProductData().Expand(FormatString("{%s}", name)).c_str());
}

uint32_t UninstallDataRequired() {
  return uint32_t(std::strtoul(GetInstallerProductData().Expand("{UninstallDataRequiredSpace}").c_str(), nullptr, 0));
}

}  // namespace

bool ParseOSVersionRequirement(const char* list, const OSVersion& running, OSVersion& requirement) {
  OSVersion lowest = running;
  lowest.Clear();
  lowest.major = 99;
  lowest.minor = 99;
  OSVersion entryRecord = running;
  entryRecord.Clear();
  bool matched = false;
  ByteStringList entries;
  (void)SplitString(list ? list : "", ':', entries);
  for (const ByteString& entry : entries) {
    matched = MatchEntry(entry, entryRecord);
    if (!matched) continue;
    if (Tessaril::System::CompareOSVersions(lowest, entryRecord) > 0) lowest = entryRecord;
    if (entryRecord.major == running.major && entryRecord.minor == running.minor) {
      requirement = entryRecord;
      return true;
    }
  }
  requirement = lowest;
  return matched;
}

bool IsSupportedOSVersion(const OSVersion& running) {
  switch (running.platform) {
    case Tessaril::System::kPlatformWindowsNT:
      return MeetsList(running, "WinNT_SupportedOS");
    case Tessaril::System::kPlatformMacOS:
      return MeetsList(running, "MacOS_SupportedOS");
    case 3:
    case 5:
      return true;
    default:
      return false;
  }
}

bool IsRecommendedOSVersion(const OSVersion& running) {
  const char* symbol = nullptr;
  switch (running.platform) {
    case Tessaril::System::kPlatformWindowsNT:
      symbol = "WinNT_RecommendedOS";
      break;
    case Tessaril::System::kPlatformMacOS:
      symbol = "MacOS_RecommendedOS";
      break;
    case 3:
    case 5:
      return true;
    default:
      return false;
  }
  if (!GetInstallerProductData().IsDefined(symbol)) return true;
  return MeetsList(running, symbol);
}

void SetOSVersionSource(OSVersionSource source) { gVersionSource.store(source ? source : &SystemVersion); }

OSVersion GetRunningOSVersion() { return gVersionSource.load()(); }

void InstallRequirementChecks() {
  SystemProbe& probe = GetSystemProbe();
  probe.isSupportedOS = &SupportedNow;
  probe.isRecommendedOS = &RecommendedNow;
}

int32_t GetInstallFolderRule() {
  const bool mustBeNew = ProductNumber("MustInstallInNewFolder") != 0;
  if (ProductNumber("CantInstallUnderRoRFolder") != 0) return mustBeNew ? 4 : 3;
  if (ProductNumber("MustInstallInExistingFolder") != 0) return 1;
  return mustBeNew ? 2 : 0;
}

uint64_t ParseDecimal64(const char* text) {
  uint64_t value = 0;
  for (const char* at = text ? text : ""; *at >= '0' && *at <= '9'; ++at) value = value * 10 + uint64_t(*at - '0');
  return value;
}

bool IsExistingInstallFolder(ByteString& path) {
  path = AppendCharIfMissing(ToWindowsPath(path), '\\');
  return Tessaril::File::IsDirectory(path.c_str());
}

int32_t CheckUninstallDataSpace() {
  if (!GetInstallerProductData().IsDefined("UninstallDataRequiredSpace")) return 0;
  const uint64_t required = UninstallDataRequired();
  const ByteString base = FindExistingAncestorFolder(InstallerGetBaseUninstallKey());
  const uint64_t free = Tessaril::File::GetFreeSpace(base.c_str());
  return free < required ? kUninstallDataNotEnoughSpace : 0;
}

ByteString InstallFolderErrorText(int32_t code) {
  switch (code) {
    case 1:
      return FormatLocalized("{Win32_InvalidDirectory}");
    case 2:
      return FormatLocalized("{Win32_NotEnoughSpace}");
    case 3:
      return FormatLocalized("{Win32_DirectoryDoesNotExist}");
    case 4:
      return FormatLocalized("{Win32_DirectoryExists}");
    case 5:
      return FormatLocalized("{CantInstallUnderRoRFolder}");
    case kUninstallDataNotEnoughSpace:
      return UninstallDataSpaceText();
    case 7:
      return FormatLocalized("{CannotWriteToDestination}");
    default:
      return ByteString();
  }
}

ByteString UninstallDataSpaceText() {
  const ByteString root = GetPathRootOrUnknown(FindExistingAncestorFolder(InstallerGetBaseUninstallKey()));
  // The key's conversion is %d: the megabytes go as a whole number (rounded
  // up, so that a shortfall never reads as 0), not as the double a %d
  // would misread.
  const uint32_t required = UninstallDataRequired();
  const int megabytes = int((uint64_t(required) + 1048575) / 1048576);
  return FormatLocalized("{Win32_UninstallDataNotEnoughSpace%d%s}", megabytes, root.c_str());
}
