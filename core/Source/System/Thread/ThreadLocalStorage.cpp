// Thread-local storage and exit callbacks, platform-neutral part: the slot
// table, the destructor rule of SetValue, the per-thread exit callbacks, the
// "Tessaril::ThreadLocalStorage" shutdown and its registration. The index
// calls themselves are in the platform bodies.
//
// Destroying a value: the slot is cleared first, then the destructor runs, so
// code that reaches the slot again (a later destructor that reports an error
// and so reaches the error context, say) finds it empty and starts afresh
// instead of using a destroyed value.
//
// Who destroys what:
//   - a thread the module started: RunThread runs RunDestructors after the
//     thread's function has returned;
//   - the main thread: the "Tessaril::Thread" shutdown runs RunDestructors;
//   - any other thread: on Win32, SetValue registers an exit callback for the
//     value, run when the thread ends; POSIX keys run their destructor
//     themselves, so nothing is registered there.
#include <cstdlib>

#include "Tessaril/Sys/Platform.h"
#include "Tessaril/Using.h"
#include "Thread/ThreadInternal.h"

namespace Lock = Tessaril::Lock;
using Tessaril::Thread::ExitCallback;

namespace {

// POSIX keys destroy their values at every thread's end by themselves.
constexpr bool kKeysRunDestructors = TESSARIL_OS_POSIX;
// Passes of RunDestructors over values that destructors stored anew.
constexpr int kDestructorPasses = 4;
constexpr int32_t kFirstExitCapacity = 16;

// Slots with an index, in order of creation; never emptied. Under the module lock.
Tessaril::ThreadLocalStorage::Slot* g_slots[Tessaril::ThreadLocalStorage::kMaxSlots];
int32_t g_slotCount = 0;

// Pending exit callbacks; grows by doubling. On the run-time heap, like the
// thread records: threads end whenever they end, also after the allocator
// chain has shut down. Under the module lock.
ExitCallback* g_exits = nullptr;
int32_t g_exitCount = 0;
int32_t g_exitCapacity = 0;

bool AppendExitCallback(const ExitCallback& entry) {
  if (g_exitCount == g_exitCapacity) {
    const int32_t capacity = g_exitCapacity ? g_exitCapacity * 2 : kFirstExitCapacity;
    void* grown = std::realloc(g_exits, capacity * sizeof(ExitCallback));
    if (!grown) return false;  // no memory: the old table stays as it was
    g_exits = static_cast<ExitCallback*>(grown);
    g_exitCapacity = capacity;
  }
  g_exits[g_exitCount++] = entry;
  return true;
}

// Runs one removed entry. A value's entry on its own thread destroys what the
// slot holds now (nothing when the thread cleared it) and clears it first;
// on another thread only the value last stored can be given.
void Invoke(const ExitCallback& entry, bool ownThread) {
  if (entry.slot && ownThread) {
    const uintptr_t index = entry.slot->GetIndex();
    void* value = System_Thread::GetKeyValue(index);
    if (!value) return;
    System_Thread::SetKeyValue(index, nullptr);
    if (entry.function) entry.function(value);
    return;
  }
  if (entry.function) entry.function(entry.argument);
}

bool CreateKeyLocked(Tessaril::ThreadLocalStorage::Slot* slot,
                     Tessaril::ThreadLocalStorage::Destructor destructor) {
  // A full table refuses the slot before it takes an index: a value whose
  // destructor nobody would run must not be stored.
  if (g_slotCount >= Tessaril::ThreadLocalStorage::kMaxSlots) return false;
  uintptr_t index;
  if (!System_Thread::AllocateKey(&index, destructor)) return false;
  slot->destructor = destructor;
  slot->SetIndex(index);  // publishes the destructor with the index
  g_slots[g_slotCount++] = slot;
  return true;
}

}  // namespace

namespace System_Thread {

void AddSlotExitCallback(const Slot* slot, void* value, Destructor destructor) {
  Lock::ScopedMutex hold(&g_moduleLock);
  const uint32_t threadId = CurrentThreadId();
  // One entry per thread and slot: a new value replaces the old one, so
  // storing again never destroys twice.
  for (int32_t i = 0; i < g_exitCount; ++i) {
    if (g_exits[i].threadId == threadId && g_exits[i].slot == slot) {
      g_exits[i].argument = value;
      g_exits[i].function = destructor;
      return;
    }
  }
  if (AppendExitCallback({threadId, value, destructor, slot})) ArmThreadExit();
}

void FreeExitCallbacks() {
  if (g_exitCount > 0) return;
  std::free(g_exits);
  g_exits = nullptr;
  g_exitCapacity = 0;
}

}  // namespace System_Thread

