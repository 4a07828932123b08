// Path and folder helpers.
#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>  // before the file layer's header, which undoes its renames
#else
#include <cerrno>
#endif

#include "Engine/PathHelpers.h"

#include <cstring>

#include "Engine/ConflictManager.h"
#include "Engine/ControllerServices.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Lock.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/ZReg.h"

namespace {

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The last separator among the first n - 1 characters of the path (a
// folder's own trailing one, at n - 1, is passed over), or npos: where the
// next folder up ends.
size_t SeparatorBefore(const ByteString& path, size_t n) {
  for (size_t i = n - 1; i-- > 0;)
    if (IsSeparator(path[i])) return i;
  return ByteString::npos;
}

struct TreeLists {
  const ByteString* prefix;  // the folder with its trailing separator
  ByteStringList* files;
  ByteStringList* folders;
};

bool CollectEntry(const Tessaril::File::WalkEntry* entry) {
  TreeLists* lists = static_cast<TreeLists*>(entry->user);
  ByteString path = *lists->prefix + entry->name;
  (entry->isFolder ? lists->folders : lists->files)->push_back(std::move(path));
  return true;
}

}  // namespace

ByteString GetDefaultInstallFolder() {
  ByteString folder = GetBaseInstallLocation();
  const ByteString append = GetInstallerProductData().Expand("{AppendToInstallLocation}");
  if (!append.empty()) folder += ToWindowsPath(append);
  return AppendCharIfMissing(folder, '\\');
}

namespace {

// The error of a volume without the space: format(subject, free, required)
// and Action 105 with the shortfall.
InstallerStatus SpaceShortfall(const ByteString& subject, const char* format, uint64_t free, uint64_t required) {
  char shortfall[32];
  Tessaril::String::Format(shortfall, sizeof(shortfall), "%lld",
                           static_cast<long long>(required > free ? required - free : 0));
  return InstallerStatus::ErrorWithAction(
      FormatLocalized(format, subject.c_str(), FormatByteSize(free, false).c_str(),
                      FormatByteSize(required, false).c_str()),
      Action(kActionDiskSpace, shortfall));
}

constexpr char kTargetsFormat[] = "{NotEnoughDiskSpaceOn%sFree%sNeeded%s} (CheckFreeSpaceForTargets)";

// One volume of the last CheckFreeSpaceForTargets.
struct CheckedVolume {
  ByteString root;                    // its root, in Windows form
  uint64_t free = 0;                  // as measured then
  uint64_t bytes = 0;                 // what all its targets need
  ByteStringList measured, subjects;  // per target: where it was measured (an existing folder), and its name
};
using CheckedVolumeList = std::vector<CheckedVolume, Tessaril::Memory::AllocSTL<CheckedVolume>>;

// The check runs before the writers start and they only read it, but a
// second install's check may meet a late failure report of the first.
struct CheckedVolumes {
  Tessaril::Lock::OwnedMutex mutex;
  CheckedVolumeList volumes;
};

CheckedVolumes& GetCheckedVolumes() {
  static CheckedVolumes volumes;
  return volumes;
}

// A folder as messages name it: Windows form, without a trailing separator
// unless it is a root.
ByteString DisplayFolder(const ByteString& folder) {
  const ByteString windows = ToWindowsPath(folder);
  const ByteString stripped = StripTrailingSeparators(windows);
  const int32_t root = Tessaril::File::GetRootLength(windows.c_str());
  return int32_t(stripped.size()) < root ? windows.substr(0, size_t(root)) : stripped;
}

}  // namespace

InstallerStatus CheckFreeSpaceForPath(const ByteString& path, const ByteString& subject, const char* format,
                                      uint64_t required) {
  const ByteString folder = FindExistingAncestorFolder(ToWindowsPath(path));
  const uint64_t free = Tessaril::File::GetFreeSpace(folder.c_str());
  if (free >= required) return InstallerStatus();
  return SpaceShortfall(subject, format, free, required);
}

InstallerStatus CheckFreeSpaceForTargets(const TargetSpaceList& targets) {
  // No call names a path's volume: targets share one when they share a root
  // (a drive on Windows, a mounted volume on macOS) and see the same free
  // space. Folders whose free space differs are on different volumes (two
  // mounts below one root); the worst a chance equality does is to count
  // two volumes as one, never to let one volume take more than it holds.
  CheckedVolumeList volumes;
  for (const TargetSpace& target : targets) {
    if (target.folder.empty()) continue;
    const ByteString measured = FindExistingAncestorFolder(ToWindowsPath(target.folder));
    if (measured.empty()) continue;  // relative: the conflict check refuses it
    const int32_t rootLength = Tessaril::File::GetRootLength(measured.c_str());
    const ByteString root = measured.substr(0, rootLength > 0 ? size_t(rootLength) : 0);
    const uint64_t free = Tessaril::File::GetFreeSpace(measured.c_str());
    CheckedVolume* volume = nullptr;
    for (CheckedVolume& known : volumes)
      if (known.free == free && Tessaril::String::EqualsNoCase(known.root.c_str(), root.c_str())) volume = &known;
    if (!volume) {
      volumes.push_back(CheckedVolume());
      volume = &volumes.back();
      volume->root = root;
      volume->free = free;
    }
    volume->bytes += target.bytes;
    volume->measured.push_back(measured);
    volume->subjects.push_back(DisplayFolder(target.folder));
  }
  InstallerStatus status;
  for (const CheckedVolume& volume : volumes) {
    status = CheckFreeSpaceForPath(volume.measured.front(), volume.subjects.front(), kTargetsFormat, volume.bytes);
    if (status.IsFatal()) break;
  }
  CheckedVolumes& checked = GetCheckedVolumes();
  Tessaril::Lock::ScopedMutex hold(checked.mutex.Get());
  checked.volumes.swap(volumes);
  return status;
}

bool IsDiskFullFailure() {
  const int32_t code = GetLastErrorCode();
  if (code == Tessaril::File::kErrorDiskFull) return true;
  // The system layers give a failed create, folder or rename their general
  // codes, with the system's error beside them.
  if (code != Tessaril::File::kErrorOpen && code != Tessaril::File::kErrorInvalid) return false;
  const uint32_t error = GetThreadErrorContext()->osError;
#if TESSARIL_OS_WIN32
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
#else
  return error == uint32_t(ENOSPC) || error == uint32_t(EDQUOT);
#endif
}

bool IsKnownMissing(const ByteString& path) {
  Tessaril::File::FileInfo info;
  if (Tessaril::File::GetPathInfo(path.c_str(), &info)) return false;
  const uint32_t error = GetThreadErrorContext()->osError;
#if TESSARIL_OS_WIN32
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
#else
  return error == uint32_t(ENOENT) || error == uint32_t(ENOTDIR);
#endif
}

InstallerStatus DiskFullError(const ByteString& path, uint64_t bytes, const char* tag) {
  const ByteString windows = ToWindowsPath(path);
  ByteString subject;
  uint64_t needed = bytes;
  {
    // The target whose measured folder holds the path most closely: the
    // temporary names below it are the install's own.
    CheckedVolumes& checked = GetCheckedVolumes();
    Tessaril::Lock::ScopedMutex hold(checked.mutex.Get());
    size_t best = 0;
    for (const CheckedVolume& volume : checked.volumes) {
      for (size_t i = 0; i < volume.measured.size(); ++i) {
        const ByteString& folder = volume.measured[i];
        if (folder.size() <= best || !IsPathUnderFolder(windows, folder, false)) continue;
        best = folder.size();
        subject = volume.subjects[i];
        needed = volume.bytes > bytes ? volume.bytes : bytes;
      }
    }
  }
  // Without a check (or outside its targets): the nearest folder that
  // existed before the write.
  if (subject.empty()) subject = DisplayFolder(FindExistingAncestorFolder(GetParentFolder(windows)));
  const uint64_t free = Tessaril::File::GetFreeSpace(FindExistingAncestorFolder(windows).c_str());
  ByteString format = "{NotEnoughDiskSpaceOn%sFree%sNeeded%s} (";
  format += tag;
  format += ")";
  return SpaceShortfall(subject, format.c_str(), free, needed);
}

ByteString FindExistingAncestorFolder(const ByteString& path) {
  const int32_t rootLength = Tessaril::File::GetRootLength(path.c_str());
  const size_t root = rootLength > 0 ? static_cast<size_t>(rootLength) : 0;
  size_t n = path.size();
  while (n > root) {
    const ByteString candidate = path.substr(0, n);
    if (Tessaril::File::IsDirectory(candidate.c_str())) return candidate;
    const size_t separator = SeparatorBefore(path, n);
    if (separator == ByteString::npos) break;
    n = separator + 1;
  }
  return path.substr(0, root);
}

ByteString GetParentFolder(const ByteString& path) {
  const size_t last = path.find_last_of("\\/");
  if (last == ByteString::npos) return ByteString();
  return ToWindowsPath(path.substr(0, last + 1));
}

uint32_t SplitPathComponents(const ByteString& path, ByteStringList& list) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == ByteString::npos) end = path.size();
    if (end > start) list.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return static_cast<uint32_t>(list.size());
}

