// Archive handles and the slot table: handle layout and order, running out
// of slots, stale and 0 handles, double close, deferred teardown with its
// close callback and lock depth, views releasing their parent, the holders,
// the release log, the registration, and resolvers racing teardowns.
//
// Every test leaves all 256 slots free (checked by the fixture), so the
// process-wide table starts clean for the next.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "GTest.h"
// ScratchFolder.h brings windows.h: before File.h, which undoes its name macros.
#include "ScratchFolder.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/Using.h"
#include "TestThread.h"

namespace {

constexpr uint32_t kAliveMark = 0xA11CE5EDu;
std::atomic<int> g_doubleTeardowns{0};

// A test archive that counts its teardowns and poisons itself on Destroy,
// so that a second teardown or a use after it shows.
class TestArchive : public ZFileArchive {
 public:
  TestArchive(uint32_t archivePriority, std::atomic<int>* destroyed)
      : ZFileArchive(archivePriority), destroyed_(destroyed) {}
  void Destroy() override {
    if (mark != kAliveMark) g_doubleTeardowns.fetch_add(1);
    mark = 0;
    if (destroyed_) destroyed_->fetch_add(1);
    ZFileArchive::Destroy();
  }
  uint32_t mark = kAliveMark;  // kAliveMark until destroyed

 private:
  std::atomic<int>* destroyed_;
};

// What an opener does: make the object, claim a slot, count the open handle.
TestArchive* OpenTestArchive(const char* name, std::atomic<int>* destroyed = nullptr, uint32_t priority = 1) {
  TestArchive* archive = new TestArchive(priority, destroyed);
  archive->SetName(name);
  if (!ZFileClaimArchiveSlot(archive)) {
    ZFileReportOutOfHandles(ZFileMessages::kOpenArchiveOutOfHandles, name);
    delete archive;
    return nullptr;
  }
  archive->OpenCount.store(1);
  return archive;
}

int FreeSlots() {
  int free = 0;
  for (const ArchiveSlot& slot : ZFileGlobals::Get()->slots)
    if (slot.referenceCount.load() == 0 && !slot.archive.load() && slot.handle.load() == 0) ++free;
  return free;
}

class ZFileHandleTest : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(FreeSlots(), int(kZFileSlotCount)) << "a test left slots taken";
    EXPECT_EQ(g_doubleTeardowns.load(), 0);
  }
};

void ExpectNewestRecord(int32_t code, const std::string& message) {
  const ErrorRecord* record = GetErrorChain();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, code);
  EXPECT_EQ(record->facility, ZFILE_ERROR_FACILITY);
  EXPECT_EQ(std::string(record->message), message);
}

// ---------------------------------------------------------------------------

TEST_F(ZFileHandleTest, HandleCarriesSlotSequenceAndPriority) {
  std::atomic<int> destroyed{0};
  TestArchive* first = OpenTestArchive("First.kvx", &destroyed, 3);
  TestArchive* second = OpenTestArchive("Second.kvx", &destroyed, 3);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->sequenceNumber, first->sequenceNumber + 1);
  const HZArchive h = first->handle;
  EXPECT_EQ(h.SlotIndex(), uint32_t(first->slotIndex));
  EXPECT_EQ(h.low, (first->sequenceNumber << 8) | h.SlotIndex());
  EXPECT_EQ(h.high, (3u << 16) | (first->sequenceNumber >> 24));
  EXPECT_GT(second->handle, first->handle);  // later above earlier within a priority

  // A sequence number with bit 31 set copies it into bits 40-47, and a higher
  // priority sorts above any sequence.
  TestArchive* late = new TestArchive(2, &destroyed);
  late->sequenceNumber = 0x80000001u;
  ASSERT_TRUE(ZFileClaimArchiveSlot(late));
  EXPECT_EQ(late->handle.low, 0x00000100u | late->handle.SlotIndex());
  EXPECT_EQ(late->handle.high, (2u << 16) | 0xFF00u | 0x80u);
  EXPECT_LT(late->handle, first->handle);
  EXPECT_EQ(GetArchivePtr(late->handle, false), late);

  EXPECT_TRUE(ZFileCloseArchive(first->handle));
  EXPECT_TRUE(ZFileCloseArchive(second->handle));
  EXPECT_TRUE(ZFileCloseArchive(late->handle));
  EXPECT_EQ(destroyed.load(), 3);
}

