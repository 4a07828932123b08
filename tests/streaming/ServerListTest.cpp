// Server lists and multi-server requests over a scripted sender: plain sends
// for absolute URLs and empty lists, a relative path without servers refused,
// a slow first server handed over to the next with its late events kept from
// the caller, detach against a reader thread in flight, the ranking order
// and the score, the Host header.
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "GTest.h"
#include "TestThread.h"
#include "WaitUntil.h"
#include "Tessaril/Streaming/ServerList.h"

namespace {

using namespace Tessaril::URL;

// The caller's callback: counts what reaches it.
class Recorder : public DownloadCallback {
 public:
  // The event exists for the recorder's whole life, and a wrapper forwards into the recorder, so a
  // recorder must outlive every forwarded call.
  explicit Recorder(bool blocking = false) : blocking_(blocking) { Tessaril::Lock::EventCreate(&done_); }
  ~Recorder() override { Tessaril::Lock::EventClose(&done_); }
  // Accepts all data, so a false seen by a test on a wrapper's OnData comes from the wrapper
  // itself and not from here.
  bool OnData(const void*, int32_t count) override {
    bytes += count;
    return true;
  }
  // The status and the count are stored before the event is signalled, so a thread woken by the
  // event finds both in place.
  void OnComplete(DownloadStatus status) override {
    last = status;
    ++completions;
    Tessaril::Lock::EventSignal(&done_);
  }
  bool IsBlocking() override { return blocking_; }
  // Counts the call before it waits. ScriptedSend may have completed the request already, and the
  // count still shows that the blocking path was taken.
  void WaitForCompletion() override {
    ++waits;
    (void)Tessaril::Lock::EventWaitForever(&done_);
  }
  const HeaderMap* GetExtraHeaders() override { return headers.empty() ? nullptr : &headers; }

  std::atomic<int64_t> bytes{0};
  std::atomic<int> completions{0};
  std::atomic<int> waits{0};
  DownloadStatus last = -1;
  HeaderMap headers;

 private:
  bool blocking_;
  Tessaril::Lock::Event done_;
};

// The scripted network: per base URL, answer at once (start, 100 bytes,
// complete with the given status) or hold the request for the test.
struct Network {
  std::vector<std::string> sent;
  std::map<std::string, DownloadStatus> answers;  // base URL to status; missing: held
  std::vector<DownloadCallback*> held;
  bool refuse = false;
};
Network* g_network = nullptr;

// Plays the whole exchange on the calling thread, so for an answered URL the completion has
// arrived before the send returns. A URL that matches no answer is held and gets no event at all,
// which is how a test makes a server slow.
bool ScriptedSend(const char* url, DownloadCallback* callback) {
  g_network->sent.push_back(url);
  if (g_network->refuse) return false;
  for (auto& answer : g_network->answers) {
    if (std::string(url).rfind(answer.first, 0) == 0) {
      callback->OnResponseStarted();
      callback->OnStatusCode(200);
      char bytes[100] = {};
      (void)callback->OnData(bytes, sizeof bytes);
      callback->OnComplete(answer.second);
      return true;
    }
  }
  g_network->held.push_back(callback);
  return true;
}

class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_network = &network;
    previous = SetHttpSender(&ScriptedSend);
    list = new ServerList;
    list->AddRef();
  }
  // The list goes first, then the sender is put back, and only then is the network pointer
  // cleared, so ScriptedSend is not left installed over a null network.
  void TearDown() override {
    list->Release();
    (void)SetHttpSender(previous);
    g_network = nullptr;
  }
  Network network;
  HttpSender previous = nullptr;
  ServerList* list = nullptr;
};

TEST_F(ServerListTest, AbsoluteURLsAndEmptyListsGoOutUnchangedAndRelativePathsWithoutServersFail) {
  Recorder caller;
  network.answers["http://direct/"] = kDownloadOk;
  EXPECT_TRUE(SendHttpRequestToServerList(nullptr, "http://direct/a", &caller));
  EXPECT_TRUE(SendHttpRequestToServerList(list, "http://direct/b", &caller));
  // With a server in the list, the next send shows that an absolute URL bypasses the servers even
  // when there are some to choose from.
  list->Add("http://mirror/");
  EXPECT_TRUE(SendHttpRequestToServerList(list, "HTTPS://direct/c", &caller)) << "any scheme is absolute";
  EXPECT_EQ((std::vector<std::string>{"http://direct/a", "http://direct/b", "HTTPS://direct/c"}), network.sent);
  EXPECT_EQ(0, list->servers[0].attempts) << "no statistics for plain sends";

  ServerList* empty = new ServerList;
  empty->AddRef();
  network.sent.clear();
  EXPECT_FALSE(SendHttpRequestToServerList(empty, "game/data.kvx.0", &caller));
  EXPECT_FALSE(SendHttpRequestToServerList(nullptr, "game/data.kvx.0", &caller));
  EXPECT_TRUE(network.sent.empty()) << "nothing sent for a relative path without servers";
  empty->Release();
}

