// The archive library when memory runs out: archive open, file reads, a
// change of an archive (a file created, written and closed, one deleted,
// the write-back at its close) and the codecs, each run with
// its Nth allocation failed for N = 1, 2, ... and under byte budgets. Every run
// must end in a clear failure (false) or a success, never in a crash or an
// exception out of the library; the blocks it made must all be freed again;
// and an archive on disk must read back with its old or its new contents
// (those of the steps that succeeded before the one that failed).
//
// What fails depends on the build (FailingAllocator.h): where the global new
// goes through the allocator chain (posix, win32) every allocation of the
// library is failed in turn, the standard containers' among them; in the
// sanitizer build only the library's explicit requests are.
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "FailingAllocator.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/ThreadErrorContext.h"
#include "TestThread.h"
#include "ZFileArchiveObject.h"

namespace {

using ArchiveBuilder::Bytes;

// The global new goes through the allocator chain in this build: the
// library's containers and plain news meet the failures too.
#if TESSARIL_REPLACE_GLOBAL_NEW
constexpr bool kNewThroughChain = true;
#else
constexpr bool kNewThroughChain = false;
#endif

// Bytes that compress, but not to nothing.
Bytes Mixed(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (i / 64) % 3 == 0 ? uint8_t(state >> 24) : uint8_t('a' + (i / 7) % 11);
  }
  return bytes;
}

// The files of the archive under test: one per codec the writer has, a
// single-unit one and a plain one.
std::vector<ArchiveBuilder::File> Files() {
  return {
      ArchiveBuilder::CompressedFile("zlib.bin", Mixed(9000, 1), kZCompZlib),
      ArchiveBuilder::CompressedFile("bzip2.bin", Mixed(9000, 2), kZCompBzip2),
      ArchiveBuilder::CompressedFile("lzma.bin", Mixed(9000, 3), kZCompLzma),
      ArchiveBuilder::CompressedFile("sparse.bin", Mixed(5000, 4), kZCompSparseZlib),
      ArchiveBuilder::CompressedFile("single.bin", Mixed(6000, 5), kZCompZlib, true),
      ArchiveBuilder::PlainFile("plain.txt", "plain text"),
  };
}

// What one archive run did, taken while the fault was armed (no gtest
// macro may allocate there) and checked afterwards.
struct Outcome {
  bool threw = false;       // std::bad_alloc came out of the library
  bool opened = false;      // the archive opened
  bool allRead = false;     // every file read back with its contents
  bool closed = false;      // the close (a write-back) succeeded
  bool added = false;       // a change's new file was stored
  bool deleted = false;     // a change's deletion succeeded
  int openError = 0;        // the library's last error after a failed open
  int stepError = 0;        // its last error after the change's step that failed
  int closeError = 0;       // its last error after a failed close
  uint64_t liveBefore = 0;  // kept bytes before the run
  uint64_t liveAfter = 0;   // kept bytes after it, handles closed and the error chain emptied
};

