// Archive, archive-file and enumerator wrappers.
#include "Engine/KVXArchive.h"

#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Kavex/ZFileEnumerator.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

// OpenWithOptions adds this bit to whatever flags its caller gives; Open passes the caller's flags
// on as they are.
constexpr uint32_t kScriptArchiveFlag = 0x8000;
// Passed in place of a null digest, so the library calls below receive a 16-byte array whether or
// not the caller has one.
const uint8_t kNoDigest[16] = {};

// The storage under an archive opened by path. The library's I/O-unit opener
// (ZFileOpenIOUnit with the open flags 0x100D) takes this place once it
// exists; until then the path's unit is opened read-only.
bool OpenStorageUnit(const ByteString& path, const void*, uint32_t, HZFile** unit) {
  // A true return that leaves the unit null also counts as failure, so a caller that sees true can
  // use the handle.
  return ZFileOpenPathIOUnit(path.c_str(), 0, nullptr, unit) && *unit;
}

}  // namespace

// ---------------------------------------------------------------------------
// KVXArchive

KVXArchive::~KVXArchive() { (void)Close(); }

// Opens in two steps, first the storage unit and then the archive on top of it. The object holds
// one archive at a time: a second Open is refused until Close, instead of replacing the handle,
// and archive_ is written only once both steps have succeeded.
InstallerStatus KVXArchive::Open(const ByteString& path, const void* openData, uint32_t openDataLength,
                                 uint32_t priority, uint32_t flags) {
  const ByteString windows = ToWindowsPath(path);
  if (IsOpen())
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (KVXArchive::Open)", windows.c_str(),
                        GetName().c_str()),
        Action(kActionError, ""));
  HZFile* unit = nullptr;
  HZArchive archive;
  bool opened = OpenStorageUnit(path, openData, openDataLength, &unit);
  if (opened) opened = ZFileOpenArchiveFromIOUnit(unit, path.c_str(), priority, flags, &archive);
  // Read before the release below, so that the message reports the error of the opening whatever
  // the release does to the library's last error.
  const int error = ZFileGetLastError();
  // The unit is released after success as well as after failure: this function gives back the
  // handle it obtained, and only the archive handle outlives the call.
  if (unit) (void)HZFile::Release(unit);
  if (!opened || archive.IsNull())
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (KVXArchive::Open)", error, windows.c_str()),
        Action(kActionFile, ""));
  archive_ = archive;
  return InstallerStatus();
}

// Lets the library open the path itself, so there is no storage unit to obtain and release as in
// Open. The rule of one archive per object is the same.
InstallerStatus KVXArchive::OpenWithOptions(const ByteString& path, uint32_t priority, uint32_t flags) {
  const ByteString windows = ToWindowsPath(path);
  if (IsOpen())
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (KVXArchive::Open)", windows.c_str(),
                        GetName().c_str()),
        Action(kActionError, ""));
  HZArchive archive;
  if (!ZFileOpenArchive(path.c_str(), priority, flags | kScriptArchiveFlag, &archive) || archive.IsNull())
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (KVXArchive::Open)", ZFileGetLastError(),
                        windows.c_str()),
        Action(kActionFile, ""));
  archive_ = archive;
  return InstallerStatus();
}

// Closing an object that holds nothing succeeds, so the destructor can run after an explicit
// Close.
InstallerStatus KVXArchive::Close() {
  if (!IsOpen()) return InstallerStatus();
  // Taken while archive_ is still set: GetName reads that member, and the failure message below
  // needs the name after it has been cleared.
  const ByteString name = GetName();
  const HZArchive archive = archive_;
  // Cleared before the library is asked to close. Even when that fails, the object counts as
  // closed, the destructor does not try the same handle again, and Open is possible.
  archive_ = HZArchive();
  if (!ZFileCloseArchive(archive))
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (KVXArchive::Close/ZFileCloseArchive)",
                        ZFileGetLastError(), ToWindowsPath(name).c_str()),
        Action(kActionFile, ""));
  return InstallerStatus();
}

ByteString KVXArchive::GetName() const { return GetArchiveNameOrAny(archive_); }

// ---------------------------------------------------------------------------
// KVXFile

KVXFile::~KVXFile() { (void)Close(); }

namespace {

// Fetches the library's last error itself, so it has to be called straight after the failing open,
// with no other library call in between.
InstallerStatus OpenFailure(const ByteString& name, HZArchive archive) {
  return InstallerStatus::ErrorWithAction(
      FormatLocalized("{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVXFile::OpenFromArchive)",
                      ZFileGetLastError(), ToWindowsPath(name).c_str(),
                      ToWindowsPath(GetArchiveNameOrAny(archive)).c_str()),
      Action(kActionFile, ""));
}

}  // namespace

