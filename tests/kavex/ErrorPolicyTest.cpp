// The error policies of files in archives: what each policy answers, the
// stand-alone policy over bad sectors, the cache-file repair from a second
// open archive (and what it must not delete), and the repairs of streamed
// storage through a stand-in whose "fetch again" puts the original bytes back.
#include <cstring>
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "FaultLayer.h"
#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"

namespace {

using ArchiveBuilder::Bytes;
using Tessaril::Kavex::KvxErrorHandler;
using Tessaril::Kavex::KvxRepairOnDemandErrorHandler;
using Tessaril::Kavex::KvxStandaloneRepairErrorHandler;

// Lines the library logs, in order. The fixture empties this before each test, and a test clears
// it again where a count must cover later calls only.
std::vector<std::string> g_log;
void CaptureLog(const char* line) { g_log.push_back(line); }

// Looks for text anywhere inside a line, so a check need not know what else the library puts
// around it.
bool LogHas(const char* text) {
  for (const std::string& line : g_log)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Walks the error chain from its newest record to older ones. A record may have no message and is
// then passed over.
bool ChainHas(const char* text) {
  for (ErrorRecord* r = GetErrorChain(); r; r = r->older)
    if (r->message && std::strstr(r->message, text)) return true;
  return false;
}

// Repeatable text: the same size and seed give the same bytes, so a second archive can hold an
// equal copy. The picks come from the upper half of the state because the low bits of such a
// generator repeat quickly. The phrase has 21 characters, so % 21 never reaches its closing zero.
Bytes Text(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>("policies and repairs "[(state >> 16) % 21]);
  }
  return out;
}

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class ErrorPolicyTest : public TestSupport::ScratchFolderTest {
 protected:
  ErrorPolicyTest() : ScratchFolderTest("ErrorPolicyTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    g_log.clear();
    ZFileSetRepairLogSink(CaptureLog);
  }
  void TearDown() override {
    // The sink and the hooks are global to the library, so both are taken out here, or they would
    // reach into the next test.
    ZFileSetRepairLogSink(nullptr);
    ZFileSetStreamedStorageHooks(nullptr);
    ScratchFolderTest::TearDown();
  }

  // Flips one byte of the file at path.
  static void Damage(const std::string& path, uint64_t at) {
    Bytes image = ArchiveBuilder::ReadBytes(path);
    ASSERT_LT(at, image.size());
    // XOR with a nonzero value changes the byte whatever it was, so the damage cannot happen to
    // write the old value back. The whole file is rewritten, so the tests do this while no archive
    // has it open.
    image[at] ^= 0x5A;
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(path, image));
  }

  // Storage position of name's stored data (no user data: the header is at 0).
  static uint64_t DataOf(const std::string& path, const char* name, ZFileBlockRecord* record = nullptr) {
    ZFileBlockRecord found{};
    EXPECT_TRUE(ArchiveBuilder::Locate(ArchiveBuilder::ReadBytes(path), name, &found));
    if (record) *record = found;
    return found.position;
  }

  static HZArchive Open(const std::string& path, uint32_t priority, uint32_t flags) {
    HZArchive archive;
    EXPECT_TRUE(ZFileOpenArchive(path.c_str(), priority, flags, &archive)) << path;
    return archive;
  }
};

// ---- What each policy answers ------------------------------------------------------

