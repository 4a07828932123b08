// The streaming switches, queue, requests, residency and rate (see
// Tessaril/Streaming/Queue.h).
#include "Tessaril/Streaming/Queue.h"

#include <cstring>

#include "Tessaril/Streaming/Manifest.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace Streaming {
namespace {

// Keeps the process-wide streaming switches and the current queue, carries byte-range requests to
// a worker thread, and measures a byte rate. A fetch wraps its range in a counted Request; if
// bytes are missing, the request is pushed to the queue, whose worker asks the storage for one
// window at a time until the range is resident or fails. Finish then settles the state and signals
// the event a blocking caller waits on, while an asynchronous caller hears through its callback
// when the request is destroyed. A fetch needs a queue installed by SetQueue, and Shutdown takes
// it out again.
std::atomic<bool> g_streamingActive{false};
std::atomic<bool> g_offline{false};
std::atomic<IQueue*> g_queue{nullptr};

// A blocking fetch waits this long per wake-up, four times at most.
constexpr uint32_t kFetchWaitMs = 3600 * 1000;

}  // namespace

bool IsStreamingActive() { return g_streamingActive.load(std::memory_order_acquire); }
bool IsOffline() { return g_offline.load(std::memory_order_acquire); }
void SetStreamingActive(bool active) { g_streamingActive.store(active, std::memory_order_release); }
void SetOffline(bool offline) { g_offline.store(offline, std::memory_order_release); }

Request::Request(IStorageRecord* storage, int64_t offset, int64_t length)
    : storage(storage), offset(offset), length(length), state(kRequestInvalid) {
  // The event is created before the null check because the destructor closes it whatever the
  // state.
  Lock::EventCreate(&done);
  if (!storage) return;
  storage->AddRef();
  if (storage->IsRangeResident(offset, length)) {
    state = kRequestResident;
  } else {
    state = kRequestWaiting;
    // One completion is owed for the whole range, however many windows it takes; Finish counts it
    // down.
    pendingCompletions_ = 1;
  }
}

Request::~Request() {
  // The result reaches the callback only here, when the last reference goes, so anyone still
  // holding the request delays the callback.
  if (callback) {
    callback->success = state == kRequestResident;
    callback->Release();
  }
  if (storage) storage->Release();
  Lock::EventClose(&done);
}

void Request::Release() {
  if (Lock::AtomicDecrement(&references_) == 0) delete this;
}

void Request::SetCallback(CompletionCallback* newCallback) {
  // The new callback is counted before the old one is released, so setting the same callback again
  // cannot free it in between. A replaced callback is told it failed.
  if (newCallback) newCallback->AddRef();
  CompletionCallback* old = callback;
  callback = newCallback;
  if (old) {
    old->success = false;
    old->Release();
  }
}

void Request::Finish(bool cancelled) {
  if (cancelled) state = kRequestCancelled;
  if (Lock::AtomicDecrement(&pendingCompletions_) <= 0 && !cancelled) {
    // Only a range that is resident now counts: a fetch that "finished"
    // without the bytes is a failure, never a success.
    state = storage && storage->IsRangeResident(offset, length) ? kRequestResident : kRequestInvalid;
  }
  // Signalled on every path, so a waiter wakes on cancellation and failure as well as on success.
  Lock::EventSignal(&done);
}

BasicQueue::BasicQueue() { Lock::EventCreate(&wake_); }

BasicQueue::~BasicQueue() {
  Stop();
  Lock::EventClose(&wake_);
}

void BasicQueue::Push(Request* request) {
  // This reference belongs to the fifo. ProcessOne drops it when the request leaves, or Stop does
  // for whatever is left.
  request->AddRef();
  {
    Lock::ScopedMutex hold(fifoLock_.Get());
    fifo_.push_back(request);
  }
  if (!paused_) Lock::EventSignal(&wake_);
}

// A satisfied or refused request is its submitter's alone: the queue keeps
// no reference to it.
void BasicQueue::Complete(Request*) {}

void BasicQueue::Discard(Request*) {}

