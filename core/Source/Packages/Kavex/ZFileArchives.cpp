// Archive handles: the slot table, resolving handles, references and the
// teardown, ZFileCloseArchive, the per-thread lock depth, the last error and
// error reports, ZFileGlobals and the "Tessaril::Kavex" registration.
//
// Races the table must survive without a lock:
//   - A resolver checks the handle, then takes a reference. Meanwhile the
//     archive may be torn down (count 0) and the slot claimed again. The
//     reference is therefore taken by a compare-exchange that refuses a free
//     or busy slot, and the handle checked again afterwards; a reference that
//     landed on a new archive is an ordinary reference and is released as one.
//   - A teardown's close callback and view-parent release run on the dying
//     archive through the normal API. Only the thread running that teardown
//     (its lock-depth cell is the slot's teardown owner) may resolve and
//     release references on a busy slot; every other thread fails to resolve
//     it, and a release it attempts there is refused rather than starting a
//     second teardown.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tessaril/Format.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/String.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/ThreadLocalStorage.h"
#include "Tessaril/Using.h"
#include "ZFileMemoryGuard.h"

namespace {

constexpr size_t kReportSize = 1024;
const char kReleaseLogSeparator[] = "--------------------------\n";

// Process-wide archive counter: the first archive object gets 0.
std::atomic<uint32_t> g_archiveSequence{0};

// The process-wide last error.
std::atomic<int> g_lastError{0};

// ZFileGlobals lives in static storage, built in place on first use, so that
// no static constructor or destructor of its own runs.
alignas(ZFileGlobals) unsigned char g_globalsStorage[sizeof(ZFileGlobals)];
std::atomic<bool> g_globalsBuilt{false};
std::atomic<int32_t> g_globalsOnce{0};

ZFileGlobals* GlobalsRecord() { return reinterpret_cast<ZFileGlobals*>(g_globalsStorage); }

// Thread lock depth: a 4-byte cell per thread. On the run-time heap, outside
// the allocator chain: the static initialiser makes the first thread's cell,
// and threads may end after the chain has shut down.
Tessaril::ThreadLocalStorage::Slot g_lockDepthSlot;

void* MakeLockDepth() { return std::calloc(1, sizeof(int32_t)); }

void FreeLockDepth(void* cell) { std::free(cell); }

// The base path: the running program's folder with its trailing separator
// (the folder query gives macOS bundle paths without one), "" when unknown.
void ReadBasePath(char* buffer, size_t size) {
  buffer[0] = '\0';
  if (!Tessaril::System::GetExecutableDirectory(buffer, size)) {
    buffer[0] = '\0';
    return;
  }
  const size_t length = std::strlen(buffer);
  if (length > 0 && buffer[length - 1] != '/' && buffer[length - 1] != '\\') {
    if (length + 1 < size) {
      buffer[length] = '/';
      buffer[length + 1] = '\0';
    } else {
      buffer[0] = '\0';  // no room for the separator: a cut path would name another folder
    }
  }
}

void BuildGlobals() {
  ZFileGlobals* globals = new (g_globalsStorage) ZFileGlobals;
  globals->InitSlots();
  ReadBasePath(globals->basePath, sizeof globals->basePath);
  globals->releaseLogPath[0] = '\0';
  globals->cacheEnabled = 0;
  globals->skipAttributes = 0;
  globals->spareFlag = 0;
  globals->noRepair = 0;
  Tessaril::Lock::InitMutex(&globals->basePathLock);
  globals->workerGroup.Init();
}

// Appends the teardown's lines to the release log. The stack lines of the
// caller are not written: no stack walker exists in the library yet.
// (Plain C streams until the file layer can be used here.)
void AppendReleaseLog(const char* path, const ZFileArchive* archive) {
  std::FILE* log = std::fopen(path, "ab");
  if (!log) return;
  char line[kReportSize];
  const size_t length = Tessaril::String::Format(line, sizeof line, "Deleting archive '%s'\n", archive->GetName());
  std::fwrite(line, 1, length, log);
  std::fwrite(kReleaseLogSeparator, 1, sizeof kReleaseLogSeparator - 1, log);
  std::fclose(log);
}

ArchiveSlot& SlotOf(const ZFileArchive* archive) {
  return ZFileGlobals::Get()->slots[static_cast<uint32_t>(archive->slotIndex) % kZFileSlotCount];
}

// True on the thread that is tearing down the slot's archive.
bool IsTeardownThread(const ArchiveSlot& slot) {
  const int32_t* depth = static_cast<const int32_t*>(Tessaril::ThreadLocalStorage::GetValue(&g_lockDepthSlot));
  return depth && *depth != 0 && slot.teardownOwner.load() == depth;
}

// The last reference has gone (the count is kZFileSlotBusy): runs the close
// callback and the parent's release on this thread, then frees the slot.
bool Teardown(ArchiveSlot& slot, ZFileArchive* archive) {
  int32_t* depth = ZFileGetThreadLockDepth();
  slot.teardownOwner.store(depth);
  if (depth) ++*depth;

  bool result = true;
  // The teardown must run to its end whatever the callback meets: an
  // allocation that fails in a write-back fails the close, like a failed
  // write (the archive's backup stays for the next open).
  if (archive->closeCallback &&
      !System_Kavex::ZFileGuardMemory("ZFileCloseArchive", false, [&] { return archive->closeCallback(archive); }))
    result = false;
  if (!archive->parent.IsNull()) {
    // The view holds a reference to its parent: resolved without a new one.
    ZFileArchive* parent = GetArchivePtr(archive->parent, false);
    if (!parent || !parent->Release()) result = false;
  }

  if (depth) --*depth;

  ZFileGlobals* globals = ZFileGlobals::Get();
  if (globals->releaseLogPath[0]) AppendReleaseLog(globals->releaseLogPath, archive);

  slot.archive.store(nullptr);
  archive->Destroy();
  slot.closing.store(0);
  slot.handle.store(0);
  slot.teardownOwner.store(nullptr);
  const uint32_t index = static_cast<uint32_t>(&slot - globals->slots);
  globals->usedSlots[index / 64].fetch_and(~(uint64_t{1} << (index % 64)));
  slot.referenceCount.store(0);  // frees the slot
  return result;
}

void ReportV(int32_t code, bool processWide, const char* format, va_list arguments) {
  if (processWide) {
    ZFileSetLastError(code);
  } else {
    SetLastErrorCode(code);
  }
  char message[kReportSize];
  Tessaril::String::FormatV(message, sizeof message, format, arguments);
  ReportError(code, message, ZFILE_ERROR_FACILITY);
}

}  // namespace

