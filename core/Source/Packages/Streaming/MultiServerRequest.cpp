// The multi-server request and its callback wrapper (see
// Tessaril/Streaming/ServerList.h). Apart from the list itself so that code
// that only keeps lists does not link the HTTP client.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "Tessaril/Streaming/ServerList.h"
#include "Tessaril/Time.h"
#include "Tessaril/URL/HttpClient.h"

namespace Tessaril {
namespace URL {

namespace {

// Null means the built-in SendHttpRequest. Send loads the pointer once per request, so a swap
// affects later sends and can't change the sender between the null test and the call.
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

// Returns the sender that was in place, so a caller can put it back later. Passing null goes back
// to SendHttpRequest.
HttpSender SetHttpSender(HttpSender sender) { return g_sender.exchange(sender, std::memory_order_acq_rel); }

bool IsAbsoluteURL(const char* text) {
  if (!text || !std::isalpha(static_cast<unsigned char>(*text))) return false;
  const char* p = text;
  while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  return std::strncmp(p, "://", 3) == 0;
}

// The clock starts here, before the request is sent, so latency and speed include connection time.
// The wrapper keeps its own reference to the list because a detached request can complete after
// SendHttpRequestToServerList has returned.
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

// Runs one call on the caller's callback under forwardLock_, or returns the fallback once
// detached. Holding the lock throughout makes Detach wait for a call in progress, so none made
// through here reaches the callback after Detach returns. Void methods pass 0 and end in ", 0" to
// give R a type.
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
      // The added nanosecond keeps the sample above zero when both clock readings are equal.
      entry->latency.Add(double(Time::GetTickNanoseconds() - startTime_ + 1));
      // The peak follows the running average, not single samples, so one slow response moves it
      // only as far as it moves the average.
      entry->highestLatency = std::max(entry->highestLatency, entry->latency.Average());
    }
  }
  // The list mutex is already released here, so the caller's code never runs under it. The signal
  // sits inside the forwarded call: a detached wrapper doesn't raise it.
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

// The map is filled on first use and left alone once it has entries, so the returned pointer stays
// usable after the lock is dropped, for as long as the wrapper lives. A Host header supplied by
// the caller wins over the server's.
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

// Once detached the answer is true, which tells the sender to give up the abandoned request.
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
// Falls back to the base class's verb both when detached and when the caller's callback returns
// null.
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

// Server statistics are updated even for a detached wrapper; only the forwarding depends on being
// active. Statuses that are neither success nor a server failure leave the entry unchanged.
void MultiServerCallback::OnComplete(DownloadStatus status) {
  {
    Tessaril::Lock::ScopedMutex hold(list_->GetMutex());
    auto entry = list_->Find(baseURL_);
    if (entry != list_->servers.end()) {
      if (status == kDownloadOk) {
        // Bytes per second: 5,000,000 bytes over 2e9 ns gives about 2,500,000. The extra
        // nanosecond prevents division by zero.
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
    // Completion also ends WaitForStart, so a request that fails before any response is reported
    // to the caller instead of being retried on the next server.
    Tessaril::Lock::EventSignal(&startEvent_);
    return 0;
  });
  // Drops the request's reference and may delete this object, so it must come last and outside
  // forwardLock_, which is a member.
  Release();
}

// True means the wait timed out and the server is charged with a slow start; false means the
// request started or completed. The entry is looked up again by base URL because it may have left
// the list meanwhile.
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

// Tries servers in order, moving on only when one is slow to start. True means the sender accepted
// the last request made, not that the download succeeded.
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
    // Working from a copy lets the loop send and wait without holding the list mutex.
    order = list->servers;
  }
  MultiServerCallback* current = nullptr;
  bool sent = false;
  for (size_t i = 0; i < order.size(); ++i) {
    if (current) {
      if (!current->WaitForStart()) break;  // it started (or ended): it serves the caller
      // Detach must precede the next send, so that two requests never feed the same callback.
      current->Detach();
      current->Release();
    }
    current = new MultiServerCallback(callback, order[i], list);
    {
      Tessaril::Lock::ScopedMutex hold(list->GetMutex());
      auto entry = list->Find(order[i].baseURL);
      if (entry != list->servers.end()) entry->attempts += 1;
    }
    // No separator is added, so the base URL or the path must supply the slash.
    std::string url = order[i].baseURL + path;
    sent = Send(url.c_str(), current);
    if (!sent) current->Release();  // the request's reference: no completion will come
  }
  if (sent && current->IsActive() && callback->IsBlocking()) current->WaitForCompletion();
  // Gives up this function's own reference. For a non-blocking request still running, the
  // request's reference keeps the wrapper alive until OnComplete.
  current->Release();
  list->Release();
  return sent;
}

}  // namespace URL
}  // namespace Tessaril
