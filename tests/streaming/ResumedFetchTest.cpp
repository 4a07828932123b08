// A 1 GiB streamed file fetched from a loopback nginx by a second process
// (ResumedFetchTestChild: the queue's worker, the storage unit, the
// transport's MD5 blocks, the split partial copy), killed without warning
// once a known part is resident, and resumed by a new process: the part
// recorded before the kill survives it, the new process fetches exactly the
// missing blocks, and the copy matches the source byte for byte.
//
// The served piece files hold a fast pattern, not noise: nginx reads them
// from the page cache and the test spends its time in the fetch. Everything
// lies in a scratch folder of the build folder (about 2 GiB at the peak),
// removed at the end.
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
#include "StreamedLayout.h"
#include "StreamingSession.h"
#include "WaitUntil.h"
#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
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

// Data byte i of the served file: 64-bit words numbered from the start,
// each a multiplicative hash of its number, so that no two blocks agree.
void FillPattern(uint8_t* out, int64_t offset, size_t count) {
  for (size_t k = 0; k < count; k += 8) {
    const uint64_t word = (uint64_t(offset) + k) / 8 * 0x9E3779B97F4A7C15ull ^ 0x5DEECE66Dull;
    std::memcpy(out + k, &word, 8);
  }
}

// The piece files of the whole file in `folder`, and the MD5 of its data.
bool PublishPattern(const std::string& folder, const std::string& name, uint8_t digest[16]) {
  Hash::MD5Context whole;
  whole.Init();
  std::vector<uint8_t> data(kSplit);
  for (int64_t at = 0, n = 0; at < kSize; at += int64_t(kSplit), ++n) {
    FillPattern(data.data(), at, data.size());
    whole.Update(data.data(), data.size());
    if (!TestSupport::WriteBytes(TestSupport::PieceName(folder + "/" + name, size_t(n)),
                                 TestSupport::InterleaveMD5Blocks(data, kBlock)))
      return false;
  }
  whole.Final(digest);
  return true;
}

bool DigestOfFile(const std::string& path, uint8_t digest[16]) {
  File::FileHandle* file = nullptr;
  if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead, &file)) return false;
  Hash::MD5Context md5;
  md5.Init();
  std::vector<uint8_t> chunk(8 << 20);
  int64_t total = 0;
  bool ok = true;
  for (;;) {
    uint32_t count = uint32_t(chunk.size());
    if (!File::Read(file, chunk.data(), &count)) {
      ok = false;
      break;
    }
    md5.Update(chunk.data(), count);
    total += count;
    if (count < chunk.size()) break;
  }
  (void)File::Close(file);
  md5.Final(digest);
  return ok && total == kSize;
}

// The last value the child reported under `what`; -1 when none yet.
int64_t LastReport(const std::string& path, const char* what) {
  File::FileHandle* file = nullptr;
  if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenShareWrite, &file)) return -1;
  std::string text;
  char chunk[4096];
  for (;;) {
    uint32_t count = sizeof chunk;
    if (!File::Read(file, chunk, &count) || count == 0) break;
    text.append(chunk, count);
  }
  (void)File::Close(file);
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
  uint8_t source[16];
  ASSERT_TRUE(PublishPattern(served, "big.bin", source));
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
  uint8_t fetched[16];
  ASSERT_TRUE(DigestOfFile(copy, fetched));
  EXPECT_EQ(0, std::memcmp(source, fetched, sizeof source)) << "the copy differs from the source";
}

}  // namespace