// ---- ZFileArchive ----------------------------------------------------------

ZFileArchive::ZFileArchive(uint32_t archivePriority)
    : priority(archivePriority),
      sequenceNumber(g_archiveSequence.fetch_add(1)),
      slotIndex(-1),
      OpenCount(0),
      closeCallback(nullptr) {
  Tessaril::Lock::InitMutex(&archiveLock);
  name[0] = '\0';
}

ZFileArchive::~ZFileArchive() { Tessaril::Lock::DestroyMutex(&archiveLock); }

void ZFileArchive::Destroy() { delete this; }

void ZFileArchive::AddRef() {
  if (slotIndex < 0) return;
  SlotOf(this).referenceCount.fetch_add(1);
}

bool ZFileArchive::Release() {
  if (slotIndex < 0) return false;
  ArchiveSlot& slot = SlotOf(this);
  int32_t count = slot.referenceCount.load();
  for (;;) {
    if (count < 0) {
      // A reference taken during this thread's teardown of the archive.
      if (!IsTeardownThread(slot)) return false;
      slot.referenceCount.fetch_sub(1);
      return true;
    }
    if (count == 0) return false;  // a free slot holds no reference
    if (count == 1) {
      if (slot.referenceCount.compare_exchange_weak(count, kZFileSlotBusy)) return Teardown(slot, this);
    } else if (slot.referenceCount.compare_exchange_weak(count, count - 1)) {
      return true;
    }
  }
}

bool ZFileArchive::ReleaseOpenHandle() {
  OpenCount.fetch_sub(1);
  return Release();
}

bool ZFileArchive::ReleaseIfSet(ZFileArchive* archive) { return archive ? archive->Release() : false; }

