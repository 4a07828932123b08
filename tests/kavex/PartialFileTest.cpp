// Partial files: both metadata layouts byte for byte, reopening (residency
// kept; reset by another id, size or layout), byte-range accounting of
// pieces, the aligned-write rules, the lock between holders and processes,
// and the open's retries.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "GTest.h"
#include "FaultLayer.h"
#include "ProcessTestSupport.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Storage/PartialFile.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/Time.h"
#include "TestBytes.h"

namespace {

using namespace Tessaril::Storage;
namespace File = Tessaril::File;

// The sizes in this suite are multiples of kBlock, so the tests hold for whatever default the
// library uses. The extra 100 bytes make the last block short, and four blocks fit in one bitmap
// byte.
constexpr int32_t kBlock = kDefaultBlockSize;
constexpr int64_t kSize = 3 * kBlock + 100;  // four blocks, the last one short

// Global so that the free function RecordSleep can reach it. SetUp empties it, so a test sees only
// the waits of its own opens.
std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t milliseconds) { g_sleeps.push_back(milliseconds); }

enum class Layout { kOne, kSplit };

// Serves both TEST_P, which runs once per layout, and TEST_F, which has no parameter. GetParam()
// aborts in a TEST_F, so those tests must name their layout through the four-argument Open.
class PartialFileTest : public TestSupport::ScratchFolderTest, public ::testing::WithParamInterface<Layout> {
 protected:
  PartialFileTest() : ScratchFolderTest("PartialFile") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    g_sleeps.clear();
    // Waits are recorded instead of slept. One open that uses up its retries asks for 55601 ms in
    // all. The error chain is cleared as well, so that checks on it see only errors raised after
    // this point.
    SetOpenRetrySleep(RecordSleep);
    ::SetErrorChain(nullptr);
  }
  void TearDown() override {
    SetOpenRetrySleep(nullptr);
    ScratchFolderTest::TearDown();
  }

  // Borrows the default stack on each call, so a layer pushed beforehand takes part in the open.
  // The result is null when the open fails. Destroying it closes the file and gives up its lock,
  // which is why many tests hold it in an inner scope.
  std::unique_ptr<PartialFileBase> Open(Layout layout, int64_t size, int32_t id, const std::string& name = "data") {
    const File::FileStack stack = File::FileStack::BorrowDefault();
    const std::string path = Path(name);
    return std::unique_ptr<PartialFileBase>(layout == Layout::kSplit
                                                ? OpenSplitPartialFile(stack, path.c_str(), size, id, nullptr)
                                                : OpenPartialFile(stack, path.c_str(), size, id, nullptr));
  }
  std::unique_ptr<PartialFileBase> Open(int64_t size, int32_t id) { return Open(GetParam(), size, id); }
};

std::vector<uint8_t> Block(uint8_t value, size_t size = kBlock) { return std::vector<uint8_t>(size, value); }

// Shifts out the lowest byte first: LittleEndian(7, 4) gives 07 00 00 00. The width must not
// exceed 8, the bytes of the value.
std::vector<uint8_t> LittleEndian(uint64_t value, int width) {
  std::vector<uint8_t> out;
  for (int i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
  return out;
}

// The bytes of a file that a partial file holds open (and shares).
std::vector<uint8_t> ReadShared(const std::string& path) {
  std::vector<uint8_t> out;
  File::FileHandle* handle = nullptr;
  // Sharing both read and write lets this open succeed beside the writing handle of the partial
  // file. Failure to open or read gives an empty vector, so callers check the size or emptiness
  // before they compare.
  if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenShareWrite, &handle)) return out;
  out.resize(File::GetFileInfo(handle)->size);
  if (!out.empty() && !File::ReadAtExact(handle, out.data(), 0, uint32_t(out.size()))) out.clear();
  (void)File::Close(handle);
  return out;
}

void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& more) { out->insert(out->end(), more.begin(), more.end()); }

// ---- formats ---------------------------------------------------------------------------

