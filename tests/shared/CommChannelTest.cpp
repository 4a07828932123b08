// The local message channel over loopback: our serving channel against our
// connecting channel, and against raw peers that send what a hostile or
// broken peer would (forged frames, replies on the wrong connection, late
// replies). Every race is arranged by the order of the peers' steps.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CommChannel/KXcc.h"
#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Time.h"
#include "WaitUntil.h"

namespace {

using CommChannel::CCommChannel;
using CommChannel::ConnectionHandler;
using Tessaril::Socket::Handle;
namespace Socket = Tessaril::Socket;
using TestSupport::WaitUntil;

// Widened to 64 bits before the multiplication, so the product cannot overflow a 32-bit int. It
// bounds each Select below, so a silent peer fails a test instead of hanging it.
constexpr int64_t kPatienceUs = int64_t(TestSupport::kPatienceMs) * 1000;

// What a handler saw of one message.
struct Seen {
  uint16_t code;
  uint8_t flags;
  uint32_t params[7];
  uint32_t sequence;
  Handle socket;
  // A copy of the bytes, so a test can still compare them after the handler has returned.
  std::string payload;
};

// Collects the messages a channel hands to its handler.
struct Inbox {
  // Guards messages, which channel threads fill while the test thread reads. The count is a
  // separate atomic, so WaitFor can poll it without taking the lock.
  std::mutex mutex;
  std::vector<Seen> messages;
  std::atomic<int> count{0};
  // Must be set before the first request arrives, because CollectAndAnswer sends through it
  // without a check.
  CCommChannel* channel = nullptr;  // for handlers that answer

  // Copies the message before taking the lock and raises the count last: whoever sees a count of n
  // finds at least n messages in the list.
  void Add(const CommChannelMessage& m) {
    Seen seen{m.code, m.flags, {}, m.sequence, m.socket,
              std::string(reinterpret_cast<const char*>(m.payload), m.payload ? m.payloadLength : 0)};
    std::memcpy(seen.params, m.params, sizeof seen.params);
    std::lock_guard<std::mutex> hold(mutex);
    messages.push_back(seen);
    count.fetch_add(1);
  }
  // Returns a copy, since another thread's Add may move the vector's storage once the lock is
  // released. An index not yet filled throws, so call WaitFor(i + 1) first.
  Seen At(size_t i) {
    std::lock_guard<std::mutex> hold(mutex);
    return messages.at(i);
  }
  // Counts from the inbox's creation, not from this call: after two messages, waiting for the next
  // one means WaitFor(3).
  bool WaitFor(int n) {
    return WaitUntil([&] { return count.load() >= n; });
  }
};

// Records without answering, even when the sender expects a reply. Tests use it to leave requests
// open.
int32_t Collect(CommChannelMessage* message, void* inbox, ConnectionHandler*) {
  static_cast<Inbox*>(inbox)->Add(*message);
  return 0;
}

// Collects, and answers every request with its code + 1 and its payload.
int32_t CollectAndAnswer(CommChannelMessage* message, void* data, ConnectionHandler*) {
  Inbox* inbox = static_cast<Inbox*>(data);
  // Recorded before the reply goes out, so a requester that holds its reply can rely on the
  // request being in the inbox.
  inbox->Add(*message);
  if (!(message->flags & CommChannelMessage::kExpectsReply)) return 0;
  CommChannelMessage reply;
  // Ties the reply to its request: it takes over the request's sequence number and is marked as a
  // reply.
  reply.Reset(message);
  reply.code = uint16_t(message->code + 1);
  reply.params[0] = message->params[0] * 2;
  reply.payloadLength = message->payloadLength;
  // Points at the request's own bytes instead of copying them, so the reply has to be sent before
  // this handler returns.
  reply.payload = message->payload;
  // EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a function
  // with a result. The socket is named because a serving channel refuses a send without one.
  EXPECT_EQ(inbox->channel->Send(&reply, nullptr, nullptr, message->socket), 0);
  return 0;
}

// Serves as both the send and the receive failure notifier. The counter is atomic because a
// notifier may run on a thread other than the test's.
bool CountCall(void* counter, int32_t) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return true;
}

