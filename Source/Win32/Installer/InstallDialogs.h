// The install dialogs of the Windows program: the install-folder chooser,
// the error dialog and the modeless progress dialog. UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>

#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"

/// The folder chooser's answer: the chosen folder with one trailing '\', or
/// null when the user cancelled; the second text is always null.
using FolderDialogCallback = bool (*)(const char* path, const char* subfolder, bool fromChooser);

/// Runs the install-folder dialog modally. OK (only enabled while the path
/// passes the install-folder check) calls back with the chosen path, every
/// other end with null.
void ShowInstallFolderDialog(HINSTANCE instance, HWND parent, const char* initialPath, const char* productName,
                             const char* appendFolder, const char* defaultPath, uint64_t requiredSpace,
                             bool offerDesktopShortcut, int32_t folderRule, FolderDialogCallback callback);
/// The process-wide desktop-shortcut choice: the box's first state, written
/// back on OK and set by Restore Default.
bool GetDesktopShortcutChoice();
/// The folder dialog while it is open (tests and the error sheet's owner).
HWND GetInstallFolderDialog();

/// Runs the error dialog modally: 1 for the first button, 2 for the second;
/// Esc and the close box give 2 with a second button, else 1; -1 when the
/// dialog cannot be made (no rich-edit library).
int32_t ShowErrorDialog(HINSTANCE instance, HWND parent, const WideString& title, const StatusList& statuses,
                        const WideString& firstLabel, const WideString& secondLabel);
/// Closes an open error dialog as its close box would.
void CancelErrorDialog();

/// Creates the modeless progress dialog once (owned by the main window),
/// shows it and brings it forward; later calls only activate it.
void CreateProgressDialog(const char* htmlPath);
/// The progress dialog, null until created.
HWND GetProgressDialog();
/// The bar at the fraction and the caption "N% - title[ - name]".
void SetProgressDialogPosition(float fraction, const char* name);
void SetProgressDialogMessage(const WideString& text);
/// Turns the button into OK: pressing it (or closing) signals the event once.
void ProgressDialogWaitForOK(HANDLE event);
/// A disabled button makes the button and the close box do nothing.
void EnableProgressDialogButton(bool enabled);
void ActivateProgressDialog();
