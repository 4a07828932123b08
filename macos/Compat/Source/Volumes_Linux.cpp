// Linux stand-in for the File Manager's volume calls, over the mount table
// (see Compat/Volumes.h).
#include "Compat/Volumes.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Answers volume calls from the mount table, keeping only mounts whose source lies below /dev/. A
// reference number is the negated place in that list, counted from 1, so the first volume is -1.
// FSGetVolumeInfo walks the list by index, CompatVolumeOfRef finds the number for a path, and the
// other calls turn a number back into a volume through FindVolume. Each lookup reads the table
// afresh, so a number holds only while the mounts before it stay the same.
struct Volume {
  std::string mountPoint;  // as the table has it, octal escapes decoded
  std::string device;      // below /dev/
};

// mountinfo escapes blanks and backslashes as "\ooo".
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash: "My\040Disk" becomes "My Disk", as octal 040 is
    // 32, a blank. Anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<Volume> ReadVolumes() {
  std::vector<Volume> volumes;
  // Names a file to read in place of the kernel's table.
  const char* table = getenv("TESSARIL_MOUNTINFO");
  FILE* file = fopen(table && *table ? table : "/proc/self/mountinfo", "r");
  if (!file) return volumes;
  char line[4096];
  while (fgets(line, sizeof line, file)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string> fields;
    for (char* field = strtok(line, " \n"); field; field = strtok(nullptr, " \n")) fields.push_back(field);
    // The number of optional fields varies, so the source is found from the "-". In "36 35 8:1 /
    // /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7 and the source field 9, while the
    // mount point is always field 4.
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 2 >= fields.size()) continue;
    const std::string& source = fields[dash + 2];
    if (source.compare(0, 5, "/dev/") != 0 || source.size() == 5) continue;
    volumes.push_back(Volume{Unescape(fields[4]), source.substr(5)});
  }
  fclose(file);
  return volumes;
}

// The volume of a reference number, by its place in the table.
bool FindVolume(FSVolumeRefNum reference, Volume* volume) {
  if (reference >= 0) return false;
  const std::vector<Volume> volumes = ReadVolumes();
  // Reference -1 gives index 0, -3 gives index 2.
  const size_t index = static_cast<size_t>(-static_cast<int>(reference)) - 1;
  if (index >= volumes.size()) return false;
  *volume = volumes[index];
  return true;
}

// Device names handed out as C strings live as long as the process.
const char* Intern(const std::string& text) {
  static std::mutex lock;
  // Never freed, so the pointers stay good even during exit. Set nodes do not move on insertion,
  // and equal texts share one pointer.
  static auto* names = new std::set<std::string>();
  std::lock_guard<std::mutex> hold(lock);
  return names->insert(text).first->c_str();
}

// The name is the last part of the mount point, or "/" itself for the root.
void SetName(const std::string& mountPoint, HFSUniStr255* name) {
  const size_t slash = mountPoint.find_last_of('/');
  const std::string last = mountPoint == "/" || slash == std::string::npos ? mountPoint : mountPoint.substr(slash + 1);
  // UTF-8 to UTF-16, characters beyond the 255 units cut.
  name->length = 0;
  for (size_t i = 0; i < last.size() && name->length < 255;) {
    const unsigned char c = static_cast<unsigned char>(last[i]);
    uint32_t code = c;
    size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Keeps the payload bits of the lead byte: for C3 A9 the mask is 1F, leaving 3, and the next
    // byte makes it E9.
    if (extra) code = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra && i + k < last.size(); ++k) code = (code << 6) | (last[i + k] & 0x3F);
    i += extra + 1;
    if (code >= 0x10000) {
      // A surrogate pair goes in whole or not at all. U+1F600 becomes D83D DE00.
      if (name->length + 2 > 255) break;
      code -= 0x10000;
      name->unicode[name->length++] = static_cast<UniChar>(0xD800 + (code >> 10));
      name->unicode[name->length++] = static_cast<UniChar>(0xDC00 + (code & 0x3FF));
    } else {
      name->unicode[name->length++] = static_cast<UniChar>(code);
    }
  }
}

