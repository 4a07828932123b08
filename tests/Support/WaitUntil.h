// The one wait of the tests for something another thread or process must
// bring about, with the one patience of all tests.
//
// The patience only ends a test that has already failed (a lost signal, a
// hung job): a test never passes or fails by how fast the machine is. It is
// generous because a loaded machine, the sanitizers and Wine are slow.
#pragma once

#include <cstdint>

#include "Tessaril/Lock.h"
#include "Tessaril/Time.h"

namespace TestSupport {

/// How long a test waits for what must happen, in milliseconds.
constexpr uint32_t kPatienceMs = 60000;

/// Polls the condition every pollMs milliseconds; true once it holds, false
/// when it still does not after kPatienceMs.
template <class Condition>
bool WaitUntil(Condition condition, uint32_t pollMs = 1) {
  const uint64_t deadline = Tessaril::Time::GetTickNanoseconds() + uint64_t(kPatienceMs) * 1000000;
  while (Tessaril::Time::GetTickNanoseconds() < deadline) {
    if (condition()) return true;
    (void)Tessaril::Thread::Sleep(pollMs);
  }
  return condition();
}

}  // namespace TestSupport
