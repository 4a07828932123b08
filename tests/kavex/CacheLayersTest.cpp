// The block cache and the verified-write bitmap over a memory bottom with a
// recording layer between: small appends reach the layers below as whole
// blocks, eviction, shrinking, discard, range errors, the bitmap's alignment
// rules and its read-back catching a corrupting layer, and a Close whose
// final flush fails still closing below and saying so. Then the whole target
// stack on disk under the fault file layer.
#include <cstring>
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "TestBytes.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

constexpr uint32_t kMB = 0x100000;

using TestSupport::Pattern;

// ---- A recording layer between the bitmap and the memory bottom -----------------

struct Recorded {
  int64_t offset;
  uint32_t count;
};

struct Recorder {
  std::vector<Recorded> writes;
  uint32_t closes = 0;
  uint32_t failWritesFrom = 0;  // 0: never; else the Nth write and all later fail
  bool corruptReads = false;    // flips the first byte of every read
};

Recorder* g_recorder = nullptr;

bool RecordWrite(const KvxstackLayer* layer, KvxstackOp* op) {
  g_recorder->writes.push_back({op->offset, op->count});
  if (g_recorder->failWritesFrom && g_recorder->writes.size() >= g_recorder->failWritesFrom) return false;
  return KvxstackPassDown(layer, op);
}

bool RecordRead(const KvxstackLayer* layer, KvxstackOp* op) {
  if (!KvxstackPassDown(layer, op)) return false;
  if (g_recorder->corruptReads && op->count) static_cast<uint8_t*>(op->buffer)[0] ^= 0x5A;
  return true;
}

bool RecordClose(const KvxstackLayer* layer, KvxstackOp* op) {
  ++g_recorder->closes;
  return KvxstackPassDown(layer, op);
}

const KvxstackLayerTable kRecorderLayer = {
    0, {nullptr, RecordClose, RecordRead, RecordWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

class CacheLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder = &recorder_;
    stack_.lower = nullptr;
    const KvxstackLayerTable& null = ZFileNullLayerTable();
    stack_.flags = null.flags;
    for (int i = 0; i < kKvxstackOpCount; ++i) stack_.operations[i] = null.operations[i];
  }
  void TearDown() override {
    if (file_) (void)HZFile::Release(file_);
    for (KvxstackLayer* record = stack_.lower; record;) {
      KvxstackLayer* lower = record->lower;
      Tessaril::Memory::FreeTagged(record, 0, __FILE__, __LINE__, "KvxstackLayer");
      record = lower;
    }
    g_recorder = nullptr;
  }

  // Memory bottom, recorder, then the bitmap and, when asked, the cache.
  void Open(bool cache, bool bitmap = true) {
    ASSERT_TRUE(System_Kavex::IOStackManager::PushLayer(&stack_, ZFileMemoryLayerTable()));
    ASSERT_TRUE(System_Kavex::IOStackManager::PushLayer(&stack_, kRecorderLayer));
    if (bitmap) {
      ASSERT_TRUE(System_Kavex::IOStackManager::PushLayer(&stack_, ZFileBitmapLayerTable()));
    }
    if (cache) {
      ASSERT_TRUE(System_Kavex::IOStackManager::PushLayer(&stack_, ZFileCacheLayerTable()));
    }
    IOUnit* unit = ZFileAllocateIOUnit();
    ASSERT_NE(unit, nullptr);
    unit->layers = &stack_;
    KvxstackOp open{};
    open.code = kKvxstackOpen;
    open.unit = unit;
    open.buffer = &memory_;
    ASSERT_TRUE(KvxstackDispatch(&open));
    file_ = ZFileWrapIOUnit(unit);
  }

  bool Close() {
    const bool closed = HZFile::Release(file_);
    file_ = nullptr;
    return closed;
  }

  std::vector<uint8_t> Stored() const { return std::vector<uint8_t>(memory_.bytes, memory_.bytes + memory_.size); }

  Recorder recorder_;
  KvxstackLayer stack_{};
  KvxMemoryBuffer memory_{0, nullptr};
  HZFile* file_ = nullptr;
};

