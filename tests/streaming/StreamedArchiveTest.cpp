// End to end over real loopback servers: an archive published as
// MD5-checked piece files on three nginx servers, opened and read through
// the archive library as if it were local (the streaming file layer, a
// storage unit, a split partial file, the transport and the server list)
// while one of the servers dies; and a fetch broken off by its server's
// death and resumed from the partial copy, fetching only what was missing;
// and the archive library's locality questions answered by the streaming
// storage over them.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "CountedCompletion.h"
#include "GTest.h"
#include "LoopbackServer.h"
#include "ScratchFolder.h"
#include "StreamedLayout.h"
#include "TestBytes.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Storage/FileStackStreaming.h"
#include "Tessaril/Storage/PartialFile.h"
#include "Tessaril/Streaming/Manifest.h"
#include "Tessaril/Streaming/Queue.h"
#include "Tessaril/Streaming/Residency.h"
#include "Tessaril/Streaming/StreamingStorage.h"
#include "Tessaril/Streaming/Transport.h"

namespace {

using namespace Tessaril;
using TestSupport::LoopbackServer;

constexpr size_t kBlock = 16384;
constexpr size_t kSplit = 256 * 1024;

// Bytes the transport has received so far, from every server.
int64_t Received() { return Streaming::Transport::GetSettings().bytesReceived.load(); }

// Publishes `bytes` as the piece files of `name` in `folder`.
bool Publish(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> pieces = TestSupport::MakeStreamedPieces(bytes, kBlock, kSplit);
  for (size_t n = 0; n < pieces.size(); ++n) {
    if (!TestSupport::WriteBytes(TestSupport::PieceName(folder + "/" + name, n), pieces[n])) return false;
  }
  return true;
}

std::string Manifest(const std::vector<LoopbackServer*>& servers, const std::string& name, size_t size) {
  std::string text;
  for (size_t i = 0; i < servers.size(); ++i) {
    text += "server=mirror" + std::to_string(i) + "\r\n\tlocation=" + servers[i]->Url("/") +
            "\r\n\tmaxretry=12\r\n\tcandeactivate=1\r\n";
  }
  text += "transport=md5\r\n\tmd5size=" + std::to_string(kBlock) + "\r\n\tsplitsize=" + std::to_string(kSplit) +
          "\r\n";
  text += "file=game\r\n\tname=" + name + "\r\n\tsize=" + std::to_string(size) +
          "\r\n\tfileversion=7\r\n\tflags=32768\r\n\ttransportitem=md5\r\n";
  return text;
}

// Streaming switched on over the global manifest, the layer on the default
// stack; all of it undone at the end.
class StreamingOn {
 public:
  StreamingOn(const std::string& manifest, const std::string& root, std::string* why) {
    ok = Streaming::GetManifestInfo()->Load(manifest.data(), manifest.size(), root.c_str(), why);
    Streaming::InstallStreamingStorage();
    Streaming::SetStreamingActive(true);
    File::FileStack::PushDefault(Streaming::FileStack_Streaming::CreateLayer());
  }
  ~StreamingOn() {
    Streaming::FileStack_Streaming::Uninstall();
    Streaming::SetStreamingActive(false);
    Streaming::UninstallStreamingStorage();
    Streaming::ReleaseManifestInfo();
  }
  bool ok = false;
};

// One nginx serving `served`, streaming on over a manifest that names only
// it, and the streamed file open; closed, switched off and stopped in that
// order at the end.
struct ServedFile {
  ServedFile(const std::string& served, const std::string& local, const std::string& name, size_t size)
      : server(LoopbackServer::kNginx, served) {
    if (!server.Start()) {
      error = server.Error();
      return;
    }
    streaming.reset(new StreamingOn(Manifest({&server}, name, size), local, &error));
    if (streaming->ok &&
        !File::Open((local + "/" + name).c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &file))
      error = "the streamed file does not open";
  }
  ~ServedFile() {
    if (file) (void)File::Close(file);
  }
  LoopbackServer server;
  std::unique_ptr<StreamingOn> streaming;
  File::FileHandle* file = nullptr;
  std::string error;
};

class StreamedArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool created = false;
    root = TestSupport::MakeScratchFolder("StreamedArchiveTest", &created);
    ASSERT_TRUE(created);
    served = root + "/served";
    local = root + "/local";
    ASSERT_TRUE(File::CreateDirectory(served.c_str(), false));
    ASSERT_TRUE(File::CreateDirectory(local.c_str(), false));
  }
  std::string root, served, local;
};

