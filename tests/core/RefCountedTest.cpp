// Reference counting and the locked queue.
#include <atomic>
#include <vector>

#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/RefCounted.h"
#include "Tessaril/ThreadSafeQueue.h"

using Tessaril::Jobs::RefPtr;
using Tessaril::Lock::RefCounted;
using Tessaril::Util::ThreadSafeQueue;

namespace {

// Tests shared ownership and the locked queue by counting live objects: each one raises this
// counter when built and lowers it when destroyed, so a leak or an early release shows in the
// number. The tests share the counter, and those that use it set it to zero first.
std::atomic<int> g_alive{0};

struct Counted : RefCounted {
  explicit Counted(int v) : value(v) { ++g_alive; }
  ~Counted() override { --g_alive; }
  int value;
};

TEST(RefCountedTest, PointersShareOwnershipAndSelfAssignmentIsSafe) {
  g_alive = 0;
  {
    RefPtr<Counted> a(new Counted(1));
    EXPECT_EQ(a->GetRefCount(), 1);
    RefPtr<Counted> b = a;
    EXPECT_EQ(a->GetRefCount(), 2);
    // The count stands at 2, and assigning a pointer to itself must neither add nor drop a
    // reference.
    a = a;
    EXPECT_EQ(a->GetRefCount(), 2);
    b = b;
    b.Reset();
    EXPECT_EQ(g_alive.load(), 1);
    EXPECT_EQ(a->GetRefCount(), 1);
    a = new Counted(2);  // the first object goes
    EXPECT_EQ(g_alive.load(), 1);
    EXPECT_EQ(a->value, 2);
  }
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(RefCountedTest, QueueKeepsObjectsAliveAndReleasesThemWhenDestroyed) {
  g_alive = 0;
  // Kept on the heap so that the test can destroy it while it still holds both objects.
  auto* queue = new ThreadSafeQueue<RefPtr<Counted>>();
  {
    RefPtr<Counted> produced(new Counted(7));
    queue->Push(produced);
  }
  EXPECT_EQ(g_alive.load(), 1) << "the queue's copy keeps it alive";
  queue->Push(RefPtr<Counted>(new Counted(8)));
  EXPECT_EQ(queue->Front()->value, 7);
  delete queue;
  EXPECT_EQ(g_alive.load(), 0) << "destroying the queue released what it held";
}

TEST(RefCountedTest, QueueIsFifoAndEmptyPopsChangeNothing) {
  ThreadSafeQueue<int> queue;
  int out = -1;
  EXPECT_FALSE(queue.Pop());
  EXPECT_FALSE(queue.TryPop(out));
  EXPECT_EQ(out, -1);
  for (int i = 0; i < 5; ++i) queue.Push(i);
  EXPECT_TRUE(queue.Pop());
  // Starts at 1 because the Pop above discarded 0.
  for (int i = 1; i < 5; ++i) {
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, i);
  }
  EXPECT_FALSE(queue.TryPop(out));
}

TEST(RefCountedTest, FourProducersOneConsumerLoseNothingAndKeepEachOrder) {
  g_alive = 0;
  constexpr int kPerProducer = 20000;
  ThreadSafeQueue<RefPtr<Counted>> queue;
  std::atomic<int> producersDone{0};
  std::vector<int> lastSeen(4, -1);
  int received = 0;
  bool ordered = true;

  TestSupport::TestThread consumer([&] {
    RefPtr<Counted> item;
    // The order matters: producers count themselves done after their last push, so once all four
    // are seen, an empty queue is final. Reading the size first could miss items pushed in
    // between.
    while (producersDone.load() < 4 || queue.Size() > 0) {
      if (!queue.TryPop(item)) continue;
      // The value carries both numbers: 45003 is producer 2, sequence 5003.
      const int producer = item->value / kPerProducer, sequence = item->value % kPerProducer;
      // Order is promised only within one producer, since the four interleave freely.
      if (sequence <= lastSeen[producer]) ordered = false;
      lastSeen[producer] = sequence;
      ++received;
      item.Reset();
    }
  });
  TestSupport::RunOnThreads(4, [&](int producer) {
    for (int i = 0; i < kPerProducer; ++i) queue.Push(RefPtr<Counted>(new Counted(producer * kPerProducer + i)));
    ++producersDone;
  });
  consumer.Join();
  // The plain counters are written by the consumer alone and read after its Join, so they need no
  // lock.
  EXPECT_EQ(received, 4 * kPerProducer);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(g_alive.load(), 0);
}

}  // namespace