// A socket listening on a free loopback port, closed with the object.
struct Listener {
  // Port 0 lets the system choose a free port, which is then read back from the bound socket.
  // Fatal assertions are not possible in a constructor, hence EXPECT.
  Listener() {
    EXPECT_TRUE(Socket::Listen(0, &socket));
    Socket::Address local;
    EXPECT_TRUE(Socket::GetLocalAddress(socket, &local));
    port = local.port;
  }
  ~Listener() { Socket::Close(&socket, false); }
  Handle socket = Socket::kInvalid;
  uint16_t port = 0;
};

// ---------------------------------------------------------------------------
// A peer that speaks the wire format by hand.

class RawPeer {
 public:
  ~RawPeer() { Socket::Close(&socket_, false); }

  bool Connect(uint16_t port) {
    return Socket::ConnectTo(Socket::Address{Socket::kLoopback, port}, &socket_, true);
  }
  // The connecting side's opening exchange, to be done before any other message. Any answer code
  // but 0 counts as a refusal.
  bool Handshake() {
    CommChannelMessage hello;
    hello.code = CommChannel::kCodeHandshake;
    CommChannelMessage answer;
    return SendMessage(hello) && ReadMessage(&answer) && answer.code == 0;
  }
  // As a server: takes one connection and answers its handshake with `code`.
  bool AcceptAndAnswer(Handle listening, uint16_t code) {
    // Select takes a list of handles ended by kInvalid. Waiting here first keeps Accept from
    // blocking for good when no client comes.
    Handle list[] = {listening, Socket::kInvalid};
    if (!Socket::Select(list, nullptr, kPatienceUs) || !Socket::Accept(listening, &socket_, nullptr)) return false;
    (void)Socket::SetBlocking(socket_);
    CommChannelMessage hello;
    if (!ReadMessage(&hello) || hello.code != CommChannel::kCodeHandshake) return false;
    // Sends the received handshake back with nothing but its code changed.
    hello.code = code;
    return SendMessage(hello);
  }

  // A frame is a four-byte length in the machine's own byte order, then the bytes. The length does
  // not count itself: a payload of 16 bytes puts 20 on the wire.
  bool SendFrame(const void* bytes, uint32_t length) { return SendBytes(&length, 4) && SendBytes(bytes, length); }
  // Does not derive payloadLength from the payload: the caller sets it in the message, and a
  // non-empty payload follows as a second frame.
  bool SendMessage(const CommChannelMessage& message, const std::string& payload = std::string()) {
    uint8_t wire[CommChannelMessage::kWireSize];
    message.Encode(wire);
    return SendFrame(wire, sizeof wire) && (payload.empty() || SendFrame(payload.data(), uint32_t(payload.size())));
  }
  // Reads one message and, if it announces a payload, the payload's frame. False means a time-out,
  // a closed connection or a message frame too long for the buffer, which is refused before any of
  // it is read.
  bool ReadMessage(CommChannelMessage* message, std::string* payload = nullptr) {
    uint32_t length = 0;
    uint8_t wire[CommChannelMessage::kWireSize];
    if (!ReadBytes(&length, 4) || length > sizeof wire || !ReadBytes(wire, length)) return false;
    message->Decode(wire, length);
    // Without a payload no second frame follows, so trying to read one would wait in vain or
    // swallow the next message's length.
    if (message->payloadLength == 0) return true;
    std::string bytes;
    if (!ReadBytes(&length, 4)) return false;
    bytes.resize(length);
    if (!ReadBytes(&bytes[0], length)) return false;
    // The payload has been read even if the caller does not want it, so that the next read starts
    // at a frame's beginning.
    if (payload) *payload = bytes;
    return true;
  }
  // True once the other side has closed the connection.
  bool WaitClosed() {
    // Reads and drops whatever still arrives, byte by byte, until Receive reports the end or an
    // error. The patience applies to each wait, so it starts anew with every byte.
    char byte;
    for (;;) {
      Handle list[] = {socket_, Socket::kInvalid};
      if (!Socket::Select(list, nullptr, kPatienceUs)) return false;
      const int64_t received = Socket::Receive(socket_, &byte, 1);
      if (received <= 0) return true;
    }
  }
  void Close() { Socket::Close(&socket_, false); }

