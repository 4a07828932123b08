// The streaming storage over a fake remote: storage units (reads over mixed
// residency, the downloads they make, prefetch steps, the chunk arena,
// the tracker's references), the streaming file layer (shared handles,
// answers from the catalog, calls a streamed handle refuses) and an archive
// read through the archive library from streamed storage, with its
// locality check and repair.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "ArchiveBuilder.h"
#include "FaultLayer.h"
#include "PatchBuilder.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "StreamedLayout.h"
#include "TestBytes.h"
#include "TestThread.h"
#include "WaitUntil.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Storage/FileStackStreaming.h"
#include "Tessaril/Storage/StorageUnit.h"
#include "Tessaril/Streaming/Queue.h"
#include "Tessaril/Streaming/Residency.h"
#include "Tessaril/Streaming/StreamingStorage.h"
#include "../streaming/CountedCompletion.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

using namespace Tessaril::Storage;
using Tessaril::Streaming::CatalogEntry;
using Tessaril::Streaming::FileStack_Streaming;
namespace File = Tessaril::File;

constexpr int32_t kBlock = kDefaultBlockSize;

// The servers: the bytes of each file id, every download recorded.
struct FakeRemote {
  std::map<int32_t, std::vector<uint8_t>> files;
  std::vector<std::pair<int64_t, uint32_t>> downloads;
  std::atomic<bool> failing{false};
};
FakeRemote* g_remote = nullptr;

bool FakeRead(int32_t fileId, int64_t, void* buffer, int64_t offset, uint32_t length) {
  if (!g_remote || g_remote->failing.load()) return false;
  auto found = g_remote->files.find(fileId);
  if (found == g_remote->files.end() || offset + length > int64_t(found->second.size())) return false;
  g_remote->downloads.emplace_back(offset, length);
  std::memcpy(buffer, found->second.data() + offset, length);
  return true;
}

// The manifest's answers: listed paths (slashes either way, case ignored).
class FakeCatalog : public Tessaril::Streaming::IStreamingCatalog {
 public:
  struct Listed {
    int32_t id;
    CatalogEntry entry;
  };
  std::map<std::string, Listed> paths;