TEST_F(StreamedArchiveTest, AnArchiveIsReadFromThreeServersWhileOneDies) {
  ArchiveBuilder::Recipe recipe;
  for (int i = 0; i < 24; ++i) {
    recipe.files.push_back(
        ArchiveBuilder::CompressedFile("data\\file" + std::to_string(i) + ".bin", TestSupport::TextLike(i, 150000)));
  }
  const std::string built = root + "/built.kvx";
  ASSERT_TRUE(ArchiveBuilder::Write(built, recipe));
  const std::vector<uint8_t> image = TestSupport::ReadBytes(built);
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(Publish(served, "game.kvx", image));

  LoopbackServer a(LoopbackServer::kNginx, served), b(LoopbackServer::kNginx, served),
      c(LoopbackServer::kNginx, served);
  for (LoopbackServer* s : {&a, &b, &c}) ASSERT_TRUE(s->Start()) << s->Error();
  std::string why;
  StreamingOn streaming(Manifest({&a, &b, &c}, "game.kvx", image.size()), local, &why);
  ASSERT_TRUE(streaming.ok) << why;

  const std::string path = local + "/game.kvx";
  HZArchive archive;
  const int64_t atStart = Received();
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  int64_t atKill = 0;
  for (size_t i = 0; i < recipe.files.size(); ++i) {
    if (i == recipe.files.size() / 2) {
      ASSERT_TRUE(b.Kill());  // mid-way, one mirror goes
      atKill = Received();
    }
    const ArchiveBuilder::File& f = recipe.files[i];
    EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.end()), ArchiveBuilder::ReadFile(archive, f.name)) << f.name;
  }
  ASSERT_TRUE(ZFileCloseArchive(archive));
  EXPECT_GT(atKill, atStart) << "the first half came over the network";
  EXPECT_GT(Received(), atKill) << "so did the second, without the dead server";
  EXPECT_EQ(File::kPathFile, File::GetPathKind((path + ".meta").c_str())) << "into a split partial copy";

  // What came is resident and right: with every server gone the archive
  // still reads from the local copy alone.
  a.Stop();
  c.Stop();
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  for (const ArchiveBuilder::File& f : recipe.files)
    EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.end()), ArchiveBuilder::ReadFile(archive, f.name)) << f.name;
  ASSERT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(StreamedArchiveTest, AFetchCutOffByItsServerResumesFromThePartialCopy) {
  const std::vector<uint8_t> data = TestSupport::Noise(11, 3 * kSplit + 5000);
  ASSERT_TRUE(Publish(served, "big.bin", data));
  const std::string path = local + "/big.bin";
  const int64_t half = int64_t(data.size() / 2);
  {
    ServedFile first(served, local, "big.bin", data.size());
    ASSERT_NE(nullptr, first.file) << first.error;
    std::vector<uint8_t> head(static_cast<size_t>(half));
    ASSERT_TRUE(File::ReadAtExact(first.file, head.data(), 0, uint32_t(half)));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    ASSERT_TRUE(first.server.Kill());
    std::vector<uint8_t> tail(data.size() - size_t(half));
    EXPECT_FALSE(File::ReadAtExact(first.file, tail.data(), half, uint32_t(tail.size())))
        << "no server: a clean failure";
  }
  // The copy on disc keeps what came, and only that.
  {
    Storage::PartialFileBase* copy = Storage::OpenSplitPartialFile(File::FileStack::BorrowDefault(), path.c_str(),
                                                                   int64_t(data.size()), 7, nullptr);
    ASSERT_NE(nullptr, copy);
    EXPECT_TRUE(copy->IsRangeResident(0, half));
    EXPECT_FALSE(copy->IsRangeResident(half, int64_t(data.size()) - half));
    copy->Close();
    delete copy;
  }
  // A new server (a new port): the rest comes, the head is not asked again.
  ServedFile second(served, local, "big.bin", data.size());
  ASSERT_NE(nullptr, second.file) << second.error;
  std::vector<uint8_t> all(data.size());
  const int64_t before = Received();
  ASSERT_TRUE(File::ReadAtExact(second.file, all.data(), 0, uint32_t(all.size())));
  EXPECT_EQ(data, all);
  const int64_t fetched = Received() - before;
  const int64_t headBlocks = (half + int64_t(kBlock) - 1) / int64_t(kBlock);  // the first read's whole blocks
  EXPECT_GE(fetched, int64_t(data.size()) - headBlocks * int64_t(kBlock));
  EXPECT_LT(fetched, int64_t(data.size()) - half + int64_t(kSplit)) << "the resident head was not fetched again";
}

