// Win32 body of the lock services: critical sections, the address (or the
// Win32 event) an event's waiters sleep on and the interlocked operations. Only Win32 code lives here.
#include <windows.h>

#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Lock {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Mutex::storage), "Mutex storage too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(Mutex), "Mutex storage misaligned");
static_assert(sizeof(LONG) == sizeof(int32_t), "LONG must be 32 bits");

static CRITICAL_SECTION* Section(Mutex* mutex) {
  return reinterpret_cast<CRITICAL_SECTION*>(mutex->storage);
}

void InitMutex(Mutex* mutex) { InitializeCriticalSection(Section(mutex)); }

void EnterMutex(Mutex* mutex) { EnterCriticalSection(Section(mutex)); }

int LeaveMutex(Mutex* mutex) {
  LeaveCriticalSection(Section(mutex));
  return 0;
}

void DestroyMutex(Mutex* mutex) {
  DeleteCriticalSection(Section(mutex));
  // A destroyed mutex is recognisably empty.
  Section(mutex)->DebugInfo = nullptr;
}

// TryEnterCriticalSection is bound at run time, once per process; a kernel32
// without it makes every try fail rather than call through a null pointer.
typedef BOOL(WINAPI* TryEnterFunction)(CRITICAL_SECTION*);
static TryEnterFunction g_tryEnter = nullptr;
static OnceFlag g_tryEnterOnce;

static void BindTryEnter(uintptr_t) {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (kernel)
    g_tryEnter = reinterpret_cast<TryEnterFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "TryEnterCriticalSection")));
}

Mutex* TryEnterMutex(Mutex* mutex) {
  CallOnce(BindTryEnter, &g_tryEnterOnce, 0);
  if (!g_tryEnter) return nullptr;
  return g_tryEnter(Section(mutex)) ? mutex : nullptr;
}

}  // namespace Lock
}  // namespace Tessaril

namespace {

// WaitOnAddress and WakeByAddressSingle (Windows 8 on), bound at run time
// once per process. A waiter sleeps on the event's own state word: under
// Wine each SetEvent and each wait that sleeps on an event object is a round
// trip to its server, where the address's wait is a futex of the thread. A
// system without them keeps the event object.
typedef BOOL(WINAPI* WaitOnAddressFunction)(volatile void*, void*, SIZE_T, DWORD);
typedef void(WINAPI* WakeByAddressFunction)(void*);
WaitOnAddressFunction g_waitOnAddress = nullptr;
WakeByAddressFunction g_wakeByAddress = nullptr;
Tessaril::Lock::OnceFlag g_addressWaitOnce;

void BindAddressWait(uintptr_t) {
  HMODULE kernel = GetModuleHandleW(L"kernelbase.dll");
  if (!kernel) return;
  auto wait = reinterpret_cast<WaitOnAddressFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "WaitOnAddress")));
  auto wake = reinterpret_cast<WakeByAddressFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "WakeByAddressSingle")));
  if (wait && wake) {
    g_waitOnAddress = wait;
    g_wakeByAddress = wake;
  }
}

// An event whose waiters sleep on its state word holds itself as its handle:
// there is no object to close.
bool SleepsOnAddress(const Tessaril::Lock::Event* event) { return event->handle == event; }

}  // namespace

void System_Lock::CreateEventHandle(Tessaril::Lock::Event* event) {
  Tessaril::Lock::CallOnce(BindAddressWait, &g_addressWaitOnce, 0);
  event->handle = g_waitOnAddress ? static_cast<void*>(event) : CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

bool System_Lock::HasEventHandle(const Tessaril::Lock::Event* event) {
  return event->handle != nullptr;
}

bool System_Lock::WakeEventSleeper(Tessaril::Lock::Event* event) {
  if (SleepsOnAddress(event)) {
    g_wakeByAddress(&event->state);
    return true;
  }
  return SetEvent(static_cast<HANDLE>(event->handle)) != 0;
}

int System_Lock::SleepOnEvent(Tessaril::Lock::Event* event, uint32_t milliseconds) {
  const DWORD timeout = milliseconds == kSleepForever ? INFINITE : milliseconds;
  if (SleepsOnAddress(event)) {
    // Sleeps while the word holds what it holds now, so a signal (or another
    // sleeper counting itself) set before the sleep begins ends it at once;
    // the caller looks again after every wake-up.
    uint32_t seen = event->state.load(std::memory_order_acquire);
    if (seen & 1) return 1;
    static_assert(sizeof(event->state) == sizeof(uint32_t), "the state word is waited on as 32 bits");
    if (g_waitOnAddress(&event->state, &seen, sizeof(seen), timeout)) return 1;
    return GetLastError() == ERROR_TIMEOUT ? 0 : -1;
  }
  switch (WaitForSingleObject(static_cast<HANDLE>(event->handle), timeout)) {
    case WAIT_OBJECT_0:
      return 1;
    case WAIT_TIMEOUT:
      return 0;
    default:
      return -1;
  }
}

namespace Tessaril {
namespace Lock {

namespace {

// True once the process has begun to end (ExitProcess): the system takes
// back every handle then. Under Wine, the destructors of a winelib
// program's static objects run after the process has left the Wine server,
// where a call such as CloseHandle ends the process with exit code 0,
// whatever the program's own code was.
bool ProcessIsEnding() {
  using Query = BOOLEAN(WINAPI*)();
  static const Query query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return query && query();
}

}  // namespace

bool EventDestroy(Event* event) {
  if (SleepsOnAddress(event) || ProcessIsEnding()) return true;
  return CloseHandle(static_cast<HANDLE>(event->handle)) != 0;
}

void EventClose(Event* event) {
  if (!event->handle) return;
  if (!SleepsOnAddress(event) && !ProcessIsEnding()) CloseHandle(static_cast<HANDLE>(event->handle));
  event->handle = nullptr;
}

int32_t AtomicIncrement(volatile int32_t* counter) {
  return InterlockedIncrement(reinterpret_cast<volatile LONG*>(counter));
}

int32_t AtomicDecrement(volatile int32_t* counter) {
  return InterlockedDecrement(reinterpret_cast<volatile LONG*>(counter));
}

bool AtomicCompareExchange(volatile int32_t* target, int32_t value, int32_t expected) {
  return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(target), value, expected) ==
         expected;
}

}  // namespace Lock

namespace Thread {
bool Sleep(uint32_t milliseconds) {
  ::Sleep(milliseconds);
  return true;
}
}  // namespace Thread

}  // namespace Tessaril
