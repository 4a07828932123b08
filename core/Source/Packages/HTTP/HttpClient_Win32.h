// Private parts of the WinINet body of the HTTP client: the record of one
// request in flight and the steps that hand it between threads.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>

#include "Tessaril/Lock.h"
#include "Tessaril/URL/DownloadCallback.h"

namespace Tessaril {
namespace URL {

enum RequestState : int32_t {
  kStateConnecting = 0,  // the connection handle is being made
  kStateSent = 1,        // the request handle is open; the send is under way
  kStateReading = 2,     // the send has completed; the reader runs
};

/// One request in flight: the context value of both of its handles.
struct RequestContext {
  RequestContext();
  /// Closes the four events and deletes the record.
  void Free();

  HINTERNET root = nullptr;                       // shared, not owned
  std::atomic<HINTERNET> connection{nullptr};     // from InternetConnectA
  std::atomic<HINTERNET> request{nullptr};        // from HttpOpenRequestA, a child of the connection
  Lock::Event connectEvent;                       // the connection handle was created
  Lock::Event openEvent;                          // the request handle was created
  Lock::Event readEvent;                          // an asynchronous read finished; the connection closed
  Lock::Event receiveEvent;                       // data received, connection closed or closing
  std::atomic<int32_t> state{kStateConnecting};
  std::atomic<bool> finished{false};
  std::atomic<bool> responseStarted{false};       // OnResponseStarted was called
  std::atomic<uint32_t> asyncError{0};            // the error of the send's completion
  std::atomic<uint32_t> readError{0};             // the error field of the last read's completion
  std::atomic<uint32_t> readResult{0};            // its result field: non-zero on success
  std::atomic<DownloadStatus> status{kDownloadOk};
  int64_t contentLength = 0;                      // Content-Length, 0 when absent
  std::atomic<int64_t> bytesReceived{0};
  DownloadCallback* callback = nullptr;           // not owned; outlives the request
  // Beyond the published record: what the mends need.
  std::atomic<bool> abandoned{false};             // given up by the sender: no completion
  int64_t rangeStart = -1;                        // the asked range, -1 for none
  int64_t rangeEnd = -1;
  char* readBuffer = nullptr;                     // the reader's buffer, freed with the record
  INTERNET_BUFFERSA readBlock{};                  // the description of the read under way
};

HINTERNET GetRootHandle(const char* userAgent, bool direct);
HINTERNET ConnectToServer(RequestContext* context, const char* host, uint16_t port);
void CALLBACK InternetStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD code, LPVOID information,
                                     DWORD informationLength);
void ReadResponse(RequestContext* context);

}  // namespace URL
}  // namespace Tessaril
