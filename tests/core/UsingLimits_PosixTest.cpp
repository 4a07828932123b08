// A full registry is a fatal stop, never a write past its tables.
#include <cstdio>

#include "GTest.h"
#include "Tessaril/Using.h"

TEST(UsingLimitsDeathTest, FullEntryTableIsFatal) {
  EXPECT_DEATH(
      {
        char name[32];
        for (int i = 0; i < 64; ++i) {
          std::snprintf(name, sizeof name, "Test::Fill%d", i);
          Tessaril::Using::GetEntry(name);
        }
      },
      "table full");
}
