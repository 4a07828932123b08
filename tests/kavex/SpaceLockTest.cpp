// The space lock of an archive: a placement (the writer of one new sectored
// file) holds it across calls; a second placement from the same thread fails
// instead of being given the same position; the placement may be ended on
// another thread; other threads that need the append position wait for it,
// those that only keep accounts do not.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "BlockedThread.h"
#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Lock.h"
#include "ZFileArchiveObject.h"
#include "ZFileSpace.h"

namespace {

constexpr uint64_t kUnknown = ZFILE_APPEND_POSITION_UNKNOWN;
constexpr uint64_t kStart = 208;

std::unique_ptr<ZFileArchiveObject> MakeArchive() {
  auto archive = std::make_unique<ZFileArchiveObject>(0);
  archive->header.version = 3;
  archive->header.headerSize = static_cast<uint32_t>(kStart);
  archive->ComputeAppendPosition(static_cast<int32_t>(kStart));
  return archive;
}

// Polls until done is set; false after a minute or more (only a waiter that
// is never woken gets there; a loaded machine may take seconds to run one).
bool WaitFor(const std::atomic<bool>& done) {
  for (int i = 0; i < 60000 && !done.load(); ++i) Tessaril::Thread::Sleep(1);
  return done.load();
}

TEST(SpaceLockTest, SecondPlacementFromTheSameThreadFails) {
  auto archive = MakeArchive();
  ZFileSpaceLock::Token first, second;
  ASSERT_EQ(kStart, archive->LockAppendPosition(&first));
  EXPECT_NE(ZFileSpaceLock::kNoToken, first);

  // Nothing this thread does beside its placement may hand out the append
  // position or move it.
  EXPECT_EQ(kUnknown, archive->LockAppendPosition(&second));
  EXPECT_EQ(ZFileSpaceLock::kNoToken, second);
  EXPECT_EQ(kUnknown, archive->AllocateSpace(100, 0, 0));
  EXPECT_EQ(kUnknown, archive->AllocateSpace(100, 1, 0));
  archive->blocks.push_back({kStart - 100, 100, 100, 0, 0, 0, {}, 0, 0});
  EXPECT_FALSE(archive->ShrinkRangeAtEnd(kStart - 100, 100, 0, 0));
  // Reserving is only bookkeeping and goes on.
  EXPECT_TRUE(archive->ReserveSpace(1000));
  archive->RebuildFreeSpaceMap();
  EXPECT_EQ(kStart, archive->appendPosition);

  EXPECT_TRUE(archive->AdvanceAndUnlockSpace(first, 500, 1000));
  EXPECT_EQ(kStart + 500, archive->appendPosition);
  EXPECT_EQ(0u, archive->reservedSpace);
  // A token ends its placement once; afterwards the lock is free again.
  EXPECT_FALSE(archive->AdvanceAndUnlockSpace(first, 500, 0));
  EXPECT_FALSE(archive->AdvanceAndUnlockSpace(ZFileSpaceLock::kNoToken, 500, 0));
  EXPECT_EQ(kStart + 500, archive->appendPosition);
  ASSERT_EQ(kStart + 500, archive->LockAppendPosition(&second));
  EXPECT_NE(first, second);
  EXPECT_TRUE(archive->AdvanceAndUnlockSpace(second, 0, 0));

  // No placement before the append position is known.
  auto fresh = std::make_unique<ZFileArchiveObject>(0);
  EXPECT_EQ(kUnknown, fresh->LockAppendPosition(&first));
  EXPECT_EQ(ZFileSpaceLock::kNoToken, first);
  EXPECT_FALSE(fresh->spaceLock.PlacementHeld());
}

TEST(SpaceLockTest, PlacementEndsOnAnotherThread) {
  auto archive = MakeArchive();
  ZFileSpaceLock::Token token = ZFileSpaceLock::kNoToken;
  uint64_t position = 0;
  TestSupport::TestThread([&] { position = archive->LockAppendPosition(&token); }).Join();
  ASSERT_EQ(kStart, position);
  EXPECT_TRUE(archive->spaceLock.PlacementHeld());

  // Keeping accounts does not wait for the placement (a creation or removal
  // holding the archive lock must not wait for a writer that needs it), and
  // the append position, which the placement owns, does not move back.
  archive->blocks.push_back({kStart - 100, 100, 100, 0, 0, 0, {}, 0, 0});
  bool reserved = false, shrunk = true;
  TestSupport::TestThread([&] {
    reserved = archive->ReserveSpace(300);
    shrunk = archive->ShrinkRangeAtEnd(kStart - 100, 100, 0, 0);
    archive->RebuildFreeSpaceMap();
  }).Join();
  EXPECT_TRUE(reserved);
  EXPECT_FALSE(shrunk);
  EXPECT_EQ(kStart, archive->appendPosition);

  // The thread that took it has ended; this one, which never took it, waits
  // for it like any other...
  std::atomic<bool> allocated{false};
  uint64_t next = 0;
  TestSupport::BlockWatch watch;
  TestSupport::TestThread waiter([&] {
    watch.AboutToBlock();
    next = archive->AllocateSpace(10, 0, 0);
    allocated = true;
  });
  ASSERT_TRUE(watch.WaitUntilBlocked([&] { return allocated.load(); }));
  EXPECT_FALSE(allocated.load());

  // ...until the token's holder ends the placement, here from a third thread.
  bool ended = false;
  TestSupport::TestThread([&] { ended = archive->AdvanceAndUnlockSpace(token, 300, 300); }).Join();
  EXPECT_TRUE(ended);
  ASSERT_TRUE(WaitFor(allocated));
  waiter.Join();
  EXPECT_EQ(kStart + 300, next);
  EXPECT_EQ(kStart + 310, archive->appendPosition);
  EXPECT_EQ(0u, archive->reservedSpace);
  EXPECT_FALSE(archive->spaceLock.PlacementHeld());
}

TEST(SpaceLockTest, ThreadsContendForPlacements) {
  auto archive = MakeArchive();

  // One placement held: another thread's placement waits for it and then
  // starts where the first file ends.
  ZFileSpaceLock::Token held;
  ASSERT_EQ(kStart, archive->LockAppendPosition(&held));
  std::atomic<bool> placed{false};
  uint64_t second = 0;
  TestSupport::BlockWatch watch;
  TestSupport::TestThread other([&] {
    ZFileSpaceLock::Token token;
    watch.AboutToBlock();
    second = archive->LockAppendPosition(&token);
    placed = true;
    EXPECT_TRUE(archive->AdvanceAndUnlockSpace(token, 64, 0));
  });
  ASSERT_TRUE(watch.WaitUntilBlocked([&] { return placed.load(); }));
  EXPECT_FALSE(placed.load());
  EXPECT_TRUE(archive->AdvanceAndUnlockSpace(held, 1000, 0));
  other.Join();
  EXPECT_EQ(kStart + 1000, second);
  EXPECT_EQ(kStart + 1064, archive->appendPosition);

  // Many writers at once, sector writers and whole-file writers mixed: every
  // file gets its own range and the ranges tile the space behind kStart.
  const uint64_t base = archive->appendPosition;
  struct Range {
    uint64_t position, size;
  };
  std::mutex guard;
  std::vector<Range> ranges;
  constexpr int kThreads = 8, kFiles = 200;
  TestSupport::RunOnThreads(kThreads, [&](int thread) {
    for (int i = 0; i < kFiles; ++i) {
      const uint64_t size = 1 + static_cast<uint64_t>((thread * 7919 + i * 104729) % 5000);
      uint64_t position;
      if ((thread + i) % 3) {
        ZFileSpaceLock::Token token;
        position = archive->LockAppendPosition(&token);
        ASSERT_NE(kUnknown, position);
        if (i % 5 == 0) Tessaril::Thread::Sleep(0);
        ASSERT_TRUE(archive->AdvanceAndUnlockSpace(token, size, 0));
      } else {
        position = archive->AllocateSpace(size, 1, 0);
        ASSERT_NE(kUnknown, position);
      }
      std::lock_guard<std::mutex> hold(guard);
      ranges.push_back({position, size});
    }
  });
  ASSERT_EQ(size_t{kThreads * kFiles}, ranges.size());
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.position < b.position; });
  uint64_t expected = base;
  for (const Range& range : ranges) {
    ASSERT_EQ(expected, range.position);
    expected += range.size;
  }
  EXPECT_EQ(expected, archive->appendPosition);
}

}  // namespace