TEST_F(CacheLayersTest, SmallAppendsReachTheDiskAsWholeBlocks) {
  Open(true);
  const std::vector<uint8_t> data = Pattern(2 * kMB + kMB / 2 + 77, 3);
  for (size_t at = 0; at < data.size(); at += 100)
    ASSERT_TRUE(HZFile::Write(file_, data.data() + at, int64_t(at), uint32_t(std::min<size_t>(100, data.size() - at))));
  EXPECT_TRUE(recorder_.writes.empty());
  EXPECT_EQ(HZFile::GetSize(file_), int64_t(data.size()));
  ASSERT_TRUE(Close());
  ASSERT_EQ(recorder_.writes.size(), 3u);
  EXPECT_EQ(recorder_.writes[0].offset, 0);
  EXPECT_EQ(recorder_.writes[0].count, kMB);
  EXPECT_EQ(recorder_.writes[1].offset, int64_t(kMB));
  EXPECT_EQ(recorder_.writes[2].offset, int64_t(2 * kMB));
  EXPECT_EQ(recorder_.writes[2].count, kMB / 2 + 77);  // the last block only up to the logical size
  EXPECT_EQ(recorder_.closes, 1u);
  EXPECT_EQ(Stored(), data);
  Tessaril::Memory::Free(memory_.bytes);
}

TEST_F(CacheLayersTest, FifthBlockEvictsTheLeastRecentlyUsedAndReadsSeeEverything) {
  Open(true);
  const std::vector<uint8_t> data = Pattern(6 * kMB, 8);
  // Partial writes into blocks 0..3, then block 0 again: block 1 is now the oldest.
  for (int block : {0, 1, 2, 3, 0}) ASSERT_TRUE(HZFile::Write(file_, data.data() + block * kMB + 10, block * kMB + 10, 500));
  EXPECT_TRUE(recorder_.writes.empty());
  ASSERT_TRUE(HZFile::Write(file_, data.data() + 4 * kMB + 10, 4 * kMB + 10, 500));
  ASSERT_EQ(recorder_.writes.size(), 1u);
  EXPECT_EQ(recorder_.writes[0].offset, int64_t(kMB));
  // A whole-block write goes straight down, and reads see cached and stored bytes alike.
  ASSERT_TRUE(HZFile::Write(file_, data.data() + 5 * kMB, 5 * kMB, kMB));
  EXPECT_EQ(recorder_.writes.back().offset, int64_t(5 * kMB));
  std::vector<uint8_t> back(510);
  uint32_t done = 0;
  for (int block : {0, 1, 2, 3, 4}) {
    ASSERT_TRUE(HZFile::Read(file_, back.data(), block * kMB, 510, &done));
    EXPECT_EQ(done, 510u);
    EXPECT_EQ(std::memcmp(back.data() + 10, data.data() + block * kMB + 10, 500), 0) << block;
  }
  std::vector<uint8_t> whole(kMB);
  ASSERT_TRUE(HZFile::Read(file_, whole.data(), 5 * kMB, kMB, &done));
  EXPECT_EQ(done, kMB);
  EXPECT_EQ(std::memcmp(whole.data(), data.data() + 5 * kMB, kMB), 0);
  ASSERT_TRUE(Close());
  Tessaril::Memory::Free(memory_.bytes);
}

