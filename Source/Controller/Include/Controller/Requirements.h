// What the installer requires of the machine and of the install folder: the
// supported and recommended system versions of the product data, the folder
// rule handed to the install-folder chooser, the required space, the space
// for the uninstall data and the texts of the folder check's codes.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"
#include "Tessaril/SystemInfo.h"

/// Picks the requirement out of a version list: entries separated by
/// colons, each "major[,minor[,third[,build]]][-SP<major>[,<minor>]]"
/// (case ignored), optionally followed by white space and a comment. The
/// entry whose major and minor are the running system's is the
/// requirement, else the lowest entry; a list where nothing matches
/// requires 99.99, which no system meets. Numbers an entry leaves out are 0.
/// True when the last entry looked at matched the pattern.
bool ParseOSVersionRequirement(const char* list, const Tessaril::System::OSVersion& running,
                               Tessaril::System::OSVersion& requirement);
/// The running system at least the product data's supported list
/// ("{WinNT_SupportedOS}", "{MacOS_SupportedOS}"); the Windows 9x family
/// and unknown platforms are never supported.
bool IsSupportedOSVersion(const Tessaril::System::OSVersion& running);
/// The same for the recommended list; a product without one recommends
/// every system.
bool IsRecommendedOSVersion(const Tessaril::System::OSVersion& running);
/// Where the running system's version comes from (a test may replace it);
/// null restores the system's own.
using OSVersionSource = Tessaril::System::OSVersion (*)();
void SetOSVersionSource(OSVersionSource source);
Tessaril::System::OSVersion GetRunningOSVersion();
/// Makes the system conditions ask the two tests above of the running
/// system.
void InstallRequirementChecks();

/// The install-folder chooser's rule: 0 none, 1 the folder must exist, 2 it
/// must be new, 3 it must not lie inside the previous installation, 4 both
/// 3 and 2.
int32_t GetInstallFolderRule();
/// Decimal digits as an unsigned 64-bit number; reading ends at the first
/// character that is not a digit.
uint64_t ParseDecimal64(const char* text);
/// True when the path, turned into Windows form with a trailing separator
/// (the caller's text changes), names an existing folder.
bool IsExistingInstallFolder(ByteString& path);

/// The folder check's code for a lack of space for the uninstall data.
enum : int32_t { kUninstallDataNotEnoughSpace = 6 };
/// 6 when the product data's "UninstallDataRequiredSpace" (a C number:
/// decimal, 0x hexadecimal or 0 octal) exceeds the free space of the
/// uninstall data's volume, else 0.
int32_t CheckUninstallDataSpace();
/// The localised message of a folder check's code; "" for 0 and unknown codes.
ByteString InstallFolderErrorText(int32_t code);
/// The message of code 6: the required megabytes and the volume's root.
ByteString UninstallDataSpaceText();
/// The folder check's code for the install folder (the installer state's,
/// else the default one) with the required space and the folder rule; 6
/// first when the uninstall data lack room; 0 when it can be installed into.
int32_t InstallFolderProblem();

/// The folder of the uninstall data, ending in '\': the parent folder of the
/// path stored in the registry value "{BaseUninstallRegistryKey}" when the
/// product data names one and it leads to an existing path; else on Windows
/// the first free "<Common Files>\Tessaril Entertainment\<product>[ (n)]\",
/// on macOS "Uninstall\" inside the install folder.
ByteString InstallerGetBaseUninstallKey();