TEST_F(ZFileHandleTest, ZeroHandleAndUnreachablePriorities) {
  ZFileSetLastError(12345);
  SetErrorChain(nullptr);
  EXPECT_EQ(GetArchivePtr(HZArchive(), true), nullptr);
  EXPECT_EQ(GetArchivePtr(HZArchive(), false), nullptr);
  EXPECT_EQ(ZFileGetLastError(), 12345);
  EXPECT_EQ(GetErrorChain(), nullptr);

  std::atomic<int> destroyed{0};
  TestArchive* highest = OpenTestArchive("Highest.kvx", &destroyed, 0xFFFF);
  ASSERT_NE(highest, nullptr);
  EXPECT_EQ(highest->handle.high >> 16, 0xFFFFu);
  EXPECT_EQ(GetArchivePtr(highest->handle, false), highest);

  // Such an archive takes a slot but cannot be reached; only its own
  // reference can release it.
  TestArchive* unreachable = OpenTestArchive("Unreachable.kvx", &destroyed, 0x10000);
  ASSERT_NE(unreachable, nullptr);
  EXPECT_TRUE(unreachable->handle.IsNull());
  EXPECT_EQ(FreeSlots(), int(kZFileSlotCount) - 2);
  EXPECT_TRUE(unreachable->ReleaseOpenHandle());
  EXPECT_TRUE(ZFileCloseArchive(highest->handle));
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_FALSE(ZFileArchive::ReleaseIfSet(nullptr));
}

