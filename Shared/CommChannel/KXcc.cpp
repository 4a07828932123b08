// The local message channel: messages and their wire form, the connecting
// and serving roles, the reading threads and the request slots.
//
// Request slots: a request takes a free slot, whose number (1 to the slot
// count) is its sequence number; plain messages get numbers above the slot
// count, so they never name a slot. A reply counts when it carries the number
// of a waiting slot and arrives on the connection the request went out on.
// A request whose caller waits (a reply buffer) keeps its slot until that
// caller has seen the outcome: an expiry found by another sender only marks
// it, so a slot is never handed to a new request while its old caller still
// looks at it.
#include "CommChannel/KXcc.h"

#include <cstring>

#include "KXccSocket.h"
#include "Tessaril/Memory.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/ByteOrder.h"
#include "Tessaril/Time.h"

using Tessaril::Socket::Handle;
namespace Socket = Tessaril::Socket;
namespace Lock = Tessaril::Lock;
namespace Thread = Tessaril::Thread;

// ---------------------------------------------------------------------------
// CommChannelMessage

void CommChannelMessage::Clear() {
  byteOrder = 0;
  flags = 0;
  code = 0;
  socket = Socket::kInvalid;
  payloadLength = 0;
  payload = nullptr;
}

// Prepares an answer. A request with sequence 7 and kExpectsReply gives sequence 7 and kIsReply,
// and Send then leaves that number alone. A request that expects no reply also hands over its
// number, but without the flag Send replaces it with a plain one.
void CommChannelMessage::Reset(const CommChannelMessage* request) {
  *this = CommChannelMessage();
  if (!request) return;
  sequence = request->sequence;
  if (request->flags & kExpectsReply) flags |= kIsReply;
}

// `wire` must have room for 52 bytes. The places of the socket and the payload pointer stay zero,
// so nothing of this process's handles or addresses goes out.
void CommChannelMessage::Encode(uint8_t* wire) const {
  // Host order, as the channel always sent it; the byte-order byte says which.
  std::memset(wire, 0, kWireSize);
  wire[0] = byteOrder;
  wire[1] = flags;
  std::memcpy(wire + 4, &code, 2);
  std::memcpy(wire + 8, params, sizeof params);
  std::memcpy(wire + 36, &sequence, 4);
  std::memcpy(wire + 44, &payloadLength, 4);
}

void CommChannelMessage::Decode(const uint8_t* wire, uint32_t length) {
  // The zeroed copy lets a short message decode like a full one: with 40 bytes the parameters and
  // the sequence number arrive and the payload length reads as 0. Bytes are taken over without
  // swapping; byteOrder tells how the sender laid them out.
  uint8_t full[kWireSize] = {};
  std::memcpy(full, wire, length < kWireSize ? length : kWireSize);
  *this = CommChannelMessage();
  byteOrder = full[0];
  flags = full[1];
  std::memcpy(&code, full + 4, 2);
  std::memcpy(params, full + 8, sizeof params);
  std::memcpy(&sequence, full + 36, 4);
  std::memcpy(&payloadLength, full + 44, 4);
}

