// macOS bodies of the shell services (built against POSIX here): the
// Windows folders map to the install folder or to a Mac folder, a shortcut
// is an alias, and files in use are removed when the application ends.
#include "Tessaril/Sys/Platform.h"  // first: the system headers depend on it

#include <fcntl.h>
#if TESSARIL_OS_DARWIN
#include <grp.h>
#endif
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#if !TESSARIL_OS_DARWIN
#include <linux/fs.h>
#endif
#include <unistd.h>

#include <cctype>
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
// The install-folder check

namespace {

// The locked flag of an existing path, links followed.
bool IsLocked(const ByteString& path) {
#if TESSARIL_OS_DARWIN
  struct stat info;
  return stat(path.c_str(), &info) == 0 && (info.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
#else
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (descriptor < 0) return false;
  int flags = 0;
  const bool locked = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
  close(descriptor);
  return locked;
#endif
}

// Whether the path, as a folder, lies inside the previous installation.
bool IsInsidePreviousInstall(const ByteString& path) {
  const ByteString previous = GetSymbols().Expand("{OriginalInstallPath}");
  // Without a previous installation there is nothing to be inside: an empty
  // value would otherwise be "/" and hold every path.
  if (previous.empty()) return false;
  const ByteString folder = AppendCharIfMissing(ReplaceChar(previous, '\\', '/'), '/');
  const ByteString candidate = AppendCharIfMissing(path, '/');
  return candidate.size() >= folder.size() &&
         Tessaril::String::EqualsNoCase(candidate.substr(0, folder.size()).c_str(), folder.c_str());
}

}  // namespace

int32_t ValidateInstallFolder(const ByteString& installPath, uint64_t required, int32_t requirement,
                              uint64_t& freeBytes) {
  const ByteString path = ReplaceChar(installPath, '\\', '/');
  freeBytes = 0;
  if (path.find_first_of(";#") != ByteString::npos) return kInstallFolderInvalidCharacters;
  freeBytes = Tessaril::File::GetFreeSpace(path.c_str());
  if (freeBytes < required) return kInstallFolderNotEnoughSpace;
  const ByteString existing = ReplaceChar(FindExistingAncestorFolder(path), '\\', '/');
  if (!InstallerCheckPathAccess(existing, 2) || IsLocked(existing)) return kInstallFolderNotWritable;
  return ApplyFolderRule(requirement, Tessaril::File::IsDirectory(path.c_str()), IsInsidePreviousInstall(path));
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

ByteString FindDiscVolume(const ByteString& label, const ByteString& file) {
  return FindEjectableVolumeWithFile(label, file);
}
bool IsOnRemovableDrive(const ByteString& path) {
  return InstallerIsOnEjectableMedia(ReplaceChar(path, '\\', '/').c_str());
}

// ---------------------------------------------------------------------------
// Programs the installer starts

namespace {

// Whether a user other than `user` and root could change the object: its
// owner is another, or its mode lets others (for a folder: others who cannot
// be kept from renaming its entries) write.
bool OthersCouldChange(const struct stat& status, bool folder, uid_t user, int64_t administrators) {
  if (status.st_uid != user && status.st_uid != 0) return true;
  if (!folder) return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // In a sticky folder only an entry's owner (and the folder's) may rename
  // or remove the entry, and the next step checks the entry's owner.
  if (status.st_mode & S_ISVTX) return false;
  if (status.st_mode & S_IWOTH) return true;
  return (status.st_mode & S_IWGRP) != 0 && (administrators < 0 || int64_t(status.st_gid) != administrators);
}

}  // namespace

ByteString ResolveLaunchPathFor(const ByteString& program, uint32_t user, int64_t administrators) {
  const ByteString path = ReplaceChar(program, '\\', '/');
  char real[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), real)) return ByteString();
  struct stat status;
  if (stat(real, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) ||
      OthersCouldChange(status, false, uid_t(user), administrators))
    return ByteString();
  // The folders above it, to the root: whoever may change one could put
  // another program in its place.
  for (ByteString folder = real; folder != "/";) {
    const size_t slash = folder.rfind('/');
    folder = slash == 0 || slash == ByteString::npos ? ByteString("/") : folder.substr(0, slash);
    if (stat(folder.c_str(), &status) != 0 || OthersCouldChange(status, true, uid_t(user), administrators))
      return ByteString();
  }
  return real;
}