TEST_F(PartialFileTest, OneFileHoldsDataBitmapAndTrailerByteForByte) {
  {
    auto file = Open(Layout::kOne, kSize, 7);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->WriteBlocks(Block(0xA1).data(), 0, kBlock));
    ASSERT_TRUE(file->WriteBlocks(Block(0xA4, 100).data(), 3 * kBlock, 100));  // the short last block
  }
  const std::vector<uint8_t> bytes = TestSupport::ReadBytes(Path("data"));
  // Four blocks need four bits, hence one bitmap byte between the data and the trailer.
  ASSERT_EQ(bytes.size(), size_t(kSize + 1 + kTrailerSize));
  EXPECT_EQ(bytes[0], 0xA1);
  // Block 1 was never written and reads as zeros. Only the bitmap tells such a gap from real
  // zeros.
  EXPECT_EQ(bytes[kBlock], 0x00);
  EXPECT_EQ(bytes[3 * kBlock + 99], 0xA4);
  // Block n is bit n, counted from the lowest: blocks 0 and 3 give 1 + 8 = 0x09. The trailer
  // follows as magic, version, id, size and block size, 24 bytes together.
  std::vector<uint8_t> tail = {0x09};  // blocks 0 and 3
  Append(&tail, {'p', 't', 'v', '3'});
  Append(&tail, LittleEndian(3, 4));
  Append(&tail, LittleEndian(7, 4));
  Append(&tail, LittleEndian(uint64_t(kSize), 8));
  Append(&tail, LittleEndian(uint64_t(kBlock), 4));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + kSize, bytes.end()), tail);
  EXPECT_EQ(File::GetPathKind(Path("data.lock").c_str()), File::kPathMissing);  // released with the file
}

TEST_F(PartialFileTest, SplitLayoutKeepsTheBitmapInItsMetaFileByteForByte) {
  {
    // The negative id checks that the sign survives: -5 is stored as FB FF FF FF.
    auto file = Open(Layout::kSplit, kSize, -5);
    ASSERT_NE(file, nullptr);
    // Two blocks in one write, starting at block 1, set bits 1 and 2: 2 + 4 = 0x06.
    ASSERT_TRUE(file->WriteBlocks(Block(0xB2, 2 * kBlock).data(), kBlock, 2 * kBlock));
    const std::vector<uint8_t> meta = ReadShared(Path("data.meta"));  // written after every aligned write
    ASSERT_EQ(meta.size(), kMetaHeaderSize + 1u);
    EXPECT_EQ(meta.back(), 0x06);
  }
  // The data file has its full length although blocks 0 and 3 were never written, and nothing is
  // appended to it.
  EXPECT_EQ(TestSupport::ReadBytes(Path("data")).size(), size_t(kSize));
  // Unlike the trailer, the header puts the size before the id: 8 bytes of magic, 8 of size, 4 of
  // id and 4 of block size, then the bitmap.
  std::vector<uint8_t> meta = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
  Append(&meta, LittleEndian(uint64_t(kSize), 8));
  Append(&meta, LittleEndian(uint32_t(-5), 4));
  Append(&meta, LittleEndian(uint64_t(kBlock), 4));
  meta.push_back(0x06);
  EXPECT_EQ(TestSupport::ReadBytes(Path("data.meta")), meta);
}

