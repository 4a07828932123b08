// Bit arrays of the streaming storage: counts and the all-set test over odd
// sizes, byte spans, concurrent changes to one byte, the factories, arrays
// in shared memory, and the hexadecimal digit table.
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "Bitfield.h"
#include "GTest.h"
#include "ScratchFolder.h"
#include "TestThread.h"
#include "Tessaril/Time.h"

namespace {

using namespace Tessaril::Storage;
namespace Storage = Tessaril::Storage;

// Lets unique_ptr hand arrays back to the local factory. The tests use it for shared arrays too,
// so Destroy has to accept both kinds.
struct Destroyer {
  void operator()(Bitfield* array) const { GetLocalBitfieldFactory().Destroy(array); }
};
using Owned = std::unique_ptr<Bitfield, Destroyer>;

// Sizes on both sides of the 8-bit and 64-bit boundaries, where a count or a test done in larger
// units has a remainder to handle.
const int32_t kSizes[] = {0, 1, 7, 8, 9, 63, 64, 65, 127, 130, 1000};

TEST(BitfieldTest, CountsAndAllSetThroughOverOddSizes) {
  for (int32_t bits : kSizes) {
    SCOPED_TRACE(bits);
    Owned array(GetLocalBitfieldFactory().Create(bits));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->bitCount, bits);
    // Rounded up to whole bytes: 9 bits take 2, and 0 bits take none.
    EXPECT_EQ(array->byteCount, (bits + 7) / 8);
    EXPECT_EQ(CountSetBits(array.get()), 0u);
    // A last index of -1 asks about an empty run, which holds even for an array of no bits.
    EXPECT_TRUE(AllSetThrough(array.get(), -1));
    for (int32_t i = 0; i < bits; ++i) Set(array.get(), i);
    EXPECT_EQ(CountSetBits(array.get()), uint64_t(bits));
    EXPECT_TRUE(bits == 0 || AllSetThrough(array.get(), bits - 1));
    EXPECT_FALSE(AllSetThrough(array.get(), bits));  // beyond the array
    // With one bit clear, exactly the runs that stop before it are all set.
    for (int32_t hole = 0; hole < bits; ++hole) {
      Clear(array.get(), hole);
      ASSERT_FALSE(Storage::Test(array.get(), hole));
      ASSERT_EQ(CountSetBits(array.get()), uint64_t(bits - 1)) << hole;
      // With hole 9, a run through 8 is all set and one through 9 is not. ASSERT stops at the
      // first mismatch; 1000 bits make a million checks.
      for (int32_t last = 0; last < bits; ++last) ASSERT_EQ(AllSetThrough(array.get(), last), last < hole) << hole << " " << last;
      // Restores the full array, so that the next round has a single hole again.
      Set(array.get(), hole);
    }
  }
}

TEST(BitfieldTest, BitsBeyondTheLastOfItsByteDoNotCount) {
  // 9 bits: bits 0-8 set, the rest of the second byte clear.
  Owned array(GetLocalBitfieldFactory().Create(9));
  ASSERT_NE(array, nullptr);
  for (int32_t i = 0; i < 9; ++i) Set(array.get(), i);
  // Bit i is in byte i / 8 with weight 1 << (i % 8), so bit 8 is the lowest bit of the second
  // byte.
  EXPECT_EQ(array->data[1], 0x01);
  EXPECT_TRUE(AllSetThrough(array.get(), 8));
  EXPECT_TRUE(AllSetThrough(array.get(), 7));
  Clear(array.get(), 8);
  EXPECT_FALSE(AllSetThrough(array.get(), 8));
  // A run through 7 ends exactly with the first byte, so the clear bit 8 must not affect it.
  EXPECT_TRUE(AllSetThrough(array.get(), 7));
}

TEST(BitfieldTest, ByteSpansCoverTheBytesOfTheBits) {
  Owned array(GetLocalBitfieldFactory().Create(130));
  ASSERT_NE(array, nullptr);
  struct Case {
    int32_t first, last;
    int64_t offset, count;
  };
  // The offset is first / 8 and the count last / 8 - first / 8 + 1. Bits 3 to 17 touch bytes 0 to
  // 2, three in all; bits 7 and 8 are neighbours but need two bytes.
  const Case cases[] = {{0, 0, 0, 1}, {3, 17, 0, 3}, {8, 8, 1, 1}, {7, 8, 0, 2}, {64, 129, 8, 9}};
  for (const Case& c : cases) {
    int64_t offset = -1, count = -1;
    const uint8_t* span = ByteSpan(array.get(), c.first, c.last, &offset, &count);
    EXPECT_EQ(offset, c.offset) << c.first;
    EXPECT_EQ(count, c.count) << c.first;
    // The span points into the array itself and is not a copy, so it is valid only as long as the
    // array.
    EXPECT_EQ(span, array->data + c.offset);
  }
}