// Opens by name and gives the handle to the caller through out; file_ and archive_ are not
// recorded here, which is left to Open. A null archive adds the disk lookup flag, so the name is
// then looked up as a path on disk.
InstallerStatus KVXFile::OpenFromArchive(const ByteString& name, HZArchive archive, const uint8_t* digest,
                                         uint32_t flags, HZFile** out, int32_t, int32_t) {
  // The selectors pick nothing in this library; the engine always passes -1.
  if (archive.IsNull()) flags |= ZFILE_LOOKUP_DISK_PATH;
  // Held in a local until it has proved usable: on failure *out keeps its former value. Open,
  // which passes file_, relies on this to keep the null left by Close.
  HZFile* file = nullptr;
  if (!ZFileOpenFileEx(archive, name.c_str(), digest ? digest : kNoDigest, flags, &file, nullptr, -1) || !file)
    return OpenFailure(name, archive);
  *out = file;
  return InstallerStatus();
}

// Opens an entry that was located earlier, handing its block index and record to the library where
// OpenFromArchive passes only the name. The caller owns the handle in *out, which is written on
// success only.
InstallerStatus KVXFile::OpenFound(const ByteString& name, HZArchive archive, const uint8_t* digest,
                                   const KVXFoundEntry& found, uint32_t flags, bool detached, HZFile** out) {
  // Without an archive or a block index there is no located entry to use, so the name is looked up
  // again. Index 0 is a valid block; only negative values mean none.
  if (archive.IsNull() || found.blockIndex < 0)
    return detached ? OpenDetached(name, archive, digest, flags, out)
                    : OpenFromArchive(name, archive, digest, flags, out);
  HZFile* file = nullptr;
  if (!ZFileOpenFoundFile(archive, name.c_str(), digest ? digest : kNoDigest, flags, found.blockIndex, found.record,
                          &file) ||
      !file)
    return OpenFailure(name, archive);
  // The same step as in OpenDetached, repeated because this path does not go through it. A file
  // may have no unit.
  if (detached && file->unit) ZFileClearArchiveOfIOUnit(file->unit);
  *out = file;
  return InstallerStatus();
}

InstallerStatus KVXFile::OpenFromArchiveEx(const KVXOpenRequest& request, HZFile** out) {
  return OpenFromArchive(request.name, request.archive, request.digest, request.flags, out, request.selectors[0],
                         request.selectors[1]);
}

// Unlike KVXArchive::Open, this closes whatever the object held and so can be called repeatedly on
// one object.
InstallerStatus KVXFile::Open(const ByteString& name, HZArchive archive, const uint8_t* digest) {
  (void)Close();
  InstallerStatus status = OpenFromArchive(name, archive, digest, 0, &file_);
  // After a failure both members stay as Close left them, null, and the name getters return their
  // fallback texts.
  if (!status.IsFatal()) archive_ = archive;
  return status;
}

// The caller owns the handle in *out, as with OpenFromArchive.
InstallerStatus KVXFile::OpenDetached(const ByteString& name, HZArchive archive, const uint8_t* digest,
                                      uint32_t flags, HZFile** out) {
  InstallerStatus status = OpenFromArchive(name, archive, digest, flags, out);
  // The status is tested first because a failed open does not write *out, which may then hold
  // anything the caller left there.
  if (!status.IsFatal() && *out && (*out)->unit) ZFileClearArchiveOfIOUnit((*out)->unit);
  return status;
}

// Records the archive without opening the file: file_ is not set, so Read and GetFileSize still
// need an Open. A missing file gives an error with an empty text, leaving the wording to the
// caller.
InstallerStatus KVXFile::AttachIfFileExists(const ByteString& name, const uint8_t* digest, HZArchive archive) {
  if (ZFileFileExistsEx(archive, name.c_str(), digest ? digest : kNoDigest, 0, nullptr, nullptr, -1) == 0)
    return InstallerStatus::ErrorWithAction(ByteString(), Action(kActionFile, ""));
  archive_ = archive;
  return InstallerStatus();
}

InstallerStatus KVXFile::GetFileSize(uint32_t* size) {
  // Kept signed and in 64 bits: a negative result is the library's failure, and must be ruled out
  // before the unsigned comparison below.
  const int64_t actual = ZFileGetFileSize(file_);
  if (actual < 0)
    return InstallerStatus::Error(FormatLocalized("{Error%dGettingSizeOf%s} (KVXFile::GetFileSize)",
                                                  ZFileGetLastError(), ToWindowsPath(GetFileName()).c_str()));
  // 4294967295 bytes still fit the 32-bit result; 4294967296 would be cut to 0 by the cast, and a
  // caller would take the file for empty.
  if (static_cast<uint64_t>(actual) >= 0x100000000ull)
    return InstallerStatus::Error(
        FormatLocalized("{File%sIsOver4GB} (KVXFile::GetCompressedFileSize)", ToWindowsPath(GetFileName()).c_str()));
  *size = static_cast<uint32_t>(actual);
  return InstallerStatus();
}

