// Named pipes under Wine: a client and a server of this process exchange
// messages longer than the pipe's buffer in both directions.
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Pipe.h"
#include "TestThread.h"
#include "WaitUntil.h"

namespace {

using Tessaril::Pipe::IPipeHandler;

// Each test gives a recording handler to RunServer on a second thread and another to RunClient on
// its own thread, then compares what the two recorded. The client is started once PipeExists sees
// an instance, because a missing pipe makes RunClient fail. Handlers are shared between threads,
// so their records sit behind a mutex and the values that tests poll are atomic. A test ends its
// server by clearing running_. The process id in the pipe's name keeps test processes that run at
// the same time apart.
std::string PipeName(const char* what) {
  return "\\\\.\\pipe\\TessarilPipeTest-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

// Byte i is seed + 13 * i, cut to eight bits: 'a' gives 97, 110, 123 and so on. Since 13 is odd,
// 256 bytes in a row take every value once, zero included, so code that stopped at a terminator
// would be noticed.
std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(seed + i * 13);
  return bytes;
}

// Keeps what arrives as pieces and whole messages, and the log lines.
class RecordingHandler : public IPipeHandler {
 public:
  RecordingHandler(std::string name, std::string reply) : name_(std::move(name)), reply_(std::move(reply)) {}

  // Pieces gather in current_ until one arrives with complete set; that one closes the message and
  // the next piece starts an empty one.
  void OnPipeData(const uint8_t* bytes, uint32_t count, bool complete) override {
    std::lock_guard<std::mutex> hold(mutex_);
    pieces_.push_back(count);
    current_.append(reinterpret_cast<const char*>(bytes), count);
    if (!complete) return;
    messages_.push_back(current_);
    current_.clear();
    // Counted after the message is stored, so a test that has seen the count finds the message in
    // Messages().
    completed_.fetch_add(1);
  }
  // The same text answers every request. It is assigned with its length because a Pattern contains
  // zero bytes.
  void GetNextMessage(Tessaril::Sys::String* message) override { message->assign(reply_.data(), reply_.size()); }
  bool IsRunning() override { return running_.load(); }
  const char* GetPipeName() override { return name_.c_str(); }
  void LogMessage(const char* format, ...) override {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    // A line longer than 511 characters is cut; vsnprintf terminates it in either case.
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // Called without the lock, since OnLogLine takes mutex_ itself and a std::mutex must not be
    // locked twice by one thread.
    OnLogLine(line);
  }
  virtual void OnLogLine(const char* line) {
    std::lock_guard<std::mutex> hold(mutex_);
    log_.push_back(line);
  }

  // This and the next two return copies made under the lock, so a test can read them while the
  // other thread goes on recording.
  std::vector<uint32_t> Pieces() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pieces_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> hold(mutex_);
    return log_;
  }

  std::atomic<bool> running_{true};
  std::atomic<int> completed_{0};

 private:
  std::string name_, reply_;
  std::mutex mutex_;
  std::vector<uint32_t> pieces_;
  std::string current_;
  std::vector<std::string> messages_;
  std::vector<std::string> log_;
};

// A client that stops once it has the replies it came for.
class OneShotClient : public RecordingHandler {
 public:
  OneShotClient(std::string name, std::string request, int exchanges)
      : RecordingHandler(std::move(name), std::move(request)), exchanges_(exchanges) {}
  // Ignores running_: with exchanges_ at 2 the client goes on until its second complete reply has
  // been recorded.
  bool IsRunning() override { return completed_.load() < exchanges_; }

 private:
  int exchanges_;
};

// A server whose pipe name turns invalid on demand, until its first failure
// is logged: the instance after the next connection cannot be made.
class FlakyServer : public RecordingHandler {
 public:
  FlakyServer(std::string name, std::string reply) : RecordingHandler(std::move(name), std::move(reply)) {}
  const char* GetPipeName() override { return broken_.load() ? "\\\\.\\nopipe\\x" : RecordingHandler::GetPipeName(); }
  void OnLogLine(const char* line) override {
    // Recorded before the name is mended, so the line is in the log by the time broken_ reads
    // false. Later lines find it false already.
    RecordingHandler::OnLogLine(line);
    broken_ = false;
  }
  std::atomic<bool> broken_{false};
};

bool PipeExists(const std::string& name) {
  // Widens character by character, which is right for the ASCII names that PipeName builds.
  std::wstring wide(name.begin(), name.end());
  // Waits at most one millisecond for an instance that is free to take a client. It does not
  // connect, so asking does not use the instance up.
  return WaitNamedPipeW(reinterpret_cast<const WCHAR*>(wide.c_str()), 1) != 0;
}

