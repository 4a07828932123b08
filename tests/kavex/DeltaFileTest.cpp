// Delta files: a file stored as a patch against the older version in an
// archive below it. A two-link chain (base, patch 1, patch 2, each in an
// archive of its own) read as the finished file, whole and in pieces; a wrong
// MD5 at each level of it; raw delta reads; delta files written in one write
// and in several, with other files after them; the header's MD5 whatever the
// archive's checksum flags; reads past the end; a missing source; and a
// table of damaged headers.
#include <cstring>
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "ArchiveFixture.h"
#include "FailingAllocator.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "PatchBuilder.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ZFileDeltaLayer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Tessaril::Patch::kTagBSDiff;

constexpr uint32_t kDelta = ZFILE_FLAG_PATCH | ZFILE_FLAG_COMPRESS;
constexpr uint32_t kDeltaWhole = ZFILE_FLAG_PATCH;  // patch data stored as it is
constexpr uint32_t kOnePiece = 0xFFFFFFFFu;
const char kName[] = "Data\\game.bin";

std::vector<std::string> g_log;
void CaptureLog(const char* line) { g_log.push_back(line); }

bool ChainHas(const char* text) {
  for (ErrorRecord* r = GetErrorChain(); r; r = r->older)
    if (r->message && std::strstr(r->message, text)) return true;
  return false;
}

bool ChainHasCode(int32_t code) {
  for (ErrorRecord* r = GetErrorChain(); r; r = r->older)
    if (r->code == code) return true;
  return false;
}

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The next version of a file: some bytes changed, a run inserted, the tail cut.
Bytes Edit(const Bytes& from, uint32_t seed, size_t newSize) {
  Bytes out = from;
  const Bytes noise = PatchBuilder::Random(600, seed);
  for (size_t i = 0; i < out.size(); i += 997) out[i] = noise[i % noise.size()];
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() / 3), noise.begin(), noise.end());
  out.resize(newSize, static_cast<uint8_t>(seed));
  return out;
}

// A chunked patch that turns `from` into `built`, claiming the digests of
// `from` and `claimed`: equal to built for a sound patch.
Bytes MakePatch(const Bytes& from, const Bytes& built, const Bytes& claimed) {
  return PatchBuilder::Chunked(kTagBSDiff, PatchBuilder::Raw(PatchBuilder::Diff(from, built)),
                               static_cast<uint32_t>(from.size()), static_cast<uint32_t>(built.size()), from, claimed);
}
Bytes MakePatch(const Bytes& from, const Bytes& to) { return MakePatch(from, to, to); }

struct Entry {
  std::string name;
  Bytes bytes;
  uint32_t flags;
  uint32_t piece = kOnePiece;
};

class DeltaFileTest : public TestSupport::ScratchFolderTest {
 protected:
  DeltaFileTest() : ScratchFolderTest("DeltaFileTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    v0_ = PatchBuilder::Random(30000, 7);
    v1_ = Edit(v0_, 11, 33000);
    v2_ = Edit(v1_, 13, 29500);
    g_log.clear();
    ZFileSetRepairLogSink(CaptureLog);
  }

  void TearDown() override {
    CloseAll();
    ZFileSetRepairLogSink(nullptr);
    SetErrorChain(nullptr);
    ScratchFolderTest::TearDown();
  }

  std::string Path(const std::string& leaf) const { return folder_ + "/" + leaf; }

