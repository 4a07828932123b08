// The archive library's I/O stack: every byte the library reads or writes
// goes through an IOUnit, the state of one open stream (an archive's storage
// file, a file inside an archive, a plain disk file, a memory buffer).
//
// A unit's operations run down a stack of stateless layers. A layer is a
// table of up to eleven operations (KvxstackOpCode order); each does its part
// and passes the request to the next layer below that implements the same
// operation. The layers of a stream are chosen by a bit mask when it is
// opened; System_Kavex::IOStackManager builds one stack per distinct mask on
// first use and every unit opened with that mask shares it. All per-stream
// state hangs off the IOUnit (one pointer per layer that needs any).
//
// Callers outside the library hold an HZFile*: a one-word heap box that holds
// one counted reference to a unit. A null box, or a box holding null, stands
// for no file; the HZFile calls below say what each does then.
//
// Layers built here (ZFileIOLayers.cpp): disk file, memory, base offset,
// checksum, unbuffered and lock; the cipher (ZFileCipherLayer.cpp), bitmap
// and cache (ZFileCacheLayers.cpp) layers are known to the stack manager too.
// Other modules add theirs (archive file, delta, patch source, MD5) by registering a table
// with IOStackManager::SetLayerTable before the first stack that needs it;
// a mask bit whose layer has no table pushes nothing.
//
// Bodies: core/Source/Packages/Kavex/ZFileIOStack.cpp (stack manager,
// dispatch, IOUnit, HZFile), ZFileIOLayers.cpp (layers), ZFileIOOpen.cpp
// (stream openers).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileHandles.h"

namespace Tessaril {
namespace File {
struct FileHandle;
}  // namespace File
namespace Lock {
struct Mutex;
}  // namespace Lock
namespace Kavex {
class KvxErrorHandler;
}  // namespace Kavex
}  // namespace Tessaril

namespace System_Kavex {
class IOHandler;
class IOStackManager;
}  // namespace System_Kavex

struct IOUnit;
struct KvxstackOp;
struct KvxstackLayer;
class HZFile;

// ---------------------------------------------------------------------------
// Layer bits and operations

/// Bits of a layer mask; each selects one layer (kKvxstackNoBaseOffset
/// removes one). Exactly one bottom is pushed: archive file, else memory,
/// else disk file, else none (the null layer answers).
enum : uint32_t {
  kKvxstackFile = 0x1,          // Kvxstack_File: a disk file through the base file layer
  kKvxstackArchiveFile = 0x2,   // Kvxstack_ArchiveFile: a file inside an archive
  kKvxstackMemory = 0x4,        // Kvxstack_Memory: a growable memory buffer
  kKvxstackChecksum = 0x8,      // Kvxstack_Checksum: CRC32 and MD5 of the whole file
  kKvxstackLock = 0x10,         // Kvxstack_Lock: serialises a unit's operations (always the top)
  kKvxstackCipher = 0x20,       // Kvxstack_Cipher
  kKvxstackUnbuffered = 0x40,   // Kvxstack_Unbuffered: sector-aligned transfers
  kKvxstackSeparate = 0x80,     // selects no layer; keys a stack of its own
  kKvxstackCache = 0x100,       // Kvxstack_Bitmap, then Kvxstack_Cache above it
  kKvxstackPatchSource = 0x200, // Kvxstack_PatchSource
  kKvxstackDelta = 0x400,       // Kvxstack_Delta
  kKvxstackMD5 = 0x4000,        // Kvxstack_MD5
  kKvxstackNoBaseOffset = 0x8000,  // no Kvxstack_BaseOffset (the flag that layer contributes)
};

/// Operation codes: the slot a request runs in every layer record.
enum KvxstackOpCode : int32_t {
  kKvxstackOpen = 0,
  kKvxstackClose = 1,
  kKvxstackRead = 2,
  kKvxstackWrite = 3,
  kKvxstackFlush = 4,
  kKvxstackGetSize = 5,
  kKvxstackSetSize = 6,
  kKvxstackPreallocate = 7,
  kKvxstackReopen = 8,
  kKvxstackDiscard = 9,
  kKvxstackGetPhysicalSpan = 10,
  kKvxstackOpCount = 11,
};

