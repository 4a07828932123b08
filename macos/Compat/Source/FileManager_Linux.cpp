// Linux stand-in for the File Manager's Finder information: the extended
// attribute "user.com.apple.FinderInfo", 32 big-endian bytes as Darwin keeps
// them in "com.apple.FinderInfo"; the volume comes from the mount table
// (Volumes_Linux.cpp). FSPathMakeRef is LaunchServices_Linux.cpp's.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "Compat/CoreServices.h"
#include "Compat/Volumes.h"

namespace {

// Reads and writes a file's type, creator, Finder flags and icon position through an extended
// attribute on the path held in the FSRef, and can report the file's volume as well.
// FSGetCatalogInfo decodes the first 16 bytes into a FileInfo. FSSetCatalogInfo reads the
// attribute first, replaces those 16 bytes and writes all 32 back. Errors of the attribute calls
// pass through FromErrno to become File Manager codes.
const char kFinderInfoName[] = "user.com.apple.FinderInfo";
constexpr size_t kFinderInfoSize = 32;

// Errors without a case of their own, such as ENOTSUP from a file system without user attributes,
// become ioErr.
OSErr FromErrno(int error) {
  switch (error) {
    case ENOENT:
      return fnfErr;
    case ENOTDIR:
      return dirNFErr;
    case EACCES:
    case EPERM:
      return permErr;
    default:
      return ioErr;
  }
}

// Shifts make the byte order independent of the host: 0x01020304 is stored as 01 02 03 04.
void PutBig32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}
void PutBig16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}
uint32_t Big32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}
uint16_t Big16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

// The attribute's 32 bytes; zeros when the file has none.
OSErr ReadAttribute(const char* path, uint8_t bytes[kFinderInfoSize]) {
  // Clearing first also covers an attribute shorter than 32 bytes: what it lacks reads as zero. A
  // longer one makes getxattr fail with ERANGE, hence ioErr.
  memset(bytes, 0, kFinderInfoSize);
  const ssize_t got = getxattr(path, kFinderInfoName, bytes, kFinderInfoSize);
  if (got >= 0) return noErr;
  if (errno == ENODATA) return noErr;
  return FromErrno(errno);
}

}  // namespace

extern "C" OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                                  HFSUniStr255*, void*, FSRef*) {
  // An unsupported bit is refused, so that a caller cannot mistake an unfilled field for an
  // answer.
  if (!ref || !catalogInfo || (whichInfo & ~(kFSCatInfoVolume | kFSCatInfoFinderInfo))) return paramErr;
  if (whichInfo & kFSCatInfoVolume) {
    const OSErr error = CompatVolumeOfRef(ref, &catalogInfo->volume);
    if (error != noErr) return error;
  }
  if (!(whichInfo & kFSCatInfoFinderInfo)) return noErr;
  uint8_t bytes[kFinderInfoSize];
  const OSErr error = ReadAttribute(ref->path, bytes);
  if (error != noErr) return error;
  FileInfo info;
  info.fileType = Big32(bytes);
  info.fileCreator = Big32(bytes + 4);
  info.finderFlags = Big16(bytes + 8);
  // The position is signed: bytes FF FE mean -2.
  info.location.v = static_cast<int16_t>(Big16(bytes + 10));
  info.location.h = static_cast<int16_t>(Big16(bytes + 12));
  info.reservedField = Big16(bytes + 14);
  memcpy(catalogInfo->finderInfo, &info, sizeof info);
  return noErr;
}

extern "C" OSErr FSSetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo) {
  if (!ref) return paramErr;
  // Without the Finder bit this succeeds and writes nothing, whatever other bits are set;
  // catalogInfo may then be null.
  if (!(whichInfo & kFSCatInfoFinderInfo)) return noErr;
  if (!catalogInfo) return paramErr;
  // The extended half of the attribute is kept as it is.
  uint8_t bytes[kFinderInfoSize];
  const OSErr error = ReadAttribute(ref->path, bytes);
  if (error != noErr) return error;
  FileInfo info;
  memcpy(&info, catalogInfo->finderInfo, sizeof info);
  PutBig32(bytes, info.fileType);
  PutBig32(bytes + 4, info.fileCreator);
  PutBig16(bytes + 8, info.finderFlags);
  PutBig16(bytes + 10, static_cast<uint16_t>(info.location.v));
  PutBig16(bytes + 12, static_cast<uint16_t>(info.location.h));
  PutBig16(bytes + 14, info.reservedField);
  // Flags of 0 create the attribute or replace an existing one.
  if (setxattr(ref->path, kFinderInfoName, bytes, kFinderInfoSize, 0) != 0) return FromErrno(errno);
  return noErr;
}