  static bool MakeArchive(const std::string& path, const std::vector<Entry>& files,
                          uint32_t checksumFlags = ZFILE_CHECKSUM_DEFAULT) {
    ZFileCreateArchiveParams params{};
    params.sectorSize = 4096;
    HZFile* storage = nullptr;
    if (!ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace, &storage)) return false;
    HZArchive archive;
    const bool created = ZFileCreateArchive(storage, path.c_str(), 0, 0, &archive, &params);
    if (!HZFile::Release(storage) || !created) return false;
    bool ok = ZFileSetChecksumFlags(archive, checksumFlags);
    for (const Entry& e : files)
      ok = ok && ArchiveBuilder::WriteFile(archive, e.name, AsString(e.bytes), e.flags, e.piece);
    return ZFileCloseArchive(archive) && ok;
  }

  // base.kvx holds v0 whole, patch1.kvx v0 -> v1, patch2.kvx v1 -> v2.
  void MakeChain(const Bytes& patch1, const Bytes& patch2, uint32_t flags = kDelta) {
    ASSERT_TRUE(MakeArchive(Path("base.kvx"), {{kName, v0_, 0}}));
    ASSERT_TRUE(MakeArchive(Path("patch1.kvx"), {{kName, patch1, flags}}));
    ASSERT_TRUE(MakeArchive(Path("patch2.kvx"), {{kName, patch2, flags}}));
  }
  void MakeChain() { MakeChain(MakePatch(v0_, v1_), MakePatch(v1_, v2_)); }

  HZArchive Open(const std::string& leaf, uint32_t priority, uint32_t flags = 0) {
    HZArchive handle;
    EXPECT_TRUE(ZFileOpenArchive(Path(leaf).c_str(), priority, flags, &handle)) << leaf;
    opened_.push_back(handle);
    return handle;
  }
  void OpenChain() {
    Open("base.kvx", 1);
    Open("patch1.kvx", 2);
    Open("patch2.kvx", 3);
  }
  void CloseAll() {
    for (HZArchive handle : opened_) EXPECT_TRUE(ZFileCloseArchive(handle));
    opened_.clear();
  }

  // The file found through all open archives, read in pieces of 1000 bytes.
  static std::string ReadAll(HZArchive archive = HZArchive()) { return ArchiveBuilder::ReadFile(archive, kName); }

  // Changes `count` bytes at `offset` of the delta file's stored form (its
  // header first) in the archive at path.
  static void Overwrite(const std::string& path, uint64_t offset, const Bytes& bytes) {
    Bytes image = ArchiveBuilder::ReadBytes(path);
    ZFileBlockRecord record{};
    ASSERT_TRUE(ArchiveBuilder::Locate(image, kName, &record));
    ASSERT_LE(record.position + offset + bytes.size(), image.size());
    std::memcpy(image.data() + record.position + offset, bytes.data(), bytes.size());
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(path, image));
  }
  static Bytes StoredHeader(const std::string& path) {
    const Bytes image = ArchiveBuilder::ReadBytes(path);
    ZFileBlockRecord record{};
    if (!ArchiveBuilder::Locate(image, kName, &record) || record.position + 28 > image.size()) return Bytes();
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(record.position),
                 image.begin() + static_cast<std::ptrdiff_t>(record.position + 28));
  }

  Bytes v0_, v1_, v2_;
  std::vector<HZArchive> opened_;
};

TEST_F(DeltaFileTest, TwoLinkChainReadsAsTheFinishedFile) {
  MakeChain();
  OpenChain();
  EXPECT_TRUE(ReadAll() == AsString(v2_));

  // One whole-file read patches straight into the caller's buffer; the size
  // is the finished file's.
  HZFile* file = nullptr;
  ASSERT_NE(ZFileOpenFileExSimple(HZArchive(), kName, 0, &file), 0);
  EXPECT_EQ(ZFileGetFileSize(file), static_cast<int64_t>(v2_.size()));
  Bytes whole(v2_.size() + 10, 0);
  uint32_t got = 0;
  ASSERT_TRUE(HZFile::Read(file, whole.data(), 0, static_cast<uint32_t>(v2_.size()), &got));
  EXPECT_EQ(got, v2_.size());
  whole.resize(got);
  EXPECT_TRUE(whole == v2_);
  EXPECT_EQ(System_Kavex::ReadAndInitializeMetadata(file->unit), true);
  EXPECT_EQ(ZFileDeltaDataOf(file->unit)->applied, nullptr);
  EXPECT_TRUE(HZFile::Release(file));

  // Partial reads build the finished file once and copy every later range.
  ASSERT_NE(ZFileOpenFileExSimple(HZArchive(), kName, 0, &file), 0);
  uint8_t piece[10];
  ASSERT_TRUE(HZFile::Read(file, piece, 100, sizeof piece, &got));
  EXPECT_EQ(0, std::memcmp(piece, v2_.data() + 100, sizeof piece));
  const System_Kavex::DeltaData* data = ZFileDeltaDataOf(file->unit);
  ASSERT_NE(data, nullptr);
  const uint8_t* applied = data->applied;
  ASSERT_NE(applied, nullptr);
  ASSERT_TRUE(HZFile::Read(file, piece, 100, sizeof piece, &got));
  EXPECT_EQ(0, std::memcmp(piece, v2_.data() + 100, sizeof piece));
  EXPECT_EQ(data->applied, applied);
  // Its source is patch 1's file, itself on the delta layer now.
  ASSERT_NE(data->source, nullptr);
  EXPECT_NE(ZFileDeltaDataOf(data->source->unit), nullptr);
  EXPECT_TRUE(HZFile::Release(file));

  // Through patch 1's archive alone the chain ends one link earlier.
  EXPECT_TRUE(ReadAll(opened_[1]) == AsString(v1_));
}