// The queue fetches ahead through a storage unit of a streamed file
// (drained on this thread): the range becomes resident and its callback
// succeeds; a range past the file's end fails and leaves the queue.
TEST_F(StreamedArchiveTest, TheQueueFetchesAStreamedRangeAhead) {
  const std::vector<uint8_t> data = TestSupport::Noise(12, 2 * kSplit);
  ASSERT_TRUE(Publish(served, "ahead.bin", data));
  ServedFile streamed(served, local, "ahead.bin", data.size());
  ASSERT_NE(nullptr, streamed.file) << streamed.error;
  Storage::StorageUnit* unit = Streaming::FileStack_Streaming::UnitOf(streamed.file);
  ASSERT_NE(nullptr, unit);
  auto* record = new Streaming::UnitStorageRecord(unit);
  Streaming::BasicQueue queue;
  Streaming::SetQueue(&queue);
  const int64_t offset = int64_t(kSplit) - 1000, length = 70000;
  EXPECT_FALSE(unit->IsRangeResident(offset, length));
  std::atomic<int> runs{0}, successes{0};
  EXPECT_TRUE(Streaming::FetchRangeAsync(record, new CountedCompletion(&runs, &successes), offset, length, 0));
  EXPECT_TRUE(
      Streaming::FetchRangeAsync(record, new CountedCompletion(&runs, &successes), int64_t(data.size()), 10, 0));
  queue.Drain();
  ASSERT_EQ(2, runs);
  EXPECT_EQ(1, successes) << "the range past the end fails";
  EXPECT_TRUE(unit->IsRangeResident(offset, length));
  std::vector<uint8_t> got(length);
  ASSERT_TRUE(File::ReadAtExact(streamed.file, got.data(), offset, uint32_t(length)));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + offset));
  EXPECT_EQ(0u, queue.QueuedCount());
  Streaming::SetQueue(nullptr);
  record->Release();
}

