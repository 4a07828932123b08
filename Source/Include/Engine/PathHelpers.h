// Free functions on paths and folders: the default install folder, the
// free-space check, parents, components and ancestors of paths, the test for
// paths under a folder, folder walks and the display name of an archive.
// Paths are UTF-8; results are in Windows form unless stated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Sys/Allocator_STL.h"

/// Windows: "{Win32_BaseInstallLocation}" of the product data when defined,
/// else the Program Files folder. macOS: the first writable of
/// "{MacOS_BaseInstallLocation}", "\Applications\" and "\", else the home
/// folder; computed once per process.
ByteString GetBaseInstallLocation();
/// macOS: whether a folder can be made (and is removed again) directly in
/// the candidate location (joined to it as it stands).
bool ProbeInstallLocationWritable(const ByteString& candidate);
/// The base location, "{AppendToInstallLocation}" appended, ending in '\'.
ByteString GetDefaultInstallFolder();
/// Success when the volume of the path (measured on its nearest existing
/// ancestor) has `required` bytes free; else an error with Action 105 (text:
/// the shortfall) and the message format(subject, free, required).
InstallerStatus CheckFreeSpaceForPath(const ByteString& path, const ByteString& subject, const char* format,
                                      uint64_t required);
/// The bytes an install writes below one target folder.
struct TargetSpace {
  ByteString folder;   // the target's folder, as the script resolved it
  uint64_t bytes = 0;  // the disk sizes of its operations
};
using TargetSpaceList = std::vector<TargetSpace, Tessaril::Memory::AllocSTL<TargetSpace>>;
/// The check before an install writes anything: the targets on one volume
/// add up, and each volume must hold its sum (CheckFreeSpaceForPath with
/// "{NotEnoughDiskSpaceOn%sFree%sNeeded%s}", naming the first target folder
/// on it). Remembers the volumes for DiskFullError until the next check.
/// Success, or the error of the first volume that is too small.
InstallerStatus CheckFreeSpaceForTargets(const TargetSpaceList& targets);
/// True when the calling thread's last file-layer failure found the disk (or
/// the user's quota) full: the layer's disk-full code, or the system's error
/// behind a failed create, folder or rename.
bool IsDiskFullFailure();
/// True when the system says that nothing is at the path. A query that
/// failed says nothing: its path may still be there.
bool IsKnownMissing(const ByteString& path);
/// What a write, placeholder, flush or rename that found the disk full
/// reports: the target folder that the path lies under (not the temporary
/// name written to), the bytes its volume needs (those of the last
/// CheckFreeSpaceForTargets, at least `bytes`) and the free space now;
/// Action 105 with the shortfall. `tag` names the class and method.
InstallerStatus DiskFullError(const ByteString& path, uint64_t bytes, const char* tag);
/// The longest leading part of the path that names an existing folder (the
/// whole path, or a prefix ending in a separator); the root, unchecked, when
/// none does; "" for a relative path without one.
ByteString FindExistingAncestorFolder(const ByteString& path);
/// Up to and including the last separator; "" without one.
ByteString GetParentFolder(const ByteString& path);
/// Appends every non-empty component; the list's count afterwards.
uint32_t SplitPathComponents(const ByteString& path, ByteStringList& list);
/// Replaces the last component's extension when it equals `from` ignoring case.
void ReplaceExtension(ByteString& path, const char* from, const char* to);
/// True on a CD-ROM or removable drive, or when no file is there.
bool IsRemovableOrMissing(const ByteString& path);
/// Whether the path starts with the folder plus '\' (ignoring case); strict:
/// and is longer than that. False for an empty folder.
bool IsPathUnderFolder(const ByteString& path, const ByteString& folder, bool strict);
bool IsPathUnderWindowsFolder(const ByteString& path);
/// Splits "key\value" at the last separator when it lies inside the text;
/// else the whole text is the key and the value name is empty.
void SplitRegistryPath(const ByteString& text, ByteString& key, ByteString& valueName);
/// A registry string (ZRegLoadString's root flags) that names an existing
/// file or folder, in Windows form; "" otherwise.
ByteString LoadRegistryPath(const char* key, const char* valueName, uint32_t flags);
/// LoadRegistryPath, ending in '\' when it names a folder.
ByteString LoadRegistryFolder(const char* key, const char* valueName, uint32_t flags);
/// LoadRegistryFolder from the machine's root, else from the user's.
ByteString LoadRegistryFolderAnyRoot(const char* key, const char* valueName);
/// A "key\value" text (SplitRegistryPath) read with LoadRegistryFolderAnyRoot.
ByteString ReadRegistryPath(const ByteString& text);
/// The same with LoadRegistryFolder and the given root flags.
ByteString ReadRegistryPathWithFlags(const ByteString& text, uint32_t flags);
/// Files and folders below the folder, `depth` levels deep, appended in
/// enumeration order, each level's folders walked after it.
void ListFolderTree(const ByteString& folder, int32_t depth, ByteStringList& files, ByteStringList& folders);
/// Full paths in Windows form, ordered and compared ignoring case, as the
/// conflict manager keys them.
using PathSet = std::set<ByteString, Tessaril::String::LessNoCase, Tessaril::Memory::AllocSTL<ByteString>>;
/// Deletes what an install left behind below the folder, `depth` levels
/// deep: the files, then the folders with their trees (the last listed
/// first), whose extension equals `extension` byte for byte and whose path is
/// one of `recorded` (the names the install itself gave its objects), so that
/// a user's own items of that extension stay. Failures are ignored; always
/// success.
InstallerStatus DeleteNamedInTree(const ByteString& folder, const char* extension, int32_t depth,
                                  const PathSet& recorded);
