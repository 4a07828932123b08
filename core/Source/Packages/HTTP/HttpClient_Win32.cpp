// Win32 body of the HTTP client: WinINet in asynchronous mode.
//
// One RequestContext per request is the context value of both of its
// handles. The sender builds and sends the request on the caller's thread;
// WinINet's notifications hand over to a reader on the global thread pool
// once the send has completed; the reader closes the connection handle when
// the response has been read, and that handle's closing notification, the
// last of the request, reports the completion and frees the record.
//
// A request the sender gives up after its connection handle exists is marked
// abandoned: the sender closes the handle and the closing notification frees
// the record without a completion, so the record is freed exactly once.
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "HttpClient_Win32.h"
#include "HttpRequestParts.h"
#include "Tessaril/Lock.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadPool.h"
#include "Tessaril/Time.h"
#include "Tessaril/URL/HttpClient.h"

namespace Tessaril {
namespace URL {

namespace {

constexpr uint32_t kReadChunk = 16416;
constexpr uint32_t kReadWaitStepMs = 100;

HINTERNET gRoots[2] = {nullptr, nullptr};
Lock::OnceFlag gRootLockOnce;
Lock::Mutex gRootLock;

void InitRootLock(uintptr_t) { Lock::InitMutex(&gRootLock); }

}  // namespace

RequestContext::RequestContext() {
  Lock::EventCreate(&connectEvent);
  Lock::EventCreate(&openEvent);
  Lock::EventCreate(&readEvent);
  Lock::EventCreate(&receiveEvent);
}

void RequestContext::Free() {
  Lock::EventClose(&receiveEvent);
  Lock::EventClose(&readEvent);
  Lock::EventClose(&openEvent);
  Lock::EventClose(&connectEvent);
  delete this;
}

HINTERNET GetRootHandle(const char* userAgent, bool direct) {
  Lock::CallOnce(InitRootLock, &gRootLockOnce, 0);
  Lock::ScopedMutex hold(&gRootLock);
  HINTERNET& root = gRoots[direct ? 1 : 0];
  if (!root) {
    HINTERNET opened = InternetOpenA(userAgent, direct ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PRECONFIG,
                                     nullptr, nullptr, INTERNET_FLAG_ASYNC);
    if (!opened) return nullptr;
    if (InternetSetStatusCallbackA(opened, InternetStatusCallback) == INTERNET_INVALID_STATUS_CALLBACK) {
      InternetCloseHandle(opened);
      return nullptr;
    }
    root = opened;
  }
  return root;
}

HINTERNET ConnectToServer(RequestContext* context, const char* host, uint16_t port) {
  context->state = kStateConnecting;
  HINTERNET connection = InternetConnectA(context->root, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                          reinterpret_cast<DWORD_PTR>(context));
  if (!connection) {
    if (GetLastError() != ERROR_IO_PENDING) return nullptr;
    (void)Lock::EventWaitForever(&context->connectEvent);
    connection = context->connection.load();
    if (!connection) return nullptr;
  }
  context->connection = connection;
  DWORD timeout = context->callback->GetTimeoutMs();
  InternetSetOptionA(connection, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionA(connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  return connection;
}

namespace {

// Gives up a request whose connection handle exists: its closing
// notification frees the record, and no completion is reported.
bool Abandon(RequestContext* context) {
  context->abandoned = true;
  InternetCloseHandle(context->connection.load());
  return false;
}

bool QueryText(HINTERNET request, DWORD what, char* buffer, DWORD size) {
  DWORD length = size - 1;
  DWORD index = 0;
  if (!HttpQueryInfoA(request, what, buffer, &length, &index)) return false;
  buffer[length < size ? length : size - 1] = '\0';
  return true;
}

// Ends the reader: the connection's closing notification completes the request.
void EndRead(RequestContext* context, DownloadStatus status) {
  if (status != kDownloadOk && context->status == kDownloadOk) context->status = status;
  InternetCloseHandle(context->connection.load());
}

// Waits for a pending read; false when the request was cancelled or timed
// out meanwhile (the status says which).
bool WaitForRead(RequestContext* context) {
  const uint64_t started = Time::GetTickNanoseconds();
  const uint64_t limit = uint64_t(context->callback->GetTimeoutMs()) * 1000000u;
  while (!Lock::EventWait(&context->readEvent, kReadWaitStepMs)) {
    if (context->callback->IsCancelled()) {
      context->status = kDownloadCancelled;
      return false;
    }
    if (limit && Time::GetTickNanoseconds() - started > limit) {
      context->status = kDownloadTimedOut;
      return false;
    }
  }
  return true;
}

// The status of a failed read. Wine reports a receive time-out as the
// socket's WSAETIMEDOUT.
DownloadStatus ReadErrorStatus(uint32_t error) {
  if (error == WSAETIMEDOUT) return kDownloadTimedOut;
  const DownloadStatus status = StatusFromInternetError(error);
  return status == kDownloadOk ? kDownloadFailed : status;
}

// Before an asynchronous call: no completion of an earlier one counts for it.
void PrepareCall(RequestContext* context) {
  (void)Lock::EventWait(&context->readEvent, 0);
  context->readError = 0;
  context->readResult = 0;
}

// Follows one asynchronous call that returned `done`: waits for its
// completion when it is pending. The completion's result says whether the
// call succeeded; its error field then holds the byte count of a query for
// available data (*available), else the error. False, with the status set,
// when the call failed, was cancelled or timed out.
bool Pending(RequestContext* context, BOOL done, DWORD* available) {
  if (done) return true;
  const DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) {
    context->status = ReadErrorStatus(error);
    return false;
  }
  if (!WaitForRead(context)) return false;
  if (context->readResult == 0) {
    context->status = ReadErrorStatus(context->readError);
    return false;
  }
  if (available) *available = context->readError;
  return true;
}

}  // namespace

void ReadResponse(RequestContext* context) {
  DownloadCallback* callback = context->callback;
  if (context->asyncError != 0) return EndRead(context, StatusFromInternetError(context->asyncError));
  HINTERNET request = context->request.load();

  DWORD code = 0;
  DWORD size = sizeof code;
  DWORD index = 0;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size, &index)) code = 0;
  callback->OnStatusCode(int32_t(code));
  const DownloadStatus answer = code == 0 ? kDownloadFailed : StatusFromHttpCode(int32_t(code));
  if (answer != kDownloadOk) return EndRead(context, answer);

