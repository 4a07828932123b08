// The archive I/O stack: the dispatch rule over fake layers (topmost
// implementer first, each pass-on reaching the next implementer, the null
// layer's answers), the stack manager (one node per mask, 0x80 keys its own,
// racing builders), unit reference counts with Close results, and the HZFile
// calls on missing files.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Memory.h"
#include "Tessaril/Using.h"
#include "TestThread.h"

namespace {

// ---- Fake layers: each records its letter and passes on ---------------------

std::string g_trace;
int g_closes = 0;
bool g_closeResult = true;

template <char Letter>
bool Passes(const KvxstackLayer* layer, KvxstackOp* op) {
  g_trace += Letter;
  return KvxstackPassDown(layer, op);
}

// The bottom answers without passing on.
bool BottomAnswers(const KvxstackLayer*, KvxstackOp*) {
  g_trace += 'A';
  return true;
}

bool BottomClose(const KvxstackLayer*, KvxstackOp*) {
  ++g_closes;
  return g_closeResult;
}

// A implements Open, Read, GetSize; B Read and Write; C Read and Flush.
const KvxstackLayerTable kLayerA = {
    0x1000000,
    {BottomAnswers, BottomClose, BottomAnswers, nullptr, nullptr, BottomAnswers, nullptr, nullptr, nullptr,
     nullptr, nullptr}};
const KvxstackLayerTable kLayerB = {
    0x2000000,
    {nullptr, nullptr, Passes<'B'>, Passes<'B'>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const KvxstackLayerTable kLayerC = {
    0x4000000,
    {nullptr, nullptr, Passes<'C'>, nullptr, Passes<'C'>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

// A stack built by hand from the null layer; frees its pushed records.
struct HandStack {
  KvxstackLayer top;
  explicit HandStack(std::initializer_list<const KvxstackLayerTable*> tables) {
    const KvxstackLayerTable& null = ZFileNullLayerTable();
    top.flags = null.flags;
    top.lower = nullptr;
    for (int slot = 0; slot < kKvxstackOpCount; ++slot) top.operations[slot] = null.operations[slot];
    for (const KvxstackLayerTable* table : tables) EXPECT_TRUE(System_Kavex::IOStackManager::PushLayer(&top, *table));
  }
  ~HandStack() {
    for (KvxstackLayer* record = top.lower; record;) {
      KvxstackLayer* lower = record->lower;
      Tessaril::Memory::Free(record);
      record = lower;
    }
  }
};

struct DispatchCase {
  int32_t code;
  bool result;
  const char* trace;
};

TEST(IOStackTest, DispatchRuleOverFakeLayers) {
  HandStack stack({&kLayerA, &kLayerB, &kLayerC});
  EXPECT_EQ(stack.top.flags, 0x7000000u);
  IOUnit* unit = ZFileAllocateIOUnit();
  ASSERT_NE(unit, nullptr);
  unit->layers = &stack.top;
  const DispatchCase cases[] = {
      {kKvxstackRead, true, "CBA"},       // every layer implements it, in order
      {kKvxstackWrite, false, "B"},       // B passes on; nothing below: the null layer refuses
      {kKvxstackFlush, false, "C"},       // C passes on past B and A to the null layer
      {kKvxstackGetSize, true, "A"},      // only the bottom implements it
      {kKvxstackOpen, true, "A"},         // skips C and B
      {kKvxstackDiscard, false, ""},      // nobody: the null layer's false
      {kKvxstackGetPhysicalSpan, true, ""},  // nobody: the null layer's true
  };
  for (const DispatchCase& c : cases) {
    g_trace.clear();
    KvxstackOp op{};
    op.code = c.code;
    op.unit = unit;
    EXPECT_EQ(KvxstackDispatch(&op), c.result) << "operation " << c.code;
    EXPECT_EQ(g_trace, c.trace) << "operation " << c.code;
  }
  ZFileFreeIOUnit(unit);
}

TEST(IOStackTest, PhysicalSpanWithoutImplementerKeepsTheRange) {
  HandStack stack({&kLayerA});
  IOUnit* unit = ZFileAllocateIOUnit();
  ASSERT_NE(unit, nullptr);
  unit->layers = &stack.top;
  HZFile* file = ZFileWrapIOUnit(unit);
  ASSERT_NE(file, nullptr);
  int64_t offset = 1234;
  uint32_t length = 99;
  EXPECT_TRUE(HZFile::GetPhysicalSpan(file, &offset, &length, true));
  EXPECT_EQ(offset, 1234);
  EXPECT_EQ(length, 99u);
  g_closeResult = true;
  EXPECT_TRUE(HZFile::Release(file));
}

// ---- Stack manager --------------------------------------------------------------

TEST(IOStackTest, OneNodePerMaskAndSeparateBitKeysItsOwn) {
  const KvxstackLayer* memory = System_Kavex::IOStackManager::GetStack(kKvxstackMemory);
  const KvxstackLayer* separate = System_Kavex::IOStackManager::GetStack(kKvxstackMemory | kKvxstackSeparate);
  ASSERT_NE(memory, nullptr);
  ASSERT_NE(separate, nullptr);
  EXPECT_NE(memory, separate);
  EXPECT_EQ(memory, System_Kavex::IOStackManager::GetStack(kKvxstackMemory));
  EXPECT_EQ(System_Kavex::IOStackManager::CountNodes(kKvxstackMemory), 1u);
  EXPECT_EQ(System_Kavex::IOStackManager::CountNodes(kKvxstackMemory | kKvxstackSeparate), 1u);
  // The same layers: memory and base offset.
  EXPECT_EQ(memory->flags, separate->flags);
  EXPECT_EQ(memory->flags, kKvxstackMemory | kKvxstackNoBaseOffset);
  const KvxstackLayer* bare = System_Kavex::IOStackManager::GetStack(kKvxstackMemory | kKvxstackNoBaseOffset);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->flags, uint32_t(kKvxstackMemory));
}

struct MaskCase {
  uint32_t mask;
  uint32_t flags;  // of the top record: every pushed layer's bit
};

TEST(IOStackTest, MaskChoosesOneBottomAndTheLayersAbove) {
  const MaskCase cases[] = {
      {kKvxstackLock, kKvxstackLock | kKvxstackNoBaseOffset},  // no bottom
      {kKvxstackFile | kKvxstackMemory, kKvxstackMemory | kKvxstackNoBaseOffset},  // memory wins over disk
      {kKvxstackFile | kKvxstackChecksum | kKvxstackUnbuffered | kKvxstackLock | kKvxstackNoBaseOffset,
       kKvxstackFile | kKvxstackChecksum | kKvxstackUnbuffered | kKvxstackLock},
      // Layers without a table push nothing.
      {kKvxstackMemory | kKvxstackDelta | kKvxstackMD5 | kKvxstackPatchSource | 0x20000000u,
       kKvxstackMemory | kKvxstackNoBaseOffset},
      // The target-archive stack: bitmap and cache both carry the cache bit.
      {kKvxstackFile | kKvxstackUnbuffered | kKvxstackCache | kKvxstackSeparate,
       kKvxstackFile | kKvxstackNoBaseOffset | kKvxstackUnbuffered | kKvxstackCache},
      {kKvxstackFile | kKvxstackLock | kKvxstackCipher,
       kKvxstackFile | kKvxstackNoBaseOffset | kKvxstackLock | kKvxstackCipher},
  };
  for (const MaskCase& c : cases) {
    const KvxstackLayer* top = System_Kavex::IOStackManager::GetStack(c.mask);
    ASSERT_NE(top, nullptr) << std::hex << c.mask;
    EXPECT_EQ(top->flags, c.flags) << std::hex << c.mask;
  }
}

TEST(IOStackTest, RegisteredTableIsPushedAtItsPlace) {
  // C stands in for the cipher: above the disk bottom, below the lock.
  const KvxstackLayerTable* before = System_Kavex::IOStackManager::GetLayerTable(kKvxstackLayerCipher);
  System_Kavex::IOStackManager::SetLayerTable(kKvxstackLayerCipher, &kLayerC);
  const KvxstackLayer* top =
      System_Kavex::IOStackManager::GetStack(kKvxstackMemory | kKvxstackCipher | kKvxstackLock | 0x40000000u);
  System_Kavex::IOStackManager::SetLayerTable(kKvxstackLayerCipher, before);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->flags, kKvxstackMemory | kKvxstackNoBaseOffset | kKvxstackLock | kLayerC.flags);
  HZFile* file = nullptr;
  KvxMemoryBuffer record{4, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("abcd"))};
  IOUnit* unit = ZFileAllocateIOUnit();
  ASSERT_NE(unit, nullptr);
  KvxstackOp open{};
  open.buffer = &record;
  ASSERT_TRUE(ZFileOpenIOUnitOnStack(unit, kKvxstackMemory | kKvxstackCipher | kKvxstackLock | 0x40000000u, &open));
  file = ZFileWrapIOUnit(unit);
  g_trace.clear();
  uint8_t out[4] = {};
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, out, 1, 3, &done));
  EXPECT_EQ(g_trace, "C");  // the registered layer ran, then the memory bottom answered
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(std::memcmp(out, "bcd", 3), 0);
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(IOStackTest, RacingBuildersShareOneNode) {
  constexpr int kThreads = 8;
  constexpr uint32_t kMask = kKvxstackFile | kKvxstackLock | 0x10000000u;  // a mask no other test asks for
  std::atomic<int> ready{0};
  std::vector<const KvxstackLayer*> results(kThreads, nullptr);
  {
    std::vector<TestSupport::TestThread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        results[i] = System_Kavex::IOStackManager::GetStack(kMask);
      });
    }
  }
  ASSERT_NE(results[0], nullptr);
  for (const KvxstackLayer* result : results) EXPECT_EQ(result, results[0]);
  EXPECT_EQ(System_Kavex::IOStackManager::CountNodes(kMask), 1u);
}

