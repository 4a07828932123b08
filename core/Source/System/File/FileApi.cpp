// The public file calls: each builds an operation record on the caller's
// stack, dispatches it on a borrowed reference to the default stack and
// turns the record's results into the call's. Argument checks that every
// layer would make alike (a null handle, a null buffer) are made here once.
#include <atomic>
#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace File {

namespace {

// Zeroed record of GetFileInfo's failures; never written.
const FileInfo kNoInfo = {};

// Atomic so that SetLockOnOpen can swap the value and hand back the old one in one step, even when
// threads race.
std::atomic<bool> g_lockOnOpen{false};

// The borrowed holder is a local, so the stack stays referenced until Dispatch has returned. The
// operation must already be set in the record.
bool Run(FileStackOp* op) {
  FileStack stack = FileStack::BorrowDefault();
  return FileStack::Dispatch(stack, op);
}

// Returns false so that a refusal can be written as one return statement with the error code set.
bool Invalid() {
  SetLastErrorCode(kErrorInvalid);
  return false;
}

// Fills in the slot and the file last, so callers set only the fields their own operation needs. A
// null handle is refused before any layer sees the record, which then still holds what the caller
// put in.
bool HandleOp(int32_t slot, FileHandle* handle, FileStackOp* op) {
  if (!handle) return Invalid();
  op->operation = slot;
  op->file = handle;
  return Run(op);
}

// Does not check the path: each caller refuses a null one first, because they differ in what null
// means to them (an error, a plain no, a length of 0).
bool PathOp(int32_t slot, const char* path, FileStackOp* op) {
  op->operation = slot;
  op->path = path;
  return Run(op);
}

// Open flags that ReopenSame keeps: access, sharing, buffering and append.
// Creation and truncation would empty or refuse the file it reopens.
constexpr uint32_t kReopenKeep = kOpenAccessMask | kOpenShareMask | kOpenUnbuffered | kOpenAppend;

}  // namespace

// Returns the previous setting, so a caller can change it for a while and then restore it.
bool SetLockOnOpen(bool on) { return g_lockOnOpen.exchange(on); }

bool GetLockOnOpen() { return g_lockOnOpen.load(); }

// ---- opening and closing ---------------------------------------------------------

bool OpenOnStack(const FileStack& stack, const char* path, uint32_t flags, FileHandle** handle) {
  // Must come before the next statement, which writes through the pointer. From there on each
  // failure leaves the caller with a null handle.
  if (!handle) return Invalid();
  *handle = nullptr;
  if (!path) return Invalid();
  FileStackOp op{};
  op.operation = kSlotOpen;
  op.path = path;
  op.flags = flags;
  // Success needs both a true result and a handle in the record; a layer that returns true without
  // a file counts as a failed open.
  if (!FileStack::Dispatch(stack, &op) || !op.file) return false;
  *handle = op.file;
  return true;
}

bool OpenOnStack(const char* path, uint32_t flags, FileHandle** handle, const FileStack& stack) {
  return OpenOnStack(stack, path, flags, handle);
}

bool Open(const char* path, uint32_t flags, FileHandle** handle) {
  // The temporary holder lives until the whole expression ends, so the default stack stays
  // referenced during the open.
  return OpenOnStack(FileStack::BorrowDefault(), path, flags, handle);
}

bool Close(FileHandle* handle) {
  // Closing nothing succeeds, so clean-up code may close without a test. HandleOp would refuse the
  // null handle, hence the check before it.
  if (!handle) return true;
  FileStackOp op{};
  return HandleOp(kSlotClose, handle, &op);
}

// Closes the handle and opens its path anew, so the holder ends up with a different handle or, on
// failure, null. The old handle is gone either way and copies of its pointer must not be used
// again.
bool ReopenSame(FileHandle** holder) {
  if (!holder || !*holder || !(*holder)->path) return Invalid();
  FileHandle* old = *holder;
  // The path and the flags are taken before the Close, since the old handle must not be read after
  // it.
  Sys::String path(old->path);
  // A handle opened with kOpenAppend and kOpenCreateNew, for example, is reopened with kOpenAppend
  // and kOpenExisting.
  uint32_t flags = (old->openFlags & kReopenKeep) | kOpenExisting;
  *holder = nullptr;
  (void)Close(old);
  return Open(path.c_str(), flags, holder);
}

