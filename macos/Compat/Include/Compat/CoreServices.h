// Carbon core services for the macOS layer: Gestalt, the folder manager and
// the computer name.
//
// On Darwin this is the system's <CoreServices/CoreServices.h>. Elsewhere
// CoreServices_Linux.cpp stands in:
// - Gestalt answers the system-version selectors from the version in the
//   environment variable TESSARIL_GESTALT_SYSTEM_VERSION ("major.minor.fix",
//   default "10.6.8"). 'sysv' is binary-coded decimal with each digit capped
//   at 9; 'sys1', 'sys2' and 'sys3' exist from 10.4 on, as on the Mac.
// - FSFindFolder keeps the user domain's folders under $HOME: 'sdat' is
//   "$HOME/Shared", 'asup' "$HOME/Library/Application Support", 'pref'
//   "$HOME/Library/Preferences", 'desk' "$HOME/Desktop" (also on the
//   appropriate disk, as the Mac answers it for the current user); in the
//   local domain (or on the appropriate disk) 'usrs' is the users folder: the environment variable
//   TESSARIL_USERS_FOLDER, default "/home"; on the appropriate disk 'flnt'
//   (items removed at the next restart) is $TMPDIR when that names a
//   folder, else "/tmp". Other folders are not found.
// - CSCopyMachineName is the host name.
// - The File Manager's Finder information (FSPathMakeRef, FSGetCatalogInfo
//   and FSSetCatalogInfo with kFSCatInfoFinderInfo) lives in the extended
//   attribute "user.com.apple.FinderInfo": 32 bytes, big-endian, laid out as
//   Darwin's attribute "com.apple.FinderInfo" (type, creator, Finder flags,
//   then fields kept as they are). A file without the attribute reads as
//   zeros.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <CoreServices/CoreServices.h>
#else
#include <stdint.h>

#include "Compat/CoreFoundation.h"

typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef int32_t SInt32;
typedef int16_t FSVolumeRefNum;

enum : OSErr {
  noErr = 0,
  ioErr = -36,
  paramErr = -50,
  permErr = -54,
  fnfErr = -43,      // file or folder not found
  dirNFErr = -120,   // a folder on the way is not found
  gestaltUndefSelectorErr = -5551,
};

// Four-character codes, spelled out: multi-character literals draw warnings.
enum : OSType {
  gestaltSystemVersion = 0x73797376u,        // 'sysv'
  gestaltSystemVersionMajor = 0x73797331u,   // 'sys1'
  gestaltSystemVersionMinor = 0x73797332u,   // 'sys2'
  gestaltSystemVersionBugFix = 0x73797333u,  // 'sys3'
  kSharedUserDataFolderType = 0x73646174u,   // 'sdat'
  kApplicationSupportFolderType = 0x61737570u,  // 'asup'
  kPreferencesFolderType = 0x70726566u,      // 'pref'
  kUsersFolderType = 0x75737273u,            // 'usrs'
  kDesktopFolderType = 0x6465736bu,          // 'desk'
  kChewableItemsFolderType = 0x666c6e74u,    // 'flnt': items removed at the next restart
};

enum : FSVolumeRefNum { kOnAppropriateDisk = -32767, kLocalDomain = -32765, kUserDomain = -32763 };
#define kCreateFolder true
#define kDontCreateFolder false

/// A folder reference; here it simply carries the path.
struct FSRef {
  char path[1024];
};

typedef uint32_t FSCatalogInfoBitmap;
enum : FSCatalogInfoBitmap {
  kFSCatInfoVolume = 0x00000008,
  kFSCatInfoFinderInfo = 0x00000800,
};

struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
};

struct Point {
  int16_t v;
  int16_t h;
};

/// The Finder information of a file, in the host's byte order.
struct FileInfo {
  OSType fileType;
  OSType fileCreator;
  uint16_t finderFlags;
  Point location;
  uint16_t reservedField;
};

/// The catalog fields the layer reads: the volume and the Finder
/// information.
struct FSCatalogInfo {
  FSVolumeRefNum volume;   // kFSCatInfoVolume
  uint8_t finderInfo[16];  // kFSCatInfoFinderInfo: a FileInfo
};

extern "C" {
OSErr Gestalt(OSType selector, SInt32* response);
/// Finds (and with createFolder, makes) a folder of a domain.
OSErr FSFindFolder(FSVolumeRefNum domain, OSType folderType, Boolean createFolder, FSRef* folder);
/// The reference's path; paramErr when it does not fit.
OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);
/// The computer name, or null; the caller releases it.
CFStringRef CSCopyMachineName(void);
/// A reference to an existing file or folder; fnfErr when nothing is there
/// (the body is LaunchServices_Linux.cpp's).
OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory);
/// Reads the fields of whichInfo: kFSCatInfoVolume (the mount that holds
/// the reference, Compat/Volumes.h) and kFSCatInfoFinderInfo; the name, spec
/// and parent outputs are not filled.
OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                       HFSUniStr255* outName, void* fsSpec, FSRef* parentRef);
/// Writes the fields of whichInfo (only kFSCatInfoFinderInfo).
OSErr FSSetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo);
}
#endif