namespace CommChannel {

namespace {

constexpr uint8_t kHostByteOrder = Tessaril::Sys::kLittleEndian ? 0 : 1;
constexpr uint32_t kLastPlainSequence = 0x7FFFFFFF;  // numbers stay positive for peers that read them signed

// Slot states while its sequence number is set.
enum : uint8_t { kSlotWaiting = 0, kSlotAnswered = 1, kSlotExpired = 2 };

void CloseConnectionSocket(Handle* socket) {
  // Close switches back to blocking first and keeps the error number.
  Socket::Close(socket, false);
}

}  // namespace

// One request in flight. `sequence` is either 0 or the slot's index plus 1, and slotsInUse_ counts
// the slots where it is not 0. Slots are read and changed under lock_.
struct CCommChannel::Slot {
  ReplyCallback callback;     // called with the reply; may be null
  CommChannelReply* reply;    // the waiting caller's buffer; null when nobody waits
  uint32_t sequence;          // 0: free
  Handle socket;              // the connection the request went out on
  uint64_t stamp;             // monotonic milliseconds when it was sent
  uint32_t timeout;           // milliseconds it may wait
  Lock::Event* wake;          // the waiting caller's event, signalled at an outcome
  uint8_t state;              // kSlotWaiting, kSlotAnswered, kSlotExpired
};

// What a new thread needs to begin. It lives in its own heap block, since the caller of
// StartThread may return before the thread reads it.
struct CCommChannel::ThreadStart {
  Handle socket;
  char peer[52];
  CCommChannel* channel;
};

CCommChannel::CCommChannel(int32_t role, uint32_t slotCount)
    : role_(role), slotCount_(slotCount), lastSequence_(slotCount + 1) {
  reader_.Init();
  // Without memory for the table no request can be made; plain sends still can.
  if (!slots_.Resize(slotCount_)) slotCount_ = 0;
  for (uint32_t i = 0; i < slotCount_; ++i) slots_[i] = Slot{nullptr, nullptr, 0, Socket::kInvalid, 0, 0, nullptr, 0};
}

CCommChannel::~CCommChannel() {
  // The threads must be gone before the sockets are closed, as Stop merely shuts the connections
  // down and leaves their handles open.
  Stop();
  CloseAllConnections();
  receiveFailure_.Cancel();
  sendFailure_.Cancel();
  receiveFailure_.Clear();
  sendFailure_.Clear();
}

void CCommChannel::SetMessageHandler(MessageHandler handler, void* userData) {
  Lock::ScopedMutex hold(lock_.Get());
  handler_ = handler;
  userData_ = userData;
}
void CCommChannel::SetReceiveFailureNotifier(GuardedCallback::Callback callback, void* userData) {
  receiveFailure_.Set(callback, userData);
}
void CCommChannel::SetSendFailureNotifier(GuardedCallback::Callback callback, void* userData) {
  sendFailure_.Set(callback, userData);
}
void CCommChannel::SetAcceptCallback(AcceptCallback callback, void* userData) {
  Lock::ScopedMutex hold(lock_.Get());
  acceptCallback_ = callback;
  acceptUserData_ = userData;
}
// Written without the lock and counted down by the accept loop, so it has to be set before Serve.
void CCommChannel::SetConnectionLimit(uint32_t count) { connectionsToAccept_ = count; }
void CCommChannel::SetRequestTimeout(uint32_t milliseconds) { requestTimeout_ = milliseconds; }
void CCommChannel::SetConnectTimeout(int64_t microseconds) { connectTimeout_ = microseconds; }
void CCommChannel::SetTransferTimeout(int64_t microseconds) {
  // Sends do not pass through reader_, so the same limit is kept a second time for SendFrame.
  reader_.SetTimeout(microseconds);
  sendTimeout_ = microseconds;
}

int32_t CCommChannel::Fail(int32_t error) {
  lastError_.store(error);
  return -1;
}

// ---------------------------------------------------------------------------
// Connecting and serving

int32_t CCommChannel::Connect(uint16_t port, const char* host, Thread::ThreadRecord** thread) {
  if (thread) *thread = nullptr;
  if (!host) return Fail(kErrorNoHost);
  if (!handler_) return Fail(kErrorNoHandler);
  Tessaril::String::Copy(host_, host, sizeof host_);
  port_ = port;

  Handle socket = Socket::kInvalid;
  // The thread-start failure further down also reports kErrorConnect; errors in the handshake have
  // codes of their own.
  if (!reader_.Connect(host_, port, connectTimeout_, connectMode_, &socket)) return Fail(kErrorConnect);

  CommChannelMessage hello;
  hello.code = kCodeHandshake;
  hello.byteOrder = kHostByteOrder;
  uint8_t wire[CommChannelMessage::kWireSize];
  hello.Encode(wire);
  if (!SendFrame(socket, wire, sizeof wire, sendTimeout_)) {
    CloseConnectionSocket(&socket);
    // The error is stored before the notifier runs, so the notifier can already read it with
    // GetLastError.
    Fail(kErrorSend);
    sendFailure_.Invoke();
    return -1;
  }
  uint32_t length = 0;
  CommChannelMessage answer;
  const bool received = reader_.ReadFrame(socket, wire, sizeof wire, &length);
  if (received) answer.Decode(wire, length);
  // The serving side sends the handshake back with its code changed to 0; another code counts as a
  // failed handshake.
  if (!received || answer.code != 0) {
    CloseConnectionSocket(&socket);
    Fail(kErrorReceive);
    receiveFailure_.Invoke();
    return -1;
  }

  // Set before the thread starts, so that a connection it loses at once
  // stays lost.
  {
    Lock::ScopedMutex hold(lock_.Get());
    // On a second Connect this replaces the earlier socket. The earlier reading thread then finds
    // IsLive false and closes its own connection.
    connectedSocket_ = socket;
  }
  if (!StartThread(&CCommChannel::ReadThread, socket, nullptr, "KXcc Read Thread", thread)) {
    Lock::ScopedMutex hold(lock_.Get());
    connectedSocket_ = Socket::kInvalid;
    CloseConnectionSocket(&socket);
    return Fail(kErrorConnect);
  }
  return 0;
}

int32_t CCommChannel::Serve(uint16_t port, Thread::ThreadRecord** thread) {
  if (thread) *thread = nullptr;
  Handle listening = Socket::kInvalid;
  if (!ListenOnPort(port, &listening)) return Fail(kErrorConnect);
  Socket::Address local;
  // The real port is needed later as well: Stop connects to it to wake the accept loop, and the
  // loop listens on it again after a failed accept. With port 0 neither could find the socket.
  port_ = Socket::GetLocalAddress(listening, &local) ? local.port : port;
  {
    Lock::ScopedMutex hold(lock_.Get());
    listenSocket_ = listening;
  }
  if (!StartThread(&CCommChannel::AcceptLoop, listening, nullptr, "KXcc Accept Thread", thread)) {
    Lock::ScopedMutex hold(lock_.Get());
    Socket::Close(&listenSocket_, false);
    return Fail(kErrorConnect);
  }
  return 0;
}

// Starts a channel thread and records it in threads_, where Stop finds it. On success the thread
// owns the start block and frees it; on false the block is already freed here and the socket is
// still the caller's to close.
bool CCommChannel::StartThread(Thread::ThreadFunction body, Handle socket, const char* peer, const char* name,
                               Thread::ThreadRecord** thread) {
  void* block = nullptr;
  if (!Tessaril::Memory::AllocateTagged(&block, sizeof(ThreadStart), 0, __FILE__, __LINE__, "KXcc")) return false;
  ThreadStart* start = new (block) ThreadStart{socket, {}, this};
  Tessaril::String::Copy(start->peer, peer ? peer : "", 50);

  Lock::ScopedMutex hold(lock_.Get());
  // Threads that have ended are joined and dropped here, so that a
  // long-serving channel keeps only the live ones.
  for (size_t i = 0; i < threads_.size();) {
    // A thread calling this from a channel loop still counts as running, so it never joins itself.
    // Joining under the lock does not hold others up, because the thread has already ended.
    if (Thread::IsRunning(threads_[i])) {
      ++i;
      continue;
    }
    Thread::Join(threads_[i]);
    Thread::Release(threads_[i]);
    threads_.erase(threads_.begin() + ptrdiff_t(i));
  }
  Thread::ThreadRecord* record = nullptr;
  if (!Thread::Create(body, start, &record, name, 0, 0)) {
    Tessaril::Memory::FreeTagged(block, 0, __FILE__, __LINE__, "KXcc");
    return false;
  }
  // The first reference belongs to threads_. The caller gets a further one, so its Release does
  // not take the record away from Stop.
  threads_.push_back(record);
  if (thread) *thread = Thread::AddReference(record);
  return true;
}

// Accepts one connection at a time: it makes the handshake, asks the accept callback and hands the
// socket to a reading thread. A peer that fails one of the first two steps is closed and the loop
// goes on.
int32_t CCommChannel::AcceptLoop(void* argument) {
  // Copied and freed at once, so that no later exit has to think of the block.
  ThreadStart start = *static_cast<ThreadStart*>(argument);
  Tessaril::Memory::FreeTagged(argument, 0, __FILE__, __LINE__, "KXcc");
  CCommChannel* channel = start.channel;
  channel->runningThreads_.fetch_add(1);
  Handle listening = start.socket;

  for (;;) {
    bool ready = false;
    if (listening == Socket::kInvalid)
      Thread::Sleep(500);
    else
      ready = WaitReadable(listening, kLoopWaitMicroseconds);
    if (channel->stop_.load()) break;
    // Nothing came within the wait; the round served to look at stop_.
    if (!ready) continue;

    Handle socket = Socket::kInvalid;
    char peer[52] = {};
    if (!AcceptConnection(listening, &socket, peer)) {
      {
        // Stop looks at listenSocket_ from another thread, so it is changed under the lock. The
        // pauses and the new listen run without it, so that senders are not held up meanwhile.
        Lock::ScopedMutex hold(channel->lock_.Get());
        Socket::Close(&channel->listenSocket_, true);
      }
      Thread::Sleep(1000);
      ++channel->relistenCount_;
      if (!ListenOnPort(channel->port_, &listening)) {
        channel->Fail(kErrorConnect);
        break;
      }
      Lock::ScopedMutex hold(channel->lock_.Get());
      channel->listenSocket_ = listening;
      continue;
    }

    uint8_t wire[CommChannelMessage::kWireSize];
    uint32_t length = 0;
    CommChannelMessage hello;
    // The handshake runs on this thread, before the connection is listed. The reader's time-out
    // bounds the wait for each piece of it.
    bool shook = channel->reader_.ReadFrame(socket, wire, sizeof wire, &length);
    if (shook) hello.Decode(wire, length);
    if (shook && hello.code == kCodeHandshake) {
      hello.code = 0;
      hello.Encode(wire);
      shook = SendFrame(socket, wire, sizeof wire, channel->sendTimeout_);
    } else {
      shook = false;
    }
    if (!shook) {
      CloseConnectionSocket(&socket);
      continue;
    }

    Connection connection{socket, {}};
    Tessaril::String::Copy(connection.peer, peer, 50);
    AcceptCallback callback;
    void* userData;
    {
      Lock::ScopedMutex hold(channel->lock_.Get());
      callback = channel->acceptCallback_;
      userData = channel->acceptUserData_;
    }
    // The handshake is already answered here, so a refused peer sees its connection close rather
    // than its handshake fail. The lock is not held, so the callback may use the channel.
    if (callback && callback(connection, userData) == -1) {
      CloseConnectionSocket(&socket);
      continue;
    }
    // From here the reading thread owns the socket. If it cannot be started, accepting ends, while
    // connections already being read go on.
    if (!channel->StartThread(&CCommChannel::ReadThread, socket, peer, "KXcc Read Connected Thread", nullptr)) {
      CloseConnectionSocket(&socket);
      break;
    }
    if (channel->stop_.load()) break;
    // Only connections that got a reading thread count; failed handshakes and refusals do not.
    // With a limit of 2 the loop ends after the second one and closes the listening socket.
    if (channel->connectionsToAccept_ != kNoConnectionLimit && --channel->connectionsToAccept_ == 0) break;
  }

  {
    Lock::ScopedMutex hold(channel->lock_.Get());
    Socket::Close(&channel->listenSocket_, false);
  }
  channel->runningThreads_.fetch_sub(1);
  return 0;
}

// ---------------------------------------------------------------------------
// Reading

int32_t CCommChannel::ReadThread(void* argument) {
  ThreadStart start = *static_cast<ThreadStart*>(argument);
  Tessaril::Memory::FreeTagged(argument, 0, __FILE__, __LINE__, "KXcc");
  start.channel->ReadConnection(start.socket, start.peer[0] ? start.peer : nullptr);
  return 0;
}

// Body of a reading thread, in both roles. It takes messages one by one, so messages of one
// connection reach their handler in order. It leaves the loop with error 0 on Stop, or with an
// error when the connection is to be given up.
void CCommChannel::ReadConnection(Handle socket, const char* peer) {
  runningThreads_.fetch_add(1);
  // Has to come before the loop: in the serving role IsLive looks in this list and would otherwise
  // end the connection in the first round.
  AddConnection(socket, peer ? peer : "<none>");
  ConnectionHandler own;
  int32_t error = 0;

  while (!stop_.load()) {
    // A send that failed has given the connection up.
    if (!IsLive(socket)) {
      error = kErrorSend;
      break;
    }
    // Waiting here, outside the reader, lets a connection stay idle for any time. The reader's
    // time-out starts to matter once data is there, so it limits a frame that has begun and not
    // the silence between messages.
    if (!WaitReadable(socket, kLoopWaitMicroseconds)) continue;
    uint8_t wire[CommChannelMessage::kWireSize];
    uint32_t length = 0;
    if (!reader_.ReadFrame(socket, wire, sizeof wire, &length)) {
      error = kErrorReceive;
      break;
    }
    CommChannelMessage message;
    message.Decode(wire, length);
    message.socket = socket;

    Tessaril::Util::Buffer<0, uint8_t> payload;
    if (message.payloadLength != 0) {
      // Checked before memory is taken for it: 1048576 bytes pass, 1048577 end the connection. It
      // cannot simply go on with the next message, because the payload still lies unread in the
      // stream.
      if (message.payloadLength > kMaxPayloadLength) {
        error = kErrorReceive;
        break;
      }
      if (!payload.Resize(message.payloadLength)) {
        error = kErrorNoMemory;
        break;
      }
      uint32_t received = 0;
      // The payload is a frame with its own length, which may be smaller than announced but not
      // larger. If the message says 100 and the frame holds 80, the handler sees 80.
      if (!reader_.ReadFrame(socket, payload.Data(), payload.Count(), &received)) {
        error = kErrorReceive;
        break;
      }
      message.payloadLength = received;
      // Points into this round's buffer, which is gone after the handler returns.
      message.payload = payload.Data();
    }
    if (MatchReply(&message, &payload)) continue;
    Dispatch(&message, &own);
  }

  // On Stop this is skipped: no closing message is delivered, and connections still listed are
  // closed later by CloseAllConnections.
  if (error != 0 && !stop_.load()) {
    lastError_.store(error);
    (void)RemoveConnection(socket);
    // The socket is closed after this call, so its handle value cannot pass to a new connection
    // while the handler still uses it to find its own data. Owners without a connection handler
    // get no such message.
    if (own.function) {
      CommChannelMessage closed;
      closed.code = kCodeConnectionClosed;
      closed.socket = socket;
      ConnectionHandler ignored;
      own.function(&closed, userData_, &ignored);
    }
    Lock::ScopedMutex hold(lock_.Get());
    // The comparison protects a newer connection: if Connect has stored another socket meanwhile,
    // that one stays.
    if (role_ == kRoleConnecting && connectedSocket_ == socket) connectedSocket_ = Socket::kInvalid;
    CloseConnectionSocket(&socket);
  }
  runningThreads_.fetch_sub(1);
}

// The connection's own handler goes before the channel's, and both get the owner's user data. With
// neither set the message is dropped.
void CCommChannel::Dispatch(CommChannelMessage* message, ConnectionHandler* own) {
  MessageHandler handler = own->function;
  void* userData;
  {
    Lock::ScopedMutex hold(lock_.Get());
    if (!handler) handler = handler_;
    userData = userData_;
  }
  if (!handler) return;
  // Starts empty for each message, so a handler that returns kInstallConnectionHandler without
  // naming a function leaves the present one in place. `own` belongs to the reading thread and
  // needs no lock.
  ConnectionHandler choice;
  if (handler(message, userData, &choice) == kInstallConnectionHandler && choice.function)
    own->function = choice.function;
}

void CCommChannel::AddConnection(Handle socket, const char* peer) {
  Lock::ScopedMutex hold(lock_.Get());
  // A socket is listed once at most. RemoveConnection erases just the first match, so a second
  // entry would keep a lost connection looking alive.
  for (Connection& entry : connections_) {
    if (entry.socket != socket) continue;
    Tessaril::String::Copy(entry.peer, peer, 50);
    return;
  }
  Connection entry{socket, {}};
  Tessaril::String::Copy(entry.peer, peer, 50);
  connections_.push_back(entry);
}

bool CCommChannel::RemoveConnection(Handle socket) {
  Lock::ScopedMutex hold(lock_.Get());
  for (size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i].socket != socket) continue;
    connections_.erase(connections_.begin() + ptrdiff_t(i));
    return true;
  }
  return false;
}

