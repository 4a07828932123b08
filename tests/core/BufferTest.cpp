// The element buffer with inline storage, and the in-memory read stream.
#include <cstdint>
#include <cstring>
#include <utility>

#include "GTest.h"
#include "Tessaril/Buffer.h"
#include "Tessaril/MemoryStream.h"

using Tessaril::Util::Buffer;

namespace {

template <uint32_t N>
void FillCounting(Buffer<N, int>& buffer) {
  for (uint32_t i = 0; i < buffer.Count(); ++i) buffer[i] = static_cast<int>(i + 1);
}

template <uint32_t N>
bool HoldsCounting(const Buffer<N, int>& buffer, uint32_t upTo) {
  for (uint32_t i = 0; i < upTo; ++i)
    if (buffer[i] != static_cast<int>(i + 1)) return false;
  return true;
}

TEST(BufferTest, GrowsOntoTheHeapAndShrinksBackInline) {
  Buffer<4, int> buffer;
  EXPECT_EQ(buffer.Count(), 4u);
  EXPECT_TRUE(buffer.IsInline());
  FillCounting(buffer);

  ASSERT_TRUE(buffer.Resize(10));
  EXPECT_EQ(buffer.Count(), 10u);
  EXPECT_FALSE(buffer.IsInline());
  EXPECT_TRUE(HoldsCounting(buffer, 4));
  FillCounting(buffer);

  ASSERT_TRUE(buffer.Resize(6));  // still beyond the inline storage: a new block
  EXPECT_FALSE(buffer.IsInline());
  EXPECT_TRUE(HoldsCounting(buffer, 6));

  ASSERT_TRUE(buffer.Resize(3));
  EXPECT_TRUE(buffer.IsInline());
  EXPECT_TRUE(HoldsCounting(buffer, 3));

  ASSERT_TRUE(buffer.Resize(0));
  EXPECT_EQ(buffer.Count(), 0u);
}

TEST(BufferTest, WithoutInlineStorageTheDataIsAHeapBlockOrNull) {
  Buffer<0, uint8_t> bytes;
  EXPECT_EQ(bytes.Count(), 0u);
  EXPECT_EQ(bytes.Data(), nullptr);
  ASSERT_TRUE(bytes.Resize(16));
  ASSERT_NE(bytes.Data(), nullptr);
  std::memset(bytes.Data(), 0x5A, 16);
  ASSERT_TRUE(bytes.Resize(8));
  EXPECT_EQ(bytes.Count(), 8u);
  EXPECT_EQ(bytes[7], 0x5A);
  ASSERT_TRUE(bytes.Resize(0));
  EXPECT_EQ(bytes.Data(), nullptr);
}

TEST(BufferTest, MovesStealBlocksAndCopyInlineElements) {
  Buffer<4, int> small;
  FillCounting(small);
  Buffer<4, int> movedSmall(std::move(small));
  EXPECT_TRUE(movedSmall.IsInline());
  EXPECT_TRUE(HoldsCounting(movedSmall, 4));
  EXPECT_EQ(small.Count(), 0u);

  Buffer<4, int> large;
  ASSERT_TRUE(large.Resize(100));
  FillCounting(large);
  const int* block = large.Data();
  Buffer<4, int> movedLarge;
  movedLarge = std::move(large);
  EXPECT_EQ(movedLarge.Data(), block);
  EXPECT_EQ(movedLarge.Count(), 100u);
  EXPECT_TRUE(HoldsCounting(movedLarge, 100));
  EXPECT_TRUE(large.IsInline());
  EXPECT_EQ(large.Count(), 0u);
}

// A recycled block: adopted, it is the buffer's own (resized and freed like
// one); detached, it is the caller's again and the buffer is empty.
TEST(BufferTest, AdoptedBlocksAreTheBuffersOwnUntilDetached) {
  uint8_t* block = new uint8_t[64];
  std::memset(block, 0x11, 64);
  Buffer<0, uint8_t> bytes;
  ASSERT_TRUE(bytes.Resize(8));
  bytes.Adopt(block, 32);  // frees the buffer's own block
  EXPECT_EQ(bytes.Data(), block);
  EXPECT_EQ(bytes.Count(), 32u);

  EXPECT_EQ(bytes.Detach(), block);
  EXPECT_EQ(bytes.Count(), 0u);
  EXPECT_EQ(bytes.Data(), nullptr);
  EXPECT_EQ(bytes.Detach(), nullptr);  // nothing left to give up

  bytes.Adopt(block, 48);
  ASSERT_TRUE(bytes.Resize(100));  // a new block; the adopted one is freed
  EXPECT_NE(bytes.Data(), block);
  EXPECT_EQ(bytes[47], 0x11);
}

#if TESSARIL_REPLACE_GLOBAL_NEW
// (Only with the allocator chain, which refuses blocks beyond 4 GiB; the
// sanitizers' allocator would stop the program instead.)
TEST(BufferTest, AFailedResizeKeepsTheBuffer) {
  Buffer<2, uint64_t> buffer;
  buffer[0] = 11;
  buffer[1] = 22;
  EXPECT_FALSE(buffer.Resize(UINT32_MAX));
  EXPECT_EQ(buffer.Count(), 2u);
  EXPECT_EQ(buffer[1], 22u);
}
#endif

// The stream functions fit libvorbis' ov_callbacks slots.
static_assert(std::is_same<decltype(&MemoryStream::Read), size_t (*)(void*, size_t, size_t, void*)>::value, "read");
static_assert(std::is_same<decltype(&MemoryStream::Seek), int (*)(void*, int64_t, int)>::value, "seek");
static_assert(std::is_same<decltype(&MemoryStream::Close), int (*)(void*)>::value, "close");
static_assert(std::is_same<decltype(&MemoryStream::Tell), long (*)(void*)>::value, "tell");

TEST(BufferTest, MemoryStreamReadsWholeElements) {
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemoryStream stream = {data, sizeof data, 0};
  uint8_t out[16] = {};
  EXPECT_EQ(MemoryStream::Read(out, 1, 3, &stream), 3u);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(MemoryStream::Tell(&stream), 3);
  // 7 bytes left: two whole 3-byte elements.
  EXPECT_EQ(MemoryStream::Read(out, 3, 5, &stream), 6u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(MemoryStream::Tell(&stream), 9);
  EXPECT_EQ(MemoryStream::Read(out, 4, 1, &stream), 0u);
  EXPECT_EQ(MemoryStream::Read(out, 1, SIZE_MAX, &stream), 1u);  // no overflow of size x count
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(MemoryStream::Read(out, 1, 1, &stream), 0u);
  EXPECT_EQ(MemoryStream::Read(out, 0, 1, &stream), 0u);
  EXPECT_EQ(MemoryStream::Close(&stream), 0);
}

TEST(BufferTest, MemoryStreamSeeksWithinTheData) {
  const uint8_t data[10] = {};
  MemoryStream stream = {data, sizeof data, 4};
  struct Case {
    int64_t offset;
    int origin;
    int result;
    long position;  // afterwards, starting from 4
  } cases[] = {
      {10, 0, 0, 10},   // exactly the size
      {11, 0, -1, 4},   // one beyond
      {-1, 0, -1, 4},   // before the start
      {3, 1, 0, 7},
      {-4, 1, 0, 0},
      {-5, 1, -1, 4},
      {7, 1, -1, 4},
      {0, 2, 0, 10},
      {-10, 2, 0, 0},
      {1, 2, -1, 4},
      {(int64_t(1) << 32) + 1, 0, -1, 4},  // far offsets do not wrap onto near ones
      {5, 3, 0, 4},                        // unknown origin
  };
  for (const Case& c : cases) {
    stream.position = 4;
    EXPECT_EQ(MemoryStream::Seek(&stream, c.offset, c.origin), c.result) << c.offset << "/" << c.origin;
    EXPECT_EQ(MemoryStream::Tell(&stream), c.position) << c.offset << "/" << c.origin;
  }
}

}  // namespace
