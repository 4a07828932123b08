// The replacement installer on Windows (see Replacement_Win32.cpp).
#pragma once

#include <windows.h>

#include <cstdint>

#include "Engine/StringHelpers.h"

/// Whether an access list lets anyone but the system, the administrators and
/// the installer service write (no list at all: everyone).
bool IsWritableByOthers(const ACL* dacl);
ByteString GetReplacementProductCode();
/// The replacement for this product, language and version, when something is there.
ByteString GetReplacementInstallerPath(const ByteString& code);
/// The access-list part of the trust check: why the file, or a folder above
/// it up to the replacements folder, can be written by other users ("" when
/// it cannot).
ByteString FindWritableByOthersReason(const ByteString& path);
/// For test programs only, set in-process: replaces the access-list part of
/// the trust check (null: the real one). Wine gives every file its user full
/// control, so there the real one refuses every replacement.
using ReplacementFolderCheck = ByteString (*)(const ByteString& path);
void SetReplacementFolderCheckForTests(ReplacementFolderCheck check);
/// Why the file must not run ("" when it may).
ByteString FindUntrustedReason(const ByteString& path);
/// Finds a replacement that may run, logs it and gives up the
/// single-instance claim; arms nothing.
bool FindReplacementInstaller();
/// Lets the quit launch the replacement (once found).
void ArmReplacementInstaller();
/// The start-up's switch (SetReplacementSwitch): finds, arms and quits.
bool SwitchToWindowsReplacement();
/// The command line for the replacement, one argument a line: the arguments
/// of `commandLine` after the program, without double quotes, and
/// "--path=" with `bootstrap` when none begins with it (in any case).
ByteString BuildReplacementArguments(const WCHAR* commandLine, const ByteString& bootstrap);
/// The same for this program's command line and bootstrap program.
ByteString BuildReplacementArguments();
/// Run by InstallerQuit once armed; the started process's id goes to
/// `processId` when it is not null.
bool LaunchReplacementInstaller(uint32_t* processId = nullptr);