  static std::string Key(const char* path) {
    std::string key(path ? path : "");
    for (char& c : key) c = c == '\\' ? '/' : char(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }
  void List(const std::string& path, int32_t id, int64_t size, uint32_t flags = 0) {
    Listed listed{id, CatalogEntry{}};
    listed.entry.size = size;
    listed.entry.version = 1;
    listed.entry.flags = flags;
    paths[Key(path.c_str())] = listed;
  }
  int32_t GetPathId(const char* path) override {
    auto found = paths.find(Key(path));
    return found == paths.end() ? -1 : found->second.id;
  }
  bool FindFile(int32_t id, CatalogEntry* entry) override {
    for (const auto& p : paths)
      if (p.second.id == id) {
        *entry = p.second.entry;
        return true;
      }
    return false;
  }
  bool IsStreamedFile(const char* path) override { return GetPathId(path) >= 0; }
  void ListFiles(const char* folder, std::vector<std::string>* names) override { Children(folder, names, false); }
  void ListSubfolders(const char* folder, std::vector<std::string>* names) override {
    Children(folder, names, true);
  }
  StorageTracker* GetTracker() override { return &tracker; }

  StorageTracker tracker;

 private:
  void Children(const char* folder, std::vector<std::string>* names, bool folders) {
    const std::string prefix = Key(folder) + "/";
    for (const auto& p : paths) {
      if (p.first.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = p.first.substr(prefix.size());
      const bool isFolder = p.second.entry.size == 0;
      if (rest.find('/') == std::string::npos && isFolder == folders) names->push_back(folders ? rest + "/" : rest);
    }
  }
};

class StreamingStorageTest : public TestSupport::ScratchFolderTest {
 protected:
  StreamingStorageTest() : ScratchFolderTest("StreamingStorage") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    g_remote = &remote_;
    previous_ = SetRemoteRangeReader(FakeRead);
    Tessaril::Streaming::SetStreamingCatalog(&catalog_);
    Tessaril::Streaming::SetStreamingActive(true);
    SetErrorChain(nullptr);
  }
  void TearDown() override {
    Uninstall();
    Tessaril::Streaming::SetStreamingActive(false);
    Tessaril::Streaming::SetStreamingCatalog(nullptr);
    (void)SetRemoteRangeReader(previous_);
    g_remote = nullptr;
    ScratchFolderTest::TearDown();
  }
  void Install() {
    if (!installed_) File::FileStack::PushDefault(FileStack_Streaming::CreateLayer());
    installed_ = true;
  }
  void Uninstall() {
    if (installed_) FileStack_Streaming::Uninstall();
    installed_ = false;
  }
  // Streams the path from the servers as the file of `id` holding `content`.
  void Serve(const std::string& path, int32_t id, const std::vector<uint8_t>& content) {
    remote_.files[id] = content;
    catalog_.List(path, id, int64_t(content.size()));
    Install();
  }
  // A unit of a fresh partial file (one file layout) for the id, its remote
  // content being `content`.
  StorageUnitRef MakeUnit(int32_t id, const std::vector<uint8_t>& content, const char* name = "unit") {
    remote_.files[id] = content;
    const std::string path = Path(name);
    StorageUnitRef unit;
    unit.Adopt(catalog_.tracker.AcquireUnit(id));
    unit->SetLocalFile(OpenPartialFile(File::FileStack::BorrowDefault(), path.c_str(), int64_t(content.size()), 1,
                                       nullptr));
    unit->SetSize(int64_t(content.size()));
    unit->ResetCacheSource();
    unit->SetRemoteSource(id, int64_t(content.size()));
    return unit;
  }

  FakeRemote remote_;
  FakeCatalog catalog_;
  RemoteRangeReader previous_ = nullptr;
  bool installed_ = false;
};

// ---- units ---------------------------------------------------------------------------------

TEST_F(StreamingStorageTest, ReadsDownloadOnlyWhatIsMissingInWholeBlocks) {
  const std::vector<uint8_t> content = TestSupport::Pattern(10 * size_t(kBlock) + 300, 5);
  StorageUnitRef unit = MakeUnit(1, content);
  ASSERT_NE(unit->GetLocalFile(), nullptr);
  const struct {
    const char* name;
    int64_t offset;
    int64_t length;
    std::vector<std::pair<int64_t, uint32_t>> downloads;
  } kCases[] = {
      // A start in the middle of a block fetches that block whole, then whole blocks.
      {"middle of a block", kBlock + 100, 2 * kBlock, {{kBlock, kBlock}, {2 * kBlock, kBlock}, {3 * kBlock, kBlock}}},
      {"resident now", kBlock + 100, 2 * kBlock, {}},
      // Missing blocks around resident ones: one download per missing run.
      {"around resident blocks", 0, 6 * kBlock, {{0, kBlock}, {4 * kBlock, 2 * kBlock}}},
      // The short last block.
      {"the end", 10 * kBlock, 300, {{10 * kBlock, 300}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    remote_.downloads.clear();
    std::vector<uint8_t> out(size_t(c.length));
    int64_t length = c.length;
    ASSERT_TRUE(unit->FetchData(c.offset, &length, out.data()));
    EXPECT_EQ(length, c.length);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + c.offset));
    EXPECT_EQ(remote_.downloads, c.downloads);
    EXPECT_TRUE(unit->IsRangeResident(c.offset, c.length));
  }
}

TEST_F(StreamingStorageTest, ReadsAtTheEndAreShortenedOrRefused) {
  const std::vector<uint8_t> content = TestSupport::Pattern(3 * size_t(kBlock), 2);
  StorageUnitRef unit = MakeUnit(1, content);
  std::vector<uint8_t> out(2 * kBlock);
  int64_t length = 2 * kBlock;
  ASSERT_TRUE(unit->FetchData(2 * kBlock, &length, out.data()));
  EXPECT_EQ(length, kBlock);
  length = 1;
  EXPECT_FALSE(unit->FetchData(3 * kBlock, &length, out.data()));
  EXPECT_FALSE(unit->FetchData(-1, &length, out.data()));
}

TEST_F(StreamingStorageTest, FailedDownloadFailsTheReadAndLeavesTheBlocksMissing) {
  const std::vector<uint8_t> content = TestSupport::Pattern(4 * size_t(kBlock), 8);
  StorageUnitRef unit = MakeUnit(1, content);
  remote_.failing = true;
  std::vector<uint8_t> out(kBlock);
  for (const int64_t offset : {int64_t(0), int64_t(10)}) {  // aligned, then a piece of a block
    int64_t length = kBlock - offset;
    SetErrorChain(nullptr);
    EXPECT_FALSE(unit->FetchData(offset, &length, out.data()));
    EXPECT_TRUE(ErrorChainHasCode(GetErrorChain(), 104));
    EXPECT_TRUE(ErrorChainHasFacility(GetErrorChain(), 4));
  }
  EXPECT_FALSE(unit->IsRangeResident(0, 1));
  EXPECT_EQ(unit->ProcessRequest(0, kBlock), 2);
}

TEST_F(StreamingStorageTest, LongMissingRunIsWrittenStraightFromTheReadersBuffer) {
  // 200 blocks: more than any chunk run holds.
  const std::vector<uint8_t> content = TestSupport::Pattern(200 * size_t(kBlock), 4);
  StorageUnitRef unit = MakeUnit(1, content);
  std::vector<uint8_t> out(content.size());
  int64_t length = int64_t(content.size());
  ASSERT_TRUE(unit->FetchData(0, &length, out.data()));
  EXPECT_EQ(out, content);
  EXPECT_EQ(remote_.downloads.size(), 1u);
  EXPECT_TRUE(unit->IsRangeResident(0, length));
  EXPECT_EQ(catalog_.tracker.GetArena().ChunksInUse(), 0u);
}

TEST_F(StreamingStorageTest, PrefetchStepsFetchAWindowAtATime) {
  const std::vector<uint8_t> content = TestSupport::Pattern(130 * size_t(kBlock), 6);
  StorageUnitRef unit = MakeUnit(1, content);
  const int64_t size = int64_t(content.size());
  EXPECT_EQ(unit->ProcessRequest(0, size + 1), 2);  // past the end
  EXPECT_EQ(unit->ProcessRequest(0, size), 1);      // 127 blocks: the arena's longest run
  EXPECT_EQ(remote_.downloads.back(), std::make_pair(int64_t(0), uint32_t(127 * kBlock)));
  EXPECT_EQ(unit->ProcessRequest(0, size), 0);      // the other three
  remote_.downloads.clear();
  EXPECT_EQ(unit->ProcessRequest(0, size), 0);      // resident: nothing to fetch
  EXPECT_TRUE(remote_.downloads.empty());
  std::vector<uint8_t> out(content.size());
  ASSERT_TRUE(unit->ReadLocal(out.data(), 0, size));
  EXPECT_EQ(out, content);
  StorageUnitRef bare;
  bare.Adopt(catalog_.tracker.AcquireUnit(9));
  EXPECT_EQ(bare->ProcessRequest(0, 0), 2);  // no local file
}

TEST_F(StreamingStorageTest, QueuedRunsAreWrittenAndTheirRequestsCompleted) {
  const std::vector<uint8_t> content = TestSupport::Pattern(4 * size_t(kBlock), 3);
  StorageUnitRef unit = MakeUnit(1, content);
  ChunkArena& arena = catalog_.tracker.GetArena();
  std::vector<int> completions;  // 1 failed, 0 written
  auto complete = [](void* request, bool failed) { static_cast<std::vector<int>*>(request)->push_back(failed); };
  const struct {
    int64_t offset;
    int32_t length;
  } kWrites[] = {{kBlock, 2 * kBlock}, {kBlock / 2, kBlock}};  // the second is not aligned
  for (const auto& w : kWrites) {
    PendingWrite write;
    write.chunks = arena.AllocateExact(2);
    ASSERT_NE(write.chunks, 0u);
    std::memcpy(arena.ChunkAddress(write.chunks), content.data() + w.offset, size_t(w.length));
    write.offset = w.offset;
    write.length = w.length;
    write.request = &completions;
    write.complete = complete;
    unit->QueueWrite(write);
  }
  EXPECT_TRUE(unit->FlushPendingWrites());
  EXPECT_EQ(completions, (std::vector<int>{0, 1}));
  EXPECT_TRUE(unit->IsRangeResident(kBlock, 2 * kBlock));
  EXPECT_FALSE(unit->IsRangeResident(0, 1));
  EXPECT_EQ(arena.ChunksInUse(), 0u);
}

TEST_F(StreamingStorageTest, WriterThreadWritesWhatIsQueued) {
  const std::vector<uint8_t> content = TestSupport::Pattern(2 * size_t(kBlock), 13);
  StorageUnitRef unit = MakeUnit(1, content);
  ASSERT_TRUE(catalog_.tracker.StartWriter());
  ChunkArena& arena = catalog_.tracker.GetArena();
  PendingWrite write;
  write.chunks = arena.AllocateExact(1);
  ASSERT_NE(write.chunks, 0u);
  std::memcpy(arena.ChunkAddress(write.chunks), content.data() + kBlock, size_t(kBlock));
  write.offset = kBlock;
  write.length = kBlock;
  unit->QueueWrite(write);
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return !unit->HasPendingWrites(); }));
  catalog_.tracker.Stop();  // waits for the writer
  EXPECT_TRUE(unit->IsRangeResident(kBlock, kBlock));
  std::vector<uint8_t> back(kBlock);
  ASSERT_TRUE(unit->ReadLocal(back.data(), kBlock, kBlock));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), content.begin() + kBlock));
  EXPECT_EQ(arena.ChunksInUse(), 0u);
}

