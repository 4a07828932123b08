// Installer files and line output.
#include "Engine/InstallerFile.h"

#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

// The fill level at which LineWriter writes its text out. It is a threshold, not a limit: a longer
// line is still kept whole.
constexpr uint32_t kLineBufferSize = 4096;
const uint8_t kNoDigest[16] = {};

// ZFileOpenFileEx flags: a plain disk file only, optionally writable.
constexpr uint32_t kOpenDiskFile = ZFILE_LOOKUP_DISK_PATH | ZFILE_LOOKUP_NO_ARCHIVES;
// OpenPath asks for this first and drops it on the second try.
constexpr uint32_t kOpenWritable = 0x4;

}  // namespace

// The method name becomes part of a format string, so it must hold no percent sign or brace.
// "Read" gives "{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Read)" before localizing.
InstallerStatus InstallerFile::NotOpen(const char* method, int32_t code) {
  ByteString format = "{CouldntOpenFile} {ContactTechSupport} (InstallerFile::";
  format += method;
  format += ")";
  return InstallerStatus::ErrorWithAction(FormatLocalized(format.c_str()), Action(code, ""));
}

// A failed close is lost here; callers that must know about it call Close themselves, as
// InstallLog::Save does.
InstallerFile::~InstallerFile() { (void)Close(); }

// One object holds one file at a time. A second open is refused, as it would overwrite the handle
// of the first without releasing it.
InstallerStatus InstallerFile::Open(const ByteString& path) {
  if (IsOpen())
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)",
                        ToWindowsPath(path).c_str(), path_.c_str()),
        Action(kActionError, ""));
  InstallerStatus status = OpenPath(path, &handle_);
  if (status.level < InstallerStatus::kError) path_ = ToWindowsPath(path);
  return status;
}

// Never asks for write access, where Open tries that first.
InstallerStatus InstallerFile::OpenForReading(const ByteString& path) {
  return OpenDirect(path, "OpenForReading", [](const char* windows, HZFile** file) {
    return ZFileOpenFileEx(HZArchive(), windows, kNoDigest, kOpenDiskFile, file, nullptr, -1) != 0;
  });
}

InstallerStatus InstallerFile::OpenInPlace(const ByteString& path) {
  return OpenDirect(path, "OpenInPlace", [](const char* windows, HZFile** file) {
    return ZFileOpenPathIOUnit(windows, kZFilePathWrite | kZFilePathExisting, nullptr, file);
  });
}

// The shared body of OpenForReading and OpenInPlace. The opener is a plain function pointer, so
// the lambdas passed in cannot capture anything. handle_ and path_ are set only after success, so
// the object can be used again after a failure.
InstallerStatus InstallerFile::OpenDirect(const ByteString& path, const char* method,
                                          bool (*open)(const char* windows, HZFile** file)) {
  const ByteString windows = ToWindowsPath(path);
  const ByteString where = ByteString(" {ContactTechSupport} (InstallerFile::") + method + ")";
  if (IsOpen())
    return InstallerStatus::ErrorWithAction(
        FormatLocalized(("{File%sAlreadyOpenedAs%s}" + where).c_str(), windows.c_str(), path_.c_str()),
        Action(kActionError, ""));
  HZFile* file = nullptr;
  if (!open(windows.c_str(), &file) || !file)
    return InstallerStatus::ErrorWithAction(FormatLocalized(("{CouldntOpenFile%s}" + where).c_str(), windows.c_str()),
                                            Action(kActionFile, ""));
  handle_ = file;
  path_ = windows;
  return InstallerStatus();
}

// Tries for write access first and settles for reading, so a file on a read-only volume still
// opens. The caller learns of the difference only when a write fails.
InstallerStatus InstallerFile::OpenPath(const ByteString& path, HZFile** handle) {
  const ByteString windows = ToWindowsPath(path);
  HZFile* file = nullptr;
  if (!ZFileOpenFileEx(HZArchive(), windows.c_str(), kNoDigest, kOpenDiskFile | kOpenWritable, &file, nullptr, -1) ||
      !file) {
    // Clears what the first try may have left, so the null test below speaks for the second try
    // alone.
    file = nullptr;
    if (!ZFileOpenFileEx(HZArchive(), windows.c_str(), kNoDigest, kOpenDiskFile, &file, nullptr, -1) || !file)
      return InstallerStatus::ErrorWithAction(
          FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", windows.c_str()),
          Action(kActionFile, ""));
  }
  // A writable open starts at the end; every open here starts at 0.
  (void)ZFileSetFilePointer(file, 0, 0);
  *handle = file;
  return InstallerStatus();
}