void ZFileArchive::SetName(const char* text) { Tessaril::String::Copy(name, text ? text : "", sizeof name); }

// ---- ZFileGlobals ----------------------------------------------------------

ZFileGlobals* ZFileGlobals::Get() {
  if (g_globalsBuilt.load(std::memory_order_acquire)) return GlobalsRecord();
  if (g_globalsOnce.fetch_add(1) + 1 == 1) {
    BuildGlobals();
    g_globalsBuilt.store(true, std::memory_order_release);
  } else {
    while (!g_globalsBuilt.load(std::memory_order_acquire)) Tessaril::Thread::Sleep(1);
  }
  return GlobalsRecord();
}

void ZFileGlobals::InitSlots() {
  for (ArchiveSlot& slot : slots) {
    slot.handle.store(0);
    slot.archive.store(nullptr);
    slot.referenceCount.store(0);
    slot.closing.store(0);
    slot.teardownOwner.store(nullptr);
  }
  for (std::atomic<uint64_t>& word : usedSlots) word.store(0);
  nextSlot.store(0);
}

// ---- Slots and handles -----------------------------------------------------

bool ZFileClaimArchiveSlot(ZFileArchive* archive) {
  ZFileGlobals* globals = ZFileGlobals::Get();
  for (uint32_t attempt = 0; attempt < kZFileSlotCount; ++attempt) {
    const uint32_t index = (globals->nextSlot.fetch_add(1) + 1) & 0xFF;
    ArchiveSlot& slot = globals->slots[index];
    int32_t expected = 0;
    if (slot.referenceCount.load() != 0 || !slot.referenceCount.compare_exchange_strong(expected, kZFileSlotBusy))
      continue;

    // Marked before the handle is published: a listing that finds the
    // handle has read the bit.
    globals->usedSlots[index / 64].fetch_or(uint64_t{1} << (index % 64));
    slot.archive.store(archive);
    HZArchive handle;
    if (archive->priority < kZFilePriorityLimit) {
      const uint32_t sequence = archive->sequenceNumber;
      const uint32_t signByte = (sequence & 0x80000000u) ? 0xFFu : 0u;
      handle.low = (sequence << 8) | index;
      handle.high = (archive->priority << 16) | (signByte << 8) | (sequence >> 24);
    }
    slot.handle.store(handle.Value());
    archive->handle = handle;
    archive->slotIndex = static_cast<int32_t>(index);
    slot.closing.store(0);
    slot.referenceCount.store(1);  // the open handle's reference; publishes the slot
    return true;
  }
  return false;
}

ZFileArchive* GetArchivePtr(HZArchive handle, bool addReference) {
  if (handle.IsNull()) return nullptr;
  ArchiveSlot& slot = ZFileGlobals::Get()->slots[handle.SlotIndex()];
  const uint64_t value = handle.Value();
  if (slot.handle.load() == value) {
    if (!addReference) {
      if (ZFileArchive* archive = slot.archive.load()) return archive;
    } else {
      int32_t count = slot.referenceCount.load();
      for (;;) {
        if (count == 0) break;  // torn down since the handle was read
        if (count < 0) {
          // Busy: only this archive's own teardown may take references.
          if (!IsTeardownThread(slot)) break;
          slot.referenceCount.fetch_add(1);
          if (ZFileArchive* archive = slot.archive.load()) return archive;
          slot.referenceCount.fetch_sub(1);
          break;
        }
        if (slot.referenceCount.compare_exchange_weak(count, count + 1)) {
          ZFileArchive* archive = slot.archive.load();
          if (slot.handle.load() == value) return archive;
          // The slot was reused meanwhile: the reference belongs to its new archive.
          if (archive) (void)archive->Release();
          break;
        }
      }
    }
  }
  ZFileReportError(ZFILE_ERROR_INVALID_HANDLE, "%s", ZFileMessages::kGetArchivePtrInvalidHandle);
  return nullptr;
}