// A damaged link in a cache archive is purged and found again in an archive
// below it: the read that saw the damage fails, the next try builds the
// chain anew from the sound copy (ZFileReadFile's last try does).
TEST_F(DeltaFileTest, DamagedLinkInACacheIsReplacedFromBelow) {
  MakeChain();
  ASSERT_TRUE(MakeArchive(Path("copy1.kvx"), {{kName, MakePatch(v0_, v1_), kDelta}}));
  Overwrite(Path("patch1.kvx"), 12, {0x00, 0x01, 0x02});  // its patch data's digest
  Open("base.kvx", 1);
  Open("copy1.kvx", 2);
  Open("patch1.kvx", 3, ZFILE_OPEN_CACHE | ZFILE_OPEN_WRITABLE);
  Open("patch2.kvx", 4);
  EXPECT_TRUE(ReadAll() == AsString(v2_));
  bool purged = false;
  for (const std::string& line : g_log) purged = purged || line.find("Cache Purge of") != std::string::npos;
  EXPECT_TRUE(purged);
}

TEST_F(DeltaFileTest, ReadsPastTheEndFail) {
  MakeChain();
  OpenChain();
  HZFile* file = nullptr;
  ASSERT_NE(ZFileOpenFileExSimple(HZArchive(), kName, 0, &file), 0);
  uint8_t buffer[64];
  uint32_t got = 99;
  const int64_t end = static_cast<int64_t>(v2_.size());
  ASSERT_TRUE(HZFile::Read(file, buffer, end - 4, sizeof buffer, &got));
  EXPECT_EQ(got, 4u);
  ASSERT_TRUE(HZFile::Read(file, buffer, end, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
  SetErrorChain(nullptr);
  EXPECT_FALSE(HZFile::Read(file, buffer, end + 1, sizeof buffer, &got));
  EXPECT_TRUE(ChainHas("out of range"));
  EXPECT_FALSE(HZFile::Read(file, buffer, -1, sizeof buffer, &got));
  EXPECT_TRUE(HZFile::Release(file));
}

// A wrong MD5 at any level fails the read with its own report, and no byte
// of the file is served.
TEST_F(DeltaFileTest, WrongDigestAtEachLevelFailsTheRead) {
  struct Case {
    const char* what;
    int level;         // 0 base, 1 patch 1, 2 patch 2
    bool headerDigest; // damage the header's patch MD5 (else a patch that builds the wrong target)
    const char* report;
  };
  const Case cases[] = {
      {"base bytes damaged", 0, false, "Read source error"},
      {"patch 1 data digest", 1, true, "Read delta error"},
      {"patch 2 data digest", 2, true, "Read delta error"},
      {"patch 1 builds a wrong target", 1, false, "PatchLevel error"},
      {"patch 2 builds a wrong target", 2, false, "PatchLevel error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes wrong1 = v1_, wrong2 = v2_;
    wrong1[500] ^= 0x40;
    wrong2[700] ^= 0x40;
    const bool wrongTarget = !c.headerDigest && c.level > 0;
    MakeChain(c.level == 1 && wrongTarget ? MakePatch(v0_, wrong1, v1_) : MakePatch(v0_, v1_),
              c.level == 2 && wrongTarget ? MakePatch(v1_, wrong2, v2_) : MakePatch(v1_, v2_));
    const char* archives[] = {"base.kvx", "patch1.kvx", "patch2.kvx"};
    if (c.level == 0) Overwrite(Path("base.kvx"), 1234, {0x55, 0xAA});
    if (c.headerDigest) Overwrite(Path(archives[c.level]), 12, {0x00, 0x01, 0x02});
    OpenChain();
    SetErrorChain(nullptr);
    EXPECT_EQ(ReadAll(), "<failed>");
    EXPECT_TRUE(ChainHas(c.report));
    // The whole-file read into the caller's buffer fails the same way.
    HZFile* file = nullptr;
    ASSERT_NE(ZFileOpenFileExSimple(HZArchive(), kName, 0, &file), 0);
    Bytes whole(v2_.size());
    uint32_t got = 0;
    EXPECT_FALSE(HZFile::Read(file, whole.data(), 0, static_cast<uint32_t>(whole.size()), &got));
    EXPECT_TRUE(HZFile::Release(file));
    CloseAll();
  }
}

TEST_F(DeltaFileTest, RawModeServesThePatchData) {
  const Bytes patch2 = MakePatch(v1_, v2_);
  MakeChain(MakePatch(v0_, v1_), patch2);
  // No older archive is needed: nothing is applied.
  const HZArchive raw = Open("patch2.kvx", 3, ZFILE_OPEN_RAW_DELTA);
  HZFile* file = nullptr;
  ASSERT_NE(ZFileOpenFileExSimple(raw, kName, 0, &file), 0);
  EXPECT_EQ(ZFileGetFileSize(file), static_cast<int64_t>(patch2.size()));
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_TRUE(ReadAll(raw) == AsString(patch2));
  // The open's own flag asks the same of one file.
  CloseAll();
  const HZArchive plain = Open("patch2.kvx", 3);
  ASSERT_NE(ZFileOpenFileExSimple(plain, kName, ZFILE_OPEN_RAW_DELTA, &file), 0);
  EXPECT_EQ(ZFileGetFileSize(file), static_cast<int64_t>(patch2.size()));
  EXPECT_TRUE(HZFile::Release(file));
}

// A delta file written in one write or in many, compressed or whole, takes
// exactly its room: the file written after it lies behind it and both read back.
TEST_F(DeltaFileTest, WrittenInOneOrSeveralWritesReadsBack) {
  const Bytes patch1 = MakePatch(v0_, v1_);
  const Bytes after = PatchBuilder::Random(9000, 3);
  struct Case {
    uint32_t flags;
    uint32_t piece;
  } cases[] = {{kDelta, kOnePiece}, {kDelta, 100}, {kDelta, 4096}, {kDeltaWhole, kOnePiece}, {kDeltaWhole, 333}};
  ASSERT_TRUE(MakeArchive(Path("base.kvx"), {{kName, v0_, 0}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " in pieces of " + std::to_string(c.piece));
    ASSERT_TRUE(MakeArchive(Path("patch1.kvx"), {{kName, patch1, c.flags, c.piece},
                                                 {"after.bin", after, ZFILE_FLAG_COMPRESS, 1000}}));
    const Bytes image = ArchiveBuilder::ReadBytes(Path("patch1.kvx"));
    ZFileBlockRecord delta{}, next{};
    ASSERT_TRUE(ArchiveBuilder::Locate(image, kName, &delta));
    ASSERT_TRUE(ArchiveBuilder::Locate(image, "after.bin", &next));
    EXPECT_LE(delta.position + delta.storedSize, next.position);
    EXPECT_EQ(delta.fileSize, v1_.size());
    EXPECT_EQ(delta.deltaFlag, 1);
    uint8_t digest[16];
    Tessaril::Hash::ComputeMD5(digest, v1_.data(), v1_.size());
    EXPECT_EQ(0, std::memcmp(delta.md5, digest, 16));

    const HZArchive base = Open("base.kvx", 1);
    const HZArchive patch = Open("patch1.kvx", 2);
    (void)base;
    EXPECT_TRUE(ReadAll() == AsString(v1_));
    EXPECT_TRUE(ArchiveBuilder::ReadFile(patch, "after.bin") == AsString(after));
    CloseAll();
  }
}

// Fails the Nth storage write of a delta file's writing (its sectors, table
// and header) for every N in turn: the write or the close fails and the file
// is never served (the name finds the older version); once N passes the
// writes the file reads back.
TEST_F(DeltaFileTest, AWriteFailedAtEachStorageWriteIsNeverServed) {
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();  // the archives' storage is opened on the stack with the layer
  const Bytes patch1 = MakePatch(v0_, v1_);
  ASSERT_TRUE(MakeArchive(Path("base.kvx"), {{kName, v0_, 0}}));
  ASSERT_TRUE(MakeArchive(Path("patch1.kvx"), {{"anchor.bin", v2_, ZFILE_FLAG_COMPRESS}}));
  Open("base.kvx", 1);
  const HZArchive target = Open("patch1.kvx", 2, ZFILE_OPEN_WRITABLE);
  bool written = false;
  const uint32_t failed = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        return layer.FailsDuring(TestSupport::WriteFaultAt(n), [&] {
          written = ArchiveBuilder::WriteFile(target, kName, AsString(patch1), kDelta | ZFILE_CREATE_REPLACE, 5000);
        });
      },
      [&](const TestSupport::FaultRun& run) {
        if (run.fired) {
          // No delta file: the name finds the older version below it.
          EXPECT_FALSE(written);
          EXPECT_TRUE(ReadAll() == AsString(v0_));
        } else {
          EXPECT_TRUE(written);
          EXPECT_TRUE(ReadAll() == AsString(v1_));
        }
        EXPECT_TRUE(ArchiveBuilder::ReadFile(target, "anchor.bin") == AsString(v2_));
      },
      100);
  EXPECT_GE(failed, 3u);  // sectors, table, header
  CloseAll();
  Open("base.kvx", 1);
  Open("patch1.kvx", 2);
  EXPECT_TRUE(ReadAll() == AsString(v1_));
}

// Fails the Nth storage read of a chain read for every N in turn: the file
// reads as the finished file or fails, never as other bytes.
TEST_F(DeltaFileTest, AReadFailedAtEachStorageReadServesNoWrongByte) {
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  MakeChain();
  // Tables loaded now: a table that failed to load would hide its archive
  // from the search, and the name would find an older version.
  Open("base.kvx", 1, ZFILE_OPEN_LOAD_TABLES);
  Open("patch1.kvx", 2, ZFILE_OPEN_LOAD_TABLES);
  Open("patch2.kvx", 3, ZFILE_OPEN_LOAD_TABLES);
  const std::string expected = AsString(v2_);
  std::string got;
  const uint32_t failed = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        TestSupport::FaultPlan plan;
        plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotRead) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt);
        plan.failAt = n;
        return layer.FailsDuring(plan, [&] { got = ReadAll(); });
      },
      [&](const TestSupport::FaultRun& run) {
        if (run.fired) {
          EXPECT_TRUE(got == "<failed>" || got == expected);
        } else {
          EXPECT_TRUE(got == expected);
        }
      },
      1000);
  EXPECT_GE(failed, 6u);  // headers, patch data and the base, at least
}