void ReplaceExtension(ByteString& path, const char* from, const char* to) {
  const char* extension = Tessaril::String::FindExtension(path.c_str());
  if (!Tessaril::String::EqualsNoCase(extension, from)) return;
  const size_t at = static_cast<size_t>(extension - path.c_str());
  path.replace(at, ByteString::npos, to ? to : "");
}

bool IsRemovableOrMissing(const ByteString& path) {
  const ByteString windows = ToWindowsPath(path);
  return GetDriveTypeOfPath(windows.c_str()) || !Tessaril::File::IsFile(windows.c_str());
}

bool IsPathUnderFolder(const ByteString& path, const ByteString& folder, bool strict) {
  if (folder.empty()) return false;
  const ByteString prefix = AppendCharIfMissing(folder, '\\');
  if (strict && path.size() <= prefix.size()) return false;
  return Tessaril::String::EqualsNoCaseN(path.c_str(), prefix.c_str(), prefix.size());
}

bool IsPathUnderWindowsFolder(const ByteString& path) { return IsPathUnderFolder(path, GetControllerServices().GetWindowsFolder(), false); }

void SplitRegistryPath(const ByteString& text, ByteString& key, ByteString& valueName) {
  const size_t last = text.find_last_of("\\/");
  if (last != ByteString::npos && last > 0 && last + 1 < text.size()) {
    key = text.substr(0, last);
    valueName = text.substr(last + 1);
  } else {
    key = text;
    valueName.clear();
  }
}