 private:
  // Send may take fewer bytes than offered, so the loop goes on from where the last call stopped.
  // A count of 0 succeeds without touching the socket.
  bool SendBytes(const void* bytes, uint32_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
      const int64_t sent = Socket::Send(socket_, next, count);
      if (sent <= 0) return false;
      next += sent;
      count -= uint32_t(sent);
    }
    return true;
  }
  // Gathers exactly count bytes, however the stream splits them: 52 bytes arriving as 20 and 32
  // take two rounds. Each round has its own patience.
  bool ReadBytes(void* bytes, uint32_t count) {
    char* next = static_cast<char*>(bytes);
    while (count > 0) {
      Handle list[] = {socket_, Socket::kInvalid};
      if (!Socket::Select(list, nullptr, kPatienceUs)) return false;
      const int64_t received = Socket::Receive(socket_, next, count);
      if (received <= 0) return false;
      next += received;
      count -= uint32_t(received);
    }
    return true;
  }

  Handle socket_ = Socket::kInvalid;
};

// One use of the socket library, around everything else of a test.
struct SocketLibrary {
  // The result is kept instead of asserted, since a constructor cannot stop the test; the
  // fixture's SetUp checks it.
  SocketLibrary() { started = Socket::Startup(); }
  ~SocketLibrary() { Socket::Cleanup(); }
  bool started;
};

// A connecting channel whose parent is a raw peer that answers the
// handshake with the given code and then does nothing more.
struct RawParent {
  explicit RawParent(uint16_t code)
      : answer([this, code] { EXPECT_TRUE(parent.AcceptAndAnswer(listening.socket, code)); }) {
    client.SetMessageHandler(Collect, &inbox);
  }
  // The answering thread already waits for the connection. Joining it after Connect means its
  // expectations are settled before the test goes on, while parent keeps the connection open and
  // unread.
  int32_t Connect() {
    const int32_t result = client.Connect(listening.port, "127.0.0.1", nullptr);
    answer.Join();
    return result;
  }

  // Members are destroyed in reverse order, so the thread object goes first and the listener and
  // peer it uses outlive it.
  Listener listening;
  RawPeer parent;
  Inbox inbox;
  CCommChannel client{CCommChannel::kRoleConnecting};
  TestSupport::TestThread answer;  // last: it starts once the rest is there
};

// Gives each test a running server on a free port that records every message and answers requests
// until the test sets another handler.
class CommChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.started);
    // The inbox and the handler are in place before Serve, because a client may connect as soon as
    // the port is open.
    serverInbox_.channel = &server_;
    server_.SetMessageHandler(CollectAndAnswer, &serverInbox_);
    ASSERT_EQ(server_.Serve(0, nullptr), 0);
  }

  // Declared first and so destroyed last: the channel ends while the socket library and the inbox
  // its handler writes to still exist.
  SocketLibrary library_;
  Inbox serverInbox_;
  CCommChannel server_{CCommChannel::kRoleServing};
};