TEST(ChunkArenaTest, RunsAreFoundAsAskedFor) {
  ChunkArena arena;
  const ChunkRun first = arena.AllocateExact(100);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(ChunkArena::First(first), 0u);
  const ChunkRun second = arena.AllocateExact(20);
  EXPECT_EQ(ChunkArena::First(second), 100u);
  arena.Release(first);
  EXPECT_EQ(arena.AllocateExact(128), 0u);  // above the longest run
  EXPECT_EQ(arena.AllocateExact(0), 0u);
  // Free now: 0-99 and 120-127; up to 10 stops at the first run of ten.
  const ChunkRun ten = arena.AllocateUpTo(10);
  EXPECT_EQ(ChunkArena::First(ten), 0u);
  EXPECT_EQ(ChunkArena::Count(ten), 10u);
  // Up to 127 takes the longest: 10-99.
  const ChunkRun longest = arena.AllocateUpTo(127);
  EXPECT_EQ(ChunkArena::First(longest), 10u);
  EXPECT_EQ(ChunkArena::Count(longest), 90u);
  EXPECT_EQ(arena.AllocateExact(9), 0u);    // only eight are left
  const ChunkRun eight = arena.AllocateExact(8);
  EXPECT_EQ(ChunkArena::First(eight), 120u);
  EXPECT_EQ(arena.AllocateUpTo(1), 0u);
  EXPECT_EQ(arena.ChunksInUse(), 128u);
  for (ChunkRun run : {second, ten, longest, eight}) arena.Release(run);
  EXPECT_EQ(arena.ChunksInUse(), 0u);
}

