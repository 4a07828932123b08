// The services of the application controller and of the platform shell that
// the engine calls. The engine declares them and never defines them: the
// controller and the Windows shell (or the macOS layer) supply the bodies,
// and until they exist the headless controller does (Source/Headless/).
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"

// ---------------------------------------------------------------------------
// Controller

/// The bootstrap folder (the `path` option, else the program's folder),
/// ending in a separator.
const char* GetBootstrapPath();
/// Posts a progress value (0 to 1) and a text to the user interface.
void PostProgressValue(float value, int32_t unused, const char* text);
/// Whether the running system is at least the product's supported
/// ("{WinNT_SupportedOS}") or recommended ("{WinNT_RecommendedOS}") version.
bool IsSupportedOS();
bool IsRecommendedOS();

// ---------------------------------------------------------------------------
// Shell

/// True when the process token belongs to the Administrators group.
bool InstallerIsAdmin();
/// True when the major system version is 6 or more.
bool IsWindowsVistaOrLater();
/// The Program Files folder, ending with '\'.
ByteString GetProgramFilesFolder();
/// The Windows folder.
ByteString GetWindowsFolder();
/// True when the path's drive is a CD-ROM or removable drive.
bool GetDriveTypeOfPath(const char* path);
/// Asks for a disc by volume label and check file; its root, or "" when the
/// user gives up.
ByteString InstallerRequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle);