// Fails the Nth allocation of a chain read (once, and from then on) for
// every N in turn: the read gives the finished file or fails, nothing leaks.
TEST_F(DeltaFileTest, AChainReadWithoutMemoryFailsCleanly) {
  MakeChain();
  OpenChain();
  Bytes buffer(v2_.size());
  // 1: the finished file; 0: failed; -1: other bytes. Allocates nothing itself.
  auto read = [&]() -> int {
    HZFile* file = nullptr;
    if (ZFileOpenFileExSimple(HZArchive(), kName, 0, &file) == 0) return 0;
    size_t have = 0;
    bool ok = true;
    while (ok && have < buffer.size()) {
      uint32_t got = 0;
      ok = ZFileReadFile(file, buffer.data() + have, 1000, &got) && got > 0;
      have += got;
    }
    (void)HZFile::Release(file);
    if (!ok) return 0;
    return std::memcmp(buffer.data(), v2_.data(), v2_.size()) == 0 ? 1 : -1;
  };
  ZFileSetRepairLogSink([](const char*) {});  // the test's own sink keeps its lines
  TestSupport::FailingAllocator allocator;
  ASSERT_TRUE(allocator.Pushed());
  ASSERT_EQ(read(), 1);  // lazily made state (the content index, scratch) is made now
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "the nth and later" : "the nth");
    int result = 0;
    uint64_t before = 0, after = 0;
    const uint32_t faulted = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          SetErrorChain(nullptr);
          before = allocator.LiveBytes();
          allocator.Arm({n, persistent, TestSupport::kNoByteBudget});
          result = read();
          allocator.Disarm();
          SetErrorChain(nullptr);
          after = allocator.LiveBytes();
          return allocator.Failures() > 0;
        },
        [&](const TestSupport::FaultRun& run) {
          EXPECT_NE(result, -1);
          EXPECT_EQ(before, after) << "blocks leaked";
          if (!run.fired) {
            EXPECT_EQ(result, 1);
          }
        },
        5000);
    EXPECT_GT(faulted, 5u);
  }
}

