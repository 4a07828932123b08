// FileStack_Streaming: the file-stack layer of streamed files.
#include "Tessaril/Storage/FileStackStreaming.h"

#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "Tessaril/Lock.h"
#include "Tessaril/Memory.h"
#include "Tessaril/Storage/StorageUnit.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace Streaming {

namespace {

using File::FileHandle;
using File::FileStack;
using File::FileStackOp;

constexpr int32_t kLayerFacility = 20;
// Capacity, in units of each kind, of the two conversion buffers in ProcessDirFastBody; a
// converted name with its terminator has to fit, and a longer one reaches the callback cut short.
constexpr size_t kNameBuffer = 1024;

// The streaming record behind a streamed handle. Its first word is the unit
// while one is bound: the system layers then leave the cached size alone.
struct StreamRecord {
  Storage::StorageUnit* unit;  // one reference while set
  const void* tag;             // kRecordTag: tells this layer's handles from others
  int32_t fileId;
  int32_t openCount;
  File::FileInfo before;       // the handle's information before the open filled it
};

// One block: the handle record, the streaming record, the path.
struct StreamedHandle {
  // Must stay the first member: FreeStreamedHandle turns the FileHandle pointer back into the
  // whole block with a cast.
  FileHandle handle;
  StreamRecord record;
};

// Compared by address, not by text, so another string with the same letters does not pass for this
// tag.
const char kRecordTag[] = "streamed";

// Borrowed, not owned: nothing here deletes the catalog, so whoever sets it keeps it alive while
// handles are in use. Each slot loads it once and works with that one value.
std::atomic<IStreamingCatalog*> g_catalog{nullptr};
std::atomic<bool> g_writesAllowed{false};
std::atomic<bool> g_markOnly{false};

struct HandleTable {
  std::map<int32_t, FileHandle*> handles;
};

Lock::Mutex& TableMutex() {
  static Lock::Mutex* mutex = [] {
    Lock::Mutex* made = new Lock::Mutex;  // lives to the end, past every static destructor
    Lock::InitMutex(made);
    return made;
  }();
  return *mutex;
}

HandleTable* g_table = nullptr;  // under TableMutex

// The caller holds TableMutex. The table is made on first use, and made anew if a file is opened
// after DestroyHandleTable.
HandleTable& Table() {
  if (!g_table) g_table = new HandleTable;
  return *g_table;
}

// Gives the streaming record of a handle this layer made, or null. The system handle is tested
// before the tag, because the extension of an ordinary handle need not point to a StreamRecord and
// its tag must not be read.
StreamRecord* RecordOf(const FileHandle* handle) {
  if (!handle || !handle->extension) return nullptr;
  StreamRecord* record = static_cast<StreamRecord*>(handle->extension);
  return handle->osHandle == File::kInvalidOsHandle && record->tag == kRecordTag ? record : nullptr;
}

bool Streamed(const FileHandle* handle) {
  const StreamRecord* record = RecordOf(handle);
  return record && record->unit;
}

bool Invalid() {
  SetLastErrorCode(File::kErrorInvalid);
  return false;
}

bool Down(FileStack* stack, FileStackOp* op) { return FileStack::DispatchBelow(stack, op); }

// Lays the handle, its record and a copy of the path into one zero-filled block, so that a single
// free ends all three and handle.path lives exactly as long as the handle. Null when the path is
// too long or memory runs out.
FileHandle* NewStreamedHandle(const char* path) {
  const size_t length = std::strlen(path);
  // Keeps the sum below, terminator included, within 32 bits: the longest path let through makes
  // it exactly UINT32_MAX.
  if (length >= UINT32_MAX - sizeof(StreamedHandle)) return nullptr;
  void* block = nullptr;
  if (!Memory::AllocateWithFlags(&block, uint32_t(sizeof(StreamedHandle) + length + 1), Memory::kZeroFill))
    return nullptr;
  StreamedHandle* made = new (block) StreamedHandle{};
  char* copy = reinterpret_cast<char*>(made + 1);
  std::memcpy(copy, path, length + 1);
  made->handle.osHandle = File::kInvalidOsHandle;  // never a descriptor: 0 would be standard input
  made->handle.path = copy;
  made->record.tag = kRecordTag;
  made->handle.extension = &made->record;
  return &made->handle;
}

// Accepts handles from NewStreamedHandle and no others. The record's unit reference is given back
// first; a handle whose open failed has no unit yet and skips that step.
void FreeStreamedHandle(FileHandle* handle) {
  StreamedHandle* block = reinterpret_cast<StreamedHandle*>(handle);
  if (block->record.unit) block->record.unit->Release();
  block->record.unit = nullptr;
  block->~StreamedHandle();
  Memory::Free(block);
}

// Binds the handle to the unit, giving the unit a partial copy first if it has none for this path,
// size and version. On failure the handle is left as it was, and OpenStreamed frees it. The caller
// holds TableMutex.
bool StreamingOpen(FileStack* stack, FileStackOp* op, const CatalogEntry& entry, int32_t fileId,
                   Storage::StorageUnit* unit, FileHandle* handle) {
  Storage::PartialFileBase* local = unit->GetLocalFile();
  if (!local || !local->Matches(op->path, entry.size, entry.version)) {
    FileStack below;
    // The copy is opened through the layers under the top one, so that opening it does not come
    // back into this layer for the same path.
    below.AssignBelow(stack->GetTop());
    Storage::PartialFileOptions options;
    Storage::InitPartialFileOptions(&options);
    if (op->preallocation) options.preallocation = *op->preallocation;
    Storage::PartialFileOptions* given = op->preallocation ? &options : nullptr;
    Storage::PartialFileBase* copy =
        (entry.flags & kCatalogSplitLayout)
            ? Storage::OpenSplitPartialFile(below, op->path, entry.size, entry.version, given)
            : Storage::OpenPartialFile(below, op->path, entry.size, entry.version, given);
    // The status goes back to the caller before the result is checked, so a failed preallocation
    // is reported as well.
    if (op->preallocation) op->preallocation->status = options.preallocation.status;
    if (!copy) {
      ReportError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file", kLayerFacility);
      return false;
    }
    unit->SetSize(entry.size);
    unit->SetLocalFile(copy);
    unit->ResetCacheSource();
    unit->SetRemoteSource(fileId, entry.size);
  }
  StreamRecord* record = RecordOf(handle);
  // The new reference is taken before the old one is dropped; if both are the same unit, its count
  // cannot touch zero in between.
  unit->AddReference();
  if (record->unit) record->unit->Release();
  record->unit = unit;
  record->fileId = fileId;
  // OpenStreamed raises this to 1 once the handle is in the table.
  record->openCount = 0;
  // Has to come before the information is cleared below.
  record->before = handle->info;
  handle->openFlags = op->flags;
  handle->info = File::FileInfo{};
  // Points at the handle's own copy of the path, since op->path belongs to the caller and may go
  // away after the open.
  handle->info.name = handle->path;
  handle->info.size = uint64_t(entry.size > 0 ? entry.size : 0);
  handle->info.attributes = File::kAttributeNormal;
  handle->info.kind = File::kPathFile;
  handle->info.isFile = 1;
  handle->infoValid = 1;
  return true;
}

// Keeps one shared handle per file id: a second open returns the first one's handle with its count
// raised, and its own flags are not applied. The table lock is held across the whole open, so two
// threads opening the same file cannot both build a handle.
bool OpenStreamed(FileStack* stack, FileStackOp* op, IStreamingCatalog* catalog, int32_t fileId,
                  const CatalogEntry& entry, FileHandle** out) {
  Lock::ScopedMutex hold(&TableMutex());
  HandleTable& table = Table();
  auto found = table.handles.find(fileId);
  if (found != table.handles.end()) {
    RecordOf(found->second)->openCount += 1;
    *out = found->second;
    return true;
  }
  Storage::StorageTracker* tracker = catalog->GetTracker();
  FileHandle* handle = tracker ? NewStreamedHandle(op->path) : nullptr;
  if (!handle) return false;
  // Covers the unit during the open; the record holds a reference of its own, so the handle does
  // not depend on this one.
  Storage::StorageUnitRef unit;
  unit.Adopt(tracker->AcquireUnit(fileId));
  if (!StreamingOpen(stack, op, entry, fileId, unit.Get(), handle)) {
    FreeStreamedHandle(handle);
    return false;
  }
  table.handles[fileId] = handle;
  RecordOf(handle)->openCount += 1;
  *out = handle;
  return true;
}

// ---- slots ------------------------------------------------------------------------------

bool OpenBody(FileStack* stack, FileStackOp* op) {
  IStreamingCatalog* catalog = g_catalog.load();
  CatalogEntry entry;
  if (!catalog || !op->path) return Down(stack, op);
  const int32_t fileId = catalog->GetPathId(op->path);
  if (!catalog->FindFile(fileId, &entry)) return Down(stack, op);
  FileHandle* handle = nullptr;
  // A file the catalog knows is not retried below when its open fails: the layers below might find
  // the incomplete copy and serve it as an ordinary file.
  if (!OpenStreamed(stack, op, catalog, fileId, entry, &handle)) return false;
  op->file = handle;
  return true;
}

// Lowers the shared handle's count and frees the handle at the last close. After two opens the
// count is 2: the first close leaves 1 and returns, the second takes the handle out of the table
// and frees it.
bool CloseBody(FileStack* stack, FileStackOp* op) {
  FileHandle* handle = op->file;
  StreamRecord* record = RecordOf(handle);
  if (!record) return Down(stack, op);
  if (record->unit) {
    Lock::ScopedMutex hold(&TableMutex());
    if (--record->openCount > 0) return true;  // other users keep it open
    HandleTable& table = Table();
    auto found = table.handles.find(record->fileId);
    // The id may by now belong to a different handle, so the entry goes only if it is this one.
    // Once it is out, no later open can find the handle, and it can be freed after the lock is
    // released.
    if (found != table.handles.end() && found->second == handle) table.handles.erase(found);
  }
  FreeStreamedHandle(handle);
  return true;
}

bool FlushBody(FileStack* stack, FileStackOp* op) {
  if (RecordOf(op->file)) return true;
  return Down(stack, op);  // ordinary handles are flushed below
}

bool ReadBody(FileStack* stack, FileStackOp* op) {
  if (RecordOf(op->file)) return Invalid();  // only positioned reads are served
  return Down(stack, op);
}

bool ReadAtBody(FileStack* stack, FileStackOp* op) {
  StreamRecord* record = RecordOf(op->file);
  if (!record || !record->unit) return Down(stack, op);
  // A reference for the length of the read, so that a close on another thread cannot end the unit
  // under it.
  Storage::StorageUnitRef unit(record->unit);
  op->writeMode = 0;
  if (op->offset >= unit->GetSize() && op->offset >= 0) {
    // The file layer's contract: a read at the end succeeds with no bytes.
    op->count = 0;
    SetLastErrorCode(File::kErrorEndOfFile);
    return true;
  }
  // Both steps together give the unsigned count: 0x80000000 first becomes -2147483648, fails the
  // test, and is then taken as 2147483648.
  int64_t count = int64_t(int32_t(op->count));
  if (count < 0) count = int64_t(op->count);
  const bool ok = unit->FetchData(op->offset, &count, op->buffer);
  // FetchData may have changed count, so the caller gets the number it left there, and 0 after a
  // failure.
  op->count = ok ? uint32_t(count) : 0;
  return ok;
}

// Writes go to the unit's local copy, and are refused unless they have been allowed. In mark-only
// mode the range is recorded as written while the buffer is left unread.
bool WriteAtBody(FileStack* stack, FileStackOp* op) {
  StreamRecord* record = RecordOf(op->file);
  if (!record || !record->unit) return Down(stack, op);
  if (!g_writesAllowed.load()) return Invalid();
  Storage::StorageUnitRef unit(record->unit);
  Storage::PartialFileBase* local = unit->GetLocalFile();
  if (!local) return Invalid();
  if (g_markOnly.load()) {
    local->MarkWritten(op->offset, op->count);
    return true;
  }
  return local->WriteRange(op->buffer, op->offset, op->count);
}

// Calls that only a system file answers fail on a streamed handle.
bool SystemHandleBody(FileStack* stack, FileStackOp* op) {
  if (RecordOf(op->file)) return Invalid();
  return Down(stack, op);
}

bool GetPathKindBody(FileStack* stack, FileStackOp* op) {
  if (!op->path) {
    if (op->info) op->info->kind = File::kPathMissing;
    return true;
  }
  IStreamingCatalog* catalog = g_catalog.load();
  CatalogEntry entry;
  if (!catalog || !catalog->FindFile(catalog->GetPathId(op->path), &entry)) return Down(stack, op);
  if (!op->info) op->info = &op->inlineInfo;
  // The catalog has no separate mark for folders here; an entry of size 0 stands for one.
  op->info->kind = entry.size != 0 ? File::kPathFile : File::kPathDirectory;
  return true;
}

// Answers by path or by handle. By path, the catalog's answer is laid down first and a successful
// call below may replace it; by handle, the size is refreshed from the catalog and the handle's
// own information is returned.
bool GetFileInfoBody(FileStack* stack, FileStackOp* op) {
  IStreamingCatalog* catalog = g_catalog.load();
  if (op->path) {
    CatalogEntry entry;
    if (!catalog || !catalog->FindFile(catalog->GetPathId(op->path), &entry)) return Down(stack, op);
    if (!op->info) op->info = &op->inlineInfo;
    File::FileInfo ours{};
    ours.size = uint64_t(entry.size > 0 ? entry.size : 0);
    ours.name = op->path;
    ours.isFile = 1;
    ours.kind = entry.size <= 0 ? File::kPathDirectory : File::kPathFile;
    ours.attributes = File::kAttributeNormal;
    *op->info = ours;
    // The call below may redirect op->info, so the caller's pointer is kept in order to restore
    // both it and the contents after a failure.
    File::FileInfo* info = op->info;
    // A file present below (its partial copy, say) answers for itself.
    if (!Down(stack, op)) {
      op->info = info;
      *info = ours;
    }
    return true;
  }
  FileHandle* handle = op->file;
  if (!handle) return true;
  StreamRecord* record = RecordOf(handle);
  if (!record) return Down(stack, op);
  CatalogEntry entry;
  if (catalog && catalog->FindFile(record->fileId, &entry)) handle->info.size = uint64_t(entry.size > 0 ? entry.size : 0);
  // Points into the handle, so the result is valid until the handle is freed.
  op->info = &handle->info;
  return true;
}

struct Listing {
  std::map<std::string, bool> names;  // sorted, with the folder flag
};

bool CollectName(const File::WalkEntry* entry) {
  static_cast<Listing*>(entry->user)->names.emplace(entry->name, entry->isFolder != 0);
  return true;
}

// Merges the listing from below with the catalog's names, then reports the result in byte order.
// The caller's callback is swapped for CollectName during the walk below and put back afterwards,
// so the caller sees nothing until the merge is complete.
bool ProcessDirFastBody(FileStack* stack, FileStackOp* op) {
  IStreamingCatalog* catalog = g_catalog.load();
  if (!catalog || !op->walkCallback) return Down(stack, op);
  Listing listing;
  void* user = op->walkUser;
  File::WalkCallback callback = op->walkCallback;
  op->walkUser = &listing;
  op->walkCallback = CollectName;
  const bool listed = Down(stack, op);
  op->walkUser = user;
  op->walkCallback = callback;
  std::vector<std::string> names;
  catalog->ListFiles(op->path, &names);
  // emplace keeps the entry already there, so a name also found below is reported once, with the
  // folder flag from below.
  for (const std::string& name : names) listing.names.emplace(name, false);
  names.clear();
  catalog->ListSubfolders(op->path, &names);
  for (const std::string& name : names)
    if (!name.empty()) listing.names.emplace(name.substr(0, name.size() - 1), true);
  // A folder that exists in the catalog alone is still a success; it fails only when the walk
  // below failed and no name turned up at all.
  if (!listed && listing.names.empty()) return false;
  for (const auto& name : listing.names) {
    // Through UTF-16 and back: invalid sequences become U+FFFD.
    String::WideChar wide[kNameBuffer];
    char text[kNameBuffer];
    (void)String::ConvertUTF8ToUTF16(wide, kNameBuffer, name.first.c_str(), ptrdiff_t(name.first.size()) + 1);
    wide[kNameBuffer - 1] = 0;
    (void)String::ConvertUTF16ToUTF8(text, kNameBuffer, wide, -1);
    text[kNameBuffer - 1] = '\0';
    File::WalkEntry entry{};
    entry.folder = op->path;
    entry.name = text;
    entry.user = user;
    entry.isFolder = name.second ? 1 : 0;
    // A callback that returns false ends the walk and makes it fail. The entry and its text live
    // on this stack frame, so a callback has to copy what it wants to keep.
    if (!callback(&entry)) return false;
  }
  return true;
}

bool DeleteBody(FileStack* stack, FileStackOp* op) {
  IStreamingCatalog* catalog = g_catalog.load();
  if (catalog && op->path && catalog->IsStreamedFile(op->path)) return true;  // the copy stays
  return Down(stack, op);
}

// Handles are freed before the table, because the table is what finds them; the layers below shut
// down last, since releasing units may still need them.
bool ShutdownBody(FileStack* stack, FileStackOp* op) {
  FileStack_Streaming::ReleaseAllHandles();
  FileStack_Streaming::DestroyHandleTable();
  return Down(stack, op);
}

File::FileStackOps MakeOps() {
  File::FileStackOps ops{};
  ops.slots[File::kSlotClose] = CloseBody;
  ops.slots[File::kSlotProcessDirFast] = ProcessDirFastBody;
  ops.slots[File::kSlotGetPathKind] = GetPathKindBody;
  ops.slots[File::kSlotFlush] = FlushBody;
  ops.slots[File::kSlotGetFileInfo] = GetFileInfoBody;
  ops.slots[File::kSlotGetPosition] = SystemHandleBody;
  ops.slots[File::kSlotOpen] = OpenBody;
  ops.slots[File::kSlotRead] = ReadBody;
  ops.slots[File::kSlotReadAt] = ReadAtBody;
  ops.slots[File::kSlotReopen] = SystemHandleBody;
  ops.slots[File::kSlotSetEndOfFile] = SystemHandleBody;
  ops.slots[File::kSlotSetFileInfo] = SystemHandleBody;
  ops.slots[File::kSlotSetPosition] = SystemHandleBody;
  ops.slots[File::kSlotMakeSparse] = SystemHandleBody;
  ops.slots[File::kSlotZeroRange] = SystemHandleBody;
  ops.slots[File::kSlotDelete] = DeleteBody;
  ops.slots[File::kSlotWrite] = SystemHandleBody;
  ops.slots[File::kSlotWriteAt] = WriteAtBody;
  ops.slots[File::kSlotShutdown] = ShutdownBody;
  return ops;
}

}  // namespace

