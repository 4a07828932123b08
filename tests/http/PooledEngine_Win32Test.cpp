// The pooled engine's WinINet part, driven by notifications injected into its
// status callback with fabricated records, over fake WinINet calls that serve
// a scripted response.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "GTest.h"
#include "PooledEngine_Win32.h"
#include "RecordingCallback.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::URL;

namespace {

// The call table holds plain functions, which carry no object, so the static fakes reach the
// fixture's instance through `current`. It must be set before the engine makes a call.
struct FakeWinInet {
  static FakeWinInet* current;
  std::map<DWORD, std::string> headers;  // by query level
  DWORD statusCode = 200;
  DWORD handleType = INTERNET_HANDLE_TYPE_HTTP_REQUEST;
  std::string body;
  // Read position in `body`. Reset it whenever the body is replaced: past the end of a shorter
  // body, the subtraction in ReadFile would wrap to a huge count.
  size_t served = 0;
  int closes = 0;

  static BOOL WINAPI QueryOption(HINTERNET, DWORD, LPVOID buffer, LPDWORD size) {
    *static_cast<DWORD*>(buffer) = current->handleType;
    *size = 4;
    return TRUE;
  }
  static BOOL WINAPI CloseHandle(HINTERNET) {
    // Closing is only counted. Unlike WinINet, the fake sends no HANDLE_CLOSING notification; a
    // test that needs one injects it with Notify.
    ++current->closes;
    return TRUE;
  }
  static BOOL WINAPI QueryInfo(HINTERNET, DWORD level, LPVOID buffer, LPDWORD size, LPDWORD) {
    if (level == (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER)) {
      *static_cast<DWORD*>(buffer) = current->statusCode;
      return TRUE;
    }
    auto found = current->headers.find(level);
    // A level that was not scripted fails the query, which is how a test leaves a header out of
    // the response.
    if (found == current->headers.end()) return FALSE;
    // The terminating NUL is copied too, but the size handed back leaves it out, as HttpQueryInfo
    // does for strings.
    std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
    *size = DWORD(found->second.size());
    return TRUE;
  }
  static BOOL WINAPI ReadFile(HINTERNET, LPINTERNET_BUFFERSA block, DWORD, DWORD_PTR) {
    // Once the body is used up the count is 0 and the call still succeeds, which is WinINet's sign
    // for the end of the data. No read is ever left pending, so a whole response is read within
    // one HandlePooledResponse call.
    const size_t count = std::min<size_t>(block->dwBufferLength, current->body.size() - current->served);
    std::memcpy(block->lpvBuffer, current->body.data() + current->served, count);
    current->served += count;
    block->dwBufferLength = DWORD(count);
    return TRUE;
  }
};
FakeWinInet* FakeWinInet::current = nullptr;

class PooledEngineWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWinInet::current = &fake_;
    // The call table is shared by the whole program, so it is saved here and put back in TearDown.
    saved_ = GetPooledCalls();
    GetPooledCalls() = {FakeWinInet::QueryOption, FakeWinInet::CloseHandle, FakeWinInet::QueryInfo,
                        FakeWinInet::ReadFile};
  }
  void TearDown() override {
    // The pool goes first, while the fakes are still in place: closing a fabricated handle must
    // not reach the real WinINet.
    DestroyConnectionPool();
    GetPooledCalls() = saved_;
  }

  // Walks from the newest record to the oldest. The chain may already hold earlier reports, so
  // tests compare with a count taken before the step.
  static int ErrorCount() {
    int count = 0;
    for (const ErrorRecord* r = GetErrorChain(); r; r = r->older) ++count;
    return count;
  }
  static std::string LastMessage() { return GetErrorChain() ? GetErrorChain()->message : ""; }

  // Calls the status callback directly on the test's thread, so its effects can be checked as soon
  // as this returns. The record travels as the integer context, as WinINet would pass it.
  static void Notify(PooledRecord* record, DWORD code, void* information, DWORD length) {
    PooledStatusCallback(reinterpret_cast<HINTERNET>(0x1234), reinterpret_cast<DWORD_PTR>(record), code,
                         information, length);
  }

  FakeWinInet fake_;
  PooledCalls saved_;
};

