// The archive I/O stack: the stack manager (one stack per mask, built on
// first use), the dispatch of requests, units and their reference counts, and
// the HZFile calls.
//
// How a stack keeps the dispatch rule: every stack starts as a copy of the
// null layer. PushLayer copies the current top into a new record below and
// the pushed table into the top; each slot the table leaves empty is then
// shifted up one record along the whole chain. Afterwards, for every slot,
// the top record holds the topmost implementer and each record's lower
// record holds the next implementer below it, ending in the null layer's
// answer; a body passes on by calling the same slot of its record's lower
// record, so no layer between two implementers is ever visited.
#include <cstdlib>
#include <cstring>
#include <new>

#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Memory.h"
#include "Tessaril/Using.h"
#include "ZFileMemoryGuard.h"

namespace {

// Initialize registers its use, shutdown callback and dependency under this one string, so the
// three calls must keep sharing it.
const char kServiceName[] = "System_Kavex::IOStackManager";

// ---- The null layer ---------------------------------------------------------

bool NullFails(const KvxstackLayer*, KvxstackOp*) { return false; }
// Succeeds and leaves the request as it came, so when no pushed layer fills this slot the caller
// gets its own values back.
bool NullSpan(const KvxstackLayer*, KvxstackOp*) { return true; }

// The entries are positional: dispatch indexes them by op->code, so their order must follow the
// request codes. Each slot is filled, which gives every chain a final answer for a request that no
// layer takes.
const KvxstackLayerTable kNullLayer = {
    0,
    {NullFails, NullFails, NullFails, NullFails, NullFails, NullFails, NullFails, NullFails, NullFails,
     NullFails, NullSpan},
};

// ---- Manager record ---------------------------------------------------------

struct StackNode {
  uint32_t mask;                   // the mask the stack was built for
  KvxstackLayer top;               // the stack's top record
  std::atomic<StackNode*> next;    // linked (release) only once the node is complete
};

// Lookups walk the list without the lock and rely on the acquire/release links; only appending
// takes the mutex. Nodes are freed only in Destroy, which is why GetStack can hand out pointers
// into them.
struct Manager {
  std::atomic<StackNode*> head;    // first node; nodes are only appended
  Tessaril::Lock::Mutex appendLock;  // serialises appending
};

// Published last in Initialize, so a non-null value means that the list head and the mutex are
// ready.
std::atomic<Manager*> g_manager{nullptr};
// Counts callers that found no manager. The one that moves it from 0 to 1 initializes, and storing
// 0 again lets a later call start over.
std::atomic<int32_t> g_managerOnce{0};

// Tables registered by other modules, indexed by KvxstackLayerId.
std::atomic<const KvxstackLayerTable*> g_layerTables[kKvxstackLayerCount];

// Returns null on failure. The size is narrowed to 32 bits here, so callers must keep it within
// that range, as ZFileAllocateIOUnit does with its upper limit.
void* AllocateRecord(size_t size, const char* what) {
  void* block = nullptr;
  if (!Tessaril::Memory::AllocateTagged(&block, static_cast<uint32_t>(size), 0, __FILE__, __LINE__, what))
    return nullptr;
  return block;
}

void FreeRecord(void* block, const char* what) { Tessaril::Memory::FreeTagged(block, 0, __FILE__, __LINE__, what); }

// Copies the flags and all slots, empty ones included, but leaves record->lower alone; callers set
// that link themselves.
void CopyTable(KvxstackLayer* record, const KvxstackLayerTable& table) {
  record->flags = table.flags;
  for (int slot = 0; slot < kKvxstackOpCount; ++slot) record->operations[slot] = table.operations[slot];
}

// Frees the heap records under the top one. The top is embedded in its StackNode and goes with it
// in FreeNode.
void FreeRecordsBelow(KvxstackLayer* top) {
  KvxstackLayer* record = top->lower;
  while (record) {
    KvxstackLayer* lower = record->lower;
    FreeRecord(record, "KvxstackLayer");
    record = lower;
  }
  top->lower = nullptr;
}

// Also used for a half-built stack: GetStack sets top.lower to null before the first push, so the
// walk ends properly however many layers were pushed.
void FreeNode(StackNode* node) {
  FreeRecordsBelow(&node->top);
  node->~StackNode();
  FreeRecord(node, "IOStackNode");
}

Manager* GetManager() {
  Manager* manager = g_manager.load(std::memory_order_acquire);
  if (manager) return manager;
  // fetch_add returns the old value, so only the caller that saw 0 gets 1 here and initializes.
  // Others sleep until the pointer appears, or until the counter drops to 0 because the allocation
  // failed; the result may then be null.
  if (g_managerOnce.fetch_add(1) + 1 == 1) {
    System_Kavex::IOStackManager::Initialize();
  } else {
    while (!g_manager.load(std::memory_order_acquire) && g_managerOnce.load() != 0) Tessaril::Thread::Sleep(1);
  }
  return g_manager.load(std::memory_order_acquire);
}

// The acquire loads pair with the release stores in GetStack, so a node reached here is seen with
// its mask and records complete.
StackNode* FindNode(StackNode* node, uint32_t mask) {
  for (; node; node = node->next.load(std::memory_order_acquire))
    if (node->mask == mask) return node;
  return nullptr;
}

// Common entry for the HZFile calls: a missing unit or a unit without a stack gives false before
// any layer runs. Callers that want another answer for an empty box test for it first, as Flush
// and SetSize do.
bool SendToUnit(IOUnit* unit, KvxstackOp* op) {
  if (!unit || !unit->layers) return false;
  op->unit = unit;
  return KvxstackDispatch(op);
}

IOUnit* UnitOf(HZFile* file) { return file ? file->unit : nullptr; }

// Held by value and read without a lock, so hooks should be installed before other threads start
// using files.
ZFileArchiveIOHooks g_hooks{};

}  // namespace