TEST(IOStackTest, OpenWithoutBottomFailsAndMakesNoLock) {
  IOUnit* unit = ZFileAllocateIOUnit();
  ASSERT_NE(unit, nullptr);
  unit->layers = System_Kavex::IOStackManager::GetStack(kKvxstackLock);
  ASSERT_NE(unit->layers, nullptr);
  KvxstackOp open{};
  open.code = kKvxstackOpen;
  open.unit = unit;
  EXPECT_FALSE(KvxstackDispatch(&open));
  EXPECT_EQ(unit->lock, nullptr);
  ZFileFreeIOUnit(unit);

  unit = ZFileAllocateIOUnit();
  ASSERT_NE(unit, nullptr);
  KvxstackOp again{};
  EXPECT_FALSE(ZFileOpenIOUnitOnStack(unit, kKvxstackLock, &again));  // frees the unit
}

TEST(IOStackTest, ManagerIsRegisteredUnderTheLibrary) {
  ASSERT_NE(System_Kavex::IOStackManager::GetStack(kKvxstackMemory), nullptr);
  int16_t index = -1;
  ASSERT_TRUE(Tessaril::Using::LookupName("Tessaril::Kavex", &index));
  bool found = false;
  for (const Tessaril::Using::DependencyNode* n = Tessaril::Using::EntryAt(index)->dependencies; n; n = n->next)
    found = found || std::string(Tessaril::Using::EntryAt(n->index)->name) == "System_Kavex::IOStackManager";
  EXPECT_TRUE(found);
  ASSERT_TRUE(Tessaril::Using::LookupName("System_Kavex::IOStackManager", &index));
  EXPECT_GT(Tessaril::Using::EntryAt(index)->useCount, 0);
}

