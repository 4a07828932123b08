// Real HTTP servers on 127.0.0.1 for the tests: nginx serving a folder (range
// requests, keep-alive, sendfile) and a scripted Python server that misbehaves
// on request (see loopback_servers.py for its paths: wrong or ignored ranges,
// cut and slow bodies, status codes, redirects, a POST digest echo).
//
// Every server is started and ended by one supervisor process that the test
// talks to over a loopback control port. A posix test program starts its own
// supervisor, which ends with the program (even when it crashes). A win32
// test runs under Wine and does not start Linux processes: ctest's fixture
// "loopback_servers" starts a shared supervisor outside Wine and writes its
// port into a file in the build folder, which the program reads
// (TESSARIL_LOOPBACK_PORT overrides it, for a run by hand).
//
//   TestSupport::LoopbackServer server(TestSupport::LoopbackServer::kNginx, folder);
//   ASSERT_TRUE(server.Start()) << server.Error();
//   Url("/file.bin") ... server.Kill();  // dies mid-fetch: its whole process group
//
// The supervisor also writes large streamed test files (PublishStreamedPattern).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "Tessaril/Lock.h"
#include "Tessaril/Socket.h"
#include "Tessaril/Sys/Platform.h"

#if !TESSARIL_OS_WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace TestSupport {

/// The n bytes at `offset` of the pattern the scripted server's /data/N
/// paths serve: byte i is (i * 7 + i / 251) & 255.
inline std::string LoopbackPattern(uint64_t offset, size_t count) {
  std::string bytes(count, '\0');
  for (size_t k = 0; k < count; ++k) {
    const uint64_t i = offset + k;
    bytes[k] = char((i * 7 + i / 251) & 255);
  }
  return bytes;
}

/// The line-based connection to the supervisor, one per test program.
class LoopbackSupervisor {
 public:
  static LoopbackSupervisor& Get() {
    static LoopbackSupervisor supervisor;
    return supervisor;
  }

