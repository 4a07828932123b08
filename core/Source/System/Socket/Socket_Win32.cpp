// Winsock body of the socket layer. Only Win32 code lives here.
//
// A failed non-blocking connect shows in select's exception set, not in the
// write set: Wait counts it as writable, so that the caller reads its error
// with GetPendingError as it does on POSIX.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <initializer_list>

#include "Socket/SocketSystem.h"
#include "Tessaril/Socket.h"

namespace Tessaril {
namespace Socket {

namespace {

using System_Socket::FromSystem;
using System_Socket::ToSystem;

// Handle and SOCKET are cast to each other throughout this body, so a narrower Handle would lose
// bits of a 64-bit SOCKET.
static_assert(sizeof(Handle) == sizeof(SOCKET), "sockets keep Winsock's own width");

// The mode is taken by value because ioctlsocket wants the address of a u_long: 1 makes socket
// calls return at once, 0 makes them wait.
bool SetMode(Handle socket, u_long nonBlocking) {
  return ioctlsocket(SOCKET(socket), FIONBIO, &nonBlocking) == 0;
}

// Closes after a failed step, keeping the Winsock error and the step's code.
void FailAndClose(Handle* socket, int32_t code) {
  Close(socket, false);
  // Set after Close, whose SetBlocking may store kErrorBlocking if it fails; the code of the step
  // that really failed has to win.
  SetLastError(code);
}

}  // namespace

// Winsock counts successful startups, so each true from here needs a Cleanup of its own.
bool Startup() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 0), &data) == 0) return true;
  SetLastError(kErrorStartup);
  return false;
}

bool Cleanup() {
  WSACleanup();
  return true;
}

bool CreateTcpSocket(Handle* socket) {
  const SOCKET created = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (created == INVALID_SOCKET) {
    *socket = kInvalid;
    SetLastError(kErrorCreate);
    return false;
  }
  *socket = Handle(created);
  // Both buffers are brought to kBufferSize. One that already reports that size is left alone, and
  // a refused setsockopt is ignored: the socket is then returned with the size the system gave it.
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 0;
    int length = sizeof size;
    if (getsockopt(created, SOL_SOCKET, option, reinterpret_cast<char*>(&size), &length) == 0 &&
        size == kBufferSize)
      continue;
    size = kBufferSize;
    (void)setsockopt(created, SOL_SOCKET, option, reinterpret_cast<const char*>(&size), sizeof size);
  }
  return true;
}

bool SetNonBlocking(Handle socket) {
  if (SetMode(socket, 1)) return true;
  SetLastError(kErrorNonBlocking);
  return false;
}

bool SetBlocking(Handle socket) {
  if (SetMode(socket, 0)) return true;
  SetLastError(kErrorBlocking);
  return false;
}