// All or nothing: the caller gets exactly count bytes or an error.
InstallerStatus KVXFile::Read(uint32_t count, void* buffer) {
  uint32_t done = 0;
  // An empty file, as ReadWholeFile may meet, succeeds here without the library being called or
  // the buffer being touched.
  if (count == 0) return InstallerStatus();
  // A read can report success and still deliver fewer bytes, so the count is compared as well.
  if (!ZFileReadFile(file_, buffer, count, &done) || done != count) {
    const ByteString archive = GetArchiveName();
    return InstallerStatus::Error(
        FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (KVXFile::Read)",
                        GetLastErrorCode(), ToWindowsPath(GetFileName()).c_str(), ToWindowsPath(archive).c_str(),
                        GetPathRootOrUnknown(archive).c_str()));
  }
  return InstallerStatus();
}

// Each step runs only while the status is not fatal. The local file is closed by its destructor on
// return, whatever the outcome.
InstallerStatus KVXFile::ReadWholeFile(const ByteString& name, HZArchive archive, ByteBuffer& buffer) {
  KVXFile file;
  InstallerStatus status = file.Open(name, archive);
  uint32_t size = 0;
  if (!status.IsFatal()) status.Merge(file.GetFileSize(&size));
  if (!status.IsFatal()) {
    // A refused resize is reported with code 0, since the buffer failed here and not a library
    // call.
    if (!buffer.Resize(size))
      status.Merge(InstallerStatus::Error(FormatLocalized(
          "{Error%dReading%s} {ContactTechSupport} (KVXFile::ReadWholeFile)", 0, ToWindowsPath(name).c_str())));
    else
      status.Merge(file.Read(size, buffer.Data()));
  }
  // Bytes from a read that failed part way must not pass for the file's content, so the caller
  // gets an empty buffer.
  if (status.IsFatal()) (void)buffer.Resize(0);
  return status;
}

// Gives an empty string when no file is open, which lets the error messages call it in any state.
ByteString KVXFile::GetFileName() const {
  char name[260] = "";
  if (file_) ZFileGetFileNameCopy(file_, name, sizeof(name));
  return name;
}

// A file opened from disk has no archive and yields the placeholder too, so messages never show an
// empty name.
ByteString KVXFile::GetArchiveName() const {
  char name[260] = "";
  if (archive_.IsNull() || !ZFileGetArchiveName(archive_, name, sizeof(name))) return "<unknown>";
  return name;
}

uint32_t KVXFile::GetFileCRC32() const { return ZFileGetFileCRC32(file_); }

// Releases the file but only forgets the archive: that handle belongs to whoever passed it to
// Open, and must be closed there. Repeated calls do nothing more.
InstallerStatus KVXFile::Close() {
  if (file_) (void)HZFile::Release(file_);
  file_ = nullptr;
  archive_ = HZArchive();
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// KVXEnumerator

KVXEnumerator::~KVXEnumerator() { (void)Close(); }

// Refuses a second open while an enumerator is held, because overwriting the handle would lose it.
// The archive is kept for the messages and is not closed by this class.
InstallerStatus KVXEnumerator::Open(HZArchive archive, const char* pattern, uint32_t flags) {
  if (enumerator_)
    return InstallerStatus::Error(
        FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (KVXEnumerator::Open)",
                        ToWindowsPath(GetArchiveNameOrAny(archive)).c_str(),
                        ToWindowsPath(GetArchiveNameOrAny(archive_)).c_str()));
  ZFileArchiveEnumerator enumerator = nullptr;
  if (!ZFileOpenArchiveEnumerator(archive, pattern, flags, &enumerator) || !enumerator)
    return InstallerStatus::Error(FormatLocalized("{ErrorReading%s} {ContactTechSupport} (KVXEnumerator::Open)",
                                                  ToWindowsPath(GetArchiveNameOrAny(archive)).c_str()));
  enumerator_ = enumerator;
  archive_ = archive;
  return InstallerStatus();
}

// Yields one entry per call. The end is a successful status with an empty name, and isFolder then
// keeps its former value, so a caller loops until the name is empty or the status is an error.
InstallerStatus KVXEnumerator::Enumerate(ByteString& name, bool& isFolder) {
  char buffer[260] = "";
  // An enumerator that was never opened, or is closed, reports the end at once.
  const int code = enumerator_ ? ZFileEnumerateNext(enumerator_, buffer, sizeof(buffer)) : ZFILE_ENUM_END;
  switch (code) {
    case ZFILE_ENUM_END:
      name.clear();
      return InstallerStatus();
    case ZFILE_ENUM_FILE:
      name = buffer;
      isFolder = false;
      return InstallerStatus();
    case ZFILE_ENUM_FOLDER:
      name = buffer;
      isFolder = true;
      return InstallerStatus();
    // The code returned by the enumeration goes into the message itself. The name is cleared, so a
    // loop that tests only the name stops as well.
    default:
      name.clear();
      return InstallerStatus::Error(FormatLocalized("{Error%dReading%s} {ContactTechSupport} (KVXEnumerator::Enumerate)",
                                                    code, ToWindowsPath(GetArchiveNameOrAny(archive_)).c_str()));
  }
}

InstallerStatus KVXEnumerator::Close() {
  if (enumerator_) (void)ZFileCloseArchiveEnumerator(enumerator_);
  enumerator_ = nullptr;
  archive_ = HZArchive();
  return InstallerStatus();
}
