// The platform-neutral readers of component detection (bundles, archives,
// data files, the version record) and the choice of a reader by decode type.
#include "Version/ComponentReaders.h"

#include <cstdio>
#include <cstring>

#include "Tessaril/Buffer.h"
#include "Tessaril/Debug.h"
#include "Tessaril/Format.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ThreadErrorContext.h"
#include "VersionPaths.h"

namespace Version {

// Reads component records from a located path in the format its decode type stands for.
// ReadComponentsOfType picks one reader; the bundle, archive and data-file readers find a stretch
// of XML text and leave the records to ParseComponentXml, while the file-version reader builds its
// single record itself. The readers here empty the caller's list before doing anything else, so
// records of an earlier call never mix with new ones. Records carry the located path as it was
// passed in, not the path of the description file.
const char kComponentResourceName[] = "TESSARILCOMPONENT";
const char kComponentFileName[] = "TessarilComponent.xml";

namespace {

// Joined paths of the readers: Windows keeps to MAX_PATH, macOS to its own.
constexpr size_t kReaderPathSize = TESSARIL_OS_WIN32 ? kJoinedPathSize : 1025;

/// Reads `count` bytes at the offset and parses them, up to their first zero
/// byte, as the component description of the located path. A block that
/// cannot be had is a failure like any other.
bool ParseFileText(Tessaril::File::FileHandle* file, int64_t offset, uint32_t count, const char* locatedPath,
                   ComponentRecordList* records) {
  Tessaril::Util::Buffer<0, char> bytes;
  // A count of 0 skips the read; the empty text then fails in the XML parser, which wants a root
  // element.
  if (!bytes.Resize(count) || (count && !Tessaril::File::ReadAtExact(file, bytes.Data(), offset, count)))
    return false;
  const void* zero = count ? std::memchr(bytes.Data(), 0, count) : nullptr;
  // With a count of 10 and the first zero byte at index 6, six bytes are parsed; without a zero
  // byte all ten are. The block therefore needs no terminator.
  const size_t length = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes.Data()) : count;
  return ParseComponentXml(records, locatedPath, bytes.Data(), length);
}

}  // namespace

bool ReadComponentsOfType(int32_t decodeType, const char* locatedPath, ComponentRecordList* records) {
  // The two version types trade places between platforms: Windows reads kDecodeFileVersion and
  // finds nothing for kDecodeBundleVersion, the other builds do the reverse. Types foreign to a
  // platform have cases of their own, so they fail quietly instead of being reported as
  // unrecognized below.
  switch (decodeType) {
#if TESSARIL_OS_WIN32
    case kDecodeResource:
    case kDecodeLibrary:
      return ReadResourceComponents(locatedPath, records);
    case kDecodeFileVersion:
      return ReadFileVersionComponents(locatedPath, records);
    case kDecodeBundleVersion:
      return ReadNoComponents(locatedPath, records);
#else
    case kDecodeResource:
    case kDecodeLibrary:
    case kDecodeFileVersion:
      return ReadNoComponents(locatedPath, records);
    case kDecodeBundleVersion:
      return ReadFileVersionComponents(locatedPath, records);
#endif
    case kDecodeBundle:
    case kDecodeBundleFolder:
      return ReadBundleComponents(locatedPath, records);
    case kDecodeArchive:
      return ReadArchiveComponents(locatedPath, records);
    case kDecodeMachO:
      return ReadMachOComponents(locatedPath, records);
    case kDecodeDataFile:
      return ReadDataFileComponents(locatedPath, records);
    default:
      break;
  }
  // No reader ran on this path, so the list has to be emptied here.
  records->clear();
#if TESSARIL_OS_POSIX
  if (decodeType == kDecodeNone) {
    Tessaril::Debug::OutputString("Attempting to decode invalid locator\n");
  } else if (decodeType > kDecodeDataFile) {
    char message[kFormatToBufferSize];
    Tessaril::Debug::OutputString(
        FormatToBuffer(message, "Unrecognized decode type '%d' for '%s'\n", decodeType, locatedPath));
  }
#endif
  return false;
}

bool ReadNoComponents(const char*, ComponentRecordList* records) {
  records->clear();
  return false;
}

bool ReadFileVersionComponents(const char* path, ComponentRecordList* records) {
  records->clear();
  VersionNumbers numbers;
  if (!ReadFileVersionNumbers(path, &numbers)) return false;
  char version[16];
  std::snprintf(version, sizeof version, "%d", numbers.parts[3]);
  records->push_back({FourCharCode(numbers.parts[0] != 0 ? "RoR" : "RoRT"), FourCharCode("Game"), path, version});
  return true;
}