// Needs the reading threads to have ended, since they use these handles without the lock.
void CCommChannel::CloseAllConnections() {
  Lock::ScopedMutex hold(lock_.Get());
  for (Connection& entry : connections_) CloseConnectionSocket(&entry.socket);
  connections_.clear();
  connectedSocket_ = Socket::kInvalid;
}

bool CCommChannel::IsLive(Handle socket) {
  Lock::ScopedMutex hold(lock_.Get());
  if (role_ == kRoleConnecting) return connectedSocket_ == socket;
  for (const Connection& entry : connections_)
    if (entry.socket == socket) return true;
  return false;
}

bool CCommChannel::IsConnected(Handle socket) {
  Lock::ScopedMutex hold(lock_.Get());
  if (role_ == kRoleConnecting) return connectedSocket_ != Socket::kInvalid;
  // Takes lock_ a second time on the same thread, as CheckReply does through IsConnected, so the
  // mutex has to allow re-entry.
  return IsLive(socket);
}

void CCommChannel::Stop() {
  // Must be set before the sockets are shut down. A reading thread woken by the shutdown would
  // otherwise take it for a lost connection, set the last error and call the connection's handler.
  // Nothing sets the flag back, so a stopped channel cannot be started again.
  stop_.store(true);
  reader_.Stop();
  {
    // Wakes the reading threads at once instead of at their next look, and
    // the accept loop with a connection of its own, which it drops unread.
    Lock::ScopedMutex hold(lock_.Get());
    for (const Connection& entry : connections_) Socket::Shutdown(entry.socket);
    if (listenSocket_ != Socket::kInvalid) {
      Handle wake = Socket::kInvalid;
      (void)Socket::ConnectTo(Socket::Address{Socket::kLoopback, port_}, &wake, false);
      Socket::Close(&wake, false);
    }
  }
  const Thread::ThreadRecord* self = Thread::GetCurrent();
  // Repeated because the accept loop may still start a reading thread while this waits for it; the
  // next round finds that record. The list is swapped out under the lock but joined without it, as
  // the ending threads need the lock themselves.
  for (;;) {
    decltype(threads_) ending;
    {
      Lock::ScopedMutex hold(lock_.Get());
      ending.swap(threads_);
    }
    if (ending.empty()) break;
    for (Thread::ThreadRecord* record : ending) {
      // A thread waiting for its own end would never return.
      if (record != self) Thread::Join(record);
      Thread::Release(record);
    }
  }
  Lock::ScopedMutex hold(lock_.Get());
  connectedSocket_ = Socket::kInvalid;
}

