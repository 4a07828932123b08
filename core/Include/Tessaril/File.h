// The file layer: the system's only way to the file system.
//
// Every file call becomes an operation record (FileStackOp) that is handed to
// a stack of layers. A layer kind is a table of 32 slot bodies (FileStackOps);
// a layer either handles an operation or leaves its slot empty, and the
// operation falls through to the layer below. The process-wide default stack
// is, from the top: optionally the streaming layer, the system layer (Windows
// or POSIX), and a base layer that ends the stack and fails everything.
//
// Layers are reference counted: a call keeps the stack it started on alive
// while another thread pushes or removes a layer. Reading the default top and
// replacing it are serialised by one lock, so a borrowed top is never freed
// under a running call.
//
// Callers use the public calls at the end of this header; each builds a
// record, dispatches it on the default stack and returns the layer's answer.
// A false result leaves the reason in the thread's error context
// (ThreadErrorContext.h) with facility 1, where the failing layer sets one.
//
// Generic code: core/Source/System/File/ (stack, bootstrap, public calls,
// copies, walks, preallocation); system layers: File_Win32*.cpp and
// macos/System/File_MacOSX.cpp.
//
// Include this header after <windows.h>: it removes the Win32 macros that
// would rename CreateDirectory, RemoveDirectory and GetFreeSpace.
#pragma once

#include <atomic>
#include <cstdint>

#include "Tessaril/Sys/Platform.h"

#ifdef CreateDirectory
#undef CreateDirectory
#endif
#ifdef RemoveDirectory
#undef RemoveDirectory
#endif
#ifdef GetFreeSpace
#undef GetFreeSpace
#endif
#ifdef CreateDirectoryEx
#undef CreateDirectoryEx
#endif

