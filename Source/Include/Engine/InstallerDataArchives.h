// The installer's own data archives and the unpacking of their files into a
// folder (the temporary data root's unpacking on demand is the resource
// lookup's, ResourceLookup.h).
//
// Three archives are named by product-data values: the preload
// user-interface data (type 1), the main user-interface data (type 2) and
// the installer data (type 3, also the fallback of the other two). A value
// is "title:volume:path": the path below the bootstrap folder, or on the
// disc with that volume name; an empty value stands for
// "{InternalArchive}".
//
// Unpacking is safe against hostile archives and concurrent unpackers:
// archive names that would leave the destination folder are refused, and
// every file is written under a temporary name beside its place and renamed
// into it only when complete, so a failed decode or write leaves nothing a
// later run would take for a finished file, and two extractions of one
// destination cannot mix their bytes.
#pragma once

#include <cstdint>

#include "Engine/InstallerFile.h"
#include "Engine/InstallerStatus.h"
#include "Engine/KVXArchive.h"

/// The product-data value that names the archive of the type ("" when
/// neither it nor the fallback is defined; *found false then).
ByteString GetInstallerDataArchiveValue(int32_t type, bool* found);
/// Opens the installer data archive of the type (priority 2000).
InstallerStatus OpenInstallerDataArchive(KVXArchive& archive, int32_t type, uint32_t flags);
/// The archive's path for a product-data value: below the bootstrap folder
/// on a fixed disk, else on the mounted or requested disc. A web install
/// whose archive is missing, and a disc the user does not give, stop.
InstallerStatus FindInstallerDataArchivePath(const ByteString& value, ByteString& path);
/// Unpacks every file below the archive folder into the destination folder,
/// stopping at the first failure. A name that would leave the destination
/// is refused with an error and ends the unpack.
InstallerStatus UnpackArchiveFolder(HZArchive archive, const ByteString& folder, const ByteString& destination);
/// Writes the archive file to the destination (an ogg file decoded into the
/// destination's wav name). Nothing happens when something exists there. An
/// ogg file that does not decode is a damaged sound of the pages, left out:
/// a notice, a line in the installer errors log, and no file.
InstallerStatus ExtractKVXFile(HZArchive archive, const ByteString& name, const ByteString& destination);
