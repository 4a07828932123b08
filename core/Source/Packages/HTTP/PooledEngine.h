// The pooled HTTP request engine: WinINet requests over long-lived
// connections kept per host in a process-wide pool, every phase time-stamped,
// the body read in small chunks paced by a process-wide token bucket.
//
// This header holds the platform-neutral part (the statistics record with
// its throttle, the connection key and its order, the error reports); the
// records, the status callback and the pool are in PooledEngine_Win32.cpp.
// Nothing in the system starts a request of this engine: it runs the set-up
// of the statistics at process start and the pool's clean-up at exit.
#pragma once

#include <atomic>
#include <cstdint>

#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/Time.h"
#include "Tessaril/URL/DownloadCallback.h"

namespace Tessaril {
namespace URL {

/// Error records of the engine: code 3, facility 21.
constexpr int32_t kHttpErrorCode = 3;
constexpr int32_t kHttpErrorFacility = 21;

/// Pushes the message (null = "") on the calling thread's error chain with
/// code 3 and facility 21; returns false.
bool ReportHttpError(const char* message);

/// What a pooled connection is kept under.
struct ConnectionKey {
  uint32_t first = 0;
  Sys::String host;
  int32_t second = 0;
};

/// First number (unsigned), then the host name byte by byte (a prefix first),
/// then the second number (signed).
struct ConnectionKeyLess {
  bool operator()(const ConnectionKey& a, const ConnectionKey& b) const;
};

/// Counters and totals of the engine's handles, reads and waits, and the
/// throttle shared by the readers of all requests.
struct TransferStats {
  /// Bytes a chunk read asks for at most.
  static constexpr int64_t kChunkBytes = 2048;

  TransferStats();

  /// The throttle. Rate 0 lets every read pass.
  void DrainBacklog();
  void AddToBacklog(int32_t count);
  bool MayRead();
  /// 0 to 1000: how long to sleep before the next chunk.
  int32_t ReadDelayMs();
  void SetRate(int64_t bytesPerSecond);

  /// Engine time: nanoseconds since the record was set up.
  int64_t Now() const { return clock() - start; }

  Time::Timestamp start;
  Time::Timestamp (*clock)();           // GetCurrentTime; tests stop it
  Lock::OwnedMutex throttleLock;        // the drain, the test and the addition
  int64_t rate = 0;
  int64_t backlog = 0;
  Time::Timestamp lastDrain = 0;
  std::atomic<int64_t> requestLifetimeTotal{0};
  std::atomic<uint32_t> connectionHandlesCreated{0};
  std::atomic<uint32_t> connectionHandlesClosed{0};
  std::atomic<uint32_t> requestHandlesCreated{0};
  std::atomic<uint32_t> requestHandlesClosed{0};
  std::atomic<int64_t> sendTimeTotal{0};
  std::atomic<uint32_t> readsStarted{0};
  std::atomic<uint32_t> readsFinishedAtOnce{0};
  std::atomic<uint32_t> readsPending{0};
  std::atomic<uint32_t> readsFailed{0};
  std::atomic<uint32_t> emptyReads{0};
  std::atomic<uint32_t> readsWithData{0};
  std::atomic<int64_t> readCallTime{0};
  std::atomic<int64_t> pendingWaitTime{0};
  std::atomic<int64_t> receiveWaitTime{0};
  std::atomic<int64_t> deliveryTime{0};
  std::atomic<uint64_t> bytesDelivered{0};

 private:
  void DrainLocked();
  bool MayReadLocked();
};

/// The process-wide record, set up at process start.
TransferStats& GetTransferStats();

}  // namespace URL
}  // namespace Tessaril
