// Win32 body of the thread module: CreateThread, thread handles, priorities,
// affinity masks, TLS indexes and the thread-exit hook. Only Win32 code lives
// here; the rules are in Thread.cpp and ThreadLocalStorage.cpp.
//
// Thread-exit hook: one fiber-local-storage index with a callback. A thread
// that gets an exit callback stores a non-null marker in it; when the thread
// ends, the system runs the callback on that thread (before its TLS values
// go), which runs the thread's exit callbacks. The same holds under Wine,
// where a winelib program has no PE TLS directory to list a callback in.
//
// Threads are made with CreateThread: a winelib program's C runtime is glibc,
// which has no _beginthreadex, and the module's threads use no C runtime
// state that would need it.
#include <windows.h>

#include "Thread/ThreadInternal.h"

namespace System_Thread {
namespace {

DWORD g_exitIndex = FLS_OUT_OF_INDEXES;

// The level of each Win32 priority, both ways.
const int kWin32Priorities[7] = {
    THREAD_PRIORITY_IDLE,   THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
    THREAD_PRIORITY_TIME_CRITICAL};

void WINAPI ExitHook(void* marker) {
  if (marker) Tessaril::Thread::TlsCallback(nullptr, DLL_THREAD_DETACH, nullptr);
}

DWORD WINAPI ThreadMain(void* argument) {
  return static_cast<DWORD>(RunThread(static_cast<ThreadRecord*>(argument)));
}

// The handle to act on: the record's own, or for a record without one (the
// main thread's, a pool job's) the calling thread when the record is its own.
HANDLE TargetHandle(ThreadRecord* record) {
  if (record->handle) return static_cast<HANDLE>(record->handle);
  if (record == Tessaril::Thread::GetCurrent()) return GetCurrentThread();
  return nullptr;
}

}  // namespace

void PlatformInitialize() { g_exitIndex = FlsAlloc(ExitHook); }

void ArmThreadExit() {
  if (g_exitIndex == FLS_OUT_OF_INDEXES) return;
  const DWORD lastError = GetLastError();  // see GetKeyValue
  if (!FlsGetValue(g_exitIndex)) FlsSetValue(g_exitIndex, reinterpret_cast<void*>(1));
  SetLastError(lastError);
}

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

void YieldThread() { SwitchToThread(); }

bool Spawn(ThreadRecord* record, uint32_t flags, uint32_t stackSize) {
  DWORD creation = (flags & Tessaril::Thread::kCreateHeld) ? CREATE_SUSPENDED : 0;
  if (stackSize > 0) creation |= STACK_SIZE_PARAM_IS_A_RESERVATION;
  DWORD threadId = 0;
  HANDLE handle = CreateThread(nullptr, stackSize, ThreadMain, record, creation, &threadId);
  if (!handle) return false;
  record->handle = handle;
  record->threadId = threadId;
  return true;
}

void ResumeSpawned(ThreadRecord* record) { ResumeThread(static_cast<HANDLE>(record->handle)); }

bool WaitForThread(ThreadRecord* record) {
  return record->handle &&
         WaitForSingleObject(static_cast<HANDLE>(record->handle), INFINITE) == WAIT_OBJECT_0;
}

void CloseThreadHandle(ThreadRecord* record) {
  if (!record->handle) return;
  CloseHandle(static_cast<HANDLE>(record->handle));
  record->handle = nullptr;
}

bool SetPlatformPriority(ThreadRecord* record, int32_t level) {
  HANDLE handle = TargetHandle(record);
  return handle && SetThreadPriority(handle, kWin32Priorities[level]) != 0;
}

bool GetPlatformPriority(ThreadRecord* record, int32_t* level) {
  HANDLE handle = TargetHandle(record);
  if (!handle) return false;
  const int priority = GetThreadPriority(handle);
  for (int32_t i = 0; i < 7; ++i) {
    if (kWin32Priorities[i] == priority) {
      *level = i;
      return true;
    }
  }
  return false;  // THREAD_PRIORITY_ERROR_RETURN or a value outside the map
}

bool SetPlatformAffinity(ThreadRecord* record, uint64_t mask) {
  HANDLE handle = TargetHandle(record);
  return handle && SetThreadAffinityMask(handle, static_cast<DWORD_PTR>(mask)) != 0;
}

bool AllocateKey(uintptr_t* index, Destructor) {
  const DWORD allocated = TlsAlloc();
  if (allocated == TLS_OUT_OF_INDEXES) return false;
  *index = allocated;
  return true;
}

void* GetKeyValue(uintptr_t index) {
  // TlsGetValue clears the thread's last error; callers read values between
  // a failing call and their GetLastError.
  const DWORD lastError = GetLastError();
  void* value = TlsGetValue(static_cast<DWORD>(index));
  SetLastError(lastError);
  return value;
}

void SetKeyValue(uintptr_t index, void* value) { TlsSetValue(static_cast<DWORD>(index), value); }

}  // namespace System_Thread