TEST_F(CommChannelTest, RequestsGetTheirRepliesAndPayloadsCrossBothWays) {
  Inbox clientInbox;
  CCommChannel client(CCommChannel::kRoleConnecting);
  client.SetMessageHandler(Collect, &clientInbox);
  Tessaril::Thread::ThreadRecord* thread = nullptr;
  ASSERT_EQ(client.Connect(server_.GetPort(), "127.0.0.1", &thread), 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(client.IsConnected(Socket::kInvalid));

  std::string bytes(3000, '\0');
  // The values wrap modulo 256, and as 7 is odd they repeat only every 256 bytes. A lost or
  // shifted piece therefore shows, unless the shift is a multiple of 256.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  CommChannelMessage request;
  request.code = 0x1234;
  request.params[0] = 21;
  request.payloadLength = uint32_t(bytes.size());
  request.payload = reinterpret_cast<const uint8_t*>(bytes.data());
  CommChannelReply reply;
  // Passing a reply object makes Send wait for the answer. CollectAndAnswer turns code 0x1234 into
  // 0x1235 and parameter 21 into 42, and returns the payload unchanged.
  ASSERT_EQ(client.Send(&request, nullptr, &reply), 0);
  EXPECT_EQ(reply.message.code, 0x1235);
  EXPECT_EQ(reply.message.params[0], 42u);
  EXPECT_TRUE(reply.message.flags & CommChannelMessage::kIsReply);
  ASSERT_EQ(reply.message.payloadLength, bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.message.payload), bytes.size()), bytes);
  EXPECT_EQ(client.GetSlotsInUse(), 0u);

  // A plain message gets a number above every slot's and reaches the handler
  // with the socket it came in on.
  CommChannelMessage plain;
  plain.code = 0x4321;
  // With neither a callback nor a reply object no answer is expected, so the server only records
  // the message, as its second after the request.
  ASSERT_EQ(client.Send(&plain, nullptr, nullptr), 0);
  ASSERT_TRUE(serverInbox_.WaitFor(2));
  const Seen seen = serverInbox_.At(1);
  EXPECT_EQ(seen.code, 0x4321);
  EXPECT_GT(seen.sequence, CommChannel::kDefaultSlotCount);
  EXPECT_TRUE(server_.IsConnected(seen.socket));
  EXPECT_EQ(serverInbox_.At(0).payload, bytes);
  Tessaril::Thread::Release(thread);
}

TEST_F(CommChannelTest, ConnectFailuresNameTheirCause) {
  CCommChannel client(CCommChannel::kRoleConnecting);
  // Each attempt lacks one thing: first the host, then the handler. The same channel object stays
  // usable after every failure.
  EXPECT_EQ(client.Connect(server_.GetPort(), nullptr, nullptr), -1);
  EXPECT_EQ(client.GetLastError(), CommChannel::kErrorNoHost);
  EXPECT_EQ(client.Connect(server_.GetPort(), "127.0.0.1", nullptr), -1);
  EXPECT_EQ(client.GetLastError(), CommChannel::kErrorNoHandler);

  Inbox inbox;
  client.SetMessageHandler(Collect, &inbox);
  client.SetConnectTimeout(0);
  uint16_t port = 0;
  {
    // Opened just to learn a port that was free a moment ago. The end of the scope closes it, so
    // the connect below meets a port without a listener.
    Listener gone;
    port = gone.port;
  }
  EXPECT_EQ(client.Connect(port, "127.0.0.1", nullptr), -1);  // nobody listens
  EXPECT_EQ(client.GetLastError(), CommChannel::kErrorConnect);
  EXPECT_FALSE(client.IsConnected(Socket::kInvalid));
}

TEST_F(CommChannelTest, AHandshakeAnsweredWithAnotherCodeFailsTheConnect) {
  // Any code other than 0 refuses the handshake; 5 stands for them all.
  RawParent setup(5);
  std::atomic<int> receiveFailures{0};
  setup.client.SetReceiveFailureNotifier(CountCall, &receiveFailures);
  EXPECT_EQ(setup.Connect(), -1);
  EXPECT_EQ(setup.client.GetLastError(), CommChannel::kErrorReceive);
  EXPECT_EQ(receiveFailures.load(), 1);
}

