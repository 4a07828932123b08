// The replacement installer on Windows (see Replacement_Win32.cpp).
#pragma once

#include <windows.h>

#include "Engine/StringHelpers.h"

/// Whether an access list lets anyone but the system, the administrators and
/// the installer service write (no list at all: everyone).
bool IsWritableByOthers(const ACL* dacl);
ByteString GetReplacementProductCode();
/// The replacement for this product, language and version, when something is there.
ByteString GetReplacementInstallerPath(const ByteString& code);
/// Why the file must not run ("" when it may).
ByteString FindUntrustedReason(const ByteString& path);
bool FindReplacementInstaller();
/// The start-up's switch (SetReplacementSwitch): finds, arms and quits.
bool SwitchToWindowsReplacement();
/// The command line for the replacement: this one's arguments without
/// double quotes, and "--path=" with the bootstrap program when none has it.
ByteString BuildReplacementArguments();
/// Run by InstallerQuit once armed.
bool LaunchReplacementInstaller();