// Fails the Nth allocation of a delta file's writing for every N in turn:
// the write or the close fails and the name finds the older version, or the
// file is stored and reads back.
TEST_F(DeltaFileTest, AWriteWithoutMemoryIsStoredWholeOrNotAtAll) {
  const std::string patch1 = AsString(MakePatch(v0_, v1_));
  ASSERT_TRUE(MakeArchive(Path("base.kvx"), {{kName, v0_, 0}}));
  ASSERT_TRUE(MakeArchive(Path("patch1.kvx"), {{"anchor.bin", v2_, ZFILE_FLAG_COMPRESS}}));
  Open("base.kvx", 1);
  const HZArchive target = Open("patch1.kvx", 2, ZFILE_OPEN_WRITABLE);
  // The archive's first change prepares it (its backup) before the faults.
  ASSERT_TRUE(ArchiveBuilder::WriteFile(target, "first.bin", "prepared", 0));
  ZFileSetRepairLogSink([](const char*) {});
  TestSupport::FailingAllocator allocator;
  ASSERT_TRUE(allocator.Pushed());
  bool written = false;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        allocator.Arm({n, false, TestSupport::kNoByteBudget});
        written = ArchiveBuilder::WriteFile(target, kName, patch1, kDelta | ZFILE_CREATE_REPLACE, 700);
        allocator.Disarm();
        return allocator.Failures() > 0;
      },
      [&](const TestSupport::FaultRun& run) {
        const std::string read = ReadAll();
        EXPECT_TRUE(read == AsString(written ? v1_ : v0_)) << written;
        if (!run.fired) {
          EXPECT_TRUE(written);
        }
      },
      5000);
  EXPECT_GT(faulted, 3u);
}

