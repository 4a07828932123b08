// The compression dispatcher's per-thread scratch arena: bump allocation,
// fallback to the general allocator, frees, the reset by every zlib and LZMA
// operation, and the arena's release when its thread ends.
#include <atomic>
#include <cstring>
#include <cstdint>
#include <memory>
#include <vector>

#include "CodecTestSupport.h"
#include "TestThread.h"
#include "ZCompInternal.h"

using CodecTest::Bytes;
using System_ZComp::ThreadScratch;

namespace {

TEST(ZCompScratchTest, BumpsAlignedBlocksAndFallsBackWhenFull) {
  auto scratch = std::make_unique<ThreadScratch>();
  const uintptr_t start = reinterpret_cast<uintptr_t>(scratch->arena);
  ASSERT_EQ(start % ThreadScratch::kAlignment, 0u);

  // Sizes round up to the alignment; a request of 0 still gets its own bytes.
  uint8_t* a = static_cast<uint8_t*>(scratch->Allocate(100));
  uint8_t* b = static_cast<uint8_t*>(scratch->Allocate(1));
  uint8_t* c = static_cast<uint8_t*>(scratch->Allocate(0));
  uint8_t* d = static_cast<uint8_t*>(scratch->Allocate(16));
  EXPECT_EQ(a, scratch->arena);
  EXPECT_EQ(b, a + 112);
  EXPECT_EQ(c, b + 16);
  EXPECT_EQ(d, c + 16);

  // Exactly the rest fits; one byte more goes to the general allocator, and
  // the arena stays usable for what still fits.
  const size_t rest = static_cast<size_t>(scratch->arena + ThreadScratch::kArenaSize - scratch->top);
  void* tooBig = scratch->Allocate(rest + 1);
  ASSERT_NE(tooBig, nullptr);
  EXPECT_FALSE(scratch->Contains(tooBig));
  void* last = scratch->Allocate(rest);
  EXPECT_TRUE(scratch->Contains(last));
  EXPECT_EQ(scratch->top, scratch->arena + ThreadScratch::kArenaSize);
  void* overflow = scratch->Allocate(1);
  EXPECT_FALSE(scratch->Contains(overflow));

  // A free inside the arena does nothing; outside it frees (the sanitizer
  // build reports the blocks as leaks otherwise).
  uint8_t* top = scratch->top;
  scratch->Free(a);
  scratch->Free(nullptr);
  EXPECT_EQ(scratch->top, top);
  scratch->Free(tooBig);
  scratch->Free(overflow);

  // A size that would wrap the pointer is refused, not bumped.
  EXPECT_EQ(scratch->Allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(scratch->Allocate(SIZE_MAX - 3), nullptr);

  scratch->Reset();
  EXPECT_EQ(scratch->Allocate(8), scratch->arena);

  // Without an arena, everything goes to the general allocator.
  void* general = ThreadScratch::Allocate(nullptr, 64);
  ASSERT_NE(general, nullptr);
  ThreadScratch::Free(nullptr, general);
}

TEST(ZCompScratchTest, ZlibAndLzmaWorkInTheArenaAndResetItFirst) {
  ThreadScratch* scratch = ThreadScratch::Get();
  ASSERT_NE(scratch, nullptr);
  EXPECT_EQ(ThreadScratch::Get(), scratch);

  const Bytes data = CodecTest::MakeData(CodecTest::Kind::Text, 16384);
  Bytes out(data.size());
  const struct {
    const char* name;
    System_ZComp::ZCompEncodeStage encode;
    System_ZComp::ZCompDecodeStage decode;
  } codecs[] = {
      {"zlib", System_ZComp::EncodeZlib, System_ZComp::DecodeZlib},
      {"LZMA", System_ZComp::EncodeLzma, System_ZComp::DecodeLzma},
  };
  for (const auto& codec : codecs) {
    SCOPED_TRACE(codec.name);
    const bool zlib = codec.encode == System_ZComp::EncodeZlib;
    // Leftovers of an earlier use are dropped by the next operation.
    scratch->top = scratch->arena + ThreadScratch::kArenaSize - 16;
    uint32_t length = static_cast<uint32_t>(out.size() - 1);
    uint32_t extra = 1;
    codec.encode(out.data(), &length, data.data(), static_cast<uint32_t>(data.size()), &extra, 0);
    ASSERT_LT(length, out.size() - 1);
    EXPECT_EQ(extra, 0u);
    if (zlib) {
      // zlib keeps its deflater for the thread instead (outside the arena).
      EXPECT_NE(scratch->deflaters[0].stream, nullptr);
    } else {
      EXPECT_GT(scratch->top, scratch->arena);
      EXPECT_LT(scratch->top, scratch->arena + ThreadScratch::kArenaSize - 16);
    }

    scratch->top = scratch->arena + ThreadScratch::kArenaSize;
    Bytes decoded(data.size());
    uint32_t decodedLength = static_cast<uint32_t>(decoded.size());
    ASSERT_TRUE(codec.decode(decoded.data(), &decodedLength, out.data(), length));
    EXPECT_EQ(decoded, data);
    if (zlib) {
      // The one-call decoder is kept as well; zlib's inflater is kept for
      // the streaming decode.
      EXPECT_NE(scratch->decompressor, nullptr);
      decodedLength = static_cast<uint32_t>(decoded.size());
      ASSERT_TRUE(System_ZComp::DecodeZlibStreaming(decoded.data(), &decodedLength, out.data(), length));
      EXPECT_EQ(decoded, data);
      EXPECT_NE(scratch->inflater, nullptr);
      // A second round reuses both streams and gives the same bytes.
      void* const deflater = scratch->deflaters[0].stream;
      void* const inflater = scratch->inflater;
      void* const decompressor = scratch->decompressor;
      Bytes again(data.size());
      uint32_t againLength = static_cast<uint32_t>(again.size() - 1);
      codec.encode(again.data(), &againLength, data.data(), static_cast<uint32_t>(data.size()), &extra, 0);
      EXPECT_EQ(againLength, length);
      EXPECT_EQ(std::memcmp(again.data(), out.data(), length), 0);
      decodedLength = static_cast<uint32_t>(decoded.size());
      ASSERT_TRUE(codec.decode(decoded.data(), &decodedLength, out.data(), length));
      EXPECT_EQ(decoded, data);
      EXPECT_EQ(scratch->deflaters[0].stream, deflater);
      EXPECT_EQ(scratch->decompressor, decompressor);
      decodedLength = static_cast<uint32_t>(decoded.size());
      ASSERT_TRUE(System_ZComp::DecodeZlibStreaming(decoded.data(), &decodedLength, out.data(), length));
      EXPECT_EQ(scratch->inflater, inflater);
      // A damaged stream fails, and the next one decodes again.
      Bytes damaged(out.begin(), out.begin() + length);
      damaged[length / 2] ^= 0x55;
      decodedLength = static_cast<uint32_t>(decoded.size());
      EXPECT_FALSE(codec.decode(decoded.data(), &decodedLength, damaged.data(), length));
      decodedLength = static_cast<uint32_t>(decoded.size());
      ASSERT_TRUE(codec.decode(decoded.data(), &decodedLength, out.data(), length));
      EXPECT_EQ(decoded, data);
    } else {
      // The decoder's state (and the LZMA probabilities) came from the arena.
      EXPECT_GT(scratch->top, scratch->arena);
      EXPECT_LT(scratch->top, scratch->arena + ThreadScratch::kArenaSize);
    }
  }
}

TEST(ZCompScratchTest, ArenaIsMadePerThreadAndFreedWhenTheThreadEnds) {
  (void)ThreadScratch::Get();  // this thread's arena lives on
  const int32_t before = ThreadScratch::LiveCount();
  constexpr int kThreads = 4;
  std::atomic<int> made{0};
  std::vector<uintptr_t> arenas(kThreads, 0);
  TestSupport::RunOnThreads(kThreads, [&](int index) {
    const Bytes data = CodecTest::MakeData(CodecTest::Kind::Text, 4096, uint32_t(index));
    Bytes stored(data.size());
    uint32_t length = static_cast<uint32_t>(stored.size());
    uint8_t checksum = 0;
    const ZCompListEntry list[] = {MakeZCompListEntry(kZCompZlib, 0)};
    if (System_ZComp::Compress(stored.data(), &length, &checksum, data.data(), uint32_t(data.size()), 1, list) &&
        ThreadScratch::Get() == ThreadScratch::Get())
      made.fetch_add(1);
    arenas[index] = reinterpret_cast<uintptr_t>(ThreadScratch::Get());
  });
  EXPECT_EQ(made.load(), kThreads);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(arenas[i], 0u);
    EXPECT_NE(arenas[i], reinterpret_cast<uintptr_t>(ThreadScratch::Get()));
  }
  // Every thread's arena was destroyed with its thread.
  EXPECT_EQ(ThreadScratch::LiveCount(), before);
}

}  // namespace
