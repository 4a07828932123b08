// The Windows program's part of the replacement installer (see
// Replacement_Win32.cpp); the rules are Controller/Replacement.h's.
#pragma once

#include <windows.h>

#include <cstdint>

#include "Controller/Replacement.h"
#include "Engine/StringHelpers.h"

/// The Windows program's platform of the replacement road (WinMain sets it).
ReplacementPlatform& GetWindowsReplacementPlatform();
/// Whether an access list lets anyone but the system, the administrators and
/// the installer service write (no list at all: everyone).
bool IsWritableByOthers(const ACL* dacl);
/// The access-list part of the trust check: why the file, or a folder above
/// it up to the replacements folder, can be written by other users ("" when
/// it cannot).
ByteString FindWritableByOthersReason(const ByteString& path);
/// For test programs only, set in-process: replaces the access-list part of
/// the trust check (null: the real one). Wine gives every file its user full
/// control, so there the real one refuses every replacement.
using ReplacementFolderCheck = ByteString (*)(const ByteString& path);
void SetReplacementFolderCheckForTests(ReplacementFolderCheck check);
/// The replacement's arguments for a command line as the C run time splits
/// it (see BuildReplacementArguments of Controller/Replacement.h).
ByteString BuildReplacementArguments(const WCHAR* commandLine, const ByteString& bootstrap);