bool BasicQueue::Start(bool paused) {
  Lock::ScopedMutex hold(startLock_.Get());
  if (!thread_ || !Thread::IsRunning(thread_)) {
    if (thread_) {
      (void)Thread::Release(thread_);
      thread_ = nullptr;
    }
    // Must be cleared before the thread exists, or the new worker would see the old stop and
    // return at once.
    stop_ = false;
    if (!Thread::Create(&BasicQueue::Worker, this, &thread_, "StreamingProcessThread", 0, 0)) {
      thread_ = nullptr;
      return false;
    }
  }
  paused_ = paused;
  if (!paused) Lock::EventSignal(&wake_);
  return true;
}

void BasicQueue::Stop() {
  Lock::ScopedMutex hold(startLock_.Get());
  // The flag is set before the signal so that the woken worker sees it and leaves its loop.
  stop_ = true;
  Lock::EventSignal(&wake_);
  if (thread_) {
    // A worker that stops its own queue cannot join itself; it would wait for ever.
    if (Thread::GetCurrent() != thread_) (void)Thread::Join(thread_);
    (void)Thread::Release(thread_);
    thread_ = nullptr;
  }
  // The requests are moved out under the lock and cancelled outside it: releasing one may release
  // its callback, and a callback may push again, which takes fifoLock_.
  std::deque<Request*> left;
  {
    Lock::ScopedMutex fifo(fifoLock_.Get());
    left.swap(fifo_);
  }
  for (Request* request : left) {
    request->Finish(true);
    request->Release();
  }
}

// A request already being processed runs on; the worker looks at the flag before it takes the next
// one.
void BasicQueue::Pause() { paused_ = true; }

void BasicQueue::Resume() {
  paused_ = false;
  Lock::EventSignal(&wake_);
}

size_t BasicQueue::QueuedCount() {
  Lock::ScopedMutex hold(fifoLock_.Get());
  return fifo_.size();
}

// Returns true when a request left the queue, and false when the queue was empty or the request
// went to the back for another turn. The request stays in the fifo while the storage works, so
// QueuedCount still includes it.
bool BasicQueue::ProcessOne() {
  Request* request;
  {
    Lock::ScopedMutex hold(fifoLock_.Get());
    if (fifo_.empty()) return false;
    request = fifo_.front();
  }
  // 2 means failed, and stays the answer for a request without storage.
  int32_t answer = 2;
  if (!request->givenUp && request->storage)
    answer = request->storage->ProcessRequest(request->offset, request->length);
  // Tells whether this call took the request out. Only then is the fifo's reference dropped, so it
  // cannot be dropped twice.
  auto remove = [this, request] {
    Lock::ScopedMutex hold(fifoLock_.Get());
    for (auto it = fifo_.begin(); it != fifo_.end(); ++it) {
      if (*it == request) {
        fifo_.erase(it);
        return true;
      }
    }
    return false;
  };
  // The waiter has gone and set its own final state, so Finish is not called and that state stays.
  if (request->givenUp) {
    if (remove()) request->Release();
    return true;
  }
  if (answer == 1) {
    // One window fetched, more to come: to the back, so that the requests
    // behind it move on too. Every such answer is progress, so trying again
    // at once cannot spin; a request that cannot progress answers 2.
    {
      Lock::ScopedMutex hold(fifoLock_.Get());
      if (!fifo_.empty() && fifo_.front() == request) {
        fifo_.pop_front();
        fifo_.push_back(request);
      }
    }
    return false;
  }
  // Done or invalid: either way the request leaves and its waiter hears.
  if (remove()) {
    // The answer itself does not decide success: Finish asks the storage again whether the range
    // is resident.
    request->Finish(false);
    request->Release();
  }
  return true;
}

// Works on the caller's thread and ignores the pause flag. It loops on the count, since ProcessOne
// also returns false when it only moved a request to the back.
void BasicQueue::Drain() {
  while (QueuedCount() > 0) (void)ProcessOne();
}