// ---------------------------------------------------------------------------
// Sending and request slots

int32_t CCommChannel::Send(CommChannelMessage* message, ReplyCallback callback, CommChannelReply* reply,
                           Handle socket) {
  Lock::Event wake;
  uint32_t slot = 0;
  bool sent;
  {
    // Held until both frames are out, so that no other sender's bytes come between a message and
    // its payload. The price is that other senders and the request bookkeeping wait as long as
    // this send does.
    Lock::ScopedMutex hold(lock_.Get());
    (void)ExpireRequestSlots(Tessaril::Time::GetTickMilliseconds());
    if (socket == Socket::kInvalid) {
      if (role_ == kRoleServing) return Fail(kErrorNoSocket);
      socket = connectedSocket_;
    }
    if (message->payloadLength > kMaxPayloadLength || (message->payloadLength && !message->payload))
      return Fail(kErrorSend);
    message->byteOrder = kHostByteOrder;
    if (reply || callback) {
      if (reply) {
        reply->message = CommChannelMessage();
        (void)reply->payload.Resize(0);
        Lock::EventCreate(&wake);
      }
      // Reserved before sending, because the number goes into the message and the answer can
      // arrive as soon as the bytes are out.
      slot = ReserveRequestSlot(callback, reply, socket, reply ? &wake : nullptr);
      if (slot == 0) {
        if (reply) Lock::EventClose(&wake);
        return Fail(kErrorNoSlot);
      }
      message->flags |= CommChannelMessage::kExpectsReply;
      message->sequence = slot;
    } else if (!(message->flags & CommChannelMessage::kIsReply)) {
      // A reply skips this and keeps the number Reset gave it, by which the other side finds its
      // request. The number, the flag and the byte order are written into the caller's message and
      // remain there.
      message->sequence = AssignSequence();
    }

    uint8_t wire[CommChannelMessage::kWireSize];
    message->Encode(wire);
    // The payload follows as a second frame, which ReadConnection fetches with its second
    // ReadFrame. An unconnected channel has kInvalid here and takes the path of a failed send.
    sent = socket != Socket::kInvalid && SendFrame(socket, wire, sizeof wire, sendTimeout_) &&
           (message->payloadLength == 0 ||
            SendFrame(socket, message->payload, message->payloadLength, sendTimeout_));
    if (!sent) {
      // No CheckReply will follow for this request, so its slot is given back here.
      if (slot) FreeSlot(&slots_[slot - 1]);
      // A frame cut short leaves the stream unreadable: the connection is
      // given up at once, and its reading thread closes it.
      Socket::Shutdown(socket);
      (void)RemoveConnection(socket);
      if (role_ == kRoleConnecting && connectedSocket_ == socket) connectedSocket_ = Socket::kInvalid;
    }
  }
  // Outside the lock, so that the notifier does not hold up other threads.
  if (!sent) {
    if (reply) Lock::EventClose(&wake);
    Fail(kErrorSend);
    sendFailure_.Invoke();
    return -1;
  }
  // A request with just a callback ends here. Its callback runs on the reading thread when the
  // answer comes; if it expires instead, the slot is freed without a call.
  if (!reply) return 0;

  // Must not be reached from a handler of the same connection: the thread that would read the
  // reply is then the one waiting, and the request ends by time-out. An answer signals the event
  // at once, but Stop and a lost connection do not, so they are noticed within about 500 ms by the
  // next check.
  int32_t outcome;
  while ((outcome = CheckReply(slot)) == 0) (void)Lock::EventWait(&wake, 500);
  Lock::EventClose(&wake);
  return outcome == -2 ? 0 : Fail(kErrorNoReply);
}

