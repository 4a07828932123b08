// What the data archives' unpacking and the resource lookup's on-demand
// unpacking share: the refusal of a name that would leave its destination,
// and the archive a null handle stands for.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Kavex/ZFileApi.h"

/// The refusal of an archive name that would leave the destination folder.
inline InstallerStatus UnsafeArchiveName(const ByteString& name, const char* where) {
  return InstallerStatus::ErrorWithAction(
      FormatLocalized("{BadFileName%s} {ContactTechSupport} (%s)", ToWindowsPath(name).c_str(), where),
      Action(kActionFile, ""));
}

/// A null handle stands for the highest open archive.
inline HZArchive OrHighestOpen(HZArchive archive) {
  return archive.IsNull() ? ZFileGetPreviousArchive(HZArchive()) : archive;
}

/// Whether the folder exists, asked once per folder under the thread's
/// ResourceLoadScope (a page's files unpack into a few folders, which
/// nothing removes while it loads); a file-system query elsewhere.
bool IsUnpackFolder(const ByteString& folder);
/// The folder was made (or found) for an unpack.
void NoteUnpackFolder(const ByteString& folder);
