// The streaming queue over a scripted storage record: the inactive answers,
// resident requests completing at once, a paused queue holding its requests,
// failed fetches leaving the queue (asynchronous ones too) with their
// callbacks failed and the requests behind them served, partial progress
// taken up again without blocking the rest, a blocking fetch true only for a
// resident range, and the download-rate tracker.
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "CountedCompletion.h"
#include "GTest.h"
#include "WaitUntil.h"
#include "Tessaril/Streaming/Queue.h"

namespace {

using namespace Tessaril::Streaming;

// A storage record whose answers the test scripts per range offset.
class ScriptedStorage : public IStorageRecord {
 public:
  void AddRef() override { ++references; }
  void Release() override { --references; }
  bool IsRangeResident(int64_t offset, int64_t) override {
    std::lock_guard<std::mutex> hold(lock);
    return resident[offset];
  }
  int32_t ProcessRequest(int64_t offset, int64_t) override {
    std::lock_guard<std::mutex> hold(lock);
    ++processed[offset];
    auto& script = answers[offset];
    int32_t answer = script.empty() ? 0 : script.front();
    if (script.size() > 1) script.erase(script.begin());
    if (answer == 0 && !fetchLies) resident[offset] = true;
    return answer;
  }
  int64_t CountResidentBytes(int64_t offset, int64_t length) override { return resident[offset] ? length : 0; }
  bool RequestRange(int64_t offset, int64_t, int32_t, int32_t) override {
    resident[offset] = false;
    return true;
  }
  int Processed(int64_t offset) {
    std::lock_guard<std::mutex> hold(lock);
    return processed[offset];
  }

  std::mutex lock;
  std::map<int64_t, bool> resident;
  std::map<int64_t, std::vector<int32_t>> answers;  // in turn; the last one stays
  std::map<int64_t, int> processed;
  bool fetchLies = false;  // answers 0 without the bytes
  std::atomic<int> references{0};
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { SetStreamingActive(true); }
  void TearDown() override {
    SetQueue(nullptr);
    queue.Stop();
    SetStreamingActive(false);
    EXPECT_EQ(0, storage.references) << "every request let its storage go";
  }
  bool Async(int64_t offset) {
    return FetchRangeAsync(&storage, new CountedCompletion(&runs, &successes), offset, 10, 0);
  }

  ScriptedStorage storage;
  BasicQueue queue;
  std::atomic<int> runs{0};
  std::atomic<int> successes{0};
};

TEST_F(QueueTest, InactiveStreamingAnswersLocalAndRefusesFetches) {
  SetStreamingActive(false);
  EXPECT_TRUE(IsRangeResident(&storage, 0, 10));
  storage.resident[0] = false;
  SetStreamingActive(true);
  EXPECT_FALSE(IsRangeResident(&storage, 0, 10));
  EXPECT_TRUE(IsRangeResident(&storage, 0, 0)) << "an empty range";
  EXPECT_TRUE(IsRangeResident(nullptr, 0, 10)) << "no storage record";
  int32_t code = -1;
  EXPECT_FALSE(FetchRange(&code, &storage, 0, 10, 0)) << "no queue";
  EXPECT_FALSE(Async(0));
  EXPECT_EQ(1, runs);
  EXPECT_EQ(0, successes) << "a refused submission fails its callback";
  EXPECT_EQ(-1, GetResidentLength(nullptr, 0, 10));
}

TEST_F(QueueTest, AResidentRangeCompletesAtOnceWithSuccess) {
  ASSERT_TRUE(queue.Start(true));
  SetQueue(&queue);
  storage.resident[0] = true;
  int32_t code = -1;
  EXPECT_TRUE(FetchRange(&code, &storage, 0, 10, 0));
  EXPECT_EQ(0, code);
  EXPECT_TRUE(Async(0));
  EXPECT_EQ(1, runs);
  EXPECT_EQ(1, successes);
  EXPECT_EQ(0u, queue.QueuedCount());
  EXPECT_EQ(0, storage.Processed(0));
}

TEST_F(QueueTest, APausedQueueHoldsItsRequestsUntilResumed) {
  ASSERT_TRUE(queue.Start(true));
  SetQueue(&queue);
  EXPECT_TRUE(Async(0));
  EXPECT_TRUE(Async(100));
  EXPECT_EQ(2u, queue.QueuedCount());
  EXPECT_EQ(0, runs);
  queue.Resume();
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return runs == 2; }));
  EXPECT_EQ(2, successes);
  EXPECT_EQ(1, storage.Processed(0));
}

