// macOS bodies of the volume and permission services: the File Manager walks
// and ejects the volumes, the I/O Kit tells whether a volume's device is an
// ejectable whole medium, POSIX calls set the umask and the permissions.
#include "MacOS/Volumes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Compat/IOKit.h"
#include "Compat/Volumes.h"
#include "Engine/ControllerServices.h"
#include "Engine/StringHelpers.h"

namespace {

// The I/O Kit master port, fetched once (0 when it cannot be had).
mach_port_t MasterPort() {
  // A static local's initialiser runs once, even with several threads calling; a failed fetch is
  // kept as 0 and not tried again.
  static const mach_port_t port = [] {
    mach_port_t master = 0;
    return IOMasterPort(MACH_PORT_NULL, &master) == KERN_SUCCESS ? master : 0;
  }();
  return port;
}

// The answer of the first media object on the way to the root that is a
// whole medium and says whether it is ejectable.
bool IsEjectableDevice(const char* device) {
  if (!device || !*device) return false;
  // The lookup consumes the matching dictionary, so only the returned object has to be released
  // here.
  io_object_t object = IOServiceGetMatchingService(MasterPort(), IOBSDNameMatching(MasterPort(), 0, device));
  bool answer = false;
  // Climbs from the volume's own media towards the root: a partition is not whole, so its parents
  // are asked until one decides. The loop holds exactly one reference, that of the current object.
  while (object) {
    if (IOObjectConformsTo(object, kIOMediaClass)) {
      CFTypeRef whole = IORegistryEntryCreateCFProperty(object, CFSTR(kIOMediaWholeKey), kCFAllocatorDefault, 0);
      CFTypeRef ejectable =
          whole == kCFBooleanTrue
              ? IORegistryEntryCreateCFProperty(object, CFSTR(kIOMediaEjectableKey), kCFAllocatorDefault, 0)
              : nullptr;
      // A property that is present decides even when it is false; an absent one sends the walk on
      // to the parent.
      const bool decided = ejectable != nullptr;
      answer = ejectable == kCFBooleanTrue;
      if (whole) CFRelease(whole);
      if (ejectable) CFRelease(ejectable);
      if (decided) break;
    }
    // The parent is fetched before the child is released, since the child is needed to find it.
    io_registry_entry_t parent = 0;
    const bool up = IORegistryEntryGetParentEntry(object, kIOServicePlane, &parent) == KERN_SUCCESS;
    (void)IOObjectRelease(object);
    object = up ? parent : 0;
  }
  // Only the break leaves an object held; running past the root ends with 0.
  if (object) (void)IOObjectRelease(object);
  return answer;
}

bool IsEjectableVolume(FSVolumeRefNum volume) {
  // Zeroed so that a device name the call does not fill in stays null, which IsEjectableDevice
  // answers with false.
  GetVolParmsInfoBuffer parameters = {};
  HParamBlockRec block = {};
  block.ioParam.ioVRefNum = volume;
  block.ioParam.ioBuffer = reinterpret_cast<Ptr>(&parameters);
  block.ioParam.ioReqCount = sizeof parameters;
  if (PBHGetVolParmsSync(&block) != noErr) return false;
  return IsEjectableDevice(static_cast<const char*>(parameters.vMDeviceID));
}

ByteString Utf8Name(const HFSUniStr255& name) {
  CFStringRef text = CFStringCreateWithCharacters(kCFAllocatorDefault, name.unicode, name.length);
  if (!text) return ByteString();
  // Large enough for the longest name: 255 UTF-16 units of at most 3 UTF-8 bytes each make 765,
  // plus the terminator.
  char buffer[1024] = "";
  const bool converted = CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(text);
  return converted ? ByteString(buffer) : ByteString();
}

// Expects a vector of reference numbers as user data; answering false keeps the walk going to the
// end.
bool CollectVolume(int16_t volume, const char*, void* user) {
  static_cast<std::vector<int16_t>*>(user)->push_back(volume);
  return false;
}

// Adds the mode bits to the entry and, for a folder, everything in it.
bool AddPermissions(const ByteString& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return false;
  if (S_ISLNK(status.st_mode)) return true;  // links are neither followed nor changed
  const bool folder = S_ISDIR(status.st_mode);
  // Bits are only added, and only the owner's: a file of 0444 becomes 0644, a folder of 0555
  // becomes 0755.
  const mode_t wanted = status.st_mode | (folder ? S_IRWXU : (S_IRUSR | S_IWUSR));
  // The mask drops the file type bits that lstat reports, which are no part of a mode for chmod.
  bool ok = wanted == status.st_mode || chmod(path.c_str(), wanted & 07777) == 0;
  if (!folder) return ok;
  // Opened after the chmod, because listing and entering a folder need the bits just added.
  DIR* directory = opendir(path.c_str());
  if (!directory) return false;
  while (dirent* entry = readdir(directory)) {
    const ByteString name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The recursive call stands first so that an earlier failure does not short-circuit the
    // remaining entries.
    ok = AddPermissions(path + "/" + name) && ok;
  }
  closedir(directory);
  return ok;
}

// The engine's '\' form as a POSIX path, without a trailing separator.
ByteString PosixPath(const ByteString& path) {
  // "\Games\X\" becomes "/Games/X"; a lone "/" stays, as the root would otherwise turn into an
  // empty path.
  ByteString posix = ReplaceChar(path, '\\', '/');
  while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  return posix;
}

}  // namespace

