// Win32 named pipes: the message-mode client and the overlapped server whose
// connections all run on the server's thread, in completion routines during
// its alertable waits. Only Win32 code lives here.
//
// A connection's OVERLAPPED record comes first in it and its hEvent, which
// ReadFileEx and WriteFileEx leave to the caller, points back to it.
// Connections live on the process heap: Wine refuses asynchronous reads into
// memory it did not hand out itself (ERROR_INVALID_USER_BUFFER).
#include <windows.h>
#include <sddl.h>

#include <new>
#include <stdexcept>

#include "Tessaril/Pipe.h"

namespace Tessaril {
namespace Pipe {

/// One client of the server; made by the server, freed when it closes.
struct Connection {
  OVERLAPPED overlapped;   // its I/O; hEvent points to the connection
  HANDLE pipe;             // the server instance
  IPipeHandler* handler;
  int32_t state;           // 1 reading, 2 replying
  Sys::String message;     // the reply being written, kept until its write completes
  uint8_t buffer[kBufferSize];  // the piece being read
};

bool CreateServerInstance(IPipeHandler* handler, HANDLE* pipe, LPOVERLAPPED overlapped);
bool ConnectServerInstance(IPipeHandler* handler, HANDLE pipe, LPOVERLAPPED overlapped);
VOID WINAPI CompletionRoutine(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped);

namespace {

constexpr int kNameUnits = 261;  // 260 characters and the terminator
constexpr DWORD kServerWaitMs = 100;
constexpr DWORD kInstanceRetryMs = 1000;
const WCHAR kPipeAccess[] =
    L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GWGR;;;IU)S:(ML;;NW;;;S-1-16-4096)";

bool ConvertName(const char* name, WCHAR* wide) {
  return MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, kNameUnits) != 0;
}

[[noreturn]] void RaiseConversionFailure() { throw std::runtime_error("failed to convert char to wchar string"); }

Connection* NewConnection() {
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(Connection));
  return block ? new (block) Connection : nullptr;
}

void CloseConnection(Connection* connection) {
  DisconnectNamedPipe(connection->pipe);
  CloseHandle(connection->pipe);
  connection->~Connection();
  HeapFree(GetProcessHeap(), 0, connection);
}

// Whether a read's completion routine will run. A read that fills the buffer
// with part of a longer message may report ERROR_MORE_DATA at once (Wine
// fails the call with it, Windows succeeds); its completion comes all the same.
bool ReadStarted(BOOL started) { return started || GetLastError() == ERROR_MORE_DATA; }

void PrepareOverlapped(Connection* connection) {
  ZeroMemory(&connection->overlapped, sizeof connection->overlapped);
  connection->overlapped.hEvent = connection;
}

// The server's next instance. One that cannot be made or connected is closed
// and tried again after a pause, during which the connections go on: the
// connect event it would have reset stays signalled, and the server's wait
// would otherwise spin. False (and no instance) once the handler stops.
bool OpenNextInstance(IPipeHandler* handler, HANDLE* pipe, OVERLAPPED* connect, bool* pending) {
  while (handler->IsRunning()) {
    *pending = CreateServerInstance(handler, pipe, connect);
    if (*pipe != INVALID_HANDLE_VALUE &&
        (*pending || WaitForSingleObject(connect->hEvent, 0) == WAIT_OBJECT_0))
      return true;
    handler->LogMessage("Server Pipe (%s) creation failed.  Last error: %d\n", handler->GetPipeName(),
                        int(GetLastError()));
    if (*pipe != INVALID_HANDLE_VALUE) CloseHandle(*pipe);
    *pipe = INVALID_HANDLE_VALUE;
    ResetEvent(connect->hEvent);
    SleepEx(kInstanceRetryMs, TRUE);
  }
  return false;
}

}  // namespace