TEST_F(CommChannelTest, ForbiddenFramesCloseTheConnection) {
  struct Case {
    const char* name;
    uint32_t frameLength;    // of the message frame
    uint32_t payloadLength;  // the message's payload length
    uint32_t payloadFrame;   // length of the payload frame sent
  };
  // Each case breaks one rule: one byte more than a message has, a payload length one above the
  // limit, and a payload frame of 9 bytes where 8 were announced.
  const Case cases[] = {
      {"a message frame of 53 bytes", 53, 0, 0},
      {"a payload above the limit", 52, CommChannel::kMaxPayloadLength + 1, 16},
      {"a payload frame longer than announced", 52, 8, 9},
  };
  for (const Case& c : cases) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server_.GetPort())) << c.name;
    ASSERT_TRUE(peer.Handshake()) << c.name;
    CommChannelMessage message;
    message.code = 0x5555;
    message.payloadLength = c.payloadLength;
    // Encode fills the start of the frame; in the 53-byte case the one byte left over stays zero.
    std::vector<uint8_t> frame(c.frameLength, 0);
    message.Encode(frame.data());
    ASSERT_TRUE(peer.SendFrame(frame.data(), c.frameLength)) << c.name;
    if (c.payloadFrame) {
      std::vector<uint8_t> payload(c.payloadFrame, 'p');
      (void)peer.SendFrame(payload.data(), c.payloadFrame);
    }
    EXPECT_TRUE(peer.WaitClosed()) << c.name;
  }
  // Three handshakes succeeded and the count is still 0: the channel deals with handshakes itself,
  // and none of the forbidden messages reached the handler.
  EXPECT_EQ(serverInbox_.count.load(), 0);
  EXPECT_EQ(server_.GetLastError(), CommChannel::kErrorReceive);
}

TEST_F(CommChannelTest, SendsRefuseWhatNoPeerMayReceive) {
  CommChannelMessage message;
  EXPECT_EQ(server_.Send(&message, nullptr, nullptr), -1);  // a server must name the connection
  EXPECT_EQ(server_.GetLastError(), CommChannel::kErrorNoSocket);

  Inbox inbox;
  CCommChannel client(CCommChannel::kRoleConnecting);
  client.SetMessageHandler(Collect, &inbox);
  ASSERT_EQ(client.Connect(server_.GetPort(), "127.0.0.1", nullptr), 0);
  // One byte is enough behind a length above the limit, because the send is refused before the
  // payload is read.
  static const uint8_t byte = 0;
  message.payloadLength = CommChannel::kMaxPayloadLength + 1;
  message.payload = &byte;
  EXPECT_EQ(client.Send(&message, nullptr, nullptr), -1);
  EXPECT_EQ(client.GetLastError(), CommChannel::kErrorSend);
  EXPECT_TRUE(client.IsConnected(Socket::kInvalid));  // nothing was sent: the connection stands
}

TEST_F(CommChannelTest, ASendToAPeerThatStopsReadingTimesOutAndEndsTheConnection) {
  RawParent setup(0);
  CCommChannel& client = setup.client;
  std::atomic<int> sendFailures{0};
  client.SetSendFailureNotifier(CountCall, &sendFailures);
  ASSERT_EQ(setup.Connect(), 0);

  // The parent reads nothing more: once the socket's buffers are full, a
  // send waits out its time-out instead of holding every other caller.
  client.SetTransferTimeout(1000);
  CommChannelMessage message;
  message.code = 0x8003;
  // The limit just ends the loop should a send never fail. Staying below it proves that a failed
  // send ended the loop.
  int sent = 0;
  while (sent < 1000000 && client.Send(&message, nullptr, nullptr) == 0) ++sent;
  EXPECT_LT(sent, 1000000);
  EXPECT_EQ(client.GetLastError(), CommChannel::kErrorSend);
  EXPECT_EQ(sendFailures.load(), 1);
  // The stream may end mid-frame, so the connection is given up.
  EXPECT_TRUE(WaitUntil([&] { return !client.IsConnected(Socket::kInvalid); }));
}