TEST_F(DeltaFileTest, HeaderDigestIsThePatchDataWhateverTheChecksumFlags) {
  const Bytes patch1 = MakePatch(v0_, v1_);
  uint8_t digest[16];
  Tessaril::Hash::ComputeMD5(digest, patch1.data(), patch1.size());
  ASSERT_TRUE(MakeArchive(Path("base.kvx"), {{kName, v0_, 0}}));
  for (uint32_t flags : {0u, ZFILE_CHECKSUM_CRC32, ZFILE_CHECKSUM_CRC32 | ZFILE_CHECKSUM_MD5}) {
    SCOPED_TRACE(flags);
    ASSERT_TRUE(MakeArchive(Path("patch1.kvx"), {{kName, patch1, kDelta, 500}}, flags));
    const Bytes header = StoredHeader(Path("patch1.kvx"));
    ASSERT_EQ(header.size(), 28u);
    EXPECT_EQ(ArchiveBuilder::Get32(header, 0), 28u);
    EXPECT_EQ(ArchiveBuilder::Get32(header, 4), 0x80000000u);
    EXPECT_EQ(ArchiveBuilder::Get32(header, 8), patch1.size());
    EXPECT_EQ(0, std::memcmp(header.data() + 12, digest, 16));
    Open("base.kvx", 1);
    Open("patch1.kvx", 2);
    EXPECT_TRUE(ReadAll() == AsString(v1_));
    CloseAll();
  }
}

