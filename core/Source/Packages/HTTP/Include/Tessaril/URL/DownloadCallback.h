// The one interface through which every HTTP request of the system is
// described and observed. The HTTP client asks the callback for each property
// of a request while building it and reports every event of the response to
// it; the final DownloadStatus arrives once, through OnComplete.
//
// Threads: the getters and WaitForCompletion run on the sending thread;
// OnStatusCode, OnLastModified, OnContentLength, OnData and IsCancelled on the
// client's reader thread; OnResponseStarted and OnComplete on the client's
// notification thread. A callback must be safe to call from all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "Tessaril/Sys/Allocator_STL.h"

namespace Tessaril {
namespace URL {

/// The result given to OnComplete.
using DownloadStatus = int32_t;
constexpr DownloadStatus kDownloadOk = 0;             // a 2xx response read to its end (or not wanted)
constexpr DownloadStatus kDownloadFailed = 1;         // any other status or transport error
constexpr DownloadStatus kDownloadTimedOut = 2;
constexpr DownloadStatus kDownloadNotFound = 3;       // HTTP 404
constexpr DownloadStatus kDownloadNotModified = 4;    // HTTP 304
constexpr DownloadStatus kDownloadRefused = 5;        // OnData returned false
constexpr DownloadStatus kDownloadForbidden = 6;      // HTTP 403
constexpr DownloadStatus kDownloadHostNotFound = 7;
constexpr DownloadStatus kDownloadCannotConnect = 8;
constexpr DownloadStatus kDownloadCancelled = 9;      // IsCancelled returned true
constexpr DownloadStatus kDownloadBadRequest = 10;    // HTTP 400
constexpr DownloadStatus kDownloadShortBody = 12;     // fewer bytes than Content-Length (no code 11)

/// Extra request headers: name to value, sent in map order.
using HeaderMap = std::map<Sys::String, Sys::String, std::less<Sys::String>,
                           Memory::AllocSTL<std::pair<const Sys::String, Sys::String>>>;

class DownloadCallback {
 public:
  virtual ~DownloadCallback() = default;

  /// Text of an If-Modified-Since header, or null.
  virtual const char* GetIfModifiedSince() { return nullptr; }
  /// False makes a HEAD request (without post data) and skips the body.
  virtual bool WantsBody() { return true; }
  virtual void OnLastModified(const char* /*text*/) {}
  virtual void OnContentLength(int64_t /*length*/) {}
  virtual void OnResponseStarted() {}
  /// The response's HTTP status code; 0 when it could not be read.
  virtual void OnStatusCode(int32_t /*code*/) {}
  virtual uint32_t GetTimeoutMs() { return 60000; }
  /// Both -1: no range. Otherwise bytes start to end, both inclusive.
  virtual void GetRange(int64_t* start, int64_t* end) {
    *start = -1;
    *end = -1;
  }
  virtual const char* GetAuthorization() { return nullptr; }
  virtual const HeaderMap* GetExtraHeaders() { return nullptr; }
  /// Polled while the body is read; true ends the request with kDownloadCancelled.
  virtual bool IsCancelled() { return false; }
  /// True makes SendHttpRequest wait in WaitForCompletion before it returns.
  virtual bool IsBlocking() { return false; }
  virtual void WaitForCompletion() {}
  /// The request body, or null for none. Its length is GetPostDataLength.
  virtual const char* GetPostData() { return nullptr; }
  /// Content type of the body; null sends "text/html".
  virtual const char* GetContentType() { return nullptr; }
  /// "POST" with post data, else "GET" when the body is wanted, else "HEAD".
  virtual const char* GetVerb() {
    if (GetPostData()) return "POST";
    return WantsBody() ? "GET" : "HEAD";
  }
  /// False: the system's proxy configuration.
  virtual bool UseDirectConnection() { return false; }
  virtual const char* GetUserAgent() { return "Tessaril Web Client"; }
  /// A cookie name and its data, both null for none.
  virtual void GetCookie(const char** name, const char** data) {
    *name = nullptr;
    *data = nullptr;
  }
  virtual bool NoCookies() { return false; }
  /// One chunk of the body; false refuses it and ends the request (kDownloadRefused).
  virtual bool OnData(const void* bytes, int32_t count) = 0;
  /// Exactly once per request that SendHttpRequest reported as sent.
  virtual void OnComplete(DownloadStatus status) = 0;

  /// Bytes of GetPostData sent as the body: the text up to its terminator by
  /// default; a callback with binary data answers its exact length, and every
  /// byte of it (NULs included) goes out unchanged.
  virtual size_t GetPostDataLength();
};

}  // namespace URL
}  // namespace Tessaril