  char text[256];
  char range[256];
  const bool hasRange = QueryText(request, HTTP_QUERY_CONTENT_RANGE, range, sizeof range);
  // Bytes that are not the asked range are refused before any is delivered.
  if (!System_Http::RangeAnswerMatches(context->rangeStart, context->rangeEnd, int32_t(code),
                                       hasRange ? range : nullptr))
    return EndRead(context, kDownloadFailed);
  if (QueryText(request, HTTP_QUERY_LAST_MODIFIED, text, sizeof text)) callback->OnLastModified(text);
  int64_t length = 0;
  if (QueryText(request, HTTP_QUERY_CONTENT_LENGTH, text, sizeof text) && System_Http::ParseLength(text, &length)) {
    context->contentLength = length;
    callback->OnContentLength(length);
  }
  if (!callback->WantsBody()) {
    context->contentLength = 0;
    return EndRead(context, kDownloadOk);
  }

  // The buffer and its description live in the record: a read still pending
  // when the reader stops is ended by the close, and may write into them
  // until the closing notification frees the record.
  context->readBuffer = new char[kReadChunk];
  char* buffer = context->readBuffer;
  INTERNET_BUFFERSA& block = context->readBlock;
  for (;;) {
    // How much has arrived: a read asks for no more, so that it returns what
    // a slow peer sent instead of waiting for a full buffer.
    DWORD available = 0;
    PrepareCall(context);
    if (!Pending(context, InternetQueryDataAvailable(request, &available, 0, reinterpret_cast<DWORD_PTR>(context)),
                 &available))
      break;
    if (available == 0) break;  // the end of the body
    std::memset(&block, 0, sizeof block);
    block.dwStructSize = sizeof block;
    block.lpvBuffer = buffer;
    block.dwBufferLength = available < kReadChunk ? available : kReadChunk;
    PrepareCall(context);
    if (!Pending(context, InternetReadFileExA(request, &block, IRF_ASYNC, reinterpret_cast<DWORD_PTR>(context)),
                 nullptr))
      break;
    const uint32_t count = block.dwBufferLength;
    if (count == 0) break;  // the end of the body
    // Every byte read is delivered; only a refusal or a cancel stops.
    context->bytesReceived += count;
    if (!callback->OnData(buffer, int32_t(count))) {
      context->status = kDownloadRefused;
      break;
    }
    if (callback->IsCancelled()) {
      context->status = kDownloadCancelled;
      break;
    }
  }
  InternetCloseHandle(context->connection.load());
}

namespace {

int ReadResponseOnPool(void* argument) {
  ReadResponse(static_cast<RequestContext*>(argument));
  return 0;
}

void OnConnectionClosing(RequestContext* context) {
  Lock::EventSignal(&context->receiveEvent);
  Lock::EventSignal(&context->readEvent);
  if (!context->abandoned) {
    DownloadCallback* callback = context->callback;
    DownloadStatus status = context->status;
    if (status == kDownloadOk && context->contentLength > 0 && context->bytesReceived != context->contentLength &&
        callback->WantsBody())
      status = kDownloadShortBody;
    callback->OnComplete(status);
  }
  delete[] context->readBuffer;
  context->Free();
}

}  // namespace

void CALLBACK InternetStatusCallback(HINTERNET handle, DWORD_PTR contextValue, DWORD code, LPVOID information,
                                     DWORD informationLength) {
  RequestContext* context = reinterpret_cast<RequestContext*>(contextValue);
  if (!context) return;
  const int32_t state = context->state;
  switch (code) {
    case INTERNET_STATUS_HANDLE_CREATED: {
      if (!information || informationLength < sizeof(INTERNET_ASYNC_RESULT)) break;
      HINTERNET created = reinterpret_cast<HINTERNET>(static_cast<INTERNET_ASYNC_RESULT*>(information)->dwResult);
      if (state == kStateConnecting) {
        context->connection = created;
        Lock::EventSignal(&context->connectEvent);
      } else {
        context->request = created;
        Lock::EventSignal(&context->openEvent);
      }
      break;
    }
    case INTERNET_STATUS_RECEIVING_RESPONSE:
      if (state != kStateConnecting && !context->responseStarted.exchange(true)) {
        context->callback->OnResponseStarted();
      }
      break;
    case INTERNET_STATUS_RESPONSE_RECEIVED:
    case INTERNET_STATUS_CONNECTION_CLOSED:
      if (state != kStateConnecting) Lock::EventSignal(&context->receiveEvent);
      break;
    case INTERNET_STATUS_REQUEST_COMPLETE: {
      const uint32_t error =
          information ? uint32_t(static_cast<INTERNET_ASYNC_RESULT*>(information)->dwError) : 0;
      if (state == kStateReading) {
        context->readError = error;
        context->readResult = information ? uint32_t(static_cast<INTERNET_ASYNC_RESULT*>(information)->dwResult) : 0;
        Lock::EventSignal(&context->readEvent);
      } else if (state == kStateSent) {
        context->asyncError = error;
        context->state = kStateReading;
        if (!Thread::RunOnGlobalPool(ReadResponseOnPool, context)) EndRead(context, kDownloadFailed);
      }
      break;
    }
    case INTERNET_STATUS_HANDLE_CLOSING:
      if (handle == context->connection.load()) {
        if (state == kStateConnecting) {
          context->finished = true;
        } else {
          OnConnectionClosing(context);
        }
      }
      break;
    default:
      break;
  }
}

bool SendHttpRequest(const char* url, DownloadCallback* callback) {
  if (!url || !*url || !callback) return false;
  const Sys::String escaped = EscapeUrl(url);
  char host[1024] = {0};
  char path[1024] = {0};
  URL_COMPONENTSA parts;
  std::memset(&parts, 0, sizeof parts);
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = sizeof host;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = sizeof path;
  // The path keeps the query: it is not asked for on its own.
  if (!InternetCrackUrlA(escaped.c_str(), 0, 0, &parts) || !host[0]) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;

  System_Http::RequestParts request;
  if (!System_Http::CollectRequestParts(callback, true, &request)) return false;

  RequestContext* context = new RequestContext();
  context->callback = callback;
  context->rangeStart = request.rangeStart;
  context->rangeEnd = request.rangeEnd;
  context->root = GetRootHandle(callback->GetUserAgent(), callback->UseDirectConnection());
  if (!context->root || !ConnectToServer(context, host, parts.nPort)) {
    context->Free();
    return false;
  }

  context->state = kStateSent;
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI;
  if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;
  if (callback->NoCookies()) flags |= INTERNET_FLAG_NO_COOKIES;
  HINTERNET handle = HttpOpenRequestA(context->connection.load(), callback->GetVerb(), path, nullptr, nullptr,
                                      nullptr, flags, reinterpret_cast<DWORD_PTR>(context));
  if (!handle) {
    if (GetLastError() != ERROR_IO_PENDING) return Abandon(context);
    (void)Lock::EventWaitForever(&context->openEvent);
    handle = context->request.load();
    if (!handle) return Abandon(context);
  }
  context->request = handle;

  const char* cookieName = nullptr;
  const char* cookieData = nullptr;
  callback->GetCookie(&cookieName, &cookieData);
  if (cookieName && *cookieName && cookieData) {
    String::Utf8ToWide wideUrl(escaped.c_str());
    String::Utf8ToWide wideName(cookieName);
    String::Utf8ToWide wideData(cookieData);
    (void)InternetSetCookieW(reinterpret_cast<LPCWSTR>(wideUrl.Get()), reinterpret_cast<LPCWSTR>(wideName.Get()),
                             reinterpret_cast<LPCWSTR>(wideData.Get()));
  }

  const Sys::String headers = System_Http::FormatHeaderBlock(request.headers);
  // Asked before the send: a request that does not block may complete, and
  // its owner delete the callback, before HttpSendRequestA returns.
  const bool blocking = callback->IsBlocking();
  // From here on the notifications own the record.
  if (!HttpSendRequestA(handle, headers.empty() ? nullptr : headers.c_str(), DWORD(headers.size()),
                        const_cast<char*>(request.postData), DWORD(request.postLength)) &&
      GetLastError() != ERROR_IO_PENDING) {
    return Abandon(context);
  }
  if (blocking) callback->WaitForCompletion();
  return true;
}

}  // namespace URL
}  // namespace Tessaril