// The archive library asks the streaming storage: nothing is local before it
// came, a range is once it was read, and one the repair marked remote (by
// hand, or after its chunk MD5 caught a damaged local copy) is not.
TEST_F(StreamedArchiveTest, LocalityIsAnsweredByWhatTheStreamingStorageHolds) {
  ArchiveBuilder::Recipe recipe;
  recipe.version = 3;
  recipe.md5ChunkSize = 4096;
  const std::vector<uint8_t> payload = TestSupport::Noise(31, 600000);
  const char kPayload[] = "data\\payload.bin";
  recipe.files.push_back(ArchiveBuilder::PlainFile(kPayload, std::string(payload.begin(), payload.end())));
  recipe.files.push_back(ArchiveBuilder::CompressedFile("data\\text.bin", TestSupport::TextLike(5, 400000)));
  const std::string built = root + "/built.kvx";
  ASSERT_TRUE(ArchiveBuilder::Write(built, recipe));
  const std::vector<uint8_t> image = TestSupport::ReadBytes(built);
  ZFileBlockRecord record{};
  int32_t index = -1;
  ASSERT_TRUE(ArchiveBuilder::Locate(image, kPayload, &record, &index));
  ASSERT_TRUE(Publish(served, "game.kvx", image));
  LoopbackServer server(LoopbackServer::kNginx, served);
  ASSERT_TRUE(server.Start()) << server.Error();
  std::string why;
  StreamingOn streaming(Manifest({&server}, "game.kvx", image.size()), local, &why);
  ASSERT_TRUE(streaming.ok) << why;
  const std::string path = local + "/game.kvx";
  const std::string expected(payload.begin(), payload.end());

  HZArchive archive;
  EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, ZFILE_OPEN_CHECK_LOCAL, &archive)) << "nothing has come";
  EXPECT_EQ(ZFILE_ERROR_NOT_LOCAL, ZFileGetLastError());
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  HZFile* file = nullptr;
  ASSERT_NE(0, ZFileOpenFileExSimple(archive, kPayload, 0, &file));
  const int64_t before = Received();
  EXPECT_FALSE(ZFileIsFileRangeLocal(file, 0, payload.size()));
  EXPECT_FALSE(ZFileIsFileRangeLocal(file, 300000, 10000));
  EXPECT_FALSE(Streaming::IsArchiveRangeResident(archive, index));
  EXPECT_FALSE(Streaming::IsStreamFileResident(kPayload));
  EXPECT_EQ(before, Received()) << "asking fetches nothing";

  // One range read: it is local, the rest is not.
  std::vector<char> some(10000);
  uint32_t got = 0;
  ASSERT_EQ(300000, HZFile::SetPosition(file, 300000));
  ASSERT_TRUE(ZFileReadFile(file, some.data(), uint32_t(some.size()), &got));
  EXPECT_EQ(expected.substr(300000, some.size()), std::string(some.data(), got));
  EXPECT_TRUE(ZFileIsFileRangeLocal(file, 300000, 10000));
  EXPECT_FALSE(ZFileIsFileRangeLocal(file, 0, payload.size()));
  EXPECT_EQ(expected, ArchiveBuilder::ReadFile(archive, kPayload));
  EXPECT_TRUE(ZFileIsFileRangeLocal(file, 0, payload.size()));
  EXPECT_TRUE(Streaming::IsArchiveRangeResident(archive, index));
  EXPECT_TRUE(Streaming::IsStreamFileResident(kPayload));

  // Marked remote by a repair: not local until it came again.
  EXPECT_TRUE(HZFile::RepairRange(file));
  EXPECT_FALSE(ZFileIsFileRangeLocal(file, 300000, 10000));
  EXPECT_FALSE(Streaming::IsStreamFileResident(kPayload));
  EXPECT_EQ(expected, ArchiveBuilder::ReadFile(archive, kPayload));
  EXPECT_TRUE(ZFileIsFileRangeLocal(file, 300000, 10000));
  ASSERT_TRUE(HZFile::Release(file));
  ASSERT_TRUE(ZFileCloseArchive(archive));
  // Header and tables came with the first open: a local-only open works now.
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, ZFILE_OPEN_CHECK_LOCAL, &archive));
  ASSERT_NE(0, ZFileOpenFileExSimple(archive, kPayload, 0, &file));
  EXPECT_TRUE(ZFileIsFileRangeLocal(file, 0, payload.size()));

  // A damaged local byte with the server gone: the chunk MD5 catches it, the
  // repair marks the range remote, the read fails, and the range is not local.
  ASSERT_TRUE(TestSupport::FlipLocalByte(path, int64_t(record.position) + 200000));
  ASSERT_TRUE(server.Kill());
  ZFileSetRepairLogSink([](const char*) {});
  EXPECT_EQ("<failed>", ArchiveBuilder::ReadFile(archive, kPayload)) << "no damaged byte is served";
  ZFileSetRepairLogSink(nullptr);
  EXPECT_FALSE(ZFileIsFileRangeLocal(file, 200000, 100));
  EXPECT_FALSE(Streaming::IsArchiveRangeResident(archive, index));
  ASSERT_TRUE(HZFile::Release(file));
  ASSERT_TRUE(ZFileCloseArchive(archive));
}

}  // namespace
