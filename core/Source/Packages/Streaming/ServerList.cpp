// Server lists: running averages, the ranking and the statistics (see
// Tessaril/Streaming/ServerList.h).
#include "Tessaril/Streaming/ServerList.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Tessaril/String.h"
#include "Tessaril/Time.h"
#include "Tessaril/URL/HttpClient.h"

namespace Tessaril {
namespace URL {

RunningAverage::RunningAverage(int32_t window) : window_(window > 0 ? window : 1), values_(new double[window_]()) {}

RunningAverage::RunningAverage(const RunningAverage& other)
    : window_(other.window_), count_(other.count_), values_(new double[other.window_]), average_(other.average_) {
  std::memcpy(values_, other.values_, sizeof(double) * size_t(window_));
}

RunningAverage& RunningAverage::operator=(const RunningAverage& other) {
  if (this == &other) return *this;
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
  int32_t n = std::min(count_, window_);
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += values_[i];
  average_ = sum / n;
}

double ScoreServer(const ServerEntry& entry, double latencyLimitMs, double highestSpeed) {
  if (entry.attempts == 0) return 1.1 * 100 * 1.1 * 1.1 * (1.0 + 0.1);
  double limit = latencyLimitMs * 1000000.0;
  double a = entry.latency.Average() > limit ? 1.0 : entry.latency.Average() / limit;
  double b = entry.speed.Average() == 0 ? 1.0 : highestSpeed == 0 ? 0.0 : entry.speed.Average() / highestSpeed;
  return (1.1 - a) * 100 * (1.1 - entry.failures / entry.attempts) * (1.1 - entry.slowStarts / entry.attempts) *
         (b + 0.1);
}

void ServerList::Add(const std::string& baseURL, const std::string& host) {
  Tessaril::Lock::ScopedMutex hold(lock_.Get());
  ServerEntry entry;
  entry.baseURL = baseURL;
  entry.host = host;
  servers.push_back(entry);
}

void ServerList::Rank() {
  Tessaril::Lock::Mutex* held = Tessaril::Lock::TryEnterMutex(lock_.Get());
  if (!held) return;
  for (ServerEntry& entry : servers) entry.weight = std::rand() % 100;
  double limit = latencyLimit_;
  double highest = highestSpeed_;
  std::stable_sort(servers.begin(), servers.end(), [limit, highest](const ServerEntry& x, const ServerEntry& y) {
    return x.weight * ScoreServer(x, limit, highest) > y.weight * ScoreServer(y, limit, highest);
  });
  Tessaril::Lock::LeaveMutex(held);
}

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

namespace {

std::atomic<HttpSender> g_sender{nullptr};

bool Send(const char* url, DownloadCallback* callback) {
  HttpSender sender = g_sender.load(std::memory_order_acquire);
  return sender ? sender(url, callback) : SendHttpRequest(url, callback);
}

// Statuses that count against a server: failed, timed out, not found,
// forbidden, host not found, cannot connect.
bool IsServerFailure(DownloadStatus status) {
  return status == kDownloadFailed || status == kDownloadTimedOut || status == kDownloadNotFound ||
         status == kDownloadForbidden || status == kDownloadHostNotFound || status == kDownloadCannotConnect;
}

}  // namespace

HttpSender SetHttpSender(HttpSender sender) { return g_sender.exchange(sender, std::memory_order_acq_rel); }

bool IsAbsoluteURL(const char* text) {
  if (!text || !std::isalpha(static_cast<unsigned char>(*text))) return false;
  const char* p = text;
  while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  return std::strncmp(p, "://", 3) == 0;
}

MultiServerCallback::MultiServerCallback(DownloadCallback* wrapped, const ServerEntry& server, ServerList* list)
    : wrapped_(wrapped),
      baseURL_(server.baseURL),
      host_(server.host),
      list_(list),
      startTime_(Time::GetTickNanoseconds()) {
  Tessaril::Lock::EventCreate(&startEvent_);
  list_->AddRef();
}

MultiServerCallback::~MultiServerCallback() {
  Tessaril::Lock::EventClose(&startEvent_);
  list_->Release();
}

template <class R, class F>
R MultiServerCallback::Forward(R fallback, F call) {
  Tessaril::Lock::ScopedMutex hold(forwardLock_.Get());
  if (!active_ || !wrapped_) return fallback;
  return call(wrapped_);
}

const char* MultiServerCallback::GetIfModifiedSince() {
  return Forward<const char*>(nullptr, [](DownloadCallback* c) { return c->GetIfModifiedSince(); });
}
bool MultiServerCallback::WantsBody() {
  return Forward(false, [](DownloadCallback* c) { return c->WantsBody(); });
}
void MultiServerCallback::OnLastModified(const char* text) {
  Forward(0, [text](DownloadCallback* c) { return c->OnLastModified(text), 0; });
}
void MultiServerCallback::OnContentLength(int64_t length) {
  Forward(0, [length](DownloadCallback* c) { return c->OnContentLength(length), 0; });
}

void MultiServerCallback::OnResponseStarted() {
  {
    Tessaril::Lock::ScopedMutex hold(list_->GetMutex());
    auto entry = list_->Find(baseURL_);
    if (entry != list_->servers.end()) {
      entry->latency.Add(double(Time::GetTickNanoseconds() - startTime_ + 1));
      entry->highestLatency = std::max(entry->highestLatency, entry->latency.Average());
    }
  }
  Forward(0, [this](DownloadCallback* c) {
    Tessaril::Lock::EventSignal(&startEvent_);
    return c->OnResponseStarted(), 0;
  });
}

void MultiServerCallback::OnStatusCode(int32_t code) {
  Forward(0, [code](DownloadCallback* c) { return c->OnStatusCode(code), 0; });
}
uint32_t MultiServerCallback::GetTimeoutMs() {
  return Forward(uint32_t(60000), [](DownloadCallback* c) { return c->GetTimeoutMs(); });
}
void MultiServerCallback::GetRange(int64_t* start, int64_t* end) {
  *start = -1;
  *end = -1;
  Forward(0, [start, end](DownloadCallback* c) { return c->GetRange(start, end), 0; });
}
const char* MultiServerCallback::GetAuthorization() {
  return Forward<const char*>(nullptr, [](DownloadCallback* c) { return c->GetAuthorization(); });
}

const HeaderMap* MultiServerCallback::GetExtraHeaders() {
  Tessaril::Lock::ScopedMutex hold(forwardLock_.Get());
  if (extraHeaders_.empty()) {
    if (active_ && wrapped_) {
      const HeaderMap* theirs = wrapped_->GetExtraHeaders();
      if (theirs) extraHeaders_ = *theirs;
    }
    if (!host_.empty() && extraHeaders_.find(Sys::String("Host")) == extraHeaders_.end())
      extraHeaders_[Sys::String("Host")] = Sys::String(host_.c_str());
  }
  return &extraHeaders_;
}

bool MultiServerCallback::IsCancelled() {
  return Forward(true, [](DownloadCallback* c) { return c->IsCancelled(); });
}

void MultiServerCallback::WaitForCompletion() {
  // Not under the forwarding lock: the wait lasts until the caller's
  // callback completes, through this wrapper's OnComplete. Only the sender
  // calls this, and only the sender detaches.
  DownloadCallback* wrapped;
  {
    Tessaril::Lock::ScopedMutex hold(forwardLock_.Get());
    wrapped = active_ ? wrapped_ : nullptr;
  }
  if (wrapped) wrapped->WaitForCompletion();
}

const char* MultiServerCallback::GetPostData() {
  return Forward<const char*>(nullptr, [](DownloadCallback* c) { return c->GetPostData(); });
}
size_t MultiServerCallback::GetPostDataLength() {
  return Forward(size_t(0), [](DownloadCallback* c) { return c->GetPostDataLength(); });
}
const char* MultiServerCallback::GetContentType() {
  return Forward<const char*>(nullptr, [](DownloadCallback* c) { return c->GetContentType(); });
}
const char* MultiServerCallback::GetVerb() {
  const char* verb = Forward<const char*>(nullptr, [](DownloadCallback* c) { return c->GetVerb(); });
  return verb ? verb : DownloadCallback::GetVerb();
}
bool MultiServerCallback::UseDirectConnection() {
  return Forward(true, [](DownloadCallback* c) { return c->UseDirectConnection(); });
}
void MultiServerCallback::GetCookie(const char** name, const char** data) {
  *name = nullptr;
  *data = nullptr;
  Forward(0, [name, data](DownloadCallback* c) { return c->GetCookie(name, data), 0; });
}
bool MultiServerCallback::NoCookies() {
  return Forward(true, [](DownloadCallback* c) { return c->NoCookies(); });
}

bool MultiServerCallback::OnData(const void* bytes, int32_t count) {
  bytesReceived_ += count > 0 ? count : 0;
  return Forward(false, [bytes, count](DownloadCallback* c) { return c->OnData(bytes, count); });
}

void MultiServerCallback::OnComplete(DownloadStatus status) {
  {
    Tessaril::Lock::ScopedMutex hold(list_->GetMutex());
    auto entry = list_->Find(baseURL_);
    if (entry != list_->servers.end()) {
      if (status == kDownloadOk) {
        double speed = double(bytesReceived_) * 1e9 / double(Time::GetTickNanoseconds() - startTime_ + 1);
        entry->speed.Add(speed);
        entry->highestSpeed = std::max(entry->highestSpeed, entry->speed.Average());
        list_->RaiseHighestSpeed(entry->speed.Average());
      } else if (IsServerFailure(status)) {
        entry->failures += 1;
      }
    }
  }
  Forward(0, [this, status](DownloadCallback* c) {
    c->OnComplete(status);
    Tessaril::Lock::EventSignal(&startEvent_);
    return 0;
  });
  Release();
}

bool MultiServerCallback::WaitForStart(uint32_t milliseconds) {
  if (Tessaril::Lock::EventWait(&startEvent_, milliseconds)) return false;
  Tessaril::Lock::ScopedMutex hold(list_->GetMutex());
  auto entry = list_->Find(baseURL_);
  if (entry != list_->servers.end()) entry->slowStarts += 1;
  return true;
}

void MultiServerCallback::Detach() {
  Tessaril::Lock::ScopedMutex hold(forwardLock_.Get());
  active_ = false;
  wrapped_ = nullptr;
}

bool MultiServerCallback::IsActive() {
  Tessaril::Lock::ScopedMutex hold(forwardLock_.Get());
  return active_ && wrapped_;
}

void MultiServerCallback::Release() {
  if (Tessaril::Lock::AtomicDecrement(&references_) == 0) delete this;
}

bool SendHttpRequestToServerList(ServerList* list, const char* path, DownloadCallback* callback) {
  if (!path || !callback) return false;
  if (!list || list->IsEmpty() || IsAbsoluteURL(path)) {
    // With no server to put before it, a relative path cannot be sent.
    if (!IsAbsoluteURL(path)) return false;
    return Send(path, callback);
  }
  list->AddRef();
  list->Rank();
  list->SetLatencyLimit(1000.0);
  std::vector<ServerEntry> order;
  {
    Tessaril::Lock::ScopedMutex hold(list->GetMutex());
    order = list->servers;
  }
  MultiServerCallback* current = nullptr;
  bool sent = false;
  for (size_t i = 0; i < order.size(); ++i) {
    if (current) {
      if (!current->WaitForStart()) break;  // it started (or ended): it serves the caller
      current->Detach();
      current->Release();
    }
    current = new MultiServerCallback(callback, order[i], list);
    {
      Tessaril::Lock::ScopedMutex hold(list->GetMutex());
      auto entry = list->Find(order[i].baseURL);
      if (entry != list->servers.end()) entry->attempts += 1;
    }
    std::string url = order[i].baseURL + path;
    sent = Send(url.c_str(), current);
    if (!sent) current->Release();  // the request's reference: no completion will come
  }
  if (sent && current->IsActive() && callback->IsBlocking()) current->WaitForCompletion();
  current->Release();
  list->Release();
  return sent;
}

}  // namespace URL
}  // namespace Tessaril
