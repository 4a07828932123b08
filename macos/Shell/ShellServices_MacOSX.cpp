// macOS bodies of the shell services (built against POSIX here): the
// Windows folders map to the install folder or to a Mac folder, a shortcut
// is an alias, and files in use are removed when the application ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Compat/CoreServices.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "MacOS/Volumes.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"

namespace {

// Filled by the engine's threads, emptied at termination; not locked.
ByteStringList& RemovalsAtExit() {
  static ByteStringList removals;
  return removals;
}

ByteString InstallFolder() { return AppendCharIfMissing(ToWindowsPath(GetProductInstallFolder()), '\\'); }

// The folder of a domain and type, as a POSIX path; "" when not found.
ByteString FindFolder(FSVolumeRefNum domain, OSType type) {
  FSRef ref;
  UInt8 path[1024];
  if (FSFindFolder(domain, type, kDontCreateFolder, &ref) != noErr ||
      FSRefMakePath(&ref, path, sizeof(path)) != noErr)
    return ByteString();
  return ByteString(reinterpret_cast<const char*>(path));
}

ByteString FileNamePart(const ByteString& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == ByteString::npos ? path : path.substr(slash + 1);
}

// An alias of the target at the path: a symbolic link, which the Finder
// follows as it follows an alias.
bool WriteAlias(const ByteString& target, const ByteString& alias) {
  return symlink(target.c_str(), alias.c_str()) == 0;
}

// Whether the volume of an existing folder tells letter case apart. Darwin
// asks the volume; elsewhere the volumes are those listed (':'-separated
// mount folders) in TESSARIL_CASE_SENSITIVE_VOLUMES, the others taken as the
// Mac's usual case-insensitive ones.
bool IsCaseSensitiveVolume(const ByteString& folder) {
#if TESSARIL_OS_DARWIN
  return pathconf(folder.c_str(), _PC_CASE_SENSITIVE) == 1;
#else
  const char* volumes = std::getenv("TESSARIL_CASE_SENSITIVE_VOLUMES");
  ByteStringList list;
  SplitString(volumes ? volumes : "", ':', list);
  for (const ByteString& volume : list)
    if (!volume.empty() && IsPathUnderFolder(AppendCharIfMissing(ToWindowsPath(folder), '\\'), ToWindowsPath(volume), false))
      return true;
  return false;
#endif
}

// The errors of the install-path check carry the default action.
InstallerStatus PathError(const ByteString& message) {
  return InstallerStatus(InstallerStatus::kError, message, Action());
}

}  // namespace

// ---------------------------------------------------------------------------
// Folders

ByteString GetStartMenuName() {
  const InstallerProductData& product = GetInstallerProductData();
  return product.Expand(product.IsDefined("StartMenuFolderName") ? "{StartMenuFolderName}" : "{ProductName}");
}

ByteString InstallerGetDesktopFolder() {
  const ByteString desktop = FindFolder(kOnAppropriateDisk, kDesktopFolderType);
  return desktop.empty() ? desktop : AppendCharIfMissing(ToWindowsPath(desktop), '\\');
}

ByteString InstallerGetStartMenuFolder() { return InstallFolder(); }
ByteString InstallerGetUserStartMenuFolder() { return InstallFolder(); }
ByteString InstallerGetUserStartMenuRootFolder() { return InstallFolder(); }
ByteString InstallerGetUserAppDataFolder() { return InstallFolder(); }
ByteString InstallerGetCommonAppDataFolder() { return InstallFolder(); }

ByteString InstallerGetUserDocumentsFolder() {
  const ByteString support = FindFolder(kUserDomain, kApplicationSupportFolderType);
  return support.empty() ? InstallFolder() : AppendCharIfMissing(support, '\\');
}

ByteString GetWindowsFolder() { return "\\System\\"; }

// The Mac's folder of applications stands in for Program Files.
ByteString GetProgramFilesFolder() { return "\\Applications\\"; }

// ---------------------------------------------------------------------------
// Shortcuts

ByteString ShortcutFileName(const ByteString& name) { return name; }