TEST_F(CommChannelTest, RequestsFailWhenEverySlotIsTakenUntilOneExpires) {
  Inbox inbox;
  CCommChannel client(CCommChannel::kRoleConnecting, 3);
  client.SetMessageHandler(Collect, &inbox);
  ASSERT_EQ(client.Connect(server_.GetPort(), "127.0.0.1", nullptr), 0);
  // The server keeps its replies to itself.
  server_.SetMessageHandler(Collect, &serverInbox_);
  // A request with a callback takes a slot but does not wait, so one thread can fill all three.
  // The callback has nothing to do, as no reply comes.
  auto noop = [](CommChannelMessage*, void*) {};
  CommChannelMessage request;
  request.code = 0x6000;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Send(&request, noop, nullptr), 0) << i;
  EXPECT_EQ(client.GetSlotsInUse(), 3u);
  EXPECT_EQ(client.Send(&request, noop, nullptr), -1);
  EXPECT_EQ(client.GetLastError(), CommChannel::kErrorNoSlot);
  // Plain messages need no slot.
  CommChannelMessage plain;
  EXPECT_EQ(client.Send(&plain, nullptr, nullptr), 0);

  // A request that has waited longer than its time-out gives its slot up.
  CCommChannel quick(CCommChannel::kRoleConnecting, 1);
  quick.SetMessageHandler(Collect, &inbox);
  quick.SetRequestTimeout(0);
  ASSERT_EQ(quick.Connect(server_.GetPort(), "127.0.0.1", nullptr), 0);
  ASSERT_EQ(quick.Send(&request, noop, nullptr), 0);
  // Read after the send and passed by at least two ticks: if it is 500, the wait ends at 502. The
  // request is then older than its time-out of 0 however the clock rounds.
  const uint64_t sent = Tessaril::Time::GetTickMilliseconds();
  ASSERT_TRUE(WaitUntil([&] { return Tessaril::Time::GetTickMilliseconds() > sent + 1; }));
  // The channel has a single slot, so this succeeds only if the expired request gave it up. The
  // count of 1 below is the new request.
  EXPECT_EQ(quick.Send(&request, noop, nullptr), 0);
  EXPECT_EQ(quick.GetSlotsInUse(), 1u);
}

TEST_F(CommChannelTest, ALateReplyIsAnOrdinaryMessage) {
  Listener listening;
  RawPeer parent;
  std::atomic<bool> requestTimedOut{false};
  // The parent needs its own thread because Connect and Send below block the test's thread while
  // the parent has to answer.
  TestSupport::TestThread peer([&] {
    ASSERT_TRUE(parent.AcceptAndAnswer(listening.socket, 0));
    CommChannelMessage request;
    ASSERT_TRUE(parent.ReadMessage(&request));
    // Answers only once the request has given up.
    ASSERT_TRUE(WaitUntil([&] { return requestTimedOut.load(); }));
    CommChannelMessage reply;
    reply.Reset(&request);
    reply.code = 0x7001;
    ASSERT_TRUE(parent.SendMessage(reply));
  });

  Inbox inbox;
  CCommChannel client(CCommChannel::kRoleConnecting);
  client.SetMessageHandler(Collect, &inbox);
  ASSERT_EQ(client.Connect(listening.port, "127.0.0.1", nullptr), 0);
  // Set after Connect, so it affects the request alone: Send gives up without waiting for an
  // answer.
  client.SetRequestTimeout(0);
  CommChannelMessage request;
  request.code = 0x8002;
  CommChannelReply reply;
  EXPECT_EQ(client.Send(&request, nullptr, &reply), -1);
  EXPECT_EQ(client.GetLastError(), CommChannel::kErrorNoReply);
  EXPECT_EQ(client.GetSlotsInUse(), 0u);
  // Raised only after the slot is seen to be free, so the parent's reply is certain to arrive when
  // no request is waiting for it.
  requestTimedOut = true;

  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.At(0).code, 0x7001);
  // Send writes the number it assigned into the caller's message, which lets the test match the
  // late reply to its request.
  EXPECT_EQ(inbox.At(0).sequence, request.sequence);
  EXPECT_TRUE(inbox.At(0).flags & CommChannelMessage::kIsReply);
  peer.Join();
}

