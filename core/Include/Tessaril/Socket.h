// IPv4 TCP sockets: creating, connecting and listening in blocking or
// non-blocking mode, waiting on lists of sockets, resolving host names into a
// shuffled list of addresses, closing without losing the caller's error
// number, and a process-wide last socket error with codes of its own.
//
// A socket is held in the platform's own type (Winsock's SOCKET, a POSIX
// descriptor); kInvalid means none. Calls that create or close a socket write
// through a pointer to the caller's variable. The system's error number of a
// failed call stays readable with GetError (SocketError.h) or
// GetSystemError: every close restores it.
//
// Layout: Socket.cpp holds the platform-neutral code (the last error, address
// order, the shuffle of resolved addresses, the list handling of Select);
// Socket_Win32.cpp is the Winsock body, macos/System/Socket_MacOSX.cpp the
// BSD-socket body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaril/SocketError.h"
#include "Tessaril/Sys/Platform.h"

namespace Tessaril {
namespace Socket {

#if TESSARIL_OS_WIN32
typedef uintptr_t Handle;  // SOCKET
constexpr Handle kInvalid = ~Handle(0);  // INVALID_SOCKET
#else
typedef int Handle;  // a descriptor
constexpr Handle kInvalid = -1;
#endif

/// An IPv4 endpoint, both numbers in host byte order.
struct Address {
  uint32_t ip = 0;    // 0x7F000001 is 127.0.0.1
  uint16_t port = 0;
};

/// 127.0.0.1, where a channel that is local by design listens.
constexpr uint32_t kLoopback = 0x7F000001u;

/// The module's last socket error: which step failed.
enum : int32_t {
  kErrorCreate = 8000,       // socket creation failed
  kErrorNonBlocking = 8001,  // switching a socket to non-blocking mode failed
  kErrorBlocking = 8002,     // switching a socket to blocking mode failed
  kErrorBind = 8007,
  kErrorListen = 8008,
  kErrorConnect = 8009,      // connect failed (other than in progress)
  kErrorStartup = 8010,      // the socket library could not start
};

/// Most addresses ResolveHost stores, and most sockets Select waits on per list.
constexpr int32_t kMaxAddresses = 64;
constexpr int32_t kMaxSelectSockets = 64;
/// Buffer size CreateTcpSocket asks for in both directions.
constexpr int32_t kBufferSize = 16384;

/// Starts the socket library (Winsock 2.0; nothing to do on POSIX). False, and
/// the last socket error kErrorStartup, when it cannot start.
bool Startup();
/// Ends one use of the socket library; always true.
bool Cleanup();

/// A new TCP socket with 16384-byte send and receive buffers (when the
/// system will set them). False with kErrorCreate.
[[nodiscard]] bool CreateTcpSocket(Handle* socket);
/// False with kErrorNonBlocking / kErrorBlocking.
bool SetNonBlocking(Handle socket);
bool SetBlocking(Handle socket);

/// Connects the socket. True when connected. False with the socket left open
/// when the connection is in progress (a non-blocking socket); on any other
/// failure the socket is closed (the system's error number kept), *socket
/// becomes kInvalid and the last socket error kErrorConnect.
[[nodiscard]] bool Connect(Handle* socket, const Address& address);
/// Creates a TCP socket in the asked mode and connects it. False with
/// *socket other than kInvalid: in progress on a non-blocking socket; false
/// with kInvalid: failed (no socket is left open).
[[nodiscard]] bool ConnectTo(const Address& address, Handle* socket, bool blocking);
/// A non-blocking socket listening on the port (0: any free one) of the
/// local address `ip` (loopback unless the caller names another), backlog 10.
/// On a failure after creation the socket is closed, *socket is kInvalid and
/// the last socket error kErrorNonBlocking, kErrorBind or kErrorListen.
[[nodiscard]] bool Listen(uint16_t port, Handle* socket, uint32_t ip = kLoopback);
/// Takes one pending connection; true when a socket was returned. `peer` may be null.
[[nodiscard]] bool Accept(Handle listening, Handle* socket, Address* peer);
/// The local address a socket is bound to (the port Listen(0) chose).
[[nodiscard]] bool GetLocalAddress(Handle socket, Address* address);

/// Waits until a socket of the read list is readable or one of the write
/// list writable, at most timeout microseconds (0 or below: only looks).
/// Lists end with kInvalid; either may be null; sockets past the first 64 of
/// a list are left out. A socket whose connect failed counts as writable (its
/// error is then read with GetPendingError). True when a socket is ready.
/// After the wait each list holds its ready sockets followed by kInvalid
/// (none after a time-out); a wait that failed leaves the lists as they
/// were. With both lists null or empty it sleeps out a positive time-out and
/// returns false.
[[nodiscard]] bool Select(Handle* readList, Handle* writeList, int64_t timeoutMicroseconds);

/// Closes the socket and sets it to kInvalid; nothing for kInvalid. Switches
/// it back to blocking first (a failure sets kErrorBlocking); with linger the
/// close is abortive (SO_LINGER on, 0 s). The system's error number is the
/// same afterwards. Always true.
bool Close(Handle* socket, bool linger);
/// Ends both directions of a connection without closing it: the peer and a
/// thread waiting on the socket see the end. Nothing for kInvalid.
void Shutdown(Handle socket);

/// Sends up to count bytes; the number sent, or -1 (the error is in
/// GetError(kOperationSend)). Never raises a signal for a closed peer.
[[nodiscard]] int64_t Send(Handle socket, const void* bytes, size_t count);
/// Receives up to count bytes; the number received (0: the peer closed), or
/// -1 (see GetError(kOperationReceive)).
[[nodiscard]] int64_t Receive(Handle socket, void* bytes, size_t count);
/// The error of a non-blocking connect that has ended (SO_ERROR): 0 when it
/// succeeded, -1 when it cannot be read.
[[nodiscard]] int32_t GetPendingError(Handle socket);

/// Resolves a host name (null: this machine's name) into up to *count
/// addresses (at most kMaxAddresses), port 0, sorted and then shuffled with
/// the run-time library's generator seeded from the millisecond clock; *count
/// becomes the number stored. False when the name does not resolve.
[[nodiscard]] bool ResolveHost(const char* name, Address* addresses, int32_t* count);
/// The first address ResolveHost gives.
[[nodiscard]] bool ResolveFirstAddress(const char* name, Address* address);
/// Orders by the IPv4 address: -1, 0 or 1.
int CompareAddresses(const Address& a, const Address& b);
/// The address as dotted text ("127.0.0.1") into at least 16 bytes.
void FormatAddress(const Address& address, char* text, size_t size);
/// low + rand() % (high - low); low itself when the range is empty.
int32_t RandomInRange(int32_t low, int32_t high);

/// The module's last socket error: one value for the whole process, set only
/// by failures (the last one wins).
int32_t GetLastError();
void SetLastError(int32_t code);
/// The system's error number of the calling thread's last socket call, and
/// setting it (WSASetLastError, errno).
[[nodiscard]] int32_t GetSystemError();
void SetWSAError(int32_t errorNumber);

}  // namespace Socket
}  // namespace Tessaril

// The platform half of the socket layer, one body per platform; Socket.cpp
// builds the public calls on it.
namespace System_Socket {
/// The platform's select for up to 64 sockets per list; each list holds
/// `count` sockets and ready[i] is set for those that are ready. -1 when the
/// wait failed, else the number of ready sockets.
int Wait(const Tessaril::Socket::Handle* readSockets, int32_t readCount, bool* readReady,
         const Tessaril::Socket::Handle* writeSockets, int32_t writeCount, bool* writeReady,
         int64_t timeoutMicroseconds);
/// The host's IPv4 addresses in the name service's order, up to `capacity`;
/// the number stored, -1 when the name does not resolve.
int32_t LookUp(const char* name, uint32_t* ips, int32_t capacity);
}  // namespace System_Socket