TEST_F(PooledEngineWin32Test, InvalidContextsAreReportedAndDropped) {
  TestSupport::RecordingCallback callback;
  // The value of a record that was freed (never read: it is not live).
  PooledRequest* made = new PooledRequest(&callback, nullptr);
  // The address is kept as a volatile integer, taken before the delete, so that the compiler can't
  // reason about a pointer to freed memory.
  volatile uintptr_t freed = reinterpret_cast<uintptr_t>(made);
  delete made;
  PooledRoot root;
  // Three ways to be invalid: null, no longer live, and live but not a record that owns a handle
  // notification, as the root is. Each must add exactly one report.
  for (PooledRecord* context : {static_cast<PooledRecord*>(nullptr), reinterpret_cast<PooledRecord*>(freed),
                                static_cast<PooledRecord*>(&root)}) {
    const int before = ErrorCount();
    Notify(context, INTERNET_STATUS_HANDLE_CLOSING, nullptr, 0);
    EXPECT_EQ(before + 1, ErrorCount());
    EXPECT_EQ(0u, LastMessage().find("Callback given invalid context: msg=70 ")) << LastMessage();
  }
  EXPECT_EQ(0, callback.completions.load());
}

TEST_F(PooledEngineWin32Test, CreatedHandlesAreChecked) {
  TestSupport::RecordingCallback callback;
  PooledRequest request(&callback, nullptr);
  HINTERNET created = reinterpret_cast<HINTERNET>(0x5678);
  // Information of another length than one handle: no handle, no message.
  const int before = ErrorCount();
  // The fake already reports the right handle type here, so the length alone makes the engine drop
  // the notification.
  Notify(&request, INTERNET_STATUS_HANDLE_CREATED, &created, 4);
  EXPECT_EQ(nullptr, request.handle.load());
  EXPECT_EQ(kReqNoHandle, request.state.load());
  EXPECT_EQ(before, ErrorCount());
  // A timeout of 0 only polls: null means the event is not signalled.
  EXPECT_EQ(nullptr, Tessaril::Lock::EventWait(&request.openEvent, 0));
  // A handle of another type: reported, no handle.
  fake_.handleType = INTERNET_HANDLE_TYPE_CONNECT_HTTP;
  Notify(&request, INTERNET_STATUS_HANDLE_CREATED, &created, sizeof created);
  EXPECT_EQ(nullptr, request.handle.load());
  EXPECT_NE(std::string::npos, LastMessage().find("(expecting type=13): type=4")) << LastMessage();
  // The right type: the handle is kept and the open event signalled.
  fake_.handleType = INTERNET_HANDLE_TYPE_HTTP_REQUEST;
  Notify(&request, INTERNET_STATUS_HANDLE_CREATED, &created, sizeof created);
  EXPECT_EQ(created, request.handle.load());
  // The handle, the state and the event change together; the two rejected notifications above left
  // all three untouched.
  EXPECT_EQ(kReqSending, request.state.load());
  EXPECT_NE(nullptr, Tessaril::Lock::EventWait(&request.openEvent, 0));
}