namespace Tessaril {
namespace ThreadLocalStorage {

using namespace System_Thread;

bool Slot::AllocateIndex() {
  uintptr_t index;
  if (!AllocateKey(&index, nullptr)) return false;
  SetIndex(index);
  return true;
}

void Slot::SetIndex(uintptr_t index) { indexWord.store(~index, std::memory_order_release); }

uintptr_t Slot::GetIndex() const { return ~indexWord.load(std::memory_order_acquire); }

bool IsAllocated(const Slot* slot) { return slot->indexWord.load(std::memory_order_acquire) != 0; }

bool EnsureKey(Slot* slot, Destructor destructor) {
  Thread::Initialize();
  Lock::ScopedMutex hold(&g_moduleLock);
  if (IsAllocated(slot)) return true;
  return CreateKeyLocked(slot, destructor);
}

bool CreateKey(Slot* slot, Destructor destructor) {
  Thread::Initialize();
  Lock::ScopedMutex hold(&g_moduleLock);
  return CreateKeyLocked(slot, destructor);
}

bool CreateKeyNoDestructor(Slot* slot) { return CreateKey(slot, nullptr); }

bool RegisterSlot(Slot* slot) {
  Thread::Initialize();
  Lock::ScopedMutex hold(&g_moduleLock);
  if (g_slotCount >= kMaxSlots) return false;
  g_slots[g_slotCount++] = slot;
  return true;
}

void* GetValue(const Slot* slot) {
  if (!IsAllocated(slot)) return nullptr;
  return GetKeyValue(slot->GetIndex());
}

void SetValue(Slot* slot, void* value) {
  if (!IsAllocated(slot)) return;
  SetKeyValue(slot->GetIndex(), value);
  if (!slot->destructor || !value || kKeysRunDestructors) return;
  Thread::Initialize();
  // A module thread destroys its values when its function returns (a pool
  // worker only when it ends, hence the exception for one between jobs).
  Thread::ThreadRecord* current = CurrentRecord();
  if (current && !IsIdlePoolWorker(current)) return;
  AddSlotExitCallback(slot, value, slot->destructor);
}

void SetThreadRecordValue(Thread::ThreadRecord* record) {
  Thread::Initialize();
  SetValue(&g_currentThreadSlot, record);
}

void* GetOrCreate(Factory factory, Slot* slot, Destructor destructor) {
  void* value = GetValue(slot);
  if (value) return value;
  if (!EnsureKey(slot, destructor)) return nullptr;
  value = factory ? factory() : nullptr;
  SetValue(slot, value);
  return value;
}

void RunDestructors() {
  if (!IsInitialized()) return;
  Lock::ScopedMutex hold(&g_moduleLock);
  for (int pass = 0; pass < kDestructorPasses; ++pass) {
    bool ran = false;
    for (int32_t i = 0; i < g_slotCount; ++i) {
      Slot* slot = g_slots[i];
      if (!slot->destructor) continue;
      const uintptr_t index = slot->GetIndex();
      void* value = GetKeyValue(index);
      if (!value) continue;
      SetKeyValue(index, nullptr);
      slot->destructor(value);
      ran = true;
    }
    if (!ran) break;
  }
}

void Shutdown() {
  if (!IsInitialized()) return;
  Lock::ScopedMutex hold(&g_moduleLock);
  const uint32_t self = CurrentThreadId();
  // Callbacks may register more; the loop reads the count (and the table,
  // which may move) again each time.
  for (int32_t i = 0; i < g_exitCount; ++i) {
    const ExitCallback entry = g_exits[i];
    g_exits[i] = ExitCallback();
    Invoke(entry, entry.threadId == self);
  }
  g_exitCount = 0;
  FreeExitCallbacks();
}

}  // namespace ThreadLocalStorage

namespace Thread {

void AddExitCallback(void* argument, void (*function)(void*)) {
  Initialize();
  Lock::ScopedMutex hold(&System_Thread::g_moduleLock);
  if (AppendExitCallback({System_Thread::CurrentThreadId(), argument, function, nullptr}))
    System_Thread::ArmThreadExit();
}

void RunExitCallbacks(uint32_t threadId) {
  if (!System_Thread::IsInitialized()) return;
  Lock::ScopedMutex hold(&System_Thread::g_moduleLock);
  const bool ownThread = threadId == System_Thread::CurrentThreadId();
  for (int32_t i = 0; i < g_exitCount;) {
    if (g_exits[i].threadId != threadId) {
      ++i;
      continue;
    }
    // Take the entry out first (the last one fills the hole and is examined
    // next); the call may add entries or move the table.
    const ExitCallback entry = g_exits[i];
    g_exits[i] = g_exits[--g_exitCount];
    g_exits[g_exitCount] = ExitCallback();
    Invoke(entry, ownThread);
  }
}

}  // namespace Thread
}  // namespace Tessaril

namespace {

// Registers "Tessaril::ThreadLocalStorage" (after the thread module, which
// its shutdown needs) and sets the thread module up.
struct ThreadLocalStorageRegistration {
  Tessaril::Using::ScopedUse use{"Tessaril::ThreadLocalStorage"};
  ThreadLocalStorageRegistration() {
    Tessaril::Using::SetShutdownCallback("Tessaril::ThreadLocalStorage",
                                         Tessaril::ThreadLocalStorage::Shutdown);
    Tessaril::Using::AddDependency("Tessaril::ThreadLocalStorage", "Tessaril::Thread");
    Tessaril::Using::AddDependency("Tessaril::ThreadLocalStorage", "Tessaril::Memory");
    Tessaril::Thread::Initialize();
  }
} g_threadLocalStorageRegistration;

}  // namespace