bool ZFileCloseArchive(HZArchive handle) {
  ZFileArchive* archive = GetArchivePtr(handle, true);
  if (!archive) return false;
  ArchiveSlot& slot = SlotOf(archive);
  uint32_t flag = slot.closing.load();
  while (!(flag & kZFileSlotClosing)) {
    if (slot.closing.compare_exchange_weak(flag, kZFileSlotClosing)) {
      archive->OpenCount.fetch_sub(1);
      const bool ownReference = archive->Release();
      const bool openReference = archive->Release();  // may tear the archive down
      return ownReference && openReference;
    }
  }
  // A second close of the same handle: the open handle's reference is gone.
  ZFileSetLastError(ZFILE_ERROR_INVALID_HANDLE);
  ZFileReportThreadError(ZFILE_ERROR_INVALID_HANDLE, ZFileMessages::kCloseArchiveStaleHandle, archive->GetName());
  (void)archive->Release();
  return false;
}

// ---- Holders ----------------------------------------------------------------

bool ZFileArchiveRef::Set(HZArchive handle) {
  const bool wasLocked = locked_;
  (void)Reset();
  archive_ = GetArchivePtr(handle, true);
  if (archive_ && wasLocked) Lock();
  return archive_ != nullptr;
}

bool ZFileArchiveRef::Reset() {
  Unlock();
  ZFileArchive* archive = archive_;
  archive_ = nullptr;
  return archive ? archive->Release() : true;
}

void ZFileArchiveRef::Lock() {
  if (!archive_ || locked_) return;
  Tessaril::Lock::EnterMutex(&archive_->archiveLock);
  locked_ = true;
}

void ZFileArchiveRef::Unlock() {
  if (!locked_) return;
  Tessaril::Lock::LeaveMutex(&archive_->archiveLock);
  locked_ = false;
}

// ---- Last error and reports ------------------------------------------------

int ZFileGetLastError() { return g_lastError.load(std::memory_order_relaxed); }

void ZFileSetLastError(int code) { g_lastError.store(code, std::memory_order_relaxed); }

void ZFileReportError(int32_t code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ReportV(code, true, format, arguments);
  va_end(arguments);
}

void ZFileReportThreadError(int32_t code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ReportV(code, false, format, arguments);
  va_end(arguments);
}

void ZFileReportOutOfHandles(const char* format, const char* name, const char* secondName) {
  ZFileReportThreadError(ZFILE_ERROR_OUT_OF_HANDLES, format, name ? name : "", secondName ? secondName : "");
}

// ---- Thread lock depth -----------------------------------------------------

int32_t* ZFileGetThreadLockDepth() {
  return static_cast<int32_t*>(Tessaril::ThreadLocalStorage::GetOrCreate(MakeLockDepth, &g_lockDepthSlot, FreeLockDepth));
}

int32_t* ZFileSetThreadLockDepth(int32_t depth) {
  int32_t* cell = ZFileGetThreadLockDepth();
  if (cell) *cell = depth;
  return cell;
}

// ---- Registration ----------------------------------------------------------

namespace Tessaril {
namespace Kavex {

void Shutdown() {
  if (!g_globalsBuilt.load(std::memory_order_acquire)) return;
  ZFileGlobals* globals = GlobalsRecord();
  globals->workerGroup.Destroy();
  Lock::DestroyMutex(&globals->basePathLock);
  g_globalsBuilt.store(false);
  g_globalsOnce.store(0);
}

RegisterGlobalUse::RegisterGlobalUse() {
  Using::Acquire("Tessaril::Kavex");
  Using::SetShutdownCallback("Tessaril::Kavex", Shutdown);
  Using::AddDependency("Tessaril::Kavex", "Tessaril::Memory");
  Using::AddDependency("Tessaril::Kavex", "Tessaril::File");
  Using::AddDependency("Tessaril::Kavex", "Tessaril::ThreadLocalStorage");
  Using::AddDependency("Tessaril::Kavex", "System_Kavex::IOStackManager");
  Using::AddDependency("Tessaril::ThreadLocalStorage", "Tessaril::Memory");
  (void)ZFileSetThreadLockDepth(0);
}

RegisterGlobalUse::~RegisterGlobalUse() { Using::Release("Tessaril::Kavex"); }

}  // namespace Kavex
}  // namespace Tessaril

namespace {
Tessaril::Kavex::RegisterGlobalUse g_registerGlobalUse;
}  // namespace
