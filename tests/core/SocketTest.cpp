// The socket layer over loopback, on both bodies (Winsock under Wine, BSD
// sockets natively): waits on lists, connects in both modes, refusals and
// the error numbers they leave.
#include <cerrno>
#include <vector>

#include "GTest.h"
#include "Tessaril/Socket.h"
#include "WaitUntil.h"

namespace {

using namespace Tessaril::Socket;

#if TESSARIL_OS_WIN32
constexpr int32_t kRefused = 10061;  // WSAECONNREFUSED
#else
constexpr int32_t kRefused = ECONNREFUSED;
#endif
constexpr int64_t kPatienceUs = int64_t(TestSupport::kPatienceMs) * 1000;

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Startup()); }
  void TearDown() override {
    for (Handle& s : owned_) Close(&s, false);
    Cleanup();
  }
  Handle Own(Handle s) {
    owned_.push_back(s);
    return s;
  }
  // A listener on a free loopback port.
  Handle Listener(uint16_t* port) {
    Handle listening = kInvalid;
    EXPECT_TRUE(Listen(0, &listening));
    Address local;
    EXPECT_TRUE(GetLocalAddress(listening, &local));
    *port = local.port;
    return Own(listening);
  }
  // Waits for the listener's next connection.
  Handle AcceptOne(Handle listening) {
    Handle list[] = {listening, kInvalid};
    EXPECT_TRUE(Select(list, nullptr, kPatienceUs));
    Handle accepted = kInvalid;
    EXPECT_TRUE(Accept(listening, &accepted, nullptr));
    return Own(accepted);
  }
  // A port nobody listens on (it was free a moment ago).
  uint16_t FreePort() {
    Handle listening = kInvalid;
    EXPECT_TRUE(Listen(0, &listening));
    Address local;
    EXPECT_TRUE(GetLocalAddress(listening, &local));
    Close(&listening, false);
    return local.port;
  }
  void WaitReadable(Handle s) {
    Handle list[] = {s, kInvalid};
    ASSERT_TRUE(Select(list, nullptr, kPatienceUs));
  }

  std::vector<Handle> owned_;
};

TEST_F(SocketTest, SelectWithoutSocketsIsFalse) {
  for (int64_t timeout : {int64_t(2500), int64_t(0), int64_t(-5)}) {
    EXPECT_FALSE(Select(nullptr, nullptr, timeout)) << timeout;
    Handle empty[] = {kInvalid};
    EXPECT_FALSE(Select(empty, empty, timeout)) << timeout;
  }
}

TEST_F(SocketTest, SelectWaitsOnTheFirst64AndKeepsOnlyTheReadyOnes) {
  uint16_t port = 0;
  const Handle listening = Listener(&port);
  std::vector<Handle> clients, servers;
  for (int i = 0; i < 70; ++i) {
    Handle client = kInvalid;
    ASSERT_TRUE(ConnectTo(Address{kLoopback, port}, &client, true)) << i;
    clients.push_back(Own(client));
    servers.push_back(AcceptOne(listening));
  }
  // Client 65 is readable before the wait starts, client 3 is made readable
  // next: only 3 may come back, 65 lies beyond the first 64.
  const char byte = 'x';
  ASSERT_EQ(Send(servers[65], &byte, 1), 1);
  WaitReadable(clients[65]);
  ASSERT_EQ(Send(servers[3], &byte, 1), 1);

  std::vector<Handle> list = clients;
  list.push_back(kInvalid);
  ASSERT_TRUE(Select(list.data(), nullptr, kPatienceUs));
  EXPECT_EQ(list[0], clients[3]);
  EXPECT_EQ(list[1], kInvalid);
}

TEST_F(SocketTest, SelectLeavesTheListsAloneWhenTheWaitFails) {
  Handle s = kInvalid;
  ASSERT_TRUE(CreateTcpSocket(&s));
  const Handle closed = s;
  Close(&s, false);
  Handle list[] = {closed, kInvalid};
  EXPECT_FALSE(Select(list, nullptr, 0));
  EXPECT_EQ(list[0], closed);
}

TEST_F(SocketTest, NonBlockingConnectBecomesWritable) {
  uint16_t port = 0;
  const Handle listening = Listener(&port);
  Handle client = kInvalid;
  if (!ConnectTo(Address{kLoopback, port}, &client, false)) {
    ASSERT_NE(client, kInvalid) << "a connect in progress keeps its socket";
    EXPECT_EQ(GetError(kOperationConnect), kErrorInProgress);
  }
  Own(client);
  Handle writable[] = {client, kInvalid};
  ASSERT_TRUE(Select(nullptr, writable, kPatienceUs));
  EXPECT_EQ(writable[0], client);
  EXPECT_EQ(GetPendingError(client), 0);
  AcceptOne(listening);

  // Nothing to read on a non-blocking socket: the receive would block.
  char byte;
  EXPECT_EQ(Receive(client, &byte, 1), -1);
  EXPECT_EQ(GetError(kOperationReceive), kErrorWouldBlock);
}

