// The File Manager's volume calls for the macOS layer: walking the mounted
// volumes, their parameters (the BSD device), the volume of a path, and
// ejecting a volume.
//
// On Darwin these are the system's <CoreServices/CoreServices.h>. Elsewhere
// Volumes_Linux.cpp stands in over the mount table:
// - The volumes are the mounts of /proc/self/mountinfo (or the file named by
//   TESSARIL_MOUNTINFO) whose source is a device under /dev/, numbered -1,
//   -2, ... in the table's order; a volume's name is the last component of
//   its mount point ("/" for the root), its BSD device the source's name
//   below /dev/.
// - FSEjectVolumeSync never ejects: it appends the volume's mount point and a
//   line feed to the file named by TESSARIL_EJECT_LOG, when that is set.
// - Volume information carries nothing but the name and the root folder.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <CoreServices/CoreServices.h>
#else
#include <sys/types.h>

#include "Compat/CoreServices.h"
#include "Compat/LaunchServices.h"  // FSPathMakeRef

typedef uint32_t ItemCount;
typedef uint32_t OptionBits;
typedef uint32_t FSVolumeInfoBitmap;
typedef char* Ptr;
typedef unsigned char* StringPtr;

enum : OSErr { nsvErr = -35 };  // no such volume
enum : FSVolumeRefNum { kFSInvalidVolumeRefNum = 0 };
enum : FSVolumeInfoBitmap { kFSVolInfoNone = 0 };
struct FSVolumeInfo {
  UInt32 flags;  // unused here
};

/// What PBHGetVolParmsSync fills (the fields the layer reads).
struct GetVolParmsInfoBuffer {
  int16_t vMVersion;
  int32_t vMAttrib;
  void* vMDeviceID;  // the BSD device name, a C string the system keeps
};

struct HIOParam {
  StringPtr ioNamePtr;
  FSVolumeRefNum ioVRefNum;
  Ptr ioBuffer;
  int32_t ioReqCount;
  OSErr ioResult;
};
union HParamBlockRec {
  HIOParam ioParam;
};
typedef HParamBlockRec* HParmBlkPtr;

extern "C" {
/// By index (volume kFSInvalidVolumeRefNum, index 1, 2, ...) or by
/// reference (index 0); nsvErr past the last volume. Any output may be null.
OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex, FSVolumeRefNum* actualVolume,
                      FSVolumeInfoBitmap whichInfo, FSVolumeInfo* info, HFSUniStr255* volumeName,
                      FSRef* rootDirectory);
OSErr PBHGetVolParmsSync(HParmBlkPtr paramBlock);
OSErr FSEjectVolumeSync(FSVolumeRefNum volume, OptionBits flags, pid_t* dissenter);
/// The volume of FSGetCatalogInfo (kFSCatInfoVolume): the mount that holds
/// the reference.
OSErr CompatVolumeOfRef(const FSRef* ref, FSVolumeRefNum* volume);
}
#endif