ByteString LoadRegistryPath(const char* key, const char* valueName, uint32_t flags) {
  char text[260] = "";
  if (!ZRegLoadString(key, valueName, flags, text, sizeof(text))) return ByteString();
  if (Tessaril::File::GetPathKind(text) == Tessaril::File::kPathMissing) return ByteString();
  return ToWindowsPath(text);
}

ByteString LoadRegistryFolder(const char* key, const char* valueName, uint32_t flags) {
  const ByteString path = LoadRegistryPath(key, valueName, flags);
  if (!path.empty() && Tessaril::File::IsDirectory(path.c_str())) return AppendCharIfMissing(path, '\\');
  return path;
}

ByteString LoadRegistryFolderAnyRoot(const char* key, const char* valueName) {
  const ByteString machine = LoadRegistryFolder(key, valueName, kZRegMachine);
  return machine.empty() ? LoadRegistryFolder(key, valueName, kZRegUserOnly) : machine;
}

ByteString ReadRegistryPath(const ByteString& text) {
  ByteString key, valueName;
  SplitRegistryPath(text, key, valueName);
  return LoadRegistryFolderAnyRoot(key.c_str(), valueName.c_str());
}

ByteString ReadRegistryPathWithFlags(const ByteString& text, uint32_t flags) {
  ByteString key, valueName;
  SplitRegistryPath(text, key, valueName);
  return LoadRegistryFolder(key.c_str(), valueName.c_str(), flags);
}