namespace Tessaril {
namespace Time {
/// Nanoseconds since 2000-01-01 00:00:00 UTC (the same type as in Time.h).
typedef int64_t Timestamp;
}  // namespace Time

namespace File {

struct FileStack;
struct FileStackLayer;
struct FileStackOp;
struct FileHandle;
struct PreallocateRequest;

/// Slot indices of a layer kind's table; FileStackOp::operation holds one.
enum FileStackSlot : int32_t {
  kSlotVolumeSupportsSparse = 0,
  kSlotSetWorkingDirectory = 1,
  kSlotClose = 2,
  kSlotFlushVolumes = 3,  // FlushVolumes; a system layer without such a flush answers code 9
  kSlotGetWorkingDirectory = 4,
  kSlotProcessDirFast = 5,
  kSlotGetPathKind = 6,
  kSlotFlush = 7,
  kSlotGetFileInfo = 8,
  kSlotGetFreeSpace = 9,
  kSlotGetPosition = 10,
  kSlotGetRootLength = 11,
  kSlotIsAbsolutePath = 12,
  kSlotIsReadOnly = 13,
  kSlotMakeAbsolutePath = 14,
  kSlotCreateDirectory = 15,
  kSlotMove = 16,
  kSlotCopy = 17,
  kSlotOpen = 18,
  kSlotRead = 19,
  kSlotReadAt = 20,
  kSlotRemoveDirectory = 21,
  kSlotReopen = 22,
  kSlotSetEndOfFile = 23,
  kSlotSetFileInfo = 24,
  kSlotSetPosition = 25,
  kSlotMakeSparse = 26,
  kSlotZeroRange = 27,
  kSlotDelete = 28,
  kSlotWrite = 29,
  kSlotWriteAt = 30,
  kSlotShutdown = 31,
  kSlotCount = 32,
};

/// Bit of a slot in a slot mask (the fault layer picks slots this way).
constexpr uint32_t SlotBit(int32_t slot) { return uint32_t(1) << slot; }

/// Open flags (Open, OpenOnStack, Reopen).
enum : uint32_t {
  kOpenRead = 0x1,
  kOpenWrite = 0x2,
  kOpenShareRead = 0x4,
  kOpenShareWrite = 0x8,          // also: the cached information is re-read on every query
  kOpenUnbuffered = 0x40,         // write-through without buffering
  kOpenTemporary = 0x80,
  kOpenTruncate = 0x100,          // create always (truncate an existing file)
  kOpenAppend = 0x200,            // position at the end after opening
  kOpenCreateAlways = 0x400,
  kOpenCreateNew = 0x800,         // must not exist; wins over the other dispositions
  kOpenExisting = 0x1000,         // must exist
  kOpenPreallocateFast = 0x2000,  // preallocate by extending before the open
  kOpenPreallocateSlow = 0x4000,  // preallocate by writing zeros before the open
  kOpenAccessMask = kOpenRead | kOpenWrite,
  kOpenShareMask = kOpenShareRead | kOpenShareWrite,
  kOpenDispositionMask = kOpenTruncate | kOpenCreateAlways | kOpenCreateNew | kOpenExisting,
  kOpenPreallocateMask = kOpenPreallocateFast | kOpenPreallocateSlow,
};

/// Attribute bits of FileInfo::attributes.
enum : uint32_t {
  kAttributeReadOnly = 0x1,
  kAttributeHidden = 0x2,
  kAttributeSystem = 0x4,
  kAttributeArchive = 0x8,
  kAttributeTemporary = 0x10,
  kAttributeNormal = 0x20,  // a normal file
  kAttributeDirectory = 0x40,
};

/// Path kinds (FileInfo::kind, GetPathKind).
enum : int32_t {
  kPathMissing = 0,
  kPathFile = 1,
  kPathDirectory = 2,
};

/// Origins of SetPosition and SetEndOfFile.
enum : int32_t {
  kOriginStart = 0,
  kOriginCurrent = 1,
  kOriginEnd = 2,
};

/// Bits of FileStackOp::infoMask for SetFileInfo; cleared as the parts succeed.
enum : uint32_t {
  kSetInfoAttributes = 0x4,
  kSetInfoLastWriteTime = 0x10,
};

/// Error codes of the file layer, left in the thread's error context.
enum : int32_t {
  kErrorCopySource = 2,      // a copy's source failed to open; POSIX Open of a folder
  kErrorLockFile = 3,        // creating a lock file failed
  kErrorOpen = 4,            // open or reopen failed; a copy's target failed to open
  kErrorRead = 5,            // read failed
  kErrorWrite = 6,           // write failed (POSIX: wrote 0 bytes)
  kErrorEndOfFile = 7,       // read at the end of the file (the call still succeeds)
  kErrorInvalid = 8,         // invalid handle or argument, a failed system call, a path too long
  kErrorUnsupported = 9,     // the reserved slot; preallocation rights or writing failed
  kErrorDiskFull = 11,       // the disk is full
  kErrorSystemBase = 100,    // POSIX: errno + 100 for failed reads, writes and folder scans
};

/// Size of the path buffers of the public calls that write a path.
constexpr uint32_t kPathBufferSize = 260;

/// The descriptor or handle value of a FileHandle that is not open (-1 is
/// INVALID_HANDLE_VALUE on Windows and no descriptor on POSIX).
constexpr intptr_t kInvalidOsHandle = -1;

/// What the info calls report about a file or folder; copied whole.
struct FileInfo {
  const char* name;                 // the path for an open file; null from the path form
  uint64_t size;                    // bytes
  uint64_t compressedSize;          // bytes on disk
  uint32_t attributes;              // kAttribute* bits
  Time::Timestamp creationTime;     // creation (POSIX: the modification time)
  Time::Timestamp lastWriteTime;    // last modification
  Time::Timestamp lastAccessTime;   // last access (0 where not reported)
  int32_t kind;                     // kPathMissing, kPathFile or kPathDirectory
  int32_t isFile;                   // 1 for a normal file, else 0
};

/// An open file. One zero-filled block made by the system layer's Open: the
/// record, then the path and its terminator; freed by Close.
struct FileHandle {
  intptr_t osHandle;                // HANDLE on Windows, descriptor on POSIX; kInvalidOsHandle when not open
  uint32_t openFlags;               // as passed to Open; Reopen may change them
  std::atomic<uint8_t> infoValid;   // the cached info below is current
  FileInfo info;                    // cached; its name points at the path
  void* extension;                  // null, or a block owned by a layer above; while its first word is not 0
                                    // that layer owns the cached size
  const char* path;                 // the path as opened, normally the copy behind the record
  std::atomic<uint32_t> changes;    // raised by every write and size change, so that a refresh racing
                                    // with one does not mark old information valid
  uint64_t serial;                  // NewHandleSerial() when the record was made: a record freed and made
                                    // again at the same address is another open
};

/// A number for a new handle record that no record of the process had.
uint64_t NewHandleSerial();

/// The text stored directly behind a handle record.
inline char* HandlePathStorage(FileHandle* handle) { return reinterpret_cast<char*>(handle + 1); }

/// One entry of a ProcessDirFast walk.
struct WalkEntry {
  const char* folder;  // the folder text passed to the walk
  const char* name;    // the entry's name (UTF-8)
  void* user;          // the caller's user data
  uint8_t isFolder;    // 1 for a folder (also for a link or junction that leads to one)
  uint8_t isLink;      // 1 for a symbolic link or junction; walks that delete remove it, never enter it
};

/// Include flags of ProcessDirFast.
enum : uint32_t {
  kWalkLinksUnresolved = 0x1,  // POSIX: report links and special files as they are (as files), never
                               // resolve a link; what a tree deletion needs
};

/// A walk's callback; false stops the walk.
typedef bool (*WalkCallback)(const WalkEntry* entry);

/// A slot body: `stack` refers to the layer that runs it. A body that wants
/// the layers below to act dispatches on the lower layer (FileStack::DispatchBelow).
typedef bool (*FileStackBody)(FileStack* stack, FileStackOp* op);

/// A layer kind's table; a null slot hands the operation to the layer below.
struct FileStackOps {
  FileStackBody slots[kSlotCount];  // indexed by FileStackSlot
};

/// One layer of a stack. Allocated from the run-time heap, never through the
/// allocator chain, so that stacks do not depend on the chain's lifetime.
struct FileStackLayer {
  FileStackLayer* lower;                   // the layer below, holding one reference; null at the bottom
  FileStackBody operations[kSlotCount];    // copied from the kind's table when made
  const FileStackOps* kind;                // identifies the kind (the streaming layer is found by it)
  std::atomic<int32_t> references;         // the layer is freed when the count drops to 0
  void* context;                           // the layer's own state, null for stateless kinds
  void (*destroyContext)(void* context);   // called with context when the layer is freed; may be null