TEST_F(CacheLayersTest, ShrinkDropsLaterBlocksAndZeroesTheTail) {
  Open(true);
  const std::vector<uint8_t> data = Pattern(3 * kMB, 2);
  ASSERT_TRUE(HZFile::Write(file_, data.data(), 0, 2 * kMB));  // on the layers below
  ASSERT_TRUE(HZFile::Write(file_, data.data() + 2 * kMB, 2 * kMB, 1000));  // cached
  ASSERT_TRUE(HZFile::Write(file_, data.data() + 100, 100, 10));  // block 0 cached too
  ASSERT_TRUE(HZFile::SetSize(file_, kMB + kMB / 2));
  EXPECT_EQ(HZFile::GetSize(file_), int64_t(kMB + kMB / 2));
  // A write past the new end: the block holding it is fetched from what is
  // left below, the bytes between read as zeros, never the old data.
  ASSERT_TRUE(HZFile::Write(file_, "x", kMB + 3 * kMB / 4, 1));
  std::vector<uint8_t> back(kMB / 4);
  uint32_t done = 0;
  ASSERT_TRUE(HZFile::Read(file_, back.data(), kMB + kMB / 2, uint32_t(back.size()), &done));
  EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0));
  ASSERT_TRUE(Close());
  ASSERT_EQ(memory_.size, kMB + 3 * kMB / 4 + 1);
  EXPECT_EQ(std::memcmp(memory_.bytes, data.data(), kMB + kMB / 2), 0);
  EXPECT_EQ(memory_.bytes[kMB + 3 * kMB / 4], 'x');
  Tessaril::Memory::Free(memory_.bytes);
}

TEST_F(CacheLayersTest, DiscardDropsCachedWritesAndRangeErrorsAreReported) {
  Open(true);
  const std::vector<uint8_t> data = Pattern(kMB, 4);
  ASSERT_TRUE(HZFile::Write(file_, data.data(), 0, kMB));
  ASSERT_TRUE(HZFile::Write(file_, "changed", 10, 7));
  HZFile::Discard(file_);
  uint8_t back[7];
  uint32_t done = 0;
  ASSERT_TRUE(HZFile::Read(file_, back, 10, 7, &done));
  EXPECT_EQ(std::memcmp(back, data.data() + 10, 7), 0);

  ASSERT_TRUE(HZFile::Read(file_, back, kMB, 7, &done));
  EXPECT_EQ(done, 0u);
  SetLastErrorCode(0);
  EXPECT_FALSE(HZFile::Read(file_, back, kMB + 1, 1, &done));
  EXPECT_EQ(GetLastErrorCode(), 10);
  ASSERT_TRUE(Close());
  Tessaril::Memory::Free(memory_.bytes);
}

TEST_F(CacheLayersTest, BitmapTakesOnlyAlignedWholeBlocks) {
  Open(false);
  const std::vector<uint8_t> data = Pattern(3 * kMB, 6);
  EXPECT_FALSE(HZFile::Write(file_, data.data(), 4096, kMB));      // not at a block boundary
  EXPECT_TRUE(recorder_.writes.empty());
  ASSERT_TRUE(HZFile::Write(file_, data.data(), 0, 2 * kMB));
  EXPECT_FALSE(HZFile::Write(file_, data.data(), 0, 1000));        // a partial block inside the file
  ASSERT_TRUE(HZFile::Write(file_, data.data() + 2 * kMB, 2 * kMB, 1000));  // the partial last one passes
  EXPECT_EQ(HZFile::GetSize(file_), int64_t(2 * kMB + 1000));
  EXPECT_EQ(recorder_.writes.size(), 2u);
  ASSERT_TRUE(Close());
  Tessaril::Memory::Free(memory_.bytes);
}

TEST_F(CacheLayersTest, ReadBackCatchesACorruptingLayerAndCloseStillClosesBelow) {
  Open(true);
  recorder_.corruptReads = true;
  const std::vector<uint8_t> data = Pattern(kMB + 100, 7);
  // A whole block fails at once; the tail fails when the close flushes it.
  EXPECT_FALSE(HZFile::Write(file_, data.data(), 0, kMB + 100));
  recorder_.corruptReads = false;
  ASSERT_TRUE(HZFile::Write(file_, data.data(), 0, kMB + 100));
  recorder_.corruptReads = true;
  EXPECT_FALSE(Close());
  EXPECT_EQ(recorder_.closes, 1u);
  Tessaril::Memory::Free(memory_.bytes);
}

