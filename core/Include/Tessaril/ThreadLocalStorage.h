// Thread-local storage slots: one pointer-sized value per thread, with an
// optional destructor that runs when the thread ends.
//
// A Slot is a static object of its user, zero-initialised (no index yet) and
// never freed. Slots with a destructor are listed in the module's slot table;
// the module destroys their values when one of its threads ends, when another
// thread ends (Win32: an exit callback; POSIX: the key's own destructor), and
// for the main thread at the "Tessaril::Thread" shutdown. A value is always
// cleared from its slot before its destructor runs, so a destructor that
// reaches the slot again (through a report, say) sees it empty.
//
// Generic code: core/Source/System/Thread/ThreadLocalStorage.cpp; the index
// calls are in the Win32 and POSIX thread bodies.
#pragma once

#include <atomic>
#include <cstdint>

namespace Tessaril {
namespace Thread {
struct ThreadRecord;
}  // namespace Thread

namespace ThreadLocalStorage {

/// Destroys a value left in a slot; never called with null.
typedef void (*Destructor)(void* value);
/// Makes a thread's first value for GetOrCreate.
typedef void* (*Factory)();

struct Slot {
  std::atomic<uintptr_t> indexWord;  // bitwise complement of the system index (TLS index or pthread key); 0 = none yet
  Destructor destructor;             // may be null; set before the index is published

  /// Allocates an index only (no destructor, no registration); false when the
  /// system has none left.
  [[nodiscard]] bool AllocateIndex();
  void SetIndex(uintptr_t index);
  /// The system index; meaningful only once the slot has one.
  uintptr_t GetIndex() const;
};

/// Capacity of the slot table (the system registers about a dozen).
constexpr int kMaxSlots = 128;

/// Under the module lock: gives the slot an index, the destructor and a place
/// in the slot table unless it already has an index (it then keeps its
/// destructor). False when no index is left or the slot table is full.
[[nodiscard]] bool EnsureKey(Slot* slot, Destructor destructor);
/// The same without the check for an existing index.
[[nodiscard]] bool CreateKey(Slot* slot, Destructor destructor);
[[nodiscard]] bool CreateKeyNoDestructor(Slot* slot);
/// Appends the slot to the slot table; false when the table is full.
[[nodiscard]] bool RegisterSlot(Slot* slot);
bool IsAllocated(const Slot* slot);

/// The calling thread's value; null for a slot without index.
void* GetValue(const Slot* slot);
/// Stores the calling thread's value and arranges for its destruction when a
/// thread the module did not start (or a pool worker between jobs) ends.
/// Ignored for a slot without index.
void SetValue(Slot* slot, void* value);
/// Publishes a record as the calling thread's current record (for threads
/// that other code started and that want one).
void SetThreadRecordValue(Thread::ThreadRecord* record);
/// The calling thread's value; when it has none, makes sure the slot has an
/// index (EnsureKey) and stores factory()'s result. Null when no index could
/// be had (or the factory gave null).
void* GetOrCreate(Factory factory, Slot* slot, Destructor destructor);

/// Destroys the calling thread's values of every slot in the table that has a
/// destructor, each cleared first. Values that the destructors store anew are
/// destroyed in further passes (at most four in all).
void RunDestructors();

/// The "Tessaril::ThreadLocalStorage" shutdown callback: runs every pending
/// exit callback, whatever its thread, and empties the table.
void Shutdown();

}  // namespace ThreadLocalStorage
}  // namespace Tessaril
