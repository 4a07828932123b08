// A download callback for the HTTP tests: answers what the test sets and
// records every event of the response, counting the completions (exactly one
// per request that was sent is part of every test's check).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Tessaril/Lock.h"
#include "Tessaril/URL/DownloadCallback.h"
#include "WaitUntil.h"

namespace TestSupport {

class RecordingCallback : public Tessaril::URL::DownloadCallback {
 public:
  RecordingCallback() { Tessaril::Lock::EventCreate(&done_); }
  ~RecordingCallback() override { Tessaril::Lock::EventClose(&done_); }

  // What the request asks for.
  bool blocking = true;
  bool wantsBody = true;
  int64_t rangeStart = -1;
  int64_t rangeEnd = -1;
  uint32_t timeoutMs = 60000;
  std::string postData;
  bool hasPostData = false;
  const char* contentType = nullptr;
  const char* authorization = nullptr;
  const Tessaril::URL::HeaderMap* extraHeaders = nullptr;
  const char* cookieName = nullptr;
  const char* cookieData = nullptr;
  const char* ifModifiedSince = nullptr;
  /// OnData refuses the chunk that would pass this many bytes (-1: never).
  int64_t refuseAfter = -1;
  /// IsCancelled answers true once this many bytes arrived (-1: never).
  int64_t cancelAfter = -1;

  // What the response brought.
  std::atomic<int32_t> httpCode{-1};
  std::atomic<int64_t> contentLength{-1};
  std::string lastModified;
  std::string body;
  std::atomic<int32_t> completions{0};
  std::atomic<int32_t> status{-1};
  std::atomic<int32_t> otherCalls{0};  // response events after the completion (must stay 0)

  bool IsBlocking() override { return blocking; }
  void WaitForCompletion() override { (void)Tessaril::Lock::EventWaitForever(&done_); }
  bool WantsBody() override { return wantsBody; }
  void GetRange(int64_t* start, int64_t* end) override {
    *start = rangeStart;
    *end = rangeEnd;
  }
  uint32_t GetTimeoutMs() override { return timeoutMs; }
  const char* GetPostData() override { return hasPostData ? postData.data() : nullptr; }
  size_t GetPostDataLength() override { return postData.size(); }
  const char* GetContentType() override { return contentType; }
  const char* GetAuthorization() override { return authorization; }
  const Tessaril::URL::HeaderMap* GetExtraHeaders() override { return extraHeaders; }
  void GetCookie(const char** name, const char** data) override {
    *name = cookieName;
    *data = cookieData;
  }
  const char* GetIfModifiedSince() override { return ifModifiedSince; }
  bool IsCancelled() override { return cancelAfter >= 0 && int64_t(received_.load()) >= cancelAfter; }

  void OnStatusCode(int32_t code) override {
    Note();
    httpCode = code;
  }
  void OnContentLength(int64_t length) override {
    Note();
    contentLength = length;
  }
  void OnLastModified(const char* text) override {
    Note();
    lastModified = text;
  }
  bool OnData(const void* bytes, int32_t count) override {
    Note();
    if (refuseAfter >= 0 && int64_t(body.size()) + count > refuseAfter) return false;
    body.append(static_cast<const char*>(bytes), size_t(count));
    received_ += uint64_t(count);
    return true;
  }
  void OnComplete(Tessaril::URL::DownloadStatus result) override {
    status = result;
    ++completions;
    Tessaril::Lock::EventSignal(&done_);
  }

  /// For a request that does not block: waits for its completion.
  bool WaitDone() {
    return WaitUntil([this] { return completions.load() > 0; });
  }

 private:
  void Note() {
    if (completions.load() > 0) ++otherCalls;
  }

  Tessaril::Lock::Event done_;
  std::atomic<uint64_t> received_{0};
};

}  // namespace TestSupport