bool ReadBundleComponents(const char* path, ComponentRecordList* records) {
  records->clear();
  String file;
  // Each join builds on the one before and is held to the platform's path limit; the first that
  // fails ends the read before the disk is touched.
  if (!JoinPathText(&file, path, "Contents", kReaderPathSize) ||
      !JoinPathText(&file, file.c_str(), "Resources", kReaderPathSize) ||
      !JoinPathText(&file, file.c_str(), kComponentFileName, kReaderPathSize))
    return false;
  Tessaril::File::FileInfo info;
  // Refuses a folder of that name and an empty file. The upper bound keeps the cast to 32 bits
  // below exact.
  if (!Tessaril::File::GetPathInfo(file.c_str(), &info) || info.kind != Tessaril::File::kPathFile || info.size == 0 ||
      info.size > UINT32_MAX)
    return false;
  // Read-only: the description may lie on a read-only volume or in a folder
  // the user cannot write to.
  ReadOnlyFile opened(file.c_str());
  return opened.handle && ParseFileText(opened.handle, 0, static_cast<uint32_t>(info.size), path, records);
}

// Splits at the first '#': "data.arc#Locale/Text" gives the archive "data.arc" and the inner
// folder "Locale/Text", and any later '#' stays in the folder. Without a sign the whole text is
// the archive and the folder is empty. A null or empty path fails and leaves both outputs
// untouched.
bool SplitArchivePath(const char* locatedPath, String* archivePath, String* innerFolder) {
  if (!locatedPath || !*locatedPath) return false;
  const char* sign = std::strchr(locatedPath, '#');
  if (!sign) {
    archivePath->assign(locatedPath);
    innerFolder->clear();
  } else {
    archivePath->assign(locatedPath, static_cast<size_t>(sign - locatedPath));
    innerFolder->assign(sign + 1);
  }
  return true;
}

String LoadArchiveFileText(const char* innerName, HZArchive archive) {
  void* buffer = nullptr;
  uint32_t size = 0;
  String text;
  // A failed load and an empty file both give "", which the caller treats as no description. The
  // final argument asks for the extra byte that the assignment below depends on.
  if (!ZFileLoadFile(archive, innerName, &buffer, &size, 1)) return text;
  if (size) text.assign(static_cast<const char*>(buffer));  // the extra byte terminates it
  // The library allocated the buffer, so it is released through the library, and only after the
  // text has been copied.
  ZFileFreeLoadedFile(buffer);
  return text;
}

bool ReadArchiveComponents(const char* path, ComponentRecordList* records) {
  records->clear();
  String archivePath, innerFolder;
  if (!SplitArchivePath(path, &archivePath, &innerFolder)) return false;
  String inner;
  bool result = false;
  HZArchive archive;
  // The handle is set only by a successful open, so its use and its closing both stay inside this
  // block.
  if (JoinPathText(&inner, innerFolder.c_str(), kComponentFileName, kReaderPathSize) &&
      ZFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) {
    const String text = LoadArchiveFileText(inner.c_str(), archive);
    // The records get the whole located path, including any '#' part, so it can be split again
    // later.
    result = !text.empty() && ParseComponentXml(records, path, text.data(), text.size());
    (void)ZFileCloseArchive(archive);
  }
  // What the archive library recorded about a missing archive or file is
  // no failure of the caller's.
  SetErrorChain(nullptr);
  return result;
}

bool ReadDataFileComponents(const char* path, ComponentRecordList* records) {
  records->clear();
  ReadOnlyFile opened(path);
  if (!opened.handle) return false;
  Tessaril::File::FileInfo info;
  uint8_t count[4];
  if (!Tessaril::File::GetHandleInfo(opened.handle, &info) ||
      !Tessaril::File::ReadAtExact(opened.handle, count, 0, sizeof count))
    return false;
  // The file starts with a little-endian offset to its description: the bytes 10 02 00 00 (hex)
  // give 0x210, or 528.
  const uint64_t offset = uint32_t(count[0]) | uint32_t(count[1]) << 8 | uint32_t(count[2]) << 16 |
                          uint32_t(count[3]) << 24;
  // The first test must come first, since it keeps the unsigned subtraction from wrapping. The
  // description runs to the end of the file: 600 bytes with offset 528 leave 72 to read.
  if (offset > info.size || info.size - offset > kMaxComponentTextSize) return false;
  return ParseFileText(opened.handle, static_cast<int64_t>(offset), static_cast<uint32_t>(info.size - offset), path,
                       records);
}

}  // namespace Version
