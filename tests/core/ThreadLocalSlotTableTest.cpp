// A full slot table refuses new slots instead of writing past its end; a
// refused slot stays without index and holds no values. A program of its own:
// it uses up the process's table.
#include "GTest.h"
#include "Tessaril/ThreadLocalStorage.h"

using namespace Tessaril::ThreadLocalStorage;

namespace {

void Ignore(void*) {}
void* MakeOne() { return reinterpret_cast<void*>(1); }

TEST(ThreadLocalSlotTableTest, FullTableRefusesSlots) {
  static Slot slots[kMaxSlots + 1];
  int created = 0;
  while (created <= kMaxSlots && EnsureKey(&slots[created], Ignore)) ++created;
  ASSERT_LE(created, kMaxSlots) << "never more slots than the table holds";
  EXPECT_GE(created, kMaxSlots - 8) << "only the module's own slots were taken before";
  Slot* refused = &slots[created];
  EXPECT_FALSE(IsAllocated(refused));
  EXPECT_EQ(GetOrCreate(MakeOne, refused, Ignore), nullptr);
  EXPECT_FALSE(CreateKey(refused, Ignore));
  EXPECT_FALSE(RegisterSlot(refused));
  SetValue(refused, reinterpret_cast<void*>(1));
  EXPECT_EQ(GetValue(refused), nullptr);
  // Slots made before still work.
  SetValue(&slots[0], reinterpret_cast<void*>(2));
  EXPECT_EQ(GetValue(&slots[0]), reinterpret_cast<void*>(2));
  SetValue(&slots[0], nullptr);
}

}  // namespace
