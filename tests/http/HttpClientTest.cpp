// The HTTP client against real loopback servers: the status map, bodies,
// ranges, the hostile-server table, cancellation, redirects, POST bodies and
// the header block. The same tests run on both bodies (WinINet under Wine,
// the Foundation URL loading system in the posix build).
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "GTest.h"
#include "LoopbackServer.h"
#include "RecordingCallback.h"
#include "ScratchFolder.h"
#include "TestThread.h"
#include "Tessaril/Hash.h"
#include "Tessaril/URL/HttpClient.h"

using TestSupport::LoopbackPattern;
using TestSupport::LoopbackServer;
using TestSupport::RecordingCallback;
using Tessaril::URL::SendHttpRequest;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(0, TestSupport::SharedScriptedServer().Port()) << TestSupport::SharedScriptedServer().Error();
  }

  static std::string Url(const std::string& path) { return TestSupport::SharedScriptedServer().Url(path); }

  /// A fresh folder holding "big.bin" of `size` scrambled bytes.
  static void ServeFile(const char* prefix, size_t size, std::string* root, std::vector<uint8_t>* data) {
    bool created = false;
    *root = TestSupport::MakeScratchFolder(prefix, &created);
    ASSERT_TRUE(created);
    data->resize(size);
    for (size_t i = 0; i < size; ++i) (*data)[i] = uint8_t(i * 2654435761u >> 24);
    ASSERT_TRUE(TestSupport::WriteBytes(*root + "/big.bin", *data));
  }

  /// Sends and, for a request that was sent, waits for its one completion.
  static bool Fetch(const std::string& url, RecordingCallback* callback) {
    const bool sent = SendHttpRequest(url.c_str(), callback);
    if (sent) {
      EXPECT_TRUE(callback->WaitDone());
      EXPECT_EQ(1, callback->completions.load());
    } else {
      EXPECT_EQ(0, callback->completions.load());
    }
    return sent;
  }
};

TEST_F(HttpClientTest, HttpStatusesMapToDownloadStatuses) {
  struct Case {
    int code;
    int32_t status;
  };
  const Case cases[] = {{200, 0}, {204, 0}, {206, 0}, {304, 4}, {400, 10}, {403, 6},
                        {404, 3}, {410, 1}, {500, 1}, {503, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingCallback callback;
    ASSERT_TRUE(Fetch(Url("/status/" + std::to_string(c.code)), &callback));
    EXPECT_EQ(c.code, callback.httpCode.load());
    EXPECT_EQ(c.status, callback.status.load());
    // An error answer delivers none of its body.
    if (c.status != 0) {
      EXPECT_EQ("", callback.body);
    }
  }
}

TEST_F(HttpClientTest, TransportErrorsMapToDownloadStatuses) {
  // A port nobody listens on: stop a server and ask its port.
  LoopbackServer gone(LoopbackServer::kScripted);
  ASSERT_TRUE(gone.Start()) << gone.Error();
  const std::string url = gone.Url("/data/10");
  ASSERT_TRUE(gone.Stop());
  RecordingCallback refused;
  ASSERT_TRUE(Fetch(url, &refused));
  EXPECT_EQ(Tessaril::URL::kDownloadCannotConnect, refused.status.load());

  RecordingCallback unknown;
  ASSERT_TRUE(Fetch("http://no-such-host.invalid/x", &unknown));
  EXPECT_EQ(Tessaril::URL::kDownloadHostNotFound, unknown.status.load());
}

TEST_F(HttpClientTest, BodyArrivesWholeWithItsHeaders) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "asynchronous");
    RecordingCallback callback;
    callback.blocking = blocking;
    ASSERT_TRUE(Fetch(Url("/data/300000"), &callback));
    EXPECT_EQ(0, callback.status.load());
    EXPECT_EQ(200, callback.httpCode.load());
    EXPECT_EQ(300000, callback.contentLength.load());
    EXPECT_EQ("Sat, 01 Jan 2022 00:00:00 GMT", callback.lastModified);
    EXPECT_TRUE(callback.body == LoopbackPattern(0, 300000));
  }
}

