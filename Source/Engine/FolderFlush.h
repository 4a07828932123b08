// Making a folder's entries durable: after a rename or a deletion in it, so
// that what the commit relies on having moved survives a power loss. One
// body per platform (FolderFlush_Posix.cpp: fsync of the folder;
// FolderFlush_Win32.cpp: FlushFileBuffers of the folder where the volume
// lets it be opened so).
#pragma once

#include "Engine/StringHelpers.h"

/// Flushes the folder's own entries (not the files in it). False when the
/// folder could not be opened or flushed; where the platform keeps no such
/// flush for folders (NTFS journals them itself) true.
[[nodiscard]] bool FlushFolder(const ByteString& folder);
