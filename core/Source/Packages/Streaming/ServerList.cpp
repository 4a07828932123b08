// Server lists: running averages, the scores and the ranking (see
// Tessaril/Streaming/ServerList.h).
#include "Tessaril/Streaming/ServerList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Tessaril {
namespace URL {

// Keeps a list of servers with running averages of latency and speed, and orders it so that better
// servers tend to come first. Samples go into a ring that averages its last window; ScoreServer
// turns the averages and the failure counts into a score, and Rank sorts by that score times a
// random weight. The limit and the highest speed that the scores are measured against are set
// beforehand under the same lock as the list.
RunningAverage::RunningAverage(int32_t window) : window_(window > 0 ? window : 1), values_(new double[window_]()) {}

// Every copy gets its own buffer, because each destructor deletes the one it holds.
RunningAverage::RunningAverage(const RunningAverage& other)
    : window_(other.window_), count_(other.count_), values_(new double[other.window_]), average_(other.average_) {
  std::memcpy(values_, other.values_, sizeof(double) * size_t(window_));
}

RunningAverage& RunningAverage::operator=(const RunningAverage& other) {
  if (this == &other) return *this;
  // Allocated before the old buffer goes, so a failed allocation leaves this average as it was.
  double* values = new double[other.window_];
  std::memcpy(values, other.values_, sizeof(double) * size_t(other.window_));
  delete[] values_;
  values_ = values;
  window_ = other.window_;
  count_ = other.count_;
  average_ = other.average_;
  return *this;
}

RunningAverage::~RunningAverage() { delete[] values_; }

void RunningAverage::Add(double sample) {
  values_[count_ % window_] = sample;
  // Past two windows the count steps back by one window: the slot of the
  // next sample stays the same and the count never wraps.
  if (++count_ >= 2 * window_) count_ -= window_;
  // Until the window is full only the samples received count: 10 and 20 in a window of 5 average
  // to 15.
  int32_t n = std::min(count_, window_);
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += values_[i];
  average_ = sum / n;
}

double ScoreServer(const ServerEntry& entry, double latencyLimitMs, double highestSpeed) {
  // An untried server gets 146.41, the score of a tried one with no latency, no failures and the
  // highest speed, so that new servers get their turn.
  if (entry.attempts == 0) return 1.1 * 100 * 1.1 * 1.1 * (1.0 + 0.1);
  // The limit is in milliseconds and the averages in units a million times smaller.
  double limit = latencyLimitMs * 1000000.0;
  double a = entry.latency.Average() > limit ? 1.0 : entry.latency.Average() / limit;
  double b = entry.speed.Average() == 0 ? 1.0 : highestSpeed == 0 ? 0.0 : entry.speed.Average() / highestSpeed;
  // The added tenths keep a factor from reaching zero. Half the latency limit, half the highest
  // speed and no failures or slow starts give 0.6 * 100 * 1.1 * 1.1 * 0.6, or 43.56.
  return (1.1 - a) * 100 * (1.1 - entry.failures / entry.attempts) * (1.1 - entry.slowStarts / entry.attempts) *
         (b + 0.1);
}

void ServerList::Add(const std::string& baseURL, const std::string& host) {
  Tessaril::Lock::ScopedMutex hold(lock_.Get());
  ServerEntry entry;
  entry.baseURL = baseURL;
  entry.host = host;
  // The name is not checked for duplicates; Find would return the first one.
  servers.push_back(entry);
}

void ServerList::Rank() {
  // If another thread holds the lock the order simply stays as it is, so ranking never makes a
  // caller wait.
  Tessaril::Lock::Mutex* held = Tessaril::Lock::TryEnterMutex(lock_.Get());
  if (!held) return;
  // Drawn once before the sort, since a comparison that changed between calls would break its
  // ordering rule. A weight of 0 sends even a good server to the end.
  for (ServerEntry& entry : servers) entry.weight = std::rand() % 100;
  double limit = latencyLimit_;
  double highest = highestSpeed_;
  std::stable_sort(servers.begin(), servers.end(), [limit, highest](const ServerEntry& x, const ServerEntry& y) {
    return x.weight * ScoreServer(x, limit, highest) > y.weight * ScoreServer(y, limit, highest);
  });
  Tessaril::Lock::LeaveMutex(held);
}

// Takes no lock, and its iterator is good only until the list changes, so the caller has to keep
// others out meanwhile.
std::vector<ServerEntry>::iterator ServerList::Find(const std::string& baseURL) {
  return std::find_if(servers.begin(), servers.end(),
                      [&baseURL](const ServerEntry& entry) { return entry.baseURL == baseURL; });
}

bool ServerList::IsEmpty() {
  Tessaril::Lock::ScopedMutex hold(lock_.Get());
  return servers.empty();
}

void ServerList::SetLatencyLimit(double milliseconds) {
  Tessaril::Lock::ScopedMutex hold(lock_.Get());
  latencyLimit_ = milliseconds;
}

void ServerList::RaiseHighestSpeed(double speed) {
  Tessaril::Lock::ScopedMutex hold(lock_.Get());
  if (speed > highestSpeed_) highestSpeed_ = speed;
}

}  // namespace URL
}  // namespace Tessaril