// Many requests in flight at once, none blocking: each completes exactly
// once with its own body (the records of the requests never mix or outlive
// their completion).
TEST_F(HttpClientTest, ConcurrentRequestsCompleteOnceEach) {
  constexpr int kRequests = 16;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (int i = 0; i < kRequests; ++i) {
    callbacks.emplace_back(new RecordingCallback());
    callbacks.back()->blocking = false;
    if (i % 4 == 3) {
      callbacks.back()->rangeStart = i;
      callbacks.back()->rangeEnd = i + 999;
    }
    ASSERT_TRUE(SendHttpRequest(Url("/data/" + std::to_string(20000 + i * 997)).c_str(), callbacks.back().get()));
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    RecordingCallback& callback = *callbacks[size_t(i)];
    ASSERT_TRUE(callback.WaitDone());
    EXPECT_EQ(0, callback.status.load());
    const bool ranged = i % 4 == 3;
    EXPECT_TRUE(callback.body == (ranged ? LoopbackPattern(uint64_t(i), 1000) : LoopbackPattern(0, 20000 + size_t(i) * 997)));
  }
  for (const auto& callback : callbacks) EXPECT_EQ(1, callback->completions.load());
  for (const auto& callback : callbacks) EXPECT_EQ(0, callback->otherCalls.load());
}

TEST_F(HttpClientTest, HeadRequestReportsHeadersAndReadsNothing) {
  RecordingCallback callback;
  callback.wantsBody = false;
  ASSERT_TRUE(Fetch(Url("/data/1000"), &callback));
  EXPECT_EQ(0, callback.status.load());
  EXPECT_EQ(200, callback.httpCode.load());
  EXPECT_EQ(1000, callback.contentLength.load());
  EXPECT_EQ("", callback.body);
}

TEST_F(HttpClientTest, RangesAreSentAndChecked) {
  RecordingCallback ranged;
  ranged.rangeStart = 1000;
  ranged.rangeEnd = 1099;
  ASSERT_TRUE(Fetch(Url("/data/5000"), &ranged));
  EXPECT_EQ(0, ranged.status.load());
  EXPECT_EQ(206, ranged.httpCode.load());
  EXPECT_TRUE(ranged.body == LoopbackPattern(1000, 100));

  // A range whose start lies after its end sends nothing.
  RecordingCallback backwards;
  backwards.rangeStart = 100;
  backwards.rangeEnd = 99;
  EXPECT_FALSE(Fetch(Url("/data/5000"), &backwards));
  EXPECT_EQ(-1, backwards.httpCode.load());
}

TEST_F(HttpClientTest, EmptyAndMalformedUrlsSendNothing) {
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://"}) {
    SCOPED_TRACE(url);
    RecordingCallback callback;
    EXPECT_FALSE(Fetch(url, &callback));
  }
  RecordingCallback none;
  EXPECT_FALSE(SendHttpRequest(nullptr, &none));
  EXPECT_EQ(0, none.completions.load());
}