// Looks once at a waiting caller's request: 0 while it is open, -2 when answered, -1 when lost.
// Both outcomes free the slot, so it must not be called again for that number.
int32_t CCommChannel::CheckReply(uint32_t index) {
  Lock::ScopedMutex hold(lock_.Get());
  Slot& slot = slots_[index - 1];
  // Asked first, so an answer that has arrived counts even if the time has run out or the
  // connection has gone since.
  if (slot.state == kSlotAnswered) {
    FreeSlot(&slot);
    return -2;
  }
  const uint64_t now = Tessaril::Time::GetTickMilliseconds();
  if (slot.state == kSlotExpired || now - slot.stamp > slot.timeout || stop_.load() || !IsConnected(slot.socket)) {
    FreeSlot(&slot);
    return -1;
  }
  return 0;
}

// Returns true when the message was taken as a reply, and the payload may then have been moved
// away. On false, for instance when the answer comes after its slot expired, the caller passes the
// message to the handler.
bool CCommChannel::MatchReply(CommChannelMessage* message, Tessaril::Util::Buffer<0, uint8_t>* payload) {
  const uint32_t number = message->sequence;
  // The number comes from the peer, so it is checked before it becomes an index. With no slot
  // table slotCount_ is 0 and this refuses all numbers.
  if (number == 0 || number > slotCount_) return false;
  ReplyCallback callback;
  void* userData;
  {
    Lock::ScopedMutex hold(lock_.Get());
    Slot& slot = slots_[number - 1];
    // Only the connection the request went out on may answer it.
    if (slot.sequence != number || slot.state != kSlotWaiting || slot.socket != message->socket) return false;
    // Copied out because FreeSlot wipes the slot before the callback is called.
    callback = slot.callback;
    userData = userData_;
    if (slot.reply) {
      CommChannelReply* reply = slot.reply;
      reply->message = *message;
      reply->payload = std::move(*payload);
      // The buffer has changed owner, so the pointer is taken anew from the reply's buffer instead
      // of the reading thread's.
      reply->message.payload = reply->message.payloadLength ? reply->payload.Data() : nullptr;
      message = &reply->message;
      slot.state = kSlotAnswered;  // its caller frees it
      // Signalled under the lock: the waiting caller closes its event after CheckReply, which
      // needs this lock, so the event still exists here.
      Lock::EventSignal(slot.wake);
    } else {
      // Freed before the callback runs, so that the callback can send the next request even when
      // this was the last free slot.
      FreeSlot(&slot);
    }
  }
  if (callback) callback(message, userData);
  return true;
}

