// BSD-socket body of the socket layer. Only POSIX code lives here.
//
// Select waits with poll(), which has no limit on descriptor numbers (an
// fd_set holds only descriptors below FD_SETSIZE). Sockets are made
// close-on-exec, so that launched programs do not inherit the installer's
// connections, and a send to a closed peer never raises SIGPIPE.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <initializer_list>
#include <cstring>

#include "Socket/SocketSystem.h"
#include "Tessaril/Socket.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace Socket {

namespace {

using System_Socket::FromSystem;
using System_Socket::ToSystem;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // Darwin: SO_NOSIGPIPE on the socket instead
#endif

// What every socket of the layer gets: close-on-exec and no SIGPIPE.
void PrepareDescriptor(int socket) {
  (void)fcntl(socket, F_SETFD, fcntl(socket, F_GETFD) | FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  (void)setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

bool SetFlag(Handle socket, bool nonBlocking) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

// Closes after a failed step, keeping errno and the step's code.
void FailAndClose(Handle* socket, int32_t code) {
  Close(socket, false);
  SetLastError(code);
}

}  // namespace

bool Startup() { return true; }
bool Cleanup() { return true; }

bool CreateTcpSocket(Handle* socket) {
  *socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (*socket < 0) {
    *socket = kInvalid;
    SetLastError(kErrorCreate);
    return false;
  }
  PrepareDescriptor(*socket);
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(*socket, SOL_SOCKET, option, &size, &length) == 0 && size == kBufferSize) continue;
    size = kBufferSize;
    (void)setsockopt(*socket, SOL_SOCKET, option, &size, sizeof size);
  }
  return true;
}

bool SetNonBlocking(Handle socket) {
  if (SetFlag(socket, true)) return true;
  SetLastError(kErrorNonBlocking);
  return false;
}

bool SetBlocking(Handle socket) {
  if (SetFlag(socket, false)) return true;
  SetLastError(kErrorBlocking);
  return false;
}

bool Connect(Handle* socket, const Address& address) {
  const sockaddr_in target = ToSystem(address);
  if (::connect(*socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
  if (GetError(kOperationConnect) == kErrorInProgress) return false;
  if (*socket != kInvalid) FailAndClose(socket, kErrorConnect);
  return false;
}

bool Listen(uint16_t port, Handle* socket, uint32_t ip) {
  if (!CreateTcpSocket(socket)) return false;
  if (!SetFlag(*socket, true)) {
    FailAndClose(socket, kErrorNonBlocking);
    return false;
  }
  // A port whose last connection is in TIME_WAIT can be listened on again.
  const int on = 1;
  (void)setsockopt(*socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (const int32_t failed = System_Socket::BindAndListen(*socket, ip, port)) {
    FailAndClose(socket, failed);
    return false;
  }
  return true;
}

bool Accept(Handle listening, Handle* socket, Address* peer) {
  sockaddr_in address;
  socklen_t length = sizeof address;
  *socket = ::accept(listening, reinterpret_cast<sockaddr*>(&address), &length);
  if (*socket < 0) {
    *socket = kInvalid;
    return false;
  }
  PrepareDescriptor(*socket);
  if (peer) *peer = FromSystem(address);
  return true;
}

bool GetLocalAddress(Handle socket, Address* address) {
  sockaddr_in local;
  socklen_t length = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return false;
  *address = FromSystem(local);
  return true;
}

bool Close(Handle* socket, bool linger) {
  if (*socket == kInvalid) return true;
  const int kept = errno;
  (void)SetBlocking(*socket);
  if (linger) {
    struct linger abortive = {1, 0};
    (void)setsockopt(*socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  ::close(*socket);
  *socket = kInvalid;
  errno = kept;
  return true;
}

void Shutdown(Handle socket) {
  if (socket != kInvalid) (void)::shutdown(socket, SHUT_RDWR);
}

int64_t Send(Handle socket, const void* bytes, size_t count) {
  ssize_t sent;
  do sent = ::send(socket, bytes, count, kSendFlags);
  while (sent < 0 && errno == EINTR);
  return sent;
}

int64_t Receive(Handle socket, void* bytes, size_t count) {
  ssize_t received;
  do received = ::recv(socket, bytes, count, 0);
  while (received < 0 && errno == EINTR);
  return received;
}

int32_t GetPendingError(Handle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  return error;
}

int32_t GetSystemError() { return errno; }
void SetWSAError(int32_t errorNumber) { errno = errorNumber; }

}  // namespace Socket
}  // namespace Tessaril

namespace System_Socket {

using Tessaril::Socket::Handle;

int Wait(const Handle* readSockets, int32_t readCount, bool* readReady, const Handle* writeSockets,
         int32_t writeCount, bool* writeReady, int64_t timeoutMicroseconds) {
  pollfd entries[2 * Tessaril::Socket::kMaxSelectSockets];
  int32_t n = 0;
  for (int32_t i = 0; i < readCount; ++i) entries[n++] = pollfd{readSockets[i], POLLIN, 0};
  for (int32_t i = 0; i < writeCount; ++i) entries[n++] = pollfd{writeSockets[i], POLLOUT, 0};

  const uint64_t deadline = Tessaril::Time::GetMicroseconds() + uint64_t(timeoutMicroseconds);
  int result;
  for (;;) {
    const uint64_t now = Tessaril::Time::GetMicroseconds();
    const uint64_t left = now < deadline ? deadline - now : 0;
    // Rounded up: a wait of a few microseconds must not become a busy loop.
    const int milliseconds = left / 1000 >= uint64_t(INT_MAX) ? INT_MAX : int((left + 999) / 1000);
    result = poll(entries, nfds_t(n), milliseconds);
    if (result >= 0 || errno != EINTR) break;
  }
  if (result < 0) return -1;
  int ready = 0;
  for (int32_t i = 0; i < n; ++i) {
    // A socket that is not open fails the wait, as select's EBADF would.
    if (entries[i].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    const short wanted = i < readCount ? short(POLLIN | POLLHUP | POLLERR) : short(POLLOUT | POLLHUP | POLLERR);
    const bool isReady = (entries[i].revents & wanted) != 0;
    if (i < readCount)
      readReady[i] = isReady;
    else
      writeReady[i - readCount] = isReady;
    ready += isReady;
  }
  return ready;
}

int32_t LookUp(const char* name, uint32_t* ips, int32_t capacity) {
  char own[256];
  if (!name) {
    if (gethostname(own, sizeof own) != 0) return -1;
    own[sizeof own - 1] = 0;
    name = own;
  }
  return LookUpName(name, ips, capacity);
}

}  // namespace System_Socket
