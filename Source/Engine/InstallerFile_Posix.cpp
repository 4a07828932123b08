// The macOS bodies of the installer file's Finder steps: the type and
// creator codes and the Finder flags of the open file, through the File
// Manager (on the Darwin stand-ins of Compat/CoreServices.h elsewhere). The
// resource fork's open is shared with the other platforms (InstallerFile.cpp):
// the file layer resolves "..namedfork/rsrc".
#include <cstring>

#include "Compat/CoreServices.h"
#include "Engine/InstallerFile.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"

namespace {

constexpr size_t kPathLimit = 1024;

// The Finder-information steps both setters share. A failure's code and the
// step it happened in.
enum class Step { kNone, kReference, kRead, kWrite };

struct FinderResult {
  Step failed = Step::kNone;
  int32_t code = 0;
};

template <class Change>
FinderResult ChangeFinderInfo(const ByteString& path, Change change) {
  FinderResult result;
  const ByteString posix = ReplaceChar(path, '\\', '/').substr(0, kPathLimit - 1);
  FSRef ref;
  OSStatus status = FSPathMakeRef(reinterpret_cast<const UInt8*>(posix.c_str()), &ref, nullptr);
  if (status != noErr) return {Step::kReference, static_cast<int32_t>(status)};
  FSCatalogInfo catalog;
  OSErr error = FSGetCatalogInfo(&ref, kFSCatInfoFinderInfo, &catalog, nullptr, nullptr, nullptr);
  if (error != noErr) return {Step::kRead, error};
  // The record's bytes need not be aligned for the fields: copy them.
  FileInfo info;
  std::memcpy(&info, catalog.finderInfo, sizeof info);
  change(info);
  std::memcpy(catalog.finderInfo, &info, sizeof info);
  error = FSSetCatalogInfo(&ref, kFSCatInfoFinderInfo, &catalog);
  if (error != noErr) return {Step::kWrite, error};
  return result;
}

}  // namespace

InstallerStatus InstallerFile::SetTypeAndCreator(uint32_t type, uint32_t creator) {
  if (!IsOpen()) return NotOpen("SetTypeAndCreator", kActionWrite);
  const ByteString path = GetPath();
  const FinderResult result = ChangeFinderInfo(path, [&](FileInfo& info) {
    info.fileType = type;
    info.fileCreator = creator;
  });
  // A file without its codes still works: the install goes on with a warning.
  switch (result.failed) {
    case Step::kNone:
      return InstallerStatus();
    case Step::kReference:
      return InstallerStatus::Warning(FormatLocalized(
          "{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator/FSPathMakeRef)", result.code,
          path.c_str()));
    case Step::kRead:
      return InstallerStatus::Warning(FormatLocalized(
          "{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)", result.code, path.c_str()));
    case Step::kWrite:
      break;
  }
  return InstallerStatus::Warning(FormatLocalized(
      "{Error%dWriting%s} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)", result.code, path.c_str()));
}

InstallerStatus InstallerFile::SetFinderFlags(uint16_t flags) {
  if (!IsOpen()) return NotOpen("SetFinderFlags");
  const ByteString path = GetPath();
  const FinderResult result = ChangeFinderInfo(path, [&](FileInfo& info) { info.finderFlags = flags; });
  switch (result.failed) {
    case Step::kNone:
      return InstallerStatus();
    case Step::kReference:
      return InstallerStatus::ErrorWithAction(
          FormatLocalized("{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetFinderFlags/FSPathMakeRef)",
                          result.code, path.c_str()),
          Action(kActionFile, ""));
    case Step::kRead:
      return InstallerStatus::ErrorWithAction(
          FormatLocalized("{Error%dReading%s} {ContactTechSupport} (InstallerFile::SetFinderFlags)", result.code,
                          path.c_str()),
          Action(kActionFile, ""));
    case Step::kWrite:
      break;
  }
  return InstallerStatus::ErrorWithAction(
      FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (InstallerFile::SetFinderFlags)", result.code,
                      path.c_str()),
      Action(kActionWrite, ""));
}
