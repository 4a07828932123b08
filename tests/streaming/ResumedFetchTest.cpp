// A 1 GiB streamed file fetched from a loopback nginx by a second process
// (ResumedFetchTestChild: the queue's worker, the storage unit, the
// transport's MD5 blocks, the split partial copy), killed without warning
// once a known part is resident, and resumed by a new process: the part
// recorded before the kill survives it, the new process fetches exactly the
// missing blocks, and the copy matches the source byte for byte.
//
// The served piece files hold a pattern the loopback supervisor writes with
// their digests (fast in every build), not noise: nginx reads them from the
// page cache and the test spends its time in the fetch. Everything lies in a
// scratch folder of the build folder (about 2 GiB at the peak), removed at
// the end.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "LoopbackServer.h"
#include "HelperProcess.h"
#include "ProcessTestSupport.h"
#include "ScratchFolder.h"
#include "StreamingSession.h"
#include "WaitUntil.h"
#include "Tessaril/File.h"
#include "Tessaril/Storage/PartialFile.h"

namespace {

using namespace Tessaril;
using TestSupport::LoopbackServer;

constexpr int64_t kSize = int64_t(1) << 30;
constexpr size_t kBlock = 16384;          // the MD5 block and the partial file's block
constexpr size_t kSplit = 8 << 20;        // data bytes per piece file
constexpr int64_t kStep = 32 << 20;       // the child's fetches, in order
constexpr int64_t kKillAt = kSize / 4;    // the resident part the child must report first
constexpr int64_t kWireBlock = int64_t(kBlock) + 32;  // a block and its digest on the wire

// The expected bytes [offset, offset + count) of the served file, offset a
// whole number of blocks.
void FillPattern(uint8_t* out, int64_t offset, size_t count) {
  for (size_t k = 0; k < count; k += kBlock)
    TestSupport::StreamedPatternBlock(uint64_t(offset + int64_t(k)) / kBlock, out + k,
                                      count - k < kBlock ? count - k : kBlock);
}

// Where the file at `path` first differs from the pattern: the offset of the
// first wrong byte, its length when it is short, kSize + 1 when it is long;
// kSize when it is the pattern exactly.
int64_t FirstDifference(const std::string& path) {
  File::FileHandle* file = nullptr;
  if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead, &file)) return 0;
  std::vector<uint8_t> got(kSplit), expected(kSplit);
  int64_t at = 0;
  while (at < kSize) {
    uint32_t count = uint32_t(got.size());
    if (!File::Read(file, got.data(), &count) || count == 0) break;
    FillPattern(expected.data(), at, count);
    if (std::memcmp(got.data(), expected.data(), count) != 0) {
      size_t k = 0;
      while (got[k] == expected[k]) ++k;
      at += int64_t(k);
      break;
    }
    at += count;
  }
  uint8_t extra = 0;
  uint32_t more = 1;
  if (at == kSize && File::Read(file, &extra, &more)) at += more;
  (void)File::Close(file);
  return at;
}

// The last value the child reported under `what`; -1 when none yet.
int64_t LastReport(const std::string& path, const char* what) {
  const std::vector<uint8_t> bytes = TestSupport::ReadBytes(path, File::kOpenShareRead | File::kOpenShareWrite);
  const std::string text(bytes.begin(), bytes.end());
  int64_t value = -1;
  const std::string tag = std::string(what) + " ";
  for (size_t at = 0; (at = text.find(tag, at)) != std::string::npos; at += tag.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    value = std::strtoll(text.c_str() + at + tag.size(), nullptr, 10);
  }
  return value;
}

std::vector<std::string> ChildArguments(const std::string& root, const std::string& progress) {
  return {root + "/manifest.txt", root + "/local", "big.bin", std::to_string(kStep), progress};
}

class ResumedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool created = false;
    root = TestSupport::MakeScratchFolder("ResumedFetchTest", &created);
    ASSERT_TRUE(created);
    served = root + "/served";
    local = root + "/local";
    ASSERT_TRUE(File::CreateDirectory(served.c_str(), false));
    ASSERT_TRUE(File::CreateDirectory(local.c_str(), false));
  }
  void TearDown() override { (void)File::RemoveDirectoryTree(root.c_str(), true); }

  std::string root, served, local;
};

TEST_F(ResumedFetchTest, AFetchKilledMidWayResumesWithOnlyTheMissingBlocks) {
  std::string why;
  ASSERT_TRUE(TestSupport::PublishStreamedPattern(served + "/big.bin", kSize, kBlock, kSplit, &why)) << why;
  LoopbackServer nginx(LoopbackServer::kNginx, served);
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const std::string manifest = TestSupport::StreamingManifest({nginx.Url("/")}, "big.bin", kSize, kBlock, kSplit);
  ASSERT_TRUE(TestSupport::WriteBytes(root + "/manifest.txt", std::vector<uint8_t>(manifest.begin(), manifest.end())));

  // The first process, killed once it reported a quarter resident: it is
  // fetching the next range then.
  const std::string firstProgress = root + "/first.txt";
  int64_t reported = -1;
  {
    ProcessTestSupport::HelperProcess first;
    ASSERT_TRUE(first.Start(TESSARIL_RESUMED_FETCH_TEST_CHILD, ChildArguments(root, firstProgress)));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return LastReport(firstProgress, "resident") >= kKillAt; }))
        << "the child reported " << LastReport(firstProgress, "resident");
    ASSERT_TRUE(first.Kill()) << "the child ended before the kill";
    reported = LastReport(firstProgress, "resident");
  }
  EXPECT_EQ(-1, LastReport(firstProgress, "received")) << "the child never got to its end";

  // What it recorded is resident after the kill; the rest is missing.
  const std::string copy = local + "/big.bin";
  int64_t resident = 0;
  {
    Storage::PartialFileBase* partial =
        Storage::OpenSplitPartialFile(File::FileStack::BorrowDefault(), copy.c_str(), kSize, 7, nullptr);
    ASSERT_NE(nullptr, partial);
    EXPECT_TRUE(partial->IsRangeResident(0, reported)) << "what was reported resident survived the kill";
    EXPECT_FALSE(partial->IsFullyResident());
    resident = partial->GetResidentBytes();
    partial->Close();
    delete partial;
  }
  ASSERT_GE(resident, reported);
  ASSERT_LT(resident, kSize);

  // A new process resumes: it receives the missing blocks and no other.
  const std::string secondProgress = root + "/second.txt";
  ASSERT_EQ(0, ProcessTestSupport::RunHelperProgram(TESSARIL_RESUMED_FETCH_TEST_CHILD,
                                                    ChildArguments(root, secondProgress)));
  const int64_t missingBlocks = (kSize - resident) / int64_t(kBlock);
  EXPECT_EQ(missingBlocks * kWireBlock, LastReport(secondProgress, "received"))
      << resident << " bytes were resident before the resume";
  {
    Storage::PartialFileBase* partial =
        Storage::OpenSplitPartialFile(File::FileStack::BorrowDefault(), copy.c_str(), kSize, 7, nullptr);
    ASSERT_NE(nullptr, partial);
    EXPECT_TRUE(partial->IsFullyResident());
    partial->Close();
    delete partial;
  }
  EXPECT_EQ(kSize, FirstDifference(copy)) << "the copy differs from the source there";
}

}  // namespace