// Returns how many slots became free. Slots merely marked as expired are not counted, since their
// callers still hold them. `now` must be read under the lock: a stamp later than `now` would make
// the unsigned difference huge and expire a fresh request.
uint32_t CCommChannel::ExpireRequestSlots(uint64_t now) {
  uint32_t freed = 0;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < slotCount_ && seen < slotsInUse_; ++i) {
    Slot& slot = slots_[i];
    if (slot.sequence == 0) continue;
    ++seen;
    // With a time-out of 10000 a request still waits at 10000 ms and expires at 10001.
    if (slot.state != kSlotWaiting || now - slot.stamp <= slot.timeout) continue;
    if (slot.reply) {
      // Its caller frees it once it has seen the expiry.
      slot.state = kSlotExpired;
      Lock::EventSignal(slot.wake);
    } else {
      FreeSlot(&slot);
      ++freed;
    }
  }
  return freed;
}

uint32_t CCommChannel::ReserveRequestSlot(ReplyCallback callback, CommChannelReply* reply, Handle socket,
                                          Lock::Event* wake) {
  const uint32_t number = FindFreeRequestSlot();
  if (number == 0) return 0;
  // The clock starts before the bytes go out, so a slow send uses up part of the time-out. The
  // time-out is copied, so a later SetRequestTimeout affects new requests only.
  slots_[number - 1] = Slot{callback, reply, number, socket, Tessaril::Time::GetTickMilliseconds(),
                            requestTimeout_, wake, kSlotWaiting};
  ++slotsInUse_;
  return number;
}

