// The service registry: shutdown order, dependencies kept alive, callbacks
// that run exactly once. Names are permanent in the registry, so every test
// uses names of its own.
#include <atomic>
#include <string>
#include <vector>

#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Using.h"

using namespace Tessaril::Using;

namespace {

// Names of the callbacks in the order they ran. It has no lock, so only tests that stay on one
// thread may use Record, and each clears it first.
std::vector<std::string> g_order;

// A shutdown callback takes no arguments, so the letter to record is chosen at compile time:
// Record<0> appends "A". N must be 0 to 7.
template <int N>
void Record() {
  static const char* const kNames[] = {"A", "B", "C", "D", "E", "F", "G", "H"};
  g_order.push_back(kNames[N]);
}

TEST(UsingTest, ReleasingTheLastUserRunsItThenWhatItUses) {
  g_order.clear();
  {
    // The closing brace releases the only use of A. Its callback runs first, and only then does B
    // lose its last user and follow.
    ScopedUse a("Test::OrderA");
    SetShutdownCallback("Test::OrderA", Record<0>);
    SetShutdownCallback("Test::OrderB", Record<1>);
    AddDependency("Test::OrderA", "Test::OrderB");
    RunDueShutdowns();
    EXPECT_TRUE(g_order.empty()) << "A is held, B is used by A";
  }
  EXPECT_EQ(g_order, (std::vector<std::string>{"A", "B"}));
}

TEST(UsingTest, ServiceStaysUntilItsLastDependentHasShutDown) {
  g_order.clear();
  // Held through pointers so that the test decides the order of release, with B let go before the
  // service that uses it.
  auto* b = new ScopedUse("Test::KeptB");
  SetShutdownCallback("Test::KeptB", Record<1>);
  auto* c = new ScopedUse("Test::KeptC");
  SetShutdownCallback("Test::KeptC", Record<2>);
  AddDependency("Test::KeptC", "Test::KeptB");
  AddDependency("Test::KeptC", "Test::KeptB");  // declared twice, counted once

  delete b;  // C still uses B
  EXPECT_TRUE(g_order.empty());
  delete c;
  EXPECT_EQ(g_order, (std::vector<std::string>{"C", "B"}));

  Entry* entry = GetEntry("Test::KeptB");
  EXPECT_EQ(entry->useCount, 0) << "the repeated declaration added one use only";
  // The registry clears a callback once it has run, so the later up and down finds nothing to
  // call.
  EXPECT_EQ(entry->shutdown, nullptr);

  // Up and down again: a callback never runs twice.
  { ScopedUse again("Test::KeptB"); }
  EXPECT_EQ(g_order.size(), 2u);
}

TEST(UsingTest, NameMentionedOnlyAsUserPassesTheSweepAndReleasesItsDependencies) {
  g_order.clear();
  SetShutdownCallback("Test::OnlyUsed", Record<3>);
  // Nobody ever holds the first name or gives it a callback. The sweep still has to finish it,
  // since its use of Test::OnlyUsed would otherwise keep D from running.
  AddDependency("Test::NeverAcquired", "Test::OnlyUsed");
  RunDueShutdowns();
  EXPECT_EQ(g_order, (std::vector<std::string>{"D"}));
  EXPECT_EQ(GetEntry("Test::NeverAcquired")->shutdown, nullptr) << "NoShutdown ran";
}

TEST(UsingTest, NamesSharingAStartSlotAreBothFound) {
  // Chosen so that both hash to start slot 10.
  const char* first = "Test::Collide5";
  const char* second = "Test::Collide10";
  // The low six bits choose the start slot. Equal slots with different full hashes force the
  // lookup to go past the first name to find the second.
  ASSERT_EQ(HashName(first) & 63, HashName(second) & 63);
  ASSERT_NE(HashName(first), HashName(second));
  Entry* a = GetEntry(first);
  Entry* b = GetEntry(second);
  EXPECT_NE(a, b);
  int16_t index = -1;
  ASSERT_TRUE(LookupName(second, &index));
  EXPECT_EQ(index, b->index);
  ASSERT_TRUE(LookupName(first, &index));
  EXPECT_EQ(index, a->index);
  EXPECT_FALSE(LookupName("Test::NotThere", &index));
  EXPECT_STREQ(EntryAt(b->index)->name, second);

  // Other tests leave their names in the registry, so only these two are counted; the walk should
  // meet each of them once.
  int cursor = 0, seen = 0;
  while (NextEntry(&cursor, &index)) seen += (index == a->index || index == b->index);
  EXPECT_EQ(seen, 2);
}

TEST(UsingTest, HashIsFnvSeededWithThePrimeAndZeroBecomesOne) {
  EXPECT_EQ(HashName(""), 16777619u);
  EXPECT_EQ(HashName("Tessaril::Memory"), 0x30e2340fu);
  const char* system[] = {"Tessaril::Memory", "Tessaril::AllocatorStacks", "Tessaril::Debug",
                          "Tessaril::Time", "Tessaril::Log", "Tessaril::Thread",
                          "Tessaril::ThreadLocalStorage", "Tessaril::File",
                          "Tessaril::Using::GlobalUse", "Tessaril::Kavex",
                          "System_Kavex::IOStackManager", "SymbolTable", "Conditions"};
  for (const char* a : system)
    for (const char* b : system)
      if (a != b) {
        EXPECT_NE(HashName(a), HashName(b)) << a << " / " << b;
      }
}

// Atomic because the callback could run on whichever thread releases last.
std::atomic<int> g_concurrentRuns{0};
void CountRun() { ++g_concurrentRuns; }

TEST(UsingTest, ConcurrentUsesNeverRunTheCallbackEarlyOrTwice) {
  // This use spans all the threads, so the count moves above 1 but never reaches zero until base
  // is deleted.
  auto* base = new ScopedUse("Test::Shared");
  SetShutdownCallback("Test::Shared", CountRun);
  TestSupport::RunOnThreads(8, [](int) {
    for (int i = 0; i < 2000; ++i) {
      ScopedUse use("Test::Shared");
    }
  });
  EXPECT_EQ(g_concurrentRuns.load(), 0);
  // All 16000 short uses have been given back and only base remains; a lost update would show here
  // as another number.
  EXPECT_EQ(GetEntry("Test::Shared")->useCount, 1);
  delete base;
  EXPECT_EQ(g_concurrentRuns.load(), 1);
}

}  // namespace
