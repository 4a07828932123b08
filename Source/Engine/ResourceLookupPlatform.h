// The per-platform halves of the resource lookup (ResourceLookup_Win32.cpp,
// ResourceLookup_Posix.cpp): making the temporary data root and the check of
// found files' name case.
#pragma once

#include "Engine/InstallerStatus.h"

/// Creates a new folder named "Tessaril Installer Temporary Data - ..."
/// inside `base` (which ends in a separator) that did not exist before and
/// that only this process made; its path, ending in '\', into `path`. False
/// (path "") when none can be made.
bool CreateUniqueTempFolder(const ByteString& base, ByteString& path);

/// Hands a file or empty folder that could not be deleted (in use) to the
/// system's removal at the next restart (Windows); nothing elsewhere, where
/// the folder of items removed at the next restart holds the root anyway.
void RemoveAtNextRestart(const ByteString& path);

/// Warns, once per run unless the user lets it go on, when the file found
/// for the requested name differs from it in letter case (macOS); nothing
/// elsewhere. False when it warned (a later lookup of the name warns again).
bool CheckFoundFileCase(const ByteString& requested, const ByteString& found);