TEST(BitfieldTest, EightThreadsChangingBitsOfOneByteLoseNoUpdate) {
  Owned array(GetLocalBitfieldFactory().Create(8));
  ASSERT_NE(array, nullptr);
  std::atomic<int> waiting{8};
  std::atomic<int> lost{0};  // a thread's own bit was gone right after it set it
  std::vector<TestSupport::TestThread> threads;
  for (int32_t bit = 0; bit < 8; ++bit) {
    threads.emplace_back([&array, &waiting, &lost, bit] {
      // Start together, so that the read-modify-writes overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      for (int round = 0; round < 20000; ++round) {
        Set(array.get(), bit);
        // No other thread changes this bit. If it is gone, a neighbour wrote back an old copy of
        // the whole byte, which a Set or Clear that is not atomic would do.
        if (!Storage::Test(array.get(), bit)) lost.fetch_add(1);
        Clear(array.get(), bit);
      }
      // Bits 0, 2, 4 and 6 stay set: 1 + 4 + 16 + 64 = 0x55.
      if (bit % 2 == 0) Set(array.get(), bit);
    });
  }
  // Must come before the checks: the threads use the array and the counters by reference.
  threads.clear();  // joins
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(array->data[0], 0x55);
}

TEST(BitfieldTest, TheLocalFactoryKeepsSharedArraysAndTakesTheLow32BitsOfACount) {
  LocalBitfieldFactory& factory = GetLocalBitfieldFactory();
  Owned array(factory.Create((int64_t(1) << 32) + 10));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->bitCount, 10);
  // Share returns the very array it was given, so the result is not put in a second Owned, which
  // would destroy it twice.
  EXPECT_EQ(factory.Share("anything", 10, array.get()), array.get());
  // The low 32 bits of -1 are still -1 as a signed count, and that yields no array.
  EXPECT_EQ(factory.Create(-1), nullptr);
  factory.Destroy(nullptr);
}

TEST(BitfieldTest, TheFirstSharedArraySeedsTheBitsLaterOnesAdoptThem) {
  // Process id and clock make the name unique, so that a test running at the same time cannot
  // supply the bits this one expects to seed.
  const std::string path = "BitfieldTest-" + std::to_string(TestSupport::ProcessId()) + "-" +
                           std::to_string(Tessaril::Time::GetTickNanoseconds()) + ".part";
  Bitfield* seed = CreateHeapBitfield(20);
  ASSERT_NE(seed, nullptr);
  Set(seed, 3);
  Set(seed, 19);
  Owned first(CreateSharedBitfield(path.c_str(), 20, seed));  // takes the seed
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->bitCount, 20);
  EXPECT_EQ(first->byteCount, 3);
  EXPECT_TRUE(Storage::Test(first.get(), 3));
  EXPECT_TRUE(Storage::Test(first.get(), 19));
  EXPECT_EQ(CountSetBits(first.get()), 2u);

  Bitfield* ignored = CreateHeapBitfield(20);
  ASSERT_NE(ignored, nullptr);
  // Bit 0 is not set in the first array, so it would give away a second seed being copied in.
  Set(ignored, 0);
  Owned second(CreateSharedBitfield(path.c_str(), 20, ignored));
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(Storage::Test(second.get(), 0));
  EXPECT_TRUE(Storage::Test(second.get(), 19));
  // Both arrays are views of the same memory: a bit set through one is seen through the other.
  Set(second.get(), 7);
  EXPECT_TRUE(Storage::Test(first.get(), 7));

  // A seed shorter than the array fills only what it has.
  Bitfield* shortSeed = CreateHeapBitfield(1);
  ASSERT_NE(shortSeed, nullptr);
  Set(shortSeed, 0);
  // Same path but another size, while the 20-bit arrays are still open. A count of 1 shows that
  // this is a separate array, for adopting theirs would bring in bits 3, 7 and 19.
  Owned longer(CreateSharedBitfield(path.c_str(), 4000, shortSeed));
  ASSERT_NE(longer, nullptr);
  EXPECT_EQ(CountSetBits(longer.get()), 1u);
}

TEST(BitfieldTest, HexDigitValuesForEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    // From 128 up this is negative where char is signed, so a lookup must not use it directly as
    // an index.
    const char c = char(byte);
    int expected = 0;
    // 'F' gives 'f' - 'a' + 10 = 15. A character that is no digit gives 0, the same as '0', so
    // callers cannot detect bad input from the value.
    if (byte < 128 && std::isxdigit(byte)) expected = std::isdigit(byte) ? byte - '0' : std::tolower(byte) - 'a' + 10;
    EXPECT_EQ(HexDigitValue(c), expected) << byte;
  }
}

}  // namespace
