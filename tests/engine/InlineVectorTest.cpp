// The inline-capacity vector: the elements survive the move out of the inline
// room, copies and moves of both forms, and a push of an element of its own.
#include <string>

#include "Engine/InlineVector.h"
#include "GTest.h"

namespace {

// Strings too long for the string's own inline room, so that a lost or
// doubled element shows as a wrong value or a fault under the sanitizers.
std::string Item(int i) { return "element number " + std::to_string(i) + " of the inline vector test"; }

using Vector = InlineVector<std::string, 2>;

Vector Filled(int count) {
  Vector v;
  for (int i = 0; i < count; ++i) v.push_back(Item(i));
  return v;
}

void ExpectItems(const Vector& v, int count) {
  ASSERT_EQ(v.size(), size_t(count));
  int i = 0;
  for (const std::string& s : v) EXPECT_EQ(s, Item(i++));
  if (count) {
    EXPECT_EQ(v.back(), Item(count - 1));
  }
}

TEST(InlineVectorTest, KeepsElementsAcrossGrowthCopiesAndMoves) {
  // 0 and 2 stay inline, 3 and 9 move into the heap (once, several times).
  for (int count : {0, 1, 2, 3, 9}) {
    SCOPED_TRACE(count);
    Vector v = Filled(count);
    ExpectItems(v, count);
    EXPECT_EQ(v.capacity() > 2, count > 2);

    Vector copy(v);
    ExpectItems(copy, count);
    ExpectItems(v, count);

    Vector moved(std::move(copy));
    ExpectItems(moved, count);
    EXPECT_TRUE(copy.empty());
    copy.push_back(Item(0));  // a moved-from vector is usable again
    ExpectItems(copy, 1);

    // Assignment over each form of the target.
    for (int before : {1, 5}) {
      Vector target = Filled(before);
      target = v;
      ExpectItems(target, count);
      Vector other = Filled(before);
      other = std::move(target);
      ExpectItems(other, count);
      EXPECT_TRUE(target.empty());
    }
  }
}

TEST(InlineVectorTest, PushesItsOwnElementWhileGrowing) {
  // The full vector moves its elements before the new one is made: the pushed
  // reference must have been taken first.
  for (int count : {2, 4}) {
    Vector v = Filled(count);
    ASSERT_EQ(v.size(), v.capacity());
    v.push_back(v.back());
    v.push_back(v[0]);
    ASSERT_EQ(v.size(), size_t(count + 2));
    EXPECT_EQ(v[count], Item(count - 1));
    EXPECT_EQ(v[count + 1], Item(0));
  }
}

TEST(InlineVectorTest, ReserveKeepsElements) {
  Vector v = Filled(2);
  v.reserve(1);  // never shrinks
  EXPECT_EQ(v.capacity(), 2u);
  v.reserve(7);
  EXPECT_EQ(v.capacity(), 7u);
  ExpectItems(v, 2);
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 7u);
}

}  // namespace