// Unlike ReopenSame, this hands the same handle to the layers with the new flags, so the caller's
// pointer does not change here.
bool Reopen(FileHandle* handle, uint32_t flags) {
  FileStackOp op{};
  op.flags = flags;
  return HandleOp(kSlotReopen, handle, &op);
}

// ---- transfers ------------------------------------------------------------------------

bool Read(FileHandle* handle, void* buffer, uint32_t* count) {
  // The count goes both ways: the bytes wanted on entry, the bytes read on return.
  if (!count) return Invalid();
  FileStackOp op{};
  op.buffer = buffer;
  op.count = *count;
  // Marks a transfer at the current position. It cannot be mistaken for a real offset, because
  // ReadAt and WriteAt refuse negative ones.
  op.offset = -1;
  // A null buffer is refused only when bytes are wanted; a request for 0 bytes still goes to the
  // layers.
  if (!buffer && op.count) {
    *count = 0;
    return Invalid();
  }
  bool ok = HandleOp(kSlotRead, handle, &op);
  *count = ok ? op.count : 0;
  return ok;
}

// A short read is a failure here: if 100 bytes are wanted and Read succeeds with 40, done is 40
// and the result is false. The position is not put back.
bool ReadExact(FileHandle* handle, void* buffer, uint32_t count) {
  uint32_t done = count;
  return Read(handle, buffer, &done) && done == count;
}

bool ReadAt(FileHandle* handle, void* buffer, int64_t offset, uint32_t* count) {
  if (!count) return Invalid();
  FileStackOp op{};
  op.buffer = buffer;
  op.count = *count;
  op.offset = offset;
  if ((!buffer && op.count) || offset < 0) {
    *count = 0;
    return Invalid();
  }
  bool ok = HandleOp(kSlotReadAt, handle, &op);
  *count = ok ? op.count : 0;
  return ok;
}

bool ReadAtExact(FileHandle* handle, void* buffer, int64_t offset, uint32_t count) {
  uint32_t done = count;
  return ReadAt(handle, buffer, offset, &done) && done == count;
}

bool Write(FileHandle* handle, const void* buffer, uint32_t* count) {
  if (!count) return Invalid();
  FileStackOp op{};
  // The record has one buffer field for both directions, so the const is cast away; a layer
  // serving a write must only read from it.
  op.buffer = const_cast<void*>(buffer);
  op.count = *count;
  op.offset = -1;
  if (!buffer && op.count) {
    *count = 0;
    return Invalid();
  }
  // Unlike Read, the count is taken from the record on failure too, so a false result does not
  // imply a count of 0.
  bool ok = HandleOp(kSlotWrite, handle, &op);
  *count = op.count;
  return ok;
}

bool WriteCount(FileHandle* handle, const void* buffer, uint32_t count) {
  uint32_t done = count;
  return Write(handle, buffer, &done) && done == count;
}

bool WriteAt(FileHandle* handle, const void* buffer, int64_t offset, uint32_t* count,
             uint32_t writeMode) {
  if (!count) return Invalid();
  FileStackOp op{};
  op.buffer = const_cast<void*>(buffer);
  op.count = *count;
  op.offset = offset;
  op.writeMode = writeMode;
  if ((!buffer && op.count) || offset < 0) {
    *count = 0;
    return Invalid();
  }
  bool ok = HandleOp(kSlotWriteAt, handle, &op);
  *count = op.count;
  return ok;
}

bool WriteAtCount(FileHandle* handle, const void* buffer, int64_t offset, uint32_t count,
                  uint32_t writeMode) {
  uint32_t done = count;
  return WriteAt(handle, buffer, offset, &done, writeMode) && done == count;
}

// ---- positions and sizes ------------------------------------------------------------

