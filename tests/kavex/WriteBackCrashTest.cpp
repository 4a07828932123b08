// The write-back and its write-cache backup under power loss: an archive
// reopened writable, changed and closed, with the power lost at every write,
// size change, flush and delete of the archive and its backup in turn, the
// held writes kept, dropped, torn or kept only every other one. Afterwards
// every open, read-only and writable, twice in a row, shows one state: the
// old contents or the new, never a mix and never a state that a later open
// takes back. Also: while a write-back is unfinished no open takes an
// archive stored inside for the archive itself.
#include <map>
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "CrashLayer.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"

namespace {

typedef std::map<std::string, std::string> Contents;

const char kFailed[] = "<failed>";

std::string Backup(const std::string& path) { return path + ZFILE_BACKUP_SUFFIX; }

std::string Text(const char* stem, int i, size_t size) {
  std::string text;
  while (text.size() < size) text += std::string(stem) + std::to_string(i) + " ";
  text.resize(size);
  return text;
}

// The archive before: twelve files, some compressed.
ArchiveBuilder::Recipe OldRecipe(uint16_t version, int32_t md5ChunkSize = 0) {
  ArchiveBuilder::Recipe recipe;
  recipe.version = version;
  recipe.md5ChunkSize = md5ChunkSize;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "data\\f" + std::to_string(i) + ".txt";
    const std::string text = Text("old", i, 300 + 150 * i);
    ArchiveBuilder::File file = ArchiveBuilder::PlainFile(name, text);
    if (i % 2) file.flags = ZFILE_FLAG_COMPRESS;
    recipe.files.push_back(file);
  }
  return recipe;
}

Contents ContentsOf(const ArchiveBuilder::Recipe& recipe) {
  Contents out;
  for (const ArchiveBuilder::File& file : recipe.files) out[file.name].assign(file.bytes.begin(), file.bytes.end());
  return out;
}

// The change: three files replaced, two removed, three added. Results are
// not checked: after the crash point every write fails.
void Change(HZArchive archive) {
  for (int i = 0; i < 3; ++i)
    (void)ArchiveBuilder::WriteFile(archive, "data\\f" + std::to_string(i) + ".txt", Text("new", i, 700),
                                    ZFILE_CREATE_REPLACE | (i % 2 ? ZFILE_FLAG_COMPRESS : 0u));
  for (int i = 3; i < 5; ++i) (void)ZFileDeleteFile(archive, ("data\\f" + std::to_string(i) + ".txt").c_str(), 0);
  for (int i = 0; i < 3; ++i)
    (void)ArchiveBuilder::WriteFile(archive, "added\\n" + std::to_string(i) + ".bin", Text("add", i, 2000),
                                    ZFILE_FLAG_COMPRESS);
}

Contents NewContents(const Contents& old) {
  Contents out = old;
  for (int i = 0; i < 3; ++i) out["data\\f" + std::to_string(i) + ".txt"] = Text("new", i, 700);
  for (int i = 3; i < 5; ++i) out.erase("data\\f" + std::to_string(i) + ".txt");
  for (int i = 0; i < 3; ++i) out["added\\n" + std::to_string(i) + ".bin"] = Text("add", i, 2000);
  return out;
}

// What an open shows: every name of either state read back, kFailed for a
// name it does not have; the open's own failure as the one entry "".
Contents Seen(const std::string& path, uint32_t flags, const Contents& names) {
  HZArchive archive;
  if (!ZFileOpenArchive(path.c_str(), 1, flags, &archive))
    return Contents{{"", "open failed with " + std::to_string(ZFileGetLastError())}};
  Contents out;
  for (const auto& entry : names) {
    const std::string text = ArchiveBuilder::ReadFile(archive, entry.first);
    if (text != kFailed) out[entry.first] = text;
  }
  if (!ZFileCloseArchive(archive)) out[""] = "close failed";
  return out;
}

class WriteBackCrash : public TestSupport::ScratchFolderTest {
 protected:
  WriteBackCrash() : ScratchFolderTest("WriteBackCrash") {}
};

struct CrashCase {
  uint16_t version;
  TestSupport::CrashMode mode;
  const char* label;
  int32_t md5ChunkSize = 0;  // chunk MD5s behind every file and table
};

