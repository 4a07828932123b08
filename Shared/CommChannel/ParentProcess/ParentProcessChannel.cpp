// The parent-process client: its three messages and their replies.
#include "CommChannel/ParentProcessChannel.h"

#include <cstring>
#include <new>

#include "Tessaril/Buffer.h"

namespace {

// The parent's own messages are not for the installer.
int32_t IgnoreParentMessage(CommChannelMessage*, void*, CommChannel::ConnectionHandler*) { return 0; }

}  // namespace

// Sets the client up in steps and leaves the undoing to its destructor: each early exit deletes
// the client, and Close releases just what exists by then. connected_ is set last, so a send is
// refused until the channel is up. The caller owns the result.
ParentProcessChannel* ParentProcessChannel::Open(IEngine* engine, uint16_t port, const char* host) {
  ParentProcessChannel* client = new (std::nothrow) ParentProcessChannel(engine);
  if (!client) return nullptr;
  client->socketsStarted_ = Tessaril::Socket::Startup();
  client->channel_ = new (std::nothrow) CommChannel::CCommChannel(CommChannel::CCommChannel::kRoleConnecting);
  if (!client->socketsStarted_ || !client->channel_) {
    delete client;
    return nullptr;
  }
  // The handler is in place before Connect, so that it is there for the first message the reading
  // thread takes.
  client->channel_->SetMessageHandler(IgnoreParentMessage, client);
  if (client->channel_->Connect(port, host, &client->thread_) != 0) {
    delete client;
    return nullptr;
  }
  client->connected_ = true;
  return client;
}

bool ParentProcessChannel::SendProgress(int32_t value, int32_t secondValue) {
  if (!connected_) return false;
  CommChannelMessage message;
  message.code = kCodeProgress;
  message.params[0] = uint32_t(value);
  message.params[1] = uint32_t(secondValue);
  if (channel_->Send(&message, nullptr, nullptr) == 0) return true;
  // A send can fail while the connection still stands, so the channel is asked before the install
  // is cancelled.
  if (!channel_->IsConnected(Tessaril::Socket::kInvalid) && engine_) engine_->CancelFromParent();
  return false;
}

bool ParentProcessChannel::SendInstallResult(bool flag) {
  if (!connected_) return false;
  CommChannelMessage message;
  message.code = kCodeInstallResult;
  message.params[0] = 1;
  message.params[1] = flag ? 1 : 0;
  CommChannelReply reply;
  // The reply is looked at only after a send that returned 0, and a reply with another code is a
  // refusal even if its first parameter is 0.
  return channel_->Send(&message, nullptr, &reply) == 0 && reply.message.code == kCodeAcknowledge &&
         reply.message.params[0] == 0;
}

bool ParentProcessChannel::SendText(const char* text, int32_t value, bool flag, const Action& action) {
  if (!connected_) return false;
  if (!text) text = "";
  const uint32_t actionLength = uint32_t(action.text.size());
  const uint32_t textLength = uint32_t(std::strlen(text));
  // Texts of ordinary length stay in the inline bytes.
  Tessaril::Util::Buffer<1024, uint8_t> payload;
  // The 2 extra bytes are the NULs. An Action text of 2 characters and a text of 4 need 8 bytes,
  // with the text starting at offset 3.
  if (!payload.Resize(actionLength + textLength + 2)) return false;
  std::memcpy(payload.Data(), action.text.c_str(), actionLength + 1);
  std::memcpy(payload.Data() + actionLength + 1, text, textLength + 1);

  CommChannelMessage message;
  message.code = kCodeText;
  message.params[0] = uint32_t(value);
  message.params[1] = flag ? 1 : 0;
  message.params[2] = 1;
  message.params[3] = uint32_t(action.code);
  // Both lengths leave out the NULs, so the text begins at actionLength + 1 in the payload.
  message.params[4] = actionLength;
  message.params[5] = textLength;
  message.payloadLength = payload.Count();
  // The message points into the local buffer, which therefore has to live until Send returns.
  message.payload = payload.Data();
  return channel_->Send(&message, nullptr, nullptr) == 0;
}

// The order matters: the thread's record and the channel go while the socket library is still in
// use, and the library's use ends last. Each field is reset, so a second call, such as the
// destructor's, does nothing.
void ParentProcessChannel::Close() {
  connected_ = false;
  if (thread_) Tessaril::Thread::Release(thread_);
  thread_ = nullptr;
  delete channel_;
  channel_ = nullptr;
  if (socketsStarted_) Tessaril::Socket::Cleanup();
  socketsStarted_ = false;
}