class ArchiveMemoryFaults : public TestSupport::ScratchFolderTest {
 protected:
  ArchiveMemoryFaults() : ScratchFolderTest("ArchiveMemoryFaults") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    path_ = Path("faults.kvx");
    recipe_.version = 3;
    recipe_.compressTables = true;
    recipe_.files = Files();
    ASSERT_TRUE(ArchiveBuilder::Write(path_, recipe_));
    image_ = ArchiveBuilder::ReadBytes(path_);
    ASSERT_FALSE(image_.empty());
    for (const ArchiveBuilder::File& file : recipe_.files) {
      buffers_.emplace_back(file.bytes.size() + 1);
    }
    const Bytes added = Mixed(7000, 9);
    added_.assign(added.begin(), added.end());
    ASSERT_TRUE(allocator_.Pushed());
  }

  // Reads every file of an open archive into the buffers made beforehand;
  // true when each has its contents. Allocates nothing of its own.
  bool ReadAll(HZArchive archive) {
    bool all = true;
    for (size_t i = 0; i < recipe_.files.size(); ++i) {
      const ArchiveBuilder::File& file = recipe_.files[i];
      if (ZFileFileExists(archive, file.name.c_str(), 0, nullptr) != ZFILE_LOOKUP_IN_TABLES) all = false;
      HZFile* handle = nullptr;
      if (!ZFileOpenFileExSimple(archive, file.name.c_str(), 0, &handle)) {
        all = false;
        continue;
      }
      uint32_t done = 0;
      Bytes& buffer = buffers_[i];
      const bool read = ZFileReadFile(handle, buffer.data(), uint32_t(buffer.size()), &done);
      all = all && read && done == file.bytes.size() &&
            std::memcmp(buffer.data(), file.bytes.data(), file.bytes.size()) == 0;
      (void)HZFile::Release(handle);
    }
    return all;
  }

  // Runs `work` with the plan armed; the kept bytes are taken before and
  // after, once the error chain (which holds the failures' records) is
  // emptied.
  template <typename Work>
  Outcome Run(const TestSupport::AllocationPlan& plan, Work&& work) {
    Outcome outcome;
    SetErrorChain(nullptr);
    outcome.liveBefore = allocator_.LiveBytes();
    allocator_.Arm(plan);
    try {
      work(&outcome);
    } catch (const std::bad_alloc&) {
      outcome.threw = true;
    }
    allocator_.Disarm();
    SetErrorChain(nullptr);
    outcome.liveAfter = allocator_.LiveBytes();
    return outcome;
  }

  // Opens the archive and reads every file.
  void OpenAndRead(Outcome* outcome) {
    HZArchive archive;
    outcome->opened = ZFileOpenArchive(path_.c_str(), 0, 0, &archive);
    if (!outcome->opened) {
      outcome->openError = ZFileGetLastError();
      return;
    }
    outcome->allRead = ReadAll(archive);
    outcome->closed = ZFileCloseArchive(archive);
  }

  // Opens the archive writable with nothing armed, then changes it under
  // the plan: adds a file (create, write, close), deletes one and closes
  // the archive (the write-back). The first step that fails ends the
  // change; the archive is closed all the same, and what it writes back
  // must be what the steps before made.
  void ChangeAndClose(Outcome* outcome, const TestSupport::AllocationPlan& plan) {
    allocator_.Disarm();
    HZArchive archive;
    outcome->opened = ZFileOpenArchive(path_.c_str(), 0, ZFILE_OPEN_WRITABLE, &archive);
    if (!outcome->opened) return;
    allocator_.Arm(plan);
    outcome->added = ArchiveBuilder::WriteFile(archive, "added.bin", added_, ZFILE_FLAG_COMPRESS);
    if (outcome->added) {
      outcome->deleted = ZFileDeleteFile(archive, kDeleted, 0) == 1;
      if (!outcome->deleted) outcome->stepError = ZFileGetLastError();
    } else {
      outcome->stepError = ZFileGetLastError();
    }
    outcome->closed = ZFileCloseArchive(archive);
    if (!outcome->closed) outcome->closeError = ZFileGetLastError();
  }

  // What the archive on disk holds now, opened writable as an installer
  // opens it again after a failed write-back (a backup left behind is put
  // back first). Run with nothing armed.
  struct Disk {
    bool opened = false;   // it opened and closed again
    bool others = false;   // every file but the deleted one has its contents
    bool kept = false;     // the deleted one has its contents
    bool gone = false;     // the deleted one is not there
    bool added = false;    // "added.bin" has its contents
    bool noAdded = false;  // "added.bin" is not there
  };
  Disk DiskState() {
    Disk disk;
    HZArchive archive;
    if (!ZFileOpenArchive(path_.c_str(), 0, ZFILE_OPEN_WRITABLE, &archive)) return disk;
    disk.others = true;
    for (const ArchiveBuilder::File& file : recipe_.files) {
      const std::string contents = ArchiveBuilder::ReadFile(archive, file.name);
      const bool same = contents == std::string(file.bytes.begin(), file.bytes.end());
      if (file.name == kDeleted) {
        disk.kept = same;
        disk.gone = contents == "<failed>" && ZFileFileExists(archive, kDeleted, 0, nullptr) != ZFILE_LOOKUP_IN_TABLES;
      } else {
        disk.others = disk.others && same;
      }
    }
    const std::string added = ArchiveBuilder::ReadFile(archive, "added.bin");
    disk.added = added == added_;
    disk.noAdded = added == "<failed>" && ZFileFileExists(archive, "added.bin", 0, nullptr) != ZFILE_LOOKUP_IN_TABLES;
    disk.opened = ZFileCloseArchive(archive);
    return disk;
  }

  static constexpr const char* kDeleted = "plain.txt";  // the file the change deletes

  void PutBack() {
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(path_, image_));
    ZFileDeleteWriteCacheBackup(path_.c_str());
  }

  std::string path_;
  ArchiveBuilder::Recipe recipe_;
  Bytes image_;                 // the archive as written
  std::vector<Bytes> buffers_;  // one read buffer per file, made before any fault
  std::string added_;           // the file a write-back adds
  TestSupport::FailingAllocator allocator_;
};