// Each hostile behaviour ends with a clear failure, and no byte that is not
// the asked one is handed over as part of a success.
TEST_F(HttpClientTest, HostileServersGiveClearErrors) {
  struct Case {
    const char* name;
    std::string path;
    int64_t rangeStart, rangeEnd;
    int32_t status;
    size_t delivered;  // every byte that was read, no more
  };
  const Case cases[] = {
      {"a range answered from another offset", "/wrongrange/5000", 100, 199, 1, 0},
      {"a range ignored (200 with the whole body)", "/ignorerange/5000", 100, 199, 1, 0},
      {"a body cut after 600 of 1000 bytes", "/cut/1000/600", -1, -1, 12, 600},
      {"a body cut after its first bytes", "/cut/1000/10", -1, -1, 12, 10},
      {"an error status with a body", "/status/500", -1, -1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallback callback;
    callback.rangeStart = c.rangeStart;
    callback.rangeEnd = c.rangeEnd;
    ASSERT_TRUE(Fetch(Url(c.path), &callback));
    EXPECT_EQ(c.status, callback.status.load());
    EXPECT_EQ(c.delivered, callback.body.size());
    // What was delivered is what was read: the start of the body, unchanged.
    EXPECT_TRUE(callback.body == LoopbackPattern(0, callback.body.size()));
  }
}

TEST_F(HttpClientTest, BodyWithoutLengthIsReadToItsEnd) {
  RecordingCallback callback;
  ASSERT_TRUE(Fetch(Url("/nolength/70000"), &callback));
  EXPECT_EQ(0, callback.status.load());
  EXPECT_TRUE(callback.body == LoopbackPattern(0, 70000));
}

TEST_F(HttpClientTest, SilentPeerTimesOut) {
  RecordingCallback callback;
  callback.timeoutMs = 500;
  ASSERT_TRUE(Fetch(Url("/stall/100000"), &callback));
  EXPECT_EQ(Tessaril::URL::kDownloadTimedOut, callback.status.load());
}

TEST_F(HttpClientTest, CancelAndRefusalEndTheRequest) {
  RecordingCallback cancelled;
  cancelled.cancelAfter = 1;
  ASSERT_TRUE(Fetch(Url("/slow/100000"), &cancelled));
  EXPECT_EQ(Tessaril::URL::kDownloadCancelled, cancelled.status.load());

  RecordingCallback refused;
  refused.refuseAfter = 0;
  ASSERT_TRUE(Fetch(Url("/data/100000"), &refused));
  EXPECT_EQ(Tessaril::URL::kDownloadRefused, refused.status.load());
  EXPECT_EQ("", refused.body);
}

TEST_F(HttpClientTest, RedirectIsFollowed) {
  RecordingCallback callback;
  ASSERT_TRUE(Fetch(Url("/redirect/data/4321"), &callback));
  EXPECT_EQ(0, callback.status.load());
  EXPECT_EQ(200, callback.httpCode.load());
  EXPECT_TRUE(callback.body == LoopbackPattern(0, 4321));
}

TEST_F(HttpClientTest, PostBodyGoesOutByteForByte) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += char(i * 13 & 255);  // NULs, CR and LF among them
  for (const std::string& sent : {body, std::string("abc"), std::string()}) {
    SCOPED_TRACE(sent.size());
    RecordingCallback callback;
    callback.hasPostData = true;
    callback.postData = sent;
    ASSERT_TRUE(Fetch(Url("/echo"), &callback));
    EXPECT_EQ(0, callback.status.load());
    uint8_t digest[16];
    Tessaril::Hash::ComputeMD5(digest, sent.data(), sent.size());
    std::string hex;
    for (uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(std::to_string(sent.size()) + " " + hex, callback.body);
  }
}

TEST_F(HttpClientTest, HeaderBlockHoldsOneCrLfLinePerHeader) {
  Tessaril::URL::HeaderMap extra;
  extra["X-First"] = "one";
  extra["X-Second"] = "two";
  extra["X-Bad"] = "split\r\nInjected: yes";
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    RecordingCallback callback;
    callback.authorization = "Basic dGVzdA==";
    callback.extraHeaders = &extra;
    callback.hasPostData = post;
    callback.postData = "body";
    callback.cookieName = "session";
    callback.cookieData = "abc123";
    callback.ifModifiedSince = "Sat, 01 Jan 2022 00:00:00 GMT";
    ASSERT_TRUE(Fetch(Url("/headers"), &callback));
    ASSERT_EQ(0, callback.status.load());
    const std::string& block = callback.body;
    // Every line ends in CR LF, and the only empty line ends the block.
    size_t start = 0;
    std::vector<std::string> lines;
    while (start < block.size()) {
      const size_t end = block.find("\r\n", start);
      ASSERT_NE(std::string::npos, end) << block.substr(start);
      ASSERT_EQ(std::string::npos, block.substr(start, end - start).find('\n'));
      lines.push_back(block.substr(start, end - start));
      start = end + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("", lines.back());
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_NE("", lines[i]);
    auto count = [&](const std::string& prefix) {
      int n = 0;
      for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
      return n;
    };
    EXPECT_EQ(1, count("X-First: one"));
    EXPECT_EQ(1, count("X-Second: two"));
    EXPECT_EQ(1, count("Authorization: Basic dGVzdA=="));
    EXPECT_EQ(1, count("User-Agent: Tessaril Web Client"));
    EXPECT_EQ(0, count("Injected:"));
    EXPECT_EQ(0, count("Range:")) << "no range was asked";
    EXPECT_EQ(1, count("Cookie: session=abc123"));
    EXPECT_EQ(1, count("If-Modified-Since: Sat, 01 Jan 2022 00:00:00 GMT"));
    EXPECT_EQ(post ? 1 : 0, count("Content-Type: text/html"));
    if (post) {
      EXPECT_EQ(1, count("Content-Length: 4"));
    }
  }
}

TEST_F(HttpClientTest, EscapedUrlsAreNotEscapedAgain) {
  bool created = false;
  const std::string root = TestSupport::MakeScratchFolder("HttpEscape", &created);
  ASSERT_TRUE(created);
  ASSERT_TRUE(TestSupport::WriteBytes(root + "/a b%.txt", {'o', 'k'}));
  LoopbackServer files(LoopbackServer::kScripted, root);
  ASSERT_TRUE(files.Start()) << files.Error();
  for (const char* path : {"/file/a%20b%25.txt", "/file/a b%25.txt"}) {
    SCOPED_TRACE(path);
    RecordingCallback callback;
    ASSERT_TRUE(Fetch(files.Url(path), &callback));
    EXPECT_EQ(0, callback.status.load());
    EXPECT_EQ("ok", callback.body);
  }
  EXPECT_EQ("http://h/a%20b%25/%22%7F%C3%A9", Tessaril::URL::EscapeUrl("http://h/a b%25/\"\x7F\xC3\xA9"));
}

TEST_F(HttpClientTest, NginxServesLargeBodiesAndRanges) {
  std::string root;
  std::vector<uint8_t> data;
  ASSERT_NO_FATAL_FAILURE(ServeFile("HttpNginx", 6 << 20, &root, &data));
  LoopbackServer nginx(LoopbackServer::kNginx, root);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();

  RecordingCallback whole;
  ASSERT_TRUE(Fetch(nginx.Url("/big.bin"), &whole));
  EXPECT_EQ(0, whole.status.load());
  EXPECT_EQ(int64_t(data.size()), whole.contentLength.load());
  EXPECT_TRUE(whole.body == std::string(data.begin(), data.end()));

  RecordingCallback tail;
  tail.rangeStart = int64_t(data.size()) - 5000;
  tail.rangeEnd = int64_t(data.size()) - 1;
  ASSERT_TRUE(Fetch(nginx.Url("/big.bin"), &tail));
  EXPECT_EQ(0, tail.status.load());
  EXPECT_EQ(206, tail.httpCode.load());
  EXPECT_TRUE(tail.body == std::string(data.end() - 5000, data.end()));
  (void)Tessaril::File::Delete((root + "/big.bin").c_str());
}

// A server that dies mid-body: the request fails, and what it delivered is
// the start of the file. The server starts again afterwards.
TEST_F(HttpClientTest, ServerKilledMidBodyFailsTheRequest) {
  // Far more than the loopback socket buffers hold.
  std::string root;
  std::vector<uint8_t> data;
  ASSERT_NO_FATAL_FAILURE(ServeFile("HttpKill", 64 << 20, &root, &data));
  LoopbackServer nginx(LoopbackServer::kNginx, root);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();

  struct KillingCallback : RecordingCallback {
    LoopbackServer* server = nullptr;
    bool OnData(const void* bytes, int32_t count) override {
      if (server) {
        EXPECT_TRUE(server->Kill());
        server = nullptr;
      }
      return RecordingCallback::OnData(bytes, count);
    }
  } callback;
  callback.server = &nginx;
  ASSERT_TRUE(Fetch(nginx.Url("/big.bin"), &callback));
  EXPECT_NE(0, callback.status.load());
  EXPECT_LT(callback.body.size(), data.size());
  EXPECT_TRUE(std::equal(callback.body.begin(), callback.body.end(), data.begin(),
                         [](char a, uint8_t b) { return uint8_t(a) == b; }));

  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  RecordingCallback again;
  again.rangeStart = 1000;
  again.rangeEnd = 1999;
  ASSERT_TRUE(Fetch(nginx.Url("/big.bin"), &again));
  EXPECT_EQ(0, again.status.load());
  EXPECT_TRUE(again.body == std::string(data.begin() + 1000, data.begin() + 2000));
  (void)Tessaril::File::Delete((root + "/big.bin").c_str());
}

}  // namespace

