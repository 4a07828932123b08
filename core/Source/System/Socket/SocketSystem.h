// What Winsock and BSD sockets share, for the two bodies of the socket
// layer: the conversions of address records and the walk of the name
// service's answer. A body includes its own system headers first.
#pragma once

#include <cstring>

#include "Tessaril/Socket.h"

namespace System_Socket {

inline sockaddr_in ToSystem(const Tessaril::Socket::Address& address) {
  sockaddr_in result;
  std::memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_port = htons(address.port);
  result.sin_addr.s_addr = htonl(address.ip);
  return result;
}

inline Tessaril::Socket::Address FromSystem(const sockaddr_in& address) {
  return Tessaril::Socket::Address{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

/// Binds the socket to ip:port and listens with a backlog of 10: 0, or the
/// step that failed (kErrorBind, kErrorListen).
inline int32_t BindAndListen(Tessaril::Socket::Handle socket, uint32_t ip, uint16_t port) {
  const sockaddr_in local = ToSystem(Tessaril::Socket::Address{ip, port});
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return Tessaril::Socket::kErrorBind;
  if (::listen(socket, 10) != 0) return Tessaril::Socket::kErrorListen;
  return 0;
}

/// The name's IPv4 addresses in the name service's order, up to `capacity`;
/// the number stored, -1 when there is none.
inline int32_t LookUpName(const char* name, uint32_t* ips, int32_t capacity) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return -1;
  int32_t count = 0;
  for (addrinfo* entry = found; entry && count < capacity; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    ips[count++] = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(found);
  return count > 0 ? count : -1;
}

}  // namespace System_Socket