/// One operation of a layer: called with the record it sits in and the
/// request. A body that passes the request on calls KvxstackPassDown.
typedef bool (*KvxstackFunction)(const KvxstackLayer* layer, KvxstackOp* op);

/// A layer's table: its flag bit and the operations it implements (null for
/// the ones it leaves to the layers below).
struct KvxstackLayerTable {
  uint32_t flags;                                // the layer's bit (0x8000 for the base offset)
  KvxstackFunction operations[kKvxstackOpCount]; // slot order
};

/// One record of a built stack. The records are written while the stack is
/// built and read-only afterwards; any number of threads use them at once.
struct KvxstackLayer {
  uint32_t flags;                                // this layer's bit ORed with those of every record below
  KvxstackLayer* lower;                          // the record below; null for the bottom record
  KvxstackFunction operations[kKvxstackOpCount]; // slot order; each call runs in the record holding it
};

/// One request, built zeroed on the caller's stack (KvxstackOp op{}).
struct KvxstackOp {
  int32_t code;                       // KvxstackOpCode
  IOUnit* unit;                       // the stream
  const char* name;                   // Open: disk path, name in an archive, or null
  const char* alternateName;          // Open of a disk file: used instead of name when set
  uint32_t openFlags;                 // Open: meaning per bottom layer
  const void* key;                    // Open of the cipher layer: the key, or null
  int32_t keyLength;                  // its length in bytes; 0 or less: the layer does not encipher
  const ZFileBlockRecord* blockEntry; // Open: the block record an archive-file open copies, or null
  int32_t blockIndex;                 // Open: index of blockEntry in the block table, -1 for none
  void* buffer;                       // Read/Write: the data; memory Open: a KvxMemoryBuffer; MD5 Open: the verified unit
  int64_t offset;                     // Read/Write position; GetSize result; SetSize/Preallocate size; span offset
  uint32_t count;                     // Read/Write count in, count done out; span length; MD5 Open: chunk size
  uint8_t fetch;                      // GetPhysicalSpan: also make the range present locally
};

/// Sends the request down from the record below `layer`, in the same slot;
/// false when `layer` is the bottom record.
[[nodiscard]] bool KvxstackPassDown(const KvxstackLayer* layer, KvxstackOp* op);
/// Sends the request from the top of op->unit's stack; false without a unit
/// or stack.
[[nodiscard]] bool KvxstackDispatch(KvxstackOp* op);

// ---------------------------------------------------------------------------
// Layer tables

/// Identity of a layer in the build order of a stack (bottom first).
enum KvxstackLayerId : int32_t {
  kKvxstackLayerArchiveFile = 0,
  kKvxstackLayerMemory,
  kKvxstackLayerFile,
  kKvxstackLayerBaseOffset,
  kKvxstackLayerDelta,
  kKvxstackLayerChecksum,
  kKvxstackLayerUnbuffered,
  kKvxstackLayerCipher,
  kKvxstackLayerBitmap,
  kKvxstackLayerCache,
  kKvxstackLayerPatchSource,
  kKvxstackLayerMD5,
  kKvxstackLayerLock,
  kKvxstackLayerCount,
};

/// The null layer: flags 0, every operation false except GetPhysicalSpan
/// (true, range unchanged). Every stack starts from it.
const KvxstackLayerTable& ZFileNullLayerTable();
/// The layers of this module.
const KvxstackLayerTable& ZFileFileLayerTable();
const KvxstackLayerTable& ZFileMemoryLayerTable();
const KvxstackLayerTable& ZFileBaseOffsetLayerTable();
const KvxstackLayerTable& ZFileChecksumLayerTable();
const KvxstackLayerTable& ZFileUnbufferedLayerTable();
const KvxstackLayerTable& ZFileLockLayerTable();
/// Kvxstack_Cipher (ZFileCipherLayer.cpp), Kvxstack_Bitmap and
/// Kvxstack_Cache (ZFileCacheLayers.cpp).
const KvxstackLayerTable& ZFileCipherLayerTable();
const KvxstackLayerTable& ZFileBitmapLayerTable();
const KvxstackLayerTable& ZFileCacheLayerTable();
/// Kvxstack_ArchiveFile, defined by the archive-file module, which registers
/// it (SetLayerTable with kKvxstackLayerArchiveFile) before its first open.
const KvxstackLayerTable& ZFileArchiveFileLayerTable();