TEST_F(StreamingStorageTest, LookupsNeverReviveAUnitWhoseLastReferenceGoes) {
  StorageUnit* unit = catalog_.tracker.AcquireUnit(3);
  EXPECT_EQ(catalog_.tracker.AcquireUnit(3), unit);
  unit->Release();
  EXPECT_EQ(catalog_.tracker.UnitCount(), 1u);
  unit->Release();
  EXPECT_EQ(catalog_.tracker.UnitCount(), 0u);
  EXPECT_EQ(catalog_.tracker.FindUnit(3), nullptr);
  // Lookups and last releases of one id race on several threads.
  std::atomic<int> failures{0};
  std::vector<TestSupport::TestThread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        StorageUnit* got = catalog_.tracker.AcquireUnit(4);
        if (!got || got->References() < 1) failures.fetch_add(1);
        got->Release();
      }
    });
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(catalog_.tracker.UnitCount(), 0u);
}

// ---- the streaming file layer ------------------------------------------------------------------

TEST_F(StreamingStorageTest, OpensOfOnePathShareOneHandle) {
  const std::vector<uint8_t> content = TestSupport::Pattern(3 * size_t(kBlock) + 7, 9);
  const std::string path = Path("game/data.bin");
  remote_.files[5] = content;
  catalog_.List(path, 5, int64_t(content.size()));
  Install();
  File::FileHandle* first = nullptr;
  File::FileHandle* second = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead, &first));
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead, &second));
  EXPECT_EQ(first, second);
  EXPECT_TRUE(FileStack_Streaming::IsStreamedHandle(first));
  EXPECT_EQ(File::GetFileInfo(first)->size, content.size());
  std::vector<uint8_t> out(content.size());
  ASSERT_TRUE(File::ReadAtExact(first, out.data(), 0, uint32_t(out.size())));
  EXPECT_EQ(out, content);
  uint32_t count = 10;
  EXPECT_TRUE(File::ReadAt(first, out.data(), int64_t(content.size()), &count));  // the end
  EXPECT_EQ(count, 0u);
  // A streamed handle is no descriptor: what needs one is refused, never
  // done to whatever descriptor 0 or another value stands for.
  EXPECT_NE(first->osHandle, 0);
  count = 1;
  EXPECT_FALSE(File::Read(first, out.data(), &count));
  EXPECT_FALSE(File::WriteCount(first, "x", 1));
  EXPECT_FALSE(File::SetPosition(first, File::kOriginStart, 0));
  EXPECT_FALSE(File::SetFileSize(first, 1));
  EXPECT_FALSE(File::WriteAtCount(first, "x", 0, 1));  // streamed writes are off
  EXPECT_TRUE(File::Flush(first));
  EXPECT_TRUE(File::Close(first));
  EXPECT_EQ(FileStack_Streaming::OpenHandleCount(), 1u);  // the second open keeps it
  EXPECT_EQ(catalog_.tracker.UnitCount(), 1u);
  EXPECT_TRUE(File::Close(second));
  EXPECT_EQ(FileStack_Streaming::OpenHandleCount(), 0u);
  EXPECT_EQ(catalog_.tracker.UnitCount(), 0u);
  // Reopened, the partial copy still holds what was fetched.
  remote_.downloads.clear();
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead, &first));
  ASSERT_TRUE(File::ReadAtExact(first, out.data(), 0, uint32_t(out.size())));
  EXPECT_TRUE(remote_.downloads.empty());
  EXPECT_TRUE(File::Close(first));
}