TEST_F(ZFileHandleTest, TheArchiveAfterAll256IsRefusedUntilOneCloses) {
  std::atomic<int> destroyed{0};
  std::vector<TestArchive*> open;
  for (uint32_t i = 0; i < kZFileSlotCount; ++i) {
    TestArchive* archive = OpenTestArchive("Full.kvx", &destroyed);
    ASSERT_NE(archive, nullptr) << "archive " << i;
    open.push_back(archive);
  }
  ZFileSetLastError(0);
  SetLastErrorCode(0);
  EXPECT_EQ(OpenTestArchive("Extra.kvx", &destroyed), nullptr);
  EXPECT_EQ(GetLastErrorCode(), ZFILE_ERROR_OUT_OF_HANDLES);
  EXPECT_EQ(ZFileGetLastError(), 0);  // a thread code only
  ExpectNewestRecord(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileOpenArchive - Out of Archive Handles - Extra.kvx");
  ZFileReportOutOfHandles(ZFileMessages::kOpenViewOutOfHandles, "Parent.kvx", "View");
  ExpectNewestRecord(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileOpenArchiveView - Out of Archive Handles - Parent.kvx / View");

  const int32_t freed = open[100]->slotIndex;
  EXPECT_TRUE(ZFileCloseArchive(open[100]->handle));
  TestArchive* next = OpenTestArchive("Next.kvx", &destroyed);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->slotIndex, freed);
  open[100] = next;

  for (TestArchive* archive : open) EXPECT_TRUE(ZFileCloseArchive(archive->handle));
  EXPECT_EQ(destroyed.load(), int(kZFileSlotCount) + 1);
}

TEST_F(ZFileHandleTest, StaleHandleOfAReusedSlotResolvesToNothing) {
  std::atomic<int> destroyed{0};
  TestArchive* old = OpenTestArchive("Old.kvx", &destroyed);
  ASSERT_NE(old, nullptr);
  const HZArchive stale = old->handle;
  EXPECT_TRUE(ZFileCloseArchive(stale));

  // Open and close until the slot is taken again.
  TestArchive* reuser = nullptr;
  for (uint32_t i = 0; i < kZFileSlotCount && !reuser; ++i) {
    TestArchive* archive = OpenTestArchive("New.kvx", &destroyed);
    ASSERT_NE(archive, nullptr);
    if (archive->handle.SlotIndex() == stale.SlotIndex()) {
      reuser = archive;
    } else {
      EXPECT_TRUE(ZFileCloseArchive(archive->handle));
    }
  }
  ASSERT_NE(reuser, nullptr);
  ASSERT_NE(reuser->handle, stale);

  for (bool addReference : {true, false}) {
    ZFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(stale, addReference), nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
    ExpectNewestRecord(ZFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
  }
  EXPECT_FALSE(ZFileCloseArchive(stale));
  // The new archive is untouched: one reference, still open.
  EXPECT_EQ(ZFileGlobals::Get()->slots[stale.SlotIndex()].referenceCount.load(), 1);
  EXPECT_EQ(reuser->OpenCount.load(), 1);
  EXPECT_EQ(GetArchivePtr(reuser->handle, false), reuser);
  EXPECT_TRUE(ZFileCloseArchive(reuser->handle));
}

TEST_F(ZFileHandleTest, SecondCloseFailsWithError6) {
  std::atomic<int> destroyed{0};
  // While a file still holds the archive, the second close finds it closing.
  TestArchive* held = OpenTestArchive("Held.kvx", &destroyed);
  ASSERT_NE(held, nullptr);
  const HZArchive h = held->handle;
  ZFileArchive* file = GetArchivePtr(h, true);
  ASSERT_EQ(file, held);
  EXPECT_TRUE(ZFileCloseArchive(h));
  EXPECT_EQ(held->OpenCount.load(), 0);
  ZFileSetLastError(0);
  SetLastErrorCode(0);
  EXPECT_FALSE(ZFileCloseArchive(h));
  EXPECT_EQ(GetLastErrorCode(), ZFILE_ERROR_INVALID_HANDLE);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
  ExpectNewestRecord(ZFILE_ERROR_INVALID_HANDLE, "ZFileCloseArchive - Stale Archive Handle - Held.kvx");
  EXPECT_EQ(held->OpenCount.load(), 0);  // not decremented twice
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_TRUE(file->Release());
  EXPECT_EQ(destroyed.load(), 1);

  // Once the archive is gone, the handle no longer resolves.
  TestArchive* plain = OpenTestArchive("Plain.kvx", &destroyed);
  ASSERT_NE(plain, nullptr);
  const HZArchive p = plain->handle;
  EXPECT_TRUE(ZFileCloseArchive(p));
  EXPECT_FALSE(ZFileCloseArchive(p));
  ExpectNewestRecord(ZFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
  EXPECT_EQ(destroyed.load(), 2);
}

// A write-back stand-in: resolves and releases its own archive through the
// normal API, and has another thread try the same.
std::atomic<int> g_callbackRuns{0};
std::atomic<int> g_callbackDepth{0};
std::atomic<bool> g_callbackResolved{false};
std::atomic<bool> g_otherThreadResolved{true};
bool g_callbackResult = true;

bool WriteBack(ZFileArchive* archive) {
  g_callbackRuns.fetch_add(1);
  g_callbackDepth.store(*ZFileGetThreadLockDepth());
  ZFileArchive* self = GetArchivePtr(archive->handle, true);
  g_callbackResolved.store(self == archive && self->Release());
  {
    ZFileArchiveLock lock(archive->handle);  // the API's holder works here too
    if (!lock) g_callbackResolved.store(false);
  }
  const HZArchive h = archive->handle;
  TestSupport::TestThread other([h] { g_otherThreadResolved.store(GetArchivePtr(h, true) != nullptr); });
  other.Join();
  return g_callbackResult;
}

TEST_F(ZFileHandleTest, CloseWhileReferencedDefersTheTeardown) {
  for (bool callbackResult : {true, false}) {
    SCOPED_TRACE(callbackResult);
    g_callbackRuns = 0;
    g_callbackResult = callbackResult;
    std::atomic<int> destroyed{0};
    TestArchive* archive = OpenTestArchive("Written.kvx", &destroyed);
    ASSERT_NE(archive, nullptr);
    archive->closeCallback = WriteBack;
    ZFileArchive* file = GetArchivePtr(archive->handle, true);  // an open file's reference
    ASSERT_NE(file, nullptr);

    EXPECT_TRUE(ZFileCloseArchive(archive->handle));
    EXPECT_EQ(g_callbackRuns.load(), 0);
    EXPECT_EQ(destroyed.load(), 0);

    EXPECT_EQ(file->Release(), callbackResult);  // the last reference writes back and tears down
    EXPECT_EQ(g_callbackRuns.load(), 1);
    EXPECT_EQ(g_callbackDepth.load(), 1);
    EXPECT_TRUE(g_callbackResolved.load());
    EXPECT_FALSE(g_otherThreadResolved.load());  // other threads fail to resolve a dying archive
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(*ZFileGetThreadLockDepth(), 0);
  }
  // Without another reference, the close itself carries the teardown's result.
  g_callbackResult = false;
  TestArchive* archive = OpenTestArchive("Failing.kvx");
  ASSERT_NE(archive, nullptr);
  archive->closeCallback = WriteBack;
  EXPECT_FALSE(ZFileCloseArchive(archive->handle));
  g_callbackResult = true;
}

TEST_F(ZFileHandleTest, ViewReleasesItsParentWhenItGoes) {
  std::vector<std::string> order;
  struct Recording : TestArchive {
    Recording(std::vector<std::string>* log) : TestArchive(1, nullptr), log_(log) {}
    void Destroy() override {
      log_->push_back(GetName());
      TestArchive::Destroy();
    }
    std::vector<std::string>* log_;
  };
  auto open = [&](const char* name) {
    Recording* archive = new Recording(&order);
    archive->SetName(name);
    EXPECT_TRUE(ZFileClaimArchiveSlot(archive));
    archive->OpenCount.store(1);
    return archive;
  };

  Recording* parent = open("Parent.kvx");
  Recording* view = open("View");
  view->parent = parent->handle;
  parent->AddRef();  // what the view opener takes
  EXPECT_TRUE(ZFileCloseArchive(parent->handle));
  EXPECT_TRUE(order.empty());  // the view keeps its parent
  EXPECT_EQ(GetArchivePtr(parent->handle, false), parent);
  EXPECT_TRUE(ZFileCloseArchive(view->handle));
  EXPECT_EQ(order, (std::vector<std::string>{"Parent.kvx", "View"}));

  // A parent that cannot be resolved fails the view's teardown.
  order.clear();
  Recording* orphan = open("Orphan");
  orphan->parent = HZArchive(0x12345600u | 7u, 1u << 16);
  EXPECT_FALSE(ZFileCloseArchive(orphan->handle));
  EXPECT_EQ(order, (std::vector<std::string>{"Orphan"}));
}

TEST_F(ZFileHandleTest, HoldersReferenceLockAndRepoint) {
  std::atomic<int> destroyed{0};
  TestArchive* a = OpenTestArchive("A.kvx", &destroyed);
  TestArchive* b = OpenTestArchive("B.kvx", &destroyed);
  ASSERT_TRUE(a && b);
  ArchiveSlot& slotA = ZFileGlobals::Get()->slots[a->slotIndex];
  ArchiveSlot& slotB = ZFileGlobals::Get()->slots[b->slotIndex];

  auto lockedElsewhere = [](ZFileArchive* archive) {
    bool locked = false;
    TestSupport::TestThread probe([&] {
      Tessaril::Lock::Mutex* held = Tessaril::Lock::TryEnterMutex(&archive->archiveLock);
      locked = held == nullptr;
      if (held) Tessaril::Lock::LeaveMutex(held);
    });
    probe.Join();
    return locked;
  };

  {
    ZFileArchiveLock lock(a->handle);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock.Get(), a);
    EXPECT_EQ(slotA.referenceCount.load(), 2);
    EXPECT_TRUE(lockedElsewhere(a));

    // Re-pointing keeps the lock state and moves the reference.
    EXPECT_TRUE(lock.Set(b->handle));
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(slotA.referenceCount.load(), 1);
    EXPECT_EQ(slotB.referenceCount.load(), 2);
    EXPECT_FALSE(lockedElsewhere(a));
    EXPECT_TRUE(lockedElsewhere(b));

    // A handle that does not resolve leaves the holder empty.
    EXPECT_FALSE(lock.Set(HZArchive(0x100u, 0)));
    EXPECT_FALSE(lock);
    EXPECT_EQ(slotB.referenceCount.load(), 1);
    EXPECT_FALSE(lockedElsewhere(b));
  }
  {
    ZFileArchiveRef ref(a->handle);
    ASSERT_TRUE(ref);
    EXPECT_FALSE(ref.IsLocked());
    EXPECT_TRUE(ZFileCloseArchive(a->handle));
    EXPECT_EQ(destroyed.load(), 0);  // the holder's reference keeps it
  }
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(ZFileCloseArchive(b->handle));
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(ZFileHandleTest, ReleaseLogRecordsEveryTeardown) {
  // A folder of its own: two copies of the program at once must not append
  // to one log.
  bool created = false;
  const std::string folder = TestSupport::MakeScratchFolder("ZFileHandleTest", &created);
  if (!created) GTEST_SKIP() << "no scratch folder";
  struct RemoveFolder {
    const std::string& folder;
    ~RemoveFolder() { (void)Tessaril::File::RemoveDirectoryTree(folder.c_str(), true); }
  } removeFolder{folder};
  // The log is written with C's stdio, which takes no Windows path under
  // winelib: it is named from the working folder, where the folder lies.
  const std::string path = folder.substr(folder.find_last_of("/\\") + 1) + "/release.log";
  ZFileGlobals* globals = ZFileGlobals::Get();
  ASSERT_LT(path.size(), sizeof globals->releaseLogPath);
  std::snprintf(globals->releaseLogPath, sizeof globals->releaseLogPath, "%s", path.c_str());
  TestArchive* first = OpenTestArchive("Logged.kvx");
  TestArchive* second = OpenTestArchive("Data\\Second.kvx");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(ZFileCloseArchive(first->handle));
  EXPECT_TRUE(ZFileCloseArchive(second->handle));
  globals->releaseLogPath[0] = '\0';

  std::string text;
  if (std::FILE* log = std::fopen(path.c_str(), "rb")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log)) > 0) text.append(buffer, n);
    std::fclose(log);
  }
  EXPECT_EQ(text,
            "Deleting archive 'Logged.kvx'\n--------------------------\n"
            "Deleting archive 'Data\\Second.kvx'\n--------------------------\n");
}