// Opens the resource fork through the path macOS gives it: /a/b becomes /a/b/..namedfork/rsrc and
// then takes the normal way through Open.
InstallerStatus InstallerFile::OpenRF(const ByteString& path) {
  if (IsOpen())
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)", path.c_str(),
                        path_.c_str()),
        Action(kActionError, ""));
#if TESSARIL_OS_WIN32
  return InstallerStatus::ErrorWithAction(
      FormatString("Resource forks are not supported on this platform. {ContactTechSupport} (InstallerFile::OpenRF)"),
      Action(kActionUnsupported, ""));
#else
  char fork[4096];
  Tessaril::String::Format(fork, sizeof(fork), "%s/..namedfork/rsrc", path.c_str());
  return Open(fork);
#endif
}

// Replaces a file already at the path, so content still needed has to be read before this call.
InstallerStatus InstallerFile::Create(const ByteString& path) {
  const ByteString windows = ToWindowsPath(path);
  if (IsOpen())
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Create)", windows.c_str(),
                        path_.c_str()),
        Action(kActionError, ""));
  HZFile* file = nullptr;
  if (!ZFileOpenDiskIOUnit(windows.c_str(), kZFileDiskReplace, &file) || !file)
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", windows.c_str()),
        Action(kActionFile, ""));
  handle_ = file;
  path_ = windows;
  return InstallerStatus();
}

// Closing an object that is not open succeeds, so callers and the destructor need not check first.
// handle_ is cleared even when the release fails, so it is not released twice.
InstallerStatus InstallerFile::Close() {
  InstallerStatus status;
  if (handle_ && !HZFile::Release(handle_))
    status = InstallerStatus::ErrorWithAction(
        FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)", GetLastErrorCode(),
                        path_.c_str()),
        Action(kActionError, ""));
  handle_ = nullptr;
  // Cleared last, because the error text above still names the file.
  path_.clear();
  return status;
}

// All or nothing: asking for 100 bytes where 60 are left is an error, not a short read.
InstallerStatus InstallerFile::Read(uint32_t count, void* buffer) {
  if (!IsOpen() || !handle_) return NotOpen("Read");
  uint32_t done = 0;
  // Returns before the buffer is touched, so an empty file can be read into a buffer without
  // storage.
  if (count == 0) return InstallerStatus();
  if (!ZFileReadFile(handle_, buffer, count, &done) || done != count)
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                        GetLastErrorCode(), path_.c_str(), GetPathRootOrUnknown(path_).c_str()),
        Action(kActionMediaRead, path_.c_str()));
  return InstallerStatus();
}

// Writes at the current position: the start after Open, the end after LineWriter::OpenForAppend.
InstallerStatus InstallerFile::Overwrite(uint32_t count, const void* buffer) {
  if (!IsOpen() || !handle_) return NotOpen("Overwrite");
  return OverwriteFileHandle(handle_, count, buffer);
}

InstallerStatus OverwriteFileHandle(HZFile* handle, uint32_t count, const void* buffer) {
  if (!ZFileWriteFile(handle, buffer, count))
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                        ToWindowsPath(HZFile::GetNameForWrapper(handle)).c_str()),
        Action(kActionWrite, ""));
  return InstallerStatus();
}

// When the size cannot be set, the action carries the missing bytes as text: 5000000 wanted with
// 3000000 free gives "2000000", and "0" when space was not the cause.
InstallerStatus InstallerFile::Resize(uint32_t size) {
  if (!IsOpen() || !handle_) return NotOpen("Resize");
  const char* format = "{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)";
  if (!ZFileSetFileSize(handle_, static_cast<int64_t>(size))) {
    // Taken before the free-space query, which could replace the last error.
    const int32_t code = GetLastErrorCode();
    const uint64_t free = Tessaril::File::GetFreeSpace(path_.c_str());
    // Subtracted only when size is the larger, since the unsigned difference would wrap otherwise.
    const long long shortfall = size > free ? static_cast<long long>(size - free) : 0;
    char text[32];
    Tessaril::String::Format(text, sizeof(text), "%lld", shortfall);
    return InstallerStatus::ErrorWithAction(FormatLocalized(format, code, path_.c_str(), static_cast<int>(size)),
                                            Action(kActionDiskSpace, text));
  }
  const int64_t actual = ZFileGetFileSize(handle_);
  if (actual < 0 || static_cast<uint64_t>(actual) > 0xFFFFFFFFull)
    return InstallerStatus::ErrorWithAction(
        FormatLocalized(format, GetLastErrorCode(), path_.c_str(), static_cast<int>(size)),
        Action(kActionFile, ""));
  return InstallerStatus();
}