TEST_F(DeltaFileTest, WritesThatStartNoPatchFail) {
  const Bytes patch1 = MakePatch(v0_, v1_);
  Bytes equal = patch1;
  std::memcpy(equal.data() + 40, equal.data() + 24, 16);  // target digest := source digest
  ASSERT_TRUE(MakeArchive(Path("patch1.kvx"), {}));
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenArchive(Path("patch1.kvx").c_str(), 1, ZFILE_OPEN_WRITABLE, &archive));
  SetErrorChain(nullptr);
  // The first write must hold the PTCH and MD5_ chunks with two digests.
  EXPECT_FALSE(ArchiveBuilder::WriteFile(archive, "short.bin", AsString(patch1), kDelta, 20));
  EXPECT_TRUE(ChainHas("holds no PTCH and MD5_ chunks"));
  EXPECT_FALSE(ArchiveBuilder::WriteFile(archive, "equal.bin", AsString(equal), kDelta));
  // Closed without a byte: no header, and the close says so.
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileCreateFile(archive, "empty.bin", 100, kDelta, &file));
  EXPECT_FALSE(HZFile::Release(file));
  EXPECT_TRUE(ChainHas("no patch data was written"));
  // None of them exists: an empty entry would hide an older version.
  for (const char* name : {"short.bin", "equal.bin", "empty.bin"}) {
    ZFileBlockRecord record{};
    EXPECT_FALSE(ZFileQueryBlockEntry(archive, name, nullptr, 0, nullptr, &record) &&
                 (record.flags & ZFILE_FLAG_EXISTS))
        << name;
  }
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(DeltaFileTest, MissingSourceLeavesAnIncompleteChain) {
  MakeChain();
  Open("patch1.kvx", 2);
  Open("patch2.kvx", 3);
  SetErrorChain(nullptr);
  EXPECT_EQ(ReadAll(), "<failed>");
  EXPECT_TRUE(ChainHasCode(ZFILE_ERROR_FILE_INVALID));
  EXPECT_TRUE(ChainHas("fail to open"));
  bool logged = false;
  for (const std::string& line : g_log) logged = logged || line.find("incomplete patch chain") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Damaged headers fail cleanly (the table runs under ASan in the sanitizer build).
TEST_F(DeltaFileTest, DamagedHeadersFailCleanly) {
  struct Case {
    const char* what;
    uint32_t flags;  // how the patch data is stored
    uint32_t offset; // in the header
    Bytes bytes;
    const char* report;
    int32_t code;
  };
  auto le = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  const Case cases[] = {
      {"flags word 1", kDelta, 4, le(1), "meta corrupted 0 1", ZFILE_ERROR_DELTA_INVALID},
      {"byte 2 set", kDelta, 2, {7}, "meta corrupted 7", ZFILE_ERROR_DELTA_INVALID},
      {"delta size 0", kDelta, 8, le(0), "m_deltaSize is 0", ZFILE_ERROR_INVALID_PARAMETER},
      {"delta size too large for its sectors", kDelta, 8, le(0x7FFFFFFF), "sector table of the delta size",
       ZFILE_ERROR_DELTA_INVALID},
      {"delta size beyond the stored bytes", kDeltaWhole, 8, le(0x10000000), "beyond the stored bytes",
       ZFILE_ERROR_DELTA_INVALID},
      {"delta size short", kDeltaWhole, 8, le(40), "no usable MD5_ chunk", ZFILE_ERROR_DELTA_INVALID},
      {"delta size one short", kDelta, 8, le(static_cast<uint32_t>(MakePatch(v0_, v1_).size() - 1)),
       "Read delta error", 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeChain(MakePatch(v0_, v1_), MakePatch(v1_, v2_), c.flags);
    Overwrite(Path("patch2.kvx"), c.offset, c.bytes);
    OpenChain();
    SetErrorChain(nullptr);
    EXPECT_EQ(ReadAll(), "<failed>");
    EXPECT_TRUE(ChainHas(c.report));
    EXPECT_TRUE(ChainHasCode(c.code));
    CloseAll();
  }
}

TEST_F(DeltaFileTest, EqualDigestsCannotBeRead) {
  // Stored whole, the patch's MD5_ chunk lies at 28 + 16 of the file.
  MakeChain(MakePatch(v0_, v1_), MakePatch(v1_, v2_), kDeltaWhole);
  Bytes image = ArchiveBuilder::ReadBytes(Path("patch2.kvx"));
  ZFileBlockRecord record{};
  ASSERT_TRUE(ArchiveBuilder::Locate(image, kName, &record));
  uint8_t* data = image.data() + record.position + 28;
  const uint32_t length = ArchiveBuilder::Get32(image, record.position + 8);
  std::memcpy(data + 40, data + 24, 16);
  Tessaril::Hash::ComputeMD5(image.data() + record.position + 12, data, length);  // a header that agrees
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("patch2.kvx"), image));
  OpenChain();
  SetErrorChain(nullptr);
  EXPECT_EQ(ReadAll(), "<failed>");
  EXPECT_TRUE(ChainHas("no usable MD5_ chunk"));
}