TEST_F(ZFileHandleTest, LockDepthAndRegistration) {
  int32_t* depth = ZFileSetThreadLockDepth(5);
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(ZFileGetThreadLockDepth(), depth);
  EXPECT_EQ(*depth, 5);
  EXPECT_EQ(ZFileSetThreadLockDepth(0), depth);
  EXPECT_EQ(*depth, 0);

  int16_t index = -1;
  ASSERT_TRUE(Tessaril::Using::LookupName("Tessaril::Kavex", &index));
  const Tessaril::Using::Entry* entry = Tessaril::Using::EntryAt(index);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->shutdown, &Tessaril::Kavex::Shutdown);
  std::vector<std::string> uses;
  for (const Tessaril::Using::DependencyNode* n = entry->dependencies; n; n = n->next)
    uses.push_back(Tessaril::Using::EntryAt(n->index)->name);
  EXPECT_EQ(uses, (std::vector<std::string>{"Tessaril::Memory", "Tessaril::File", "Tessaril::ThreadLocalStorage",
                                            "System_Kavex::IOStackManager"}));
}

// ---------------------------------------------------------------------------
// Races. Published handles are read and resolved by several threads while
// their archives are closed and their slots claimed again; each archive must
// be torn down exactly once (TestArchive counts), a resolution must never
// give another archive than its handle names, and no free slot may keep a
// reference (the fixture checks every slot afterwards).
//
// Left to the scheduler, the resolvers may never catch a handle while it is
// open (under Wine they often start only once the churners are done), and the
// test would check nothing. So every kHoldEvery-th archive is kept open, and
// kept published, until some resolver has resolved a handle since it was
// published: resolutions are certain, and they happen throughout the churn.

