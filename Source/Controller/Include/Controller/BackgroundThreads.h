// The threads beside the install flow: the unpacker of the main
// user-interface data (at most one per process) and, on Windows, the silent
// runtime-library installer.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"

/// Unpacks the install-CD set "Unpack" of the main user-interface data,
/// ignoring the outcome; the engine's unpack state goes from 1 to 2. Started
/// through InstallerBeginThread; the argument is ignored.
void UnpackUIDataThread(void* argument);
/// Claims the unpacker (state 0 to 1) and starts it; false when it was
/// claimed before (it runs or has run).
bool StartUIDataUnpacker();
/// Unpacks the folders of the set ("InstallCD\<set>\", for the product and
/// "ALL", with the locale's and the global folder when the product
/// definitions name a LocCode) of the installer data of the kind (1 preload,
/// 2 main user-interface data, 3 installer data) into the temporary data
/// folder. A locale folder that fails with an error ends the set.
[[nodiscard]] InstallerStatus UnpackInstallCDSet(const char* set, int32_t kind, uint32_t flags);
/// The unpack of one folder, as UnpackInstallCDSet calls it (a test may
/// replace it); null restores the installer data's own.
using FolderUnpacker = InstallerStatus (*)(const ByteString& folder, int32_t kind, uint32_t flags);
void SetFolderUnpacker(FolderUnpacker unpacker);

/// Whether an install start is to start the runtime-library installer:
/// true once per process, for the first call that finds its package in the
/// temporary data folder (Windows only; always false elsewhere): the
/// libraries are installed once, not again at every start of the flow.
bool ClaimVCRuntimeInstall();
/// Starts the platform's runtime-library installer from the temporary data
/// folder, quietly, without waiting; failures are not reported. Windows
/// only: it does nothing elsewhere. The argument is ignored.
void InstallVCRuntimeThread(void* argument);
/// The quiet-install arguments of the runtime-library package.
extern const char kVCRuntimeArguments[];