bool SetPosition(FileHandle* handle, int32_t origin, int64_t distance) {
  FileStackOp op{};
  // For this slot the offset field carries a signed distance from the origin, not a place in the
  // file.
  op.origin = origin;
  op.offset = distance;
  return HandleOp(kSlotSetPosition, handle, &op);
}

bool GetPosition(FileHandle* handle, int64_t* position) {
  if (!position) return Invalid();
  FileStackOp op{};
  // With the offset left at 0 by the initializer, the record describes the current position
  // itself. The answer comes back in the offset field.
  op.origin = kOriginCurrent;
  bool ok = HandleOp(kSlotGetPosition, handle, &op);
  *position = ok ? op.offset : 0;
  return ok;
}

bool SetFileSize(FileHandle* handle, int64_t size) {
  // The layers differ in where SetEndOfFile leaves the position; this call
  // promises that it stays.
  int64_t position = 0;
  // Without a known position the promise could not be kept, so the call gives up before the size
  // is touched.
  if (!GetPosition(handle, &position)) return false;
  FileStackOp op{};
  op.origin = kOriginStart;
  op.offset = size;
  bool ok = HandleOp(kSlotSetEndOfFile, handle, &op);
  // Runs even when the resize failed, as a layer may have moved the position by then. With
  // position 500 and a new size of 100, it asks for 500 again, beyond the new end.
  bool back = SetPosition(handle, kOriginStart, position);
  return ok && back;
}

bool Flush(FileHandle* handle) {
  FileStackOp op{};
  return HandleOp(kSlotFlush, handle, &op);
}

bool FlushVolumes(const char* const* folders, uint32_t count) {
  // An empty list may be null: CanFlushVolumes relies on that to probe the slot without naming a
  // folder.
  if (!folders && count) return Invalid();
  FileStackOp op{};
  op.operation = kSlotFlushVolumes;
  // The buffer field carries the array of folder names here, and the count is the number of names,
  // not bytes.
  op.buffer = const_cast<const char**>(folders);
  op.count = count;
  return Run(&op);
}

bool CanFlushVolumes() { return FlushVolumes(nullptr, 0); }

// ---- information -------------------------------------------------------------------------

const FileInfo* GetFileInfo(FileHandle* handle) {
  // The info field stays null, so the layer has to supply the storage. The pointer is returned
  // after this record is gone, so it must refer to something that outlives the call.
  FileStackOp op{};
  op.infoWanted = ~uint32_t(0);
  // The result is never null, so callers may read it directly. A failure shows as zeros, the same
  // size as an empty file; GetHandleInfo tells the two apart.
  if (!HandleOp(kSlotGetFileInfo, handle, &op) || !op.info) return &kNoInfo;
  return op.info;
}

bool GetHandleInfo(FileHandle* handle, FileInfo* info) {
  if (!info) return Invalid();
  FileStackOp op{};
  op.infoWanted = ~uint32_t(0);
  bool ok = HandleOp(kSlotGetFileInfo, handle, &op) && op.info;
  *info = ok ? *op.info : kNoInfo;
  return ok;
}

uint64_t NewHandleSerial() {
  static std::atomic<uint64_t> last{0};
  // fetch_add yields the value before the addition, so the first serial is 1 and 0 can mean no
  // handle. Relaxed order is enough because only uniqueness matters. IsMappingOf compares these
  // serials to recognise the handle a mapping was made through.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool GetHandleSize(FileHandle* handle, uint64_t* size) {
  if (!size) return Invalid();
  FileStackOp op{};
  // Asks for the size alone, so a layer need not gather the other fields.
  op.infoWanted = kInfoWantedSize;
  const bool ok = HandleOp(kSlotGetFileInfo, handle, &op) && op.info;
  *size = ok ? op.info->size : 0;
  return ok;
}

bool GetPathInfo(const char* path, FileInfo* info) {
  if (!info || !path) return Invalid();
  FileStackOp op{};
  // There is no handle to hold the result, so the record's own storage is offered. It is copied to
  // the caller below while the record still exists.
  op.info = &op.inlineInfo;
  op.infoWanted = ~uint32_t(0);
  bool ok = PathOp(kSlotGetFileInfo, path, &op) && op.info;
  *info = ok ? *op.info : kNoInfo;
  return ok;
}

