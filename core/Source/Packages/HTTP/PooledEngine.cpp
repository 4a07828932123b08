// The pooled engine's platform-neutral part: the statistics record and its
// throttle, the connection key order and the error reports.
#include "PooledEngine.h"

#include <cstring>

#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace URL {

bool ReportHttpError(const char* message) {
  ReportError(kHttpErrorCode, message ? message : "", kHttpErrorFacility);
  return false;
}

// The hosts are compared as raw bytes over their shared length, so case counts. When those bytes
// agree, the shorter host comes first: "a.com" sorts before "a.com.au".
bool ConnectionKeyLess::operator()(const ConnectionKey& a, const ConnectionKey& b) const {
  if (a.first != b.first) return a.first < b.first;
  const size_t common = a.host.size() < b.host.size() ? a.host.size() : b.host.size();
  const int order = std::memcmp(a.host.data(), b.host.data(), common);
  if (order != 0) return order < 0;
  if (a.host.size() != b.host.size()) return a.host.size() < b.host.size();
  return a.second < b.second;
}

TransferStats::TransferStats() : start(Time::GetCurrentTime()), clock(Time::GetCurrentTime) {}

void TransferStats::SetRate(int64_t bytesPerSecond) {
  Lock::ScopedMutex hold(throttleLock.Get());
  rate = bytesPerSecond < 0 ? 0 : bytesPerSecond;
}

// The caller holds throttleLock. The backlog falls by rate bytes per second of clock time in
// nanoseconds: at rate 4096, 500000000 ns drain 2048 bytes. The first call only sets lastDrain, as
// there is no interval to measure yet.
void TransferStats::DrainLocked() {
  if (rate == 0) return;
  const Time::Timestamp now = clock();
  if (lastDrain != 0) {
    backlog -= (now - lastDrain) * rate / 1000000000;
    if (backlog < 0) backlog = 0;
  }
  lastDrain = now;
}

bool TransferStats::MayReadLocked() {
  if (rate == 0) return true;
  DrainLocked();
  // An empty backlog lets a read pass whatever the rate; without that case a rate below
  // kChunkBytes would never admit one.
  return backlog == 0 || backlog + kChunkBytes <= rate;
}

void TransferStats::DrainBacklog() {
  Lock::ScopedMutex hold(throttleLock.Get());
  DrainLocked();
}

void TransferStats::AddToBacklog(int32_t count) {
  Lock::ScopedMutex hold(throttleLock.Get());
  if (rate != 0) backlog += count;
}

bool TransferStats::MayRead() {
  Lock::ScopedMutex hold(throttleLock.Get());
  return MayReadLocked();
}

int32_t TransferStats::ReadDelayMs() {
  Lock::ScopedMutex hold(throttleLock.Get());
  if (MayReadLocked()) return 0;
  // The time until one more chunk fits: with rate 4096 and backlog 3072, 1024 bytes must drain,
  // which gives 250 ms. Rate 0 has already returned above, so the division has a divisor.
  const int64_t delay = (backlog - rate + kChunkBytes) * 1000 / rate;
  return delay < 0 ? 0 : delay > 1000 ? 1000 : int32_t(delay);
}

TransferStats& GetTransferStats() {
  static TransferStats stats;
  return stats;
}

namespace {
// Set up at process start: the origin of engine time.
const TransferStats& gStatsAtStart = GetTransferStats();
}  // namespace

}  // namespace URL
}  // namespace Tessaril
