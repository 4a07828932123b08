// The local message channel: fixed 52-byte messages with an optional payload
// between processes of one machine over TCP, with sequence numbers and
// requests that wait for their reply.
//
// A channel either serves (listens on a loopback port, accepts connections
// and reads each on its own thread) or connects (one connection to a host and
// port, read by one thread). Every received message that is not a reply to a
// waiting request goes to the owner's message handler, on the thread that
// read it.
//
// The peer is outside input: its frames are bounded (a message is at most 52
// bytes, a payload at most kMaxPayloadLength), replies count only on the
// connection their request went out on, and nothing it sends selects code or
// addresses in this process. Wire records carry no pointers or sockets.
//
// The owner starts the socket library (Tessaril::Socket::Startup) before the
// first Connect or Serve. Handlers must not call Stop or delete the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Tessaril/Buffer.h"
#include "Tessaril/Lock.h"
#include "Tessaril/ScopedCall.h"
#include "Tessaril/Socket.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/Thread.h"

/// One message. On the wire it is 52 bytes in the sender's byte order:
///   0 byte order (1 big-endian), 1 flags, 2-3 zero, 4 code (16-bit), 6-7 zero,
///   8 seven 32-bit parameters (params[i] at 8 + 4 i), 36 sequence number,
///   40 zero (the receiver's socket), 44 payload length, 48 zero (the holder's
///   payload pointer).
/// The socket and the payload pointer exist only inside this process.
struct CommChannelMessage {
  enum : uint8_t {
    kExpectsReply = 1,  // flags: the sender waits for a reply
    kIsReply = 2,       // flags: this answers the request with its sequence number
  };
  static constexpr uint32_t kWireSize = 52;

  uint8_t byteOrder = 0;   // 1 when the sender is big-endian
  uint8_t flags = 0;       // kExpectsReply, kIsReply
  uint16_t code = 0;       // the message code
  uint32_t params[7] = {};  // parameters, by code
  uint32_t sequence = 0;   // a reply carries the number of its request
  uint32_t payloadLength = 0;  // bytes of the payload; 0: none
  Tessaril::Socket::Handle socket = Tessaril::Socket::kInvalid;  // the connection it arrived on
  const uint8_t* payload = nullptr;  // the payload's bytes: the sender's, or the channel's during a handler call

  /// Zeroes the byte order, the flags, the code, the payload length and
  /// pointer, and forgets the socket; parameters and sequence stay.
  void Clear();
  /// Zeroes everything; with a request, takes its sequence number and marks
  /// this a reply when the request expects one.
  void Reset(const CommChannelMessage* request);
  /// The 52 wire bytes.
  void Encode(uint8_t* wire) const;
  /// Reads `length` (at most 52) wire bytes; missing ones count as zero.
  void Decode(const uint8_t* wire, uint32_t length);
};

/// A reply as a waiting request receives it; message.payload points into
/// `payload`, which the reply owns.
struct CommChannelReply {
  CommChannelMessage message;
  Tessaril::Util::Buffer<0, uint8_t> payload;
};

