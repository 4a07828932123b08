// The three entry points that frame a run, called by the front end in this
// order: InstallerStartup before the main window exists (false: quit without
// showing it), the after-window step once it is shown, InstallerShutdown
// after the message loop ended. All three run on the UI thread.
//
// Start-up finds the program's folders and the installer data (the tome
// archives beside the program, on a disc, or named on the command line),
// loads the product, localisation and page tables, refuses a second
// instance, sets the system conditions and shows the first page.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"
#include "Engine/KVXArchive.h"
#include "Engine/StringHelpers.h"

class InstallerTomeSymbolTable;

/// The start-up's findings, kept for the run.
struct StartupState {
  ByteString modulePath;       // the running program's folder, ending in a separator
  ByteString bootstrapExe;     // the `path` option when it exists, else the running program
  ByteString bootstrapPath;    // the `tomes` option, else the bootstrap program's folder; '\' form, ending in '\'
  ByteString destinationPath;  // install folder given from outside, ending in '\'; "" when none
  ByteString firstPage;        // the first page loaded ("InstallerPage.xml" or the `xml` option)
  ByteStringList localeCodes;  // the product's "{LocCodeList}", in order
  bool autostart = false;      // the product data define AutostartInstall
  bool defenderChanged = false;  // the start-up's Windows Defender call answered true
  KVXArchive dataArchive;      // the installer data, open during start-up (and after it with `optout`)

  /// Back to the state before a start-up (the archive closes).
  void Clear();
};

/// The one record of the process.
StartupState& GetStartupState();

/// The bootstrap title prefix: folders of earlier bootstrap copies carry it.
extern const char kBootstrapTitlePrefix[];
/// The fourteen tome names, in search order.
extern const char* const kTomeNames[14];

[[nodiscard]] bool InstallerStartup();
/// The after-window step's decision: unless `optout` is given, applies a
/// destination given from outside as the install folder; true when an
/// install must start now (a destination, or AutostartInstall). The
/// after-window step then starts the install flow with the `conditions`
/// option.
[[nodiscard]] bool PrepareAutomaticStart();
/// The after-window step: an automatic start runs StartInstall with the
/// `conditions` option.
void InstallerStartAfterWindow();
void InstallerShutdown();

/// Finds and opens the installer data archive: the `optout` archive (kept
/// only when its install media hold "Localization.xml"), else the first
/// `patchlist` entry, else the first tome name that opens. The last path
/// tried is returned also when nothing opened.
void OpenInstallerTomes(KVXArchive& archive, ByteString& lastPath, InstallerTomeSymbolTable& tomes);
/// Loads the first page under the page-load lock.
[[nodiscard]] InstallerStatus LoadFirstPage();
/// Appends the pieces of the product definitions' "{LocCodeList}" (split at
/// '/') to the start-up's locale codes.
void ReadLocaleCodeList();

const ByteString& GetBootstrapExe();
const ByteString& GetDestinationPath();
/// Stores the path with a trailing '\' ("" clears it).
void SetDestinationPath(const ByteString& path);
bool IsAutostartInstall();
/// The `passthroughparams` option with every double quote removed.
ByteString GetPassthroughParams();

// The platform's parts of the start-up (Startup_Win32.cpp, Startup_Posix.cpp).

/// The folder the process and the archive library work from: "C:\" on
/// Windows, the root folder on macOS.
const char* GetStartupRoot();
/// Before the working folder is set: nothing on Windows, the file-creation
/// mask on macOS.
void PreparePlatformStartup();
/// The running program's folder, ending in a separator.
ByteString QueryModulePath();
/// Before the placeholders are made: on Windows Vista or later the install
/// folder below Program Files and the uninstall data's folder are opened up
/// to Users (failures ignored); nothing on macOS.
void PreparePlatformInstallFolder();
/// The tome table's program entries (and the runtime symbols that go with
/// them) for the bootstrap program and path.
void FillTomeTable(InstallerTomeSymbolTable& tomes, const ByteString& bootstrapExe, const ByteString& bootstrapPath);