ByteString ResolveLaunchPath(const ByteString& program) {
  int64_t administrators = -1;
#if TESSARIL_OS_DARWIN
  // The administrators may write /Applications; they can change anything anyway.
  if (const struct group* admin = getgrnam("admin")) administrators = admin->gr_gid;
#endif
  return ResolveLaunchPathFor(program, uint32_t(geteuid()), administrators);
}

// ---------------------------------------------------------------------------
// System questions

namespace {

struct LanguageName {
  const char* code;
  const char* folder;
};

// The language codes that the installer data have folders for.
constexpr LanguageName kLanguages[] = {
    {"en", "English"}, {"fr", "French"},   {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"ja", "Japanese"}, {"ko", "Korean"},
};

ByteString Lower(ByteString text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const ByteString& text, const char* end) {
  const size_t n = std::strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// Chinese by its script ("Hans", "Hant") or, without one, its region.
const char* ChineseFolder(const ByteStringList& subtags) {
  for (size_t i = 1; i < subtags.size(); ++i) {
    const ByteString tag = Lower(subtags[i]);
    if (tag == "hans") return "SimplifiedChinese";
    if (tag == "hant") return "TraditionalChinese";
  }
  for (size_t i = 1; i < subtags.size(); ++i) {
    const ByteString tag = Lower(subtags[i]);
    if (tag == "tw" || tag == "hk" || tag == "mo") return "TraditionalChinese";
  }
  return "SimplifiedChinese";
}

// GNUstep names a language in English, a region in front for a variant:
// "French", "BritainEnglish", "HongKongChinese".
ByteString FolderOfName(const ByteString& name) {
  if (name == "SimplifiedChinese" || name == "TraditionalChinese") return name;
  if (EndsWith(name, "Chinese")) return name == "HongKongChinese" ? "TraditionalChinese" : "SimplifiedChinese";
  for (const LanguageName& language : kLanguages)
    if (EndsWith(name, language.folder)) return language.folder;
  return ByteString();
}

}  // namespace

ByteString LanguageFolderOf(const ByteString& language) {
  // "ja_JP.UTF-8", "fr_FR@euro": the encoding and modifier say nothing of the language.
  const ByteString tag = language.substr(0, language.find_first_of(".@"));
  bool letters = !tag.empty();
  for (char c : tag) letters = letters && std::isalpha(static_cast<unsigned char>(c));
  if (letters && tag.size() > 3) return FolderOfName(tag);
  ByteStringList subtags;
  SplitString(ReplaceChar(tag, '_', '-'), '-', subtags);
  if (subtags.empty()) return ByteString();
  const ByteString code = Lower(subtags[0]);
  if (code == "zh") return ChineseFolder(subtags);
  for (const LanguageName& known : kLanguages)
    if (code == known.code) return known.folder;
  return ByteString();
}

// Without MacInstaller's platform services there is no Foundation to ask:
// the locale answers alone.
__attribute__((weak)) ByteStringList GetPreferredLanguages() { return ByteStringList(); }

ByteString GetSystemLanguageName() {
  for (const ByteString& language : GetPreferredLanguages()) {
    const ByteString folder = LanguageFolderOf(language);
    if (!folder.empty()) return folder;
  }
  // The locale's messages, in the order the C library takes them.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    const ByteString folder = LanguageFolderOf(value);
    return folder.empty() ? ByteString("English") : folder;
  }
  return "English";
}
bool InstallerIsAdmin() { return true; }
bool IsWindowsVistaOrLater() { return false; }