int32_t BasicQueue::Worker(void* self) {
  BasicQueue* queue = static_cast<BasicQueue*>(self);
  while (!queue->stop_) {
    if (!queue->paused_ && queue->QueuedCount() > 0) {
      (void)queue->ProcessOne();
      continue;
    }
    // Push does not signal while paused, so the wait also ends every 100 ms to look at the flags
    // and the count again.
    while (!queue->stop_ && (!Lock::EventWait(&queue->wake_, 100) || queue->paused_)) {
      if (!queue->paused_ && queue->QueuedCount() > 0) break;
    }
  }
  return 0;
}

// Only the pointer is stored. Neither this nor Shutdown deletes the queue, so it stays the
// caller's to free.
void SetQueue(IQueue* queue) { g_queue.store(queue, std::memory_order_release); }
IQueue* GetQueue() { return g_queue.load(std::memory_order_acquire); }

void Shutdown() {
  if (!IsStreamingActive()) return;
  // The queue is taken out first, so that new fetches find none and fail while Stop cancels the
  // waiting ones.
  IQueue* queue = g_queue.exchange(nullptr);
  if (queue) queue->Stop();
  SetStreamingActive(false);
  ReleaseManifestInfo();
}

bool IsRangeResident(IStorageRecord* storage, int64_t offset, int64_t length) {
  // With streaming off all data counts as present, whatever the storage would say.
  if (!IsStreamingActive() || !storage || length == 0) return true;
  return storage->IsRangeResident(offset, length);
}

// Blocks until the range is settled. The code is 0 for resident, 1 when the wait ran out, and 2
// for a missing queue, a failure or a cancellation.
bool FetchRange(int32_t* code, IStorageRecord* storage, int64_t offset, int64_t length, int32_t priority) {
  IQueue* queue = GetQueue();
  if (!queue) {
    if (code) *code = 2;
    return false;
  }
  Request* request = new Request(storage, offset, length);
  request->priority = priority;
  int32_t state = request->state;
  if (state == kRequestResident) {
    queue->Complete(request);
  } else if (state == kRequestWaiting) {
    queue->Push(request);
    for (int wait = 0;; ++wait) {
      (void)Lock::EventWait(&request->done, kFetchWaitMs);
      state = request->state;
      if (state != kRequestWaiting) break;
      // The fourth wake-up without a result, up to four hours in all, ends the wait. The fifo's
      // reference keeps the request alive until the worker sees givenUp and drops it.
      if (wait == 3) {
        request->givenUp = true;
        request->state = state = kRequestGivenUp;
        Lock::EventSignal(&request->done);
        break;
      }
    }
  } else {
    queue->Discard(request);
  }
  if (code) *code = state == kRequestResident ? 0 : state == kRequestWaiting || state == kRequestGivenUp ? 1 : 2;
  request->Release();
  return state == kRequestResident;
}

bool FetchRangeAsync(IStorageRecord* storage, CompletionCallback* callback, int64_t offset, int64_t length,
                     int32_t priority) {
  // Held for the whole call, because releasing the request below may drop the last other reference
  // before success is written.
  if (callback) callback->AddRef();
  IQueue* queue = GetQueue();
  bool result = false;
  if (queue) {
    Request* request = new Request(storage, offset, length);
    request->SetCallback(callback);
    request->priority = priority;
    if (request->state == kRequestResident) {
      queue->Complete(request);
      result = true;
    } else if (request->state == kRequestWaiting) {
      queue->Push(request);
      result = true;
    } else {
      queue->Discard(request);
      result = !storage;
    }
    request->Release();
  }
  if (callback) {
    if (!result) callback->success = false;
    callback->Release();
  }
  return result;
}

bool RequestRange(IStorageRecord* storage, int64_t offset, int64_t length, int32_t priority, int32_t flags) {
  return storage && storage->RequestRange(offset, length, priority, flags);
}

// -1 means there is no storage, as opposed to 0 for nothing resident.
int64_t GetResidentLength(IStorageRecord* storage, int64_t offset, int64_t length) {
  return storage ? storage->CountResidentBytes(offset, length) : -1;
}

