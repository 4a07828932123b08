// The channel's socket helpers: whole-block sends with a time-out, framed
// sends, and the listen, accept and wait steps of a serving channel. Built on
// the base library's socket layer only.
#pragma once

#include <cstdint>

#include "Tessaril/Socket.h"

namespace CommChannel {

/// Sends all bytes, waiting at most the time-out for the socket to take each
/// piece; a send that would block is retried at most three times in a row.
[[nodiscard]] bool SendAll(Tessaril::Socket::Handle socket, const void* bytes, uint32_t count,
                           int64_t timeoutMicroseconds);
/// The 32-bit length (host order) and the bytes.
[[nodiscard]] bool SendFrame(Tessaril::Socket::Handle socket, const void* bytes, uint32_t count,
                             int64_t timeoutMicroseconds);
/// A non-blocking socket listening on 127.0.0.1:port.
[[nodiscard]] bool ListenOnPort(uint16_t port, Tessaril::Socket::Handle* socket);
/// Takes a pending connection (made non-blocking) and its peer's address
/// text, at most 49 characters, into 50 bytes.
[[nodiscard]] bool AcceptConnection(Tessaril::Socket::Handle listening, Tessaril::Socket::Handle* socket,
                                    char* peer);
/// True when the socket is readable within the time-out (the peer's end and
/// errors count: the read that follows sees them).
[[nodiscard]] bool WaitReadable(Tessaril::Socket::Handle socket, int64_t timeoutMicroseconds);

/// How long the loops wait before they look at the stop flag again.
constexpr int64_t kLoopWaitMicroseconds = 500000;

}  // namespace CommChannel