InstallerStatus InstallerCreateShortcut(const ByteString& target, const ByteString& shortcut, const ByteString&) {
  const ByteString targetPath = ReplaceChar(target, '\\', '/');
  const ByteString shortcutPath = ReplaceChar(shortcut, '\\', '/');
  const ByteString targetName = FileNamePart(targetPath);
  if (Tessaril::File::IsDirectory(shortcutPath.c_str()))
    return InstallerStatus::Warning(FormatLocalized("{CouldntCreateShortcut%s} ", targetName.c_str()) +
                                    FormatLocalized("{Folder%sAlreadyExists}", shortcutPath.c_str()));
  (void)Tessaril::File::Delete(shortcutPath.c_str());  // an older shortcut or any file in the way
  if (WriteAlias(targetPath, shortcutPath))
    return InstallerStatus::Notice(FormatLocalized("{CreatedShortcut%s}", shortcutPath.c_str()));
  return InstallerStatus::Warning(
      FormatLocalized("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", targetName.c_str()));
}

// The Mac has no Add/Remove Programs, file-type registry or DirectX: these
// succeed without doing anything.
InstallerStatus InstallerCreateAddRemoveProgramsEntry(const ByteString&, const ByteString&, const ByteString&,
                                                      const ByteString&, const ByteString&) {
  return InstallerStatus();
}
InstallerStatus InstallerUpdateAddRemoveProgramsVersion(const ByteString&, const ByteString&) {
  return InstallerStatus();
}
InstallerStatus InstallerPromptInstallDirectX(uint32_t, uint32_t, const ByteString&, bool& restart) {
  restart = false;
  return InstallerStatus();
}
bool InstallerRegisterFileAssociation(const FileAssociation&) { return true; }

// ---------------------------------------------------------------------------
// Install paths and files in use

InstallerStatus InstallerCanInstallToPath(const ByteString& path) {
  if (path.empty()) return InstallerStatus();
  if (IsPathUnderWindowsFolder(path)) return PathError(FormatLocalized("{CannotInstallInSystemDirectory}"));
  const ByteString folder = ReplaceChar(FindExistingAncestorFolder(path), '\\', '/');
  struct stat info;
  if (folder.empty() || stat(folder.c_str(), &info) != 0)
    return PathError(FormatLocalized(
        "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/FSPathMakeRef)", int(fnfErr),
        path.c_str()));
  if (IsCaseSensitiveVolume(folder))
    return PathError(FormatLocalized("{CantInstall%sOnCaseSensitiveVolume}",
                                                  GetInstallerProductData().Expand("{ProductName}").c_str()));
  return InstallerStatus();
}

InstallerStatus InstallerRemoveAtExit(const ByteString& path) {
  RemovalsAtExit().push_back(path);
  return InstallerStatus();
}

const ByteStringList& GetRemovalsAtExit() { return RemovalsAtExit(); }

void RunRemovalsAtExit() {
  for (const ByteString& path : RemovalsAtExit()) {
    const ByteString posix = ReplaceChar(path, '\\', '/');
    if (Tessaril::File::IsDirectory(posix.c_str()))
      (void)Tessaril::File::RemoveDirectoryTree(posix.c_str(), true);
    else
      (void)Tessaril::File::Delete(posix.c_str());
  }
  RemovalsAtExit().clear();
}

// ---------------------------------------------------------------------------
// Discs

namespace {

struct DiscSearch {
  ByteString label;
  ByteString file;
  ByteString found;
};

bool MatchDisc(int16_t volume, const char* name, void* user) {
  DiscSearch& search = *static_cast<DiscSearch*>(user);
  if (!search.label.empty() && !Tessaril::String::EqualsNoCase(name ? name : "", search.label.c_str())) return false;
  const ByteString root = InstallerGetVolumePath(volume);
  if (root.empty()) return false;
  if (!search.file.empty() && Tessaril::File::GetPathKind((root + ReplaceChar(search.file, '\\', '/')).c_str()) ==
                                  Tessaril::File::kPathMissing)
    return false;
  search.found = AppendCharIfMissing(ToWindowsPath(root), '\\');
  return true;
}

}  // namespace

ByteString FindEjectableVolumeWithFile(const ByteString& label, const ByteString& file) {
  DiscSearch search{label, file, ByteString()};
  (void)InstallerEnumerateEjectableVolumes(MatchDisc, &search);
  return search.found;
}

// ---------------------------------------------------------------------------
// System questions

ByteString GetSystemLanguageName() { return "English"; }
bool InstallerIsAdmin() { return true; }
bool IsWindowsVistaOrLater() { return false; }