RateTracker::RateTracker() { InitRate(Time::GetTickMilliseconds()); }

void RateTracker::AddBytes(int64_t count) { AddBytesAt(count, Time::GetTickMilliseconds()); }

void RateTracker::AddBytesAt(int64_t count, uint64_t tickMs) {
  bool moved = false;
  {
    Lock::ScopedMutex hold(lock_.Get());
    total_ += count;
    // Bytes within 100 ms of the newest sample only raise the total. With a sample at tick 1000,
    // bytes at 1060 wait, and those at 1101 write a sample that includes both.
    if (tickMs - samples_[index_].tick > 100) {
      index_ = (index_ + 1) % kSamples;
      samples_[index_] = Sample{total_, tickMs};
      moved = true;
    }
  }
  // Called after the lock is released, since Notify takes lock_ itself.
  if (moved) Notify();
}

// Adds a sample without new bytes, so that the rate falls while nothing arrives.
void RateTracker::AddSample(uint64_t tickMs) {
  Lock::ScopedMutex hold(lock_.Get());
  index_ = (index_ + 1) % kSamples;
  samples_[index_] = Sample{total_, tickMs};
}

int64_t RateTracker::GetRate() {
  Lock::ScopedMutex hold(lock_.Get());
  // The oldest sample with a tick: the first one after the current one,
  // going round the ring.
  int oldest = -1;
  // The last step, k equal to kSamples, comes back to the current sample, so a lone sample is
  // found as its own oldest.
  for (int k = 1; k <= kSamples; ++k) {
    int i = (index_ + k) % kSamples;
    if (samples_[i].tick != 0) {
      oldest = i;
      break;
    }
  }
  if (oldest < 0) return 0;
  const Sample& newest = samples_[index_];
  int64_t bytes;
  int64_t ticks;
  // A single sample has nothing to compare with, so its total is measured from the reference tick.
  if (oldest == index_) {
    bytes = newest.total;
    ticks = int64_t(newest.tick - referenceTick_);
  } else {
    bytes = newest.total - samples_[oldest].total;
    ticks = int64_t(newest.tick - samples_[oldest].tick);
  }
  if (bytes <= 0 || ticks <= 0) return 0;
  // Bytes per second from millisecond ticks: 1500000 bytes over 3000 ms give 500000.
  return bytes * 1000 / ticks;
}

void RateTracker::Notify() {
  Observer observer;
  int32_t values[4];
  int64_t total;
  {
    Lock::ScopedMutex hold(lock_.Get());
    if (!enabled_ || !observer_) return;
    if (suppressFirstSeconds_ && samples_[index_].tick - referenceTick_ < 5000) return;
    // Copied under the lock and called outside it, so the observer may itself call the tracker.
    observer = observer_;
    std::memcpy(values, values_, sizeof values);
    total = total_;
  }
  observer(values, total, GetRate());
}

void RateTracker::ResetRate(uint64_t tickMs) {
  Lock::ScopedMutex hold(lock_.Get());
  // Samples and total stay. Only the start of a single-sample rate and of the five-second quiet
  // time in Notify moves.
  referenceTick_ = tickMs;
}

void RateTracker::InitRate(uint64_t tickMs) {
  Lock::ScopedMutex hold(lock_.Get());
  // A zero tick marks an unused slot, which GetRate skips.
  std::memset(samples_, 0, sizeof samples_);
  std::memset(values_, 0, sizeof values_);
  index_ = 0;
  total_ = 0;
  // The observer is dropped too, so SetObserver has to come after InitRate.
  observer_ = nullptr;
  enabled_ = false;
  referenceTick_ = tickMs;
}

void RateTracker::SetObserver(Observer observer, bool enabled) {
  Lock::ScopedMutex hold(lock_.Get());
  observer_ = observer;
  enabled_ = enabled;
}

RateTracker& GetRateTracker() {
  static RateTracker tracker;
  return tracker;
}

}  // namespace Streaming
}  // namespace Tessaril
