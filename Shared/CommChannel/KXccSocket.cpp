// The channel's socket helpers and its reader.
#include "KXccSocket.h"

#include <cstring>

#include "CommChannel/KXcc.h"
#include "Tessaril/Time.h"

namespace CommChannel {

using Tessaril::Socket::Handle;
namespace Socket = Tessaril::Socket;

namespace {

// Moves whole blocks and length-prefixed frames over sockets that may take or deliver only part of
// a request at a time. The sending side repeats wait, send and advance under one deadline; the
// reading side repeats a look at the stop flag, a wait in mode 1 and a receive. Both use the
// operation's last error to tell a would-block, which may be retried, from a failure that ends the
// transfer. A frame is a 4-byte length followed by its bytes, and ReadFrame takes it apart in the
// order SendFrame wrote it.
bool IsWouldBlock(int32_t operation) {
  return Socket::GetError(operation) == Socket::kErrorWouldBlock;
}

// Microseconds left until the deadline, 0 once it has passed.
int64_t Left(uint64_t deadline) {
  const uint64_t now = Tessaril::Time::GetMicroseconds();
  // Both values are unsigned, so the comparison must come before the subtraction: a deadline
  // already passed would wrap to a huge wait.
  return now < deadline ? int64_t(deadline - now) : 0;
}

bool WaitWritable(Handle socket, int64_t timeoutMicroseconds) {
  // Select gets no count; kInvalid ends the list.
  Handle list[] = {socket, Socket::kInvalid};
  return Socket::Select(nullptr, list, timeoutMicroseconds);
}

}  // namespace

bool SendAll(Handle socket, const void* bytes, uint32_t count, int64_t timeoutMicroseconds) {
  const uint8_t* next = static_cast<const uint8_t*>(bytes);
  // One deadline covers the whole block. With a time-out of 3000000 and 1000000 already spent on
  // earlier pieces, the next wait gets at most 2000000.
  const uint64_t deadline = Tessaril::Time::GetMicroseconds() + uint64_t(timeoutMicroseconds);
  int wouldBlock = 0;
  while (count > 0) {
    if (!WaitWritable(socket, Left(deadline))) return false;
    const int64_t sent = Socket::Send(socket, next, count);
    if (sent > 0) {
      next += sent;
      count -= uint32_t(sent);
      // Progress clears the count, so only would-blocks in a row add up, and the fourth ends the
      // send.
      wouldBlock = 0;
    } else if (sent < 0 && IsWouldBlock(Socket::kOperationSend) && ++wouldBlock <= 3) {
      continue;
    } else {
      // Earlier pieces may already be on their way, so after a false the stream can stand in the
      // middle of a block.
      return false;
    }
  }
  return true;
}

bool SendFrame(Handle socket, const void* bytes, uint32_t count, int64_t timeoutMicroseconds) {
  // Small frames go out in one piece, length and bytes together.
  uint8_t block[4 + CommChannelMessage::kWireSize];
  std::memcpy(block, &count, 4);
  if (count <= CommChannelMessage::kWireSize) {
    // With a count of 0 the pointer may be null, which memcpy does not allow even for no bytes.
    if (count) std::memcpy(block + 4, bytes, count);
    return SendAll(socket, block, 4 + count, timeoutMicroseconds);
  }
  // Each of the two sends starts a deadline of its own, so a large frame may wait up to twice the
  // time-out.
  return SendAll(socket, block, 4, timeoutMicroseconds) && SendAll(socket, bytes, count, timeoutMicroseconds);
}

bool ListenOnPort(uint16_t port, Handle* socket) { return Socket::Listen(port, socket, Socket::kLoopback); }

bool AcceptConnection(Handle listening, Handle* socket, char* peer) {
  Socket::Address address;
  if (!Socket::Accept(listening, socket, &address)) return false;
  // Its sends must wait with a time-out, as the connecting side's do.
  (void)Socket::SetNonBlocking(*socket);
  Socket::FormatAddress(address, peer, 50);
  return true;
}

bool WaitReadable(Handle socket, int64_t timeoutMicroseconds) {
  Handle list[] = {socket, Socket::kInvalid};
  return Socket::Select(list, nullptr, timeoutMicroseconds);
}

// ---------------------------------------------------------------------------
// SocketReader

void SocketReader::Init() {
  // In mode 1 Read waits for the socket before each receive; the 3000000 microseconds (3 seconds)
  // apply to each such wait, not to a whole block.
  mode_ = 1;
  timeout_ = 3000000;
  stopped_.store(false);
}

// Fills the whole buffer or fails. After a failure some bytes may already be taken from the
// stream, so the same read cannot simply be repeated.
bool SocketReader::Read(Handle socket, void* bytes, uint32_t count) {
  uint8_t* next = static_cast<uint8_t*>(bytes);
  int wouldBlock = 0;
  while (count > 0) {
    // The flag is looked at once per round: a stop set during the wait below is noticed after that
    // wait returns.
    if (IsStopped()) return false;
    if (mode_ == 1 && !WaitReadable(socket, timeout_)) return false;
    const int64_t received = Socket::Receive(socket, next, count);
    if (received > 0) {
      next += received;
      count -= uint32_t(received);
      wouldBlock = 0;
      continue;
    }
    // A closed stream never delivers more: the peer's end fails the read at once.
    if (received == 0) return false;
    if (!IsWouldBlock(Socket::kOperationReceive)) return false;
    // In mode 1 the wait above paces the retries. The other modes have no wait in this loop, so
    // the fourth would-block in a row fails.
    if (mode_ != 1 && ++wouldBlock > 3) return false;
  }
  return true;
}

bool SocketReader::ReadFrame(Handle socket, void* buffer, uint32_t capacity, uint32_t* length) {
  uint32_t frame = 0;
  // The length is checked before any payload byte is read, so nothing is written past the buffer.
  // A refused payload stays in the stream.
  if (!Read(socket, &frame, 4) || frame > capacity) return false;
  *length = frame;
  return Read(socket, buffer, frame);
}

bool SocketReader::Connect(const char* host, uint16_t port, int64_t timeoutMicroseconds, int32_t mode,
                           Handle* socket) {
  *socket = Socket::kInvalid;
  Socket::Address address;
  if (!Socket::ResolveFirstAddress(host, &address)) return false;
  address.port = port;
  const uint64_t start = Tessaril::Time::GetMicroseconds();
  // A negative time-out would become a huge unsigned value, so it counts as 0; one attempt is made
  // even then.
  const uint64_t deadline = start + uint64_t(timeoutMicroseconds > 0 ? timeoutMicroseconds : 0);
  for (;;) {
    Handle attempt = Socket::kInvalid;
    if (Socket::ConnectTo(address, &attempt, mode != 1)) {
      *socket = attempt;
      return true;
    }
    if (attempt != Socket::kInvalid) {
      Handle list[] = {attempt, Socket::kInvalid};
      if (!Socket::Select(nullptr, list, Left(deadline))) {
        // Still pending when the wait ends: taken, the handshake tells.
        *socket = attempt;
        return true;
      }
      // A socket also turns writable when its connect has failed; the pending error tells the two
      // apart.
      if (Socket::GetPendingError(attempt) == 0) {
        *socket = attempt;
        return true;
      }
      Socket::Close(&attempt, false);
    }
    if (IsStopped() || Left(deadline) == 0) return false;
    // The pause keeps a refused connection from being retried in a tight loop.
    Tessaril::Thread::Sleep(500);
  }
}

}  // namespace CommChannel