namespace CommChannel {

/// Codes of the channel itself.
enum : uint16_t {
  kCodeHandshake = 0x7000,         // answered by the same message with code 0
  kCodeConnectionClosed = 0x7002,  // delivered locally to a connection's own handler
};

/// Last errors.
enum : int32_t {
  kErrorNoReply = 1,     // no reply within the time-out, or its connection went away
  kErrorReceive = 2,     // a receive failed (handshake answer or connection read)
  kErrorSend = 3,        // a send failed
  kErrorNoMemory = 4,    // no memory for a payload
  kErrorNoSocket = 5,    // a send without a socket in the serving role
  kErrorNoSlot = 6,      // no free request slot
  kErrorConnect = 7,     // connecting failed, or listening (again) failed
  kErrorNoHandler = 8,   // connect without a message handler
  kErrorNoHost = 9,      // connect without a host
};

/// The largest payload a peer may send or be sent.
constexpr uint32_t kMaxPayloadLength = 1u << 20;
constexpr uint32_t kDefaultSlotCount = 50000;
/// Connections a serving channel accepts without limit.
constexpr uint32_t kNoConnectionLimit = 0xEFFFFFFFu;

/// What a handler may hand back to the channel: a handler of the message's
/// connection, which then receives all its further messages (and a local
/// kCodeConnectionClosed when the peer goes). It comes from the handler's
/// own code, never from the message.
struct ConnectionHandler;
/// Receives a message (and its payload, valid until it returns) with the
/// owner's user data. Returning kInstallConnectionHandler with
/// `choice->function` set makes that function the connection's handler.
typedef int32_t (*MessageHandler)(CommChannelMessage* message, void* userData, ConnectionHandler* choice);
struct ConnectionHandler {
  MessageHandler function = nullptr;
};
constexpr int32_t kInstallConnectionHandler = 2;

/// Called with a reply (and the owner's user data) when one arrives for a
/// request sent with this callback.
typedef void (*ReplyCallback)(CommChannelMessage* reply, void* userData);

/// One connection of the channel.
struct Connection {
  Tessaril::Socket::Handle socket;  // the connection's socket
  char peer[52];                    // the peer's address text (at most 49 characters), or "<none>"
};
/// Asked about each new connection of a serving channel; -1 refuses it.
typedef int32_t (*AcceptCallback)(const Connection& connection, void* userData);

/// Reads whole blocks from a socket. Mode 1 waits at most the time-out for
/// data before each piece; mode 0 receives at once, retrying a receive that
/// would block three times. Once stopped, every read fails.
class SocketReader {
 public:
  /// Mode 1, 3000000 microseconds, not stopped.
  void Init();
  void Reset() { Init(); }
  void SetMode(int32_t mode) { mode_ = mode; }
  void SetTimeout(int64_t microseconds) { timeout_ = microseconds; }
  void Stop() { stopped_.store(true); }
  bool IsStopped() const { return stopped_.load(); }

  /// Exactly `count` bytes; false when the peer closed, an error came or the
  /// wait ran out.
  [[nodiscard]] bool Read(Tessaril::Socket::Handle socket, void* bytes, uint32_t count);
  /// A 32-bit length (host order) and that many bytes, which must fit the
  /// capacity; *length is the length read.
  [[nodiscard]] bool ReadFrame(Tessaril::Socket::Handle socket, void* buffer, uint32_t capacity,
                               uint32_t* length);
  /// Connects to the host's first IPv4 address, trying again every 500 ms
  /// until the time-out has passed (mode 1: non-blocking, waiting for each
  /// attempt). False when no socket was had.
  [[nodiscard]] bool Connect(const char* host, uint16_t port, int64_t timeoutMicroseconds, int32_t mode,
                             Tessaril::Socket::Handle* socket);

 private:
  int32_t mode_ = 1;
  int64_t timeout_ = 3000000;
  std::atomic<bool> stopped_{false};
};

class CCommChannel {
 public:
  enum : int32_t { kRoleServing = 0, kRoleConnecting = 1 };

  /// `slotCount` bounds the requests that may wait at once.
  explicit CCommChannel(int32_t role, uint32_t slotCount = kDefaultSlotCount);
  /// Stops, closes every connection and drops the notifiers.
  virtual ~CCommChannel();
  CCommChannel(const CCommChannel&) = delete;
  CCommChannel& operator=(const CCommChannel&) = delete;

  // Set up before Connect or Serve.
  void SetMessageHandler(MessageHandler handler, void* userData);
  /// Called when the handshake answer cannot be received.
  void SetReceiveFailureNotifier(GuardedCallback::Callback callback, void* userData);
  /// Called when a send fails.
  void SetSendFailureNotifier(GuardedCallback::Callback callback, void* userData);
  void SetAcceptCallback(AcceptCallback callback, void* userData);
  /// Connections a serving channel accepts before its accept loop ends.
  void SetConnectionLimit(uint32_t count);
  /// How long a request waits for its reply (milliseconds of the monotonic clock; 10000).
  void SetRequestTimeout(uint32_t milliseconds);
  /// How long Connect keeps trying (microseconds; 5000000, 0: one try).
  void SetConnectTimeout(int64_t microseconds);
  /// How long one read or one send may wait for the peer (microseconds; 3000000).
  void SetTransferTimeout(int64_t microseconds);

  /// Connecting role: connects to host:port, makes the handshake and starts
  /// the thread "KXcc Read Thread", whose record (one reference, to Release)
  /// goes to *thread when it is not null. 0, or -1 with the last error.
  int32_t Connect(uint16_t port, const char* host, Tessaril::Thread::ThreadRecord** thread);
  /// Serving role: listens on 127.0.0.1:port (0: any free port, see GetPort)
  /// and starts the accept loop's thread; *thread as for Connect.
  int32_t Serve(uint16_t port, Tessaril::Thread::ThreadRecord** thread);
  uint16_t GetPort() const { return port_; }