int32_t RunClient(IPipeHandler* handler) {
  WCHAR name[kNameUnits];
  if (!ConvertName(handler->GetPipeName(), name)) {
    handler->LogMessage("Unable to convert pipename (%s) to wide character string.\n", handler->GetPipeName());
    RaiseConversionFailure();
  }
  HANDLE pipe = INVALID_HANDLE_VALUE;
  while (handler->IsRunning()) {
    pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_PIPE_BUSY) {
      handler->LogMessage("Could not open pipe (%s). Last error: %d\n", handler->GetPipeName(), int(GetLastError()));
      return -1;
    }
    if (!WaitNamedPipeW(name, 20000)) {
      handler->LogMessage("Could not open pipe (%s): 20 second wait timed out.\n", handler->GetPipeName());
      return -1;
    }
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    handler->LogMessage("SetNamedPipeHandleState failed (%s). Last error: %d\n", handler->GetPipeName(),
                        int(GetLastError()));
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    return -1;
  }

  Sys::String message;
  static_assert(kBufferSize <= 65536, "the reply buffer lives on the stack");
  uint8_t buffer[kBufferSize];
  int32_t result = 0;
  while (result == 0 && handler->IsRunning()) {
    message.clear();
    handler->GetNextMessage(&message);
    DWORD written = 0;
    if (!WriteFile(pipe, message.data(), DWORD(message.size()), &written, nullptr)) {
      handler->LogMessage("Write to pipe (%s) failed. Last error: %d\n", handler->GetPipeName(), int(GetLastError()));
      result = -1;
      break;
    }
    for (;;) {
      DWORD read = 0;
      const BOOL whole = ReadFile(pipe, buffer, kBufferSize, &read, nullptr);
      if (!whole && GetLastError() != ERROR_MORE_DATA) {
        handler->LogMessage("Read from pipe (%s) failed. Last error: %d\n", handler->GetPipeName(),
                            int(GetLastError()));
        result = -1;
        break;
      }
      handler->OnPipeData(buffer, read, whole != FALSE);
      if (whole) break;
    }
  }
  CloseHandle(pipe);
  return result;
}

int32_t RunServer(IPipeHandler* handler) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!event) {
    handler->LogMessage("CreateEvent (%s) failed.  Last error: %d\n", handler->GetPipeName(), int(GetLastError()));
    return 0;
  }
  OVERLAPPED connect;
  ZeroMemory(&connect, sizeof connect);
  connect.hEvent = event;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool pending = CreateServerInstance(handler, &pipe, &connect);
  if (pipe == INVALID_HANDLE_VALUE) {
    handler->LogMessage("Server Pipe (%s) creation failed.  Last error: %d\n", handler->GetPipeName(),
                        int(GetLastError()));
    CloseHandle(event);
    return 0;
  }

  while (handler->IsRunning()) {
    const DWORD wait = WaitForSingleObjectEx(event, kServerWaitMs, TRUE);
    if (wait == WAIT_IO_COMPLETION || wait == WAIT_TIMEOUT) continue;
    if (wait != WAIT_OBJECT_0) {
      handler->LogMessage("Named pipe (%s) WaitForSingleObjectEx failed. Last error: %d\n", handler->GetPipeName(),
                          int(GetLastError()));
      break;
    }
    if (pending) {
      DWORD unused = 0;
      if (!GetOverlappedResult(pipe, &connect, &unused, FALSE)) {
        handler->LogMessage("ConnectNamedPipe (%s) failed.  Last error: %d\n", handler->GetPipeName(),
                            int(GetLastError()));
        break;
      }
    }
    Connection* connection = NewConnection();
    if (connection) {
      connection->pipe = pipe;
      connection->handler = handler;
      connection->state = 2;
      PrepareOverlapped(connection);
      CompletionRoutine(0, 0, &connection->overlapped);  // starts its first read
    } else {
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
    }
    pipe = INVALID_HANDLE_VALUE;
    if (!OpenNextInstance(handler, &pipe, &connect, &pending)) break;
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  CloseHandle(event);
  return 0;
}