TEST(PartialFileFormats, DecodersRefuseWhatNoFileCanHold) {
  uint8_t bytes[kTrailerSize];
  EncodeTrailer(PartialTrailer{3, 100, kBlock}, bytes);
  PartialTrailer out;
  // The sound trailer is decoded first, so that each refusal below can be put down to the one
  // thing changed since.
  ASSERT_TRUE(DecodeTrailer(bytes, sizeof bytes, &out));
  EXPECT_EQ(out.id, 3);
  EXPECT_EQ(out.size, 100);
  EXPECT_FALSE(DecodeTrailer(bytes, sizeof bytes - 1, &out));
  EncodeTrailer(PartialTrailer{3, 100, 0}, bytes);
  EXPECT_FALSE(DecodeTrailer(bytes, sizeof bytes, &out));  // no block size
  EncodeTrailer(PartialTrailer{3, -1, kBlock}, bytes);
  EXPECT_FALSE(DecodeTrailer(bytes, sizeof bytes, &out));  // negative size
  // With one-byte blocks this size would mean 2^62 blocks. The size and the block size are each
  // positive; only their quotient is too large.
  EncodeTrailer(PartialTrailer{3, int64_t(1) << 62, 1}, bytes);
  EXPECT_FALSE(DecodeTrailer(bytes, sizeof bytes, &out));  // more blocks than a bitmap holds
  EncodeTrailer(PartialTrailer{3, 100, kBlock}, bytes);
  // Encoding again has restored a sound trailer. Byte 4 is the low byte of the version, right
  // after the four magic bytes, so this turns version 3 into 2.
  bytes[4] = 2;
  EXPECT_FALSE(DecodeTrailer(bytes, sizeof bytes, &out));  // another version
  uint8_t header[kMetaHeaderSize];
  EncodeMetaHeader(PartialTrailer{3, 100, kBlock}, header);
  EXPECT_TRUE(DecodeMetaHeader(header, sizeof header, &out));
  header[0] = 'Q';
  EXPECT_FALSE(DecodeMetaHeader(header, sizeof header, &out));
}

// ---- reopening -------------------------------------------------------------------------

TEST_P(PartialFileTest, ReopenKeepsResidencyAndAnotherVersionResetsIt) {
  {
    auto file = Open(kSize, 11);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsRangeResident(0, 1));
    // Only block 1 is stored, so the checks after reopening can tell a kept bitmap from one that
    // is all clear or all set.
    ASSERT_TRUE(file->WriteBlocks(Block(0x5A).data(), kBlock, kBlock));
  }
  {
    auto file = Open(kSize, 11);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsRangeResident(kBlock, kBlock));
    // The range takes in block 0 and the first byte of block 1. One missing block is enough to
    // make the whole range not resident.
    EXPECT_FALSE(file->IsRangeResident(0, kBlock + 1));
    std::vector<uint8_t> back(kBlock);
    ASSERT_TRUE(file->Read(back.data(), kBlock, kBlock));
    EXPECT_EQ(back, Block(0x5A));
    EXPECT_FALSE(file->Read(back.data(), 0, 1));  // not resident
    EXPECT_EQ(file->GetResidentBytes(), kBlock);
    EXPECT_TRUE(file->Matches(Path("data").c_str(), kSize, 11));
  }
  // Another id, then another size: what was stored belongs to another
  // version of the file and must never be served.
  const struct {
    // The order matters, since each open leaves its own id and size behind for the next. The first
    // entry changes only the id, 11 to 12; the second keeps 12 and changes only the size.
    int64_t size;
    int32_t id;
  } kOthers[] = {{kSize, 12}, {kSize + kBlock, 12}};
  for (const auto& other : kOthers) {
    auto file = Open(other.size, other.id);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsRangeResident(kBlock, kBlock)) << other.size << " " << other.id;
    EXPECT_EQ(file->GetResidentBytes(), 0);
  }
}

// The sign of a stored id does not count here: a file written under -9 keeps its residency when
// opened as 9. The writing object is a temporary that dies with its statement, so the second open
// finds the lock free.
TEST_F(PartialFileTest, TrailerOfTheNegatedIdIsAccepted) {
  { ASSERT_TRUE(Open(Layout::kOne, kSize, -9)->WriteBlocks(Block(1).data(), 0, kBlock)); }
  EXPECT_TRUE(Open(Layout::kOne, kSize, 9)->IsRangeResident(0, kBlock));
}