// The plans of a loop's nth run: the nth allocation failing once, the nth
// and all later ones, and a budget growing by 512 bytes a run.
struct PlanKind {
  const char* what;
  TestSupport::AllocationPlan (*plan)(uint32_t n);
};
const PlanKind kPlans[] = {
    {"the nth allocation", [](uint32_t n) { return TestSupport::AllocationPlan{n, false, TestSupport::kNoByteBudget}; }},
    {"the nth and later", [](uint32_t n) { return TestSupport::AllocationPlan{n, true, TestSupport::kNoByteBudget}; }},
    {"a budget of 512 n bytes", [](uint32_t n) { return TestSupport::AllocationPlan{0, false, uint64_t(n - 1) * 512}; }},
};

TEST_F(ArchiveMemoryFaults, OpenAndReadFailCleanlyWhenMemoryRunsOut) {
  // Once unfaulted: lazily made state (per-thread scratch, tables) is made
  // before the books are compared.
  Outcome warm = Run({}, [&](Outcome* o) { OpenAndRead(o); });
  ASSERT_TRUE(warm.opened && warm.allRead && warm.closed && !warm.threw);
  for (const PlanKind& kind : kPlans) {
    SCOPED_TRACE(kind.what);
    Outcome outcome;
    const uint32_t faulted = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          const TestSupport::AllocationPlan plan = kind.plan(n);
          outcome = Run(plan, [&](Outcome* o) { OpenAndRead(o); });
          return allocator_.Failures() > 0;
        },
        [&](const TestSupport::FaultRun& run) {
          EXPECT_FALSE(outcome.threw) << "an allocation failure came out of the library as an exception";
          EXPECT_EQ(outcome.liveBefore, outcome.liveAfter) << "blocks leaked";
          if (outcome.opened) {
            EXPECT_TRUE(outcome.closed);
          } else {
            EXPECT_NE(ZFILE_ERROR_FILE_NOT_FOUND, outcome.openError) << "the archive is there";
          }
          if (!run.fired) {
            EXPECT_TRUE(outcome.opened && outcome.allRead);
          }
        },
        20000);
    EXPECT_GT(faulted, 0u);
  }
}

