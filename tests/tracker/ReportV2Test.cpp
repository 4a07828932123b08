// The usage report: the statistics list, the settings, the announce URLs
// (golden strings) and the announce through a test sender.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "TestThread.h"
#include "Tracker/ReportV2.h"
#include "Tracker/Tracker.h"

namespace {

// Checks the usage report through the public calls of ReportV2 and Tracker. Both keep their state
// for the whole process, so the fixture clears the list and settings before and after each test
// and starts with the opt-out off. Tests fill the list with the setters, then compare Snapshot or
// the built strings with exact text. Those that send register a TestSender first and read back
// what it recorded. The sender is a local of its test, so TearDown drops the registered pointer
// before the next test runs.
class ReportV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ReportV2::ResetForTesting();
    // The opt-out test leaves this flag on and TearDown does not touch it, so it is put back here.
    Tracker::SetOptedOut(false);
  }
  void TearDown() override {
    Tracker::SetRequestSender(nullptr);
    ReportV2::ResetForTesting();
  }
};

// Records the URLs; completes each request on a thread of its own, after
// sending a body, or refuses to start it.
class TestSender : public Tracker::RequestSender {
 public:
  explicit TestSender(bool start = true) : start_(start) {}
  // The test body can end while a thread is still returning from OnComplete, so every thread is
  // joined before the vector goes away.
  ~TestSender() override {
    for (TestSupport::TestThread& t : threads_) t.Join();
  }
  // The URL and the callback's settings are recorded before the start is refused, so refused
  // requests count in the vectors too.
  bool SendHttpRequest(const std::string& url, Tracker::TrackerHttpDataDownloadCallBack* callback) override {
    urls.push_back(url);
    blocking.push_back(callback->IsBlocking());
    timeouts.push_back(callback->GetTimeoutMs());
    if (!start_) return false;
    threads_.emplace_back([callback] {
      // A bencoded dictionary with an interval of 60. The 16 is its length without the terminating
      // zero.
      callback->OnData("d8:intervali60ee", 16);
      callback->OnComplete(1);  // a failure is waited for like a success
    });
    return true;
  }
  std::vector<std::string> urls;
  std::vector<bool> blocking;
  std::vector<uint32_t> timeouts;

 private:
  bool start_;
  std::vector<TestSupport::TestThread> threads_;
};

// Builds the part that the started and stopped URLs share. The peer id and the key are asked from
// Tracker because they are not fixed text; the rest is spelled out, so a change in order or
// spelling fails the comparison.
std::string Prefix(const char* endpoint) {
  return std::string(endpoint) + "?info_hash=RUVAZUVUDEZUVOZAVEDO&peer_id=" + Tracker::GetPeerId() +
         "&key=" + Tracker::GetKey() + "&port=3724&uploaded=0";
}

}  // namespace

TEST_F(ReportV2Test, SettersKeepOneEntryPerNameInTheOrderOfTheLastSet) {
  ReportV2::SetString("stg", "init");
  ReportV2::SetInt("sta", 2);
  ReportV2::SetInt64("rt", 1234567890123LL);
  // Names are compared with their case, so this adds a second entry beside "stg".
  ReportV2::SetString("STG", "case matters");
  ReportV2::SetString("stg", "eula");  // moves to the end with its new value
  ReportV2::Remove("missing");
  EXPECT_EQ(ReportV2::Snapshot(),
            (std::vector<std::string>{"sta=2", "rt=1234567890123", "STG=case matters", "stg=eula"}));
  ReportV2::Remove("sta");
  EXPECT_EQ(ReportV2::Snapshot(), (std::vector<std::string>{"rt=1234567890123", "STG=case matters", "stg=eula"}));
  {
    // The block ends the hold on the entries before Shutdown is called, and the iterators are
    // compared only while it lasts.
    ReportV2::LockedEntries entries = ReportV2::GetEntries();
    EXPECT_NE(ReportV2::Find(*entries, "STG"), entries->end());
    EXPECT_EQ(ReportV2::Find(*entries, "Stg"), entries->end());
  }
  ReportV2::Shutdown();
  EXPECT_TRUE(ReportV2::Snapshot().empty());
}

TEST_F(ReportV2Test, AFormattedStatisticIsCutAt255Characters) {
  ReportV2::SetString("err", std::string(300, 'x'));
  const std::vector<std::string> texts = ReportV2::Snapshot();
  ASSERT_EQ(texts.size(), 1u);
  // The limit covers the name and the equals sign as well: 255 less the 4 characters of "err="
  // leaves 251 of the 300.
  EXPECT_EQ(texts[0], "err=" + std::string(251, 'x'));
}

