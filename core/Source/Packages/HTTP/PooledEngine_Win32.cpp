// The pooled engine's WinINet part. What the system runs of it is the
// clean-up at process exit, which finds no pool and no root; the rest serves
// the requests a caller of this engine would start (see PooledEngine.h).
//
// Deviations from a plain port, each for a fault: handle information is one
// handle long (8 bytes in a 64-bit build, not 4); a response without
// Content-Length is read to the end of its stream; every byte read is
// delivered; a context value is looked up among the live records before it
// is read; the read buffer lives in the request record, which is freed only
// at its handle's closing notification.
#include "PooledEngine_Win32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "HttpRequestParts.h"
#include "Tessaril/Format.h"
#include "Tessaril/ThreadPool.h"
#include "Tessaril/URL/HttpClient.h"

namespace Tessaril {
namespace URL {

namespace {

// The registry of live records.
struct LiveRecords {
  Lock::OwnedMutex lock;
  // Addresses kept for comparison only; nothing is read through them. The lock is also taken while
  // the pool's lock is held (records are deleted under it), so code holding this one must not ask
  // for the pool's.
  std::set<const void*> records;
};

LiveRecords& GetLiveRecords() {
  static LiveRecords* live = new LiveRecords();  // outlives every static destructor
  return *live;
}

// Made on first use by GetConnectionPool; created, handed out and reset under PoolCreationLock.
ConnectionPool* gPool = nullptr;
PooledRoot* gRootSlots[2] = {nullptr, nullptr};

// Guards the creation and destruction of the pool.
Lock::Mutex* PoolCreationLock() {
  static Lock::OwnedMutex* lock = new Lock::OwnedMutex();  // outlives every static destructor
  return lock->Get();
}

// Nanoseconds of engine time since `base`, which a record takes from Now() in its constructor.
int64_t Elapsed(int64_t base) { return GetTransferStats().Now() - base; }

void ReportHandleClosing(HINTERNET expected, HINTERNET closing) {
  char text[kFormatToBufferSize];
  ReportHttpError(FormatToBuffer(text, "INTERNET_STATUS_HANDLE_CLOSING error: wrong handle (expecting handle=%d): handle=%d\n",
                                 int(reinterpret_cast<intptr_t>(expected)), int(reinterpret_cast<intptr_t>(closing))));
}

int RunPooledResponse(void* argument) { return HandlePooledResponse(static_cast<PooledRequest*>(argument)); }

// Closing the handle is how a request is ended: its closing notification then reports OnComplete
// and frees the record. Without a handle nothing happens here.
void CloseRequestHandle(PooledRequest* request) {
  if (HINTERNET handle = request->handle.load()) GetPooledCalls().closeHandle(handle);
}

}  // namespace

PooledRecord::PooledRecord(int32_t kindValue) : kind(kindValue) {
  LiveRecords& live = GetLiveRecords();
  Lock::ScopedMutex hold(live.lock.Get());
  live.records.insert(this);
}

// The signature changes before the address leaves the registry, so that PooledStatusCallback has a
// second test for a record that is on its way out.
PooledRecord::~PooledRecord() {
  signature = kPooledFreed;
  LiveRecords& live = GetLiveRecords();
  Lock::ScopedMutex hold(live.lock.Get());
  live.records.erase(this);
}

// Compares the address without reading through it, so it may be asked about a record that is
// already freed.
bool IsLivePooledRecord(const void* record) {
  LiveRecords& live = GetLiveRecords();
  Lock::ScopedMutex hold(live.lock.Get());
  return live.records.count(record) != 0;
}

PooledConnection::PooledConnection() : PooledRecord(kPooledConnectionKind) {
  Lock::EventCreate(&connectEvent);
  base = GetTransferStats().Now();
}

PooledConnection::~PooledConnection() { Lock::EventClose(&connectEvent); }

PooledRequest::PooledRequest(DownloadCallback* target, PooledConnection* through)
    : PooledRecord(kPooledRequestKind), callback(target), connection(through) {
  Lock::EventCreate(&openEvent);
  Lock::EventCreate(&readEvent);
  Lock::EventCreate(&receiveEvent);
  base = GetTransferStats().Now();
}

PooledRequest::~PooledRequest() { CloseEvents(); }

void PooledRequest::CloseEvents() {
  Lock::EventClose(&receiveEvent);
  Lock::EventClose(&readEvent);
  Lock::EventClose(&openEvent);
}

// The engine makes these four WinINet calls through this table. The reference is writable, so a
// replaced entry takes effect for every later call.
PooledCalls& GetPooledCalls() {
  static PooledCalls calls = {InternetQueryOptionW, InternetCloseHandle, HttpQueryInfoA, InternetReadFileExA};
  return calls;
}

// Null unless the notice carries exactly one handle's worth of bytes. The handlers compare the
// result with the handle they expect, so a malformed notice is reported as a wrong handle.
HINTERNET StatusNotice::GetNamedHandle() const {
  if (!information || length != sizeof(HINTERNET)) return nullptr;
  HINTERNET named;
  std::memcpy(&named, information, sizeof named);
  return named;
}

// Copies a handle's worth of bytes without looking at the length, so callers test that first. Type
// 0 skips the type query; otherwise a failed query or another type is reported and gives null.
HINTERNET StatusNotice::GetCreatedHandle(uint32_t expectedType) const {
  HINTERNET created = nullptr;
  if (information) std::memcpy(&created, information, sizeof created);
  if (expectedType == 0) return created;
  DWORD type = 0;
  DWORD size = sizeof type;
  const BOOL read = GetPooledCalls().queryOption(created, INTERNET_OPTION_HANDLE_TYPE, &type, &size);
  if (read && size == 4 && type == expectedType) return created;
  char text[kFormatToBufferSize];
  ReportHttpError(FormatToBuffer(
      text, "INTERNET_STATUS_HANDLE_CREATED error: wrong handle type (expecting type=%d): type=%d (size=%d, err=%d)\n",
      int(expectedType), read ? int(type) : -1, int(size), int(GetLastError())));
  return nullptr;
}

// WinINet's entry into the engine: the context value names the record, and the record's kind picks
// the handler. A context that fails a test is reported and the notice dropped.
void CALLBACK PooledStatusCallback(HINTERNET handle, DWORD_PTR contextValue, DWORD code, LPVOID information,
                                   DWORD length) {
  PooledRecord* record = reinterpret_cast<PooledRecord*>(contextValue);
  const bool live = record && IsLivePooledRecord(record);
  // The order of the tests matters: the registry lookup comes first, and the signature and kind
  // are read only from a record it found. The report below prints signature 0 for the same reason.
  if (!live || record->signature != kPooledLive ||
      (record->kind != kPooledConnectionKind && record->kind != kPooledRequestKind)) {
    char text[kFormatToBufferSize];
    ReportHttpError(FormatToBuffer(text, "Callback given invalid context: msg=%d context=%08X signature=%08X",
                                   int(code), unsigned(contextValue), live ? unsigned(record->signature) : 0u));
    return;
  }
  const StatusNotice notice{handle, code, information, length};
  if (record->kind == kPooledConnectionKind) {
    OnPooledConnectionStatus(static_cast<PooledConnection*>(record), notice);
  } else {
    OnPooledRequestStatus(static_cast<PooledRequest*>(record), notice);
  }
}

void OnPooledRootStatus(PooledRoot* root, const StatusNotice& notice) {
  if (notice.code != INTERNET_STATUS_HANDLE_CLOSING) return;
  const HINTERNET closing = notice.GetNamedHandle();
  if (closing != notice.handle) ReportHandleClosing(notice.handle, closing);
  delete root;
}

void OnPooledConnectionStatus(PooledConnection* connection, const StatusNotice& notice) {
  TransferStats& stats = GetTransferStats();
  if (notice.code == INTERNET_STATUS_HANDLE_CREATED) {
    connection->createdMark = Elapsed(connection->base);
    ++stats.connectionHandlesCreated;
    HINTERNET created =
        notice.length == sizeof(HINTERNET) ? notice.GetCreatedHandle(INTERNET_HANDLE_TYPE_CONNECT_HTTP) : nullptr;
    // After a notice of the wrong length or type the handle is null, the state stays as it was and
    // connectEvent is not signalled.
    connection->handle = created;
    if (created) {
      connection->state = kConnConnected;
      Lock::EventSignal(&connection->connectEvent);
    }
  } else if (notice.code == INTERNET_STATUS_HANDLE_CLOSING) {
    connection->handleClosingMark = Elapsed(connection->base);
    ++stats.connectionHandlesClosed;
    const HINTERNET closing = notice.GetNamedHandle();
    if (closing != notice.handle && closing != connection->handle.load()) ReportHandleClosing(notice.handle, closing);
    // SweepClosing deletes a connection once it sees a null handle under this lock. Holding it
    // until the state is written keeps the connection allocated through both changes.
    Lock::ScopedMutex hold(GetConnectionPool()->GetLock());
    connection->handle = nullptr;
    int32_t connected = kConnConnected;
    // Only a connected connection is marked as closed by WinINet; one whose close the sweep issued
    // keeps kConnCloseIssued.
    connection->state.compare_exchange_strong(connected, kConnClosedByWinInet);
  }
}

namespace {

// The same notice ends the send and each pending read, and the request's state tells them apart.
// In any other state it is ignored. A notice without information counts as error 0.
void OnRequestComplete(PooledRequest* request, const StatusNotice& notice) {
  const uint32_t error =
      notice.information ? uint32_t(static_cast<INTERNET_ASYNC_RESULT*>(notice.information)->dwError) : 0;
  if (request->state == kReqSending) {
    request->sendFinishedMark = Elapsed(request->base);
    GetTransferStats().sendTimeTotal += request->sendFinishedMark - request->sendingMark;
    // Set before the response is handed to the pool: the reader may start at once, and its read
    // completions must find kReqResponse to wake it.
    request->state = kReqResponse;
    if (error == 0) {
      // The response is read on a pool thread because the reader sleeps and waits for readEvent,
      // which is signalled from this callback; waiting here could hold up the very notice it waits
      // for.
      if (!Thread::RunOnGlobalPool(RunPooledResponse, request)) {
        request->finished = true;
        CloseRequestHandle(request);
      }
    } else {
      // A failed send has no response to read, so the status is stored first and the closing
      // notification passes it to OnComplete.
      request->asyncError = error;
      request->status = StatusFromInternetError(error);
      request->finished = true;
      CloseRequestHandle(request);
    }
  } else if (request->state == kReqResponse) {
    request->lastReadMark = Elapsed(request->base);
    request->asyncError = error;
    // A cancellation the reader already recorded stays.
    if (request->status != kDownloadCancelled) request->status = StatusFromInternetError(error);
    // Signalled last: the reader looks at asyncError as soon as it wakes.
    Lock::EventSignal(&request->readEvent);
  }
}

// The one place where a request record ends. The callback hears its final status first, then the
// connection goes back to the pool, then the record is freed; nothing may use the request after
// this.
void OnRequestHandleClosing(PooledRequest* request, const StatusNotice& notice) {
  TransferStats& stats = GetTransferStats();
  request->handleClosingMark = Elapsed(request->base);
  ++stats.requestHandlesClosed;
  const HINTERNET closing = notice.GetNamedHandle();
  if (closing != notice.handle || closing != request->handle.load()) ReportHandleClosing(notice.handle, closing);
  stats.requestLifetimeTotal += request->handleClosingMark - request->startMark;
  request->callback->OnComplete(request->status);
  ConnectionPool* pool = GetConnectionPool();
  // ReturnToPool takes no lock itself, so it is held here.
  Lock::ScopedMutex hold(pool->GetLock());
  if (PooledConnection* connection = request->connection) {
    // Only a request whose response was handled to the end has kReqClosing. After a failed send
    // the connection keeps the state it had.
    if (request->state == kReqClosing) connection->state = kConnConnected;
    connection->holder = 0;
    pool->ReturnToPool(connection);
  }
  request->connection = nullptr;
  delete request;
}

}  // namespace

// Turns WinINet's progress notices into time marks, events and state changes. The marks written on
// the connection here count from the request's base, while its createdMark and handleClosingMark
// count from its own, so the two sets cannot be subtracted from each other. A request may have no
// connection, hence the tests.
void OnPooledRequestStatus(PooledRequest* request, const StatusNotice& notice) {
  TransferStats& stats = GetTransferStats();
  PooledConnection* connection = request->connection;
  const int64_t mark = Elapsed(request->base);
  switch (notice.code) {
    case INTERNET_STATUS_RESOLVING_NAME:
      if (connection) connection->resolvingMark = mark;
      break;
    case INTERNET_STATUS_NAME_RESOLVED:
      if (connection) connection->resolvedMark = mark;
      break;
    case INTERNET_STATUS_CONNECTING_TO_SERVER:
      if (connection) connection->connectingMark = mark;
      break;
    case INTERNET_STATUS_CONNECTED_TO_SERVER:
      if (connection) connection->connectedMark = mark;
      break;
    case INTERNET_STATUS_SENDING_REQUEST:
      request->sendingMark = mark;
      break;
    case INTERNET_STATUS_REQUEST_SENT:
      request->sentMark = mark;
      break;
    case INTERNET_STATUS_RECEIVING_RESPONSE:
      request->receivingMark = mark;
      // The notice can come more than once in a request; the exchange lets only the first reach
      // the callback.
      if (!request->responseStarted.exchange(true)) request->callback->OnResponseStarted();
      break;
    case INTERNET_STATUS_RESPONSE_RECEIVED: {
      request->receivedMark = mark;
      // Starts at 1 so that a notice without a byte count is not taken for the end; only an
      // explicit 0 finishes the request.
      DWORD count = 1;
      if (notice.information && notice.length >= sizeof count) std::memcpy(&count, notice.information, sizeof count);
      if (count == 0) request->finished = true;
      Lock::EventSignal(&request->receiveEvent);
      break;
    }
    case INTERNET_STATUS_CLOSING_CONNECTION:
      if (connection) connection->closingConnectionMark = mark;
      break;
    case INTERNET_STATUS_CONNECTION_CLOSED:
      if (connection) connection->connectionClosedMark = mark;
      // Also signalled when the connection drops, so that a wait for the response ends then too.
      Lock::EventSignal(&request->receiveEvent);
      break;
    case INTERNET_STATUS_HANDLE_CREATED: {
      request->createdMark = mark;
      ++stats.requestHandlesCreated;
      HINTERNET created =
          notice.length == sizeof(HINTERNET) ? notice.GetCreatedHandle(INTERNET_HANDLE_TYPE_HTTP_REQUEST) : nullptr;
      request->handle = created;
      if (created) {
        // OnRequestComplete acts on a send only in this state, so it is set before openEvent lets
        // a waiting thread go on.
        request->state = kReqSending;
        Lock::EventSignal(&request->openEvent);
      }
      break;
    }
    case INTERNET_STATUS_HANDLE_CLOSING:
      OnRequestHandleClosing(request, notice);
      break;
    case INTERNET_STATUS_REQUEST_COMPLETE:
      OnRequestComplete(request, notice);
      break;
    default:
      break;
  }
}

namespace {

// One byte of the buffer is held back for the terminator: with 256 bytes WinINet is offered 255,
// and a 29-character date is ended at index 29. A header that is missing or too long gives false.
bool QueryHeader(PooledRequest* request, DWORD what, char* buffer, DWORD size) {
  DWORD length = size - 1;
  DWORD index = 0;
  if (!GetPooledCalls().queryInfo(request->handle.load(), what, buffer, &length, &index)) return false;
  buffer[length < size ? length : size - 1] = '\0';
  return true;
}

}  // namespace

// Runs on a pool thread once the send has succeeded. An unreadable status code is passed on as 0
// and ends as kDownloadFailed; only a 2xx answer has its body read.
int HandlePooledResponse(PooledRequest* request) {
  DWORD code = 0;
  DWORD size = sizeof code;
  DWORD index = 0;
  if (!GetPooledCalls().queryInfo(request->handle.load(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code,
                                  &size, &index))
    code = 0;
  request->httpCode = int32_t(code);
  request->callback->OnStatusCode(int32_t(code));
  if (code >= 200 && code <= 299) {
    ReadPooledBody(request);
  } else {
    request->status = code == 0 ? kDownloadFailed : StatusFromHttpCode(int32_t(code));
  }
  // Set before the handle is closed, because the closing notification looks for kReqClosing to
  // mark the connection as connected again. That notification also frees the request, so nothing
  // after the close may touch it.
  request->state = kReqClosing;
  CloseRequestHandle(request);
  return 0;
}

void ReadPooledBody(PooledRequest* request) {
  DownloadCallback* callback = request->callback;
  char text[256];
  if (QueryHeader(request, HTTP_QUERY_LAST_MODIFIED, text, sizeof text)) callback->OnLastModified(text);
  int64_t length = 0;
  if (QueryHeader(request, HTTP_QUERY_CONTENT_LENGTH, text, sizeof text) && System_Http::ParseLength(text, &length)) {
    // contentLength is what this response should carry and is checked against the bytes received;
    // totalLength, which Content-Range may change, is what the callback is told.
    request->contentLength = length;
    request->totalLength = length;
    if (QueryHeader(request, HTTP_QUERY_CONTENT_RANGE, text, sizeof text))
      request->totalLength = System_Http::ContentRangeTotal(text, length);
    callback->OnContentLength(request->totalLength);
  }
  if (!callback->WantsBody()) {
    // Returns before the length check at the end, which would otherwise turn an unread body with a
    // Content-Length into kDownloadShortBody.
    request->totalLength = 0;
    request->finished = true;
    return;
  }
  // Without a Content-Length the body runs to the end of the stream.
  TransferStats& stats = GetTransferStats();
  do {
    // The delay is slept once, at most a second, and the read then goes ahead without asking the
    // throttle again.
    const int32_t delay = stats.ReadDelayMs();
    if (delay > 0) Sleep(DWORD(delay));
    ReadPooledChunk(request);
    // Tested before IsCancelled, so that a body already at its end, or one that failed, keeps its
    // status.
    if (request->finished) break;
    if (callback->IsCancelled()) {
      request->status = kDownloadCancelled;
      request->finished = true;
    }
  } while (!request->finished);
  // Only a request still at kDownloadOk is checked, so an earlier failure is not overwritten. With
  // 5000 bytes announced and 4096 received the status becomes kDownloadShortBody; a length of 0 or
  // none is not checked.
  if (request->status == kDownloadOk && request->contentLength > 0 &&
      request->contentLength != request->bytesReceived)
    request->status = kDownloadShortBody;
}

void ReadPooledChunk(PooledRequest* request) {
  TransferStats& stats = GetTransferStats();
  ++stats.readsStarted;
  // Filled anew for each read, since the call replaces dwBufferLength with the number of bytes it
  // read.
  std::memset(&request->block, 0, sizeof request->block);
  request->block.dwStructSize = sizeof request->block;
  request->block.lpvBuffer = request->buffer;
  request->block.dwBufferLength = PooledRequest::kChunk;
  (void)Lock::EventWait(&request->readEvent, 0);  // an earlier completion does not count for this read
  int64_t started = stats.Now();
  const BOOL done = GetPooledCalls().readFile(request->handle.load(), &request->block, IRF_ASYNC,
                                              reinterpret_cast<DWORD_PTR>(request));
  // Taken at once, before the clock or the counters can change the thread's last error.
  const DWORD error = done ? 0 : GetLastError();
  stats.readCallTime += stats.Now() - started;
  if (done) {
    ++stats.readsFinishedAtOnce;
  } else if (error != ERROR_IO_PENDING) {
    ++stats.readsFailed;
    request->status = kDownloadFailed;
    request->finished = true;
    return;
  } else {
    ++stats.readsPending;
    started = stats.Now();
    bool cancelled = false;
    // Waits in steps of 100 ms so that a cancellation is noticed while the server is silent.
    while (!Lock::EventWait(&request->readEvent, 100)) {
      if (request->callback->IsCancelled()) {
        cancelled = true;
        break;
      }
    }
    stats.pendingWaitTime += stats.Now() - started;
    if (cancelled) {
      request->status = kDownloadCancelled;
      request->finished = true;
      return;
    }
    // OnRequestComplete has already turned this error into the status, so only the loop is ended
    // here.
    if (request->asyncError != 0) {
      request->finished = true;
      return;
    }
  }
  const uint32_t count = request->block.dwBufferLength;
  // A successful read of no bytes marks the end of the stream; the status stays as it is, and
  // ReadPooledBody compares the lengths.
  if (count == 0) {
    ++stats.emptyReads;
    request->finished = true;
    return;
  }
  ++stats.readsWithData;
  started = stats.Now();
  // Charged before the delivery, so that the time the callback spends already counts towards
  // draining these bytes.
  stats.AddToBacklog(int32_t(count));
  // Every byte read is delivered; only a refusal stops the body.
  if (!request->callback->OnData(request->buffer, int32_t(count))) {
    request->status = kDownloadRefused;
    request->finished = true;
  }
  stats.deliveryTime += stats.Now() - started;
  request->bytesReceived += count;
  stats.bytesDelivered += count;
}

ConnectionPool::ConnectionPool() = default;

ConnectionPool::~ConnectionPool() { CloseAll(); }

// The caller holds the pool's lock. A key seen for the first time gets its list here, and the pool
// deletes the connection from now on.
void ConnectionPool::ReturnToPool(PooledConnection* connection) { idle_[connection->key].push_back(connection); }

// Null for a key without a list. The pointer leads into the map and is lost when CloseAll clears
// it.
const std::vector<PooledConnection*>* ConnectionPool::IdleList(const ConnectionKey& key) const {
  auto found = idle_.find(key);
  return found == idle_.end() ? nullptr : &found->second;
}

// Connections without a handle are deleted at once; the others move to closing_ and wait for their
// closing notification. The lock is released before the sweep, which takes it again for each step.
void ConnectionPool::CloseAll() {
  {
    Lock::ScopedMutex hold(lock_.Get());
    for (auto& entry : idle_) {
      std::vector<PooledConnection*>& list = entry.second;
      // Walked backwards because SweepClosing works from the back of closing_: idle connections A,
      // B are pushed as B, A, and A is closed first.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if ((*it)->handle.load()) {
          closing_.push_back(*it);
        } else {
          delete *it;
        }
      }
      list.clear();
    }
    idle_.clear();
  }
  while (SweepClosing()) {
  }
}

// Handles one connection at a time from the back of closing_: it issues the close, then deletes
// the connection once its handle is null. True means one is still awaited and the caller should
// call again.
bool ConnectionPool::SweepClosing() {
  for (;;) {
    PooledConnection* chosen = nullptr;
    bool pending = false;
    {
      Lock::ScopedMutex hold(lock_.Get());
      TransferStats& stats = GetTransferStats();
      while (!closing_.empty()) {
        PooledConnection* last = closing_.back();
        if (!last->handle.load()) {
          closing_.pop_back();
          delete last;
          continue;
        }
        // The state records that the close was issued, so a later pass waits for the notification
        // instead of closing the handle twice.
        if (last->state != kConnCloseIssued) {
          last->state = kConnCloseIssued;
          chosen = last;
          break;
        }
        // 50000000 ns are 50 ms, counted from the close of this connection; two that never answer
        // hold the sweep for about 100 ms.
        if (stats.Now() - last->closeIssuedTime > 50000000) {
          // Its closing notification never came: it leaves the list, and
          // stays allocated, since that notification would still name it.
          closing_.pop_back();
          continue;
        }
        break;
      }
      pending = !closing_.empty();
    }
    if (!chosen) {
      // The lock is free during this pause, so the notification's handler can take it and clear
      // the handle.
      if (pending) Sleep(1);
      return pending;
    }
    // The close is made outside the lock, because its notification takes the same lock. The time
    // is set first, as the next pass measures from it.
    chosen->closeIssuedTime = GetTransferStats().Now();
    // A failed close is only reported; the connection stays in closing_ until its handle is null
    // or the wait runs out.
    if (!GetPooledCalls().closeHandle(chosen->handle.load())) {
      char text[kFormatToBufferSize];
      ReportHttpError(FormatToBuffer(text, "InternetCloseHandle error: %d\n", int(GetLastError())));
    }
  }
}

ConnectionPool* GetConnectionPool() {
  Lock::ScopedMutex hold(PoolCreationLock());
  if (!gPool) gPool = new ConnectionPool();
  return gPool;
}

void DestroyConnectionPool() {
  Lock::ScopedMutex hold(PoolCreationLock());
  delete gPool;
  // Reset under the creation lock, so that a later GetConnectionPool makes a new pool rather than
  // returning the deleted one.
  gPool = nullptr;
}

PooledRoot** GetPooledRootSlots() { return gRootSlots; }

void CloseRoots() {
  for (PooledRoot*& slot : gRootSlots) {
    if (!slot) continue;
    GetPooledCalls().closeHandle(slot->root);
    delete slot;
    slot = nullptr;
  }
}

void ShutdownPooledEngine() {
  // The connections go before the roots, since WinINet closes the handles opened under a root
  // together with it.
  DestroyConnectionPool();
  CloseRoots();
}

namespace {
// The clean-up at exit: as the system is built it finds nothing.
struct PooledEngineExit {
  // Runs among the static destructors, which is why the registry and the creation lock are
  // allocated and never freed.
  ~PooledEngineExit() { ShutdownPooledEngine(); }
} gPooledEngineExit;
}  // namespace

}  // namespace URL
}  // namespace Tessaril