bool SetModificationTime(FileHandle* handle, Time::Timestamp time) {
  FileStackOp op{};
  op.info = &op.inlineInfo;
  op.inlineInfo.lastWriteTime = time;
  // The mask names the one field that counts; the rest of inlineInfo is zero and must not be
  // applied to the file.
  op.infoMask = kSetInfoLastWriteTime;
  return HandleOp(kSlotSetFileInfo, handle, &op);
}

bool SetAttributes(const char* path, uint32_t attributes) {
  if (!path) return Invalid();
  FileStackOp op{};
  op.info = &op.inlineInfo;
  op.inlineInfo.attributes = attributes;
  op.infoMask = kSetInfoAttributes;
  return PathOp(kSlotSetFileInfo, path, &op);
}

bool ResetAttributes(const char* path) { return SetAttributes(path, kAttributeNormal); }

int32_t GetPathKindOnStack(const FileStack& stack, const char* path) {
  if (!path) return kPathMissing;
  FileStackOp op{};
  op.operation = kSlotGetPathKind;
  op.path = path;
  op.info = &op.inlineInfo;
  // A failed query is reported as a missing path, so callers cannot tell the two apart from the
  // result.
  if (!FileStack::Dispatch(stack, &op) || !op.info) return kPathMissing;
  return op.info->kind;
}

int32_t GetPathKind(const char* path) {
  if (!path) return kPathMissing;
  return GetPathKindOnStack(FileStack::BorrowDefault(), path);
}

bool IsExistingFile(const char* path) { return GetPathKind(path) == kPathFile; }

bool IsFile(const char* path) { return IsExistingFile(path); }

bool IsDirectory(const char* path) { return GetPathKind(path) == kPathDirectory; }

// False means either writable or that the query failed. The Windows layer, for one, returns false
// with an error code set when the path does not exist.
bool IsReadOnly(const char* path) {
  if (!path) return Invalid();
  FileStackOp op{};
  return PathOp(kSlotIsReadOnly, path, &op);
}

// Null is simply not absolute and sets no error. The Windows layer wants something after the root:
// "C:/a" is absolute, "C:/" is not.
bool IsAbsolutePath(const char* path) {
  if (!path) return false;
  FileStackOp op{};
  return PathOp(kSlotIsAbsolutePath, path, &op);
}

// On Windows "C:" gives 2 and "C:/" gives 3. "//server/share/x" gives 15, through the fourth
// separator. A path without a root and a failed call both give 0.
int32_t GetRootLength(const char* path) {
  if (!path) return 0;
  FileStackOp op{};
  if (!PathOp(kSlotGetRootLength, path, &op)) return 0;
  return int32_t(op.offset);
}

bool MakeAbsolutePath(const char* path, char* out, uint32_t outSize) {
  if (!out || outSize == 0) return Invalid();
  out[0] = 0;
  // Tested after the output is emptied, so a refused path still leaves the caller a terminated,
  // empty text.
  if (!path || !*path) return Invalid();
  FileStackOp op{};
  op.outText = out;
  op.outSize = outSize;
  return PathOp(kSlotMakeAbsolutePath, path, &op);
}

bool GetWorkingDirectory(char* out, uint32_t outSize) {
  if (!out || outSize == 0) return Invalid();
  out[0] = 0;
  FileStackOp op{};
  op.operation = kSlotGetWorkingDirectory;
  op.outText = out;
  op.outSize = outSize;
  return Run(&op);
}

bool SetWorkingDirectory(const char* path) {
  if (!path) return Invalid();
  FileStackOp op{};
  return PathOp(kSlotSetWorkingDirectory, path, &op);
}

// 0 stands for a full volume as well as for a failure; only the error code can hint at which it
// was.
uint64_t GetFreeSpace(const char* path) {
  if (!path || !*path) {
    SetLastErrorCode(kErrorInvalid);
    return 0;
  }
  FileStackOp op{};
  if (!PathOp(kSlotGetFreeSpace, path, &op)) return 0;
  return uint64_t(op.offset);
}

