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

class ServerList : public Lock::RefCounted {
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
  void SetLatencyLimit(double milliseconds);
  [[nodiscard]] double GetLatencyLimit() const { return latencyLimit_; }
  void RaiseHighestSpeed(double speed);
  [[nodiscard]] double GetHighestSpeed() const { return highestSpeed_; }

  std::vector<ServerEntry> servers;  // in ranking order after the last ranking; under the lock

 private:
  Lock::OwnedMutex lock_;
  double highestSpeed_ = 0.0;
  double latencyLimit_ = 1000.0;
};

}  // namespace URL
}  // namespace Tessaril
