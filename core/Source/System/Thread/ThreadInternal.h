// Inside the thread module: the module state shared by the generic files
// (Thread.cpp, ThreadLocalStorage.cpp) and the platform bodies (Thread_Win32.cpp,
// macos/System/Thread_MacOSX.cpp), the record helpers the thread pool also
// uses, and the calls each body supplies under the same names.
#pragma once

#include <cstdint>

#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadLocalStorage.h"

namespace System_Thread {

using Tessaril::Thread::ThreadFunction;
using Tessaril::Thread::ThreadRecord;
using Tessaril::ThreadLocalStorage::Destructor;
using Tessaril::ThreadLocalStorage::Slot;

// ---- module state (Thread.cpp) ----------------------------------------------

/// Guards the slot table and the exit callbacks; held while thread-local
/// destructors and exit callbacks run. May be taken before the registry lock,
/// never after it.
extern Tessaril::Lock::Mutex g_moduleLock;
/// Guards the thread set; held only around the set operations.
extern Tessaril::Lock::Mutex g_registryLock;
/// Value: the calling thread's ThreadRecord. No destructor.
extern Slot g_currentThreadSlot;
/// True once Initialize has finished.
bool IsInitialized();

/// Set by the thread pool when it creates the global pool; the thread
/// shutdown calls it to shut that pool down and free it.
extern void (*g_globalPoolShutdown)();

// ---- records (Thread.cpp) -----------------------------------------------------

/// Allocates record + name + terminator, zero-filled: state 0, reference count
/// 2, registered in the thread set. Null when the allocation fails.
ThreadRecord* NewRecord(ThreadFunction function, void* argument, const char* name);
/// NewRecord for a pool job, without a name and not registered itself: the
/// set holds its worker's record, and snapshots add the job that worker runs.
/// That keeps the registry lock (and the set's allocation) out of the
/// hand-off of every job.
ThreadRecord* NewJobRecord(ThreadFunction function, void* argument);
/// Frees a record that is no longer registered.
void FreeRecord(ThreadRecord* record);
void Register(ThreadRecord* record);
/// Removing the last record frees the set.
void Unregister(ThreadRecord* record);

/// A copy of the thread set, taken under the registry lock: its records and
/// the current job of each pool worker among them.
struct RecordSnapshot {
  ThreadRecord** records;  // block from the allocator chain; null when empty
  int32_t count;
};
/// Fills the snapshot (free it with FreeSnapshot).
void SnapshotRecords(RecordSnapshot* snapshot);
void FreeSnapshot(RecordSnapshot* snapshot);

/// Search state of MatchThreadId.
struct ThreadIdSearch {
  uint32_t threadId;     // the id looked for
  ThreadRecord* found;   // set when a record with that id is visited
};
/// Visitor of a search by thread id: stores the record when the ids match;
/// returns the searched id.
uint32_t MatchThreadId(ThreadRecord* record, ThreadIdSearch* search);

/// The body of every module thread, called by each platform's start routine:
/// publishes the record, waits while held, runs the function, destroys the
/// thread's thread-local values, marks the record finished and drops the
/// thread's reference. Returns the function's result.
int32_t RunThread(ThreadRecord* record);

/// The calling thread's current record, without the pool-job substitution.
ThreadRecord* CurrentRecord();
/// True for a pool worker's own thread record whose worker runs no job now.
bool IsIdlePoolWorker(const ThreadRecord* current);

// ---- exit callbacks (ThreadLocalStorage.cpp) ------------------------------------

/// Adds, or updates, the calling thread's entry for a slot's value.
void AddSlotExitCallback(const Slot* slot, void* value, Destructor destructor);
/// Frees the exit-callback table once it is empty.
void FreeExitCallbacks();

// ---- platform bodies (Thread_Win32.cpp, macos/System/Thread_MacOSX.cpp) -----------

/// Once, from Initialize: whatever the platform needs to run the exit
/// callbacks of a thread when it ends.
void PlatformInitialize();
/// Makes sure the calling thread's end will run its exit callbacks.
void ArmThreadExit();
/// The calling thread's id as records and exit callbacks hold it.
uint32_t CurrentThreadId();
/// YieldTimeSlice's system call.
void YieldThread();

/// Starts the thread of a new record (state already set): its handle and id go
/// into the record. False when the system refused.
bool Spawn(ThreadRecord* record, uint32_t flags, uint32_t stackSize);
/// Lets a thread spawned held run.
void ResumeSpawned(ThreadRecord* record);
/// Waits for the record's thread to end; false when the wait failed.
bool WaitForThread(ThreadRecord* record);
/// Called when the last reference goes: closes (Win32) or detaches (POSIX,
/// unless joined) the handle.
void CloseThreadHandle(ThreadRecord* record);

bool SetPlatformPriority(ThreadRecord* record, int32_t level);
/// False when the system's priority is none of the mapped ones.
bool GetPlatformPriority(ThreadRecord* record, int32_t* level);
bool SetPlatformAffinity(ThreadRecord* record, uint64_t mask);

/// Index calls of the slots. The destructor is given to the system where it
/// runs destructors itself (POSIX keys); Win32 ignores it.
bool AllocateKey(uintptr_t* index, Destructor destructor);
void* GetKeyValue(uintptr_t index);
void SetKeyValue(uintptr_t index, void* value);

}  // namespace System_Thread
