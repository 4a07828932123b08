// Linux stand-in for Gestalt, FSFindFolder and CSCopyMachineName.
#include "Compat/CoreServices.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Answers system-version queries, turns a few folder types into paths, copies such a path into a
// caller's buffer and returns the host name as a CFString. An FSRef is used purely as path text:
// FSFindFolder writes it and FSRefMakePath reads it back. The environment is read again on every
// call, so nothing is cached between calls. FSFindFolder may have written to the FSRef even when
// it reports an error, so use the result only after noErr.
const char kDefaultSystemVersion[] = "10.6.8";

// The configured version; the default when the variable is missing or does
// not start with "major.minor".
void ReadSystemVersion(SInt32* major, SInt32* minor, SInt32* fix) {
  const char* text = getenv("TESSARIL_GESTALT_SYSTEM_VERSION");
  int numbers[3] = {0, 0, 0};
  // Two numbers are enough: "10.9" scans as 2 and leaves the fix at 0. A negative part sends the
  // whole text to the default.
  if (!text || sscanf(text, "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]) < 2 || numbers[0] < 0 ||
      numbers[1] < 0 || numbers[2] < 0) {
    // A rejected text such as "10.-1.7" may have filled this already.
    numbers[2] = 0;
    sscanf(kDefaultSystemVersion, "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]);
  }
  *major = numbers[0];
  *minor = numbers[1];
  *fix = numbers[2];
}

// Caps a part at 9 so that it fits one hexadecimal digit of the packed version. Negative values do
// not arrive here, since ReadSystemVersion turns them down.
SInt32 Digit(SInt32 value) { return value > 9 ? 9 : value; }

// HOME wins; the password database serves when it is unset or empty. snprintf returns the length
// it needed, so a result of size or more means the path was cut and counts as failure.
bool HomeFolder(char* buffer, size_t size) {
  const char* home = getenv("HOME");
  if (!home || !*home) {
    const passwd* user = getpwuid(getuid());
    home = user ? user->pw_dir : nullptr;
  }
  return home && snprintf(buffer, size, "%s", home) < static_cast<int>(size);
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(char* path) {
  // Starts behind the first character, so that a leading slash does not yield an empty path. For
  // "/a/b/c" the loop makes "/a" and "/a/b", and the call after it makes the full path.
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    const bool made = mkdir(path, 0755) == 0 || errno == EEXIST;
    *p = '/';
    if (!made) return false;
  }
  return mkdir(path, 0755) == 0 || errno == EEXIST;
}

// The users folder: configurable, so that tests and Linux runs keep what the
// Mac shares between its users ("/Users/Shared") out of the real home folders.
OSErr FindUsersFolder(Boolean createFolder, FSRef* folder) {
  const char* root = getenv("TESSARIL_USERS_FOLDER");
  if (!root || !*root) root = "/home";
  if (snprintf(folder->path, sizeof folder->path, "%s", root) >= static_cast<int>(sizeof folder->path))
    return paramErr;
  struct stat status;
  if (stat(folder->path, &status) == 0) return S_ISDIR(status.st_mode) ? noErr : fnfErr;
  return createFolder && MakeFolders(folder->path) ? noErr : fnfErr;
}

}  // namespace

extern "C" OSErr Gestalt(OSType selector, SInt32* response) {
  if (!response) return paramErr;
  SInt32 major, minor, fix;
  ReadSystemVersion(&major, &minor, &fix);
  // The separate part selectors are known from 10.4 on: a configured 10.3.9 answers only
  // gestaltSystemVersion.
  const bool hasParts = major > 10 || (major == 10 && minor >= 4);
  switch (selector) {
    // One hexadecimal digit per decimal digit: 10.6.8 gives 0x1068, while 10.15.7 gives 0x1097
    // because the minor part is capped.
    case gestaltSystemVersion:
      *response = (Digit(major / 10) << 12) | (Digit(major % 10) << 8) | (Digit(minor) << 4) | Digit(fix);
      return noErr;
    case gestaltSystemVersionMajor:
    case gestaltSystemVersionMinor:
    case gestaltSystemVersionBugFix:
      if (!hasParts) return gestaltUndefSelectorErr;
      *response = selector == gestaltSystemVersionMajor ? major : selector == gestaltSystemVersionMinor ? minor : fix;
      return noErr;
    default:
      return gestaltUndefSelectorErr;
  }
}

extern "C" OSErr FSFindFolder(FSVolumeRefNum domain, OSType folderType, Boolean createFolder, FSRef* folder) {
  if (!folder) return paramErr;
  if (folderType == kUsersFolderType) {
    if (domain != kLocalDomain && domain != kOnAppropriateDisk) return fnfErr;
    return FindUsersFolder(createFolder, folder);
  }
  if (folderType == kChewableItemsFolderType) {
    if (domain != kOnAppropriateDisk) return fnfErr;
    const char* temp = getenv("TMPDIR");
    struct stat status;
    // TMPDIR counts only when it is absolute and names an existing folder. createFolder plays no
    // part for this type.
    if (!temp || temp[0] != '/' || stat(temp, &status) != 0 || !S_ISDIR(status.st_mode)) temp = "/tmp";
    if (snprintf(folder->path, sizeof folder->path, "%s", temp) >= static_cast<int>(sizeof folder->path))
      return paramErr;
    return noErr;
  }
  const char* below = nullptr;
  if (folderType == kSharedUserDataFolderType) below = "Shared";
  if (folderType == kApplicationSupportFolderType) below = "Library/Application Support";
  if (folderType == kPreferencesFolderType) below = "Library/Preferences";
  if (folderType == kDesktopFolderType) {
    below = "Desktop";
    // Of the folders below the home folder, only the desktop accepts kOnAppropriateDisk; the
    // others need kUserDomain.
    if (domain == kOnAppropriateDisk) domain = kUserDomain;
  }
  char home[sizeof folder->path];
  if (domain != kUserDomain || !below || !HomeFolder(home, sizeof home)) return fnfErr;
  if (snprintf(folder->path, sizeof folder->path, "%s/%s", home, below) >= static_cast<int>(sizeof folder->path))
    return paramErr;
  struct stat status;
  if (stat(folder->path, &status) == 0) return S_ISDIR(status.st_mode) ? noErr : fnfErr;
  return createFolder && MakeFolders(folder->path) ? noErr : fnfErr;
}

extern "C" OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
  if (!ref || !path) return paramErr;
  const size_t length = strlen(ref->path);
  // The terminating NUL needs room too: a path of 5 characters takes a maxPathSize of 6. A path
  // that does not fit is refused, not cut.
  if (length + 1 > maxPathSize) return paramErr;
  memcpy(path, ref->path, length + 1);
  return noErr;
}

extern "C" CFStringRef CSCopyMachineName(void) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return nullptr;
  // gethostname may leave a truncated name without its NUL.
  name[sizeof name - 1] = '\0';
  return name[0] ? CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8) : nullptr;
}