// ---- Units and HZFile -------------------------------------------------------------

TEST(IOStackTest, LastReleaseReturnsTheCloseResult) {
  HandStack stack({&kLayerA});
  for (bool closeResult : {true, false}) {
    g_closes = 0;
    g_closeResult = closeResult;
    IOUnit* unit = ZFileAllocateIOUnit();
    ASSERT_NE(unit, nullptr);
    unit->layers = &stack.top;
    HZFile* first = ZFileWrapIOUnit(unit);
    HZFile* second = ZFileWrapIOUnit(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    HZFile::Assign(second, first);
    EXPECT_EQ(unit->GetReferenceCount(), 2);

    // Reset of a box that is not the last holder clears it all the same.
    EXPECT_TRUE(HZFile::Reset(first));
    EXPECT_EQ(first->unit, nullptr);
    EXPECT_EQ(g_closes, 0);
    EXPECT_EQ(HZFile::Release(second), closeResult);
    EXPECT_EQ(g_closes, 1);
    EXPECT_TRUE(HZFile::Release(first));  // empty box
    EXPECT_EQ(g_closes, 1);
  }
  g_closeResult = true;
}

TEST(IOStackTest, AssignReleasesWhatTheBoxHeld) {
  HandStack stack({&kLayerA});
  g_closes = 0;
  g_closeResult = true;
  IOUnit* a = ZFileAllocateIOUnit();
  IOUnit* b = ZFileAllocateIOUnit();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->layers = &stack.top;
  b->layers = &stack.top;
  HZFile* fileA = ZFileWrapIOUnit(a);
  HZFile* fileB = ZFileWrapIOUnit(b);
  HZFile::Assign(fileA, fileB);  // a's last reference goes
  EXPECT_EQ(g_closes, 1);
  EXPECT_EQ(fileA->unit, b);
  EXPECT_TRUE(HZFile::Release(fileA));
  EXPECT_TRUE(HZFile::Release(fileB));
  EXPECT_EQ(g_closes, 2);
}

TEST(IOStackTest, CallsOnMissingFiles) {
  HZFile* empty = ZFileWrapIOUnit(nullptr);
  ASSERT_NE(empty, nullptr);
  for (HZFile* file : {static_cast<HZFile*>(nullptr), empty}) {
    uint8_t byte = 0;
    int64_t offset = 0;
    uint32_t length = 1;
    EXPECT_FALSE(HZFile::Read(file, &byte, 0, 1));
    EXPECT_FALSE(HZFile::Write(file, &byte, 0, 1));
    EXPECT_TRUE(HZFile::Flush(file));
    EXPECT_TRUE(HZFile::SetSize(file, 10));
    EXPECT_EQ(HZFile::GetSize(file), -1);
    EXPECT_FALSE(HZFile::GetPhysicalSpan(file, &offset, &length, false));
    HZFile::Discard(file);
    EXPECT_STREQ(HZFile::GetName(file), "");
    EXPECT_EQ(HZFile::GetPosition(file), -1);
    EXPECT_EQ(HZFile::GetFileCompressedSize(file), -1);
    EXPECT_EQ(HZFile::GetFileOffset(file), 0);
    EXPECT_EQ(HZFile::GetFileFlags(file), 0u);
    EXPECT_TRUE(HZFile::GetOwnerHandle(file).IsNull());
    EXPECT_TRUE(HZFile::GetOwnerArchive(file).IsNull());
    EXPECT_FALSE(HZFile::SetFileTime(file, 1));
    EXPECT_EQ(HZFile::GetFileHandle(file), nullptr);
    const uint8_t* digest = HZFile::GetFileMD5(file);
    ASSERT_NE(digest, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(digest[i], 0);
  }
  EXPECT_TRUE(HZFile::Release(empty));
  EXPECT_TRUE(HZFile::Release(nullptr));
}

TEST(IOStackTest, UnitWithoutLayersAnswersLikeNoStack) {
  IOUnit* unit = ZFileAllocateIOUnit();
  ASSERT_NE(unit, nullptr);
  HZFile* file = ZFileWrapIOUnit(unit);
  uint8_t byte = 0;
  EXPECT_FALSE(HZFile::Read(file, &byte, 0, 1));
  EXPECT_FALSE(HZFile::Flush(file));
  EXPECT_FALSE(HZFile::SetSize(file, 1));
  EXPECT_EQ(HZFile::GetSize(file), -1);
  EXPECT_TRUE(HZFile::Release(file));  // nothing to close
}

}  // namespace
