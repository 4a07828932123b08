// General-purpose download callbacks: the response into a text
// (Vantor::TextFetcher, HttpPostCallback, System_Streaming::HttpCallback) or
// into a file (Vantor::FileFetcher).
//
// Each is blocking: SendHttpRequest waits in WaitForCompletion, which waits
// for the completion event that OnComplete signals, so the owner reads the
// results as soon as the send returns. A callback serves one request at a
// time; the text collectors keep appending when reused without clearing.
#pragma once

#include <atomic>
#include <cstdint>

#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/URL/DownloadCallback.h"

namespace Tessaril {
namespace URL {

/// The part the blocking callbacks share: the completion event, the wait on
/// it and the stored status.
class BlockingCallback : public DownloadCallback {
 public:
  BlockingCallback();
  ~BlockingCallback() override;
  BlockingCallback(const BlockingCallback&) = delete;
  BlockingCallback& operator=(const BlockingCallback&) = delete;

  bool IsBlocking() override { return true; }
  void WaitForCompletion() override;

  DownloadStatus GetStatus() const { return status_; }

 protected:
  /// Stores the status and signals the completion event.
  void Complete(DownloadStatus status);

  std::atomic<DownloadStatus> status_{kDownloadOk};

 private:
  Lock::Event done_;
};

}  // namespace URL
}  // namespace Tessaril

namespace Vantor {

/// The response collected into a text.
class TextFetcher : public Tessaril::URL::BlockingCallback {
 public:
  /// `name` is copied; `event`, when given, is signalled too at completion.
  TextFetcher(const char* name, Tessaril::Lock::Event* event, uint32_t userData);

  void OnStatusCode(int32_t code) override { httpCode_ = code; }
  bool IsCancelled() override { return cancelled_.load(); }
  bool OnData(const void* bytes, int32_t count) override;
  /// A 204 answer empties the target text.
  void OnComplete(Tessaril::URL::DownloadStatus status) override;

  virtual uint32_t GetUserData() { return userData_; }
  virtual void SetUserData(uint32_t value) { userData_ = value; }

  void Cancel() { cancelled_.store(true); }
  const Tessaril::Sys::String& GetName() const { return name_; }
  int32_t GetHttpCode() const { return httpCode_; }
  /// The collected text (the target's, which is the own text unless redirected).
  Tessaril::Sys::String& GetText() { return *target_; }
  /// Collects into another text; null returns to the own one.
  void SetTarget(Tessaril::Sys::String* target) { target_ = target ? target : &text_; }

 private:
  Tessaril::Sys::String text_;
  Tessaril::Lock::Event* callerEvent_;
  uint32_t userData_;
  std::atomic<bool> cancelled_{false};
  Tessaril::Sys::String name_;
  Tessaril::Sys::String* target_;
  std::atomic<int32_t> httpCode_{0};
};

/// The response written into a file. The body goes to a temporary name beside
/// the target ("<target>.part") and replaces the target only when the request
/// completes with kDownloadOk: a failed download leaves an earlier good file
/// untouched and no partial file behind.
class FileFetcher : public Tessaril::URL::BlockingCallback {
 public:
  using CancelFunction = bool (*)(FileFetcher* fetcher);
  using ProgressFunction = void (*)(int64_t bytesSoFar, int64_t contentLength);

  /// An empty path refuses the response. `createFolder` makes the target's
  /// folder (one level, never its missing parents) when it does not exist.
  FileFetcher(const char* path, bool createFolder, Tessaril::Lock::Event* event = nullptr,
              uint32_t userData = 0);
  ~FileFetcher() override;

  void OnContentLength(int64_t length) override { contentLength_ = length; }
  void OnStatusCode(int32_t code) override { httpCode_ = code; }
  bool IsCancelled() override { return cancel_ ? cancel_(this) : false; }
  bool OnData(const void* bytes, int32_t count) override;
  void OnComplete(Tessaril::URL::DownloadStatus status) override;

  virtual uint32_t GetUserData() { return userData_; }
  virtual void SetUserData(uint32_t value) { userData_ = value; }

  /// A new target for the next request (a fetcher that failed refuses data
  /// until it is given a path again).
  void SetPath(const char* path) { path_ = path ? path : ""; }
  const Tessaril::Sys::String& GetPath() const { return path_; }
  void SetCancelFunction(CancelFunction function) { cancel_ = function; }
  void SetProgressFunction(ProgressFunction function) { progress_ = function; }
  int64_t GetBytesWritten() const { return bytesSoFar_; }
  int64_t GetContentLength() const { return contentLength_; }
  int32_t GetHttpCode() const { return httpCode_; }

  /// The temporary name the body is written under.
  static Tessaril::Sys::String TemporaryPath(const Tessaril::Sys::String& path);

 private:
  bool Refuse();
  bool OpenTarget();

  Tessaril::File::FileHandle* file_ = nullptr;  // the temporary file, open from the first chunk
  Tessaril::Lock::Event* callerEvent_;
  uint32_t userData_;
  int64_t bytesSoFar_ = 0;
  CancelFunction cancel_ = nullptr;
  ProgressFunction progress_ = nullptr;
  bool createFolder_;
  Tessaril::Sys::String path_;
  std::atomic<int64_t> contentLength_{0};
  bool writing_ = false;
  std::atomic<int32_t> httpCode_{0};
};

}  // namespace Vantor

/// A POST whose response is collected as text. The body is binary-safe: it
/// goes out with its exact length.
class HttpPostCallback : public Tessaril::URL::BlockingCallback {
 public:
  explicit HttpPostCallback(const Tessaril::Sys::String& body, uint32_t timeoutMs = 60000);

  uint32_t GetTimeoutMs() override { return timeoutMs_; }
  const char* GetPostData() override { return body_.c_str(); }
  size_t GetPostDataLength() override { return body_.size(); }
  bool OnData(const void* bytes, int32_t count) override;
  void OnComplete(Tessaril::URL::DownloadStatus status) override { Complete(status); }

  virtual void SetTimeoutMs(uint32_t timeoutMs) { timeoutMs_ = timeoutMs; }
  virtual const char* GetContentTypeText() { return "text/html"; }

  const Tessaril::Sys::String& GetResponse() const { return response_; }
  uint32_t GetResponseSize() const { return responseSize_; }

 private:
  Tessaril::Sys::String response_;
  uint32_t responseSize_ = 0;
  uint32_t timeoutMs_;
  Tessaril::Sys::String body_;
};

namespace System_Streaming {

/// The text collector of the streaming library.
class HttpCallback : public Tessaril::URL::BlockingCallback {
 public:
  HttpCallback();

  uint32_t GetTimeoutMs() override { return timeoutMs_; }
  bool IsCancelled() override { return cancelled_.load(); }
  bool OnData(const void* bytes, int32_t count) override;
  void OnComplete(Tessaril::URL::DownloadStatus status) override { Complete(status); }

  virtual void SetTimeoutMs(uint32_t timeoutMs) { timeoutMs_ = timeoutMs; }

  /// Empties the text and restores count 0, status 0 and time-out 60000.
  void Reset();
  void Cancel() { cancelled_.store(true); }
  const Tessaril::Sys::String& GetResponse() const { return response_; }
  uint32_t GetResponseSize() const { return responseSize_; }

 private:
  Tessaril::Sys::String response_;
  uint32_t responseSize_ = 0;
  uint32_t timeoutMs_ = 60000;
  std::atomic<bool> cancelled_{false};
};

}  // namespace System_Streaming