/// DeleteNamedInTree for several extensions in one walk of the tree.
InstallerStatus DeleteNamedInTree(const ByteString& folder, std::initializer_list<const char*> extensions,
                                  int32_t depth, const PathSet& recorded);
/// "<any>" for the 0 handle, the archive's file name, or "<unknown>".
ByteString GetArchiveNameOrAny(HZArchive archive);

// ---- Paths from installer data ----------------------------------------------
// A path that the install script (or an archive entry name) gives is joined
// to the folder of its location and must stay inside that location's folder:
// installer data never reaches a sibling game, the user's files or the file
// system's root. Every operation resolves its paths here.

/// What a path from installer data is joined to and where it must stay.
struct PathScope {
  ByteString base;       // the path is joined to it directly (no separator is inserted)
  ByteString root;       // the folder the joined path must not leave; "" with confined: nothing is inside
  bool confined = true;  // false for the location `root` (or no location): the path is used as written
};

/// How the joined path is used: writes, creates and deletes must also not
/// pass through a link (a symbolic link, a junction) that leads out of the
/// root, which reads may.
enum class PathUse { kRead, kWrite };

/// The last folder a link check resolved, for callers that check many paths
/// of one folder in a row (a target's files); it lives as long as one phase,
/// so that a link made between installs is seen. It also keeps the keys of
/// the last scope, which depend on its strings alone.
struct LinkCheckCache {
  ByteString parent;    // the key of the joined path's folder
  InstallerStatus verdict;
  bool valid = false;
  ByteString root;      // the scope's root and base as last seen
  ByteString base;
  ByteString rootKey;   // NormalizePath of the root
  ByteString baseKey;   // of the base when it ends in a separator below a root; else empty
  bool keysValid = false;
  ByteString key;       // the last joined path's key (a buffer kept for the next)
  bool keyed = false;   // the last call succeeded and `key` is its absolute path's key
  // What the disk held at `parent` (Tessaril::File::GetPathKind) when the
  // last call's check read it; -1 when that call asked nothing.
  int32_t parentKind = -1;
};

/// Whether the relative path stays below any folder it is joined to: empty
/// (the folder itself), or Tessaril::String::IsContainedRelativePath (no
/// "..", nor a name of dots and spaces that Windows shortens to it; no
/// leading separator, drive, UNC name or other colon; either separator).
bool IsConfinedRelativePath(const ByteString& relative);

/// The scope's base followed by `relative`, into `joined`. In a confined
/// scope it is refused (an error naming the script line, the path and the
/// root; `joined` left empty) when it climbs out of the root: "..", an
/// absolute path, a drive or a UNC name, or a base that is not inside the
/// root; with PathUse::kWrite also when the deepest folder of it that exists
/// resolves, through a link, to a place outside the root (the root itself
/// may be or lie below a link). `line` 0: no script line (an entry name).
[[nodiscard]] InstallerStatus ResolveDataPath(const PathScope& scope, const ByteString& relative, uint32_t line,
                                              PathUse use, ByteString& joined, LinkCheckCache* cache = nullptr);

/// Whether anything has the name, a link that leads nowhere included (the
/// file layer's kind queries follow links and miss it).
bool PathEntryExists(const ByteString& path);
/// The path with every link on it resolved, in Windows form; false when it
/// does not exist or cannot be resolved.
bool ResolvePathLinks(const ByteString& path, ByteString& resolved);