TEST_F(WriteBackCrash, EveryLaterOpenShowsTheOldOrTheNewContents) {
  const CrashCase cases[] = {
      {1, TestSupport::CrashMode::Keep, "v1 keep"},
      {1, TestSupport::CrashMode::Drop, "v1 drop"},
      {1, TestSupport::CrashMode::Tear, "v1 tear"},
      {1, TestSupport::CrashMode::Alternate, "v1 alternate"},
      {1, TestSupport::CrashMode::AlternateFromSecond, "v1 alternate from the second"},
      {3, TestSupport::CrashMode::Keep, "v3 keep"},
      {3, TestSupport::CrashMode::Drop, "v3 drop"},
      {3, TestSupport::CrashMode::Tear, "v3 tear"},
      {3, TestSupport::CrashMode::Alternate, "v3 alternate"},
      {3, TestSupport::CrashMode::AlternateFromSecond, "v3 alternate from the second"},
      {3, TestSupport::CrashMode::Tear, "v3 chunk MD5s tear", 1024},
      {3, TestSupport::CrashMode::AlternateFromSecond, "v3 chunk MD5s alternate from the second", 1024},
  };
  const std::string path = Path("crash.kvx");
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ArchiveBuilder::Recipe recipe = OldRecipe(c.version, c.md5ChunkSize);
    ASSERT_TRUE(ArchiveBuilder::Write(path, recipe));
    const ArchiveBuilder::Bytes before = ArchiveBuilder::ReadBytes(path);
    ASSERT_FALSE(before.empty());
    const Contents oldContents = ContentsOf(recipe);
    const Contents newContents = NewContents(oldContents);
    Contents names = oldContents;
    names.insert(newContents.begin(), newContents.end());

    TestSupport::CrashLayer crash;
    crash.PushOnDefault();
    uint32_t oldSeen = 0, newSeen = 0;
    const uint32_t crashes = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          EXPECT_TRUE(ArchiveBuilder::WriteBytes(path, before));
          ZFileDeleteWriteCacheBackup(path.c_str());
          crash.Arm({path, Backup(path)}, n, c.mode);
          HZArchive archive;
          if (ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_WRITABLE, &archive)) {
            Change(archive);
            (void)ZFileCloseArchive(archive);
          }
          return crash.Finish();
        },
        [&](const TestSupport::FaultRun& run) {
          // Read-only first: it must not show what a writable open then undoes.
          const uint32_t order[] = {0, 0, ZFILE_OPEN_WRITABLE, ZFILE_OPEN_WRITABLE, 0};
          const Contents first = Seen(path, order[0], names);
          const bool isOld = first == oldContents, isNew = first == newContents;
          EXPECT_TRUE(isOld || isNew) << "neither the old nor the new contents (" << first.size() << " files)";
          // Lost at the backup's deletion, the write-back had finished.
          const bool finished = !run.fired || (crash.CrashSlot() == Tessaril::File::kSlotDelete &&
                                               crash.CrashPath() == Backup(path));
          if (finished) {
            EXPECT_TRUE(isNew) << "a finished write-back was rolled back";
          }
          oldSeen += isOld;
          newSeen += isNew;
          for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
            EXPECT_TRUE(Seen(path, order[i], names) == first) << "open " << i << " shows another state";
          EXPECT_FALSE(Tessaril::File::IsFile(Backup(path).c_str())) << "a backup outlived the opens";
        });
    crash.Finish();
    EXPECT_TRUE(crash.PopFromDefault());
    // Power lost early leaves the old contents, late the new: both were seen.
    EXPECT_GT(crashes, 20u);
    EXPECT_GT(oldSeen, 0u);
    EXPECT_GT(newSeen, 1u);
    if (HasFatalFailure()) return;
  }
}