bool CreateServerInstance(IPipeHandler* handler, HANDLE* pipe, LPOVERLAPPED overlapped) {
  *pipe = INVALID_HANDLE_VALUE;
  WCHAR name[kNameUnits];
  if (!ConvertName(handler->GetPipeName(), name)) {
    handler->LogMessage("Convert Named Pipe to Wide Char (%s) failed.  Last error: %d\n", handler->GetPipeName(),
                        int(GetLastError()));
    RaiseConversionFailure();
  }
  // Full access for the system and administrators, read and write for
  // interactive users, and a low integrity label so that low-integrity
  // processes may open it. Without the descriptor the default one applies.
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeAccess, SDDL_REVISION_1, &descriptor, nullptr))
    attributes.lpSecurityDescriptor = descriptor;
  *pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                           kBufferSize, kBufferSize, 5000, &attributes);
  const DWORD error = GetLastError();
  if (descriptor) LocalFree(descriptor);
  if (*pipe == INVALID_HANDLE_VALUE) {
    handler->LogMessage("CreateNamedPipe (%s) failed.  Last error: %d\n", handler->GetPipeName(), int(error));
    SetLastError(error);
    return false;
  }
  return ConnectServerInstance(handler, *pipe, overlapped);
}

bool ConnectServerInstance(IPipeHandler* handler, HANDLE pipe, LPOVERLAPPED overlapped) {
  if (ConnectNamedPipe(pipe, overlapped)) {
    handler->LogMessage("ConnectNamedPipe [0](%s) failed.  Last error: %d\n", handler->GetPipeName(),
                        int(GetLastError()));
    return false;
  }
  switch (GetLastError()) {
    case ERROR_PIPE_CONNECTED:  // a client came between creation and connect
      if (SetEvent(overlapped->hEvent)) return false;
      break;
    case ERROR_IO_PENDING:
      return true;
    default:
      break;
  }
  handler->LogMessage("ConnectNamedPipe [1](%s) failed.  Last error: %d\n", handler->GetPipeName(),
                      int(GetLastError()));
  return false;
}

VOID WINAPI CompletionRoutine(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped) {
  Connection* connection = static_cast<Connection*>(overlapped->hEvent);
  IPipeHandler* handler = connection->handler;
  // A message longer than the buffer ends its read with ERROR_MORE_DATA: a
  // piece of it, not a failure.
  const bool morePieces = errorCode == ERROR_MORE_DATA && connection->state == 1;
  if (errorCode != 0 && !morePieces) {
    // A client that went away ends its connection quietly.
    if (errorCode != ERROR_BROKEN_PIPE)
      handler->LogMessage("PipeCompletionRoutine (%s) failed.  Op result: %u Last error: %u\n",
                          handler->GetPipeName(), unsigned(errorCode), unsigned(GetLastError()));
    CloseConnection(connection);
    return;
  }
  int32_t next = 1;
  if (connection->state == 1) {
    bool complete = false;
    if (!morePieces) {
      DWORD unused = 0;
      complete = GetOverlappedResult(connection->pipe, overlapped, &unused, FALSE) ||
                 GetLastError() != ERROR_MORE_DATA;
    }
    handler->OnPipeData(connection->buffer, bytesTransferred, complete);
    next = complete ? 2 : 1;
  }
  connection->state = next;
  PrepareOverlapped(connection);
  if (next == 1) {
    if (!ReadStarted(
            ReadFileEx(connection->pipe, connection->buffer, kBufferSize, &connection->overlapped, CompletionRoutine)))
      CloseConnection(connection);
    return;
  }
  connection->message.clear();
  handler->GetNextMessage(&connection->message);
  if (!WriteFileEx(connection->pipe, connection->message.data(), DWORD(connection->message.size()),
                   &connection->overlapped, CompletionRoutine))
    CloseConnection(connection);
}

}  // namespace Pipe
}  // namespace Tessaril