IStreamingCatalog::~IStreamingCatalog() = default;

void SetStreamingCatalog(IStreamingCatalog* catalog) { g_catalog.store(catalog); }
IStreamingCatalog* GetStreamingCatalog() { return g_catalog.load(); }
void SetStreamedWritesAllowed(bool allowed) { g_writesAllowed.store(allowed); }
void SetMarkOnlyWrites(bool markOnly) { g_markOnly.store(markOnly); }

// The table is static because its address is registered and handed to layers. Registration runs
// once, at the first call.
const File::FileStackOps* FileStack_Streaming::GetOps() {
  static const File::FileStackOps ops = [] {
    File::FileStackOps made = MakeOps();
    return made;
  }();
  static const bool registered = (FileStack::SetStreamingLayerKind(&ops), true);
  (void)registered;
  return &ops;
}

File::FileStackLayer* FileStack_Streaming::CreateLayer() { return File::FileStackLayer::Create(GetOps()); }

bool FileStack_Streaming::IsStreamedHandle(const FileHandle* handle) { return Streamed(handle); }

// Adds no reference: a caller that keeps the unit beyond the handle's life must take its own.
Storage::StorageUnit* FileStack_Streaming::UnitOf(const FileHandle* handle) {
  const StreamRecord* record = RecordOf(handle);
  return record ? record->unit : nullptr;
}

