// Threads, platform-neutral part: the module state, the thread records and
// their registry, the lifetime rules (Create, Join, Release), the pool-job
// substitutions, priority and affinity checks, the "Tessaril::Thread" shutdown
// and its registration. Only code that is the same on every platform lives
// here; the system calls are in Thread_Win32.cpp and
// macos/System/Thread_MacOSX.cpp (see ThreadInternal.h for the split).
//
// Records and the thread set live on the run-time library's heap, outside the
// allocator chain: the main thread's record is made by a static initialiser,
// and a thread may end, and free its record, after the chain has shut down.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>

#include "Tessaril/SystemInfo.h"
#include "Tessaril/Using.h"
#include "Thread/PoolWorker.h"
#include "Thread/ThreadInternal.h"

namespace Lock = Tessaril::Lock;
using Tessaril::Thread::PoolWorker;

namespace System_Thread {

Lock::Mutex g_moduleLock;
Lock::Mutex g_registryLock;
Slot g_currentThreadSlot;
void (*g_globalPoolShutdown)() = nullptr;

namespace {

// Container storage on the run-time heap.
template <class T>
struct HeapAllocator {
  using value_type = T;
  HeapAllocator() noexcept = default;
  template <class U>
  HeapAllocator(const HeapAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    void* block = std::malloc(count * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { std::free(block); }
  template <class U>
  bool operator==(const HeapAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const HeapAllocator<U>&) const noexcept {
    return false;
  }
};

Lock::OnceFlag g_initializeOnce;
// The main thread's record, from Initialize until the shutdown.
ThreadRecord* g_mainRecord = nullptr;
// 0 leaves the stack size to the platform; nothing changes it.
uint32_t g_defaultStackSize = 0;

// Every live record; created on the first registration, freed when it empties.
using RecordSet = std::set<ThreadRecord*, std::less<ThreadRecord*>, HeapAllocator<ThreadRecord*>>;
RecordSet* g_threadSet = nullptr;

RecordSet* NewRecordSet() {
  void* block = std::malloc(sizeof(RecordSet));
  if (!block) throw std::bad_alloc();
  return new (block) RecordSet;
}

void DeleteRecordSet(RecordSet* set) {
  set->~RecordSet();
  std::free(set);
}

// Makes the record the calling thread's current one (null: none).
void PublishCurrent(ThreadRecord* record) {
  if (Tessaril::ThreadLocalStorage::IsAllocated(&g_currentThreadSlot))
    SetKeyValue(g_currentThreadSlot.GetIndex(), record);
}

void InitializeOnce(uintptr_t) {
  Lock::InitMutex(&g_moduleLock);
  Lock::InitMutex(&g_registryLock);
  PlatformInitialize();
  (void)g_currentThreadSlot.AllocateIndex();
  ThreadRecord* main = NewRecord(nullptr, nullptr, nullptr);
  if (!main) return;
  main->state.store(Tessaril::Thread::kStateRunning);
  main->referenceCount = 1;
  main->threadId = CurrentThreadId();
  g_mainRecord = main;
  PublishCurrent(main);
}

// The last reference has gone.
void Destroy(ThreadRecord* record) {
  CloseThreadHandle(record);
  if (record->inThreadSet) Unregister(record);
  FreeRecord(record);
}

ThreadRecord* AllocateRecord(ThreadFunction function, void* argument, const char* name) {
  const size_t length = name ? std::strlen(name) : 0;
  void* block = std::calloc(1, sizeof(ThreadRecord) + length + 1);
  if (!block) return nullptr;
  ThreadRecord* record = new (block) ThreadRecord();
  char* copy = reinterpret_cast<char*>(record + 1);
  if (length) std::memcpy(copy, name, length);
  copy[length] = '\0';
  record->name = copy;
  record->function = function;
  record->argument = argument;
  record->state.store(Tessaril::Thread::kStateHeld);
  record->referenceCount = 2;
  return record;
}

}  // namespace

bool IsInitialized() { return g_initializeOnce.done.load(std::memory_order_acquire); }

ThreadRecord* NewRecord(ThreadFunction function, void* argument, const char* name) {
  ThreadRecord* record = AllocateRecord(function, argument, name);
  if (record) Register(record);
  return record;
}

ThreadRecord* NewJobRecord(ThreadFunction function, void* argument) {
  return AllocateRecord(function, argument, nullptr);
}

void FreeRecord(ThreadRecord* record) { std::free(record); }

void Register(ThreadRecord* record) {
  Lock::ScopedMutex hold(&g_registryLock);
  record->inThreadSet = true;  // Unregister copes with a record the set could not take
  try {
    if (!g_threadSet) g_threadSet = NewRecordSet();
    g_threadSet->insert(record);
  } catch (const std::bad_alloc&) {
    // Only the watchdog's snapshot reads the set; the thread runs without it.
  }
}

void Unregister(ThreadRecord* record) {
  Lock::ScopedMutex hold(&g_registryLock);
  if (!g_threadSet) return;
  g_threadSet->erase(record);
  if (g_threadSet->empty()) {
    DeleteRecordSet(g_threadSet);
    g_threadSet = nullptr;
  }
}

void SnapshotRecords(RecordSnapshot* snapshot) {
  snapshot->records = nullptr;
  snapshot->count = 0;
  Lock::ScopedMutex hold(&g_registryLock);
  if (!g_threadSet || g_threadSet->empty()) return;
  // Room for a job behind every record. A worker's record is in the set
  // until its thread has been joined and released, and the worker is freed
  // only after that, so its job can be read here.
  snapshot->records =
      static_cast<ThreadRecord**>(std::malloc(2 * g_threadSet->size() * sizeof(ThreadRecord*)));
  if (!snapshot->records) return;
  for (ThreadRecord* record : *g_threadSet) {
    snapshot->records[snapshot->count++] = record;
    const PoolWorker* worker = record->owner;
    if (worker && worker->thread == record)
      if (ThreadRecord* job = worker->job.load(std::memory_order_acquire))
        snapshot->records[snapshot->count++] = job;
  }
}

void FreeSnapshot(RecordSnapshot* snapshot) {
  std::free(snapshot->records);
  snapshot->records = nullptr;
  snapshot->count = 0;
}

uint32_t MatchThreadId(ThreadRecord* record, ThreadIdSearch* search) {
  if (record && record->threadId == search->threadId) search->found = record;
  return search->threadId;
}

int32_t RunThread(ThreadRecord* record) {
  PublishCurrent(record);
  while (record->state.load(std::memory_order_acquire) == Tessaril::Thread::kStateHeld)
    Tessaril::Thread::Sleep(1);
  const int32_t result = record->function(record->argument);
  record->result = result;
  Tessaril::ThreadLocalStorage::RunDestructors();
  record->state.store(Tessaril::Thread::kStateFinished, std::memory_order_release);
  // What runs after this (exit callbacks, key destructors) must not reach a
  // record that the next line may free.
  PublishCurrent(nullptr);
  if (Lock::AtomicDecrement(&record->referenceCount) <= 0) Destroy(record);
  return result;
}

ThreadRecord* CurrentRecord() {
  if (!Tessaril::ThreadLocalStorage::IsAllocated(&g_currentThreadSlot)) return nullptr;
  return static_cast<ThreadRecord*>(GetKeyValue(g_currentThreadSlot.GetIndex()));
}

bool IsIdlePoolWorker(const ThreadRecord* current) {
  const PoolWorker* worker = current ? current->owner : nullptr;
  return worker && worker->thread == current && !worker->job.load(std::memory_order_acquire);
}

}  // namespace System_Thread

namespace Tessaril {
namespace Thread {

using namespace System_Thread;

bool AffinitySetting::IsValid() const {
  if (mode == 1) return true;
  return mode == 0 && value >= 0 && value < System::GetLogicalProcessorCount();
}

uint64_t AffinitySetting::ToMask() const {
  if (mode == 0) return uint64_t(1) << (static_cast<uint32_t>(value) % 64);
  if (mode == 1) {
    const int32_t count = System::GetLogicalProcessorCount();
    return count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
  }
  return 1;
}

void Initialize() { Lock::CallOnce(InitializeOnce, &g_initializeOnce, 0); }

bool Create(ThreadFunction function, void* argument, ThreadRecord** record, const char* name,
            uint32_t flags, uint32_t stackSize) {
  Initialize();
  *record = nullptr;
  ThreadRecord* created = NewRecord(function, argument, name);
  if (!created) return false;
  created->state.store((flags & kCreateHeld) ? kStateHeld : kStateRunning);
  *record = created;
  if (!Spawn(created, flags, stackSize ? stackSize : g_defaultStackSize)) {
    Unregister(created);
    FreeRecord(created);
    *record = nullptr;
    return false;
  }
  return true;
}

bool StartDetached(ThreadFunction function, void* argument, const char* name) {
  ThreadRecord* record = nullptr;
  if (!Create(function, argument, &record, name, 0, 0)) return false;
  Release(record);
  return true;
}

bool Resume(ThreadRecord* record) {
  Initialize();
  if (!record || !record->handle) return false;
  int32_t held = kStateHeld;
  if (!record->state.compare_exchange_strong(held, kStateRunning)) return false;
  ResumeSpawned(record);
  return true;
}

ThreadRecord* AddReference(ThreadRecord* record) {
  if (record) Lock::AtomicIncrement(&record->referenceCount);
  return record;
}

bool Release(ThreadRecord* record) {
  if (!record) return true;
  Initialize();
  if (Lock::AtomicDecrement(&record->referenceCount) <= 0) Destroy(record);
  return true;
}

bool Join(ThreadRecord* record) {
  if (!record) return true;
  Initialize();
  PoolWorker* worker = record->owner;
  if (!worker || worker->thread == record) {
    // A finished function is not an ended thread: the thread still drops its
    // reference and runs its exit callbacks and the system's own exit steps,
    // which must not overlap what the joiner does next (a shutdown, or the
    // process's end, which Wine answers with SIGKILL when a thread is still
    // on its way out). Only the thread itself, in its exit callbacks, skips
    // the wait.
    if (record->state.load(std::memory_order_acquire) == kStateFinished &&
        (!record->handle || record->threadId == CurrentThreadId()))
      return true;
    return WaitForThread(record);
  }
  if (record->state.load(std::memory_order_acquire) == kStateFinished) return true;
  if (worker->job.load(std::memory_order_acquire) == record) {
    // The worker signals ready once the job is done; pass the signal on, so
    // that the worker's next user (or another joiner) still finds it set.
    Lock::EventWaitForever(&worker->ready);
    Lock::EventSignal(&worker->ready);
  }
  return true;
}

bool IsRunning(const ThreadRecord* record) {
  return record && record->state.load(std::memory_order_acquire) != kStateFinished;
}

void YieldTimeSlice() { YieldThread(); }

ThreadRecord* GetCurrent() {
  Initialize();
  ThreadRecord* current = CurrentRecord();
  PoolWorker* worker = current ? current->owner : nullptr;
  if (worker && worker->thread == current) {
    ThreadRecord* job = worker->job.load(std::memory_order_acquire);
    if (job) return job;
  }
  return current;
}

bool SetPriority(ThreadRecord* record, int32_t level) {
  Initialize();
  if (!record || level < kPriorityIdle || level > kPriorityTimeCritical) return false;
  // A pool worker's thread (or its job's record) is restored after the job.
  if (record->owner) record->owner->changed.store(true, std::memory_order_release);
  return SetPlatformPriority(record, level);
}

void GetPriority(ThreadRecord* record, int32_t* level) {
  Initialize();
  if (!record || !level) return;
  int32_t found;
  if (GetPlatformPriority(record, &found)) *level = found;
}

bool SetAffinity(ThreadRecord* record, const AffinitySetting& setting) {
  Initialize();
  if (!record || !setting.IsValid()) return false;
  if (record->owner) record->owner->changed.store(true, std::memory_order_release);
  if (!SetPlatformAffinity(record, setting.ToMask())) return false;
  record->affinity = setting;
  return true;
}

bool GetAffinity(const ThreadRecord* record, AffinitySetting* setting) {
  if (!record || !setting) return false;
  *setting = record->affinity;
  return setting->IsValid();
}

void TlsCallback(void*, uint32_t reason, void*) {
  if ((reason == 0 || reason == 3) && IsInitialized()) RunExitCallbacks(CurrentThreadId());
}

void Shutdown() {
  if (!IsInitialized()) return;
  ThreadLocalStorage::RunDestructors();
  ThreadRecord* main = g_mainRecord;
  g_mainRecord = nullptr;
  if (main) {
    if (CurrentRecord() == main) PublishCurrent(nullptr);
    Unregister(main);
    FreeRecord(main);
  }
  void (*poolShutdown)() = g_globalPoolShutdown;
  g_globalPoolShutdown = nullptr;
  if (poolShutdown) poolShutdown();
}

}  // namespace Thread
}  // namespace Tessaril

namespace {

// Registers "Tessaril::Thread" and sets the module up before any thread exists.
struct ThreadRegistration {
  Tessaril::Using::ScopedUse use{"Tessaril::Thread"};
  ThreadRegistration() {
    Tessaril::Using::SetShutdownCallback("Tessaril::Thread", Tessaril::Thread::Shutdown);
    Tessaril::Using::AddDependency("Tessaril::Thread", "Tessaril::Memory");
    Tessaril::Thread::Initialize();
  }
} g_threadRegistration;

}  // namespace
