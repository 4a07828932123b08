// Threads: the records the module keeps for every thread it starts (and for
// every job a thread pool runs), their priorities and processor affinity, the
// per-thread exit callbacks, and the worker group of the archive library.
//
// A ThreadRecord is reference-counted: the creator holds one reference (from
// Create, dropped with Release) and the thread holds one (dropped when its
// function has returned and its thread-local values are destroyed). Whoever
// drops the last one frees the record, so creator and thread may finish in
// either order.
//
// Generic code: core/Source/System/Thread/Thread.cpp; bodies: Thread_Win32.cpp
// (CreateThread) and macos/System/Thread_MacOSX.cpp (pthreads). Thread::Sleep
// is declared in Lock.h with the lock primitives.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Allocator_STL.h"

namespace Tessaril {
namespace ThreadLocalStorage {
struct Slot;
}  // namespace ThreadLocalStorage

namespace Thread {

/// A thread pool's worker; the pool defines it. Records of pool jobs (and the
/// worker's own thread record) point to their worker.
struct PoolWorker;

/// The body of a thread or pool job; its result is kept in the record.
typedef int32_t (*ThreadFunction)(void* argument);

/// Flags of Create.
enum : uint32_t {
  kCreateHeld = 1,  // start in the held state (state 0) until Resume
};

/// Record states.
enum : int32_t {
  kStateHeld = 0,
  kStateRunning = 1,
  kStateFinished = -1,
};

/// The system's seven priority levels.
enum Priority : int32_t {
  kPriorityIdle = 0,
  kPriorityLowest = 1,
  kPriorityBelowNormal = 2,
  kPriorityNormal = 3,
  kPriorityAboveNormal = 4,
  kPriorityHighest = 5,
  kPriorityTimeCritical = 6,
};

/// Processor affinity: mode 0 binds to the single processor `value`, mode 1
/// allows all processors (value ignored). Any other mode is invalid.
struct AffinitySetting {
  int32_t mode;   // 0 one processor, 1 all processors
  int32_t value;  // mode 0: the processor's index