TEST_F(StreamingStorageTest, StreamedWritesGoToThePartialCopyOnceAllowed) {
  const std::string path = Path("save.bin");
  remote_.files[6] = std::vector<uint8_t>(2 * size_t(kBlock), 0);
  catalog_.List(path, 6, 2 * kBlock);
  Install();
  File::FileHandle* handle = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead | File::kOpenWrite, &handle));
  StorageUnit* unit = FileStack_Streaming::UnitOf(handle);
  ASSERT_NE(unit, nullptr);
  const std::vector<uint8_t> bytes(kBlock, 0x77);
  EXPECT_FALSE(File::WriteAtCount(handle, bytes.data(), 0, kBlock));
  Tessaril::Streaming::SetStreamedWritesAllowed(true);
  EXPECT_TRUE(File::WriteAtCount(handle, bytes.data(), 0, kBlock));
  EXPECT_TRUE(unit->IsRangeResident(0, kBlock));
  // Marked only: resident without the bytes being written.
  Tessaril::Streaming::SetMarkOnlyWrites(true);
  EXPECT_TRUE(File::WriteAtCount(handle, bytes.data(), kBlock, kBlock));
  Tessaril::Streaming::SetMarkOnlyWrites(false);
  Tessaril::Streaming::SetStreamedWritesAllowed(false);
  EXPECT_TRUE(unit->IsRangeResident(kBlock, kBlock));
  std::vector<uint8_t> back(2 * kBlock);
  ASSERT_TRUE(File::ReadAtExact(handle, back.data(), 0, 2 * kBlock));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
  EXPECT_EQ(back[kBlock], 0);
  EXPECT_TRUE(remote_.downloads.empty());
  // The layer's removal releases the handles that are still open.
  Uninstall();
  EXPECT_EQ(FileStack_Streaming::OpenHandleCount(), 0u);
  EXPECT_EQ(catalog_.tracker.UnitCount(), 0u);
  EXPECT_FALSE(File::FileStack::BorrowDefault().FindStreamingLayer().GetTop());
}

TEST_F(StreamingStorageTest, CatalogAnswersForPathsAndListings) {
  const std::string game = Path("game");
  ASSERT_TRUE(WriteFile("game/local.txt", "here"));
  catalog_.List(game + "/streamed.bin", 1, 5000);
  catalog_.List(game + "/levels", 2, 0);          // size 0: a folder
  catalog_.List(game + "/local.txt", 3, 99);      // present below too
  Install();
  EXPECT_EQ(File::GetPathKind((game + "/levels").c_str()), File::kPathDirectory);
  EXPECT_EQ(File::GetPathKind((game + "/streamed.bin").c_str()), File::kPathFile);
  File::FileInfo info;
  ASSERT_TRUE(File::GetPathInfo((game + "/streamed.bin").c_str(), &info));
  EXPECT_EQ(info.size, 5000u);
  ASSERT_TRUE(File::GetPathInfo((game + "/levels").c_str(), &info));
  EXPECT_EQ(info.kind, File::kPathDirectory);
  ASSERT_TRUE(File::GetPathInfo((game + "/local.txt").c_str(), &info));
  EXPECT_EQ(info.size, 4u);  // the file below answers for itself
  EXPECT_TRUE(File::Delete((game + "/local.txt").c_str()));
  // A streamed path is never deleted.
  EXPECT_EQ(File::GetPathKindOnStack(File::FileStack::BorrowDefaultBelowStreaming(), (game + "/local.txt").c_str()),
            File::kPathFile);
  std::vector<std::string> names;
  ASSERT_TRUE(File::ProcessDirFast(game.c_str(), &names, [](const File::WalkEntry* entry) {
    static_cast<std::vector<std::string>*>(entry->user)->push_back(std::string(entry->name) +
                                                                   (entry->isFolder ? "/" : ""));
    return true;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"levels/", "local.txt", "streamed.bin"}));
}

TEST_F(StreamingStorageTest, FlushOfAnOrdinaryHandleReachesTheLayersBelow) {
  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  Install();
  File::FileHandle* handle = nullptr;
  ASSERT_TRUE(File::Open(Path("plain").c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenTruncate, &handle));
  faults.Reset();
  EXPECT_TRUE(File::Flush(handle));
  EXPECT_EQ(faults.CallsOf(File::kSlotFlush), 1u);
  EXPECT_TRUE(File::Close(handle));
  Uninstall();
}

TEST_F(StreamingStorageTest, OpenFailsCleanlyWhenNoCopyCanBeMade) {
  const std::string path = Path("blocked/data.bin");
  ASSERT_TRUE(WriteFile("blocked", "a file where the folder should be"));
  catalog_.List(path, 1, 100);
  Install();
  SetOpenRetrySleep([](uint32_t) {});
  File::FileHandle* handle = nullptr;
  EXPECT_FALSE(File::Open(path.c_str(), File::kOpenRead, &handle));
  SetOpenRetrySleep(nullptr);
  EXPECT_TRUE(ErrorChainHasFacility(GetErrorChain(), 20));
  EXPECT_EQ(FileStack_Streaming::OpenHandleCount(), 0u);
  EXPECT_EQ(catalog_.tracker.UnitCount(), 0u);
}

// ---- through the archive library ------------------------------------------------------------------