// Shuts the catalog down, then frees the handles whatever their open counts, so pointers callers
// still hold are dead afterwards. The catalog goes first and outside the table lock.
void FileStack_Streaming::ReleaseAllHandles() {
  if (IStreamingCatalog* catalog = g_catalog.load()) catalog->Shutdown();
  Lock::ScopedMutex hold(&TableMutex());
  if (!g_table) return;
  for (auto& entry : g_table->handles) FreeStreamedHandle(entry.second);
  g_table->handles.clear();
}

void FileStack_Streaming::DestroyHandleTable() {
  Lock::ScopedMutex hold(&TableMutex());
  delete g_table;
  g_table = nullptr;
}

// Counts distinct open files, not opens: three opens of one file give 1.
size_t FileStack_Streaming::OpenHandleCount() {
  Lock::ScopedMutex hold(&TableMutex());
  return g_table ? g_table->handles.size() : 0;
}

void FileStack_Streaming::Uninstall() {
  if (!FileStack::RemoveDefaultStreamingLayer()) return;
  // The default layer is already out of the stack, so a stack holding just a new layer carries the
  // shutdown operation to ShutdownBody.
  FileStack alone(CreateLayer());
  FileStackOp op{};
  op.operation = File::kSlotShutdown;
  (void)FileStack::Dispatch(alone, &op);
}

}  // namespace Streaming

namespace Storage {

StorageUnitRef::StorageUnitRef(File::FileHandle* handle) { Assign(Streaming::FileStack_Streaming::UnitOf(handle)); }

// Without a tracker or a path the reference is emptied, so a unit from an earlier call does not
// linger.
bool StorageUnitRef::AssignPath(const char* path) {
  Streaming::IStreamingCatalog* catalog = Streaming::GetStreamingCatalog();
  StorageTracker* tracker = catalog ? catalog->GetTracker() : nullptr;
  if (!tracker || !path) {
    Reset();
    return false;
  }
  Adopt(tracker->AcquireUnit(catalog->GetPathId(path)));
  return true;
}

}  // namespace Storage
}  // namespace Tessaril