TEST_F(CommChannelTest, OnlyTheRequestsOwnConnectionCanAnswerIt) {
  RawPeer asked, other;
  ASSERT_TRUE(asked.Connect(server_.GetPort()) && asked.Handshake());
  ASSERT_TRUE(other.Connect(server_.GetPort()) && other.Handshake());
  // Each introduces itself, so that the server knows its socket.
  CommChannelMessage hello;
  hello.code = 0x100;
  ASSERT_TRUE(asked.SendMessage(hello));
  // Waiting here before the other peer speaks makes the first entry in the inbox surely the asked
  // peer's, so its socket can be taken from there.
  ASSERT_TRUE(serverInbox_.WaitFor(1));
  hello.code = 0x101;
  ASSERT_TRUE(other.SendMessage(hello));
  ASSERT_TRUE(serverInbox_.WaitFor(2));
  const Handle askedSocket = serverInbox_.At(0).socket;

  // The server's Send below blocks until it is answered, so the peers act on another thread.
  TestSupport::TestThread peers([&] {
    CommChannelMessage request;
    ASSERT_TRUE(asked.ReadMessage(&request));
    CommChannelMessage forged;
    // Carries the request's own number, like the true reply below. The connection it arrives on is
    // what tells them apart.
    forged.Reset(&request);
    forged.code = 0x666;
    ASSERT_TRUE(other.SendMessage(forged));
    // The true reply waits until the forged one has been handled. Sent earlier, it might complete
    // the request first and the test would prove nothing.
    ASSERT_TRUE(serverInbox_.WaitFor(3));  // handled as an ordinary message
    CommChannelMessage reply;
    reply.Reset(&request);
    reply.code = 0x777;
    ASSERT_TRUE(asked.SendMessage(reply));
  });
  CommChannelMessage request;
  request.code = 0x200;
  CommChannelReply reply;
  ASSERT_EQ(server_.Send(&request, nullptr, &reply, askedSocket), 0);
  EXPECT_EQ(reply.message.code, 0x777);
  peers.Join();
  // Index 2, after the two introductions.
  EXPECT_EQ(serverInbox_.At(2).code, 0x666);
}

// ---------------------------------------------------------------------------
// Connection handlers: chosen by the handler's own code, never by the peer.

struct Choices {
  Inbox channelInbox;
  Inbox connectionInbox;
  uint16_t installOn = 0;  // the code on which the connection handler is installed
};

// Receives the same Choices object as the channel's handler, so one test can see which of the two
// handled a message.
int32_t ConnectionCollect(CommChannelMessage* message, void* data, ConnectionHandler*) {
  static_cast<Choices*>(data)->connectionInbox.Add(*message);
  return 0;
}

int32_t ChooseHandlers(CommChannelMessage* message, void* data, ConnectionHandler* choice) {
  Choices* choices = static_cast<Choices*>(data);
  choices->channelInbox.Add(*message);
  // Leaves the choice's function unset for every other code, so the install asked for by the
  // return value has no effect there.
  if (message->code == choices->installOn) choice->function = ConnectionCollect;
  // Every message asks for an install; only a choice the handler made counts.
  return CommChannel::kInstallConnectionHandler;
}