int32_t InstallerEnumerateEjectableVolumes(EjectableVolumeCallback callback, void* user) {
  for (ItemCount index = 1;; ++index) {
    FSVolumeRefNum volume = kFSInvalidVolumeRefNum;
    HFSUniStr255 name = {};
    const OSErr error = FSGetVolumeInfo(kFSInvalidVolumeRefNum, index, &volume, kFSVolInfoNone, nullptr, &name, nullptr);
    // Only nsvErr marks the end of the list; other errors concern one volume and move on to the
    // next index.
    if (error == nsvErr) return 0;
    if (error != noErr || !IsEjectableVolume(volume)) continue;
    if (callback && callback(volume, Utf8Name(name).c_str(), user)) return 1;
  }
}

void InstallerEjectDiscs() {
  // Collected first and ejected afterwards, since ejecting during the walk could shift the indexes
  // and skip a volume.
  std::vector<int16_t> volumes;
  (void)InstallerEnumerateEjectableVolumes(CollectVolume, &volumes);
  for (int16_t volume : volumes) {
    pid_t dissenter = 0;
    (void)FSEjectVolumeSync(volume, 0, &dissenter);
  }
}

bool InstallerIsOnEjectableMedia(const char* path) {
  FSRef ref;
  if (!PathToFSRef(path, &ref)) return false;
  FSCatalogInfo info = {};
  if (FSGetCatalogInfo(&ref, kFSCatInfoVolume, &info, nullptr, nullptr, nullptr) != noErr) return false;
  return IsEjectableVolume(info.volume);
}

ByteString InstallerGetVolumePath(int16_t volume) {
  FSRef root;
  // Index 0 selects the volume by its reference number instead of by its place in the list.
  if (FSGetVolumeInfo(volume, 0, nullptr, kFSVolInfoNone, nullptr, nullptr, &root) != noErr) return ByteString();
  const ByteString path = FSRefToPath(root);
  // The empty path is returned as it is; adding the separator would turn a failure into "/", the
  // root.
  return path.empty() ? path : AppendCharIfMissing(path, '/');
}

bool PathToFSRef(const char* path, FSRef* ref) {
  return path && ref && FSPathMakeRef(reinterpret_cast<const UInt8*>(path), ref, nullptr) == noErr;
}

ByteString FSRefToPath(const FSRef& ref) {
  UInt8 path[1024];
  if (FSRefMakePath(&ref, path, sizeof path) != noErr) return ByteString();
  return ByteString(reinterpret_cast<const char*>(path));
}

// New files asked for with 0666 get 0644, and folders asked for with 0777 get 0755.
void InstallerResetUmask() { (void)umask(022); }

bool InstallerCheckPathAccess(const ByteString& path, int32_t mode) {
  // Any mode other than 2 tests reading.
  return access(PosixPath(path).c_str(), mode == 2 ? W_OK : R_OK) == 0;
}

bool InstallerOpenFolderPermissions(const ByteString& path) { return AddPermissions(PosixPath(path)); }

InstallerStatus InstallerFixInstallFolderPermissions() {
  InstallerStatus status;
  const ByteString folder = GetProductInstallFolder();
  // Only the folder itself is tested, so the recursive change is skipped when it is already
  // writable.
  if (InstallerCheckPathAccess(folder, 2)) return status;
  if (!InstallerOpenFolderPermissions(folder))
    status = InstallerStatus(InstallerStatus::kWarning,
                             FormatString("Could not set permissions for folder %s", folder.c_str()),
                             Action(kActionNone, ""));
  return status;
}