// One answered request must leave one attempt, one speed sample and one latency sample on its
// server, and the caller sees a single completion although a wrapper stands between it and the
// sender.
TEST_F(ServerListTest, ABlockingCallerOfOneServerWaitsForItsCompletion) {
  list->Add("http://one/");
  network.answers["http://one/"] = kDownloadOk;
  Recorder caller(true);
  EXPECT_TRUE(SendHttpRequestToServerList(list, "file.0", &caller));
  EXPECT_EQ(std::vector<std::string>{"http://one/file.0"}, network.sent);
  EXPECT_EQ(1, caller.completions);
  EXPECT_EQ(1, caller.waits);
  EXPECT_EQ(100, caller.bytes);
  EXPECT_EQ(1, list->servers[0].attempts);
  EXPECT_EQ(1, list->servers[0].speed.Count());
  EXPECT_EQ(1, list->servers[0].latency.Count());
}

TEST_F(ServerListTest, ASlowServerIsHandedOverAndItsLateEventsNeverReachTheCaller) {
  list->Add("http://slow/");
  list->Add("http://fast/");
  network.answers["http://fast/"] = kDownloadOk;
  Recorder caller;
  // Rank until the slow server comes first (its weight is drawn at random).
  std::srand(1);
  // Two sends mean that the slow server was ranked first, got no answer and was followed by the
  // fast one. One send means that the fast server came first and the slow one was never asked, so
  // the pass proves nothing and is repeated.
  for (int tries = 0; tries < 100; ++tries) {
    network.sent.clear();
    network.held.clear();
    // Clears the counts of earlier passes, so that the single attempt and single slow start
    // checked below belong to the last pass alone.
    for (auto& s : list->servers) s.attempts = s.slowStarts = 0;
    ASSERT_TRUE(SendHttpRequestToServerList(list, "f.0", &caller));
    if (network.sent.size() == 2) break;
    // The fast one came first and served alone: start again.
    caller.completions = 0;
    caller.bytes = 0;
  }
  ASSERT_EQ((std::vector<std::string>{"http://slow/f.0", "http://fast/f.0"}), network.sent);
  EXPECT_EQ(1, caller.completions);
  EXPECT_EQ(kDownloadOk, caller.last);
  // Ranking reorders the servers in place, so they are looked up by base URL and not by the index
  // at which they were added.
  auto slow = list->Find("http://slow/");
  EXPECT_EQ(1, slow->slowStarts);
  EXPECT_EQ(1, slow->attempts);

  // The slow request answers late: it is cancelled and refused, and its
  // completion counts a failure for its server only.
  ASSERT_EQ(1u, network.held.size());
  DownloadCallback* late = network.held[0];
  EXPECT_TRUE(late->IsCancelled());
  late->OnResponseStarted();
  char bytes[10] = {};
  EXPECT_FALSE(late->OnData(bytes, sizeof bytes));
  late->OnComplete(kDownloadFailed);
  EXPECT_EQ(1, caller.completions);
  EXPECT_EQ(100, caller.bytes);
  EXPECT_EQ(1, list->Find("http://slow/")->failures);
}

// The reader goes on calling OnData after Detach has returned, because it is stopped only once the
// count has been taken. A call still being forwarded, or let through later, would raise the count
// above that value. Repeating the round gives the race several chances to show.
TEST_F(ServerListTest, NoForwardedCallReachesTheCallerAfterDetachReturns) {
  for (int round = 0; round < 20; ++round) {
    Recorder caller;
    ServerEntry entry;
    entry.baseURL = "http://x/";
    auto* wrapper = new MultiServerCallback(&caller, entry, list);
    std::atomic<bool> go{true};
    TestSupport::TestThread reader([&] {
      char byte = 0;
      while (go) (void)wrapper->OnData(&byte, 1);
    });
    // Waiting for more than 100 bytes makes sure that the reader is running and its calls are
    // reaching the caller before Detach is tried.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return caller.bytes > 100; }));
    wrapper->Detach();
    int64_t atDetach = caller.bytes;
    go = false;
    reader.Join();
    EXPECT_EQ(atDetach, caller.bytes) << "a call that was under way when Detach began must end before it returns";
    // The test gives up two references, and only after the join, since the reader uses the wrapper
    // until then.
    wrapper->Release();
    wrapper->Release();
  }
}