// Returns a number from 1 to slotCount_, or 0 when none can be had. Without a slot table the first
// test already fails, so the division by slotCount_ is never reached.
uint32_t CCommChannel::FindFreeRequestSlot() {
  for (;;) {
    if (slotsInUse_ < slotCount_) {
      for (uint32_t k = 0; k < slotCount_; ++k) {
        // The search goes round the table: with 4 slots and a hint of 4 it starts at index 0.
        // Numbers just freed are thus reused late, which keeps a delayed reply from meeting a new
        // request with the same number.
        const uint32_t i = (slotHint_ + k) % slotCount_;
        if (slots_[i].sequence != 0) continue;
        slotHint_ = i + 1;  // the next search starts behind it
        return i + 1;
      }
    }
    // Searches again only if slots were freed, so the loop ends when the table is truly full.
    if (ExpireRequestSlots(Tessaril::Time::GetTickMilliseconds()) == 0) return 0;
  }
}

void CCommChannel::FreeSlot(Slot* slot) {
  // A second call on a free slot must do nothing, or slotsInUse_ would be counted down twice.
  if (slot->sequence == 0) return;
  *slot = Slot{nullptr, nullptr, 0, Socket::kInvalid, 0, 0, nullptr, 0};
  --slotsInUse_;
}

uint32_t CCommChannel::AssignSequence() {
  uint32_t next = lastSequence_ + 1;
  // After 0x7FFFFFFF the numbers start again just above the slots: with 50000 slots at 50001.
  if (next > kLastPlainSequence || next <= slotCount_) next = slotCount_ + 1;
  lastSequence_ = next;
  return next;
}

uint32_t CCommChannel::GetSlotsInUse() {
  Lock::ScopedMutex hold(lock_.Get());
  return slotsInUse_;
}

}  // namespace CommChannel
