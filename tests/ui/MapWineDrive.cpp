// Test tool: makes a Wine drive appear while programs run, as a medium that
// is inserted does. Wine's mount manager learns of the drive (a link in
// "dosdevices" alone stays unknown to running programs) and announces its
// arrival to the windows.
//
//   MapWineDrive LETTER UNIX_FOLDER LABEL   (maps the drive)
//   MapWineDrive LETTER                     (removes it)
#include <windows.h>
#include <winioctl.h>
#define WINE_MOUNTMGR_EXTENSIONS
#include <ddk/mountmgr.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 2) || std::strlen(argv[1]) != 1) {
    std::fprintf(stderr, "usage: %s LETTER [UNIX_FOLDER LABEL]\n", argv[0]);
    return 2;
  }
  std::vector<char> buffer(sizeof(mountmgr_unix_drive), 0);
  if (argc == 4) {
    const std::string folder = argv[2];
    WCHAR label[MAX_PATH] = {};
    const int labelLength = MultiByteToWideChar(CP_UTF8, 0, argv[3], -1, label, MAX_PATH);
    if (labelLength <= 0) return 2;
    const size_t labelAt = (sizeof(mountmgr_unix_drive) + folder.size() + 2) & ~size_t(1);
    buffer.resize(labelAt + size_t(labelLength) * sizeof(WCHAR));
    std::memcpy(buffer.data() + sizeof(mountmgr_unix_drive), folder.c_str(), folder.size() + 1);
    std::memcpy(buffer.data() + labelAt, label, size_t(labelLength) * sizeof(WCHAR));
    mountmgr_unix_drive* drive = reinterpret_cast<mountmgr_unix_drive*>(buffer.data());
    drive->type = DRIVE_REMOVABLE;
    drive->mount_point_offset = USHORT(sizeof(mountmgr_unix_drive));
    drive->label_offset = USHORT(labelAt);
  } else {
    reinterpret_cast<mountmgr_unix_drive*>(buffer.data())->type = DRIVE_NO_ROOT_DIR;
  }
  mountmgr_unix_drive* drive = reinterpret_cast<mountmgr_unix_drive*>(buffer.data());
  drive->size = ULONG(buffer.size());
  drive->letter = WCHAR(argv[1][0] | 0x20);
  HANDLE manager = CreateFileW(MOUNTMGR_DOS_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (manager == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "MapWineDrive: no mount manager (%u)\n", unsigned(GetLastError()));
    return 1;
  }
  DWORD returned = 0;
  const BOOL defined = DeviceIoControl(manager, IOCTL_MOUNTMGR_DEFINE_UNIX_DRIVE, buffer.data(),
                                       DWORD(buffer.size()), nullptr, 0, &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(manager);
  if (!defined) {
    std::fprintf(stderr, "MapWineDrive: the drive was refused (%u)\n", unsigned(error));
    return 1;
  }
  return 0;
}