TEST_F(PartialFileTest, FullLengthDataFileIsCompleteOnlyWithoutItsMetaFile) {
  // A split data file always has the full length; once its layout changes,
  // its unfetched zeros are no data.
  { ASSERT_NE(Open(Layout::kSplit, kSize, 4), nullptr); }
  {
    // Same path, size and id as the split open above, whose data.meta still lies beside the data.
    // Only the layout differs, so nothing else can cause the reset.
    auto file = Open(Layout::kOne, kSize, 4);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsFullyResident());
    EXPECT_FALSE(file->IsRangeResident(0, 1));
  }
  // A plain file of the full length is a whole copy.
  ASSERT_TRUE(TestSupport::WriteBytes(Path("whole"), TestSupport::Pattern(size_t(kSize), 3)));
  // This file has neither a trailer nor a meta file, and its length is exactly kSize. That alone
  // makes every block count as resident.
  auto file = Open(Layout::kOne, kSize, 4, "whole");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->IsFullyResident());
  std::vector<uint8_t> back(static_cast<size_t>(kSize));
  ASSERT_TRUE(file->Read(back.data(), 0, kSize));
  EXPECT_EQ(back, TestSupport::Pattern(size_t(kSize), 3));
}

TEST_P(PartialFileTest, DamagedMetadataResetsResidency) {
  { ASSERT_TRUE(Open(kSize, 2)->WriteBlocks(Block(1).data(), 0, kBlock)); }
  // The bitmap lives with the header in the split layout and behind the data in the other, so the
  // file to damage depends on the parameter.
  const std::string metadata = GetParam() == Layout::kSplit ? Path("data.meta") : Path("data");
  std::vector<uint8_t> bytes = TestSupport::ReadBytes(metadata);
  ASSERT_FALSE(bytes.empty());
  // The block size field, the last of both the header and the trailer.
  const size_t blockSizeAt = GetParam() == Layout::kSplit ? 20 : bytes.size() - 4;
  // The field's lowest byte comes first, so the flipped bit changes the stored block size by 64.
  // The bitmap would then describe blocks of another length and cannot be used.
  bytes[blockSizeAt] ^= 0x40;
  ASSERT_TRUE(TestSupport::WriteBytes(metadata, bytes));
  auto file = Open(kSize, 2);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->IsRangeResident(0, 1));
  // The reopened file works with the default block size, not with the damaged value it found.
  EXPECT_EQ(file->GetBlockSize(), kBlock);
}

// ---- writes ----------------------------------------------------------------------------

TEST_P(PartialFileTest, PiecesCompleteABlockOnlyOnceEveryByteWasWritten) {
  struct Piece {
    int64_t offset;
    uint32_t length;
  };
  // Residency has to follow the bytes covered, not the sum of lengths: the same half twice adds up
  // to kBlock yet leaves half a block unwritten. The unaligned case runs from the last byte of
  // block 0 to the first byte of block 3, so it completes blocks 1 and 2 only. The short last
  // block is complete at 60 + 40 = 100 bytes.
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<bool> resident;  // blocks 0 to 3 afterwards
  } kCases[] = {
      {"the same half twice", {{0, kBlock / 2}, {0, kBlock / 2}}, {false, false, false, false}},
      {"overlapping halves", {{0, kBlock / 2 + 10}, {kBlock / 2 - 10, kBlock / 2 + 10}}, {true, false, false, false}},
      {"a hole in the middle", {{0, 100}, {200, kBlock - 200}}, {false, false, false, false}},
      {"the hole filled later", {{0, 100}, {200, kBlock - 200}, {50, 200}}, {true, false, false, false}},
      {"across a boundary", {{kBlock / 2, kBlock}, {0, kBlock / 2}}, {true, false, false, false}},
      {"whole blocks unaligned", {{kBlock - 1, 2 * kBlock + 2}}, {false, true, true, false}},
      {"the short last block", {{3 * kBlock, 60}, {3 * kBlock + 60, 40}}, {false, false, false, true}},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new file name for each case keeps the pieces of one from counting in the next, as they
    // would survive a reopen with the same size and id.
    auto file = Open(GetParam(), kSize, 1, "pieces" + std::to_string(round++));
    ASSERT_NE(file, nullptr);
    for (const Piece& piece : c.pieces) {
      const std::vector<uint8_t> bytes(piece.length, 0xEE);
      ASSERT_TRUE(file->WriteRange(bytes.data(), piece.offset, piece.length));
    }
    // Residency is kept per block, so one byte at the start stands for the whole block. This also
    // stays inside the short last one.
    for (int32_t block = 0; block < 4; ++block)
      EXPECT_EQ(file->IsRangeResident(int64_t(block) * kBlock, 1), c.resident[size_t(block)]) << block;
  }
}