// An archive that keeps chunk MD5s: its delta files are read (their own MD5s
// check them) but none is written into it.
TEST_F(DeltaFileTest, ChunkMD5ArchivesReadButDoNotTakeDeltaFiles) {
  MakeChain();
  const Bytes written = ArchiveBuilder::ReadBytes(Path("patch1.kvx"));
  ZFileBlockRecord record{};
  ASSERT_TRUE(ArchiveBuilder::Locate(written, kName, &record));
  ArchiveFixture::File delta;
  delta.name = kName;
  delta.stored.assign(written.begin() + static_cast<std::ptrdiff_t>(record.position),
                      written.begin() + static_cast<std::ptrdiff_t>(record.position + record.storedSize));
  delta.fileSize = record.fileSize;
  delta.flags = record.flags;
  std::memcpy(delta.md5, record.md5, sizeof delta.md5);
  ArchiveFixture::Recipe recipe;
  recipe.version = 3;
  recipe.md5ChunkSize = 4096;
  recipe.chunkMD5s = true;
  recipe.attributes = true;
  recipe.listFile = true;
  recipe.files.push_back(delta);
  ASSERT_TRUE(ArchiveFixture::Build(recipe).WriteTo(Path("chunked.kvx")));
  Open("base.kvx", 1);
  Open("chunked.kvx", 2);
  EXPECT_TRUE(ReadAll() == AsString(v1_));
  CloseAll();

  const HZArchive chunked = Open("chunked.kvx", 2, ZFILE_OPEN_WRITABLE);
  SetErrorChain(nullptr);
  HZFile* file = nullptr;
  EXPECT_FALSE(ZFileCreateFile(chunked, "new.bin", 100, kDelta, &file));
  EXPECT_TRUE(ChainHas("cannot be written here"));
}

TEST_F(DeltaFileTest, ParsersRefuseShortAndForeignBytes) {
  ZFileDeltaHeader header{};
  uint8_t bytes[28] = {};
  ZFileStoreDeltaHeader(bytes, 1234, bytes + 12);
  EXPECT_EQ(ZFileParseDeltaHeader(bytes, 7, &header), ZFileDeltaHeaderStatus::Short);
  EXPECT_EQ(ZFileParseDeltaHeader(bytes, 27, &header), ZFileDeltaHeaderStatus::Short);
  ASSERT_EQ(ZFileParseDeltaHeader(bytes, 28, &header), ZFileDeltaHeaderStatus::Ok);
  EXPECT_EQ(header.deltaSize, 1234u);
  bytes[7] = 0;
  EXPECT_EQ(ZFileParseDeltaHeader(bytes, 28, &header), ZFileDeltaHeaderStatus::Corrupt);

  const Bytes patch = MakePatch(v0_, v1_);
  uint8_t source[16], target[16];
  uint32_t s = 0, t = 0;
  EXPECT_TRUE(ZFileReadPatchDigests(patch.data(), static_cast<uint32_t>(patch.size()), source, target));
  EXPECT_TRUE(ZFileReadPatchSizes(patch.data(), static_cast<uint32_t>(patch.size()), &s, &t));
  EXPECT_EQ(t, v1_.size());
  EXPECT_FALSE(ZFileReadPatchDigests(patch.data(), 40, source, target));  // the chunk is cut
  const Bytes legacy = PatchBuilder::Legacy(1, {}, v0_, 10);
  EXPECT_FALSE(ZFileReadPatchDigests(legacy.data(), static_cast<uint32_t>(legacy.size()), source, target));
}

}  // namespace