  /// Mode 1, or mode 0 with 0 <= value < the logical processor count.
  bool IsValid() const;
  /// The processor mask, as wide as the system's (64 bits here):
  /// 1 << (value mod 64) for mode 0; (1 << n) - 1 for mode 1 with n logical
  /// processors, all bits when n >= 64; 1 for any other mode.
  uint64_t ToMask() const;
};

/// One thread started by the module, one pool job, or the main thread. The
/// name is stored in the same allocation, behind the record.
struct ThreadRecord {
  void* handle;                    // system handle (Win32 HANDLE, POSIX pthread_t); null for a pool job and the main thread
  uint32_t threadId;               // system thread id (POSIX: the module's own id); 0 for a pool job
  AffinitySetting affinity;        // last applied with SetAffinity; {0, 0} at creation
  void* argument;                  // passed to the function
  ThreadFunction function;         // null for the main thread
  std::atomic<int32_t> state;      // kStateHeld, kStateRunning or kStateFinished
  volatile int32_t referenceCount;  // 2 at creation (creator and thread); atomic operations only
  int32_t result;                  // the function's return value, once it has returned
  PoolWorker* owner;               // the worker of a pool job or of a worker's own thread; null otherwise
  int64_t deadlineStart;           // watchdog start time, 0 = none (nothing sets it)
  int64_t deadlineLength;          // watchdog time-out in nanoseconds, 0 = none (nothing sets it)
  std::atomic<int32_t> joinClaimed;  // POSIX: 1 while the one Join waits in pthread_join, 2 once joined; unused on Win32
  const char* name;                // the copy behind the record; "" when none was given
  bool inThreadSet;                // registered itself; a pool job is reached through its worker's record instead
};

/// {thread id, argument, function}: a call made when that thread ends. An
/// entry made for a thread-local value also names its slot, which is cleared
/// before the call.
struct ExitCallback {
  uint32_t threadId;         // the thread whose end runs it
  void* argument;            // passed to the function
  void (*function)(void*);   // may be null (the entry is then only cleared)
  const ThreadLocalStorage::Slot* slot;  // the slot of a thread-local value, or null
};

/// Sets the module up: once per process, by the static initialiser of
/// "Tessaril::Thread" or the first public call. Every call below runs it.
void Initialize();

/// Starts `function(argument)` on a new thread. `flags` may hold kCreateHeld;
/// a stack size of 0 takes the default. The caller owns one reference to
/// *record (Release it); on failure *record is null and the result false.
[[nodiscard]] bool Create(ThreadFunction function, void* argument, ThreadRecord** record,
                          const char* name, uint32_t flags, uint32_t stackSize);
/// Create without keeping the record: the thread frees it when it ends.
bool StartDetached(ThreadFunction function, void* argument, const char* name = nullptr);
/// Lets a thread created held run (state 0 -> 1); false for any other record.
bool Resume(ThreadRecord* record);
/// One more reference for a second owner (who Releases it too); the record
/// itself, null for null.
ThreadRecord* AddReference(ThreadRecord* record);
/// Drops one reference; the last one closes the handle, unregisters and frees
/// the record. A null record is ignored. Always true.
bool Release(ThreadRecord* record);
/// Waits until the thread has ended, exit steps included, or the pool job has
/// finished; a null record or a finished job needs no wait. True unless the
/// wait failed.
bool Join(ThreadRecord* record);
/// True for a record that has not finished (a held record counts as running).
bool IsRunning(const ThreadRecord* record);
/// Gives the rest of the calling thread's time slice to another ready thread,
/// returning at once when there is none (unlike Sleep(0) on POSIX, which
/// waits out the timer slack, some 50 microseconds on Linux).
void YieldTimeSlice();
/// Who is calling: the thread's record, or inside a pool job the job's own,
/// so that a job sees itself and not the worker that runs it. Null on a
/// thread this module does not know.
ThreadRecord* GetCurrent();

/// Priorities and affinity act on the record's thread; a record without a
/// handle (the main thread's, a pool job's) acts on the calling thread when it
/// is that thread's current record. On POSIX a scheduling policy with a single
/// priority (Linux's default) holds only the normal level, and affinity
/// settings are only recorded (macOS has no processor masks).
///
/// False for a level outside 0-6 or when the system refuses.
bool SetPriority(ThreadRecord* record, int32_t level);
/// Stores the thread's level; leaves *level as it was when the system's
/// priority is none of the seven mapped values or cannot be read.
void GetPriority(ThreadRecord* record, int32_t* level);
/// False for an invalid setting or when the system refuses; on success the
/// setting is recorded in the record.
bool SetAffinity(ThreadRecord* record, const AffinitySetting& setting);
/// Copies the record's setting; true when it is valid.
bool GetAffinity(const ThreadRecord* record, AffinitySetting* setting);

/// Registers function(argument) to run when the calling thread ends. The table
/// grows as needed; only an allocation failure drops a request.
void AddExitCallback(void* argument, void (*function)(void*));
/// Runs and removes the exit callbacks of the thread with that id (the
/// module's thread id: Win32 thread ids, the module's own ids on POSIX); run
/// on the thread itself when it ends.
void RunExitCallbacks(uint32_t threadId);

/// Thread-exit notification: reason 0 (process detach) or 3 (thread detach)
/// runs the calling thread's exit callbacks. Called at the end of every thread
/// that has exit callbacks: on Win32 from a fiber-local-storage callback (also
/// under Wine, where a winelib program has no PE TLS directory), on POSIX from
/// a key destructor.
void TlsCallback(void* module, uint32_t reason, void* reserved);

/// The "Tessaril::Thread" shutdown callback: destroys the calling (main)
/// thread's thread-local values and frees the main thread's record.
void Shutdown();

/// A fixed set of worker threads, each waiting for a function to run. A member
/// of the archive library's global state; nothing in the system starts a
/// worker, so the list stays empty.
struct WorkerGroup {
  struct Worker {
    ThreadRecord* thread;        // the worker's thread (the creator's reference)
    Lock::Event wake;            // signalled to hand over a function or to stop
    Lock::Event done;            // signalled when the function has returned
    void (*function)(void*);     // the function to run; null when none
    void* argument;              // its argument
    std::atomic<bool> run;       // cleared to make the worker end
  };

  Lock::Mutex mutex;  // guards the worker list
  std::vector<Worker*, Memory::AllocSTL<Worker*>> workers;  // the group owns them
  int32_t workerCount;  // the processor count, set by Init

  void Init();
  /// Stops and frees every worker, then destroys the mutex.
  void Destroy();
  /// Ends the worker's thread (after its current function), joins and
  /// releases it and closes its events. The worker itself is not freed.
  void StopWorker(Worker* worker);
  /// A worker's thread: waits for wake, runs the function, signals done.
  static int32_t WorkerMain(void* worker);
};

}  // namespace Thread
}  // namespace Tessaril
