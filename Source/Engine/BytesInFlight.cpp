// The count of the bytes the queued files hold in memory, and the wait of the
// repack on it.
#include "Engine/BytesInFlight.h"

#include <atomic>

#include "Tessaril/Lock.h"

namespace {

std::atomic<uint64_t> gBytesInFlight{0};

/// What the install thread waits on while the bytes in flight are above
/// their bound: signalled when a file leaves the count while it waits.
struct FreedSignal {
  std::atomic<bool> waiting{false};
  Tessaril::Lock::Event event;
  FreedSignal() { Tessaril::Lock::EventCreate(&event); }
};

FreedSignal& Freed() {
  static FreedSignal* signal = new FreedSignal();  // used by pool threads until the process ends
  return *signal;
}

}  // namespace

CountedTargetData::CountedTargetData(RepackTarget* target, uint64_t bytes) : RepackTargetData(target), bytes_(bytes) {
  gBytesInFlight += bytes_;
}

CountedTargetData::~CountedTargetData() {
  gBytesInFlight -= bytes_;
  FreedSignal& freed = Freed();
  if (freed.waiting.load() && freed.waiting.exchange(false)) Tessaril::Lock::EventSignal(&freed.event);
}

uint64_t GetBytesInFlight() { return gBytesInFlight.load(); }

bool WaitForBytesInFlight(uint64_t bound, uint32_t milliseconds) {
  FreedSignal& freed = Freed();
  freed.waiting.store(true);
  // Pairs with the release: either it sees the flag, or this load sees the
  // lower count.
  const bool above = gBytesInFlight.load() > bound;
  const bool signalled = above && Tessaril::Lock::EventWait(&freed.event, milliseconds) != nullptr;
  freed.waiting.store(false);
  return !above || signalled;
}