TEST_F(ZFileHandleTest, ResolversRacingTeardownsNeverTearDownTwice) {
  constexpr int kCells = 4;
  constexpr int kChurners = 3;
  constexpr int kResolvers = 5;
  constexpr int kRounds = 3000;
  constexpr int kHoldEvery = 100;
  std::atomic<uint64_t> cells[kCells];
  for (auto& c : cells) c.store(0);
  std::atomic<int> opened{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> wrong{0};
  std::atomic<int> resolved{0};
  std::atomic<int> holds{0};
  std::atomic<int> churnersDone{0};

  TestSupport::RunOnThreads(kChurners + kResolvers, [&](int index) {
    uint32_t rng = 2654435761u * uint32_t(index + 1);
    auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
    if (index < kChurners) {
      for (int round = 0; round < kRounds; ++round) {
        TestArchive* archive = OpenTestArchive("Churn.kvx", &destroyed);
        if (!archive) continue;
        opened.fetch_add(1);
        const HZArchive h = archive->handle;
        std::atomic<uint64_t>& cell = cells[next() % kCells];
        cell.store(h.Value());
        if (round % kHoldEvery == 0) {
          // Published again on every turn: another churner may overwrite it.
          const int before = resolved.load();
          while (resolved.load() == before) {
            cell.store(h.Value());
            Tessaril::Thread::Sleep(0);
          }
          holds.fetch_add(1);
        } else if (next() % 3 == 0) {
          Tessaril::Thread::Sleep(0);
        }
        if (!ZFileCloseArchive(h)) wrong.fetch_add(1);
      }
      churnersDone.fetch_add(1);
      return;
    }
    while (churnersDone.load() < kChurners) {
      const HZArchive h = HZArchive::FromValue(cells[next() % kCells].load());
      if (ZFileArchive* archive = GetArchivePtr(h, true)) {
        if (archive->handle != h || static_cast<TestArchive*>(archive)->mark != kAliveMark) wrong.fetch_add(1);
        resolved.fetch_add(1);
        if (!archive->Release()) wrong.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(destroyed.load(), opened.load());
  EXPECT_EQ(holds.load(), kChurners * (kRounds / kHoldEvery));
  EXPECT_GE(resolved.load(), holds.load() / kChurners);
}

TEST_F(ZFileHandleTest, ConcurrentClosesDropTheOpenHandleOnce) {
  constexpr int kArchives = 64;
  constexpr int kThreads = 6;
  std::atomic<int> destroyed{0};
  std::vector<HZArchive> handles;
  std::vector<ZFileArchive*> files;
  for (int i = 0; i < kArchives; ++i) {
    TestArchive* archive = OpenTestArchive("Shared.kvx", &destroyed);
    ASSERT_NE(archive, nullptr);
    handles.push_back(archive->handle);
    // Every other archive is also held by a file, so the closing flag decides.
    files.push_back(i % 2 ? GetArchivePtr(archive->handle, true) : nullptr);
  }
  std::vector<std::atomic<int>> closed(kArchives);
  TestSupport::RunOnThreads(kThreads, [&](int) {
    for (int i = 0; i < kArchives; ++i)
      if (ZFileCloseArchive(handles[i])) closed[i].fetch_add(1);
  });
  for (int i = 0; i < kArchives; ++i) EXPECT_EQ(closed[i].load(), 1) << "archive " << i;
  EXPECT_EQ(destroyed.load(), kArchives / 2);
  for (ZFileArchive* file : files) {
    if (file) {
      EXPECT_TRUE(file->Release());
    }
  }
  EXPECT_EQ(destroyed.load(), kArchives);
}

}  // namespace