TEST_F(StreamingStorageTest, ArchiveReadsFromStreamedStorageWithLocalityAndRepair) {
  ArchiveBuilder::Recipe recipe;
  recipe.version = 3;
  recipe.md5ChunkSize = 4096;
  const std::vector<uint8_t> payload = TestSupport::Pattern(100000, 12);
  recipe.files.push_back(ArchiveBuilder::CompressedFile("data\\payload.bin", payload));
  recipe.files.push_back(ArchiveBuilder::PlainFile("readme.txt", "streamed"));
  const ArchiveBuilder::Bytes image = ArchiveBuilder::Build(recipe);
  ASSERT_FALSE(image.empty());
  const std::string path = Path("game.kvx");
  Serve(path, 7, image);
  // Nothing is local yet: an open that must read only local bytes is refused.
  HZArchive archive;
  EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, ZFILE_OPEN_CHECK_LOCAL, &archive));
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_LOCAL);
  EXPECT_TRUE(remote_.downloads.empty());
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "data\\payload.bin"), std::string(payload.begin(), payload.end()));
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "readme.txt"), "streamed");
  // The storage is streamed: a repair marks the file's bytes remote, and the
  // next read fetches them again.
  HZFile* file = nullptr;
  ASSERT_NE(ZFileOpenFileExSimple(archive, "data\\payload.bin", 0, &file), 0);
  EXPECT_TRUE(HZFile::RepairRange(file));
  remote_.downloads.clear();
  std::vector<uint8_t> back(payload.size());
  uint32_t got = 0;
  ASSERT_TRUE(ZFileReadFile(file, back.data(), uint32_t(back.size()), &got));
  EXPECT_EQ(back, payload);
  EXPECT_FALSE(remote_.downloads.empty());
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_TRUE(ZFileCloseArchive(archive));
  // Everything read is local now.
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, ZFILE_OPEN_CHECK_LOCAL, &archive));
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(StreamingStorageTest, DamagedLocalChunkIsFetchedAgainFromTheServers) {
  ZFileSetRepairLogSink([](const char*) {});
  ArchiveBuilder::Recipe recipe;
  recipe.version = 3;
  recipe.md5ChunkSize = 4096;
  const std::vector<uint8_t> payload = TestSupport::Noise(7, 60000);
  recipe.files.push_back(ArchiveBuilder::CompressedFile("payload.bin", payload));
  const ArchiveBuilder::Bytes image = ArchiveBuilder::Build(recipe);
  ASSERT_FALSE(image.empty());
  ZFileBlockRecord record{};
  ASSERT_TRUE(ArchiveBuilder::Locate(image, "payload.bin", &record));
  const std::string path = Path("game.kvx");
  Serve(path, 7, image);
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  const std::string expected(payload.begin(), payload.end());
  ASSERT_EQ(ArchiveBuilder::ReadFile(archive, "payload.bin"), expected);
  // The local copy goes bad under the archive (a byte of the file's stored
  // data, straight into the partial file below the streaming layer).
  ASSERT_TRUE(TestSupport::FlipLocalByte(path, int64_t(record.position) + 100));
  // The chunk's MD5 catches it and the repair marks it remote: with the
  // servers down the read fails rather than serve the damaged bytes; with
  // them back it fetches the range again and succeeds.
  remote_.failing = true;
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "payload.bin"), "<failed>");
  remote_.failing = false;
  remote_.downloads.clear();
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "payload.bin"), expected);
  EXPECT_FALSE(remote_.downloads.empty());
  EXPECT_TRUE(ZFileCloseArchive(archive));
  ZFileSetRepairLogSink(nullptr);
}