// ---------------------------------------------------------------------------
// Memory streams

/// The buffer record of a memory stream: given by the caller of
/// ZFileOpenMemoryIOUnit, or made by the memory layer. The layer never frees
/// or moves a caller's bytes; when a write or SetSize grows the stream it
/// points the record at a new block of Tessaril::Memory (the old bytes
/// copied), which the caller frees with Tessaril::Memory::Free after the
/// stream is closed. Blocks the layer made and replaced itself it frees.
/// A stream opened without a record starts empty and frees its bytes at Close.
struct KvxMemoryBuffer {
  uint32_t size;   // bytes in the stream
  uint8_t* bytes;  // the stream's bytes; may be null when size is 0
};

// ---------------------------------------------------------------------------
// Units

/// Calls from the archive-file and MD5 layers into a unit's I/O handler.
typedef bool (*IOUnitReadEntry)(System_Kavex::IOHandler* handler, void* buffer, int64_t position,
                                uint32_t* count);
typedef bool (*IOUnitWriteEntry)(System_Kavex::IOHandler* handler, const void* buffer, int64_t position,
                                 uint32_t count);

/// One open stream. Made by an opener with ZFileAllocateIOUnit (archive files
/// get one block that also holds their name, sector table, handler and
/// policy); freed as one block by the last Release.
struct IOUnit {
  ZFileBlockRecord entry;        // archive file: copy of its block record; other streams: sizes = stream size
  int32_t blockIndex;            // -1 none; -2 an entry that must not be written back
  int64_t position;              // the stream's current position
  Tessaril::File::FileHandle* file;  // disk stream: the open file
  char* name;                    // a copy of the name, owned by the stream
  void* checksumState;           // owned by Kvxstack_Checksum
  Tessaril::Lock::Mutex* lock;   // owned by Kvxstack_Lock
  System_Kavex::IOHandler* handler;                // archive file: its I/O handler
  Tessaril::Kavex::KvxErrorHandler* errorPolicy;  // archive file: its error policy
  IOUnitReadEntry readEntry;     // archive-file and MD5 layers: read through the handler
  IOUnitWriteEntry writeEntry;   // archive-file and MD5 layers: write through the handler
  const KvxstackLayer* layers;   // top record of the unit's stack (owned by the stack manager)
  ZFileArchive* archive;         // the archive the stream belongs to; one archive reference while set
  HZArchive owner;               // the archive through which the caller found the file; 0 none
  std::atomic<int32_t> referenceCount;  // 0 when made; the last Release closes and frees
  void* memoryState;             // owned by Kvxstack_Memory
  void* unbufferedState;         // owned by Kvxstack_Unbuffered
  void* cacheState;              // owned by Kvxstack_Cache
  void* bitmapState;             // owned by Kvxstack_Bitmap
  void* deltaState;              // owned by Kvxstack_Delta
  void* md5State;                // owned by Kvxstack_MD5
  void* cipherState;             // owned by Kvxstack_Cipher
  int64_t baseOffset;            // added to every position by Kvxstack_BaseOffset
  uint8_t repairAttempted;       // set by HZFile::TryRepair
  uint8_t repairAllowed;         // 1 when made; cleared when a repair cannot help

  /// Atomic increment of the reference count.
  void AddRef();
  /// Atomic decrement; the last one sends Close down the stack (when there is
  /// one) and frees the unit. Close's result: true unless this was the last
  /// reference and Close failed.
  [[nodiscard]] bool Release();
  /// Sends Reopen down the stack (the disk layer opens its path again).
  [[nodiscard]] bool Reopen();
  int32_t GetReferenceCount() const { return referenceCount.load(std::memory_order_acquire); }
};