TEST_F(CommChannelTest, AHandlerWordFromThePeerIsNeverCalled) {
  Choices choices;
  choices.installOn = 0x300;
  server_.SetMessageHandler(ChooseHandlers, &choices);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(server_.GetPort()) && peer.Handshake());

  CommChannelMessage forged;
  forged.code = 0x200;
  for (uint32_t& word : forged.params) word = 0x41414141;  // what a peer would pass for an address
  ASSERT_TRUE(peer.SendMessage(forged));
  // The second copy is the proof: had the first one's words been installed as a handler, this one
  // would not reach the channel's inbox.
  ASSERT_TRUE(peer.SendMessage(forged));
  ASSERT_TRUE(choices.channelInbox.WaitFor(2));  // both went to the channel's handler

  CommChannelMessage install;
  install.code = 0x300;
  ASSERT_TRUE(peer.SendMessage(install));
  ASSERT_TRUE(peer.SendMessage(forged));
  ASSERT_TRUE(choices.connectionInbox.WaitFor(1));
  // Two forged messages and the install itself. The forged message sent after it went to the
  // connection's handler instead.
  EXPECT_EQ(choices.channelInbox.count.load(), 3);
  EXPECT_EQ(choices.connectionInbox.At(0).code, 0x200);

  // The connection's own handler hears of its end.
  peer.Close();
  ASSERT_TRUE(choices.connectionInbox.WaitFor(2));
  const Seen closed = choices.connectionInbox.At(1);
  EXPECT_EQ(closed.code, CommChannel::kCodeConnectionClosed);
  EXPECT_EQ(closed.socket, choices.connectionInbox.At(0).socket);
  // Polled, because the handler hears of the end before the server has necessarily dropped the
  // connection.
  EXPECT_TRUE(WaitUntil([&] { return !server_.IsConnected(closed.socket); }));
}

// ---------------------------------------------------------------------------
// Stop

struct Blocking {
  Tessaril::Lock::Event release;
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
};

int32_t BlockInHandler(CommChannelMessage*, void* data, ConnectionHandler*) {
  Blocking* blocking = static_cast<Blocking*>(data);
  // Set before the wait, so the test knows a channel thread is inside the handler; returned is set
  // after it, so the test can tell whether Stop waited.
  blocking->entered = true;
  (void)Tessaril::Lock::EventWaitForever(&blocking->release);
  blocking->returned = true;
  return 0;
}

TEST_F(CommChannelTest, StopWaitsForEveryChannelThread) {
  Blocking blocking;
  Tessaril::Lock::EventCreate(&blocking.release);
  server_.SetMessageHandler(BlockInHandler, &blocking);
  RawPeer first, second;
  ASSERT_TRUE(first.Connect(server_.GetPort()) && first.Handshake());
  ASSERT_TRUE(second.Connect(server_.GetPort()) && second.Handshake());
  Inbox inbox;
  CCommChannel client(CCommChannel::kRoleConnecting);
  client.SetMessageHandler(Collect, &inbox);
  ASSERT_EQ(client.Connect(server_.GetPort(), "127.0.0.1", nullptr), 0);
  // The threads start in their own time, so their number is awaited. All four must run before Stop
  // is called, or it would have fewer to wait for.
  ASSERT_TRUE(WaitUntil([&] { return server_.GetRunningThreadCount() == 4; }));  // accept loop and three readers

  CommChannelMessage message;
  message.code = 0x400;
  ASSERT_TRUE(first.SendMessage(message));
  ASSERT_TRUE(WaitUntil([&] { return blocking.entered.load(); }));

  std::atomic<bool> stopped{false};
  // Stop blocks while the handler does, and this test's thread is the one that must release it, so
  // Stop runs on another.
  TestSupport::TestThread stopper([&] {
    server_.Stop();
    stopped = true;
  });
  // A thread is still inside the handler: Stop cannot have returned.
  EXPECT_FALSE(stopped.load());
  Tessaril::Lock::EventSignal(&blocking.release);
  stopper.Join();
  // Checked once Stop has returned: the handler had finished by then, and no channel thread is
  // left.
  EXPECT_TRUE(blocking.returned.load());
  EXPECT_EQ(server_.GetRunningThreadCount(), 0);

  client.Stop();
  EXPECT_EQ(client.GetRunningThreadCount(), 0);
  EXPECT_FALSE(client.IsConnected(Socket::kInvalid));
  // Closed last, when no thread can still be waiting on the event.
  Tessaril::Lock::EventClose(&blocking.release);
}

}  // namespace