// The locality questions follow what the unit holds: the stored bytes of
// the range and the MD5s of the chunks they touch; asking downloads nothing.
TEST_F(StreamingStorageTest, LocalityQuestionsFollowWhatTheUnitHolds) {
  namespace S = Tessaril::Streaming;
  ArchiveBuilder::Recipe recipe;
  recipe.version = 3;
  recipe.md5ChunkSize = 4096;
  const std::vector<uint8_t> plain = TestSupport::Noise(3, 200000);
  const std::vector<uint8_t> packed = TestSupport::TextLike(4, 300000);
  recipe.files.push_back(ArchiveBuilder::PlainFile("plain.bin", std::string(plain.begin(), plain.end())));
  recipe.files.push_back(ArchiveBuilder::CompressedFile("packed.bin", packed));
  const ArchiveBuilder::Bytes image = ArchiveBuilder::Build(recipe);
  ASSERT_FALSE(image.empty());
  ZFileBlockRecord record{};
  int32_t plainIndex = -1;
  ASSERT_TRUE(ArchiveBuilder::Locate(image, "plain.bin", &record, &plainIndex));
  const std::string path = Path("game.kvx");
  Serve(path, 7, image);
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  HZFile* p = nullptr;
  HZFile* c = nullptr;
  ASSERT_NE(ZFileOpenFileExSimple(archive, "plain.bin", 0, &p), 0);
  ASSERT_NE(ZFileOpenFileExSimple(archive, "packed.bin", 0, &c), 0);
  HZFile* disk = nullptr;  // the archive's file itself, outside the archive library
  ASSERT_TRUE(ZFileOpenPathIOUnit(path.c_str(), 0, nullptr, &disk));
  const int64_t middle = int64_t(record.position) + 100000;
  const size_t downloads = remote_.downloads.size();
  EXPECT_FALSE(S::IsLogicalRangeLocal(disk, middle, 5000));
  EXPECT_FALSE(S::IsLogicalRangeLocal(disk, 0, int64_t(image.size())));
  // Only the header and the tables have come.
  EXPECT_FALSE(ZFileIsFileRangeLocal(p, 0, plain.size()));
  EXPECT_FALSE(ZFileIsFileRangeLocal(p, 100000, 5000));
  EXPECT_FALSE(S::IsLogicalRangeLocal(c, 150000, 1000));
  EXPECT_FALSE(S::IsArchiveRangeResident(archive, plainIndex));
  EXPECT_FALSE(S::IsOpenFileRangeResident(p, false));
  EXPECT_FALSE(S::IsStreamFileResident("plain.bin"));
  EXPECT_EQ(0, S::IsDeltaFileResident("plain.bin", 0));
  EXPECT_EQ(-1, S::IsDeltaFileResident("absent.bin", 0));
  EXPECT_EQ(downloads, remote_.downloads.size()) << "a question fetches nothing";

  // A read brings its blocks and their MD5s: that range is local, others not.
  std::vector<uint8_t> some(5000);
  uint32_t got = 0;
  ASSERT_EQ(100000, HZFile::SetPosition(p, 100000));
  ASSERT_TRUE(ZFileReadFile(p, some.data(), uint32_t(some.size()), &got));
  EXPECT_TRUE(ZFileIsFileRangeLocal(p, 100000, 5000));
  EXPECT_TRUE(S::IsLogicalRangeLocal(disk, middle, 5000));
  EXPECT_FALSE(ZFileIsFileRangeLocal(p, 170000, 5000));
  EXPECT_FALSE(ZFileIsFileRangeLocal(p, 0, plain.size()));

  // Everything read: every question answers local.
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "plain.bin"), std::string(plain.begin(), plain.end()));
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "packed.bin"), std::string(packed.begin(), packed.end()));
  EXPECT_TRUE(ZFileIsFileRangeLocal(p, 0, plain.size()));
  EXPECT_TRUE(ZFileIsFileRangeLocal(p, 170000, 5000));
  EXPECT_TRUE(S::IsLogicalRangeLocal(c, 150000, 1000));
  EXPECT_TRUE(S::IsLogicalRangeLocal(c, 0, int64_t(packed.size()) + 10)) << "clipped to the file";
  EXPECT_TRUE(S::IsArchiveRangeResident(archive, plainIndex));
  EXPECT_FALSE(S::IsArchiveRangeResident(archive, 1000)) << "no such block";
  EXPECT_TRUE(S::IsOpenFileRangeResident(p, false));
  EXPECT_TRUE(S::IsStreamFileResident("plain.bin"));
  EXPECT_EQ(1, S::IsDeltaFileResident("plain.bin", 0));

  // The data may be held while the MD5s that check it are not: not local.
  StorageUnit* unit = FileStack_Streaming::UnitOf(HZFile::GetArchiveFileHandle(p));
  ASSERT_NE(nullptr, unit);
  const int64_t digests = int64_t(record.position + record.storedSize);
  ASSERT_TRUE(unit->MarkRemote(digests, 16 * ((int64_t(record.storedSize) + 4095) / 4096)));
  EXPECT_TRUE(unit->IsRangeResident(int64_t(record.position) + 100000, 5000));
  EXPECT_FALSE(ZFileIsFileRangeLocal(p, 100000, 5000));
  EXPECT_FALSE(S::IsArchiveRangeResident(archive, plainIndex));

  // A repair marks the file remote; with streaming off everything is local.
  EXPECT_TRUE(HZFile::RepairRange(c));
  EXPECT_FALSE(S::IsLogicalRangeLocal(c, 150000, 1000));
  S::SetStreamingActive(false);
  EXPECT_TRUE(S::IsLogicalRangeLocal(c, 150000, 1000));
  EXPECT_TRUE(S::IsArchiveRangeResident(archive, plainIndex));
  EXPECT_TRUE(S::IsStreamFileResident("plain.bin"));
  S::SetStreamingActive(true);
  EXPECT_TRUE(HZFile::Release(disk));
  EXPECT_TRUE(HZFile::Release(p));
  EXPECT_TRUE(HZFile::Release(c));
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