void ListFolderTree(const ByteString& folder, int32_t depth, ByteStringList& files, ByteStringList& folders) {
  if (depth < 1) return;
  const ByteString prefix = AppendCharIfMissing(folder, '\\');
  ByteStringList found;
  TreeLists lists = {&prefix, &files, &found};
  // A folder that cannot be listed adds nothing.
  (void)Tessaril::File::ProcessDirFast(folder.c_str(), &lists, CollectEntry, 0);
  for (const ByteString& sub : found) folders.push_back(sub);
  for (const ByteString& sub : found) ListFolderTree(sub, depth - 1, files, folders);
}

namespace {

// Whether a recorded path lies below the folder: the recorded set's order
// keeps the paths below one folder together, from the folder's prefix on.
bool HoldsRecorded(const PathSet& recorded, const ByteString& folder) {
  const ByteString prefix = AppendCharIfMissing(ToWindowsPath(folder), '\\');
  const auto at = recorded.lower_bound(prefix);
  return at != recorded.end() && at->size() > prefix.size() &&
         Tessaril::String::EqualsNoCaseN(at->c_str(), prefix.c_str(), prefix.size());
}

// ListFolderTree walking into a folder only where a recorded path lies
// below it: nothing else can hold a leftover, and the installed tree is not
// listed again file by file.
void ListRecordedTree(const ByteString& folder, int32_t depth, const PathSet& recorded, ByteStringList& files,
                      ByteStringList& folders) {
  if (depth < 1 || !HoldsRecorded(recorded, folder)) return;
  const ByteString prefix = AppendCharIfMissing(folder, '\\');
  ByteStringList found;
  TreeLists lists = {&prefix, &files, &found};
  (void)Tessaril::File::ProcessDirFast(folder.c_str(), &lists, CollectEntry, 0);
  for (const ByteString& sub : found) folders.push_back(sub);
  for (const ByteString& sub : found) ListRecordedTree(sub, depth - 1, recorded, files, folders);
}

}  // namespace

InstallerStatus DeleteNamedInTree(const ByteString& folder, const char* extension, int32_t depth,
                                  const PathSet& recorded) {
  return DeleteNamedInTree(folder, {extension}, depth, recorded);
}

InstallerStatus DeleteNamedInTree(const ByteString& folder, std::initializer_list<const char*> extensions,
                                  int32_t depth, const PathSet& recorded) {
  ByteStringList files, folders;
  ListRecordedTree(AppendCharIfMissing(folder, '\\'), depth, recorded, files, folders);
  const auto isLeftover = [&](const ByteString& path) {
    const char* found = Tessaril::String::FindExtension(path.c_str());
    for (const char* extension : extensions)
      if (extension && std::strcmp(found, extension) == 0) return recorded.count(ToWindowsPath(path)) != 0;
    return false;
  };
  for (const ByteString& file : files)
    if (isLeftover(file)) (void)Tessaril::File::Delete(file.c_str());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (isLeftover(*it)) (void)Tessaril::File::RemoveDirectoryTree(it->c_str());
  return InstallerStatus();
}

ByteString GetArchiveNameOrAny(HZArchive archive) {
  if (archive.IsNull()) return "<any>";
  char name[260] = "";
  if (!ZFileGetArchiveName(archive, name, sizeof(name))) return "<unknown>";
  return name;
}

// ---------------------------------------------------------------------------
// Paths from installer data