namespace {

// Many connections to one URL at once: asynchronous requests in flight
// (more than the posix body has HTTP threads) while blocking ones run, and
// rounds of a few asynchronous ones side by side. Every request completes
// once with its own range; none is lost to the connections before it.
// All from the test's thread: under Wine a program whose other threads made
// WinINet requests crashes in its exit.
TEST_F(HttpClientTest, ConnectionsToOneUrlRunSideBySide) {
  std::string root;
  std::vector<uint8_t> data;
  ASSERT_NO_FATAL_FAILURE(ServeFile("HttpSameUrl", 4 << 20, &root, &data));
  LoopbackServer nginx(LoopbackServer::kNginx, root);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const std::string url = nginx.Url("/big.bin");
  const auto matches = [&data](const RecordingCallback& callback) {
    const auto from = data.begin() + callback.rangeStart;
    return callback.status.load() == 0 && callback.completions.load() == 1 &&
           callback.body == std::string(from, from + (callback.rangeEnd - callback.rangeStart + 1));
  };
  // Each round sends its requests at once, then waits for them all.
  struct Round {
    int requests;
    int blockingEvery;  // every n-th request blocks (0: none)
    int64_t part;
    int repeats;
  };
  const Round rounds[] = {{48, 4, 256 << 10, 1}, {4, 0, 64 << 10, 150}};
  int64_t next = 0;
  for (const Round& round : rounds) {
    int good = 0;
    for (int repeat = 0; repeat < round.repeats; ++repeat) {
      std::vector<std::unique_ptr<RecordingCallback>> callbacks;
      for (int i = 0; i < round.requests; ++i) {
        callbacks.emplace_back(new RecordingCallback());
        RecordingCallback& callback = *callbacks.back();
        callback.blocking = round.blockingEvery > 0 && i % round.blockingEvery == 0;
        callback.rangeStart = next;
        callback.rangeEnd = next + round.part - 1;
        next = (next + round.part + 4096) % (int64_t(data.size()) - round.part);
        ASSERT_TRUE(SendHttpRequest(url.c_str(), &callback));
      }
      for (const auto& callback : callbacks) {
        ASSERT_TRUE(callback->WaitDone());
        if (matches(*callback)) ++good;
      }
    }
    EXPECT_EQ(round.requests * round.repeats, good) << round.requests << " at once";
  }
  (void)Tessaril::File::Delete((root + "/big.bin").c_str());
}

#if !TESSARIL_OS_WIN32
// Asynchronous requests from several threads, one after another on each:
// each ends with its range. Once GNUstep's loader, handed requests from
// short-lived threads into one shared run loop, raised "registration with
// registered client" every few hundred requests and that request never
// ended. (Not under Wine: see above.)
TEST_F(HttpClientTest, AsynchronousRequestsFromSeveralThreadsNeverHang) {
  std::string root;
  std::vector<uint8_t> data;
  ASSERT_NO_FATAL_FAILURE(ServeFile("HttpInTurn", 1 << 20, &root, &data));
  LoopbackServer nginx(LoopbackServer::kNginx, root);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const std::string url = nginx.Url("/big.bin");
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> good{0};
  {
    std::vector<TestSupport::TestThread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          RecordingCallback callback;
          callback.blocking = false;
          callback.rangeStart = (t * kRounds + r) * 1024;
          callback.rangeEnd = callback.rangeStart + 65535;
          if (!SendHttpRequest(url.c_str(), &callback) || !callback.WaitDone()) return;  // counted below
          const auto from = data.begin() + callback.rangeStart;
          if (callback.status.load() == 0 && callback.body == std::string(from, from + 65536)) ++good;
        }
      });
    }
  }
  EXPECT_EQ(kThreads * kRounds, good.load());
  (void)Tessaril::File::Delete((root + "/big.bin").c_str());
}
#endif

}  // namespace