// A patched file is resident only with every older version its patch
// chain needs; the chain is fetched level by level through the queue.
TEST_F(StreamingStorageTest, APatchedFileIsResidentOnlyWithItsWholeChain) {
  namespace S = Tessaril::Streaming;
  const char kName[] = "data\\game.bin";
  const std::vector<uint8_t> v0 = TestSupport::Noise(21, 120000);
  std::vector<uint8_t> v1 = v0;
  for (size_t i = 0; i < v1.size(); i += 1000) v1[i] ^= 0x5A;
  v1.resize(125000, 7);
  ArchiveBuilder::Recipe base, patch;
  base.files.push_back(ArchiveBuilder::CompressedFile(kName, v0));
  ArchiveBuilder::File delta;
  delta.name = kName;
  delta.bytes = PatchBuilder::BSDiffPatch(v0, v1);
  delta.flags = ZFILE_FLAG_PATCH | ZFILE_FLAG_COMPRESS;
  patch.files.push_back(delta);
  const ArchiveBuilder::Bytes baseImage = ArchiveBuilder::Build(base), patchImage = ArchiveBuilder::Build(patch);
  ASSERT_FALSE(baseImage.empty());
  ASSERT_FALSE(patchImage.empty());
  const std::string basePath = Path("base.kvx"), patchPath = Path("patch.kvx");
  Serve(basePath, 7, baseImage);
  Serve(patchPath, 8, patchImage);
  HZArchive older, newer;
  ASSERT_TRUE(ZFileOpenArchive(basePath.c_str(), 1, 0, &older));
  ASSERT_TRUE(ZFileOpenArchive(patchPath.c_str(), 2, 0, &newer));
  HZFile* file = nullptr;
  ASSERT_NE(ZFileOpenFileExSimple(HZArchive(), kName, 0, &file), 0);
  // The small patch came with its archive's header; the base has not.
  EXPECT_EQ(0, S::IsDeltaFileResident(kName, 0));
  EXPECT_FALSE(S::IsStreamFileResident(kName));
  EXPECT_FALSE(S::IsLogicalRangeLocal(file, 0, 100));
  EXPECT_FALSE(S::IsOpenFileRangeResident(file, false));
  EXPECT_EQ(ArchiveBuilder::ReadFile(HZArchive(), kName), std::string(v1.begin(), v1.end()));
  EXPECT_EQ(1, S::IsDeltaFileResident(kName, 0));
  EXPECT_TRUE(S::IsLogicalRangeLocal(file, 0, 100));
  EXPECT_TRUE(S::IsOpenFileRangeResident(file, false));

  // The base goes remote: the patched file is not resident, though the
  // patch itself is.
  HZFile* baseStorage = nullptr;
  ASSERT_TRUE(ZFileGetArchiveIOUnit(older, &baseStorage));
  StorageUnit* baseUnit = FileStack_Streaming::UnitOf(HZFile::GetArchiveFileHandle(baseStorage));
  ASSERT_NE(nullptr, baseUnit);
  auto forgetBase = [&] { ASSERT_TRUE(baseUnit->MarkRemote(0, int64_t(baseImage.size()))); };
  forgetBase();
  EXPECT_EQ(0, S::IsDeltaFileResident(kName, 0));
  EXPECT_TRUE(S::IsOpenFileRangeResident(file, true)) << "the patch alone";

  // Fetched through the queue, drained here: the outer callback runs once,
  // after the last level, with success.
  S::BasicQueue queue;
  S::SetQueue(&queue);
  std::atomic<int> runs{0}, successes{0};
  EXPECT_TRUE(S::FetchDeltaFileAsync(kName, new CountedCompletion(&runs, &successes), 0));
  queue.Drain();
  EXPECT_EQ(1, runs.load());
  EXPECT_EQ(1, successes.load());
  EXPECT_EQ(1, S::IsDeltaFileResident(kName, 0));
  // With the servers down the chain cannot complete: the callback fails.
  forgetBase();
  remote_.failing = true;
  EXPECT_TRUE(S::FetchDeltaFileAsync(kName, new CountedCompletion(&runs, &successes), 0));
  queue.Drain();
  EXPECT_EQ(2, runs.load());
  EXPECT_EQ(1, successes.load());
  EXPECT_FALSE(S::FetchDeltaFileAsync("absent.bin", new CountedCompletion(&runs, &successes), 0));
  EXPECT_EQ(3, runs.load());
  EXPECT_EQ(1, successes.load());
  // The blocking fetch, on the queue's worker.
  remote_.failing = false;
  ASSERT_TRUE(queue.Start(false));
  EXPECT_TRUE(S::FetchDeltaFile(kName, 0));
  EXPECT_EQ(1, S::IsDeltaFileResident(kName, 0));
  queue.Stop();
  S::SetQueue(nullptr);

  EXPECT_TRUE(HZFile::Release(baseStorage));
  EXPECT_TRUE(HZFile::Release(file));
  // Without the archive of the base the patch cannot be read locally, however
  // much of it is held.
  EXPECT_TRUE(ZFileCloseArchive(older));
  EXPECT_TRUE(S::IsOpenFileRangeResident(nullptr, false));
  EXPECT_EQ(0, S::IsDeltaFileResident(kName, 0));
  EXPECT_TRUE(ZFileCloseArchive(newer));
  EXPECT_EQ(-1, S::IsDeltaFileResident(kName, 0));
}

}  // namespace