// A new archive created, filled and closed: before its first write-back has
// finished the file is no archive yet, or the empty one its creation wrote,
// and later opens agree; a finished one shows every file.
TEST_F(WriteBackCrash, ANewArchiveIsNothingOrEmptyOrWhole) {
  const std::string path = Path("created.kvx");
  for (const uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    const ArchiveBuilder::Recipe recipe = OldRecipe(version);
    const Contents whole = ContentsOf(recipe);
    const Contents none{{"", "open failed with " + std::to_string(ZFILE_ERROR_NOT_ARCHIVE)}};
    TestSupport::CrashLayer crash;
    crash.PushOnDefault();
    uint32_t wholeSeen = 0;
    for (const TestSupport::CrashMode mode : {TestSupport::CrashMode::Drop, TestSupport::CrashMode::Tear,
                                              TestSupport::CrashMode::AlternateFromSecond}) {
      (void)TestSupport::ForEachFaultPoint(
          [&](uint32_t n) {
            EXPECT_TRUE(ArchiveBuilder::WriteBytes(path, ArchiveBuilder::Bytes()));
            ZFileDeleteWriteCacheBackup(path.c_str());
            crash.Arm({path, Backup(path)}, n, mode);
            (void)ArchiveBuilder::Write(path, recipe);
            return crash.Finish();
          },
          [&](const TestSupport::FaultRun& run) {
            const Contents first = Seen(path, 0, whole);
            const bool isWhole = first == whole;
            EXPECT_TRUE(first == none || first.empty() || isWhole) << first.size() << " files";
            if (!run.fired) {
              EXPECT_TRUE(isWhole);
            }
            wholeSeen += isWhole;
            EXPECT_TRUE(Seen(path, ZFILE_OPEN_WRITABLE, whole) == first);
            EXPECT_TRUE(Seen(path, 0, whole) == first);
          });
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(wholeSeen, 3u);
    EXPECT_TRUE(crash.PopFromDefault());
  }
}

// An archive whose second file is a whole archive stored as it is, at the
// first 512-byte boundary behind the header: what a search in 512-byte
// steps finds when the outer magic is cleared.
class NestedArchive : public WriteBackCrash {
 protected:
  void SetUp() override {
    WriteBackCrash::SetUp();
    if (IsSkipped()) return;
    ArchiveBuilder::Recipe inner;
    inner.files.push_back(ArchiveBuilder::PlainFile("inner.txt", "inside"));
    const ArchiveBuilder::Bytes innerBytes = ArchiveBuilder::Build(inner);
    ASSERT_FALSE(innerBytes.empty());
    outer_.files.push_back(ArchiveBuilder::PlainFile("lead.txt", std::string(512 - ZFILE_HEADER_SIZE_V1, 'l')));
    outer_.files.push_back(ArchiveBuilder::PlainFile("nested.kvx", std::string(innerBytes.begin(), innerBytes.end())));
    path_ = Path("outer.kvx");
    ASSERT_TRUE(ArchiveBuilder::Write(path_, outer_));
    ZFileBlockRecord nested;
    ASSERT_TRUE(ArchiveBuilder::Locate(ArchiveBuilder::ReadBytes(path_), "nested.kvx", &nested));
    ASSERT_EQ(nested.position, 512u);
  }

  // True when an open of the outer path fails cleanly: it must never
  // succeed with the inner archive's files.
  void ExpectNoOpen(uint32_t flags) {
    HZArchive archive;
    if (ZFileOpenArchive(path_.c_str(), 1, flags, &archive)) {
      EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "inner.txt"), kFailed) << "the inner archive was opened";
      EXPECT_TRUE(ZFileCloseArchive(archive));
      ADD_FAILURE() << "an archive whose write-back is unfinished opened";
      return;
    }
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
  }

  ArchiveBuilder::Recipe outer_;
  std::string path_;
};

TEST_F(NestedArchive, NoOpenTakesTheInnerArchiveWhileTheWriteBackIsUnfinished) {
  // While a writer of this process has changed the archive: its backup is
  // its own, and the header on disk has no magic.
  HZArchive writer;
  ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 1, ZFILE_OPEN_WRITABLE, &writer));
  ASSERT_TRUE(ArchiveBuilder::WriteFile(writer, "more.txt", "more", 0));
  ExpectNoOpen(0);
  ExpectNoOpen(ZFILE_OPEN_WRITABLE);
  EXPECT_TRUE(Tessaril::File::IsFile(Backup(path_).c_str()));

  // The same bytes without a backup (lost, or never made by some other
  // writer): the search stops at the cleared header.
  const ArchiveBuilder::Bytes unfinished = ArchiveBuilder::ReadBytes(path_);
  EXPECT_TRUE(ZFileCloseArchive(writer));
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(path_, unfinished));
  ZFileDeleteWriteCacheBackup(path_.c_str());
  ExpectNoOpen(0);
  ExpectNoOpen(ZFILE_OPEN_LAST_HEADER);
}

TEST_F(NestedArchive, AFailedCloseLeavesTheOldArchiveForTheNextOpen) {
  // Every flush of the write-back fails: the close fails, the magic stays
  // cleared, and the backup stays for the next open to restore.
  HZArchive writer;
  ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 1, ZFILE_OPEN_WRITABLE, &writer));
  ASSERT_TRUE(ArchiveBuilder::WriteFile(writer, "more.txt", "more", 0));
  {
    TestSupport::FaultLayer faults;
    faults.PushOnDefault();
    TestSupport::FaultPlan plan;
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotFlush);
    plan.persistent = true;
    faults.Arm(plan);
    EXPECT_FALSE(ZFileCloseArchive(writer));
  }
  for (const uint32_t flags : {0u, static_cast<uint32_t>(ZFILE_OPEN_WRITABLE), 0u}) {
    SCOPED_TRACE(flags);
    HZArchive archive;
    ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 1, flags, &archive));
    EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "inner.txt"), kFailed);
    EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "lead.txt"), std::string(512 - ZFILE_HEADER_SIZE_V1, 'l'));
    EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "more.txt"), kFailed);
    EXPECT_TRUE(ZFileCloseArchive(archive));
  }
  EXPECT_FALSE(Tessaril::File::IsFile(Backup(path_).c_str()));
}

}  // namespace
