// The POSIX file layer: the system layer of the macOS build, run natively on
// Linux. It fills all 32 slots of the file stack, turns the engine's paths
// (backslashes) into POSIX paths, maps the open flags onto open(2) and
// reports failures through the thread's error context with facility 1.
//
// Only POSIX calls live here; Darwin-only requests (F_NOCACHE, F_FULLFSYNC,
// F_PREALLOCATE, F_SETSIZE) go through Compat/FileControl.h, and the data of
// a copy goes by Darwin's fcopyfile (Compat/CopyFile.h: inside the kernel on
// Linux) whenever no layer above this one has to see it in chunks. The
// flush of whole volumes is Linux's syncfs, where the host has it.
//
// Every system call of the slots goes through the table of File_MacOSX.h,
// which tests replace entries of to make one call fail.
//
// Layout: the system-call table; path translation and error helpers;
// information records; the slot bodies in slot order; the layer's table
// (FileStack_Posix); the calls only a system layer answers (executable path,
// extension without writing).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "File_MacOSX.h"

#include "Compat/CopyFile.h"
#include "Compat/FileControl.h"
#include "Compat/NamedFork.h"
#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/Memory.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/ThreadErrorContext.h"

#if TESSARIL_OS_DARWIN
#include <mach-o/dyld.h>
#endif
#if defined(__linux__)
#include <sys/utsname.h>
#endif