TEST_F(ErrorPolicyTest, PolicyTable) {
  IOUnit* unit = ZFileAllocateIOUnit();
  ASSERT_NE(unit, nullptr);
  char name[] = "unit.bin";
  // The name is the local array, not memory the unit owns, so it is taken off again before the
  // unit is freed.
  unit->name = name;
  uint8_t buffer[16] = {};

  KvxErrorHandler plain;
  KvxStandaloneRepairErrorHandler standalone;
  KvxRepairOnDemandErrorHandler onDemand;
  // Calls go through the base pointer, so each policy answers as the library would meet it. The
  // expected message names the base class for all three: neither derived policy answers a checksum
  // error in its own way.
  for (KvxErrorHandler* policy : {&plain, static_cast<KvxErrorHandler*>(&standalone),
                                  static_cast<KvxErrorHandler*>(&onDemand)}) {
    // Emptied for each policy, or the record left by the one before would satisfy ChainHas.
    SetErrorChain(nullptr);
    EXPECT_FALSE(policy->HandleReadChecksumError(unit));
    EXPECT_TRUE(ChainHas("'Tessaril::Kavex::KvxErrorHandler::HandleReadChecksumError' error handler disabled for "
                         "'unit.bin'."));
    EXPECT_FALSE(policy->HandleReadKVXFileError(unit, buffer, 0, 16));
    EXPECT_FALSE(policy->HandleWriteFileError(unit, buffer, 0));
  }
  // From here to the null check the chain must stay empty: a policy that keeps no sector list
  // declines with a plain false and leaves no error record.
  SetErrorChain(nullptr);
  std::vector<uint32_t> sectors;
  EXPECT_FALSE(plain.ReportBadSector(3));
  EXPECT_FALSE(plain.GetReportedSectors(&sectors));
  EXPECT_FALSE(onDemand.ReportBadSector(3));
  EXPECT_FALSE(onDemand.GetReportedSectors(&sectors));
  EXPECT_EQ(GetErrorChain(), nullptr);
  EXPECT_FALSE(plain.HandleNonStreamableFileError(unit, buffer, 0, 16));
  EXPECT_TRUE(ChainHas("HandleNonStreamableFileError' error handler disabled"));

  // The stand-alone policy lists every report, in order.
  for (uint32_t sector : {5u, 2u, 5u}) EXPECT_TRUE(standalone.ReportBadSector(sector));
  ASSERT_TRUE(standalone.GetReportedSectors(&sectors));
  EXPECT_EQ(sectors, (std::vector<uint32_t>{5, 2, 5}));

  // Repair on demand without an archive or a streamed storage declines.
  EXPECT_FALSE(onDemand.HandleInitSectorTableError(unit, buffer, 0, 16));
  EXPECT_TRUE(LogHas("Detected KVX sector table error: file = unit.bin, offset = 0, length = 16"));
  EXPECT_FALSE(onDemand.HandleMD5BlockError(unit, buffer, 0, 0, 16, 16, buffer));
  EXPECT_TRUE(LogHas("Detected corruption in unit.bin for MD5 block #0, amount = 16"));
  EXPECT_FALSE(onDemand.HandleNonStreamableFileError(unit, buffer, 0, 16));

  KvxMemoryBuffer record{sizeof buffer, buffer};
  HZFile* storage = nullptr;
  ASSERT_TRUE(ZFileOpenMemoryIOUnit(&record, &storage));
  // Cleared so that the count of 2 below covers just the two header calls.
  g_log.clear();
  // 31 is one short of what a repair takes: the call ends after its detection line, while the same
  // call with 32 below gets as far as the read-only check. Likewise 207 is one short of the 208
  // bytes of a version 3 header.
  EXPECT_FALSE(KvxRepairOnDemandErrorHandler::HandleKVXHeaderError(storage, "a.kvx", 31, 512));
  EXPECT_FALSE(KvxRepairOnDemandErrorHandler::HandleKVXHeaderV3Error(storage, "a.kvx", buffer, 0, 207));
  EXPECT_EQ(g_log.size(), 2u);  // the detection lines only
  EXPECT_FALSE(KvxRepairOnDemandErrorHandler::HandleKVXHeaderError(storage, "a.kvx", 32, 512));
  EXPECT_TRUE(LogHas("Could not repair because the storage file (\"a.kvx # \") is readonly."));
  EXPECT_FALSE(KvxRepairOnDemandErrorHandler::HandleLoadAndVerify(storage, nullptr, buffer, 0, 16, buffer));
  EXPECT_TRUE(LogHas("Detected Kavex B/H table error"));
  EXPECT_TRUE(HZFile::Release(storage));
  unit->name = nullptr;
  ZFileFreeIOUnit(unit);
  SetErrorChain(nullptr);
}

// ---- The stand-alone policy over a damaged file ----------------------------------------

