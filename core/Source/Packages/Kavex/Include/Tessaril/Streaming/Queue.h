// The core of the streaming storage: the global switches, the queue that
// fetches missing ranges on the worker thread "StreamingProcessThread", the
// fetch requests with their completion callbacks, the residency questions
// asked of a storage record, and the download-rate tracker.
//
// Streaming starts inactive: every residency question then answers "local"
// and every fetch is refused at once. A request whose storage cannot fetch
// it leaves the queue at once with a failure (nothing sits at the front for
// ever), and a blocking fetch reports success only for a range that became
// resident.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"

namespace Tessaril {
namespace Streaming {

[[nodiscard]] bool IsStreamingActive();
[[nodiscard]] bool IsOffline();
/// The switches. The shipped installer never calls them; the tests and the
/// benchmark switch streaming on over their own manifest and queue.
void SetStreamingActive(bool active);
void SetOffline(bool offline);

/// What a request fetches through: a storage unit of one streamed file
/// (counted), seen through the few calls the queue makes.
class IStorageRecord {
 public:
  virtual ~IStorageRecord() = default;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  [[nodiscard]] virtual bool IsRangeResident(int64_t offset, int64_t length) = 0;
  /// Fetches what is missing of the range, one window per call: 0 resident
  /// to its end, 1 one window fetched and more remains, 2 invalid (beyond
  /// the unit, no file, or the fetch failed).
  [[nodiscard]] virtual int32_t ProcessRequest(int64_t offset, int64_t length) = 0;
  /// Bytes of the range that are resident.
  [[nodiscard]] virtual int64_t CountResidentBytes(int64_t offset, int64_t length) = 0;
  /// Marks the range as to be fetched again.
  [[nodiscard]] virtual bool RequestRange(int64_t offset, int64_t length, int32_t priority, int32_t flags) = 0;
};

/// Runs once when its last reference is dropped, then deletes itself.
class CompletionCallback {
 public:
  virtual ~CompletionCallback() = default;
  virtual void Run() = 0;
  void AddRef() { Lock::AtomicIncrement(&references_); }
  void Release() {
    if (Lock::AtomicDecrement(&references_) == 0) {
      Run();
      delete this;
    }
  }
  bool success = true;

 private:
  volatile int32_t references_ = 0;
};

enum RequestState : int32_t {
  kRequestResident = 1,
  kRequestWaiting = 2,
  kRequestGivenUp = 3,
  kRequestInvalid = 4,  // no storage, an invalid range or a failed fetch
  kRequestCancelled = 5,
};

class Request {
 public:
  /// Asks the storage whether the range is resident (state 1), else waits
  /// for a fetch (state 2, one pending completion); without storage state 4.
  Request(IStorageRecord* storage, int64_t offset, int64_t length);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  void AddRef() { Lock::AtomicIncrement(&references_); }
  /// Drops one reference; the last deletes the request.
  void Release();
  /// Replaces the callback (the old one fails and is released).
  void SetCallback(CompletionCallback* callback);
  /// Ends a fetch: state 5 when cancelled, else 1 once the range is
  /// resident, else 4; signals the done event.
  void Finish(bool cancelled);

  IStorageRecord* storage;  // counted; null when the file has none
  int64_t offset;
  int64_t length;
  Lock::Event done;
  std::atomic<int32_t> state;
  std::atomic<bool> givenUp{false};
  CompletionCallback* callback = nullptr;  // counted
  int32_t priority = 0;

 private:
  volatile int32_t references_ = 1;
  volatile int32_t pendingCompletions_ = 0;
};

class IQueue {
 public:
  virtual ~IQueue() = default;
  virtual void Push(Request* request) = 0;
  virtual void Complete(Request* request) = 0;
  virtual void Discard(Request* request) = 0;
  [[nodiscard]] virtual bool Start(bool paused) = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Drain() = 0;
};

class BasicQueue : public IQueue {
 public:
  BasicQueue();
  ~BasicQueue() override;
  BasicQueue(const BasicQueue&) = delete;
  BasicQueue& operator=(const BasicQueue&) = delete;

  void Push(Request* request) override;
  void Complete(Request* request) override;
  void Discard(Request* request) override;
  bool Start(bool paused) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  /// Processes the queued requests on the calling thread until none is left.
  void Drain() override;
  [[nodiscard]] size_t QueuedCount();

 private:
  static int32_t Worker(void* self);
  /// One request from the front: true when it left the queue.
  bool ProcessOne();

  std::deque<Request*> fifo_;       // counted; under fifoLock_
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  Lock::Event wake_;
  Thread::ThreadRecord* thread_ = nullptr;
  Lock::OwnedMutex fifoLock_;
  Lock::OwnedMutex startLock_;
};

/// Installs the queue fetches go to (null: none); the caller keeps it.
void SetQueue(IQueue* queue);
[[nodiscard]] IQueue* GetQueue();
/// When streaming is active: stops and forgets the queue, switches streaming
/// off and releases the global manifest.
void Shutdown();

/// True when streaming is off, there is no storage, the length is 0 or the
/// storage holds the range.
[[nodiscard]] bool IsRangeResident(IStorageRecord* storage, int64_t offset, int64_t length);
/// The blocking fetch: true only when the range is resident at the end.
/// `code` (may be null) becomes 0 resident, 1 waiting or given up, 2 invalid.
[[nodiscard]] bool FetchRange(int32_t* code, IStorageRecord* storage, int64_t offset, int64_t length,
                              int32_t priority);
/// Queues the fetch; the callback (may be null) runs when it ends, with
/// success telling whether the range became resident. False (callback
/// failed) when there is no queue or the request is refused.
[[nodiscard]] bool FetchRangeAsync(IStorageRecord* storage, CompletionCallback* callback, int64_t offset,
                                   int64_t length, int32_t priority);
[[nodiscard]] bool RequestRange(IStorageRecord* storage, int64_t offset, int64_t length, int32_t priority,
                                int32_t flags);
/// Resident bytes of the range; -1 without storage.
[[nodiscard]] int64_t GetResidentLength(IStorageRecord* storage, int64_t offset, int64_t length);

/// The download rate: a ring of 51 samples of (byte total, tick).
class RateTracker {
 public:
  RateTracker();
  /// Adds to the total; a new sample when 100 ms passed since the last.
  void AddBytes(int64_t count);
  void AddBytesAt(int64_t count, uint64_t tickMs);  // the same on the caller's clock
  /// Moves to the next sample: the current total at `tickMs`.
  void AddSample(uint64_t tickMs);
  /// Bytes per second from the oldest sample to the newest; a single sample
  /// counts from the reference tick; 0 when no time passed or nothing came.
  [[nodiscard]] int64_t GetRate();
  void Notify();
  void ResetRate(uint64_t tickMs);
  void InitRate(uint64_t tickMs);
  void ClearRate(uint64_t tickMs) { InitRate(tickMs); }
  typedef void (*Observer)(const int32_t values[4], int64_t total, int64_t rate);
  void SetObserver(Observer observer, bool enabled);

 private:
  struct Sample {
    int64_t total;
    uint64_t tick;
  };
  static constexpr int kSamples = 51;
  Sample samples_[kSamples];
  int index_ = 0;
  int64_t total_ = 0;
  uint64_t referenceTick_ = 0;
  int32_t values_[4] = {0, 0, 0, 0};
  Observer observer_ = nullptr;
  bool enabled_ = false;
  bool suppressFirstSeconds_ = true;
  Lock::OwnedMutex lock_;
};
RateTracker& GetRateTracker();

}  // namespace Streaming
}  // namespace Tessaril