bool VolumeSupportsSparse(const char* path) {
  if (!path) return false;
  FileStackOp op{};
  // The call's result says whether the volume could be asked, the answer field what it said; both
  // must be true.
  return PathOp(kSlotVolumeSupportsSparse, path, &op) && op.answer;
}

bool MakeSparse(FileHandle* handle, bool zeroWholeFile) {
  FileStackOp op{};
  op.zeroWholeFile = zeroWholeFile ? 1 : 0;
  return HandleOp(kSlotMakeSparse, handle, &op);
}

bool ZeroRange(FileHandle* handle, int64_t start, int64_t length) {
  FileStackOp op{};
  op.offset = start;
  op.length = uint64_t(length);
  return HandleOp(kSlotZeroRange, handle, &op);
}

// ---- names and folders --------------------------------------------------------------------

bool CreateDirectoryEx(const char* path, bool recursive, bool openPermissions) {
  if (!path) return Invalid();
  FileStackOp op{};
  op.recursive = recursive ? 1 : 0;
  op.openPermissions = openPermissions ? 1 : 0;
  return PathOp(kSlotCreateDirectory, path, &op);
}

bool CreateDirectory(const char* path, bool recursive) {
  return CreateDirectoryEx(path, recursive, false);
}

// Makes the folder that should hold the path. Having nothing to make (null, or a name without a
// separator) is a success.
bool CreateParentDirectory(const char* path) {
  if (!path) return true;
  const char* cut = nullptr;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') cut = p;
  }
  if (!cut) return true;
  // The separator is kept: for "a/b/c.txt" the cut is at index 3 and the folder becomes the 4
  // characters "a/b/". For "/x" this leaves "/" instead of an empty text.
  Sys::String folder(path, size_t(cut - path) + 1);
  // Only the existence checks use this lower part of the stack; the creation goes through the
  // whole default stack.
  FileStack below = FileStack::BorrowDefaultBelowStreaming();
  if (GetPathKindOnStack(below, folder.c_str()) == kPathDirectory) return true;
  if (CreateDirectoryEx(folder.c_str(), true, true)) return true;
  // Another creator may have won the race; only a folder counts, a file in
  // the way is a failure.
  return GetPathKindOnStack(below, folder.c_str()) == kPathDirectory;
}

bool RemoveDirectory(const char* path) {
  if (!path) return Invalid();
  FileStackOp op{};
  // The recursive field stays 0. The Windows layer's recursive branch ends by calling this
  // function, so setting the field here would make it call itself without end.
  return PathOp(kSlotRemoveDirectory, path, &op);
}

bool Delete(const char* path) {
  if (!path) return Invalid();
  FileStackOp op{};
  return PathOp(kSlotDelete, path, &op);
}

bool Move(const char* from, const char* to) {
  if (!from || !to) return Invalid();
  FileStackOp op{};
  // The source travels as the path and the target as the second path; Copy uses the same layout.
  op.secondPath = to;
  return PathOp(kSlotMove, from, &op);
}

bool Copy(const char* from, const char* to, bool overwrite) {
  if (!from || !to) return Invalid();
  FileStackOp op{};
  op.secondPath = to;
  op.overwrite = overwrite ? 1 : 0;
  return PathOp(kSlotCopy, from, &op);
}

// In the Windows layer a callback that returns false stops the walk and makes the whole call
// false. The entry and its name live in that loop's locals, so a callback must copy what it wants
// to keep.
bool ProcessDirFastOnStack(const FileStack& stack, const char* folder, void* user,
                           WalkCallback callback, uint32_t includeFlag) {
  if (!folder || !callback) return Invalid();
  FileStackOp op{};
  op.operation = kSlotProcessDirFast;
  op.path = folder;
  op.walkUser = user;
  op.walkCallback = callback;
  op.flags = includeFlag;
  return FileStack::Dispatch(stack, &op);
}

bool ProcessDirFast(const char* folder, void* user, WalkCallback callback, uint32_t includeFlag) {
  return ProcessDirFastOnStack(FileStack::BorrowDefault(), folder, user, callback, includeFlag);
}

}  // namespace File
}  // namespace Tessaril