// Each expected score is 100 times four factors, each being 1.1 less a share from 0 to 1: latency
// over the limit, failures over attempts, slow starts over attempts, and the shortfall from the
// highest speed. With 2 slow starts in 4 attempts and half the best speed, two factors drop to
// 0.6: 1.1 * 100 * 1.1 * 0.6 * 0.6 = 43.56. No factor falls below 0.1, so a score stays positive.
TEST_F(ServerListTest, ScoresFollowLatencySpeedFailuresAndSlowStarts) {
  struct Case {
    double attempts, failures, slowStarts, latencyMs, speed, highest, score;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 146.41},                                // never tried
      {1, 0, 0, 500, 0, 0, 0.6 * 100 * 1.1 * 1.1 * 1.1},        // half the limit, no speed yet
      {2, 1, 0, 2000, 0, 0, 0.1 * 100 * 0.6 * 1.1 * 1.1},       // over the limit counts as the limit
      {4, 0, 2, 0, 50, 100, 1.1 * 100 * 1.1 * 0.6 * 0.6},       // half the best speed
      {1, 0, 0, 0, 50, 0, 1.1 * 100 * 1.1 * 1.1 * 0.1},         // speed but no highest
  };
  for (const Case& c : cases) {
    ServerEntry e;
    e.attempts = c.attempts;
    e.failures = c.failures;
    e.slowStarts = c.slowStarts;
    // Latency samples are in nanoseconds while the limit passed below is in milliseconds: 500
    // becomes 5e8. A zero in the table adds no sample, which stands for "not measured" and not for
    // a measured 0.
    if (c.latencyMs > 0) e.latency.Add(c.latencyMs * 1e6);
    if (c.speed > 0) e.speed.Add(c.speed);
    EXPECT_NEAR(c.score, ScoreServer(e, 1000.0, c.highest), 1e-9) << c.attempts << " " << c.latencyMs;
  }
}

TEST_F(ServerListTest, RankingSortsByWeightTimesScoreAndWeightZeroComesLast) {
  for (int i = 0; i < 6; ++i) list->Add("http://s" + std::to_string(i) + "/");
  // Failing every attempt cuts this server's score from 146.41 to 13.31, so it needs more than 11
  // times another's weight to rank before it.
  list->servers[2].attempts = 4;
  list->servers[2].failures = 4;
  for (unsigned seed = 1; seed < 200; ++seed) {
    std::vector<std::string> before;
    // Rank draws the weights in the order the list has on entry and then sorts it, so that order
    // is saved to match each draw to its server.
    for (auto& s : list->servers) before.push_back(s.baseURL);
    std::srand(seed);
    std::vector<int> drawn;
    for (size_t i = 0; i < before.size(); ++i) drawn.push_back(std::rand() % 100);
    // The same seed again makes Rank see the numbers just drawn. The check therefore holds only
    // while Rank takes exactly one draw per server, in list order, with no other use of rand
    // before them.
    std::srand(seed);
    list->Rank();
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(drawn[i], list->Find(before[i])->weight);
    for (size_t i = 1; i < list->servers.size(); ++i) {
      const ServerEntry& a = list->servers[i - 1];
      const ServerEntry& b = list->servers[i];
      // None of these servers has a speed sample, so 0 is the right highest speed here.
      EXPECT_GE(a.weight * ScoreServer(a, 1000.0, 0), b.weight * ScoreServer(b, 1000.0, 0));
      if (a.weight == 0) {
        EXPECT_EQ(0, b.weight) << "a weight-0 server ranks after every positive key";
      }
    }
  }
}

TEST_F(ServerListTest, RunningAveragesKeepTheirWindowAndCopiesOwnTheirSamples) {
  // The window holds three samples, so the fourth pushes out the 1: (2 + 3 + 10) / 3 = 5.
  RunningAverage average(3);
  for (double x : {1.0, 2.0, 3.0, 10.0}) average.Add(x);
  EXPECT_DOUBLE_EQ(5.0, average.Average()) << "2, 3 and 10";
  RunningAverage copy = average;
  copy.Add(100.0);
  EXPECT_DOUBLE_EQ(5.0, average.Average());
  EXPECT_DOUBLE_EQ((3.0 + 10.0 + 100.0) / 3, copy.Average());
  // After three of these the older samples are gone; the many further rounds would show an error
  // building up as samples enter and leave.
  for (int i = 0; i < 1000; ++i) average.Add(7.0);
  EXPECT_DOUBLE_EQ(7.0, average.Average());
}

TEST_F(ServerListTest, TheHostHeaderJoinsTheCallersHeaders) {
  Recorder caller;
  caller.headers[Tessaril::Sys::String("X-Game")] = Tessaril::Sys::String("1");
  ServerEntry entry;
  entry.baseURL = "http://10.0.0.1/";
  entry.host = "cdn.example";
  auto* wrapper = new MultiServerCallback(&caller, entry, list);
  // The wrapper adds Host from the server entry to the caller's own single header, hence two
  // entries.
  const HeaderMap* headers = wrapper->GetExtraHeaders();
  ASSERT_NE(nullptr, headers);
  EXPECT_EQ(2u, headers->size());
  EXPECT_EQ("cdn.example", headers->at(Tessaril::Sys::String("Host")));
  EXPECT_EQ("1", headers->at(Tessaril::Sys::String("X-Game")));
  EXPECT_STREQ("GET", wrapper->GetVerb());
  wrapper->Detach();
  EXPECT_STREQ("HEAD", wrapper->GetVerb()) << "a detached wrapper wants no body";
  EXPECT_TRUE(wrapper->IsCancelled());
  wrapper->Release();
  wrapper->Release();
}

}  // namespace
