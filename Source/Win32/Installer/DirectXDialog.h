// The DirectX dialog of the Windows program and its calls into the DirectX
// setup library ("dsetup.dll") of the install media. They run on the thread
// of the operation that asks, which they block while the dialog and the
// setup run.
#pragma once

#include <windows.h>

#include <cstdint>

#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"

/// Offers DirectX when the installed one is older than major.minor and runs
/// the media's setup when the user takes it: success when nothing is to do,
/// when the user goes on without it or when the setup succeeded (`restart`
/// set when it asks for a restart); stopped when the user cancels or
/// declines the setup's licence; an error without media or when the setup
/// fails; a free-space status of level 2 or more as it is. Also stored in
/// `status`.
[[nodiscard]] InstallerStatus RunDirectXSetup(InstallerStatus& status, HINSTANCE instance, HWND parent,
                                              uint32_t major, uint32_t minor, const ByteString& versionText,
                                              bool& restart);
/// The media's "DirectX\" folder, marked by its "dxsetup.exe": beside the
/// installer data, else on the product's first disc; with a trailing '\';
/// empty when there is none.
ByteString GetDirectXFolder();
/// One call into "dsetup.dll" of the DirectX folder, loaded for that call
/// only and only when it lies inside the folder of its media (no link leads
/// it elsewhere). Without the library or its export: version and revision
/// 0x7FFFFFFF and 1 (up to date); the licence 0 (declined); the setup -9.
[[nodiscard]] int DirectXSetupGetVersionFromDisc(DWORD& version, DWORD& revision);
[[nodiscard]] int DirectXSetupShowEulaFromDisc(HWND parent);
[[nodiscard]] int DirectXSetupFromDisc(HWND parent, const WideString& folder, DWORD flags);