TEST_F(SocketTest, RefusedConnectsCloseTheirSocketAndKeepTheRefusal) {
  const uint16_t port = FreePort();
  SetLastError(0);
  Handle client = kInvalid;
  EXPECT_FALSE(ConnectTo(Address{kLoopback, port}, &client, true));
  EXPECT_EQ(client, kInvalid);
  EXPECT_EQ(GetLastError(), kErrorConnect);
  EXPECT_EQ(GetSystemError(), kRefused);

  // Non-blocking, the refusal comes later: writable, with the error pending.
  if (!ConnectTo(Address{kLoopback, port}, &client, false) && client != kInvalid) {
    Own(client);
    Handle writable[] = {client, kInvalid};
    ASSERT_TRUE(Select(nullptr, writable, kPatienceUs));
    EXPECT_EQ(GetPendingError(client), kRefused);
  } else {
    EXPECT_EQ(GetSystemError(), kRefused);
  }
}

TEST_F(SocketTest, ListenBindsLoopbackUnlessToldOtherwise) {
  uint16_t port = 0;
  const Handle listening = Listener(&port);
  Address local;
  ASSERT_TRUE(GetLocalAddress(listening, &local));
  EXPECT_EQ(local.ip, kLoopback);

  Handle any = kInvalid;
  ASSERT_TRUE(Listen(0, &any, 0));
  Own(any);
  ASSERT_TRUE(GetLocalAddress(any, &local));
  EXPECT_EQ(local.ip, 0u);

  // The port is taken: bind fails and leaves no socket.
  Handle second = kInvalid;
  EXPECT_FALSE(Listen(port, &second));
  EXPECT_EQ(second, kInvalid);
  EXPECT_EQ(GetLastError(), kErrorBind);
}

TEST_F(SocketTest, AcceptGivesThePeerAndDataFlowsBothWays) {
  uint16_t port = 0;
  const Handle listening = Listener(&port);
  Handle client = kInvalid;
  ASSERT_TRUE(ConnectTo(Address{kLoopback, port}, &client, true));
  Own(client);
  Handle list[] = {listening, kInvalid};
  ASSERT_TRUE(Select(list, nullptr, kPatienceUs));
  Handle server = kInvalid;
  Address peer;
  ASSERT_TRUE(Accept(listening, &server, &peer));
  Own(server);
  EXPECT_EQ(peer.ip, kLoopback);
  char text[16];
  FormatAddress(peer, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");

  ASSERT_EQ(Send(client, "ping", 4), 4);
  char received[4];
  WaitReadable(server);
  ASSERT_EQ(Receive(server, received, 4), 4);
  EXPECT_EQ(std::string(received, 4), "ping");
  Shutdown(client);
  WaitReadable(server);
  EXPECT_EQ(Receive(server, received, 4), 0);  // the peer's end
  // A send to a peer that has gone fails instead of ending the process.
  Close(&server, false);
  for (int i = 0; i < 100 && Send(client, "x", 1) == 1;) ++i;
}

TEST_F(SocketTest, CloseKeepsTheSystemErrorAndForgetsTheSocket) {
  Handle s = kInvalid;
  ASSERT_TRUE(CreateTcpSocket(&s));
  SetWSAError(1234);
  EXPECT_TRUE(Close(&s, true));
  EXPECT_EQ(s, kInvalid);
  EXPECT_EQ(GetSystemError(), 1234);
  EXPECT_TRUE(Close(&s, false));  // nothing to close
}

TEST_F(SocketTest, NamesResolveToSortedAddresses) {
  Address address;
  ASSERT_TRUE(ResolveFirstAddress("127.0.0.1", &address));
  EXPECT_EQ(address.ip, kLoopback);
  Address addresses[kMaxAddresses];
  int32_t count = kMaxAddresses;
  ASSERT_TRUE(ResolveHost("localhost", addresses, &count));
  EXPECT_GE(count, 1);

  EXPECT_EQ(CompareAddresses(Address{1, 9}, Address{2, 0}), -1);
  EXPECT_EQ(CompareAddresses(Address{2, 0}, Address{1, 9}), 1);
  EXPECT_EQ(CompareAddresses(Address{2, 0}, Address{2, 9}), 0);
}

TEST_F(SocketTest, RandomInRangeStaysInItsRange) {
  EXPECT_EQ(RandomInRange(5, 5), 5);  // an empty range: no division by zero
  EXPECT_EQ(RandomInRange(7, 3), 7);
  for (int i = 0; i < 1000; ++i) {
    const int32_t value = RandomInRange(-3, 4);
    EXPECT_GE(value, -3);
    EXPECT_LT(value, 4);
  }
}

}  // namespace
