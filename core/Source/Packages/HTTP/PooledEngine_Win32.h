// The pooled engine's WinINet part: the three kinds of context record, the
// status callback that checks them, the request's reader and the pool of
// connections. Private to the HTTP layer and its tests.
//
// Every record is entered in a registry of live records when it is made and
// leaves it before it is freed: the status callback looks a context value up
// there before it reads the record, so a value that names a freed record is
// refused without touching released memory.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "PooledEngine.h"
#include "Tessaril/Lock.h"
#include "Tessaril/URL/DownloadCallback.h"

namespace Tessaril {
namespace URL {

/// The signature of a live record ("TpHa") and of a freed one (its last letter one higher).
constexpr uint32_t kPooledLive = 0x54704861u;
constexpr uint32_t kPooledFreed = kPooledLive + 1;

enum PooledKind : int32_t { kPooledRootKind = 1, kPooledConnectionKind = 2, kPooledRequestKind = 3 };

/// What a record starts with.
struct PooledRecord {
  explicit PooledRecord(int32_t kindValue);
  ~PooledRecord();
  PooledRecord(const PooledRecord&) = delete;
  PooledRecord& operator=(const PooledRecord&) = delete;

  std::atomic<uint32_t> signature{kPooledLive};
  int32_t kind;
};

/// True while the record is live (made and not yet freed).
bool IsLivePooledRecord(const void* record);

struct PooledRoot : PooledRecord {
  PooledRoot() : PooledRecord(kPooledRootKind) {}
  HINTERNET root = nullptr;
};

enum PooledConnectionState : int32_t { kConnConnected = 2, kConnCloseIssued = 6, kConnClosedByWinInet = 7 };

struct PooledConnection : PooledRecord {
  PooledConnection();
  ~PooledConnection();

  std::atomic<HINTERNET> handle{nullptr};  // set when created, cleared when closing
  std::atomic<int32_t> state{0};
  std::atomic<uint32_t> holder{0};
  Lock::Event connectEvent;                // the handle was created
  ConnectionKey key;
  int64_t base = 0;                        // engine time at the start
  int64_t createdMark = 0;
  int64_t resolvingMark = 0, resolvedMark = 0, connectingMark = 0, connectedMark = 0;
  int64_t closingConnectionMark = 0, connectionClosedMark = 0;  // relative to the request's base
  int64_t closeIssuedTime = 0;
  int64_t handleClosingMark = 0;
};

enum PooledRequestState : int32_t { kReqNoHandle = 0, kReqSending = 1, kReqResponse = 2, kReqClosing = 3 };

struct PooledRequest : PooledRecord {
  static constexpr uint32_t kChunk = 2048;

  PooledRequest(DownloadCallback* target, PooledConnection* through);
  ~PooledRequest();
  /// Closes the receive, read and open events.
  void CloseEvents();

  std::atomic<HINTERNET> handle{nullptr};
  std::atomic<int32_t> state{kReqNoHandle};
  DownloadCallback* callback;
  PooledConnection* connection;
  std::atomic<DownloadStatus> status{kDownloadOk};
  std::atomic<uint32_t> asyncError{0};
  int32_t httpCode = 0;
  int64_t contentLength = -1;              // -1: the response named none
  int64_t totalLength = 0;
  int64_t bytesReceived = 0;
  Lock::Event openEvent;
  Lock::Event readEvent;
  Lock::Event receiveEvent;
  std::atomic<bool> responseStarted{false};
  std::atomic<bool> finished{false};
  int64_t base = 0;
  int64_t startMark = 0;
  int64_t createdMark = 0, sendingMark = 0, sentMark = 0, receivingMark = 0, receivedMark = 0;
  int64_t sendFinishedMark = 0, lastReadMark = 0, handleClosingMark = 0;
  // A read still pending when the reader stops writes here until the handle closes.
  char buffer[kChunk];
  INTERNET_BUFFERSA block{};
};

/// What the status callback passes on.
struct StatusNotice {
  HINTERNET handle;
  uint32_t code;
  void* information;
  uint32_t length;
  /// The created handle (checked against `expectedType` unless 0), or null
  /// after reporting a type mismatch.
  HINTERNET GetCreatedHandle(uint32_t expectedType) const;
  /// The handle the information names when it is one handle long, else null.
  HINTERNET GetNamedHandle() const;
};

/// The WinINet calls the engine makes, replaceable by the tests.
struct PooledCalls {
  BOOL(WINAPI* queryOption)(HINTERNET, DWORD, LPVOID, LPDWORD);
  BOOL(WINAPI* closeHandle)(HINTERNET);
  BOOL(WINAPI* queryInfo)(HINTERNET, DWORD, LPVOID, LPDWORD, LPDWORD);
  BOOL(WINAPI* readFile)(HINTERNET, LPINTERNET_BUFFERSA, DWORD, DWORD_PTR);
};
PooledCalls& GetPooledCalls();

void CALLBACK PooledStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD code, LPVOID information,
                                   DWORD length);
void OnPooledRootStatus(PooledRoot* root, const StatusNotice& notice);
void OnPooledConnectionStatus(PooledConnection* connection, const StatusNotice& notice);
void OnPooledRequestStatus(PooledRequest* request, const StatusNotice& notice);
/// The response, on a pool thread: the status code, then the body.
int HandlePooledResponse(PooledRequest* request);
void ReadPooledBody(PooledRequest* request);
void ReadPooledChunk(PooledRequest* request);

class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();

  /// Appends the connection to its key's idle list; the caller holds the lock.
  void ReturnToPool(PooledConnection* connection);
  /// Closes every pooled connection; returns when the closing list is empty.
  void CloseAll();
  /// One pass over the closing list; true while it is not empty.
  bool SweepClosing();

  Lock::Mutex* GetLock() { return lock_.Get(); }
  /// The idle connections of a key (the caller holds the lock).
  const std::vector<PooledConnection*>* IdleList(const ConnectionKey& key) const;

 private:
  Lock::OwnedMutex lock_;
  std::map<ConnectionKey, std::vector<PooledConnection*>, ConnectionKeyLess> idle_;
  std::vector<PooledConnection*> closing_;
};

ConnectionPool* GetConnectionPool();
void DestroyConnectionPool();
/// The two root slots.
PooledRoot** GetPooledRootSlots();
void CloseRoots();
void ShutdownPooledEngine();

}  // namespace URL
}  // namespace Tessaril