  /// A new layer with the table's slots, no lower layer and 0 references;
  /// null when no memory is left.
  static FileStackLayer* Create(const FileStackOps* kind, void* context = nullptr,
                                void (*destroyContext)(void*) = nullptr);
  void AddReference();
  /// Drops one reference; at 0 releases the lower layer, then frees this one.
  void Release();
  /// Replaces the lower layer (a reference to the new one, the old one released).
  void SetLower(FileStackLayer* layer);
};

/// A counted reference to a stack's top layer. Copying adds a reference,
/// destroying drops one; a whole stack goes away with its last holder.
struct FileStack {
  FileStack() = default;
  /// Refers to `top`, adding a reference (null: an empty holder).
  explicit FileStack(FileStackLayer* top);
  FileStack(const FileStack& other);
  FileStack(FileStack&& other) noexcept;
  FileStack& operator=(const FileStack& other);
  FileStack& operator=(FileStack&& other) noexcept;
  ~FileStack();

  FileStackLayer* GetTop() const { return top_; }
  bool IsEmpty() const { return top_ == nullptr; }
  /// Refers to `layer` (a reference is added to it and the old top released).
  void Assign(FileStackLayer* layer);
  /// Refers to the layer below the given one.
  void AssignBelow(FileStackLayer* layer);
  /// Drops the holder's reference; the holder is empty afterwards.
  void Release();
  /// Puts `layer` on top: its lower layer becomes the current top.
  void Push(FileStackLayer* layer);
  /// Puts a new system layer (Windows or POSIX) above the current top.
  void InstallBaseLayers();
  /// A holder of the topmost streaming layer of this stack; empty when none.
  FileStack FindStreamingLayer() const;
  /// When the top is a streaming layer, refers to its lower layer; true then.
  bool RemoveStreamingLayer();

