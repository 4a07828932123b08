// Message-mode named pipes for request and reply exchanges between processes
// (Windows only). A handler object names the pipe, supplies the messages to
// send, receives what arrives, says whether to keep running and takes the
// log lines. The client sends a message and reads the reply, over and over;
// the server accepts any number of clients and answers each message it
// receives with the handler's next message, all on the server's thread
// through overlapped I/O with completion routines.
//
// Body: core/Source/System/Pipe/Pipe_Win32.cpp. Nothing in the installer
// runs a pipe; the calls are there for callers that bring a handler.
#pragma once

#include <cstdint>

#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_WIN32

namespace Tessaril {
namespace Pipe {

/// Messages are read in pieces of this many bytes.
constexpr uint32_t kBufferSize = 16384;

class IPipeHandler {
 public:
  virtual ~IPipeHandler() = default;
  /// A piece of a received message; `complete` on its last piece.
  virtual void OnPipeData(const uint8_t* bytes, uint32_t count, bool complete) = 0;
  /// The next message to send, sent whole as one pipe message.
  virtual void GetNextMessage(Sys::String* message) = 0;
  /// False ends the client's or the server's loop; may flip on another thread.
  virtual bool IsRunning() = 0;
  /// The pipe's UTF-8 name, e.g. "\\\\.\\pipe\\Name" (at most 260 UTF-16 units).
  virtual const char* GetPipeName() = 0;
  /// A printf-style log line; the pipe calls pass the pipe name and an error number.
  virtual void LogMessage(const char* format, ...) = 0;
};

/// Connects and exchanges messages until the handler stops running: 0 then,
/// -1 after a failure (logged). A pipe name that cannot be converted is
/// logged and raised as std::runtime_error.
int32_t RunClient(IPipeHandler* handler);
/// Serves clients until the handler stops running (noticed within 100 ms) or
/// a failure (logged); always 0. A name that cannot be converted is raised
/// as for RunClient.
int32_t RunServer(IPipeHandler* handler);

}  // namespace Pipe
}  // namespace Tessaril

#endif