  /// Sends a message (and its payload) on the socket (kInvalid: the
  /// connected socket, connecting role only). With a reply callback or a
  /// reply buffer it is a request: it takes a request slot, whose number is
  /// its sequence number. With a reply buffer the call waits for the reply
  /// (or the time-out, or the loss of the connection, or Stop). Sends are
  /// serialised; one waits at most the transfer time-out for the peer, and a
  /// send that fails ends the connection, whose stream it may have cut
  /// mid-frame. 0, or -1 with the last error.
  int32_t Send(CommChannelMessage* message, ReplyCallback callback, CommChannelReply* reply,
               Tessaril::Socket::Handle socket = Tessaril::Socket::kInvalid);
  /// Connecting role: a connection is up. Serving role: the socket is one of
  /// the channel's connections.
  bool IsConnected(Tessaril::Socket::Handle socket);
  /// Ends every loop and waits until every channel thread has returned.
  void Stop();

  int32_t GetLastError() const { return lastError_.load(); }
  /// Channel threads inside their loops.
  int32_t GetRunningThreadCount() const { return runningThreads_.load(); }
  /// Requests waiting for a reply.
  uint32_t GetSlotsInUse();

 private:
  struct Slot;
  struct ThreadStart;

  static int32_t AcceptLoop(void* start);
  static int32_t ReadThread(void* start);
  void ReadConnection(Tessaril::Socket::Handle socket, const char* peer);
  void Dispatch(CommChannelMessage* message, ConnectionHandler* own);
  bool StartThread(Tessaril::Thread::ThreadFunction body, Tessaril::Socket::Handle socket, const char* peer,
                   const char* name, Tessaril::Thread::ThreadRecord** thread);
  void AddConnection(Tessaril::Socket::Handle socket, const char* peer);
  bool RemoveConnection(Tessaril::Socket::Handle socket);
  /// The reading thread's connection has not been given up.
  bool IsLive(Tessaril::Socket::Handle socket);
  void CloseAllConnections();
  bool MatchReply(CommChannelMessage* message, Tessaril::Util::Buffer<0, uint8_t>* payload);
  uint32_t ExpireRequestSlots(uint64_t now);
  uint32_t ReserveRequestSlot(ReplyCallback callback, CommChannelReply* reply, Tessaril::Socket::Handle socket,
                              Tessaril::Lock::Event* wake);
  uint32_t FindFreeRequestSlot();
  void FreeSlot(Slot* slot);
  uint32_t AssignSequence();
  int32_t CheckReply(uint32_t index);
  int32_t Fail(int32_t error);

  Tessaril::Lock::OwnedMutex lock_;  // guards everything below but the atomics and the notifiers
  const int32_t role_;
  std::vector<Tessaril::Thread::ThreadRecord*, Tessaril::Memory::AllocSTL<Tessaril::Thread::ThreadRecord*>>
      threads_;  // one reference to every thread the channel started
  std::vector<Connection, Tessaril::Memory::AllocSTL<Connection>> connections_;
  Tessaril::Util::Buffer<0, Slot> slots_;  // the request slots; slot i has the number i + 1
  uint32_t slotCount_;
  uint32_t slotHint_ = 0;     // where the next free-slot search starts
  uint32_t slotsInUse_ = 0;
  uint32_t lastSequence_;     // the last plain sequence number; above the slot numbers
  uint32_t requestTimeout_ = 10000;
  int64_t connectTimeout_ = 5000000;
  int64_t sendTimeout_ = 3000000;
  int32_t connectMode_ = 1;
  SocketReader reader_;
  GuardedCallback receiveFailure_;
  GuardedCallback sendFailure_;
  MessageHandler handler_ = nullptr;
  void* userData_ = nullptr;
  AcceptCallback acceptCallback_ = nullptr;
  void* acceptUserData_ = nullptr;
  uint32_t connectionsToAccept_ = kNoConnectionLimit;
  uint32_t relistenCount_ = 0;
  uint16_t port_ = 0;
  char host_[100] = {};
  Tessaril::Socket::Handle connectedSocket_ = Tessaril::Socket::kInvalid;
  Tessaril::Socket::Handle listenSocket_ = Tessaril::Socket::kInvalid;
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> lastError_{0};
  std::atomic<int32_t> runningThreads_{0};
};

}  // namespace CommChannel