/// A zeroed block of `size` bytes (at least sizeof(IOUnit)) from the tagged
/// allocator with an IOUnit at its start: block index -1, base offset 0,
/// count 0, repair allowed. Null when no memory is left.
IOUnit* ZFileAllocateIOUnit(size_t size = sizeof(IOUnit));
/// Frees a unit's block without sending Close (a unit whose Open failed).
void ZFileFreeIOUnit(IOUnit* unit);
/// The common frame of the openers: takes the stack of `mask` into the unit
/// and sends `open` (its code and unit are set here). On failure the unit is
/// freed (no Close) and false returned.
[[nodiscard]] bool ZFileOpenIOUnitOnStack(IOUnit* unit, uint32_t mask, KvxstackOp* open);
/// A new box holding one reference to the unit; null when no memory is left
/// (the unit is then left as it was).
HZFile* ZFileWrapIOUnit(IOUnit* unit);
/// Drops the unit's archive reference (and the owner archive's when it
/// differs) and clears both; the unit keeps its handler and source, so that
/// an open file no longer holds its archive open.
void ZFileClearArchiveOfIOUnit(IOUnit* unit);

// ---------------------------------------------------------------------------
// Archive services the layers need, provided by the archive object's module

/// Set once by the module that owns the full archive object; until then the
/// calls fall back as stated per field.
struct ZFileArchiveIOHooks {
  /// The archive's checksum flags (1 CRC32, 4 MD5); without a hook both.
  uint32_t (*getChecksumFlags)(ZFileArchive* archive);
  /// Stores a block record at an index of the archive's block table; without
  /// a hook nothing is stored (true).
  bool (*storeBlockEntry)(ZFileArchive* archive, int32_t blockIndex, const ZFileBlockRecord& entry);
  /// Starts the archive's modification before an entry changes; without a
  /// hook false (the archive cannot be changed).
  bool (*beginModification)(ZFileArchive* archive);
  /// The archive's storage stream; without a hook null.
  HZFile* (*getStorage)(ZFileArchive* archive);
};
/// Installs the hooks (copied); null restores the fallbacks.
/// Whether the file's stack has the base-offset layer (positions given to it
/// are then relative to the unit's base offset); false without a unit.
bool ZFileHasBaseOffsetLayer(const HZFile* file);

void ZFileSetArchiveIOHooks(const ZFileArchiveIOHooks* hooks);
const ZFileArchiveIOHooks& ZFileGetArchiveIOHooks();

// ---------------------------------------------------------------------------
// HZFile

/// The box behind an HZFile*: one counted reference to a unit, or null.
/// Every call takes the box pointer and accepts null.
class HZFile {
 public:
  IOUnit* unit;  // the held reference; null for no file

  /// Sends Read; on success *done (when given) := the count read. False
  /// without a unit or stack.
  [[nodiscard]] static bool Read(HZFile* file, void* buffer, int64_t offset, uint32_t count,
                                 uint32_t* done = nullptr);
  /// Sends Write; false without a unit or stack.
  [[nodiscard]] static bool Write(HZFile* file, const void* buffer, int64_t offset, uint32_t count);
  /// Sends Flush; true without a unit, false without a stack.
  [[nodiscard]] static bool Flush(HZFile* file);
  /// Sends Discard when there is a unit and a stack.
  static void Discard(HZFile* file);
  /// Sends GetSize; -1 without a unit or when it fails.
  static int64_t GetSize(HZFile* file);
  /// The low 32 bits of GetSize; 0xFFFFFFFF without a unit or when it fails.
  static uint32_t GetSize32(HZFile* file);
  /// Sends SetSize; true without a unit, false without a stack.
  [[nodiscard]] static bool SetSize(HZFile* file, int64_t size);
  /// Sends GetPhysicalSpan and copies both values back on success; false
  /// without a unit or stack.
  [[nodiscard]] static bool GetPhysicalSpan(HZFile* file, int64_t* offset, uint32_t* length, bool fetch);
  /// Makes `source`'s unit the source stream of the unit's I/O handler
  /// (referenced; the old source released) and sets the handler's data
  /// offset; false without a unit or handler. Defined with the I/O handlers.
  [[nodiscard]] static bool SetSource(HZFile* file, HZFile* source, int64_t dataOffset);
  /// Makes `file` hold `source`'s unit with one more reference; a unit it
  /// held before is released first.
  static void Assign(HZFile* file, HZFile* source);
  /// Releases the box's unit and clears the box; Close's result when that
  /// was the last reference, else true.
  [[nodiscard]] static bool Reset(HZFile* file);
  /// Releases the unit and frees the box; Close's result when that was the
  /// last reference, else true (also for a null box).
  [[nodiscard]] static bool Release(HZFile* file);