namespace Tessaril {
namespace File {
namespace {

constexpr uint32_t kFixedPath = 1024;          // the fixed buffers: 1,023 characters and the terminator
// Modes of what the layer creates; the umask applies. Data files are not
// programs: no execute bits.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kFolderMode = 0777;
constexpr int64_t kUnixTo2000 = 946684800;     // seconds from 1970-01-01 to 2000-01-01
constexpr int64_t kNanoseconds = 1000000000;
const char kHandleTag[] = "File_Posix";

// ---- the system-call table ---------------------------------------------------------

// open(2) is variadic; the table's entry always passes the mode.
int OpenWithMode(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// The flush of a whole file system, where it reports the write-back errors
// of the files it flushes: Linux's syncfs from kernel 5.8 (before, it
// returned 0 whatever failed). Darwin has none: its sync does not wait.
using SyncVolumeCall = int (*)(int fd);
SyncVolumeCall VolumeSync() {
#if defined(__linux__)
  struct utsname system;
  unsigned major = 0, minor = 0;
  if (uname(&system) != 0 || sscanf(system.release, "%u.%u", &major, &minor) != 2) return nullptr;
  if (major > 5 || (major == 5 && minor >= 8)) return ::syncfs;
#endif
  return nullptr;
}

// Starts the write-back of a file's data without waiting for it (Linux's
// sync_file_range): a later flush of its volume finds it under way.
#if defined(__linux__)
int StartWriteBack(int fd) { return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
#endif

System_File::PosixFileCalls DefaultCalls() {
  return System_File::PosixFileCalls{
      OpenWithMode, ::close,    ::read,     ::write,    ::pread,     ::pwrite,   ::lseek,
      ::ftruncate,  ::fsync,    CompatFileControl,      ::fstat,     ::stat,     ::lstat,
      ::statvfs,    ::futimens, ::chmod,    ::mkdir,    ::rmdir,     ::unlink,   ::rename,
      ::flock,      ::chdir,    ::getcwd,   ::opendir,  ::readdir,   ::closedir, ::realpath,
      ::fcopyfile,  VolumeSync(),
#if defined(__linux__)
      StartWriteBack,       ::mknod,
#else
      nullptr,              nullptr,
#endif
  };
}

System_File::PosixFileCalls& Calls() { return System_File::PosixCalls(); }

// ---- errors ----------------------------------------------------------------------

void Fail(int32_t code, int osError) {
  SetLastOSError(uint32_t(osError));
  SetLastErrorCode(code);
}

// Sets the code and pushes a record with the formatted text.
void Report(int32_t code, int osError, const char* format, ...) {
  Fail(code, osError);
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  String::FormatV(message, sizeof(message), format, arguments);
  va_end(arguments);
  ReportError(code, message, kFacilityFile);
}

bool Invalid(int osError = 0) {
  Fail(kErrorInvalid, osError);
  return false;
}

// ---- paths ------------------------------------------------------------------------

// A path with every backslash turned into a slash. Up to 1,023 characters
// live inline; an unlimited path goes to the heap. A path that does not fit
// its limit is refused (code 8): a cut path would name another file.
class PosixPath {
 public:
  enum Limit { kFixed, kOwnLength };

  PosixPath(const char* path, Limit limit) {
    if (!path) {
      Fail(kErrorInvalid, 0);
      return;
    }
    size_t length = strlen(path);
    char* target = inline_;
    if (length >= kFixedPath) {
      if (limit == kFixed) {
        Report(kErrorInvalid, ENAMETOOLONG, "Posix Path too long (%u) - %s", uint32_t(length), path);
        return;
      }
      heap_.reset(new (std::nothrow) char[length + 1]);
      if (!heap_) {
        Fail(kErrorInvalid, ENOMEM);
        return;
      }
      target = heap_.get();
    }
    for (size_t i = 0; i < length; ++i) target[i] = path[i] == '\\' ? '/' : path[i];
    target[length] = 0;
    text_ = target;
    length_ = CompatMapNamedFork(target, length);
  }
  PosixPath(const PosixPath&) = delete;
  PosixPath& operator=(const PosixPath&) = delete;

  bool ok() const { return text_ != nullptr; }
  const char* c_str() const { return text_; }
  char* data() { return text_; }
  size_t size() const { return length_; }

 private:
  char inline_[kFixedPath];
  std::unique_ptr<char[]> heap_;
  char* text_ = nullptr;
  size_t length_ = 0;
};

// folder + '/' + name, for the stat of a walk entry.
Sys::String JoinEntry(const char* folder, const char* name) {
  Sys::String path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// ---- information ------------------------------------------------------------------

Time::Timestamp ToTimestamp(int64_t unixSeconds) {
  int64_t seconds = unixSeconds - kUnixTo2000;
  if (seconds > INT64_MAX / kNanoseconds) return INT64_MAX;
  if (seconds < INT64_MIN / kNanoseconds) return INT64_MIN;
  return seconds * kNanoseconds;
}

// Whole Unix seconds of a timestamp (rounded down).
int64_t ToUnixSeconds(Time::Timestamp time) {
  int64_t seconds = time / kNanoseconds;
  if (time % kNanoseconds < 0) --seconds;
  return seconds + kUnixTo2000;
}

int32_t KindOf(const struct stat& status) {
  return S_ISDIR(status.st_mode) ? kPathDirectory : kPathFile;
}

// The size belongs to a layer above while the handle's extension block says so.
bool SizeOverridden(const FileHandle* handle) {
  return handle && handle->extension && *static_cast<const uintptr_t*>(handle->extension) != 0;
}

void FillFileInfo(FileHandle* handle, FileInfo* info, const struct stat& status) {
  if (!SizeOverridden(handle)) {
    info->size = uint64_t(status.st_size);
    info->compressedSize = uint64_t(status.st_size);
  }
  info->attributes = S_ISDIR(status.st_mode) ? kAttributeDirectory : kAttributeNormal;
  // A file without any write bit is read-only, whoever asks (IsReadOnly).
  if (S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0) info->attributes |= kAttributeReadOnly;
  info->creationTime = ToTimestamp(int64_t(status.st_mtime));
  info->lastWriteTime = info->creationTime;
  info->kind = KindOf(status);
  info->isFile = S_ISREG(status.st_mode) ? 1 : 0;
}

int Descriptor(const FileHandle* handle) {
  return handle ? int(handle->osHandle) : -1;
}

void MarkChanged(FileHandle* handle) {
  handle->changes.fetch_add(1);
  handle->infoValid = 0;
}

// Re-reads an open file's information when it is stale or others may write.
bool RefreshInfo(FileHandle* handle) {
  if (handle->infoValid && !(handle->openFlags & kOpenShareWrite)) return true;
  uint32_t changes = handle->changes.load();
  handle->infoValid = 0;
  struct stat status;
  if (Calls().fstat(Descriptor(handle), &status) != 0) {
    handle->info.kind = kPathMissing;
    return Invalid(errno);
  }
  FillFileInfo(handle, &handle->info, status);
  // A write that ran meanwhile may have changed the size again: then the
  // information is right for now but must be read once more next time.
  if (handle->changes.load() == changes) handle->infoValid = 1;
  return true;
}

FileHandle* NewHandle(const char* path, size_t length) {
  void* block = nullptr;
  if (!Memory::AllocateTagged(&block, uint32_t(sizeof(FileHandle) + length + 1), Memory::kZeroFill,
                              __FILE__, __LINE__, kHandleTag) ||
      !block) {
    return nullptr;
  }
  FileHandle* handle = new (block) FileHandle();
  memcpy(HandlePathStorage(handle), path, length + 1);
  handle->path = HandlePathStorage(handle);
  handle->osHandle = kInvalidOsHandle;
  handle->serial = NewHandleSerial();
  return handle;
}

void FreeHandle(FileHandle* handle) {
  handle->~FileHandle();
  Memory::FreeTagged(handle, 0, __FILE__, __LINE__, kHandleTag);
}

// ---- transfers -------------------------------------------------------------------------

bool Transfer(FileStackOp* op, bool write, bool positioned) {
  FileHandle* handle = op->file;
  int fd = Descriptor(handle);
  if (fd < 0) return Invalid(EBADF);
  uint32_t wanted = op->count;
  if (wanted == 0) return true;
  if (write) MarkChanged(handle);
  auto* bytes = static_cast<uint8_t*>(op->buffer);
  uint32_t done = 0;
  while (done < wanted) {
    size_t rest = wanted - done;
    ssize_t n;
    if (positioned) {
      off_t at = off_t(op->offset) + off_t(done);
      n = write ? Calls().pwrite(fd, bytes + done, rest, at) : Calls().pread(fd, bytes + done, rest, at);
    } else {
      n = write ? Calls().write(fd, bytes + done, rest) : Calls().read(fd, bytes + done, rest);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      op->count = done;
      // A full disk or quota says so, as the Windows body does: the user can act on it.
      const bool full = write && (error == ENOSPC || error == EDQUOT);
      Report(full ? kErrorDiskFull : kErrorSystemBase + error, error,
             write ? "Posix Write (%d) - %s" : "Posix Read (%d) - %s", error, handle->path ? handle->path : "");
      return false;
    }
    if (n == 0) {
      op->count = done;
      if (write) {
        Report(kErrorWrite, 0, "Posix Write (%d) - %s", 0, handle->path ? handle->path : "");
        return false;
      }
      // The end of the file: a success with fewer bytes.
      Report(kErrorEndOfFile, 0, "Posix Read (%d) - End of File - %s", 0,
             handle->path ? handle->path : "");
      return true;
    }
    done += uint32_t(n);
  }
  op->count = done;
  return true;
}

// ---- folders ------------------------------------------------------------------------------

// Gives a folder made by root to the user who started the session, so that
// an installer run with privileges does not leave root-owned folders behind.
// The session's user is looked up once: its login name (a file read) and
// its record do not change while the process runs, and an install makes a
// folder for every hundred files.
void FixOwner(const char* path) {
  static const struct SessionUser {
    bool known = false;
    uid_t uid = 0;
    SessionUser() {
      const char* login = getlogin();
      if (!login) return;  // no login name (a service, a container): nobody to give it to
      const struct passwd* user = getpwnam(login);
      if (!user) return;
      known = true;
      uid = user->pw_uid;
    }
  } session;
  if (session.known) (void)lchown(path, session.uid, gid_t(-1));
}

// A folder made at `path`, or one there already. `mostlyNew`: the caller
// expects none there, so the folder is made first and looked at only when
// that fails (the answers are the same in either order; one call fewer for
// a new folder, one more for an existing one).
bool MakeDirectory(const char* path, bool openPermissions, bool mostlyNew = false) {
  struct stat status;
  const int before = errno;
  if (!mostlyNew && Calls().stat(path, &status) == 0) return S_ISDIR(status.st_mode);
  if (Calls().mkdir(path, kFolderMode) != 0) {
    const int error = errno;
    // One standing there already (or made by someone else meanwhile) counts.
    if (mostlyNew && Calls().stat(path, &status) == 0) {
      errno = before;
      return S_ISDIR(status.st_mode);
    }
    errno = error;
    return error == EEXIST && Calls().stat(path, &status) == 0 && S_ISDIR(status.st_mode);
  }
  // Open permissions by chmod on the new folder: changing the process umask
  // would loosen the files that other threads create meanwhile.
  if (openPermissions) (void)Calls().chmod(path, kFolderMode);
  if (geteuid() == 0) FixOwner(path);
  return true;
}

// ---- slot bodies ----------------------------------------------------------------------------

bool VolumeSupportsSparse(FileStack*, FileStackOp* op) {
  op->answer = 0;
  return false;
}

bool SetWorkingDirectory(FileStack*, FileStackOp* op) {
  PosixPath path(op->path, PosixPath::kFixed);
  if (!path.ok()) return false;
  if (Calls().chdir(path.c_str()) != 0) return Invalid(errno);
  return true;
}

bool CloseFile(FileStack*, FileStackOp* op) {
  FileHandle* handle = op->file;
  if (!handle) return Invalid(EBADF);
  if (handle->osHandle != kInvalidOsHandle) (void)Calls().close(Descriptor(handle));
  FreeHandle(handle);
  op->file = nullptr;
  return true;
}

// One syncfs for each file system among the folders. The folder is opened
// and its own descriptor's file system flushed, so that what is flushed is
// what holds it; a second folder on a flushed file system costs an open.
bool FlushVolumes(FileStack*, FileStackOp* op) {
  const auto syncVolume = Calls().syncfs;
  if (!syncVolume) {
    Fail(kErrorUnsupported, 0);
    return false;
  }
  const char* const* folders = static_cast<const char* const*>(op->buffer);
  if (!folders && op->count) return Invalid();
  constexpr uint32_t kKept = 16;  // beyond this many file systems one may be flushed twice: no harm
  dev_t flushed[kKept];
  uint32_t kept = 0;
  for (uint32_t i = 0; i < op->count; ++i) {
    PosixPath path(folders[i], PosixPath::kOwnLength);
    if (!path.ok()) return false;
    int fd;
    do {
      fd = Calls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      Report(kErrorOpen, errno, "FlushVolumes/Posix - open - %s", folders[i]);
      return false;
    }
    struct stat status;
    const bool known = Calls().fstat(fd, &status) == 0;
    bool seen = false;
    for (uint32_t k = 0; known && k < kept && !seen; ++k) seen = flushed[k] == status.st_dev;
    const int result = seen ? 0 : syncVolume(fd);
    const int error = errno;
    (void)Calls().close(fd);
    if (result != 0) {
      // Space is often claimed only when the data goes out.
      Report(error == ENOSPC || error == EDQUOT ? kErrorDiskFull : kErrorInvalid, error,
             "FlushVolumes/Posix - syncfs - %s", folders[i]);
      return false;
    }
    if (known && !seen && kept < kKept) flushed[kept++] = status.st_dev;
  }
  return true;
}

bool GetWorkingDirectory(FileStack*, FileStackOp* op) {
  if (!op->outText || op->outSize == 0) return Invalid();
  op->outText[0] = 0;
  if (!Calls().getcwd(op->outText, op->outSize)) {
    int error = errno;
    op->outText[0] = 0;
    return Invalid(error);  // ERANGE: the folder does not fit the buffer
  }
  return true;
}

bool ProcessDirFast(FileStack*, FileStackOp* op) {
  PosixPath folder(op->path, PosixPath::kFixed);
  if (!folder.ok()) return false;
  DIR* directory = Calls().opendir(folder.c_str());
  if (!directory) {
    int error = errno;
    Report(kErrorSystemBase + error, error, "Posix ProcessDirFast (%d) - %s", error, folder.c_str());
    return false;
  }
  bool linksUnresolved = (op->flags & kWalkLinksUnresolved) != 0;
  bool result = true;
  while (struct dirent* entry = Calls().readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    WalkEntry walk{op->path, name, op->walkUser, 0, 0};
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      Sys::String path = JoinEntry(folder.c_str(), name);
      struct stat status;
      if (Calls().lstat(path.c_str(), &status) != 0) {
        int error = errno;
        Report(kErrorSystemBase + error, error, "Posix ProcessDirFast (%d) - %s", error, path.c_str());
        result = false;
        break;
      }
      type = S_ISDIR(status.st_mode) ? DT_DIR
             : S_ISREG(status.st_mode) ? DT_REG
             : S_ISLNK(status.st_mode) ? DT_LNK
                                       : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      walk.isFolder = 1;
    } else if (type == DT_LNK) {
      walk.isLink = 1;
      if (!linksUnresolved) {
        // Followed: the entry takes its target's kind; a dangling link is skipped.
        Sys::String path = JoinEntry(folder.c_str(), name);
        char resolved[PATH_MAX];
        if (!Calls().realpath(path.c_str(), resolved)) continue;
        int32_t kind = File::GetPathKind(resolved);
        if (kind == kPathMissing) continue;
        walk.isFolder = kind == kPathDirectory ? 1 : 0;
      }
    } else if (type != DT_REG && !linksUnresolved) {
      continue;  // pipes, devices, sockets
    }
    if (!op->walkCallback(&walk)) {
      result = false;
      break;
    }
  }
  Calls().closedir(directory);
  return result;
}

bool GetPathKind(FileStack*, FileStackOp* op) {
  FileInfo* info = op->info ? op->info : &op->inlineInfo;
  PosixPath path(op->path, PosixPath::kOwnLength);
  struct stat status;
  info->kind = path.ok() && Calls().stat(path.c_str(), &status) == 0 ? KindOf(status) : kPathMissing;
  return true;
}

// Makes what was written to fd durable: to the medium where the platform
// can (F_FULLFSYNC), else as far as fsync reaches.
bool SyncDescriptor(int fd) { return Calls().fileControl(fd, F_FULLFSYNC, 0) == 0 || Calls().fsync(fd) == 0; }

bool Flush(FileStack*, FileStackOp* op) {
  int fd = Descriptor(op->file);
  if (fd < 0) return Invalid(EBADF);
  if (SyncDescriptor(fd)) return true;
  // Space is often claimed only when the data goes out.
  const int error = errno;
  Fail(error == ENOSPC || error == EDQUOT ? kErrorDiskFull : kErrorInvalid, error);
  return false;
}

bool GetFileInfo(FileStack*, FileStackOp* op) {
  if (op->path) {
    FileInfo* info = op->info ? op->info : &op->inlineInfo;
    op->info = info;
    PosixPath path(op->path, PosixPath::kFixed);
    if (!path.ok()) {
      info->kind = kPathMissing;
      return false;
    }
    struct stat status;
    if (Calls().stat(path.c_str(), &status) != 0) {
      info->kind = kPathMissing;
      return Invalid(errno);
    }
    info->name = nullptr;
    FillFileInfo(nullptr, info, status);
    return true;
  }
  FileHandle* handle = op->file;
  if (Descriptor(handle) < 0) return Invalid(EBADF);
  bool ok = RefreshInfo(handle);
  if (!handle->info.name) handle->info.name = handle->path;
  op->info = &handle->info;
  return ok;
}

bool GetFreeSpace(FileStack*, FileStackOp* op) {
  if (!op->path || !*op->path) return Invalid();
  PosixPath path(op->path, PosixPath::kFixed);
  if (!path.ok()) return false;
  // A path that does not exist yet is measured at its nearest existing parent.
  char* text = path.data();
  for (;;) {
    struct statvfs volume;
    if (Calls().statvfs(text, &volume) == 0) {
      op->offset = int64_t(uint64_t(volume.f_bavail) * uint64_t(volume.f_frsize));
      return true;
    }
    char* cut = strrchr(text, '/');
    if (!cut) return Invalid(errno);
    if (cut == text) {
      if (text[1] == 0) return Invalid(errno);
      text[1] = 0;  // keep the lone leading slash
    } else {
      *cut = 0;
    }
  }
}

bool GetPosition(FileStack*, FileStackOp* op) {
  int fd = Descriptor(op->file);
  if (fd < 0) return Invalid(EBADF);
  off_t position = Calls().lseek(fd, 0, SEEK_CUR);
  if (position < 0) return Invalid(errno);
  op->offset = int64_t(position);
  op->origin = kOriginCurrent;
  return true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool GetRootLength(FileStack*, FileStackOp* op) {
  const char* path = op->path;
  op->offset = 0;
  if (!path || !IsSeparator(path[0])) return true;
  op->offset = 1;
  if (String::EqualsNoCaseN(path + 1, "Volumes", 7) && IsSeparator(path[8])) {
    // /Volumes/Name/...: the root runs through the separator after the name.
    size_t end = 9;
    while (path[end] && !IsSeparator(path[end])) ++end;
    op->offset = int64_t(path[end] ? end + 1 : end);
  }
  return true;
}

bool IsAbsolutePath(FileStack*, FileStackOp* op) {
  return op->path && IsSeparator(op->path[0]);
}

bool IsReadOnly(FileStack*, FileStackOp* op) {
  PosixPath path(op->path, PosixPath::kFixed);
  if (!path.ok()) return false;
  struct stat status;
  if (Calls().stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return Invalid();
  // The mode decides first, as the read-only attribute does on Windows: root
  // may open a file without any write bit for writing, but it is read-only.
  if ((status.st_mode & 0222) == 0) return true;
  // A file that others own, or one on a read-only mount, cannot be written
  // by this user either.
  FileHandle* handle = nullptr;
  if (!Open(op->path, kOpenWrite | kOpenShareWrite | kOpenExisting, &handle)) return true;
  (void)Close(handle);
  return Invalid();
}

// Resolves ".", ".." and empty segments of an absolute path; a trailing
// separator or a final "." or ".." leaves a trailing slash. ".." at the root
// stays at the root.
void NormalizeAbsolute(Sys::String* path) {
  const Sys::String& text = *path;
  Sys::String result;
  bool trailing = !text.empty() && text.back() == '/';
  size_t position = 0;
  while (position <= text.size()) {
    size_t end = text.find('/', position);
    if (end == Sys::String::npos) end = text.size();
    size_t length = end - position;
    if (length == 1 && text[position] == '.') {
      trailing = true;
    } else if (length == 2 && text[position] == '.' && text[position + 1] == '.') {
      size_t cut = result.rfind('/');
      result.resize(cut == Sys::String::npos ? 0 : cut);
      trailing = true;
    } else if (length > 0) {
      result += '/';
      result.append(text, position, length);
      trailing = end < text.size();
    }
    position = end + 1;
  }
  if (result.empty() || trailing) result += '/';
  *path = result;
}

bool MakeAbsolutePath(FileStack*, FileStackOp* op) {
  if (!op->outText || op->outSize == 0 || !op->path || !*op->path) return Invalid();
  op->outText[0] = 0;
  Sys::String path;
  if (!IsSeparator(op->path[0])) {
    char working[PATH_MAX];
    if (!Calls().getcwd(working, sizeof(working))) return Invalid(errno);
    path = working;
    path += '/';
  }
  path += op->path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  NormalizeAbsolute(&path);
  if (path.size() >= op->outSize) return Invalid(ENAMETOOLONG);
  memcpy(op->outText, path.c_str(), path.size() + 1);
  return true;
}

bool CreateDirectory(FileStack*, FileStackOp* op) {
  PosixPath path(op->path, PosixPath::kFixed);
  if (!path.ok()) return false;
  bool open = op->openPermissions != 0;
  if (!op->recursive) return MakeDirectory(path.c_str(), open, true);
  if (path.size() == 0) return true;
  char* text = path.data();
  for (size_t i = 0; i < path.size(); ++i) {
    if (text[i] != '/') continue;
    // Each prefix up to and including a separator; "/" itself first for an
    // absolute path.
    char saved = text[i + 1];
    text[i + 1] = 0;
    bool made = MakeDirectory(text, open);
    text[i + 1] = saved;
    if (!made) return Invalid(errno);
  }
  if (text[path.size() - 1] != '/' && !MakeDirectory(text, open)) return Invalid(errno);
  return true;
}

// Where forks live beside their files, a moved file takes its resource fork
// along; a file without one has nothing to move.
void MoveForkSidecar(const char* from, const char* to) {
  char fromFork[kFixedPath];
  char toFork[kFixedPath];
  if (!CompatForkSidecar(from, fromFork, sizeof fromFork) || !CompatForkSidecar(to, toFork, sizeof toFork)) return;
  struct stat status;
  if (Calls().lstat(fromFork, &status) == 0) (void)Calls().rename(fromFork, toFork);
}

bool Move(FileStack*, FileStackOp* op) {
  PosixPath from(op->path, PosixPath::kFixed);
  PosixPath to(op->secondPath, PosixPath::kFixed);
  if (!from.ok() || !to.ok()) return false;
  struct stat status;
  // Anything at the destination, a dangling link included, refuses the move.
  if (Calls().lstat(to.c_str(), &status) == 0) return Invalid(EEXIST);
  if (Calls().rename(from.c_str(), to.c_str()) == 0) {
    MoveForkSidecar(from.c_str(), to.c_str());
    return true;
  }
  if (errno != EXDEV) return Invalid(errno);
  // Another volume: copy, then delete the source (the move stands even when
  // that delete fails).
  if (!File::Copy(op->path, op->secondPath, false)) return false;
  (void)File::Delete(op->path);
  return true;
}

// Errors by which fcopyfile refuses the files rather than fails a transfer.
bool CopyWayRefused(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS ||
         error == EXDEV;
}

// A copy's data (CopyWith) by fcopyfile, for a plain file; anything else (a
// pipe, a device) goes in chunks, where its reported size decides as it
// always did. The target ends up with exactly the `size` bytes the copy began
// with, as in chunks: a source that shrank meanwhile fails with code 5, one
// that grew is cut to that size.
bool CopyDataByFcopyfile(FileHandle* source, FileHandle* target, uint64_t size) {
  if (size == 0) return true;
  int from = Descriptor(source);
  int to = Descriptor(target);
  struct stat status;
  if (Calls().fstat(from, &status) != 0 || !S_ISREG(status.st_mode)) {
    return CopyDataChunked(source, target, 0, size);
  }
  const char* path = target->path ? target->path : "";
  MarkChanged(target);
  if (Calls().fcopyfile(from, to, nullptr, COPYFILE_DATA) != 0) {
    int error = errno;
    if (!CopyWayRefused(error)) {
      Report(kErrorSystemBase + error, error, "Posix Copy (%d) - %s", error, path);
      return false;
    }
    // These files refuse fcopyfile: start over in chunks.
    if (Calls().ftruncate(to, 0) != 0) {
      error = errno;
      Report(kErrorSystemBase + error, error, "Posix Write (%d) - %s", error, path);
      return false;
    }
    return CopyDataChunked(source, target, 0, size);
  }
  if (Calls().fstat(to, &status) != 0) return Invalid(errno);
  uint64_t copied = uint64_t(status.st_size);
  if (copied < size) {
    Fail(kErrorRead, 0);
    return false;
  }
  if (copied > size && Calls().ftruncate(to, off_t(size)) != 0) {
    int error = errno;
    Report(kErrorSystemBase + error, error, "Posix Write (%d) - %s", error, path);
    return false;
  }
  return true;
}

bool Copy(FileStack* stack, FileStackOp* op) {
  bool overwrite = op->overwrite != 0;
  // A layer above that handles the copy's calls (the fault layer of the
  // tests, a read-only layer) must see every chunk go through it.
  if (CopyNeedsChunks(stack->GetTop()->kind)) {
    return CopyChunked(op->path, op->secondPath, overwrite);
  }
  return CopyWith(op->path, op->secondPath, overwrite, CopyDataByFcopyfile);
}

bool OpenFile(FileStackOp* op) {
  PosixPath path(op->path, PosixPath::kOwnLength);
  if (!path.ok()) return false;
  uint32_t flags = op->flags;
  bool read = (flags & (kOpenRead | kOpenShareRead)) != 0;
  bool write = (flags & (kOpenWrite | kOpenShareWrite)) != 0;
  if (!read && !write) {
    Report(kErrorInvalid, 0, "Posix Open - Bad file mode - %s", path.c_str());
    return false;
  }
  int oflags = (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  oflags |= O_CLOEXEC;
  if (!(flags & kOpenExisting) || (flags & kOpenCreateAlways)) oflags |= O_CREAT;
  if (flags & (kOpenTruncate | kOpenCreateAlways)) oflags |= O_TRUNC;
  // Create-new wins over the other dispositions, as on Windows.
  if (flags & kOpenCreateNew) oflags |= O_CREAT | O_EXCL;
  int fd;
  do {
    fd = Calls().open(path.c_str(), oflags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    Report(kErrorOpen, error, "Posix Open (%d) - %s", error, path.c_str());
    return false;
  }
  if (GetLockOnOpen() && (flags & kOpenWrite) && !(flags & kOpenShareRead) &&
      Calls().flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    Calls().close(fd);
    Report(kErrorOpen, error, "Posix Open");
    return false;
  }
  if (flags & kOpenAppend) (void)Calls().lseek(fd, 0, SEEK_END);
  struct stat status;
  bool statted = Calls().fstat(fd, &status) == 0;
  if (!statted || S_ISDIR(status.st_mode)) {
    int error = statted ? EISDIR : errno;
    Calls().close(fd);
    Report(kErrorCopySource, error, "Posix Read (%d) - File not found - %s", error, path.c_str());
    return false;
  }
  if (flags & kOpenUnbuffered) (void)Calls().fileControl(fd, F_NOCACHE, 1);
  if (flags & kOpenTemporary) (void)Calls().unlink(path.c_str());

  FileHandle* handle = op->file;
  if (!handle) handle = NewHandle(path.c_str(), path.size());
  if (!handle) {
    Calls().close(fd);
    Report(kErrorOpen, ENOMEM, "Posix Open (%d) - %s", ENOMEM, path.c_str());
    return false;
  }
  handle->osHandle = fd;
  handle->openFlags = flags;
  handle->infoValid = 0;
  handle->info.name = handle->path;
  FillFileInfo(handle, &handle->info, status);
  handle->infoValid = 1;
  op->file = handle;
  return true;
}

bool OpenWithPreallocation(FileStack*, FileStackOp* op) {
  if (!PrepareOpenPreallocation(op)) return false;
  return OpenFile(op);
}

bool Read(FileStack*, FileStackOp* op) { return Transfer(op, false, false); }

bool ReadAt(FileStack*, FileStackOp* op) { return Transfer(op, false, op->offset >= 0); }

bool RemoveDirectory(FileStack*, FileStackOp* op) {
  PosixPath path(op->path, PosixPath::kFixed);
  if (!path.ok()) return false;
  if (op->recursive && !DeleteDirectoryContents(op->path, false)) return false;
  return Calls().rmdir(path.c_str()) == 0;
}

bool Reopen(FileStack*, FileStackOp* op) {
  FileHandle* handle = op->file;
  int fd = Descriptor(handle);
  if (fd < 0) return Invalid(EBADF);
  (void)File::Flush(handle);
  uint32_t flags = (handle->openFlags & ~kOpenUnbuffered) | op->flags;
  (void)Calls().fileControl(fd, F_NOCACHE, (flags & kOpenUnbuffered) ? 1 : 0);
  handle->openFlags = flags;
  return true;
}

bool SetEndOfFile(FileStack*, FileStackOp* op) {
  FileHandle* handle = op->file;
  int fd = Descriptor(handle);
  if (fd < 0) return Invalid(EBADF);
  int64_t position = 0;
  if (!File::SetPosition(handle, op->origin, op->offset) || !File::GetPosition(handle, &position)) {
    return false;
  }
  MarkChanged(handle);
  if (Calls().ftruncate(fd, off_t(position)) != 0) {
    int error = errno;
    Fail(error == ENOSPC || error == EDQUOT ? kErrorDiskFull : kErrorInvalid, error);
    return false;
  }
  return true;
}

bool SetFileInfo(FileStack*, FileStackOp* op) {
  const FileInfo* info = op->info ? op->info : &op->inlineInfo;
  FileHandle* handle = op->file;
  if (op->infoMask & kSetInfoLastWriteTime) {
    int fd = Descriptor(handle);
    if (fd < 0) return Invalid(EBADF);
    // 64-bit seconds: no year-2038 clamp.
    struct timespec times[2];
    times[0].tv_sec = time_t(ToUnixSeconds(info->lastWriteTime));
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (Calls().futimens(fd, times) != 0) return Invalid(errno);
    handle->info.lastWriteTime = info->lastWriteTime;
    handle->info.creationTime = info->lastWriteTime;
    op->infoMask &= ~kSetInfoLastWriteTime;
  }
  if (op->infoMask & kSetInfoAttributes) {
    PosixPath path(op->path ? op->path : handle ? handle->path : nullptr, PosixPath::kFixed);
    if (!path.ok()) return false;
    struct stat status;
    if (Calls().stat(path.c_str(), &status) != 0) return false;
    // Read-only drops every write bit; clearing it gives the owner write
    // access back, without making the file writable for everyone.
    mode_t mode = status.st_mode & 07777;
    mode = (info->attributes & kAttributeReadOnly) ? mode & ~mode_t(0222) : mode | S_IWUSR;
    if (Calls().chmod(path.c_str(), mode) != 0) return Invalid(errno);
    op->infoMask &= ~kSetInfoAttributes;
  }
  return op->infoMask == 0;
}

bool SetPosition(FileStack*, FileStackOp* op) {
  int fd = Descriptor(op->file);
  if (fd < 0) return Invalid(EBADF);
  int whence = op->origin == kOriginStart ? SEEK_SET : op->origin == kOriginCurrent ? SEEK_CUR : SEEK_END;
  if (Calls().lseek(fd, off_t(op->offset), whence) < 0) {
    int error = errno;
    Fail(error == ENOSPC || error == EDQUOT ? kErrorDiskFull : kErrorInvalid, error);
    return false;
  }
  return true;
}

bool MakeSparse(FileStack*, FileStackOp*) { return false; }

bool ZeroRange(FileStack*, FileStackOp*) { return false; }

bool Delete(FileStack*, FileStackOp* op) {
  PosixPath path(op->path, PosixPath::kOwnLength);
  if (!path.ok() || Calls().unlink(path.c_str()) != 0) return false;
  char sidecar[kFixedPath];
  if (CompatForkSidecar(path.c_str(), sidecar, sizeof sidecar)) (void)Calls().unlink(sidecar);
  return true;
}

bool Write(FileStack*, FileStackOp* op) { return Transfer(op, true, false); }

bool WriteAt(FileStack*, FileStackOp* op) { return Transfer(op, true, op->offset >= 0); }

bool Shutdown(FileStack*, FileStackOp*) { return true; }

bool OpenSlot(FileStack* stack, FileStackOp* op) { return OpenWithPreallocation(stack, op); }

const FileStackOps FileStack_Posix = {{
    VolumeSupportsSparse,   // 0
    SetWorkingDirectory,    // 1
    CloseFile,              // 2
    FlushVolumes,           // 3
    GetWorkingDirectory,    // 4
    ProcessDirFast,         // 5
    GetPathKind,            // 6
    Flush,                  // 7
    GetFileInfo,            // 8
    GetFreeSpace,           // 9
    GetPosition,            // 10
    GetRootLength,          // 11
    IsAbsolutePath,         // 12
    IsReadOnly,             // 13
    MakeAbsolutePath,       // 14
    CreateDirectory,        // 15
    Move,                   // 16
    Copy,                   // 17
    OpenSlot,               // 18
    Read,                   // 19
    ReadAt,                 // 20
    RemoveDirectory,        // 21
    Reopen,                 // 22
    SetEndOfFile,           // 23
    SetFileInfo,            // 24
    SetPosition,            // 25
    MakeSparse,             // 26
    ZeroRange,              // 27
    Delete,                 // 28
    Write,                  // 29
    WriteAt,                // 30
    Shutdown,               // 31
}};

}  // namespace

const FileStackOps* GetSystemLayerOps() { return &FileStack_Posix; }

bool GetExecutablePath(char* buffer, uint32_t size) {
  if (!buffer || size < 1) return false;
  buffer[0] = 0;
#if TESSARIL_OS_DARWIN
  uint32_t length = size;
  if (_NSGetExecutablePath(buffer, &length) != 0) return Invalid(ENAMETOOLONG);
  return true;
#else
  ssize_t length = readlink("/proc/self/exe", buffer, size);
  if (length < 0) return Invalid(errno);
  if (size_t(length) >= size) {
    buffer[0] = 0;
    return Invalid(ENAMETOOLONG);  // cut: a different path
  }
  buffer[length] = 0;
  return true;
#endif
}

bool TryLockExclusive(const char* path, FileLock* lock) {
  if (!lock) return Invalid();
  lock->osHandle = kInvalidOsHandle;
  PosixPath posix(path, PosixPath::kOwnLength);
  if (!posix.ok()) return false;
  int fd;
  do {
    fd = Calls().open(posix.c_str(), O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    Report(kErrorOpen, error, "Posix Lock - open (%d) - %s", error, posix.c_str());
    return false;
  }
  // flock, not fcntl's record locks: a flock belongs to this open, so two
  // opens in one process exclude each other as well, closing another
  // descriptor of the file keeps it, and a descriptor opened for reading can
  // take it exclusively.
  int result;
  do {
    result = Calls().flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    int error = errno;
    Calls().close(fd);
    Report(kErrorLockFile, error, "Posix Lock (%d) - %s", error, posix.c_str());
    return false;
  }
  // A lock on a file that its holder has just deleted (or that another has
  // replaced) guards nothing: the path must still name the locked file.
  struct stat locked;
  struct stat named;
  if (Calls().fstat(fd, &locked) != 0 || Calls().stat(posix.c_str(), &named) != 0 ||
      locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
    Calls().close(fd);
    Report(kErrorLockFile, ENOENT, "Posix Lock - replaced - %s", posix.c_str());
    return false;
  }
  lock->osHandle = fd;
  return true;
}

void ReleaseLock(FileLock* lock) {
  if (!lock || lock->osHandle == kInvalidOsHandle) return;
  Calls().close(int(lock->osHandle));  // frees the lock, unless a forked child still holds the descriptor
  lock->osHandle = kInvalidOsHandle;
}

bool PreallocateFast(FileHandle* handle, PreallocateRequest* request) {
  if (!handle || !request) return Invalid();
  // Extending without writing exposes whatever the disk held: root only.
  if (geteuid() != 0) return false;
  int fd = Descriptor(handle);
  const char* path = handle->path ? handle->path : "";
  fstore_t store{};
  store.fst_flags = F_ALLOCATECONTIG | F_ALLOCATEALL;
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_offset = 0;
  store.fst_length = off_t(request->size);
  const char* failed = nullptr;
  if (Calls().fileControl(fd, F_PREALLOCATE, reinterpret_cast<intptr_t>(&store)) != 0) {
    store.fst_flags = F_ALLOCATEALL;
    if (Calls().fileControl(fd, F_PREALLOCATE, reinterpret_cast<intptr_t>(&store)) != 0) {
      failed = "PreallocateFast/Posix - preallocate - %s";
    }
  }
  off_t size = off_t(request->size);
  if (!failed && Calls().fileControl(fd, F_SETSIZE, reinterpret_cast<intptr_t>(&size)) != 0) {
    failed = "PreallocateFast/Posix - setsize - %s";
  }
  if (!failed && Calls().ftruncate(fd, size) != 0) failed = "PreallocateFast/Posix - truncate - %s";
  if (failed) {
    int error = errno;
    Report(kErrorSystemBase + error, error, failed, path);
    request->status = kPreallocateExtendFailed;
    return false;
  }
  MarkChanged(handle);
  request->status = kPreallocateExtended;
  return true;
}

bool FillEmptyFile(const char* path, const void* bytes, uint64_t size, bool flush) {
  if (!path || !*path || (!bytes && size)) return Invalid();
  FileStack stack = FileStack::BorrowDefaultBelowStreaming();
  if (!stack.GetTop() || stack.GetTop()->kind != GetSystemLayerOps()) return false;
  PosixPath posix(path, PosixPath::kOwnLength);
  if (!posix.ok()) return false;
  int fd;
  do {
    fd = Calls().open(posix.c_str(), O_WRONLY | O_CLOEXEC, kFileMode);  // never creates
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat status;
  bool filled = Calls().fstat(fd, &status) == 0 && status.st_size == 0;
  const uint8_t* next = static_cast<const uint8_t*>(bytes);
  uint64_t done = 0;
  while (filled && done < size) {
    const ssize_t n = Calls().pwrite(fd, next + done, size_t(size - done), off_t(done));
    if (n > 0)
      done += uint64_t(n);
    else if (n == 0 || errno != EINTR)
      filled = false;
  }
  // Flushed while the descriptor is open: no second open to make it durable.
  // Without a flush, where a flush of the volume will make it durable, its
  // write-back starts now, overlapping what the install does meanwhile (a
  // hint: failing, it changes nothing).
  if (filled && flush && !SyncDescriptor(fd)) filled = false;
  if (filled && !flush && Calls().startWriteBack && Calls().syncfs) (void)Calls().startWriteBack(fd);
  if (Calls().close(fd) != 0) filled = false;
  return filled;
}

bool CreateEmptyFile(const char* path) {
  constexpr uint32_t kFlags = kOpenRead | kOpenWrite | kOpenShareRead | kOpenCreateAlways;
  // A new name is made without a descriptor (the process-wide descriptor
  // table is what threads making files at once contend for). Whatever it
  // refuses (a name that exists and must be emptied, a parent that is
  // missing, a file system without it) takes the open's road, which empties
  // or fails and reports as the open does.
  if (path && *path && Calls().mknod) {
    FileStack stack = FileStack::BorrowDefault();
    if (stack.GetTop() && stack.GetTop()->kind == GetSystemLayerOps()) {
      PosixPath posix(path, PosixPath::kOwnLength);
      if (posix.ok()) {
        int made;
        do {
          made = Calls().mknod(posix.c_str(), S_IFREG | kFileMode, 0);
        } while (made != 0 && errno == EINTR);
        if (made == 0) return true;
      }
    }
  }
  FileHandle* handle = nullptr;
  return Open(path, kFlags, &handle) && Close(handle);
}

bool CreateEmptyFileForFill(const char* path) { return CreateEmptyFile(path); }

bool PreallocateFastByPath(const char* path, uint32_t flags, PreallocateRequest* request) {
  if (!path || !*path || !request) return Invalid();
  FileHandle* handle = nullptr;
  if (!CreateParentDirectory(path) || !Open(path, flags & ~kOpenPreallocateMask, &handle)) {
    Report(kErrorOpen, 0, "PreallocateFast/Posix - open - %s", path);
    return false;
  }
  bool ok = PreallocateFast(handle, request);
  if (!Close(handle)) ok = false;
  return ok;
}

}  // namespace File
}  // namespace Tessaril

namespace System_File {

// Made on first use, so that file calls from other modules' static
// initialisers find it ready.
PosixFileCalls& PosixCalls() {
  static PosixFileCalls calls = Tessaril::File::DefaultCalls();
  return calls;
}

void ResetPosixCalls() { PosixCalls() = Tessaril::File::DefaultCalls(); }

}  // namespace System_File
