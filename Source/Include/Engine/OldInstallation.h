// An installation of the game made by the installer of the earlier
// generation: its detection (the conditions telling which of its data
// archives are present), the import of its uninstall log "GIIUnin.dat" into
// an Uninstall.xml that the usual update of uninstall data extends, and the
// removal of its Add/Remove Programs key after a successful install.
//
// The old log, read front to back, all numbers 32-bit little-endian:
//   header    bytes up to and including the first NUL (not used)
//   records   while bytes remain: a type, then its body
//     1   string                        a file (the debug logs left out)
//     2   string                        a folder
//     3   string                        a file, kept whatever its name
//     16  number, string, number        skipped
//     32  number, key, value name, number, string
//                                       a registry value
//     256 number                        skipped
//     any other type has no body
// A string is a length N (at most 1024) and N bytes, its text ending at the
// first NUL among them. Texts are in the Windows ANSI code page; the import
// writes them as UTF-8.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "Engine/InstallerStatus.h"
#include "Engine/PathHelpers.h"
#include "Tessaril/String.h"

class Conditions;

/// A registry value of the old log: its key and value name.
using OldLogRegistryValue = std::pair<ByteString, ByteString>;

/// Orders registry values ignoring case, by key, then by value name.
struct OldLogRegistryLess {
  bool operator()(const OldLogRegistryValue& a, const OldLogRegistryValue& b) const {
    const Tessaril::String::LessNoCase less;
    if (less(a.first, b.first)) return true;
    if (less(b.first, a.first)) return false;
    return less(a.second, b.second);
  }
};

/// What the import keeps of an old log, texts as the log holds them (ANSI),
/// each set ordered and unique ignoring case.
struct OldUninstallLog {
  PathSet files;
  PathSet folders;
  std::set<OldLogRegistryValue, OldLogRegistryLess, Tessaril::Memory::AllocSTL<OldLogRegistryValue>> registry;
};

/// Where the log reader takes its bytes, front to back.
class OldLogInput {
 public:
  virtual ~OldLogInput() = default;
  /// Exactly count bytes, or a status of level 3 (a short read included).
  virtual InstallerStatus Read(uint32_t count, void* buffer) = 0;
};

/// The longest string of an old log; a longer one makes the log corrupt.
constexpr uint32_t kOldLogMaxString = 1024;

/// Reads the header and every record of a log of `size` bytes into `log`.
/// A read failure (a log that ends inside a record) is the input's status;
/// a string longer than kOldLogMaxString is "{File%sIsCorrupt}" with `path`.
/// Empty texts, and texts holding control characters (no path or name an
/// XML document can carry), are skipped.
InstallerStatus ReadOldUninstallLog(OldLogInput& input, uint32_t size, const ByteString& path,
                                    OldUninstallLog& log);

/// Sets "G2Installed", "Installed", "G2MusicInstalled", "G2MoviesInstalled"
/// and "G2CharInstalled" to whether the data archives are in the folder of
/// the older installation ("{OriginalInstallPath}" when the runtime symbols
/// define it, else the registry's "Garnox II" "InstallPath", machine-wide
/// first). Without one, only the first two are set, to false.
void DetectOriginalInstall(Conditions& conditions);

/// The Windows folder followed by "GIIUnin.dat".
ByteString GetOldUninstallLogPath();
/// The uninstall folder of the installer state (the controller sets it to
/// the base uninstall folder) followed by "Uninstall.xml".
ByteString GetUninstallDataPath();

/// Windows: ImportOldUninstallLogFrom(GetOldUninstallLogPath(), the
/// installer state's uninstall folder). macOS had no older installer:
/// success, nothing done. The Create of `update_uninstall_data` calls it and
/// fails with any status of level 3 or more.
InstallerStatus ImportOldUninstallLog();

/// The import: when the folder holds no Uninstall.xml yet and the old log
/// exists, writes one (head, localisation, the log's files, folders below
/// the game or start-menu folder and registry values, the fixed tail) and
/// stores its path as the product's "UninstallPath" registry value. Success
/// when there is uninstall data already; the warning "{File%sNotFound}"
/// without an old log; a failure leaves no Uninstall.xml behind.
InstallerStatus ImportOldUninstallLogFrom(const ByteString& oldLogPath, const ByteString& uninstallFolder);

/// Windows: deletes the older installer's Add/Remove Programs key ("Garnox
/// II" under the user's Uninstall key); failures are ignored. Nothing on
/// macOS. Always success. The engine calls it once an install has succeeded.
InstallerStatus DeleteOldUninstallRegistryKey();