// False has two meanings, told apart by the handle. While a non-blocking connect is under way the
// socket stays open, and the caller can wait for it in Select's write list; after a real failure
// it is closed and *socket is kInvalid.
bool Connect(Handle* socket, const Address& address) {
  const sockaddr_in target = ToSystem(address);
  if (::connect(SOCKET(*socket), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
    return true;
  // GetError reads the thread's Winsock error, so no other socket call may come between connect
  // and this line.
  if (GetError(kOperationConnect) == kErrorInProgress) return false;
  if (*socket != kInvalid) FailAndClose(socket, kErrorConnect);
  return false;
}

bool Listen(uint16_t port, Handle* socket, uint32_t ip) {
  if (!CreateTcpSocket(socket)) return false;
  if (!SetMode(*socket, 1)) {
    FailAndClose(socket, kErrorNonBlocking);
    return false;
  }
  // No other socket may take the port over while this one listens.
  const BOOL on = TRUE;
  (void)setsockopt(SOCKET(*socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on);
  // The exclusive-use option has to be set before bind to take effect, so this step comes last.
  // Its non-zero result is already the error code to store.
  if (const int32_t failed = System_Socket::BindAndListen(*socket, ip, port)) {
    FailAndClose(socket, failed);
    return false;
  }
  return true;
}

// A non-blocking listener with no caller waiting also ends in false, so the last error is left
// untouched here.
bool Accept(Handle listening, Handle* socket, Address* peer) {
  sockaddr_in address;
  int length = sizeof address;
  const SOCKET accepted = ::accept(SOCKET(listening), reinterpret_cast<sockaddr*>(&address), &length);
  if (accepted == INVALID_SOCKET) {
    *socket = kInvalid;
    return false;
  }
  *socket = Handle(accepted);
  if (peer) *peer = FromSystem(address);
  return true;
}

// After Listen with port 0 this yields the port the system picked.
bool GetLocalAddress(Handle socket, Address* address) {
  sockaddr_in local;
  int length = sizeof local;
  if (getsockname(SOCKET(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET)
    return false;
  *address = FromSystem(local);
  return true;
}

// With `linger` true the close is abortive: lingering switched on with a timeout of 0 makes
// closesocket drop unsent data and reset the connection. A kInvalid handle counts as already
// closed and gives true.
bool Close(Handle* socket, bool linger) {
  if (*socket == kInvalid) return true;
  // The calls below can overwrite the thread's Winsock error. It is put back at the end so that
  // GetSystemError still reports the step that led to the close.
  const int kept = WSAGetLastError();
  (void)SetBlocking(*socket);
  if (linger) {
    LINGER abortive = {1, 0};
    (void)setsockopt(SOCKET(*socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                     sizeof abortive);
  }
  closesocket(SOCKET(*socket));
  *socket = kInvalid;
  WSASetLastError(kept);
  return true;
}

// The handle stays open after this and still needs Close.
void Shutdown(Handle socket) {
  if (socket != kInvalid) (void)::shutdown(SOCKET(socket), SD_BOTH);
}

// Winsock takes the length as an int, so a larger count is cut to 0x7FFFFFFF. The result may be
// less than `count`; the caller sends the rest.
int64_t Send(Handle socket, const void* bytes, size_t count) {
  const int piece = count > 0x7FFFFFFF ? 0x7FFFFFFF : int(count);
  const int sent = ::send(SOCKET(socket), static_cast<const char*>(bytes), piece, 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

// 0 means the peer has ended its side, provided `count` was not 0. On -1,
// GetError(kOperationReceive) tells an empty non-blocking socket from a real error.
int64_t Receive(Handle socket, void* bytes, size_t count) {
  const int piece = count > 0x7FFFFFFF ? 0x7FFFFFFF : int(count);
  const int received = ::recv(SOCKET(socket), static_cast<char*>(bytes), piece, 0);
  return received == SOCKET_ERROR ? -1 : received;
}

// Reading SO_ERROR also resets it, so the outcome of a connect can be fetched once. 0 means no
// error, -1 that the option could not be read.
int32_t GetPendingError(Handle socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(SOCKET(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return -1;
  return error;
}

int32_t GetSystemError() { return WSAGetLastError(); }
void SetWSAError(int32_t errorNumber) { WSASetLastError(errorNumber); }

}  // namespace Socket
}  // namespace Tessaril

namespace System_Socket {

using Tessaril::Socket::Handle;

int Wait(const Handle* readSockets, int32_t readCount, bool* readReady, const Handle* writeSockets,
         int32_t writeCount, bool* writeReady, int64_t timeoutMicroseconds) {
  // Winsock's FD_SET silently drops sockets beyond FD_SETSIZE.
  static_assert(FD_SETSIZE >= Tessaril::Socket::kMaxSelectSockets, "a set holds a whole list");
  fd_set reads, writes, failures;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&failures);
  for (int32_t i = 0; i < readCount; ++i) FD_SET(SOCKET(readSockets[i]), &reads);
  for (int32_t i = 0; i < writeCount; ++i) {
    FD_SET(SOCKET(writeSockets[i]), &writes);
    FD_SET(SOCKET(writeSockets[i]), &failures);
  }
  timeval wait;
  // 2500000 microseconds become 2 seconds and 500000 microseconds.
  wait.tv_sec = long(timeoutMicroseconds / 1000000);
  wait.tv_usec = long(timeoutMicroseconds % 1000000);
  // Winsock ignores the first argument. It refuses a call in which all sets are null, so at least
  // one count must be above 0; Select returns early otherwise.
  const int result = select(0, readCount ? &reads : nullptr, writeCount ? &writes : nullptr,
                            writeCount ? &failures : nullptr, &wait);
  if (result == SOCKET_ERROR) return -1;
  int ready = 0;
  // The assignment stores the flag and its value, 0 or 1, is added. A socket ready in both lists
  // therefore counts twice.
  for (int32_t i = 0; i < readCount; ++i) ready += readReady[i] = FD_ISSET(SOCKET(readSockets[i]), &reads) != 0;
  for (int32_t i = 0; i < writeCount; ++i) {
    const SOCKET s = SOCKET(writeSockets[i]);
    ready += writeReady[i] = FD_ISSET(s, &writes) || FD_ISSET(s, &failures);
  }
  return ready;
}

// A null name stands for this machine.
int32_t LookUp(const char* name, uint32_t* ips, int32_t capacity) {
  char own[256];
  if (!name) {
    // The host name gethostname gives (which winelib's headers leave out).
    DWORD size = sizeof own;
    if (!GetComputerNameExA(ComputerNameDnsHostname, own, &size)) return -1;
    name = own;
  }
  return LookUpName(name, ips, capacity);
}

}  // namespace System_Socket