TEST_P(PartialFileTest, PartialCountsDoNotOutliveAReset) {
  {
    auto file = Open(kSize, 1);
    ASSERT_NE(file, nullptr);
    // Half a block is left pending when the file closes. It can count later only if the open finds
    // a record of which bytes were written.
    ASSERT_TRUE(file->WriteRange(Block(1).data(), 0, kBlock / 2));
  }
  // Reopened as it was, the first half still counts.
  {
    auto file = Open(kSize, 1);
    ASSERT_TRUE(file->WriteRange(Block(1).data(), kBlock / 2, kBlock / 2));
    EXPECT_TRUE(file->IsRangeResident(0, kBlock));
    // The first half of block 1, followed by its second half after MarkRemote. Together they would
    // fill the block, so the check below fails if the earlier piece were still remembered.
    ASSERT_TRUE(file->WriteRange(Block(1).data(), kBlock, kBlock / 2));
    // Marked remote, a block forgets its pieces too.
    ASSERT_TRUE(file->MarkRemote(0, 2 * kBlock));
    ASSERT_TRUE(file->WriteRange(Block(1).data(), kBlock + kBlock / 2, kBlock / 2));
    EXPECT_FALSE(file->IsRangeResident(kBlock, 1));
    // Leaves half of block 2 pending for the open with another id, which must not add its own half
    // to it.
    ASSERT_TRUE(file->WriteRange(Block(1).data(), kBlock * 2, kBlock / 2));
  }
  // Another version: the half of block 2 from before is no data.
  auto file = Open(kSize, 2);
  ASSERT_TRUE(file->WriteRange(Block(1).data(), 2 * kBlock + kBlock / 2, kBlock / 2));
  EXPECT_FALSE(file->IsRangeResident(2 * kBlock, 1));
}

