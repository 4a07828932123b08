// The pooled engine's platform-neutral part: the throttle, the order of
// connection keys, the WinINet error map and the error reports.
#include <cstring>

#include "GTest.h"
#include "HttpRequestParts.h"
#include "PooledEngine.h"
#include "Tessaril/ThreadErrorContext.h"

using Tessaril::URL::ConnectionKey;
using Tessaril::URL::ConnectionKeyLess;
using Tessaril::URL::TransferStats;

namespace {

// The clock stands still unless a test moves it, so the backlog that drains between two calls is
// exact. It counts nanoseconds: adding 500000000 below makes half a second.
Tessaril::Time::Timestamp gFrozenNow = 1000000000;
Tessaril::Time::Timestamp FrozenClock() { return gFrozenNow; }

TEST(PooledEngineTest, ThrottleLetsTheBacklogDrainAtTheRate) {
  TransferStats stats;
  stats.clock = FrozenClock;
  // Without a rate every read passes and nothing is counted.
  stats.AddToBacklog(1 << 30);
  EXPECT_TRUE(stats.MayRead());
  EXPECT_EQ(0, stats.ReadDelayMs());
  EXPECT_EQ(0, stats.backlog);

  stats.SetRate(4096);
  struct Case {
    int64_t backlog;
    bool mayRead;
    int32_t delayMs;
  };
  // At rate 4096 a read passes while the backlog is at most half a second's worth, 2048. The delay
  // is the time the excess needs to drain: (4096 - 2048) / 4096 s is 500 ms. For 2049 it rounds
  // down to 0 although the read is refused, and for 1000000 it is capped at 1000 ms.
  const Case cases[] = {{0, true, 0}, {2048, true, 0}, {2049, false, 0}, {4096, false, 500}, {1000000, false, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backlog);
    stats.backlog = c.backlog;
    EXPECT_EQ(c.mayRead, stats.MayRead());
    EXPECT_EQ(c.delayMs, stats.ReadDelayMs());
  }
  // Half a second later half the rate has drained.
  stats.backlog = 4096;
  (void)stats.MayRead();
  gFrozenNow += 500000000;
  EXPECT_TRUE(stats.MayRead());
  EXPECT_EQ(2048, stats.backlog);
  // Five seconds would drain 20480, far more than the 2048 left; the backlog stops at zero and
  // doesn't go negative.
  gFrozenNow += 5000000000;
  stats.DrainBacklog();
  EXPECT_EQ(0, stats.backlog);
}

TEST(PooledEngineTest, ConnectionKeysOrderByNumberHostAndNumber) {
  auto key = [](uint32_t first, const char* host, int32_t second) {
    ConnectionKey k;
    k.first = first;
    k.host = host;
    k.second = second;
    return k;
  };
  // Each key is ordered before the next one.
  const ConnectionKey ordered[] = {key(1, "b", 5), key(0x80000000u, "a", 0), key(0x80000000u, "ab", -7),
                                   key(0x80000000u, "ab", 3), key(0x80000000u, "b", -100),
                                   key(0x80000000u, "\xC3", 0)};
  // The first number decides before the host and compares unsigned, so 1 precedes 0x80000000.
  // Hosts compare as unsigned bytes, a prefix first, which puts "\xC3" after "b". The second
  // number is signed: -7 precedes 3.
  ConnectionKeyLess less;
  for (size_t i = 0; i + 1 < sizeof ordered / sizeof ordered[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(less(ordered[i], ordered[i + 1]));
    EXPECT_FALSE(less(ordered[i + 1], ordered[i]));
    EXPECT_FALSE(less(ordered[i], ordered[i]));
  }
  EXPECT_TRUE(less(key(0, "a", 0), key(0, "B", 0)) == false) << "case-sensitive: 'B' sorts before 'a'";
}

TEST(PooledEngineTest, InternetErrorsMapToDownloadStatuses) {
  const uint32_t errors[] = {0, 12002, 12007, 12029, 5, 12030};
  // Paired with the errors by index; 5 and 12030 both end in the general status 1.
  const int32_t statuses[] = {0, 2, 7, 8, 1, 1};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(statuses[i], Tessaril::URL::StatusFromInternetError(errors[i]));
}

TEST(PooledEngineTest, ErrorsArePushedWithTheHttpFacility) {
  // The report returns false, so a failing function can report and return in one statement.
  EXPECT_FALSE(Tessaril::URL::ReportHttpError("Callback given invalid context: msg=60"));
  const ErrorRecord* head = GetErrorChain();
  ASSERT_NE(nullptr, head);
  EXPECT_EQ(3, head->code);
  EXPECT_EQ(21, head->facility);
  EXPECT_STREQ("Callback given invalid context: msg=60", head->message);
  // A null message still pushes a record, whose text is empty; the newest record is the chain's
  // head.
  EXPECT_FALSE(Tessaril::URL::ReportHttpError(nullptr));
  EXPECT_STREQ("", GetErrorChain()->message);
}

}  // namespace