namespace {

// The key lies in the folder's key, or is it.
bool KeyIsInside(const ByteString& key, const ByteString& folderKey) {
  if (folderKey.empty() || key.size() < folderKey.size()) return false;
#if TESSARIL_OS_WIN32
  if (!Tessaril::String::EqualsNoCaseN(key.c_str(), folderKey.c_str(), folderKey.size())) return false;
#else
  if (key.compare(0, folderKey.size(), folderKey) != 0) return false;
#endif
  return key.size() == folderKey.size() || folderKey.back() == '\\' || key[folderKey.size()] == '\\';
}

InstallerStatus LeavesFolder(const ByteString& relative, const ByteString& root, uint32_t line) {
  const ByteString shownRoot = root.empty() ? ByteString("<unknown>") : ToWindowsPath(root);
  if (line == 0)
    return InstallerStatus::Error(FormatLocalized("{Path%sLeavesFolder%s} {ContactTechSupport} (ResolveDataPath)",
                                                  ToWindowsPath(relative).c_str(), shownRoot.c_str()));
  return InstallerStatus::Error(
      FormatLocalized("{Line%dPath%sLeavesFolder%s} {ContactTechSupport} (ResolveDataPath)", static_cast<int>(line),
                      ToWindowsPath(relative).c_str(), shownRoot.c_str()));
}

InstallerStatus LeavesThroughLink(const ByteString& relative, const ByteString& root, uint32_t line,
                                  const ByteString& folder, const ByteString& resolved) {
  const ByteString link = ToWindowsPath(folder) + " -> " + resolved;
  return InstallerStatus::Error(
      FormatLocalized("{Line%dPath%sLeavesFolder%sThroughLink%s} {ContactTechSupport} (ResolveDataPath/link)",
                      static_cast<int>(line), ToWindowsPath(relative).c_str(), ToWindowsPath(root).c_str(),
                      link.c_str()));
}

// FindExistingAncestorFolder(folderKey) for the link check, which looks
// only at a folder below the root's key: a folder whose key is no longer
// than the root's (a shorter one ends in its separator) is not asked about,
// nor any above it, and the answer is empty. `kind` receives the disk's
// kind at folderKey itself when it was asked, else -1.
ByteString ExistingFolderBelowRoot(const ByteString& folderKey, size_t rootKeySize, int32_t* kind) {
  *kind = -1;
  const int32_t rootLength = Tessaril::File::GetRootLength(folderKey.c_str());
  const size_t root = rootLength > 0 ? static_cast<size_t>(rootLength) : 0;
  size_t n = folderKey.size();
  while (n > root) {
    const bool whole = n == folderKey.size();
    if ((whole ? n : n - 1) <= rootKeySize) return ByteString();
    const ByteString candidate = folderKey.substr(0, n);
    const int32_t found = Tessaril::File::GetPathKind(candidate.c_str());
    if (whole) *kind = found;
    if (found == Tessaril::File::kPathDirectory) return candidate;
    const size_t separator = SeparatorBefore(folderKey, n);
    if (separator == ByteString::npos) break;
    n = separator + 1;
  }
  return folderKey.substr(0, root);
}

// Success when the deepest existing folder on the way from the root to the
// key's folder resolves inside the root as resolved: no link between them
// leads out. What does not exist yet is made by the install itself. `kind`
// as ExistingFolderBelowRoot's.
InstallerStatus CheckLinksBelowRoot(const ByteString& parentKey, const ByteString& rootKey, const ByteString& relative,
                                    const ByteString& root, uint32_t line, int32_t* kind) {
  const ByteString found = ExistingFolderBelowRoot(parentKey, rootKey.size(), kind);
  if (found.empty()) return InstallerStatus();
  const ByteString existing = ConflictManager::NormalizePath(found);
  if (existing.size() <= rootKey.size() || !KeyIsInside(existing, rootKey)) return InstallerStatus();
  ByteString resolvedRoot, resolvedFolder;
  // Both are folders: asked with their separator, so that a drive's root
  // key ("C:") is not read as that drive's working folder. Where the system
  // cannot tell, the lexical check above is all there is.
  if (!ResolvePathLinks(AppendCharIfMissing(rootKey, '\\'), resolvedRoot) ||
      !ResolvePathLinks(AppendCharIfMissing(existing, '\\'), resolvedFolder))
    return InstallerStatus();
  if (KeyIsInside(ConflictManager::NormalizePath(resolvedFolder), ConflictManager::NormalizePath(resolvedRoot)))
    return InstallerStatus();
  return LeavesThroughLink(relative, root, line, existing, resolvedFolder);
}

// The key of a base that names an absolute folder (it ends in a separator)
// below its root: the key of base + name is then ChildKey(key, name). Else
// empty.
ByteString FolderKeyOf(const ByteString& base) {
  if (base.empty() || (base.back() != '\\' && base.back() != '/')) return ByteString();
  ByteString key = ConflictManager::NormalizePath(base);
  const int32_t root = Tessaril::File::GetRootLength(key.c_str());
  if (root <= 0 || root >= int32_t(key.size())) key.clear();
  return key;
}

}  // namespace