  /// Runs the record on the stack: the first layer from the top whose slot
  /// is set answers. False when no layer handles it (no code set).
  [[nodiscard]] static bool Dispatch(const FileStack& stack, FileStackOp* op);
  /// Runs the record on the layers below the top of `stack` (for bodies that
  /// hand an operation on).
  [[nodiscard]] static bool DispatchBelow(const FileStack* stack, FileStackOp* op);

  /// The default stack's record, created on first use with one bootstrap
  /// layer. Read it only through BorrowDefault; change it only through the
  /// Default calls below.
  static FileStack* GetDefault();
  /// A new holder of the default stack's top (what every public call uses).
  static FileStack BorrowDefault();
  /// As BorrowDefault, but below the streaming layer when one is on top.
  static FileStack BorrowDefaultBelowStreaming();
  /// Pushes a layer on the default stack.
  static void PushDefault(FileStackLayer* layer);
  /// Removes `layer` when it is the default stack's top; true then.
  static bool PopDefault(FileStackLayer* layer);
  /// Makes `stack`'s top the default stack's top.
  static void ReplaceDefault(const FileStack& stack);
  /// RemoveStreamingLayer on the default stack.
  static bool RemoveDefaultStreamingLayer();
  /// Clears the default stack and releases it; the next call makes a new one.
  static void Destroy();
  /// Body of every bootstrap slot: builds system over base, makes it the
  /// default stack and runs the record on it.
  static bool Bootstrap(FileStack* stack, FileStackOp* op);

  /// The streaming layer's kind, so that the stack can recognise it; null
  /// until the streaming subsystem sets it.
  static void SetStreamingLayerKind(const FileStackOps* kind);
  static const FileStackOps* GetStreamingLayerKind();

