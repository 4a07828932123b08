// Server lists: the mirrors a relative path can be fetched from, with the
// statistics measured on every request (latency to the start of the
// response, delivery speed, failures, slow starts), and the multi-server
// request that ranks them, starts on the best one and, when that one has not
// started answering within a second, starts the same request on the next one
// and hands the caller's callback over to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tessaril/Lock.h"
#include "Tessaril/RefCounted.h"
#include "Tessaril/URL/DownloadCallback.h"

namespace Tessaril {
namespace URL {

/// The mean of the most recent `window` samples. Copies own their samples.
class RunningAverage {
 public:
  explicit RunningAverage(int32_t window = 16);
  RunningAverage(const RunningAverage& other);
  RunningAverage& operator=(const RunningAverage& other);
  ~RunningAverage();

  void Add(double sample);
  [[nodiscard]] double Average() const { return average_; }
  [[nodiscard]] int32_t Count() const { return count_; }

 private:
  int32_t window_;
  int32_t count_ = 0;
  double* values_;
  double average_ = 0.0;
};

struct ServerEntry {
  std::string baseURL;        // a request's URL is this followed by the relative path
  RunningAverage latency;     // nanoseconds from the start of a request to the start of its response
  RunningAverage speed;       // bytes per second of completed requests
  double failures = 0;        // requests that ended with a failure status
  double attempts = 0;        // requests started on this server
  double slowStarts = 0;      // responses not started one second after the request
  double highestLatency = 0;
  double highestSpeed = 0;
  int32_t weight = 0;         // drawn at each ranking, 0 to 99
  std::string host;           // sent as the Host header when not empty
};

/// The ranking score of a server (146.41 when untried): latency against the
/// limit (milliseconds), speed against the list's highest speed, failure and
/// slow-start ratios.
[[nodiscard]] double ScoreServer(const ServerEntry& entry, double latencyLimitMs, double highestSpeed);

class ServerList : public Tessaril::Lock::RefCounted {
 public:
  ServerList() = default;
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;

  /// Adds a server at the end (the ranking moves it).
  void Add(const std::string& baseURL, const std::string& host = std::string());
  /// Draws new weights (rand() % 100) and sorts by weight times score,
  /// highest first; skipped when another thread holds the lock.
  void Rank();
  /// The entry whose base URL is equal byte for byte, or servers.end().
  std::vector<ServerEntry>::iterator Find(const std::string& baseURL);
  [[nodiscard]] bool IsEmpty();
  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }
  /// The list's mutex, for holders of a scoped lock.
  [[nodiscard]] Tessaril::Lock::Mutex* GetMutex() { return lock_.Get(); }
  void SetLatencyLimit(double milliseconds);
  [[nodiscard]] double GetLatencyLimit() const { return latencyLimit_; }
  void RaiseHighestSpeed(double speed);
  [[nodiscard]] double GetHighestSpeed() const { return highestSpeed_; }

  std::vector<ServerEntry> servers;  // in ranking order after the last ranking; under the lock

 private:
  Tessaril::Lock::OwnedMutex lock_;
  double highestSpeed_ = 0.0;
  double latencyLimit_ = 1000.0;
};

/// Stands in for the caller's callback on one server. Every forwarded call
/// runs under the wrapper's own lock, and Detach takes that lock: once
/// Detach has returned, no call reaches the caller's callback from this
/// wrapper, even from a reader thread that was about to forward.
class MultiServerCallback : public DownloadCallback {
 public:
  /// Two references: one for the request in flight, one for the sender.
  MultiServerCallback(DownloadCallback* wrapped, const ServerEntry& server, ServerList* list);
  ~MultiServerCallback() override;
  MultiServerCallback(const MultiServerCallback&) = delete;
  MultiServerCallback& operator=(const MultiServerCallback&) = delete;

  const char* GetIfModifiedSince() override;
  bool WantsBody() override;
  void OnLastModified(const char* text) override;
  void OnContentLength(int64_t length) override;
  void OnResponseStarted() override;
  void OnStatusCode(int32_t code) override;
  uint32_t GetTimeoutMs() override;
  void GetRange(int64_t* start, int64_t* end) override;
  const char* GetAuthorization() override;
  const HeaderMap* GetExtraHeaders() override;
  bool IsCancelled() override;
  void WaitForCompletion() override;
  const char* GetPostData() override;
  size_t GetPostDataLength() override;
  const char* GetContentType() override;
  const char* GetVerb() override;
  bool UseDirectConnection() override;
  void GetCookie(const char** name, const char** data) override;
  bool NoCookies() override;
  bool OnData(const void* bytes, int32_t count) override;
  void OnComplete(DownloadStatus status) override;

  /// Waits up to `milliseconds` for the response to start (or the request to
  /// end); on a time-out records a slow start and returns true.
  [[nodiscard]] bool WaitForStart(uint32_t milliseconds = 1000);
  /// Stops speaking for the caller, for good; waits for forwarded calls in flight.
  void Detach();
  [[nodiscard]] bool IsActive();
  /// Drops one reference; the last deletes the wrapper.
  void Release();

 private:
  template <class R, class F>
  R Forward(R fallback, F call);

  DownloadCallback* wrapped_;      // the caller's callback, not owned; null once detached
  Tessaril::Lock::Event startEvent_;         // response started or request completed
  bool active_ = true;             // under forwardLock_
  volatile int32_t references_ = 2;
  std::string baseURL_;
  std::string host_;
  ServerList* list_;               // counted
  uint64_t startTime_;             // monotonic nanoseconds at creation
  int64_t bytesReceived_ = 0;
  HeaderMap extraHeaders_;
  Tessaril::Lock::OwnedMutex forwardLock_;   // held across every forwarded call and by Detach
};

/// How requests leave: SendHttpRequest unless a test put its own sender in.
typedef bool (*HttpSender)(const char* url, DownloadCallback* callback);
/// Installs a sender (null restores SendHttpRequest); returns the previous one.
HttpSender SetHttpSender(HttpSender sender);

/// True when the text starts with a URL scheme ("http://", "https://", ...).
[[nodiscard]] bool IsAbsoluteURL(const char* text);

/// Sends the request for `path` through the list: an absolute URL, or any
/// path with a null or empty list, goes out unchanged in one request (a
/// relative path then fails at once: there is no server to put before it).
/// Otherwise the servers are ranked and tried in turn while the current one
/// has not started answering within a second. Returns the result of the
/// last send; a blocking caller has seen its completion when this returns.
[[nodiscard]] bool SendHttpRequestToServerList(ServerList* list, const char* path, DownloadCallback* callback);

}  // namespace URL
}  // namespace Tessaril