TEST_F(QueueTest, FailedFetchesLeaveTheQueueAndTheRequestsBehindAreServed) {
  ASSERT_TRUE(queue.Start(true));
  SetQueue(&queue);
  storage.answers[0] = {2};       // fails for good
  storage.answers[100] = {1, 1, 0};  // one window at a time
  EXPECT_TRUE(Async(0));
  EXPECT_TRUE(Async(100));
  EXPECT_TRUE(Async(200));
  queue.Resume();
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return runs == 3; }));
  EXPECT_EQ(2, successes) << "only the failed one fails";
  EXPECT_EQ(1, storage.Processed(0)) << "a failed request is not tried again";
  EXPECT_EQ(3, storage.Processed(100));
  EXPECT_EQ(0u, queue.QueuedCount());

  // A blocking fetch of a failing range hears at once, with "invalid".
  int32_t code = -1;
  EXPECT_FALSE(FetchRange(&code, &storage, 0, 10, 0));
  EXPECT_EQ(2, code);
}

TEST_F(QueueTest, ABlockingFetchIsTrueOnlyForARangeThatBecameResident) {
  ASSERT_TRUE(queue.Start(false));
  SetQueue(&queue);
  int32_t code = -1;
  EXPECT_TRUE(FetchRange(&code, &storage, 0, 10, 0));
  EXPECT_EQ(0, code);
  storage.fetchLies = true;
  EXPECT_FALSE(FetchRange(&code, &storage, 100, 10, 0)) << "done, but the bytes are not there";
  EXPECT_EQ(2, code);
}

TEST_F(QueueTest, DrainServesTheQueueOnTheCallingThread) {
  // No worker: Start is never called.
  SetQueue(&queue);
  storage.answers[100] = {1, 0};
  EXPECT_TRUE(Async(0));
  EXPECT_TRUE(Async(100));
  queue.Drain();
  EXPECT_EQ(2, runs);
  EXPECT_EQ(2, successes);
  EXPECT_EQ(0u, queue.QueuedCount());
}

TEST_F(QueueTest, StopCancelsWhatIsQueued) {
  ASSERT_TRUE(queue.Start(true));
  SetQueue(&queue);
  EXPECT_TRUE(Async(0));
  queue.Stop();
  EXPECT_EQ(1, runs);
  EXPECT_EQ(0, successes);
  EXPECT_EQ(0, storage.Processed(0));
}

TEST(RateTrackerTest, RatesComeFromTheOldestAndNewestSamples) {
  RateTracker rate;
  rate.InitRate(1000);
  EXPECT_EQ(0, rate.GetRate()) << "no samples";
  rate.AddBytesAt(500, 1500);  // the first sample: 500 bytes 500 ms after the reference
  EXPECT_EQ(1000, rate.GetRate());
  rate.AddBytesAt(1500, 1550);  // within 100 ms: no new sample
  EXPECT_EQ(1000, rate.GetRate());
  rate.AddBytesAt(0, 2500);  // 1500 more bytes in 1000 ms
  EXPECT_EQ(1500, rate.GetRate());
  rate.InitRate(0);
  rate.AddBytesAt(3, 1000);
  rate.AddBytesAt(0, 2000);
  EXPECT_EQ(0, rate.GetRate()) << "3 bytes... then none: no difference";
  rate.AddBytesAt(2, 3000);
  EXPECT_EQ(1, rate.GetRate()) << "2 bytes in 2 s: multiplied before it is divided";

  // Past the ring's 51 samples the oldest ones go.
  rate.InitRate(0);
  for (int i = 1; i <= 60; ++i) rate.AddBytesAt(i <= 10 ? 1000000 : 1000, uint64_t(i) * 1000);
  EXPECT_EQ(1000, rate.GetRate());
}

TEST(RateTrackerTest, TheObserverIsSilentForTheFirstFiveSeconds) {
  static std::atomic<int> calls{0};
  RateTracker rate;
  rate.InitRate(0);
  rate.SetObserver([](const int32_t*, int64_t, int64_t) { ++calls; }, true);
  rate.AddBytesAt(10, 4000);
  EXPECT_EQ(0, calls);
  rate.AddBytesAt(10, 6000);
  EXPECT_EQ(1, calls);
}

}  // namespace
