// The installer's client of the message channel against a parent made of a
// serving channel over loopback.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CommChannel/ParentProcessChannel.h"
#include "GTest.h"
#include "WaitUntil.h"

namespace {

using CommChannel::CCommChannel;
namespace Socket = Tessaril::Socket;
using TestSupport::WaitUntil;

struct Received {
  uint16_t code;
  uint32_t params[7];
  std::string payload;
};

// The program that started the installer: records what arrives and answers
// an install result with the acknowledgement it is told to give.
struct Parent {
  Parent() {
    started = Socket::Startup();
    channel = new CCommChannel(CCommChannel::kRoleServing);
    channel->SetMessageHandler(Handle, this);
  }
  ~Parent() {
    delete channel;
    Socket::Cleanup();
  }
  static int32_t Handle(CommChannelMessage* message, void* data, CommChannel::ConnectionHandler*) {
    Parent* parent = static_cast<Parent*>(data);
    Received received{message->code, {}, std::string()};
    std::memcpy(received.params, message->params, sizeof received.params);
    if (message->payload) received.payload.assign(reinterpret_cast<const char*>(message->payload), message->payloadLength);
    {
      std::lock_guard<std::mutex> hold(parent->mutex);
      parent->messages.push_back(received);
    }
    parent->count.fetch_add(1);
    if (message->code == ParentProcessChannel::kCodeInstallResult) {
      CommChannelMessage reply;
      reply.Reset(message);
      reply.code = parent->answerCode;
      reply.params[0] = parent->answerValue;
      EXPECT_EQ(parent->channel->Send(&reply, nullptr, nullptr, message->socket), 0);
    }
    return 0;
  }
  Received Last() {
    std::lock_guard<std::mutex> hold(mutex);
    return messages.back();
  }

  bool started;
  CCommChannel* channel;
  std::mutex mutex;
  std::vector<Received> messages;
  std::atomic<int> count{0};
  uint16_t answerCode = ParentProcessChannel::kCodeAcknowledge;
  uint32_t answerValue = 0;
};

struct Engine : ParentProcessChannel::IEngine {
  void CancelFromParent() override { cancels.fetch_add(1); }
  std::atomic<int> cancels{0};
};

class ParentProcessChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(parent_.started);
    ASSERT_EQ(parent_.channel->Serve(0, nullptr), 0);
    client_ = ParentProcessChannel::Open(&engine_, parent_.channel->GetPort());
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(client_->IsConnected());
  }
  void TearDown() override { delete client_; }

  Parent parent_;
  Engine engine_;
  ParentProcessChannel* client_ = nullptr;
};

TEST_F(ParentProcessChannelTest, ProgressReachesTheParent) {
  ASSERT_TRUE(client_->SendProgress(2500, 7));
  ASSERT_TRUE(WaitUntil([&] { return parent_.count.load() == 1; }));
  const Received received = parent_.Last();
  EXPECT_EQ(received.code, ParentProcessChannel::kCodeProgress);
  EXPECT_EQ(received.params[0], 2500u);
  EXPECT_EQ(received.params[1], 7u);
  EXPECT_TRUE(received.payload.empty());
}

TEST_F(ParentProcessChannelTest, TextsCarryTheirActionInThePayload) {
  struct Case {
    std::string text;
    std::string actionText;
  };
  const Case cases[] = {
      {"Could not open the archive", "C:\\Games\\data.kvx"},
      {"", ""},
      {std::string(600, 't'), std::string(600, 'a')},  // beyond the payload's inline bytes
  };
  int expected = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(client_->SendText(c.text.c_str(), 3, true, Action(kActionFile, c.actionText.c_str())));
    ASSERT_TRUE(WaitUntil([&] { return parent_.count.load() == expected + 1; }));
    ++expected;
    const Received received = parent_.Last();
    EXPECT_EQ(received.code, ParentProcessChannel::kCodeText);
    const uint32_t params[7] = {3, 1, 1, kActionFile, uint32_t(c.actionText.size()), uint32_t(c.text.size()), 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(received.params[i], params[i]) << i;
    EXPECT_EQ(received.payload, c.actionText + '\0' + c.text + '\0');
  }
  EXPECT_EQ(parent_.Last().payload.size(), 1202u);  // the last case's
}

TEST_F(ParentProcessChannelTest, TheInstallResultCountsOnlyWhenTheParentAccepts) {
  struct Case {
    uint16_t code;
    uint32_t value;
    bool accepted;
  };
  const Case cases[] = {
      {ParentProcessChannel::kCodeAcknowledge, 0, true},
      {ParentProcessChannel::kCodeAcknowledge, 1, false},
      {0x7005, 0, false},
  };
  for (const Case& c : cases) {
    parent_.answerCode = c.code;
    parent_.answerValue = c.value;
    EXPECT_EQ(client_->SendInstallResult(true), c.accepted) << c.code << " " << c.value;
    const Received received = parent_.Last();
    EXPECT_EQ(received.code, ParentProcessChannel::kCodeInstallResult);
    EXPECT_EQ(received.params[0], 1u);
    EXPECT_EQ(received.params[1], 1u);
  }
}

TEST_F(ParentProcessChannelTest, ALostParentCancelsTheInstall) {
  delete parent_.channel;  // the parent goes away
  parent_.channel = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return !client_->GetChannel()->IsConnected(Socket::kInvalid); }));
  EXPECT_FALSE(client_->SendProgress(1, 0));
  EXPECT_EQ(engine_.cancels.load(), 1);
  EXPECT_FALSE(client_->SendInstallResult(false));
}

TEST_F(ParentProcessChannelTest, AClosedClientSendsNothing) {
  client_->Close();
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(client_->GetChannel(), nullptr);
  EXPECT_FALSE(client_->SendProgress(1, 2));
  EXPECT_FALSE(client_->SendInstallResult(true));
  EXPECT_FALSE(client_->SendText("text", 0, false, Action()));
  EXPECT_EQ(parent_.count.load(), 0);
  EXPECT_EQ(engine_.cancels.load(), 0);
  client_->Close();  // closing twice is harmless
}

}  // namespace