TEST_F(ErrorPolicyTest, StandaloneReadGoesOverBadSectorsAndListsThem) {
  const std::string path = Path("standalone.kvx");
  ArchiveBuilder::Recipe recipe;
  const Bytes data = Text(5 * 4096, 1);
  recipe.files = {ArchiveBuilder::CompressedFile("five.bin", data)};
  ASSERT_TRUE(ArchiveBuilder::Write(path, recipe));
  const uint64_t at = DataOf(path, "five.bin");
  const Bytes image = ArchiveBuilder::ReadBytes(path);
  // The stored data opens with a table of 32-bit offsets counted from its own start: sector 1 has
  // its entry at byte 4, sector 3 at byte 12. Adding at and 1 to an entry gives the second stored
  // byte of that sector.
  const uint32_t sector1 = ArchiveBuilder::Get32(image, size_t(at) + 4);
  const uint32_t sector3 = ArchiveBuilder::Get32(image, size_t(at) + 12);
  Damage(path, at + sector1 + 1);
  Damage(path, at + sector3 + 1);

  HZArchive archive = Open(path, 0, 0);
  // The control: without the stand-alone policy the same damage fails the read.
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "five.bin"), "<failed>");
  HZFile* file = nullptr;
  ASSERT_EQ(ZFileOpenFileExSimple(archive, "five.bin", 0x800, &file), 1);
  Bytes back(data.size());
  uint32_t got = 0;
  ASSERT_TRUE(ZFileReadFile(file, back.data(), uint32_t(back.size()), &got));
  // The full length is reported despite two bad sectors, so neither the result nor the count tells
  // of the damage; only the sector list does.
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(std::memcmp(back.data(), data.data(), 4096), 0);
  EXPECT_EQ(Bytes(back.begin() + 4096, back.begin() + 8192), Bytes(4096, 0));  // a bad sector reads as zeros
  EXPECT_EQ(std::memcmp(back.data() + 8192, data.data() + 8192, 4096), 0);
  std::vector<uint32_t> sectors;
  // The list belongs to the policy of this open file, so it is asked for before the file is
  // released.
  ASSERT_TRUE(file->unit->errorPolicy->GetReportedSectors(&sectors));
  EXPECT_EQ(sectors, (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

// ---- The cache-file repair -------------------------------------------------------------

class CacheFileRepairTest : public ErrorPolicyTest {
 protected:
  // Writes the target with an MD5 for each 4096 stored bytes and, if asked, a source archive with
  // the same names and content. Only the source is left open here; a test damages the target first
  // and then opens it.
  void Build(const std::vector<std::string>& names, bool secondCopy) {
    target_ = Path("target.kvx");
    ArchiveBuilder::Recipe recipe;
    recipe.version = 3;
    recipe.md5ChunkSize = 4096;
    for (const std::string& name : names) recipe.files.push_back(ArchiveBuilder::CompressedFile(name, data_));
    ASSERT_TRUE(ArchiveBuilder::Write(target_, recipe));
    if (secondCopy) {
      ArchiveBuilder::Recipe source;
      for (const std::string& name : names) source.files.push_back(ArchiveBuilder::CompressedFile(name, data_));
      ASSERT_TRUE(ArchiveBuilder::Write(Path("source.kvx"), source));
      source_ = Open(Path("source.kvx"), 1, 0);
    }
  }
  // Runs even when a test stopped at an ASSERT, so the source is closed before the scratch folder
  // is taken down. It is null in tests built without a second copy.
  void TearDown() override {
    if (!source_.IsNull()) {
      EXPECT_TRUE(ZFileCloseArchive(source_));
    }
    ErrorPolicyTest::TearDown();
  }

  // 12388 bytes: three full sectors and a short last one of 100.
  Bytes data_ = Text(3 * 4096 + 100, 9);
  std::string target_;
  HZArchive source_;
};

TEST_F(CacheFileRepairTest, DamagedFileIsReplacedByTheCopyOfAnotherArchive) {
  Build({"shared.bin"}, true);
  // Stored byte 4200 lies in the second MD5 chunk (4096 to 8191), so the first chunk is still
  // sound.
  Damage(target_, DataOf(target_, "shared.bin") + 4200);
  HZArchive target = Open(target_, 5, ZFILE_OPEN_WRITABLE);
  // The whole content must match, so pieces read after the swap have to join up with those read
  // before it.
  EXPECT_TRUE(ArchiveBuilder::ReadFile(target, "shared.bin") == AsString(data_));  // in pieces of 1000 bytes
  EXPECT_TRUE(LogHas("Successfully deleted"));
  EXPECT_TRUE(LogHas("Successfully reloaded"));
  // The damaged entry is gone from the target, which is why it was opened writable. The good bytes
  // came from the source archive.
  EXPECT_EQ(ZFileFileExists(target, "shared.bin", 0, nullptr), 0);
  EXPECT_TRUE(ZFileCloseArchive(target));
}

TEST_F(CacheFileRepairTest, WithoutAnotherCopyTheFileIsKept) {
  Build({"only.bin"}, false);
  Damage(target_, DataOf(target_, "only.bin") + 4200);
  HZArchive target = Open(target_, 5, ZFILE_OPEN_WRITABLE);
  EXPECT_EQ(ArchiveBuilder::ReadFile(target, "only.bin"), "<failed>");
  EXPECT_TRUE(LogHas("no other open archive holds it"));
  // Deleting comes only after another copy is found: a damaged file that is the sole one stays in
  // the archive.
  EXPECT_EQ(ZFileFileExists(target, "only.bin", 0, nullptr), 1);
  EXPECT_TRUE(ZFileCloseArchive(target));
}

TEST_F(CacheFileRepairTest, AReadErrorDeletesNothing) {
  Build({"shared.bin"}, true);
  HZArchive target = Open(target_, 5, ZFILE_OPEN_WRITABLE);
  HZFile* file = nullptr;
  ASSERT_EQ(ZFileOpenFileExSimple(target, "shared.bin", 0, &file), 1);
  Bytes back(data_.size());
  uint32_t got = 0;
  // This sound read comes first so that the faults below strike the reads of file data, not the
  // loading of a table.
  ASSERT_TRUE(ZFileReadFile(file, back.data(), uint32_t(back.size()), &got));  // the tables are loaded now
  {
    // The layer lives only inside these braces; once it is gone, the checks after them read the
    // real file again.
    TestSupport::FaultLayer faults;
    faults.PushOnDefault();
    TestSupport::FaultPlan plan;
    // Both read calls are made to fail, and the plan is persistent, so a repeated read fails as
    // well.
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt) | Tessaril::File::SlotBit(Tessaril::File::kSlotRead);
    plan.persistent = true;
    faults.Arm(plan);
    ASSERT_EQ(ZFileSetFilePointer(file, 0, 0), 0);
    EXPECT_FALSE(ZFileReadFile(file, back.data(), uint32_t(back.size()), &got));
    // Shows that the read really ran into the layer and did not fail for some other reason.
    EXPECT_GT(faults.Failures(), 0u);
  }
  EXPECT_TRUE(LogHas("the read failed without finding the stored bytes damaged"));
  EXPECT_TRUE(HZFile::Release(file));
  // A second copy is open, so a deletion would have been possible. The file stays because its
  // stored bytes were never found damaged, and it reads correctly below.
  EXPECT_EQ(ZFileFileExists(target, "shared.bin", 0, nullptr), 1);
  EXPECT_EQ(ArchiveBuilder::ReadFile(target, "shared.bin"), AsString(data_));
  EXPECT_TRUE(ZFileCloseArchive(target));
}

TEST_F(CacheFileRepairTest, DamagedCachedWavIsDeletedAndNotReloaded) {
  Build({"Sound.WAV"}, true);
  Damage(target_, DataOf(target_, "Sound.WAV") + 4200);
  HZArchive target = Open(target_, 5, ZFILE_OPEN_WRITABLE);
  // The source holds a good copy, yet the read fails: for this extension, here in capitals, the
  // repair deletes the entry but does not switch to the other archive.
  EXPECT_EQ(ArchiveBuilder::ReadFile(target, "Sound.WAV"), "<failed>");
  EXPECT_TRUE(LogHas("Deleted and skipped reloading cached WAV file"));
  EXPECT_EQ(ZFileFileExists(target, "Sound.WAV", 0, nullptr), 0);
  EXPECT_TRUE(ZFileCloseArchive(target));
}

// ---- Streamed storage: a stand-in whose fetch puts the original bytes back -------------

struct Refetch {
  std::string path;      // the storage file the stand-in serves
  Bytes pristine;        // what the servers would send
  // Offset and length of each request in the order they came, refused ones included.
  std::vector<std::pair<int64_t, uint64_t>> marked;
};
Refetch* g_refetch = nullptr;

bool StandInIsStreamed(HZFile* storage) { return g_refetch && g_refetch->path == HZFile::GetName(storage); }

// Plays the fetch: notes the range, then writes the pristine bytes over it in the storage file. It
// uses g_refetch unchecked, so the hooks may be set only after Build.
bool StandInMarkRemote(HZFile*, int64_t offset, uint64_t length) {
  g_refetch->marked.push_back({offset, length});
  // A range past the end is refused, or the write below would read beyond the pristine bytes.
  if (uint64_t(offset) + length > g_refetch->pristine.size()) return false;
  using namespace Tessaril::File;
  FileHandle* file = nullptr;
  // The archive has the same file open at this moment, so this handle must share both reading and
  // writing.
  if (!Tessaril::File::Open(g_refetch->path.c_str(), kOpenWrite | kOpenShareRead | kOpenShareWrite | kOpenExisting,
                            &file))
    return false;
  uint32_t count = uint32_t(length);
  const bool wrote = WriteAt(file, g_refetch->pristine.data() + offset, uint64_t(offset), &count);
  // Close stands first so that the handle is closed even after a failed write.
  return Close(file) && wrote;
}

class StreamedRepairTest : public ErrorPolicyTest {
 protected:
  void Build() {
    refetch_.path = Path("streamed.kvx");
    ArchiveBuilder::Recipe recipe;
    recipe.version = 3;
    recipe.md5ChunkSize = 1024;
    recipe.files = {ArchiveBuilder::CompressedFile("data.bin", data_)};
    ASSERT_TRUE(ArchiveBuilder::Write(refetch_.path, recipe));
    // Taken before a test does its damage, so it holds the sound bytes.
    refetch_.pristine = ArchiveBuilder::ReadBytes(refetch_.path);
    g_refetch = &refetch_;
  }
  void TearDown() override {
    g_refetch = nullptr;
    ErrorPolicyTest::TearDown();
  }
  // Kept apart from Build so that a test can first show the failure without streaming. The table
  // is static and so outlives the call that hands over its address.
  void Stream() {
    static const ZFileStreamedStorageHooks kHooks = {StandInIsStreamed, StandInMarkRemote, nullptr, nullptr};
    ZFileSetStreamedStorageHooks(&kHooks);
  }
  // The engine's road: the storage from ZFileOpenIOUnit.
  bool OpenStreamed(uint32_t flags, HZArchive* out) {
    HZFile* storage = nullptr;
    using namespace Tessaril::File;
    if (!ZFileOpenIOUnit(refetch_.path.c_str(), kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting, nullptr,
                         0, &storage))
      return false;
    const bool opened = ZFileOpenArchiveFromIOUnit(storage, refetch_.path.c_str(), 0, flags, out);
    // Release comes first so that our hold on the storage is given up whether or not the open
    // worked. The archive goes on reading through it afterwards.
    return HZFile::Release(storage) && opened;
  }

  Refetch refetch_;
  Bytes data_ = Text(5000, 4);
};

TEST_F(StreamedRepairTest, DamagedHeaderIsFetchedAgain) {
  Build();
  // Byte 100 lies within the 208-byte header, so the first range asked for is the whole header,
  // (0, 208).
  Damage(refetch_.path, 100);
  HZArchive archive;
  EXPECT_FALSE(OpenStreamed(0, &archive));  // not streamed: nothing to fetch from
  Stream();
  ASSERT_TRUE(OpenStreamed(0, &archive));
  ASSERT_FALSE(refetch_.marked.empty());
  EXPECT_EQ(refetch_.marked[0], (std::pair<int64_t, uint64_t>(0, 208)));
  EXPECT_TRUE(LogHas("Successfully re-read and verify the bad kvx header"));
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "data.bin"), AsString(data_));
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(StreamedRepairTest, DamagedTableIsFetchedAgain) {
  Build();
  HZArchive archive;
  ASSERT_TRUE(OpenStreamed(0, &archive));
  uint64_t hashTable = 0;
  {
    ZFileArchiveRef ref(archive);
    // The position comes from the sound archive, which is closed again before the file is damaged.
    hashTable = ZFileArchiveObjectOf(ref.Get())->header.HashTablePosition();
  }
  EXPECT_TRUE(ZFileCloseArchive(archive));
  Damage(refetch_.path, hashTable + 3);
  // With this flag the tables are read during the open, so the damage shows here and not at a
  // later lookup.
  EXPECT_FALSE(OpenStreamed(ZFILE_OPEN_LOAD_TABLES, &archive));
  Stream();
  ASSERT_TRUE(OpenStreamed(ZFILE_OPEN_LOAD_TABLES, &archive));
  EXPECT_TRUE(LogHas("Successfully re-read and verify the bad section"));
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "data.bin"), AsString(data_));
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(StreamedRepairTest, DamagedChunkAndItsDigestAreFetchedAgain) {
  Build();
  ZFileBlockRecord record{};
  const uint64_t at = DataOf(refetch_.path, "data.bin", &record);
  // 1500 / 1024 gives chunk 1, stored bytes 1024 to 2047. Its 16-byte digest is entry 1 of the
  // table at at + storedSize, hence the + 16 below.
  Damage(refetch_.path, at + 1500);  // the second chunk of 1024 stored bytes
  Stream();
  HZArchive archive;
  ASSERT_TRUE(OpenStreamed(0, &archive));
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "data.bin"), AsString(data_));
  EXPECT_TRUE(LogHas("Succeeded to re-read MD5"));
  // The chunk and its entry in the file's MD5 table behind the stored bytes.
  bool chunk = false, digest = false;
  // Other ranges and any order are accepted; the test asks only that both of these were fetched.
  // The digest is fetched too, although only the chunk was damaged.
  for (const auto& range : refetch_.marked) {
    chunk = chunk || (range.first == int64_t(at + 1024) && range.second == 1024);
    digest = digest || (range.first == int64_t(at + record.storedSize + 16) && range.second == 16);
  }
  EXPECT_TRUE(chunk);
  EXPECT_TRUE(digest);
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

}  // namespace
