// The macOS engine services around discs, volumes and folder permissions:
// the mounted ejectable volumes (the installer discs) and their ejection,
// whether a path lies on such a volume, a volume's mount path, conversions
// between POSIX paths and File Manager references, the process umask at
// start-up and the repair of the install folder's permissions.
//
// The volume calls go through the File Manager and the I/O Kit (their
// stand-ins in macos/Compat elsewhere); they keep no state besides the I/O
// Kit master port, fetched once.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"

struct FSRef;

/// Called for each ejectable volume with its reference number, its name
/// (UTF-8) and the user data; true stops the walk.
typedef bool (*EjectableVolumeCallback)(int16_t volume, const char* name, void* user);

/// Walks the mounted volumes by index until there are no more, calling the
/// callback for each ejectable one; volumes whose information or parameters
/// cannot be read are skipped. The callback's true answer (1), or 0 at the
/// end of the list.
int32_t InstallerEnumerateEjectableVolumes(EjectableVolumeCallback callback, void* user);
/// Ejects every ejectable volume, ignoring failures.
void InstallerEjectDiscs();
/// Whether the existing path lies on an ejectable volume; false on any failure.
bool InstallerIsOnEjectableMedia(const char* path);
/// The volume's mount point with a trailing "/"; "" on failure.
ByteString InstallerGetVolumePath(int16_t volume);
/// The reference of an existing POSIX path (UTF-8).
bool PathToFSRef(const char* path, FSRef* ref);
/// The reference's path (at most 1,023 bytes); "" on failure.
ByteString FSRefToPath(const FSRef& ref);

/// Sets the process umask at start-up to 022: whatever the user's own mask,
/// installed files are readable by everyone and writable only by their
/// owner (never by every user, which would let anyone replace the game).
void InstallerResetUmask();

/// Whether the process may write in the path (mode 2), or read it (mode 1).
bool InstallerCheckPathAccess(const ByteString& path, int32_t mode);
/// Gives the owner full access to the folder and everything in it (never to
/// other users); false when some entry could not be changed.
bool InstallerOpenFolderPermissions(const ByteString& path);
/// Before the engine writes into the install folder: when it is not
/// writable, opens its permissions; a warning (Action 100) "Could not set
/// permissions for folder %s" when that fails too.
InstallerStatus InstallerFixInstallFolderPermissions();