TEST_F(ReportV2Test, TheLocaleChoosesTheEndpointOnce) {
  struct Case {
    const char* locale;
    const char* endpoint;
  };
  // The case of the locale is ignored, but the region counts: ptBR goes to the us endpoint and
  // ptPT to the eu one. An unlisted or null locale gives an empty endpoint.
  const Case cases[] = {
      {"enUS", "http://us.tracker.tessaril.net:3724/announce"},
      {"ENus", "http://us.tracker.tessaril.net:3724/announce"},
      {"ptBR", "http://us.tracker.tessaril.net:3724/announce"},
      {"ptPT", "http://eu.tracker.tessaril.net:3724/announce"},
      {"ruRU", "http://eu.tracker.tessaril.net:3724/announce"},
      {"koKR", "http://kr.tracker.tessaril.net:3724/announce"},
      {"zhCN", "http://cn.tracker.tessaril.net:3724/announce"},
      {"zhTW", "http://tw.tracker.tessaril.net:3724/announce"},
      {"deAT", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    // The first endpoint found sticks, so without this reset the ptPT row would still see the us
    // endpoint of the rows before it.
    ReportV2::ResetForTesting();
    ReportV2::SetLocale(c.locale);
    EXPECT_EQ(ReportV2::GetEndpoint(), c.endpoint) << (c.locale ? c.locale : "(null)");
  }
  // A second locale changes the text, not the endpoint.
  ReportV2::ResetForTesting();
  // A locale without an endpoint does not use up the choice: deAT leaves it open, koKR settles it,
  // and enUS then changes only the lang text.
  ReportV2::SetLocale("deAT");
  ReportV2::SetLocale("koKR");
  ReportV2::SetLocale("enUS");
  EXPECT_EQ(ReportV2::GetEndpoint(), "http://kr.tracker.tessaril.net:3724/announce");
  EXPECT_EQ(ReportV2::BuildStatsString(), "&stats=app=,ver=,lang=enUS");
}

TEST_F(ReportV2Test, SettingsAreBoundedTo259Characters) {
  // A null version is accepted and shows up as an empty "ver=".
  ReportV2::Init(std::string(300, 'a').c_str(), nullptr, "frFR");
  EXPECT_EQ(ReportV2::BuildStatsString(), "&stats=app=" + std::string(259, 'a') + ",ver=,lang=frFR");
}

TEST_F(ReportV2Test, AnnounceUrlsAreExactAndEveryValueIsEscaped) {
  ReportV2::Init("Game Installer", "1.2&3", "enGB");
  ReportV2::SetInt("sta", 3);
  ReportV2::SetString("err", "Disk full: 100% & #2, a=b");
  ReportV2::SetString("stg", "fldr");
  // Commas and equals signs separate the entries, so those inside a value must be escaped: "#2,
  // a=b" becomes "%232%2C%20a%3Db", while the separators themselves stay plain.
  const std::string stats = ReportV2::BuildStatsText();
  EXPECT_EQ(stats,
            "&stats=app=Game%20Installer,ver=1.2%263,lang=enGB,sta=3,"
            "err=Disk%20full%3A%20100%25%20%26%20%232%2C%20a%3Db,stg=fldr");
  const char* eu = "http://eu.tracker.tessaril.net:3724/announce";
  EXPECT_EQ(Tracker::BuildAnnounceUrl(stats, true), Prefix(eu) + "&downloaded=0&left=1&event=started" + stats);
  // The stopped URL leaves the statistics out even though they are passed in, and swaps the
  // downloaded and left values.
  EXPECT_EQ(Tracker::BuildAnnounceUrl(stats, false), Prefix(eu) + "&downloaded=1&left=0&event=stopped");
}

TEST_F(ReportV2Test, EscapingKeepsOnlyTheUnreservedBytes) {
  // The zero byte sits in the middle to show that the given length decides where the input ends,
  // not a terminator.
  const unsigned char bytes[] = {'a', 'Z', '0', '9', '-', '.', '/', '_', ' ', '~', '+', 0x00, 0xFF, 0x7F};
  EXPECT_EQ(Tracker::UrlEscape(bytes, sizeof bytes), "aZ09-./_%20%7E%2B%00%FF%7F");
  EXPECT_EQ(Tracker::PercentHex(0xAB), "AB");
}

TEST_F(ReportV2Test, TheIdentityValuesHaveTheirForm) {
  const std::string key = Tracker::GetKey();
  ASSERT_EQ(key.size(), 8u);
  EXPECT_EQ(key.find_first_not_of("012345678"), std::string::npos);
  EXPECT_EQ(Tracker::GetKey(), key);

  uint8_t fingerprint[16];
  ASSERT_TRUE(GetMachineFingerprint(fingerprint));
  std::string expected;
  // Ten of the sixteen bytes are used, two hexadecimal digits each, which makes a peer id of 20
  // characters.
  for (int i = 0; i < 10; ++i) expected += Tracker::PercentHex(fingerprint[i]);
  EXPECT_EQ(Tracker::GetPeerId(), expected);
}

TEST_F(ReportV2Test, AnOptedOutUserSendsNoFingerprint) {
  const std::string machine = Tracker::GetPeerId();
  // The flag takes effect at the next GetPeerId call, even though the machine's id was already
  // read once.
  Tracker::SetOptedOut(true);
  const std::string random = Tracker::GetPeerId();
  EXPECT_EQ(random.size(), 20u);
  EXPECT_EQ(random.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(random, machine);
  ReportV2::SetLocale("enUS");
  EXPECT_EQ(Tracker::BuildAnnounceUrl("", false).find(machine), std::string::npos);
}

TEST_F(ReportV2Test, SendIsSilentUntilInitAndThenAnnouncesStartedAndStopped) {
  TestSender sender;
  Tracker::SetRequestSender(&sender);
  // This provides an endpoint, so the missing Init is what keeps the first Send silent.
  ReportV2::SetLocale("enUS");
  ReportV2::SetInt("sta", 2);
  ReportV2::Send();
  EXPECT_TRUE(sender.urls.empty());
  EXPECT_EQ(ReportV2::Snapshot().size(), 1u);

  ReportV2::Init("App", "1", "enUS");
  ReportV2::Send();
  // One Send makes two requests, started and then stopped.
  ASSERT_EQ(sender.urls.size(), 2u);
  EXPECT_NE(sender.urls[0].find("&event=started&stats=app=App,ver=1,lang=enUS,sta=2"), std::string::npos);
  EXPECT_NE(sender.urls[1].find("&event=stopped"), std::string::npos);
  EXPECT_EQ(sender.urls[1].find("stats"), std::string::npos);
  // Send changes both settings from what a new callback starts with, which is blocking and 10000
  // ms.
  EXPECT_EQ(sender.blocking, (std::vector<bool>{false, false}));
  EXPECT_EQ(sender.timeouts, (std::vector<uint32_t>{1000, 1000}));
  EXPECT_EQ(ReportV2::Snapshot().size(), 1u);  // the entries stay
}

TEST_F(ReportV2Test, ARequestThatCannotStartIsNotWaitedFor) {
  TestSender sender(false);
  Tracker::SetRequestSender(&sender);
  ReportV2::Init("App", "1", "zhTW");
  ReportV2::Send();  // would hang if it waited for a completion that never comes
  // The stopped request is still tried after the started one was refused.
  EXPECT_EQ(sender.urls.size(), 2u);
}

TEST_F(ReportV2Test, NoEndpointOrNoSenderSendsNothing) {
  TestSender sender;
  ReportV2::Init("App", "1", "deAT");
  Tracker::SetRequestSender(&sender);
  ReportV2::Send();
  EXPECT_TRUE(sender.urls.empty());
}

TEST_F(ReportV2Test, TheCallbackCollectsTheBodyAndStartsBlockingWithTenSeconds) {
  Tracker::TrackerHttpDataDownloadCallBack callback;
  EXPECT_TRUE(callback.IsBlocking());
  EXPECT_EQ(callback.GetTimeoutMs(), 10000u);
  // The body may arrive in pieces, which are appended in the order they come.
  EXPECT_TRUE(callback.OnData("ab", 2));
  EXPECT_TRUE(callback.OnData("c", 1));
  EXPECT_EQ(callback.Response(), "abc");
  callback.OnComplete(0);
  callback.WaitForCompletion();  // the signal came first and is kept
}

TEST_F(ReportV2Test, EightThreadsWriteTheListTogether) {
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  std::atomic<int> ready{0};
  TestSupport::RunOnThreads(kThreads, [&ready](int t) {
    // Each thread counts itself in and spins until all eight are there, so that their writes
    // overlap instead of running one after another.
    ready.fetch_add(1);
    while (ready.load() < kThreads) {
    }
    for (int i = 0; i < kNames; ++i) {
      const std::string own = "t" + std::to_string(t) + "-" + std::to_string(i);
      ReportV2::SetInt(own, i);
      ReportV2::SetString("stg", own);  // every thread replaces the same entry
      ReportV2::SetInt64("rt", i);
      // Odd numbers are removed again, so each thread leaves 100 of its 200 own names. Eight
      // threads leave 800, and the shared "stg" and "rt" make 802.
      if (i % 2) ReportV2::Remove(own);
      (void)ReportV2::Snapshot();
    }
  });
  const std::vector<std::string> texts = ReportV2::Snapshot();
  EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads * kNames / 2 + 2));
  int stg = 0;
  for (const std::string& text : texts) stg += text.compare(0, 4, "stg=") == 0;
  EXPECT_EQ(stg, 1);
}