TEST_P(PartialFileTest, AlignedWritesRefuseRangesThatAreNotWholeBlocks) {
  auto file = Open(kSize, 1);
  ASSERT_NE(file, nullptr);
  const std::vector<uint8_t> bytes(3 * kBlock, 7);
  // A write must start on a block boundary and cover whole blocks, except that it may end exactly
  // at the end of the file. So 100 bytes at block 3 pass, 99 stop short and a full block runs past
  // the end, while kBlock + 100 from block 2 passes as one block and the tail.
  const struct {
    int64_t offset;
    uint32_t length;
    bool accepted;
  } kCases[] = {
      {0, kBlock, true},           {1, kBlock, false},         {0, kBlock - 1, false},
      {3 * kBlock, 100, true},     {3 * kBlock, 99, false},    {3 * kBlock, kBlock, false},
      {-kBlock, kBlock, false},    {2 * kBlock, kBlock + 100, true},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(file->WriteBlocks(bytes.data(), c.offset, c.length), c.accepted) << c.offset << " " << c.length;
  // WriteRange drops the alignment rule but not the bound: kSize - 10 + 11 is one byte past the
  // end.
  EXPECT_FALSE(file->WriteRange(bytes.data(), kSize - 10, 11));
  std::vector<uint8_t> back(16);
  // The last block is resident by now, so this read is refused for its eight bytes past the end
  // and not for missing data.
  EXPECT_FALSE(file->Read(back.data(), kSize - 8, 16));
}

TEST_P(PartialFileTest, RangeWalksFollowTheBitmap) {
  auto file = Open(8 * int64_t(kBlock), 1);
  ASSERT_NE(file, nullptr);
  // Resident: blocks 0, 1 and 5.
  ASSERT_TRUE(file->WriteBlocks(Block(1, 2 * kBlock).data(), 0, 2 * kBlock));
  ASSERT_TRUE(file->WriteBlocks(Block(1).data(), 5 * kBlock, kBlock));
  // Starts 100 bytes into block 0 to show that skipping moves to a block boundary: blocks 0 and 1
  // are passed over and the offset becomes 2 * kBlock.
  BlockRange range{100, 8 * int64_t(kBlock) - 100, 0};
  EXPECT_TRUE(file->SkipResidentHead(range));
  EXPECT_EQ(range.offset, 2 * kBlock);
  EXPECT_TRUE(file->MeasureMissingRun(range));
  // Blocks 2 to 4 are missing and block 5 ends the run, so the length shrinks to three blocks.
  EXPECT_EQ(range.length, 3 * kBlock);
  file->AlignRange(range);
  EXPECT_EQ(range.blockCount, 3);
  BlockRange run;
  // The result is false although a run was found, because the run does not make up the whole
  // range. Blocks 6 and 7 below are missing throughout and give true. A caller has to look at the
  // run as well as the result.
  EXPECT_FALSE(file->FindMissingRun(0, 8 * int64_t(kBlock), run));
  EXPECT_EQ(run.offset, 2 * kBlock);
  EXPECT_EQ(run.blockCount, 3);
  EXPECT_TRUE(file->FindMissingRun(6 * int64_t(kBlock), 2 * kBlock, run));
  EXPECT_EQ(run.blockCount, 2);
  // The range runs from the middle of block 0 to the middle of block 5. It counts half of block 0,
  // all of block 1 and half of block 5, so partly covered blocks add only the bytes inside the
  // range.
  EXPECT_EQ(file->CountResidentBytes(kBlock / 2, 5 * kBlock), kBlock + kBlock / 2 + kBlock / 2);
  BlockRange resident{0, 2 * kBlock, 0};
  // False means that nothing is left after the resident head.
  EXPECT_FALSE(file->SkipResidentHead(resident));
}

// A volume of sparse files where the system layer has none: it answers yes
// only under one folder, records the ranges given back, and reports every
// file fully allocated (as one that is not sparse yet).
struct SparseVolume {
  // Lets the layers below fill in the info first, then overwrites the allocated size. The real
  // file system may report less for a file with gaps.
  static bool Info(File::FileStack* stack, File::FileStackOp* op) {
    const bool ok = File::FileStack::DispatchBelow(stack, op);
    if (ok && op->info) op->info->compressedSize = op->info->size;
    return ok;
  }
  // The slots take plain functions without an object, so the folder and the record are static and
  // each test using them must set them anew.
  static std::string folder;
  static std::vector<std::pair<int64_t, uint64_t>> zeroed;
  // Paths may arrive with either separator, so both sides are brought to forward slashes before
  // the prefix is compared.
  static std::string Slashed(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  static bool Supports(File::FileStack*, File::FileStackOp* op) {
    // The answer carries yes or no, while the return value only says that the operation was
    // handled. A null path answers no.
    op->answer = op->path && Slashed(op->path).compare(0, folder.size(), Slashed(folder)) == 0;
    return true;
  }
  static bool MakeSparse(File::FileStack*, File::FileStackOp*) { return true; }
  static bool Zero(File::FileStack*, File::FileStackOp* op) {
    // Only records the range, in call order; the file's bytes stay as they are.
    zeroed.emplace_back(op->offset, op->length);
    return true;
  }
};
std::string SparseVolume::folder;
std::vector<std::pair<int64_t, uint64_t>> SparseVolume::zeroed;

TEST_F(PartialFileTest, SparseOpenGivesTheMissingRunsOfItsOwnVolumeBack) {
  // Nine blocks, the last holding 10 bytes. The file is filled before the layer is pushed, so that
  // only the second open can record ranges.
  const int64_t size = 8 * int64_t(kBlock) + 10;
  {
    auto file = Open(Layout::kOne, size, 1, "game/data");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->WriteBlocks(Block(1, 2 * kBlock).data(), 2 * kBlock, 2 * kBlock));
    ASSERT_TRUE(file->WriteBlocks(Block(1).data(), 5 * kBlock, kBlock));
  }
  // Static, so the table stays valid for as long as the layer may use it.
  static File::FileStackOps ops{};
  ops.slots[File::kSlotVolumeSupportsSparse] = SparseVolume::Supports;
  ops.slots[File::kSlotMakeSparse] = SparseVolume::MakeSparse;
  ops.slots[File::kSlotZeroRange] = SparseVolume::Zero;
  ops.slots[File::kSlotGetFileInfo] = SparseVolume::Info;
  // Only the data file's folder has sparse files, not the working folder.
  SparseVolume::folder = Path("game");
  SparseVolume::zeroed.clear();
  File::FileStackLayer* layer = File::FileStackLayer::Create(&ops);
  File::FileStack::PushDefault(layer);
  PartialFileOptions options;
  InitPartialFileOptions(&options);
  options.sparse = 1;
  const std::string path = Path("game/data");
  std::unique_ptr<PartialFileBase> file(
      OpenPartialFile(File::FileStack::BorrowDefault(), path.c_str(), size, 1, &options));
  // Popped before the assertions, since a failing ASSERT returns at once and would leave the layer
  // on the default stack for later tests.
  EXPECT_TRUE(File::FileStack::PopDefault(layer));
  ASSERT_NE(file, nullptr);
  // Missing: blocks 0-1, 4, and 6 to the short last one.
  EXPECT_EQ(SparseVolume::zeroed, (std::vector<std::pair<int64_t, uint64_t>>{
                                      {0, 2 * kBlock}, {4 * kBlock, kBlock}, {6 * kBlock, 2 * kBlock + 10}}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PartialFileTest, ::testing::Values(Layout::kOne, Layout::kSplit));

// ---- locks and opens -------------------------------------------------------------------

TEST_F(PartialFileTest, SecondHolderReadsButWritesNoMetadata) {
  auto first = Open(Layout::kSplit, kSize, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->IsUnlocked());
  auto second = Open(Layout::kSplit, kSize, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->IsUnlocked());
  EXPECT_TRUE(::ErrorChainHasFacility(::GetErrorChain(), 2));  // the failed lock
  const std::vector<uint8_t> before = ReadShared(Path("data.meta"));
  ASSERT_FALSE(before.empty());
  // The data write itself succeeds; only the bitmap stays unwritten. Otherwise the second holder
  // could overwrite what the first has recorded.
  ASSERT_TRUE(second->WriteBlocks(Block(3).data(), 0, kBlock));
  EXPECT_EQ(ReadShared(Path("data.meta")), before);
  // The second's release leaves the first's lock in place.
  second.reset();
  EXPECT_EQ(File::GetPathKind(Path("data.lock").c_str()), File::kPathFile);
  first.reset();
  EXPECT_EQ(File::GetPathKind(Path("data.lock").c_str()), File::kPathMissing);
}

TEST_F(PartialFileTest, LockGoesStaleAfterFiftySeconds) {
  ASSERT_TRUE(WriteFile("held.lock", ""));
  LockRecord lock;
  lock.path = Path("held.lock");
  // No case sits at 50 itself, because time passes between setting the file's time and the check.
  // With 49 there is still about a second to spare.
  const struct {
    int64_t age;
    bool stale;
  } kCases[] = {{0, false}, {49, false}, {52, true}, {3600, true}};
  for (const auto& c : kCases) {
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(lock.path.c_str(), File::kOpenWrite | File::kOpenExisting, &handle));
    // File times count nanoseconds. The age is 64 bits wide, which 3600 seconds, or 3.6e12 ns,
    // needs.
    ASSERT_TRUE(File::SetModificationTime(handle, Tessaril::Time::GetCurrentTime() - c.age * 1000000000));
    ASSERT_TRUE(File::Close(handle));
    EXPECT_EQ(PartialFileBase::Locking::IsStale(lock), c.stale) << c.age;
  }
  lock.path = Path("missing.lock");
  // A lock file that is gone counts as stale, so it keeps nobody waiting.
  EXPECT_TRUE(PartialFileBase::Locking::IsStale(lock));
}

TEST_F(PartialFileTest, OpenRetriesThenGivesUp) {
  // A folder where the data file should be: every attempt fails.
  ASSERT_TRUE(File::CreateDirectory(Path("data").c_str(), false));
  EXPECT_EQ(Open(Layout::kOne, kSize, 1), nullptr);
  // The whole retry schedule in order, with one entry for each wait. A change to the library's
  // delays has to be made here too.
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1}));
  EXPECT_EQ(File::GetPathKind(Path("data.lock").c_str()), File::kPathMissing);
  g_sleeps.clear();
  EXPECT_EQ(Open(Layout::kSplit, kSize, 1), nullptr);
  EXPECT_EQ(g_sleeps.size(), 11u);
  // A canceled preallocation stops before the first attempt.
  g_sleeps.clear();
  PartialFileOptions options;
  InitPartialFileOptions(&options);
  options.preallocation.status = File::kPreallocateCanceled;
  // Another name than the folder used above, so that the cancellation is the only possible cause
  // of the failure.
  const std::string path = Path("other");
  EXPECT_EQ(OpenPartialFile(File::FileStack::BorrowDefault(), path.c_str(), kSize, 1, &options), nullptr);
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(PartialFileTest, FullDiskStopsTheOpenAtOnce) {
  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  TestSupport::FaultPlan plan = TestSupport::WriteFaultAt(1);
  // Every write from the first on fails, so the result does not depend on how many writes an open
  // makes.
  plan.persistent = true;
  plan.code = File::kErrorDiskFull;
  faults.Arm(plan);
  PartialFileOptions options;
  InitPartialFileOptions(&options);
  options.sparse = 1;  // no preallocation: the metadata write is what fails
  const std::string path = Path("data");
  EXPECT_EQ(OpenPartialFile(File::FileStack::BorrowDefault(), path.c_str(), kSize, 1, &options), nullptr);
  faults.Disarm();
  // No wait at all, against eleven for the folder above: a full disk is treated as final, not as
  // something to retry.
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_TRUE(::ErrorChainHasFacility(::GetErrorChain(), 22));
  EXPECT_TRUE(::ErrorChainHasCode(::GetErrorChain(), File::kErrorDiskFull));
  EXPECT_EQ(File::GetPathKind(Path("data.lock").c_str()), File::kPathMissing);
}