  /// The unit's name; "" without a unit.
  static const char* GetName(HZFile* file);
  static const char* GetNameForWrapper(HZFile* file);
  /// The handle of the archive that holds the file; 0 without a unit or archive.
  static HZArchive GetOwnerArchive(HZFile* file);
  /// The owner handle when not 0, else the archive's handle, else 0.
  static HZArchive GetOwnerHandle(HZFile* file);
  static void SetOwnerHandle(HZFile* file, HZArchive owner);
  /// Fields of the unit's block entry copy.
  static int64_t GetFileCompressedSize(HZFile* file);  // -1 without a unit
  static int64_t GetFileOffset(HZFile* file);          // 0 without a unit
  static uint32_t GetFileFlags(HZFile* file);          // 0 without a unit
  static uint32_t GetFileCRC32(HZFile* file);          // 0 without a unit
  static const uint8_t* GetFileMD5(HZFile* file);      // 16 zero bytes without a unit
  static uint8_t GetDeltaFlag(HZFile* file);           // 0 without a unit
  /// The unit's position; -1 without a unit. SetPosition returns the new one.
  static int64_t GetPosition(HZFile* file);
  static int64_t SetPosition(HZFile* file, int64_t position);
  /// Starts the archive's modification, stores the time in the entry copy
  /// and writes it back at the unit's block index; false without a unit or
  /// archive, or when either step fails.
  [[nodiscard]] static bool SetFileTime(HZFile* file, uint64_t fileTime);
  /// After a failed read: whether a retry may succeed. Defined with the
  /// archive-file layer.
  [[nodiscard]] static bool TryRepair(HZFile* file);
  [[nodiscard]] static bool RepairRange(HZFile* file);
  [[nodiscard]] static bool PurgeFromCache(HZFile* file);
  /// The unit's disk file; null when it has none.
  static Tessaril::File::FileHandle* GetFileHandle(HZFile* file);
  /// The unit's disk file, else that of its archive's storage stream.
  static Tessaril::File::FileHandle* GetArchiveFileHandle(HZFile* file);
};

// ---------------------------------------------------------------------------
// Stack manager

namespace System_Kavex {

/// Builds and keeps one stack per mask for the life of the process. Nodes are
/// only appended (atomic links, release/acquire) and each is complete before
/// it is linked, so lookups take no lock; the lock guards appending only.
class IOStackManager {
 public:
  /// The top record of the stack for exactly `mask`. Stacks are built lazily
  /// and then shared: a mask costs nothing until a file asks for it. Null
  /// when no memory is left.
  static const KvxstackLayer* GetStack(uint32_t mask);
  /// Pushes every layer of `mask` on `top` (a copy of the null layer), in
  /// build order; false when a record could not be allocated.
  [[nodiscard]] static bool BuildStack(KvxstackLayer* top, uint32_t mask);
  /// Pushes `table` on the stack whose top record is `top` (the record stays
  /// the top; the old top moves to a new record below it) and moves every
  /// operation `table` leaves empty up one record, so that each pass-on
  /// reaches the next implementer below. False when no memory is left.
  [[nodiscard]] static bool PushLayer(KvxstackLayer* top, const KvxstackLayerTable& table);