 private:
  FileStackLayer* top_ = nullptr;  // holds one reference; null for an empty holder
};

/// The operation record, built zeroed on the caller's stack.
struct FileStackOp {
  int32_t operation;             // the slot to run (FileStackSlot)
  const char* path;              // every path operation; source of Move and Copy
  const char* secondPath;        // destination of Move and Copy
  FileHandle* file;              // every handle operation; Open returns the handle here
  FileInfo* info;                // GetFileInfo (out), GetPathKind (out), SetFileInfo (in)
  FileInfo inlineInfo;           // the record that path calls point info at
  uint32_t infoMask;             // SetFileInfo: kSetInfo* bits, cleared as the parts succeed
  uint32_t infoWanted;           // GetFileInfo: all bits set, or kInfoWantedSize
  uint32_t flags;                // Open, Reopen: open flags; ProcessDirFast: the include flag
  void* buffer;                  // Read, ReadAt, Write, WriteAt; FlushVolumes: the folders (const char* const*)
  uint32_t count;                // in: bytes asked for; out: bytes done; FlushVolumes: the folders' count
  int64_t offset;                // positions and 64-bit results; -1 for Write (current position)
  uint64_t length;               // ZeroRange
  int32_t origin;                // SetPosition, SetEndOfFile: kOrigin*; GetPosition sets 1
  char* outText;                 // GetWorkingDirectory, MakeAbsolutePath write here
  uint32_t outSize;              // bytes at outText
  uint8_t recursive;             // CreateDirectory: make parents; RemoveDirectory: contents first
  void* walkUser;                // ProcessDirFast: the callback's user data
  WalkCallback walkCallback;     // ProcessDirFast
  PreallocateRequest* preallocation;  // Open
  uint8_t overwrite;             // Copy: replace an existing target
  uint8_t openPermissions;       // CreateDirectory: open access rights for created folders
  uint8_t zeroWholeFile;         // MakeSparse
  uint8_t answer;                // VolumeSupportsSparse result
  uint32_t writeMode;            // WriteAt: the caller's value; Read and ReadAt set 0
};

/// A preallocation asked of Open (flags 0x2000/0x4000) or made directly.
struct PreallocateRequest {
  uint64_t size;                 // the size the file must reach
  int32_t status;                // kPreallocate* status
  bool (*progress)(uint64_t done, void* user);  // after each written chunk; false cancels; may be null
  void* user;                    // passed to progress
  uint32_t chunkSize;            // bytes per written chunk, used within 1,000,000..100,000,000
};

/// Status values of PreallocateRequest.
enum : int32_t {
  kPreallocateNotDone = 1,
  kPreallocateExtendFailed = 2,
  kPreallocateWritten = 3,
  kPreallocateExtended = 4,
  kPreallocateCanceled = 5,
};

/// Size 0, status 1, no progress, chunk size 1,000,000.
void InitPreallocateRequest(PreallocateRequest* request);

// ---- Layer kinds ----------------------------------------------------------

/// Base: every slot fails, Shutdown succeeds; the bottom of every stack.
const FileStackOps* GetBaseLayerOps();
/// Bootstrap: every slot is FileStack::Bootstrap.
const FileStackOps* GetBootstrapLayerOps();
/// The system layer of this build (Windows or POSIX); null when the build has
/// none, and then every call reaches the base layer and fails.
const FileStackOps* GetSystemLayerOps();
/// Read-only kind: every slot empty except Write and WriteAt, which fail.
void BuildReadOnlyLayerTable(FileStackOps* table);
/// A body that hands its operation to the layer below.
bool PassDown(FileStack* stack, FileStackOp* op);
/// As PassDown, then sleeps so that transfers average at most 56,888 bytes
/// per second.
bool PassDownThrottled(FileStack* stack, FileStackOp* op);

/// While on, the POSIX layer's Open takes an exclusive lock on files it opens
/// for writing without sharing (lock files); returns the previous value. The
/// Windows layer has no use for it (its sharing bits lock).
bool SetLockOnOpen(bool on);
bool GetLockOnOpen();

/// An advisory lock taken by TryLockExclusive; kInvalidOsHandle while none is
/// held (and always on Windows).
struct FileLock {
  intptr_t osHandle = kInvalidOsHandle;  // POSIX: the descriptor the lock belongs to
};

/// Takes an exclusive advisory lock on an existing file without waiting. It
/// excludes every other holder, in this process (each lock is its own open)
/// or in another, until ReleaseLock or the holder's death. False when another
/// holder has it (code 3) or the file cannot be opened (code 4); *lock is
/// then left free. The Windows layer always grants it without taking
/// anything: there the opens themselves exclude one another by their sharing
/// bits. Not a slot: the lock must be the system's, whatever layers the
/// default stack holds.
[[nodiscard]] bool TryLockExclusive(const char* path, FileLock* lock);
/// Gives the lock up (a free one is ignored) and leaves it free.
void ReleaseLock(FileLock* lock);

/// Shutdown callback of "Tessaril::File": Shutdown on the default stack, then Destroy.
void Shutdown();

// ---- Public calls (default stack) ------------------------------------------

[[nodiscard]] bool Open(const char* path, uint32_t flags, FileHandle** handle);
/// Open with a preallocation request (flags 0x2000/0x4000 say how).
[[nodiscard]] bool OpenPreallocated(const char* path, uint32_t flags, PreallocateRequest* request,
                                    FileHandle** handle);
/// Open on the given stack, without preallocation.
[[nodiscard]] bool OpenOnStack(const FileStack& stack, const char* path, uint32_t flags,
                               FileHandle** handle);
[[nodiscard]] bool OpenOnStack(const char* path, uint32_t flags, FileHandle** handle,
                               const FileStack& stack);
/// Closes and frees the handle; null is ignored (true).
bool Close(FileHandle* handle);
/// Reopens with the handle's access and share bits and "must exist" (never
/// create or truncate), after closing it; *handle is the new one, null on failure.
[[nodiscard]] bool ReopenSame(FileHandle** handle);
/// The Reopen slot: the handle gets new open flags (buffering) in place.
[[nodiscard]] bool Reopen(FileHandle* handle, uint32_t flags);

/// *count: bytes asked for, then bytes read (0 after a failure). At the end
/// of the file: true with fewer bytes and code 7.
[[nodiscard]] bool Read(FileHandle* handle, void* buffer, uint32_t* count);
[[nodiscard]] bool ReadExact(FileHandle* handle, void* buffer, uint32_t count);
[[nodiscard]] bool ReadAt(FileHandle* handle, void* buffer, int64_t offset, uint32_t* count);
[[nodiscard]] bool ReadAtExact(FileHandle* handle, void* buffer, int64_t offset, uint32_t count);
/// Writes at the current position; *count: bytes asked for, then bytes written.
[[nodiscard]] bool Write(FileHandle* handle, const void* buffer, uint32_t* count);
[[nodiscard]] bool WriteCount(FileHandle* handle, const void* buffer, uint32_t count);
[[nodiscard]] bool WriteAt(FileHandle* handle, const void* buffer, int64_t offset, uint32_t* count,
                           uint32_t writeMode = 0);
[[nodiscard]] bool WriteAtCount(FileHandle* handle, const void* buffer, int64_t offset,
                                uint32_t count, uint32_t writeMode = 0);
[[nodiscard]] bool SetPosition(FileHandle* handle, int32_t origin, int64_t distance);
[[nodiscard]] bool GetPosition(FileHandle* handle, int64_t* position);
/// Sets the file's size; the position stays where it was.
[[nodiscard]] bool SetFileSize(FileHandle* handle, int64_t size);
[[nodiscard]] bool Flush(FileHandle* handle);
/// Makes durable every byte written so far to the files in the given
/// folders, as Flush makes one open file's bytes durable, by one flush of
/// each volume the folders lie on instead of one per file (the volume's
/// other files are flushed with them). Linux: syncfs, which reports the
/// write-back errors of the whole file system (kernel 5.8 on). Elsewhere
/// false with code 9, and the caller flushes each file: Windows flushes a
/// volume only for an administrator; macOS has no call that waits for a
/// volume's data (sync does not wait), and only F_FULLFSYNC of each file
/// makes that file durable. Any other failure: the caller flushes each file,
/// to learn which one fails. No folders: true where the flush exists.
[[nodiscard]] bool FlushVolumes(const char* const* folders, uint32_t count);
/// FlushVolumes with no folders: whether flushing the volumes can replace
/// flushing each new file.
bool CanFlushVolumes();

/// The handle's cached information; a static zeroed record (never null) when
/// it cannot be read.
const FileInfo* GetFileInfo(FileHandle* handle);
[[nodiscard]] bool GetHandleInfo(FileHandle* handle, FileInfo* info);
/// FileStackOp::infoWanted of GetHandleSize: the caller reads the size
/// alone, and a layer may leave the other fields as they were (the Windows
/// system layer asks for the rest by path, which under Wine opens and closes
/// the file once more).
constexpr uint32_t kInfoWantedSize = 1;
/// The size of the open file; false (and 0) when it cannot be read.
[[nodiscard]] bool GetHandleSize(FileHandle* handle, uint64_t* size);
/// True with the path's information when the path exists.
[[nodiscard]] bool GetPathInfo(const char* path, FileInfo* info);
[[nodiscard]] bool SetModificationTime(FileHandle* handle, Time::Timestamp time);
/// Attributes of a normal file (clears read-only).
[[nodiscard]] bool ResetAttributes(const char* path);
/// Sets the read-only attribute or clears it (SetFileInfo, mask 4).
[[nodiscard]] bool SetAttributes(const char* path, uint32_t attributes);

/// kPathMissing, kPathFile or kPathDirectory; 0 for a null path or a failed call.
int32_t GetPathKind(const char* path);
int32_t GetPathKindOnStack(const FileStack& stack, const char* path);
bool IsExistingFile(const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);
bool IsReadOnly(const char* path);
bool IsAbsolutePath(const char* path);
/// Length of the path's root; 0 for a relative path or a failure.
int32_t GetRootLength(const char* path);
/// The absolute form (with slashes) into out; false (code 8) when it does not fit.
[[nodiscard]] bool MakeAbsolutePath(const char* path, char* out, uint32_t outSize = kPathBufferSize);
/// The working folder into out (set to "" first); false (code 8) when it does not fit.
[[nodiscard]] bool GetWorkingDirectory(char* out, uint32_t outSize = kPathBufferSize);
[[nodiscard]] bool SetWorkingDirectory(const char* path);
/// Free bytes available to the caller on the volume holding the path; 0 on failure.
uint64_t GetFreeSpace(const char* path);
/// True only when the call succeeds and the volume supports sparse files.
bool VolumeSupportsSparse(const char* path);
[[nodiscard]] bool MakeSparse(FileHandle* handle, bool zeroWholeFile);
[[nodiscard]] bool ZeroRange(FileHandle* handle, int64_t start, int64_t length);

[[nodiscard]] bool CreateDirectory(const char* path, bool recursive);
[[nodiscard]] bool CreateDirectoryEx(const char* path, bool recursive, bool openPermissions);
/// True when the folder part of the path exists as a folder afterwards (or
/// the path has none); missing parents are created.
[[nodiscard]] bool CreateParentDirectory(const char* path);
/// An empty file at `path`: made, or emptied where a file stands, as an Open
/// with kOpenRead | kOpenWrite | kOpenShareRead | kOpenCreateAlways and its
/// Close make it, and failing as they fail (a folder or a missing parent at
/// the path), the reason in the thread's error context. Where the system
/// layer is the default stack's top, a new file is made without a handle (no
/// descriptor to open and close); any other stack sees the Open and the
/// Close. False with the file in place when only the Close failed.
[[nodiscard]] bool CreateEmptyFile(const char* path);
/// CreateEmptyFile for a file a fill opens next (read and write, shared for
/// reading): the layer may keep the new file's handle for that open, and
/// closes it before anything else could meet it. The same file either way.
[[nodiscard]] bool CreateEmptyFileForFill(const char* path);
/// Removes an empty folder.
[[nodiscard]] bool RemoveDirectory(const char* path);
[[nodiscard]] bool Delete(const char* path);
/// Fails when something exists at the destination.
[[nodiscard]] bool Move(const char* from, const char* to);
[[nodiscard]] bool Copy(const char* from, const char* to, bool overwrite);

/// Calls the callback once per entry of the folder (never for "." and "..");
/// false when the folder cannot be read or the callback stopped the walk.
[[nodiscard]] bool ProcessDirFast(const char* folder, void* user, WalkCallback callback,
                                  uint32_t includeFlag = 0);
[[nodiscard]] bool ProcessDirFastOnStack(const FileStack& stack, const char* folder, void* user,
                                         WalkCallback callback, uint32_t includeFlag = 0);
/// Like ProcessDirFast, but each sub-folder is passed after the folder was read.
[[nodiscard]] bool ProcessDirFoldersLast(const char* folder, void* user, WalkCallback callback,
                                         uint32_t includeFlag = 0);
/// True when the path is a folder and every entry in it was deleted. Links
/// (and junctions) inside are removed themselves, never followed.
[[nodiscard]] bool DeleteDirectoryContents(const char* folder, bool resetAttributes);
/// DeleteDirectoryContents, then the folder itself.
[[nodiscard]] bool RemoveDirectoryTree(const char* folder, bool resetAttributes = false);
/// The chunked copy behind a system layer's Copy slot, through the default
/// stack. A failed copy leaves no new target and keeps an old one.
[[nodiscard]] bool CopyChunked(const char* from, const char* to, bool overwrite);
/// How CopyWith moves a copy's data: `size` bytes (the source's size when the
/// copy began) from `source` to `target`, both just opened by the copy (at
/// offset 0, the target empty). False with the reason in the thread's error
/// context when the data could not be moved; the copy then deletes its target.
typedef bool (*CopyDataBody)(FileHandle* source, FileHandle* target, uint64_t size);
/// CopyChunked with the data moved by `body` (null: CopyDataChunked from 0);
/// the opens, the temporary name, the replacement of an old target, the
/// clean-up and the codes stay those of CopyChunked. For a system layer that
/// has a faster way to move the bytes than chunks through the stack.
[[nodiscard]] bool CopyWith(const char* from, const char* to, bool overwrite, CopyDataBody body);
/// The chunked data move: ReadAt and WriteAt of at most 10 MiB at a time, at
/// the same offsets, from `offset` up to `size`, through the default stack. A
/// source that ends early fails with code 5.
[[nodiscard]] bool CopyDataChunked(FileHandle* source, FileHandle* target, uint64_t offset,
                                   uint64_t size);
/// True when a system layer of kind `system` must copy in chunks through the
/// default stack (CopyChunked) rather than by a way of its own (CopyWith): a
/// layer above it on the default stack handles one of the calls that a
/// chunked copy makes (Open, Close, GetFileInfo, ReadAt, WriteAt, GetPathKind,
/// Move, Delete) and so must see them, or the default stack holds no layer of
/// that kind. Layers whose slots for those calls are all empty do not count.
bool CopyNeedsChunks(const FileStackOps* system);
/// Wildcards "*" and "?", backslash escapes, ASCII case ignored.
bool MatchWildcard(const char* name, const char* pattern);

/// The running program's full path (UTF-8); false when it does not fit.
[[nodiscard]] bool GetExecutablePath(char* buffer, uint32_t size);

// ---- Preallocation -----------------------------------------------------------

[[nodiscard]] bool PreallocateFast(FileHandle* handle, PreallocateRequest* request);
[[nodiscard]] bool PreallocateFastByPath(const char* path, uint32_t flags, PreallocateRequest* request);
[[nodiscard]] bool PreallocateSlow(FileHandle* handle, PreallocateRequest* request);
[[nodiscard]] bool PreallocateSlowByPath(const char* path, uint32_t flags, PreallocateRequest* request);
[[nodiscard]] bool Preallocate(FileHandle* handle, PreallocateRequest* request);
[[nodiscard]] bool PreallocateByPath(const char* path, uint32_t flags, PreallocateRequest* request);
/// Writes `size` bytes into the existing empty file at `path` from its
/// start, straight through the system layer, on the calling thread: a
/// pipeline's one writer can then take the file as written instead of
/// copying (and allocating) every byte itself. An offer: false where it
/// cannot be done this way (a layer above the system layer of the default
/// stack, below the streaming layer, which must see the file's calls:
/// nothing is written then) or when a call failed (the file may hold part
/// of the bytes; the writer writes them all).
/// `flush`: the bytes are also made durable, as Flush makes them, before the
/// file is closed; a flush that fails is a failed fill.
[[nodiscard]] bool FillEmptyFile(const char* path, const void* bytes, uint64_t size, bool flush = false);
/// For a system layer's Open slot: when the record asks for preallocation
/// (flags 0x2000/0x4000 and a request), preallocates the path and turns the
/// record's flags into those of an open that keeps the preallocated file
/// (without truncation or create-new). False when the open must fail (status
/// 1 or 5 afterwards).
[[nodiscard]] bool PrepareOpenPreallocation(FileStackOp* op);

}  // namespace File
}  // namespace Tessaril