TEST_F(ArchiveMemoryFaults, AChangeWithoutMemoryLeavesTheOldOrTheNewArchive) {
  Outcome warm = Run({}, [&](Outcome* o) { ChangeAndClose(o, {}); });
  ASSERT_TRUE(warm.opened && warm.added && warm.deleted && warm.closed && !warm.threw);
  const Disk changed = DiskState();
  ASSERT_TRUE(changed.opened && changed.others && changed.gone && changed.added);
  for (const PlanKind& kind : kPlans) {
    SCOPED_TRACE(kind.what);
    Outcome outcome;
    const uint32_t faulted = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          PutBack();
          const TestSupport::AllocationPlan plan = kind.plan(n);
          outcome = Run(plan, [&](Outcome* o) { ChangeAndClose(o, plan); });
          return allocator_.Failures() > 0;
        },
        [&](const TestSupport::FaultRun& run) {
          EXPECT_FALSE(outcome.threw) << "an allocation failure came out of the library as an exception";
          EXPECT_EQ(outcome.liveBefore, outcome.liveAfter) << "blocks leaked";
          ASSERT_TRUE(outcome.opened);
          if (!outcome.added || !outcome.deleted) {
            EXPECT_EQ(ZFILE_ERROR_NOT_ENOUGH_MEMORY, outcome.stepError) << "added " << outcome.added;
          }
          const Disk disk = DiskState();
          EXPECT_TRUE(disk.opened);
          EXPECT_TRUE(disk.others) << "a file the change did not touch was lost";
          if (outcome.closed) {
            // Written back: what the steps that succeeded made, nothing of
            // the one that failed.
            EXPECT_EQ(outcome.added, disk.added);
            EXPECT_EQ(!outcome.added, disk.noAdded);
            EXPECT_EQ(outcome.deleted, disk.gone);
            EXPECT_EQ(!outcome.deleted, disk.kept);
          } else {
            EXPECT_EQ(ZFILE_ERROR_NOT_ENOUGH_MEMORY, outcome.closeError);
            EXPECT_TRUE(disk.kept && disk.noAdded) << "a write-back that failed leaves the old archive";
          }
          if (!run.fired) {
            EXPECT_TRUE(outcome.added && outcome.deleted && outcome.closed);
          }
        },
        20000);
    // The new file's records and buffers are explicit requests: they meet
    // the failures in every build.
    EXPECT_GT(faulted, 0u);
  }
}

// An archive opened writable while memory runs out, then changed and
// written back with memory enough: what it kept of its files (their
// records with the checksums and times of "(attributes)") must survive.
TEST_F(ArchiveMemoryFaults, AWritableOpenWithoutMemoryLosesNothingAtTheWriteBack) {
  // The records as the unfaulted open sees them.
  std::vector<ZFileBlockRecord> expected(recipe_.files.size());
  {
    HZArchive archive;
    ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 0, 0, &archive));
    for (size_t i = 0; i < recipe_.files.size(); ++i) {
      HZArchive found;
      ASSERT_TRUE(ZFileQueryBlockEntry(archive, recipe_.files[i].name.c_str(), nullptr, 0, &found, &expected[i]));
      ASSERT_NE(0u, expected[i].crc32) << recipe_.files[i].name << ": the writer stores checksums";
    }
    ASSERT_TRUE(ZFileCloseArchive(archive));
  }
  for (const PlanKind& kind : kPlans) {
    SCOPED_TRACE(kind.what);
    Outcome outcome;
    TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          PutBack();
          HZArchive archive;
          outcome = Run(kind.plan(n), [&](Outcome* o) {
            o->opened = ZFileOpenArchive(path_.c_str(), 0, ZFILE_OPEN_WRITABLE, &archive);
            // The tables load at the first lookup.
            if (o->opened) (void)ZFileFileExists(archive, "plain.txt", 0, nullptr);
          });
          const bool fired = allocator_.Failures() > 0;
          if (outcome.opened) {
            outcome.allRead = ArchiveBuilder::WriteFile(archive, "added.bin", added_, ZFILE_FLAG_COMPRESS);
            outcome.closed = ZFileCloseArchive(archive);
          }
          return fired;
        },
        [&](const TestSupport::FaultRun&) {
          EXPECT_FALSE(outcome.threw);
          HZArchive archive;
          ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 0, ZFILE_OPEN_WRITABLE, &archive));
          for (size_t i = 0; i < recipe_.files.size(); ++i) {
            HZArchive found;
            ZFileBlockRecord record{};
            EXPECT_TRUE(ZFileQueryBlockEntry(archive, recipe_.files[i].name.c_str(), nullptr, 0, &found, &record));
            EXPECT_EQ(expected[i].crc32, record.crc32) << recipe_.files[i].name;
            EXPECT_EQ(expected[i].fileTime, record.fileTime) << recipe_.files[i].name;
          }
          EXPECT_TRUE(ZFileCloseArchive(archive));
        },
        20000);
  }
}

