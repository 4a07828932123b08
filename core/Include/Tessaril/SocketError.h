// The socket layer's translation of the system's last socket error for one
// operation: an operation that has started but not finished is not a failure
// to the callers, so it gets a code of its own.
//
// Bodies: SocketError_Win32.cpp (Winsock's WSAEWOULDBLOCK) and
// macos/System/SocketError_MacOSX.cpp (errno's EINPROGRESS and EAGAIN).
#pragma once

#include <cstdint>

namespace Tessaril {
namespace Socket {

/// Operation codes.
enum : int32_t { kOperationConnect = 7000, kOperationSend = 7001, kOperationReceive = 7002 };
/// Translated codes.
enum : int32_t {
  kErrorInProgress = 9000,  // a non-blocking connect is under way
  kErrorWouldBlock = 9001,  // a non-blocking send or receive would have to wait
};

/// The error number as the operation's callers see it: the in-progress error
/// of a connect becomes kErrorInProgress, the would-block error of a send or
/// receive kErrorWouldBlock; every other number (and 0) passes unchanged.
[[nodiscard]] int32_t TranslateError(int32_t errorNumber, int32_t operation);
/// TranslateError of the calling thread's last socket error.
[[nodiscard]] int32_t GetError(int32_t operation);

}  // namespace Socket
}  // namespace Tessaril
