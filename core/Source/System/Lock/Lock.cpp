// Platform-neutral part of the lock services: the run-once guard.
// Only truly platform-independent code lives here; the primitives themselves
// are in Lock_Win32.cpp and macos/System/Lock_MacOSX.cpp.
#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Lock {

void CallOnce(void (*function)(uintptr_t), OnceFlag* flag, uintptr_t argument) {
  if (flag->done.load(std::memory_order_acquire)) return;
  // The counter is never lowered, so only the first arrival ever runs.
  if (flag->entries.fetch_add(1, std::memory_order_acq_rel) + 1 == 1) {
    function(argument);
    flag->done.store(true, std::memory_order_release);
    return;
  }
  while (!flag->done.load(std::memory_order_acquire)) Thread::Sleep(1);
}

}  // namespace Lock
}  // namespace Tessaril