// ---- Dispatch ---------------------------------------------------------------

bool KvxstackPassDown(const KvxstackLayer* layer, KvxstackOp* op) {
  // The callee receives the lower record, not the caller's, so that it can pass the request on
  // from its own place in the chain. A missing record, an empty slot or a code out of range ends
  // the request with false.
  const KvxstackLayer* lower = layer->lower;
  if (!lower || op->code < 0 || op->code >= kKvxstackOpCount) return false;
  KvxstackFunction function = lower->operations[op->code];
  return function ? function(lower, op) : false;
}

bool KvxstackDispatch(KvxstackOp* op) {
  if (!op->unit || !op->unit->layers || op->code < 0 || op->code >= kKvxstackOpCount) return false;
  // A request enters at the top record. Thanks to the shifting in PushLayer, its slot already
  // holds the topmost implementer, so no search is needed.
  const KvxstackLayer* top = op->unit->layers;
  KvxstackFunction function = top->operations[op->code];
  return function ? function(top, op) : false;
}

const KvxstackLayerTable& ZFileNullLayerTable() { return kNullLayer; }

// ---- Stack manager ----------------------------------------------------------

namespace System_Kavex {

const KvxstackLayer* IOStackManager::GetStack(uint32_t mask) {
  Manager* manager = GetManager();
  if (!manager) return nullptr;
  // Fast path without the lock. The returned record stays at its address until Destroy, and units
  // keep this raw pointer, so no unit may be used after the manager is gone.
  if (StackNode* found = FindNode(manager->head.load(std::memory_order_acquire), mask)) return &found->top;

  void* block = AllocateRecord(sizeof(StackNode), "IOStackNode");
  if (!block) return nullptr;
  StackNode* node = new (block) StackNode;
  node->mask = mask;
  node->top.lower = nullptr;
  // The null layer has to be in place before BuildStack, because PushLayer fills empty slots from
  // the records below.
  CopyTable(&node->top, kNullLayer);
  node->next.store(nullptr, std::memory_order_relaxed);
  // Building happens outside the lock, so two threads may build the same mask at once; the second
  // search below settles which stack is kept.
  if (!BuildStack(&node->top, mask)) {
    FreeNode(node);
    return nullptr;
  }

  StackNode* result = nullptr;
  {
    // The list is searched again under the lock, since another thread may have appended this mask
    // after the first lookup. The same walk finds the last node, where the new one is linked.
    Tessaril::Lock::ScopedMutex hold(&manager->appendLock);
    StackNode* last = nullptr;
    for (StackNode* walk = manager->head.load(std::memory_order_acquire); walk;
         walk = walk->next.load(std::memory_order_acquire)) {
      if (walk->mask == mask) {
        result = walk;
        break;
      }
      last = walk;
    }
    if (!result) {
      if (last)
        last->next.store(node, std::memory_order_release);
      else
        manager->head.store(node, std::memory_order_release);
      result = node;
      // Ownership has passed to the list; clearing the local pointer keeps the cleanup below from
      // freeing the node.
      node = nullptr;
    }
  }
  if (node) FreeNode(node);  // another thread appended the mask meanwhile
  return &result->top;
}

// Adds a layer while the top record keeps its address, so the node's embedded record remains the
// entry point. On allocation failure the stack is left as it was.
bool IOStackManager::PushLayer(KvxstackLayer* top, const KvxstackLayerTable& table) {
  void* block = AllocateRecord(sizeof(KvxstackLayer), "KvxstackLayer");
  if (!block) return false;
  KvxstackLayer* old = static_cast<KvxstackLayer*>(block);
  *old = *top;
  CopyTable(top, table);
  top->lower = old;
  // The top record gathers the flags of all layers beneath it, so one look at the top answers for
  // the whole stack.
  top->flags |= old->flags;
  for (int slot = 0; slot < kKvxstackOpCount; ++slot) {
    if (top->operations[slot]) continue;
    // Example: over the null layer, a table that fills only Open keeps its own Open on top. For
    // Read, the top takes NullFails from the record below, and that record, having nothing under
    // it, gets null. The walk must run from top to bottom, because each record needs its
    // neighbour's value before that is overwritten.
    for (KvxstackLayer* record = top; record; record = record->lower)
      record->operations[slot] = record->lower ? record->lower->operations[slot] : nullptr;
  }
  return true;
}

// Pushes from the bottom up, so the last layer pushed sees a request first. With kKvxstackFile and
// kKvxstackLock set, the order is file, base offset, lock, and a read reaches the lock layer's
// slot first if it has one. A false result leaves a partial stack for the caller to free.
bool IOStackManager::BuildStack(KvxstackLayer* top, uint32_t mask) {
  auto push = [top](KvxstackLayerId id) {
    const KvxstackLayerTable* table = GetLayerTable(id);
    return table ? PushLayer(top, *table) : true;  // a layer not built pushes nothing
  };
  bool ok = true;
  // At most one storage layer is used: the archive file wins over memory, and memory over a plain
  // file. With none of the three bits set, the remaining layers sit directly on the null layer.
  if (mask & kKvxstackArchiveFile)
    ok = push(kKvxstackLayerArchiveFile);
  else if (mask & kKvxstackMemory)
    ok = push(kKvxstackLayerMemory);
  else if (mask & kKvxstackFile)
    ok = push(kKvxstackLayerFile);
  if (ok && !(mask & kKvxstackNoBaseOffset)) ok = push(kKvxstackLayerBaseOffset);
  if (ok && (mask & kKvxstackDelta)) ok = push(kKvxstackLayerDelta);
  if (ok && (mask & kKvxstackChecksum)) ok = push(kKvxstackLayerChecksum);
  if (ok && (mask & kKvxstackUnbuffered)) ok = push(kKvxstackLayerUnbuffered);
  if (ok && (mask & kKvxstackCipher)) ok = push(kKvxstackLayerCipher);
  // One mask bit brings two layers. The bitmap goes in first and so lies below the cache.
  if (ok && (mask & kKvxstackCache)) ok = push(kKvxstackLayerBitmap) && push(kKvxstackLayerCache);
  if (ok && (mask & kKvxstackPatchSource)) ok = push(kKvxstackLayerPatchSource);
  if (ok && (mask & kKvxstackMD5)) ok = push(kKvxstackLayerMD5);
  if (ok && (mask & kKvxstackLock)) ok = push(kKvxstackLayerLock);
  return ok;
}

// Stacks hold copies of the tables, so a table set here affects only masks built afterwards;
// register it before the first GetStack for a mask that needs it. Null brings back the built-in
// choice. The table must stay alive while it is registered.
void IOStackManager::SetLayerTable(KvxstackLayerId layer, const KvxstackLayerTable* table) {
  if (layer < 0 || layer >= kKvxstackLayerCount) return;
  g_layerTables[layer].store(table, std::memory_order_release);
}

const KvxstackLayerTable* IOStackManager::GetLayerTable(KvxstackLayerId layer) {
  if (layer < 0 || layer >= kKvxstackLayerCount) return nullptr;
  // A registered table takes precedence over the built-in one. Layers without a case below give
  // null until a table is registered, and BuildStack then skips them.
  if (const KvxstackLayerTable* table = g_layerTables[layer].load(std::memory_order_acquire)) return table;
  switch (layer) {
    case kKvxstackLayerMemory: return &ZFileMemoryLayerTable();
    case kKvxstackLayerFile: return &ZFileFileLayerTable();
    case kKvxstackLayerBaseOffset: return &ZFileBaseOffsetLayerTable();
    case kKvxstackLayerChecksum: return &ZFileChecksumLayerTable();
    case kKvxstackLayerUnbuffered: return &ZFileUnbufferedLayerTable();
    case kKvxstackLayerLock: return &ZFileLockLayerTable();
    case kKvxstackLayerCipher: return &ZFileCipherLayerTable();
    case kKvxstackLayerBitmap: return &ZFileBitmapLayerTable();
    case kKvxstackLayerCache: return &ZFileCacheLayerTable();
    default: return nullptr;
  }
}

void IOStackManager::Initialize() {
  // The manager's own use, dropped at exit; "Tessaril::Kavex" depends on
  // the service, so the registry shuts the manager down after the library.
  static Tessaril::Using::ScopedUse managerUse(kServiceName);
  Tessaril::Using::SetShutdownCallback(kServiceName, Shutdown);
  Tessaril::Using::AddDependency(kServiceName, "Tessaril::Memory");
  Tessaril::Using::Acquire("Tessaril::Memory");
  // The manager record lives on the run-time heap: it must outlast every
  // stack, whose records come from the allocator chain it holds a use of.
  void* record = std::calloc(1, sizeof(Manager));
  if (!record) {
    g_managerOnce.store(0);  // the next call tries again
    return;
  }
  Manager* manager = new (record) Manager;
  manager->head.store(nullptr, std::memory_order_relaxed);
  Tessaril::Lock::InitMutex(&manager->appendLock);
  g_manager.store(manager, std::memory_order_release);
}

// Must not run while another thread is using a stack or appending one: the nodes, the mutex and
// the manager record are all freed here.
void IOStackManager::Destroy() {
  Manager* manager = g_manager.load(std::memory_order_acquire);
  if (!manager) return;
  StackNode* node = manager->head.load(std::memory_order_acquire);
  while (node) {
    StackNode* next = node->next.load(std::memory_order_acquire);
    FreeNode(node);
    node = next;
  }
  manager->head.store(nullptr);
  Tessaril::Lock::DestroyMutex(&manager->appendLock);
  g_manager.store(nullptr, std::memory_order_release);
  g_managerOnce.store(0);
  manager->~Manager();
  std::free(manager);
  // Comes after the nodes are freed, since their records go back through Tessaril::Memory.
  // Dropping this use may make further shutdowns due, which the next call runs.
  Tessaril::Using::Release("Tessaril::Memory");
  Tessaril::Using::RunDueShutdowns();
}

void IOStackManager::Shutdown() { Destroy(); }

// Reads the list without creating a manager, so it gives 0 before first use. GetStack checks for
// the mask under the lock before appending, so a mask is counted at most once.
uint32_t IOStackManager::CountNodes(uint32_t mask) {
  Manager* manager = g_manager.load(std::memory_order_acquire);
  uint32_t count = 0;
  if (!manager) return 0;
  for (StackNode* node = manager->head.load(std::memory_order_acquire); node;
       node = node->next.load(std::memory_order_acquire))
    if (node->mask == mask) ++count;
  return count;
}

}  // namespace System_Kavex