TEST(PipeTest, LongMessagesCrossInBothDirections) {
  const std::string name = PipeName("long");
  const std::string request = Pattern(40000, 'a'), reply = Pattern(40000, 'z');
  RecordingHandler server(name, reply);
  int32_t serverResult = -2;
  TestSupport::TestThread serving([&] { serverResult = Tessaril::Pipe::RunServer(&server); });
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return PipeExists(name); }));

  OneShotClient client(name, request, 2);
  EXPECT_EQ(Tessaril::Pipe::RunClient(&client), 0);
  // The reply reaches the client in pieces of the pipe's buffer.
  const std::vector<uint32_t> pieces = {16384, 16384, 7232, 16384, 16384, 7232};
  // 40000 bytes are 16384 + 16384 + 7232, and the client makes two exchanges, hence six pieces.
  EXPECT_EQ(client.Pieces(), pieces);
  EXPECT_TRUE(client.Messages() == std::vector<std::string>(2, reply));
  EXPECT_TRUE(client.Log().empty()) << client.Log().front();

  // The server got both long requests whole; the client's going away ended
  // its connection without a log line.
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return server.completed_.load() == 2; }));
  EXPECT_TRUE(server.Messages() == std::vector<std::string>(2, request));
  server.running_ = false;
  // serverResult is a plain integer written by the other thread, so it may be read only after the
  // join.
  serving.Join();
  EXPECT_EQ(serverResult, 0);
  for (const std::string& line : server.Log()) ADD_FAILURE() << line;
}

TEST(PipeTest, AServerServesClientsOneAfterAnother) {
  const std::string name = PipeName("many");
  RecordingHandler server(name, "pong");
  TestSupport::TestThread serving([&] { (void)Tessaril::Pipe::RunServer(&server); });
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return PipeExists(name); }));
  for (int i = 0; i < 3; ++i) {
    OneShotClient client(name, "ping " + std::to_string(i), 1);
    // Asked again in each round, because the instance that the previous client used does not serve
    // the next one at once.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return PipeExists(name); }));
    EXPECT_EQ(Tessaril::Pipe::RunClient(&client), 0) << i;
    EXPECT_EQ(client.Messages(), std::vector<std::string>(1, "pong")) << i;
  }
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return server.completed_.load() == 3; }));
  EXPECT_EQ(server.Messages(), (std::vector<std::string>{"ping 0", "ping 1", "ping 2"}));
  server.running_ = false;
}

TEST(PipeTest, AnInstanceThatCannotBeMadeIsTriedAgain) {
  const std::string name = PipeName("flaky");
  FlakyServer server(name, "pong");
  TestSupport::TestThread serving([&] { (void)Tessaril::Pipe::RunServer(&server); });
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return PipeExists(name); }));
  // Set while a good instance is already waiting: "first" still connects to that one, and the bad
  // name meets the instance made after it.
  server.broken_ = true;
  {
    OneShotClient client(name, "first", 1);
    EXPECT_EQ(Tessaril::Pipe::RunClient(&client), 0);
  }
  // The server logged the failed instance once (the call and the server's
  // line), made the next one after its pause, and serves again.
  OneShotClient client(name, "second", 1);
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return PipeExists(name); }));
  EXPECT_EQ(Tessaril::Pipe::RunClient(&client), 0);
  EXPECT_EQ(client.Messages(), std::vector<std::string>(1, "pong"));
  ASSERT_EQ(server.Log().size(), 2u);
  // rfind with position 0 looks at the start of the line alone, so a result of 0 means that the
  // line begins with this text.
  EXPECT_EQ(server.Log()[0].rfind("CreateNamedPipe (", 0), 0u) << server.Log()[0];
  EXPECT_NE(server.Log()[1].find("creation failed"), std::string::npos) << server.Log()[1];
  server.running_ = false;
}

TEST(PipeTest, AMissingPipeFailsTheClient) {
  OneShotClient client(PipeName("missing"), "hello", 1);
  EXPECT_EQ(Tessaril::Pipe::RunClient(&client), -1);
  ASSERT_EQ(client.Log().size(), 1u);
  EXPECT_EQ(client.Log()[0].rfind("Could not open pipe (", 0), 0u) << client.Log()[0];
}

TEST(PipeTest, ANameThatCannotBeConvertedIsRaised) {
  // The prefix has 9 characters, so the name comes to 309. Both calls run on the test's own
  // thread, where EXPECT_THROW can catch the exception, and each side logs one line besides
  // raising it.
  OneShotClient client("\\\\.\\pipe\\" + std::string(300, 'x'), "hello", 1);
  EXPECT_THROW(Tessaril::Pipe::RunClient(&client), std::runtime_error);
  RecordingHandler server("\\\\.\\pipe\\" + std::string(300, 'x'), "");
  EXPECT_THROW(Tessaril::Pipe::RunServer(&server), std::runtime_error);
  EXPECT_EQ(client.Log().size(), 1u);
  EXPECT_EQ(server.Log().size(), 1u);
}

}  // namespace