bool CopyPath(const std::string& path, FSRef* ref) {
  if (path.size() + 1 > sizeof ref->path) return false;
  memcpy(ref->path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

extern "C" {

// volumeIndex counts from 1 and matters only with kFSInvalidVolumeRefNum; raising it until nsvErr
// comes back visits the whole list.
OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex, FSVolumeRefNum* actualVolume, FSVolumeInfoBitmap,
                      FSVolumeInfo* info, HFSUniStr255* volumeName, FSRef* rootDirectory) {
  FSVolumeRefNum reference = volume;
  if (volume == kFSInvalidVolumeRefNum) {
    if (volumeIndex == 0 || volumeIndex > 32767) return nsvErr;
    reference = static_cast<FSVolumeRefNum>(-static_cast<int>(volumeIndex));
  }
  Volume found;
  if (!FindVolume(reference, &found)) return nsvErr;
  if (actualVolume) *actualVolume = reference;
  if (info) info->flags = 0;
  if (volumeName) SetName(found.mountPoint, volumeName);
  if (rootDirectory && !CopyPath(found.mountPoint, rootDirectory)) return paramErr;
  return noErr;
}

OSErr PBHGetVolParmsSync(HParmBlkPtr block) {
  if (!block || !block->ioParam.ioBuffer ||
      block->ioParam.ioReqCount < static_cast<int32_t>(sizeof(GetVolParmsInfoBuffer)))
    return paramErr;
  Volume found;
  if (!FindVolume(block->ioParam.ioVRefNum, &found)) return block->ioParam.ioResult = nsvErr;
  auto* parameters = reinterpret_cast<GetVolParmsInfoBuffer*>(block->ioParam.ioBuffer);
  parameters->vMVersion = 4;
  parameters->vMAttrib = 0;
  // Interned because found ends with this call while the caller keeps the pointer.
  parameters->vMDeviceID = const_cast<char*>(Intern(found.device));
  return block->ioParam.ioResult = noErr;
}

// Unmounts nothing: it checks that the volume exists and, when the log variable is set, appends
// the mount point to that file.
OSErr FSEjectVolumeSync(FSVolumeRefNum volume, OptionBits, pid_t* dissenter) {
  if (dissenter) *dissenter = 0;
  Volume found;
  if (!FindVolume(volume, &found)) return nsvErr;
  const char* log = getenv("TESSARIL_EJECT_LOG");
  if (log && *log) {
    if (FILE* file = fopen(log, "a")) {
      fprintf(file, "%s\n", found.mountPoint.c_str());
      fclose(file);
    }
  }
  return noErr;
}

OSErr CompatVolumeOfRef(const FSRef* ref, FSVolumeRefNum* volume) {
  if (!ref || !volume) return paramErr;
  char real[PATH_MAX];
  // Resolves symbolic links, so the path is compared where it really lies; it has to exist.
  if (!realpath(ref->path, real)) return fnfErr;
  // The mount whose point is the longest leading folder of the path (the
  // table's later mount of the same point hides an earlier one).
  const std::vector<Volume> volumes = ReadVolumes();
  const std::string path = real;
  size_t best = 0, bestLength = 0;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const std::string& point = volumes[i].mountPoint;
    // The character after the prefix must be a slash, or "/mnt/a" would claim "/mnt/ab/x".
    const bool holds = point == "/" || (path.compare(0, point.size(), point) == 0 &&
                                        (path.size() == point.size() || path[point.size()] == '/'));
    // With >= a later mount of equal length wins. best is the place counted from 1, leaving 0 for
    // no match.
    if (holds && point.size() >= bestLength) {
      best = i + 1;
      bestLength = point.size();
    }
  }
  if (!best) return nsvErr;
  *volume = static_cast<FSVolumeRefNum>(-static_cast<int>(best));
  return noErr;
}

}  // extern "C"