  /// Sends one command line and reads the one-line answer; "" when the
  /// supervisor cannot be reached.
  std::string Ask(const std::string& command) {
    Tessaril::Lock::ScopedMutex hold(mutex_.Get());
    if (!Connect()) return "";
    const std::string line = command + "\n";
    if (Tessaril::Socket::Send(socket_, line.data(), line.size()) != int64_t(line.size())) return "";
    std::string answer;
    char c = 0;
    while (Tessaril::Socket::Receive(socket_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

  const std::string& Error() const { return error_; }

 private:
  LoopbackSupervisor() { (void)Tessaril::Socket::Startup(); }
  ~LoopbackSupervisor() {
    // Closing the connection ends the servers it started (and an own
    // supervisor with them).
    Tessaril::Socket::Close(&socket_, false);
#if !TESSARIL_OS_WIN32
    if (child_ > 0) waitpid(child_, nullptr, 0);
#endif
  }

  bool Connect() {
    if (socket_ != Tessaril::Socket::kInvalid) return true;
    if (!error_.empty()) return false;
    const int port = ControlPort();
    if (port <= 0) return false;
    Tessaril::Socket::Address address;
    address.ip = Tessaril::Socket::kLoopback;
    address.port = uint16_t(port);
    if (!Tessaril::Socket::ConnectTo(address, &socket_, true)) {
      socket_ = Tessaril::Socket::kInvalid;
      error_ = "cannot reach the loopback supervisor on port " + std::to_string(port);
      return false;
    }
    return true;
  }

  int ControlPort() {
    if (const char* given = std::getenv("TESSARIL_LOOPBACK_PORT")) return std::atoi(given);
#if TESSARIL_OS_WIN32
    std::FILE* file = std::fopen(TESSARIL_LOOPBACK_PORT_FILE, "r");
    int port = 0;
    if (!file || std::fscanf(file, "%d", &port) != 1) {
      error_ = "no loopback supervisor: " TESSARIL_LOOPBACK_PORT_FILE
               " is missing (run the test through ctest, whose fixture starts it)";
      port = 0;
    }
    if (file) std::fclose(file);
    return port;
#else
    return StartOwnSupervisor();
#endif
  }

#if !TESSARIL_OS_WIN32
  // python3 loopback_servers.py supervise --once; its first output line is the port.
  int StartOwnSupervisor() {
    int out[2];
    if (pipe(out) != 0) return Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const char* argv[] = {"python3", TESSARIL_LOOPBACK_SCRIPT, "supervise", "--once", "--state",
                          TESSARIL_LOOPBACK_STATE, nullptr};
    const int spawned = posix_spawnp(&child_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      child_ = 0;
      return Fail("cannot start python3");
    }
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const int port = std::atoi(line.c_str());
    return port > 0 ? port : Fail("the loopback supervisor did not start");
  }

  int Fail(const char* why) {
    error_ = why;
    return 0;
  }

  pid_t child_ = 0;
#endif

  Tessaril::Lock::OwnedMutex mutex_;
  Tessaril::Socket::Handle socket_ = Tessaril::Socket::kInvalid;
  std::string error_;
};

/// One server on a free loopback port. Its destructor stops it.
class LoopbackServer {
 public:
  enum Kind { kNginx, kScripted };

  /// `root` is the folder served (nginx; the scripted server's /file/ paths).
  explicit LoopbackServer(Kind kind, std::string root = std::string()) : kind_(kind), root_(std::move(root)) {}
  ~LoopbackServer() { (void)Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// Starts the server (again, after Stop or Kill, on a new port); false with
  /// the reason in Error().
  bool Start() {
    if (id_ != 0) return true;
    const std::string answer =
        LoopbackSupervisor::Get().Ask((kind_ == kNginx ? "nginx " : "scripted ") + root_);
    unsigned id = 0, port = 0;
    if (std::sscanf(answer.c_str(), "ok %u %u", &id, &port) != 2) {
      error_ = answer.empty() ? LoopbackSupervisor::Get().Error() : answer;
      return false;
    }
    id_ = id;
    port_ = uint16_t(port);
    return true;
  }
  /// Ends the server and waits until it is gone.
  bool Stop() { return End("stop"); }
  /// Kills the server's processes at once (SIGKILL): connections in flight break.
  bool Kill() { return End("kill"); }

  uint16_t Port() const { return port_; }
  /// "http://127.0.0.1:PORT" followed by the path.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + (path.empty() || path[0] != '/' ? "/" : "") + path;
  }
  const std::string& Error() const { return error_; }

 private:
  bool End(const char* command) {
    if (id_ == 0) return true;
    const bool ok = LoopbackSupervisor::Get().Ask(std::string(command) + " " + std::to_string(id_)) == "ok";
    id_ = 0;
    return ok;
  }

  Kind kind_;
  std::string root_;
  unsigned id_ = 0;
  uint16_t port_ = 0;
  std::string error_;
};

/// Data block `block` of the streamed pattern files the supervisor writes
/// (PublishStreamedPattern): the 64-bit little-endian word
/// (block + 1) * 0x9E3779B97F4A7C15 repeated, `count` bytes of it.
inline void StreamedPatternBlock(uint64_t block, uint8_t* out, size_t count) {
  const uint64_t word = (block + 1) * 0x9E3779B97F4A7C15ull;
  for (size_t k = 0; k < count && k < 8; ++k) out[k] = uint8_t(word >> (8 * k));
  for (size_t done = 8; done < count; done *= 2) std::memcpy(out + done, out, count - done < done ? count - done : done);
}

/// Has the supervisor write the piece files "<path>.<n>" of a streamed file
/// of `size` bytes made of StreamedPatternBlock blocks of `blockSize` bytes,
/// each followed by its MD5 in hexadecimal, `splitSize` data bytes per piece
/// (the supervisor's MD5 and writes are fast whatever the build); false with
/// the reason in *error.
inline bool PublishStreamedPattern(const std::string& path, uint64_t size, size_t blockSize, size_t splitSize,
                                   std::string* error) {
  const std::string answer = LoopbackSupervisor::Get().Ask("streamed " + path + " " + std::to_string(size) + " " +
                                                           std::to_string(blockSize) + " " +
                                                           std::to_string(splitSize));
  if (answer == "ok") return true;
  *error = answer.empty() ? LoopbackSupervisor::Get().Error() : answer;
  return false;
}

/// The scripted server a test program shares between its tests, started on
/// first use; a test checks Port() != 0 (or Error()) before it relies on it.
inline LoopbackServer& SharedScriptedServer() {
  static LoopbackServer server(LoopbackServer::kScripted);
  static const bool started = server.Start();
  (void)started;
  return server;
}

}  // namespace TestSupport