bool IsConfinedRelativePath(const ByteString& relative) {
  return relative.empty() || Tessaril::String::IsContainedRelativePath(relative.c_str());
}

InstallerStatus ResolveDataPath(const PathScope& scope, const ByteString& relative, uint32_t line, PathUse use,
                                ByteString& joined, LinkCheckCache* cache) {
  if (!cache) {
    LinkCheckCache once;
    return ResolveDataPath(scope, relative, line, use, joined, &once);
  }
  // Joined in the caller's buffer (a caller that checks many paths keeps
  // one), which is emptied again when the path is refused.
  cache->keyed = false;
  cache->parentKind = -1;
  joined.assign(scope.base);
  joined += relative;
  if (!scope.confined) return InstallerStatus();
  // Lexically first: the relative part may not climb, and the base it is
  // joined to (a folder without its trailing separator would make a
  // sibling's name) must leave the result inside the root.
  LinkCheckCache& keys = *cache;
  if (!keys.keysValid || keys.root != scope.root || keys.base != scope.base) {
    keys.root = scope.root;
    keys.base = scope.base;
    keys.rootKey = ConflictManager::NormalizePath(scope.root);
    keys.baseKey = FolderKeyOf(scope.base);
    keys.keysValid = true;
  }
  const ByteString& rootKey = keys.rootKey;
  // A target's many files below one base: only the relative part is looked
  // at, and the key takes no allocation of its own.
  ByteString& key = keys.key;
  const bool keyed = !keys.baseKey.empty() && std::memchr(relative.data(), 0, relative.size()) == nullptr;
  if (keyed)
    ConflictManager::SetChildKey(key, keys.baseKey, relative.c_str());
  else
    key = ConflictManager::NormalizePath(joined);
  if (!IsConfinedRelativePath(relative) || !KeyIsInside(key, rootKey)) {
    joined.clear();
    return LeavesFolder(relative, scope.root, line);
  }
  if (use == PathUse::kWrite && key.size() > rootKey.size()) {
    const size_t last = key.rfind('\\');
    const size_t parentLength = last == ByteString::npos ? 0 : last;
    if (parentLength > rootKey.size()) {
      if (!(cache->valid && cache->parent.size() == parentLength &&
            key.compare(0, parentLength, cache->parent) == 0)) {
        cache->parent.assign(key, 0, parentLength);
        cache->verdict = CheckLinksBelowRoot(cache->parent, rootKey, relative, scope.root, line, &cache->parentKind);
        cache->valid = true;
      }
      if (cache->verdict.IsFatal()) {
        joined.clear();
        return cache->verdict;
      }
    }
  }
  cache->keyed = keyed;
  return InstallerStatus();
}