  /// Registers the table of a layer; stacks built afterwards use it (those
  /// already built keep what they had). Null unregisters.
  static void SetLayerTable(KvxstackLayerId layer, const KvxstackLayerTable* table);
  /// The registered table, or this module's own for its layers; null when
  /// the layer has none.
  static const KvxstackLayerTable* GetLayerTable(KvxstackLayerId layer);

  /// Builds the manager record and registers "System_Kavex::IOStackManager".
  static void Initialize();
  /// Frees every node with its records, drops the manager's use of
  /// "Tessaril::Memory" and frees the manager record. No unit may be used
  /// afterwards.
  static void Destroy();
  /// The service's shutdown callback: Destroy.
  static void Shutdown();
  /// Nodes built for `mask` (diagnostics and tests).
  static uint32_t CountNodes(uint32_t mask);
};

}  // namespace System_Kavex

// ---------------------------------------------------------------------------
// Stream openers: the new file through the last argument, null on failure

/// Open flags of ZFileOpenDiskIOUnit.
enum : uint32_t {
  kZFileDiskReplace = 0x1,  // create, replacing an existing file (else fail when it exists)
  kZFileDiskLock = 0x20,    // add the lock layer
};

/// Open flags of ZFileOpenPathIOUnit.
enum : uint32_t {
  kZFilePathWrite = 0x4,         // read and write (created when missing, positioned at the end)
  kZFilePathLock = 0x20,         // add the lock layer
  kZFilePathUnbuffered = 0x40,   // system buffering off, unbuffered layer
  kZFilePathCache = 0x80,        // bitmap and cache layers
  kZFilePathExisting = 0x100,    // with kZFilePathWrite: the file must exist; position 0
  kZFilePathShareWrite = 0x8000, // others may write
};

/// A memory stream (mask 0x4) over `buffer`, or over a record of its own
/// when `buffer` is null.
[[nodiscard]] bool ZFileOpenMemoryIOUnit(KvxMemoryBuffer* buffer, HZFile** file);
/// The `count` bytes at `offset` of a stream that is a memory stream and
/// nothing else (no layer above that would change or check them), in place,
/// for a reader that would only copy them out; null for any other stream or
/// a range it does not hold. Valid until the stream is written or closed.
const uint8_t* ZFileViewMemoryIOUnit(HZFile* file, int64_t offset, uint32_t count);
/// Where the stored bytes of a file inside an archive lie as they are in a
/// disk file: the storage's open file and the position of the file's first
/// stored byte in it. Only when every read of them goes straight to that
/// file: its storage stack holds the disk file, base offset and lock layers
/// and a cipher layer without a key, nothing else (no cache, unbuffered or
/// MD5 layer, not streamed), and the file's handler reads from the storage
/// itself (no memory source). False otherwise, and for a file of no archive.
[[nodiscard]] bool ZFileGetStoredBytesLocation(HZFile* file, Tessaril::File::FileHandle** storage,
                                               int64_t* offset);
/// A new disk file (mask 0x1, 0x11 with kZFileDiskLock).
[[nodiscard]] bool ZFileOpenDiskIOUnit(const char* path, uint32_t flags, HZFile** file);
/// An existing disk file, or one opened for writing with kZFilePathWrite;
/// `alternatePath`, when not null, is opened instead of `path`.
[[nodiscard]] bool ZFileOpenPathIOUnit(const char* path, uint32_t flags, const char* alternatePath,
                                       HZFile** file);
/// An archive's storage file: `flags` are the file layer's open flags
/// (Tessaril::File::kOpen*; the engine passes read, share read and write,
/// must exist), on the stack of the disk file, base offset, lock and cipher
/// layers, plus the unbuffered layer when flags have kOpenUnbuffered. With a
/// key (16 or 32 bytes) everything written is enciphered with Salsa20 at its
/// stream position and everything read deciphered; keyLength 0 passes the
/// bytes unchanged. False, with *file null and nothing left open, on any
/// failure (a key Salsa20 refuses: thread error code 4).
[[nodiscard]] bool ZFileOpenIOUnit(const char* path, uint32_t flags, const void* key, int32_t keyLength,
                                   HZFile** file);