TEST_F(PooledEngineWin32Test, ResponsesAreReadAndJudged) {
  struct Case {
    const char* name;
    const char* length;
    const char* range;
    size_t bodySize;
    bool wantsBody;
    int64_t reportedLength;
    int32_t status;
    size_t delivered;
  };
  // In the ranged case Content-Length gives the 100 bytes to read, while the callback is told
  // 5000, the total after the slash in Content-Range. In the cut case 60 of 100 bytes arrive: they
  // are delivered, and the status is 12. With no length the end of the data is a success and -1 is
  // reported.
  const Case cases[] = {
      {"a ranged body", "100", "bytes 0-99/5000", 100, true, 5000, 0, 100},
      {"a cut body", "100", nullptr, 60, true, 100, 12, 60},
      {"no Content-Length: to the end", nullptr, nullptr, 5000, true, -1, 0, 5000},
      {"Content-Length 0", "0", nullptr, 0, true, 0, 0, 0},
      {"no body wanted", "100", nullptr, 100, false, 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.headers.clear();
    if (c.length) fake_.headers[HTTP_QUERY_CONTENT_LENGTH] = c.length;
    if (c.range) fake_.headers[HTTP_QUERY_CONTENT_RANGE] = c.range;
    fake_.body = std::string(c.bodySize, 'x');
    fake_.served = 0;
    fake_.closes = 0;
    TestSupport::RecordingCallback callback;
    callback.wantsBody = c.wantsBody;
    PooledRequest request(&callback, nullptr);
    request.handle = reinterpret_cast<HINTERNET>(0x9abc);
    HandlePooledResponse(&request);
    EXPECT_EQ(200, callback.httpCode.load());
    EXPECT_EQ(c.reportedLength, callback.contentLength.load());
    // The status is read from the request, not the callback: the callback gets it only when the
    // closing notification completes the request.
    EXPECT_EQ(c.status, request.status.load());
    EXPECT_EQ(c.delivered, callback.body.size());
    EXPECT_EQ(kReqClosing, request.state.load());
    // Whether the body was whole, cut or unwanted, the handle is closed exactly once.
    EXPECT_EQ(1, fake_.closes);
  }
  fake_.statusCode = 404;
  TestSupport::RecordingCallback missing;
  PooledRequest request(&missing, nullptr);
  HandlePooledResponse(&request);
  EXPECT_EQ(kDownloadNotFound, request.status.load());
}

TEST_F(PooledEngineWin32Test, ClosingRequestCompletesAndReturnsItsConnection) {
  TestSupport::RecordingCallback callback;
  PooledConnection* connection = new PooledConnection();
  connection->key.host = "example";
  // This state and the holder below are leftovers that returning to the pool must overwrite: the
  // checks expect kConnConnected and 0.
  connection->state = kConnClosedByWinInet;
  connection->holder = 5;
  // Allocated with new because the closing notification frees the request. Afterwards only its
  // address may be used, as in the IsLivePooledRecord check.
  PooledRequest* request = new PooledRequest(&callback, connection);
  HINTERNET handle = reinterpret_cast<HINTERNET>(0x1234);
  request->handle = handle;
  request->state = kReqClosing;
  request->status = kDownloadShortBody;
  Notify(request, INTERNET_STATUS_HANDLE_CLOSING, &handle, sizeof handle);
  EXPECT_EQ(1, callback.completions.load());
  EXPECT_EQ(kDownloadShortBody, callback.status.load());
  EXPECT_FALSE(IsLivePooledRecord(request));
  ConnectionPool* pool = GetConnectionPool();
  // The idle list is read under the pool's lock. The connection now belongs to the pool, so the
  // test doesn't delete it; TearDown destroys the pool after this lock is released.
  Tessaril::Lock::ScopedMutex hold(pool->GetLock());
  const std::vector<PooledConnection*>* idle = pool->IdleList(connection->key);
  ASSERT_NE(nullptr, idle);
  ASSERT_EQ(1u, idle->size());
  EXPECT_EQ(connection, (*idle)[0]);
  EXPECT_EQ(kConnConnected, connection->state.load());
  EXPECT_EQ(0u, connection->holder.load());
}

TEST_F(PooledEngineWin32Test, CloseAllClosesOnlyConnectionsWithHandles) {
  {
    ConnectionPool pool;
    for (int i = 0; i < 3; ++i) {
      PooledConnection* idle = new PooledConnection();
      idle->key.host = "h" + std::to_string(i);
      // ReturnToPool is called with the pool's lock held by the caller.
      Tessaril::Lock::ScopedMutex hold(pool.GetLock());
      pool.ReturnToPool(idle);
    }
    pool.CloseAll();
    EXPECT_EQ(0, fake_.closes);
  }
  // A connection whose closing notification never comes leaves the closing
  // list after its grace, and CloseAll returns.
  ConnectionPool pool;
  PooledConnection* open = new PooledConnection();
  open->handle = reinterpret_cast<HINTERNET>(0x4321);
  open->state = kConnConnected;
  {
    Tessaril::Lock::ScopedMutex hold(pool.GetLock());
    pool.ReturnToPool(open);
  }
  // The fake never notifies, so this call returns only by giving up the wait after the grace.
  pool.CloseAll();
  EXPECT_EQ(1, fake_.closes);
  EXPECT_EQ(kConnCloseIssued, open->state.load());
  EXPECT_TRUE(IsLivePooledRecord(open)) << "it stays valid for a notification that may still come";
  // The pool is destroyed after this line, so CloseAll must already have dropped the connection
  // from its lists; the test is left as the owner.
  delete open;
}

}  // namespace
