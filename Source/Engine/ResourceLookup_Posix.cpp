// POSIX (macOS) half of the resource lookup: the temporary data root in the
// folder of items removed at the next restart, made with mkdtemp, and the
// warning about file names whose case differs from the data's reference
// (the Mac's volumes mostly ignore case; the data must not rely on it).
#include <limits.h>
#include <stdlib.h>

#include <atomic>

#include "Compat/CoreServices.h"
#include "Engine/InstallLog.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "ResourceLookupPlatform.h"
#include "Tessaril/Time.h"

namespace {

std::atomic<bool> gCaseWarningsOff{false};  // the user chose "Skip Warnings"

}  // namespace

ByteString GetSystemTempFolder() {
  FSRef folder;
  if (FSFindFolder(kOnAppropriateDisk, kChewableItemsFolderType, kCreateFolder, &folder) != noErr)
    return ByteString();
  UInt8 path[1024];
  if (FSRefMakePath(&folder, path, sizeof path) != noErr) return ByteString();
  return ByteString(reinterpret_cast<const char*>(path));
}

bool CreateUniqueTempFolder(const ByteString& base, ByteString& path) {
  path.clear();
  // The clock's digits keep the name recognisable; mkdtemp's six make it
  // one no other user can have made or linked beforehand (mode 0700).
  ByteString name = ReplaceChar(base, '\\', '/') +
                    FormatString("Tessaril Installer Temporary Data - %08x-XXXXXX",
                                 static_cast<unsigned>(Tessaril::Time::GetMicroseconds() & 0xFFFFFFFFu));
  if (!mkdtemp(&name[0])) return false;
  path = name + "/";
  return true;
}

void RemoveAtNextRestart(const ByteString&) {}

bool CheckFoundFileCase(const ByteString& requested, const ByteString& found) {
  if (gCaseWarningsOff.load()) return true;
  char real[PATH_MAX];
  if (!realpath(ReplaceChar(found, '\\', '/').c_str(), real)) return true;
  if (FilenameCaseMatches(requested, real)) return true;
  StatusList statuses;
  statuses.push_back(InstallerStatus::Warning(
      FormatString("A problem with filename case has been detected. The data references a file named \"%s\", but "
                   "the actual filename is \"%s\".",
                   requested.c_str(), real)));
  if (AppendMessageLog(statuses, "{UnableToLoadData}", "{OK}", "Skip Warnings", 1) == 2) gCaseWarningsOff.store(true);
  return false;
}