// ---- Units ------------------------------------------------------------------

IOUnit* ZFileAllocateIOUnit(size_t size) {
  // A larger size gives the caller zeroed room behind the IOUnit. The upper limit matches the
  // 32-bit size that AllocateRecord passes on. A size outside the range returns null without
  // setting the last error, unlike a failed allocation.
  if (size < sizeof(IOUnit) || size > 0xFFFFFFFFu) return nullptr;
  void* block = AllocateRecord(size, "IOUnit");
  if (!block) {
    ZFileSetLastError(ZFILE_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memset(block, 0, size);
  IOUnit* unit = new (block) IOUnit;
  unit->blockIndex = -1;
  // A new unit has no owner yet; the first box raises the count to 1. Calling Release at 0 would
  // not close it, which is why OpenPlain adds a reference first when boxing fails.
  unit->referenceCount.store(0, std::memory_order_relaxed);
  unit->baseOffset = 0;
  unit->repairAllowed = 1;
  unit->repairAttempted = 0;
  return unit;
}

// Frees the memory without sending a close, so it suits units that never opened. An opened unit
// has to end through IOUnit::Release.
void ZFileFreeIOUnit(IOUnit* unit) {
  if (!unit) return;
  unit->~IOUnit();
  FreeRecord(unit, "IOUnit");
}

void IOUnit::AddRef() { referenceCount.fetch_add(1, std::memory_order_relaxed); }

bool IOUnit::Release() {
  // fetch_sub returns the count before the decrement, so only the holder that sees 1 closes and
  // frees. Other callers get true, as no close has been tried for them. The acquire/release order
  // makes earlier holders' writes visible to the close.
  if (referenceCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  bool closed = true;
  if (layers) {
    KvxstackOp op{};
    op.code = kKvxstackClose;
    op.unit = this;
    // A close that runs out of memory (a writer storing its last bytes)
    // fails, and the unit is freed all the same.
    closed = System_Kavex::ZFileGuardMemory("HZFile::Release", false, [&] { return KvxstackDispatch(&op); });
  }
  ZFileFreeIOUnit(this);
  return closed;
}

bool IOUnit::Reopen() {
  KvxstackOp op{};
  op.code = kKvxstackReopen;
  return SendToUnit(this, &op);
}

// Takes over the unit on failure: it is freed whether Open returns false or throws, so the caller
// must not touch it again. On success the unit still has the reference count it came with. The
// caller fills in the request except for code and unit, which are set here.
bool ZFileOpenIOUnitOnStack(IOUnit* unit, uint32_t mask, KvxstackOp* open) {
  if (!unit) return false;
  unit->layers = System_Kavex::IOStackManager::GetStack(mask);
  open->code = kKvxstackOpen;
  open->unit = unit;
  bool opened = false;
  try {
    opened = unit->layers && KvxstackDispatch(open);
  } catch (const std::bad_alloc&) {
    // The layers that fail by throwing have given back what they took.
    ZFileFreeIOUnit(unit);
    throw;
  }
  if (!opened) {
    ZFileFreeIOUnit(unit);
    return false;
  }
  return true;
}

// Each box holds one reference. A null unit gives an empty box; if the box cannot be allocated, no
// reference is taken and the unit remains the caller's to close.
HZFile* ZFileWrapIOUnit(IOUnit* unit) {
  HZFile* file = new (std::nothrow) HZFile;
  if (!file) {
    ZFileSetLastError(ZFILE_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  file->unit = unit;
  if (unit) unit->AddRef();
  return file;
}

// ---- Archive hooks ------------------------------------------------------------

void ZFileSetArchiveIOHooks(const ZFileArchiveIOHooks* hooks) { g_hooks = hooks ? *hooks : ZFileArchiveIOHooks{}; }

const ZFileArchiveIOHooks& ZFileGetArchiveIOHooks() { return g_hooks; }

// ---- HZFile -------------------------------------------------------------------

bool HZFile::Read(HZFile* file, void* buffer, int64_t offset, uint32_t count, uint32_t* done) {
  KvxstackOp op{};
  op.code = kKvxstackRead;
  op.buffer = buffer;
  op.offset = offset;
  op.count = count;
  if (!SendToUnit(UnitOf(file), &op)) return false;
  // The layers answer in op.count, so a read may report a count other than the one asked for.
  // *done is written only on success.
  if (done) *done = op.count;
  return true;
}

bool HZFile::Write(HZFile* file, const void* buffer, int64_t offset, uint32_t count) {
  KvxstackOp op{};
  op.code = kKvxstackWrite;
  op.buffer = const_cast<void*>(buffer);
  op.offset = offset;
  op.count = count;
  return SendToUnit(UnitOf(file), &op);
}

bool HZFile::Flush(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  // An empty box has nothing to flush and counts as success, whereas Read and Write fail on one.
  if (!unit) return true;
  KvxstackOp op{};
  op.code = kKvxstackFlush;
  return SendToUnit(unit, &op);
}

void HZFile::Discard(HZFile* file) {
  KvxstackOp op{};
  op.code = kKvxstackDiscard;
  (void)SendToUnit(UnitOf(file), &op);
}

int64_t HZFile::GetSize(HZFile* file) {
  KvxstackOp op{};
  op.code = kKvxstackGetSize;
  return SendToUnit(UnitOf(file), &op) ? op.offset : -1;
}

uint32_t HZFile::GetSize32(HZFile* file) {
  const int64_t size = GetSize(file);
  // Failure gives 0xFFFFFFFF. Larger sizes keep only their low 32 bits: 0x100000005 comes back as
  // 5, so callers that may meet files of 4 GiB or more need GetSize.
  return size < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

bool HZFile::SetSize(HZFile* file, int64_t size) {
  IOUnit* unit = UnitOf(file);
  if (!unit) return true;
  KvxstackOp op{};
  op.code = kKvxstackSetSize;
  op.offset = size;
  return SendToUnit(unit, &op);
}

// The range is both input and output, so neither pointer may be null. Both values are replaced on
// success and left unchanged on failure.
bool HZFile::GetPhysicalSpan(HZFile* file, int64_t* offset, uint32_t* length, bool fetch) {
  KvxstackOp op{};
  op.code = kKvxstackGetPhysicalSpan;
  op.offset = *offset;
  op.count = *length;
  op.fetch = fetch ? 1 : 0;
  if (!SendToUnit(UnitOf(file), &op)) return false;
  *offset = op.offset;
  *length = op.count;
  return true;
}

void HZFile::Assign(HZFile* file, HZFile* source) {
  if (!file) return;
  IOUnit* unit = UnitOf(source);
  // The new reference is taken before the old one is dropped. If both boxes already share a unit
  // whose count is 1, it goes to 2 and back to 1 instead of being closed in between.
  if (unit) unit->AddRef();
  IOUnit* old = file->unit;
  file->unit = unit;
  // Dropping the reference the box held keeps it from leaking; a failure of
  // that close has no caller to go to here.
  if (old) (void)old->Release();
}

// Detaches the box before releasing, so it no longer points to the unit while the close runs. The
// result is false only if this was the last reference and the close failed.
bool HZFile::Reset(HZFile* file) {
  if (!file || !file->unit) return true;
  IOUnit* unit = file->unit;
  file->unit = nullptr;
  return unit->Release();
}

bool HZFile::Release(HZFile* file) {
  if (!file) return true;
  const bool closed = Reset(file);
  delete file;
  return closed;
}

bool ZFileHasBaseOffsetLayer(const HZFile* file) {
  return file && file->unit && file->unit->layers && (file->unit->layers->flags & kKvxstackNoBaseOffset) != 0;
}

// The string belongs to the unit and lives no longer than it does. A missing unit or name gives an
// empty string, never null.
const char* HZFile::GetName(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit && unit->name ? unit->name : "";
}

const char* HZFile::GetNameForWrapper(HZFile* file) { return GetName(file); }

HZArchive HZFile::GetOwnerArchive(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit && unit->archive ? unit->archive->handle : HZArchive();
}

HZArchive HZFile::GetOwnerHandle(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  if (!unit) return HZArchive();
  // An owner set through SetOwnerHandle takes precedence over the unit's own archive;
  // GetOwnerArchive ignores that override.
  if (!unit->owner.IsNull()) return unit->owner;
  return unit->archive ? unit->archive->handle : HZArchive();
}

void HZFile::SetOwnerHandle(HZFile* file, HZArchive owner) {
  if (IOUnit* unit = UnitOf(file)) unit->owner = owner;
}

int64_t HZFile::GetFileCompressedSize(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit ? static_cast<int64_t>(unit->entry.storedSize) : -1;
}

int64_t HZFile::GetFileOffset(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit ? static_cast<int64_t>(unit->entry.position) : 0;
}

uint32_t HZFile::GetFileFlags(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit ? unit->entry.flags : 0;
}

uint32_t HZFile::GetFileCRC32(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit ? unit->entry.crc32 : 0;
}

// Returns a pointer into the unit, or 16 zero bytes in static storage when there is none, so
// callers need no null test.
const uint8_t* HZFile::GetFileMD5(HZFile* file) {
  static const uint8_t kNoDigest[16] = {};
  IOUnit* unit = UnitOf(file);
  return unit ? unit->entry.md5 : kNoDigest;
}

uint8_t HZFile::GetDeltaFlag(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit ? unit->entry.deltaFlag : 0;
}

int64_t HZFile::GetPosition(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit ? unit->position : -1;
}

// Only stores the value in the unit: no request is sent and no range is checked. Boxes that share
// the unit share the position too.
int64_t HZFile::SetPosition(HZFile* file, int64_t position) {
  IOUnit* unit = UnitOf(file);
  if (!unit) return -1;
  unit->position = position;
  return position;
}

bool HZFile::SetFileTime(HZFile* file, uint64_t fileTime) {
  IOUnit* unit = UnitOf(file);
  if (!unit || !unit->archive) return false;
  const ZFileArchiveIOHooks& hooks = ZFileGetArchiveIOHooks();
  // Without a beginModification hook the time cannot be changed. A missing storeBlockEntry, by
  // contrast, counts as success, and the new time then stays in the unit's entry only.
  if (!hooks.beginModification || !hooks.beginModification(unit->archive)) return false;
  unit->entry.fileTime = fileTime;
  return !hooks.storeBlockEntry || hooks.storeBlockEntry(unit->archive, unit->blockIndex, unit->entry);
}

Tessaril::File::FileHandle* HZFile::GetFileHandle(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  return unit ? unit->file : nullptr;
}

Tessaril::File::FileHandle* HZFile::GetArchiveFileHandle(HZFile* file) {
  IOUnit* unit = UnitOf(file);
  if (!unit) return nullptr;
  // The unit's own handle comes first. Otherwise the getStorage hook supplies the archive's
  // storage file, and null is returned when there is no archive, hook or storage unit.
  if (unit->file) return unit->file;
  if (!unit->archive) return nullptr;
  const ZFileArchiveIOHooks& hooks = ZFileGetArchiveIOHooks();
  HZFile* storage = hooks.getStorage ? hooks.getStorage(unit->archive) : nullptr;
  IOUnit* storageUnit = UnitOf(storage);
  return storageUnit ? storageUnit->file : nullptr;
}