// The codecs on their own, every type of the writer each way, on a thread
// of their own per run: a thread's first codec call makes its scratch
// arena, the codecs' one allocation from the chain (the arena goes with the
// thread).
TEST_F(ArchiveMemoryFaults, TheCodecsFailCleanlyWhenMemoryRunsOut) {
  // Runs of bytes and of zeros: each type, the sparse one too, shrinks them.
  Bytes plain = Mixed(20000, 7);
  for (size_t i = 0; i < plain.size(); ++i) {
    if ((i / 256) % 4 == 1) plain[i] = 0;
  }
  // The others draw on the thread's arena, which new makes.
  const struct {
    uint8_t type;
    bool allocates;  // draws on the chain (the thread's arena)
  } types[] = {{kZCompZlib, true},   {kZCompBzip2, false},      {kZCompLzma, true},
               {kZCompSparse, false}, {kZCompSparseZlib, true}, {kZCompSparseBzip2, true}};
  for (const auto& entry : types) {
    const uint8_t type = entry.type;
    SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << int(type));
    const ZCompListEntry list[] = {MakeZCompListEntry(type, 0)};
    Bytes stored(plain.size() + 64);
    Bytes decoded(plain.size());
    struct Result {
      bool compressed = false, decompressed = false, same = false, threw = false;
      uint32_t storedLength = 0;
      uint32_t failures = 0;
      uint64_t liveBefore = 0, liveAfter = 0;
    };
    auto runOnThread = [&](const TestSupport::AllocationPlan& plan) {
      Result r;
      // Watched first here, so that the thread's start record, made here
      // and freed by the thread, is in the books on both sides.
      SetErrorChain(nullptr);
      allocator_.Arm({});
      r.liveBefore = allocator_.LiveBytes();
      TestSupport::TestThread worker([&] {
        allocator_.Arm(plan);
        try {
          r.storedLength = uint32_t(stored.size());
          uint8_t checksum = 0;
          r.compressed = System_ZComp::Compress(stored.data(), &r.storedLength, &checksum, plain.data(),
                                                uint32_t(plain.size()), 1, list);
          uint32_t decodedLength = uint32_t(decoded.size());
          r.decompressed = r.compressed && System_ZComp::Decompress(decoded.data(), &decodedLength, stored.data(),
                                                                    r.storedLength);
          r.same = r.decompressed && decodedLength == plain.size() &&
                   std::memcmp(decoded.data(), plain.data(), plain.size()) == 0;
        } catch (const std::bad_alloc&) {
          r.threw = true;
        }
        allocator_.Disarm();
        r.failures = allocator_.Failures();
        SetErrorChain(nullptr);
      });
      // Only after the join: arming sets the watched thread, and a re-arm
      // here while the worker runs would take the watch (and its plan) away
      // from it, whenever the worker got to its own Arm first.
      worker.Join();
      allocator_.Arm({});
      // The thread's own blocks (its arena, its error context) went with it.
      r.liveAfter = allocator_.LiveBytes();
      return r;
    };
    const Result warm = runOnThread({});
    ASSERT_TRUE(warm.same && !warm.threw);
    ASSERT_LT(warm.storedLength, plain.size()) << "the data must be compressed for the test to mean anything";
    for (const PlanKind& kind : kPlans) {
      SCOPED_TRACE(kind.what);
      Result outcome;
      const uint32_t faulted = TestSupport::ForEachFaultPoint(
          [&](uint32_t n) {
            outcome = runOnThread(kind.plan(n));
            return outcome.failures > 0;
          },
          [&](const TestSupport::FaultRun& run) {
            EXPECT_FALSE(outcome.threw);
            EXPECT_EQ(outcome.liveBefore, outcome.liveAfter) << "blocks leaked";
            if (outcome.decompressed) {
              EXPECT_TRUE(outcome.same) << "a decode that succeeded gave other bytes";
            }
            if (!run.fired) {
              EXPECT_TRUE(outcome.same);
            }
          },
          20000);
      // bzip2 (libbz2's own malloc) and the sparse stage alone never ask the
      // chain. The others' arena is made by new: without new in the chain
      // only what a codec asks past its arena meets the failures.
      if (kNewThroughChain) {
        EXPECT_EQ(entry.allocates, faulted > 0);
      } else if (!entry.allocates) {
        EXPECT_EQ(0u, faulted);
      }
    }
  }
}

}  // namespace