// ---- two processes -----------------------------------------------------------------------

// Runs the helper program on the partial file; its exit code, -1 when it
// could not be run.
int RunSecondProcess(const char* layout, const std::string& path, const char* action) {
  // The size and the id "1" must equal those the test opens with. Otherwise the helper would see
  // another version of the file and reset it.
  return ProcessTestSupport::RunHelperProgram(TESSARIL_PARTIAL_FILE_TEST_CHILD,
                                              {layout, path, std::to_string(kSize), "1", action});
}

TEST_P(PartialFileTest, TwoProcessesContendForOneFile) {
  const char* layout = GetParam() == Layout::kSplit ? "split" : "one";
  auto file = Open(kSize, 1);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->WriteBlocks(Block(0xD0).data(), 0, kBlock));
  // The helper reads the metadata from disk, so the bitmap has to be there before it starts.
  ASSERT_TRUE(file->FlushMetadata());
  // While this process holds the lock the other reads the flushed block
  // but does not get the lock, whatever it tries.
  EXPECT_EQ(RunSecondProcess(layout, Path("data"), "probe"), 1 + 2);
  EXPECT_EQ(RunSecondProcess(layout, Path("data"), "write"), 1);
  EXPECT_EQ(File::GetPathKind(Path("data.lock").c_str()), File::kPathFile);
  // The lock has to be free before the next run, or the helper would report 1 again.
  file.reset();
  // Released, the lock goes to the other, whose block this one then sees.
  EXPECT_EQ(RunSecondProcess(layout, Path("data"), "write"), 0);
  EXPECT_EQ(File::GetPathKind(Path("data.lock").c_str()), File::kPathMissing);
  file = Open(kSize, 1);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->IsUnlocked());
  // Block 0 comes from this process and block 1 from the helper, so the helper kept the existing
  // bitmap and added to it.
  EXPECT_TRUE(file->IsRangeResident(0, 2 * kBlock));
  std::vector<uint8_t> back(kBlock);
  ASSERT_TRUE(file->Read(back.data(), kBlock, kBlock));
  // 0xC1 is the byte the helper writes; the two programs must agree on it.
  EXPECT_EQ(back, Block(0xC1));
}

}  // namespace