// A size of 0xFFFFFFFF is ambiguous by itself: a file of exactly that length returns it with
// success, a longer one with a warning. Callers have to look at the status; on an error *size is
// not written.
InstallerStatus InstallerFile::GetFileSize(uint32_t* size) {
  if (!IsOpen() || !handle_) return NotOpen("GetFileSize");
  const int64_t actual = ZFileGetFileSize(handle_);
  if (actual < 0)
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                        GetLastErrorCode(), path_.c_str()),
        Action(kActionFile, ""));
  if (static_cast<uint64_t>(actual) < 0x100000000ull) {
    *size = static_cast<uint32_t>(actual);
    return InstallerStatus();
  }
  *size = 0xFFFFFFFFu;
  return InstallerStatus::Warning(
      FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)", path_.c_str()));
}

// Unlike Close it keeps path_ and drops the result of the release.
void InstallerFile::ReleaseHandle() {
  if (handle_) (void)HZFile::Release(handle_);
  handle_ = nullptr;
}

// If the open fails the buffer keeps its old content; any later failure empties it, so no partly
// read file is handed on.
InstallerStatus ReadFileIntoBuffer(const ByteString& path, ByteBuffer& buffer) {
  InstallerFile file;
  InstallerStatus status = file.Open(path);
  if (status.IsFatal()) return status;
  uint32_t size = 0;
  const InstallerStatus sized = file.GetFileSize(&size);
  status.Merge(sized);
  // A file of 4 GiB or more cannot be held: its size warning is the result.
  if (sized.level != InstallerStatus::kSuccess) {
    (void)buffer.Resize(0);
    return status;
  }
  if (!buffer.Resize(size)) {
    status.Merge(InstallerStatus::ErrorWithAction(
        FormatLocalized("{Error%dReading%s} {ContactTechSupport} (ReadFileIntoBuffer)", 0, file.GetPath().c_str()),
        Action(kActionFile, "")));
  } else {
    status.Merge(file.Read(size, buffer.Data()));
  }
  if (status.IsFatal()) (void)buffer.Resize(0);
  return status;
}

// ---------------------------------------------------------------------------
// LineWriter

LineWriter::LineWriter() { buffer_.reserve(kLineBufferSize); }

// Needed besides the base destructor: by the time that runs, the LineWriter part is gone and
// InstallerFile::Close would not flush the buffered lines.
LineWriter::~LineWriter() { (void)Close(); }

// Open leaves the position at 0, so without this move the new lines would overwrite the old ones.
// A missing file is not created; AppendMessageLog calls Create for that.
InstallerStatus LineWriter::OpenForAppend(const ByteString& path) {
  InstallerStatus status = Open(path);
  if (!status.IsFatal()) (void)ZFileSetFilePointer(GetHandle(), 0, 2);
  return status;
}

// With 4000 bytes waiting, 200 more make 4200, and all of them go out in one write. Below the
// threshold success only means the text was buffered; a write error shows up in a later call.
InstallerStatus LineWriter::Write(const ByteString& text) {
  buffer_ += text;
  if (buffer_.size() < kLineBufferSize) return InstallerStatus();
  return Flush();
}

InstallerStatus LineWriter::WriteLine(const ByteString& text) { return Write(text + "\r\n"); }

// Without an open file the text stays buffered and goes to the file opened next. With one, the
// buffer is emptied even when the write fails, so the destructor does not write the same text
// again.
InstallerStatus LineWriter::Flush() {
  if (!IsOpen() || buffer_.empty()) return InstallerStatus();
  InstallerStatus status = Overwrite(static_cast<uint32_t>(buffer_.size()), buffer_.data());
  buffer_.clear();
  return status;
}

// Flushes first, as the base Close gives up the handle. The more severe of the two results is
// returned, and the close wins a tie: a failed flush followed by a good close still reports the
// flush.
InstallerStatus LineWriter::Close() {
  InstallerStatus status = Flush();
  const InstallerStatus closed = InstallerFile::Close();
  if (closed.level >= status.level) status.Assign(closed);
  return status;
}