TEST_F(CacheLayersTest, FailedFinalFlushIsReportedAndTheLayersBelowClose) {
  Open(true);
  ASSERT_TRUE(HZFile::Write(file_, "tail", 0, 4));
  recorder_.failWritesFrom = 1;
  EXPECT_FALSE(HZFile::Flush(file_));
  EXPECT_FALSE(Close());
  EXPECT_EQ(recorder_.closes, 1u);
  Tessaril::Memory::Free(memory_.bytes);
}

// ---- The target-archive stack on disk -----------------------------------------------

class CacheTargetArchiveTest : public TestSupport::ScratchFolderTest {
 protected:
  CacheTargetArchiveTest() : ScratchFolderTest("CacheTargetArchiveTest") {}

  static bool AddFile(HZArchive archive, const char* name, const std::vector<uint8_t>& data) {
    HZFile* file = nullptr;
    if (!ZFileCreateFile(archive, name, uint32_t(data.size()), ZFILE_FLAG_COMPRESS, &file)) return false;
    const bool wrote = ZFileWriteFile(file, data.data(), uint32_t(data.size()));
    return HZFile::Release(file) && wrote;
  }

  static bool ReadsBack(HZArchive archive, const char* name, const std::vector<uint8_t>& data) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!ZFileLoadFile(archive, name, &buffer, &size, 0)) return false;
    const bool same = size == data.size() && std::memcmp(buffer, data.data(), size) == 0;
    ZFileFreeLoadedFile(buffer);
    return same;
  }

  // Opens path through the cache and bitmap layers; returns the archive's close.
  bool WriteSession(const std::string& path, bool create, const char* name, const std::vector<uint8_t>& data) {
    HZFile* storage = nullptr;
    if (!ZFileOpenPathIOUnit(path.c_str(), kZFilePathWrite | kZFilePathCache, nullptr, &storage)) return false;
    HZArchive archive;
    bool ok = create ? ZFileCreateArchive(storage, path.c_str(), 0, 0, &archive, nullptr)
                     : ZFileOpenArchiveFromIOUnit(storage, path.c_str(), 0, ZFILE_OPEN_WRITABLE, &archive);
    ok = HZFile::Release(storage) && ok;
    if (archive.IsNull()) return false;
    ok = AddFile(archive, name, data) && ok;
    return ZFileCloseArchive(archive) && ok;
  }
};

TEST_F(CacheTargetArchiveTest, EveryFailedWriteIsReportedAndEarlierFilesSurvive) {
  const std::string path = Path("target.kvx");
  const std::vector<uint8_t> first = Pattern(3 * kMB + 1234, 11);
  const std::vector<uint8_t> second = Pattern(kMB / 3, 12);
  ASSERT_TRUE(WriteSession(path, true, "first.bin", first));
  const std::string pristine = Path("pristine.kvx");
  ASSERT_TRUE(Tessaril::File::Copy(path.c_str(), pristine.c_str(), true));

  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        EXPECT_TRUE(Tessaril::File::Copy(pristine.c_str(), path.c_str(), true));
        TestSupport::FaultPlan plan;
        plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotWriteAt) | Tessaril::File::SlotBit(Tessaril::File::kSlotWrite);
        plan.failAt = n;
        plan.code = Tessaril::File::kErrorWrite;
        faults.Arm(plan);
        const bool closed = WriteSession(path, false, "second.bin", second);
        faults.Disarm();
        const bool fired = faults.Failures() > 0;
        EXPECT_EQ(closed, !fired);
        return fired;
      },
      [&](const TestSupport::FaultRun&) {
        HZArchive archive;
        ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
        EXPECT_TRUE(ReadsBack(archive, "first.bin", first));
        EXPECT_TRUE(ZFileCloseArchive(archive));
      });
  // The session's file, its tables and the header: several writes to fail.
  EXPECT_GE(faulted, 3u);
}

}  // namespace
