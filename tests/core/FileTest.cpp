// Behaviour of the file API that every system layer shares, written against
// the public calls only, so that the same cases run on the POSIX layer and on
// the Windows layer. Each test works in a fresh folder below the working
// folder. In a build whose system layer is not there yet the tests skip.
#include "Tessaril/Sys/Platform.h"

// The Windows header first: the file API's header removes its macros.
#if TESSARIL_OS_WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FaultLayer.h"
#include "GTest.h"
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "TestThread.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;

namespace {

using TestSupport::PermissionsIgnored;

// Tests build their paths with Path() from the base fixture, so every file they make lands in the
// test's own scratch folder. The two helpers go through the public calls as well, which means a
// broken Open, Read or Write shows up in nearly every test here.
class FileApi : public TestSupport::ScratchFolderTest {
 protected:
  FileApi() : ScratchFolderTest("FileTest") {}
  // The removal is itself an expectation: a test that leaves something undeletable behind fails on
  // its own account instead of disturbing the next one.
  void TearDown() override { EXPECT_TRUE(RemoveFolder()); }

  // Create-always empties a file that is already there, so the text becomes the whole content.
  // False means that the open, the write or the close failed.
  static bool WriteText(const std::string& path, const std::string& text) {
    FileHandle* handle = nullptr;
    if (!Open(path.c_str(), kOpenWrite | kOpenCreateAlways, &handle)) return false;
    bool ok = WriteCount(handle, text.data(), uint32_t(text.size()));
    // Close stands first in the condition so that it runs even when the write failed; the other
    // way round, a failed write would leave the handle open.
    return Close(handle) && ok;
  }

  // Reads to the end in pieces of up to 256 bytes. Any failed open gives the text "<missing>",
  // which lets a table of expectations tell an absent file from an empty one, whose answer is "".
  // A read that fails midway ends the loop like the end of the file does, and the text gathered so
  // far is returned.
  static std::string ReadText(const std::string& path) {
    FileHandle* handle = nullptr;
    if (!Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenExisting, &handle)) return "<missing>";
    std::string text;
    char buffer[256];
    for (;;) {
      uint32_t count = sizeof(buffer);
      if (!Read(handle, buffer, &count) || count == 0) break;
      text.append(buffer, count);
    }
    (void)Close(handle);
    return text;
  }

};

}  // namespace

// ---- opening ----------------------------------------------------------------------

namespace {

// One open of a path in a known state, and what the file must hold once the handle is closed
// again.
struct OpenCase {
  const char* name;
  bool exists;         // "hello" is there before the open
  uint32_t flags;
  bool opens;          // the open succeeds
  const char* after;   // content after the open and a write of "XY" (or untouched after a failure)
};

// The last column shows where the two bytes landed. Written at position 0 over "hello" they leave
// "XYllo"; after a truncation only "XY" remains; with append they follow the five old bytes as
// "helloXY". With neither a create nor an exists flag, the open makes a missing file and keeps the
// content of an existing one. Rows that fail must leave the path as it was, either "hello" or
// "<missing>".
const OpenCase kOpenCases[] = {
    {"create new, missing", false, kOpenWrite | kOpenCreateNew, true, "XY"},
    {"create new, existing", true, kOpenWrite | kOpenCreateNew, false, "hello"},
    {"create new wins over create always", true, kOpenWrite | kOpenCreateNew | kOpenCreateAlways,
     false, "hello"},
    {"must exist, missing", false, kOpenWrite | kOpenExisting, false, "<missing>"},
    {"must exist, existing", true, kOpenWrite | kOpenExisting, true, "XYllo"},
    {"create always, existing", true, kOpenWrite | kOpenCreateAlways, true, "XY"},
    {"truncate, existing", true, kOpenWrite | kOpenTruncate, true, "XY"},
    {"open always, missing", false, kOpenRead | kOpenWrite, true, "XY"},
    {"open always, existing", true, kOpenRead | kOpenWrite, true, "XYllo"},
    {"append, existing", true, kOpenWrite | kOpenAppend, true, "helloXY"},
};

}  // namespace

TEST_F(FileApi, OpenFlagsDecideCreationTruncationAndPosition) {
  int index = 0;
  for (const OpenCase& c : kOpenCases) {
    SCOPED_TRACE(c.name);
    // Each row gets a path of its own, open0, open1 and so on, so no row sees what an earlier one
    // left.
    std::string path = Path("open" + std::to_string(index++));
    if (c.exists) {
      ASSERT_TRUE(WriteText(path, "hello"));
    }
    // Cleared before the open, so that the code checked after a failure can't be a leftover from
    // the setup.
    SetLastErrorCode(0);
    FileHandle* handle = nullptr;
    bool opened = Open(path.c_str(), c.flags, &handle);
    // An assertion rather than an expectation: the branches below use the handle according to this
    // answer, so going on after a mismatch would check the wrong things.
    ASSERT_EQ(c.opens, opened);
    if (opened) {
      ASSERT_NE(nullptr, handle);
      EXPECT_TRUE(WriteCount(handle, "XY", 2));
      EXPECT_TRUE(Close(handle));
    } else {
      // A failed open must leave the caller's handle null.
      EXPECT_EQ(nullptr, handle);
      EXPECT_EQ(kErrorOpen, GetLastErrorCode());
    }
    EXPECT_EQ(c.after, ReadText(path));
  }
}

// An empty file's creation: what stands at the path decides, on the system
// layer's own road and through a layer above, which sees an open and a close.
TEST_F(FileApi, EmptyFileCreationMakesOrEmptiesAFileAndFailsWhereTheOpenFails) {
  // What the setup puts at the path. kNoParent makes nothing and uses a path below a name that
  // doesn't exist.
  enum Before { kNothing, kBytes, kFolder, kNoParent };
  const struct {
    const char* name;
    Before before;
    bool made;
    int32_t kind;  // at the path afterwards
  } cases[] = {
      {"new name", kNothing, true, kPathFile},
      {"a file with bytes is emptied", kBytes, true, kPathFile},
      {"a folder stays", kFolder, false, kPathDirectory},
      {"a missing parent", kNoParent, false, kPathMissing},
  };
  // The same four cases run twice, first without the fault layer in the default stack and then
  // with it on top. Both rounds must give the same results; only the second can count the
  // operations passing through.
  for (bool layered : {false, true}) {
    TestSupport::FaultLayer layer;
    if (layered) layer.PushOnDefault();
    int index = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (layered ? ", layered" : ""));
      // The round and the case both go into the name, giving empty00 to empty03 and then empty10
      // to empty13, so the second round starts on untouched paths.
      const std::string name = "empty" + std::to_string(layered) + std::to_string(index++);
      const std::string path = c.before == kNoParent ? Path(name + "/inner") : Path(name);
      if (c.before == kBytes) {
        ASSERT_TRUE(WriteText(path, "stale bytes"));
      }
      if (c.before == kFolder) {
        ASSERT_TRUE(CreateDirectory(path.c_str(), false));
      }
      // In the layered round the setup's own WriteText has already sent an open and a close
      // through the layer. The counts start afresh here so that the checks below see
      // CreateEmptyFile alone.
      layer.Reset();
      SetLastErrorCode(0);
      EXPECT_EQ(c.made, CreateEmptyFile(path.c_str()));
      // Taken at once, because the calls further down may set the thread's code again.
      const int32_t code = GetLastErrorCode();
      if (layered) {
        EXPECT_EQ(1u, layer.CallsOf(kSlotOpen));
        // A failed open yields no handle, so there is nothing to close and the count must stay 0.
        EXPECT_EQ(c.made ? 1u : 0u, layer.CallsOf(kSlotClose));
      }
      if (!c.made) {
        // The failure the open itself reports.
        FileHandle* handle = nullptr;
        SetLastErrorCode(0);
        // A plain open of the same path has to fail too, and its code must equal the one
        // CreateEmptyFile left. The code is compared with a live answer rather than a constant.
        EXPECT_FALSE(Open(path.c_str(), kOpenRead | kOpenWrite | kOpenShareRead | kOpenCreateAlways, &handle));
        EXPECT_NE(0, code);
        EXPECT_EQ(GetLastErrorCode(), code);
      }
      EXPECT_EQ(c.kind, GetPathKind(path.c_str()));
      if (c.kind == kPathFile) {
        EXPECT_EQ("", ReadText(path));
      }
    }
  }
  // A layer's failure is the creation's: its code, and nothing made.
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  TestSupport::FaultPlan plan;
  // Only opens are set to fail, so the code that surfaces must have come from the open inside
  // CreateEmptyFile.
  plan.slotMask = SlotBit(kSlotOpen);
  plan.code = kErrorDiskFull;
  EXPECT_TRUE(layer.FailsDuring(plan, [&] { EXPECT_FALSE(CreateEmptyFile(Path("faulted").c_str())); }));
  EXPECT_EQ(kErrorDiskFull, GetLastErrorCode());
  EXPECT_EQ(kPathMissing, GetPathKind(Path("faulted").c_str()));
}

TEST_F(FileApi, ReadsAtTheEndSucceedWithFewerBytes) {
  std::string path = Path("five");
  ASSERT_TRUE(WriteText(path, "hello"));
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenExisting, &handle));
  char buffer[16] = {};
  uint32_t count = sizeof(buffer);
  EXPECT_TRUE(Read(handle, buffer, &count));
  EXPECT_EQ(5u, count);
  // The count goes in as the buffer's room and comes back as the bytes read, so it has to be set
  // again before every call.
  count = sizeof(buffer);
  // The first read left the position at 5, the end of the file. Reading there is a success with a
  // count of 0, not a failure, and that is how ReadText finds its end.
  EXPECT_TRUE(Read(handle, buffer, &count));
  EXPECT_EQ(0u, count);

  // Exactly at the end: success, nothing read, the end-of-file code.
  SetLastErrorCode(0);
  count = 4;
  EXPECT_TRUE(ReadAt(handle, buffer, 5, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(kErrorEndOfFile, GetLastErrorCode());

  // Ten bytes asked for at offset 3 of a five-byte file: only two are there, "lo", and the short
  // read still succeeds.
  count = 10;
  EXPECT_TRUE(ReadAt(handle, buffer, 3, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(0, memcmp(buffer, "lo", 2));
  EXPECT_TRUE(ReadAtExact(handle, buffer, 0, 5));
  // The exact form turns a short read into a failure: five bytes from offset 0 are there, six are
  // not.
  EXPECT_FALSE(ReadAtExact(handle, buffer, 0, 6));
  EXPECT_TRUE(Close(handle));
}

// All threads share one handle. That works only if each call carries its own offset and doesn't
// depend on a file position that another thread could move in between.
TEST_F(FileApi, PositionedReadsAndWritesFromSeveralThreadsKeepTheirOffsets) {
  std::string path = Path("blocks");
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite | kOpenCreateAlways, &handle));
  constexpr int kThreads = 8;
  constexpr int kBlocksPerThread = 64;
  constexpr uint32_t kBlock = 512;
  // The workers only count what went wrong; the expectations are checked on the test's own thread
  // after each round.
  std::atomic<int> failures{0};
  // Blocks interleave: thread t owns blocks t, t + 8, t + 16, ...
  TestSupport::RunOnThreads(kThreads, [&](int t) {
    std::vector<uint8_t> block(kBlock);
    for (int i = 0; i < kBlocksPerThread; ++i) {
      int index = i * kThreads + t;
      // Block n starts at the byte value 7n and counts up, modulo 256: block 1 begins 7, 8, 9 and
      // block 2 begins 14, 15, 16. Data that landed in a neighbour's place therefore doesn't
      // match.
      for (uint32_t b = 0; b < kBlock; ++b) block[b] = uint8_t(index * 7 + b);
      if (!WriteAtCount(handle, block.data(), int64_t(index) * kBlock, kBlock)) failures++;
    }
  });
  EXPECT_EQ(0, failures.load());
  // 8 threads times 64 blocks times 512 bytes is 262144; the interleaved writes must leave neither
  // a missing tail nor extra bytes.
  EXPECT_EQ(uint64_t(kThreads) * kBlocksPerThread * kBlock, GetFileInfo(handle)->size);
  TestSupport::RunOnThreads(kThreads, [&](int t) {
    std::vector<uint8_t> block(kBlock);
    for (int i = 0; i < kBlocksPerThread; ++i) {
      // The shift by 3 makes thread t read the blocks written by thread (t + 3) % 8. For thread 7
      // in its last round, 63 * 8 + 7 + 3 is 514, which wraps to block 2. Over all threads each of
      // the 512 blocks is read once.
      int index = (i * kThreads + t + 3) % (kThreads * kBlocksPerThread);  // others' blocks too
      if (!ReadAtExact(handle, block.data(), int64_t(index) * kBlock, kBlock)) {
        failures++;
        continue;
      }
      for (uint32_t b = 0; b < kBlock; ++b) {
        if (block[b] != uint8_t(index * 7 + b)) {
          failures++;
          // One wrong byte settles the block, so a bad block counts as one failure and not as up
          // to 512.
          break;
        }
      }
    }
  });
  EXPECT_EQ(0, failures.load());
  EXPECT_TRUE(Close(handle));
}

TEST_F(FileApi, PositionAndSize) {
  std::string path = Path("sized");
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite | kOpenCreateAlways, &handle));
  std::vector<uint8_t> data(100, 0x5a);
  ASSERT_TRUE(WriteCount(handle, data.data(), 100));
  // Starts at a value no position can have, so a call that succeeds without storing anything is
  // noticed.
  int64_t position = -1;
  EXPECT_TRUE(GetPosition(handle, &position));
  EXPECT_EQ(100, position);
  EXPECT_TRUE(SetPosition(handle, kOriginStart, 10));
  EXPECT_TRUE(SetFileSize(handle, 50));
  EXPECT_TRUE(GetPosition(handle, &position));
  EXPECT_EQ(10, position);  // SetFileSize leaves the position alone
  FileInfo info{};
  EXPECT_TRUE(GetHandleInfo(handle, &info));
  EXPECT_EQ(50u, info.size);
  // Counted from the new end: 50 - 5 is 45. An answer of 95 would mean that the old size was still
  // in use.
  EXPECT_TRUE(SetPosition(handle, kOriginEnd, -5));
  EXPECT_TRUE(GetPosition(handle, &position));
  EXPECT_EQ(45, position);
  EXPECT_TRUE(SetPosition(handle, kOriginCurrent, 2));
  EXPECT_TRUE(GetPosition(handle, &position));
  EXPECT_EQ(47, position);
  EXPECT_TRUE(Flush(handle));
  EXPECT_TRUE(Close(handle));
}

// The file is first opened with flags that create it. Reopening with those same flags would be
// refused, because the file now exists, or would empty it; ReopenSame has to leave them out for
// the seven bytes to survive.
TEST_F(FileApi, ReopenSameKeepsTheData) {
  std::string path = Path("reopened");
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(),
                   kOpenRead | kOpenWrite | kOpenShareRead | kOpenCreateAlways | kOpenCreateNew,
                   &handle));
  ASSERT_TRUE(WriteCount(handle, "payload", 7));
  // The handle is passed by address because ReopenSame closes the old one and stores the new one
  // in its place.
  ASSERT_TRUE(ReopenSame(&handle));
  ASSERT_NE(nullptr, handle);
  // Zeroed and one byte longer than the payload, so the text is terminated for the string
  // comparison.
  char buffer[8] = {};
  EXPECT_TRUE(ReadAtExact(handle, buffer, 0, 7));
  EXPECT_STREQ("payload", buffer);
  EXPECT_EQ(7u, GetFileInfo(handle)->size);
  EXPECT_TRUE(Close(handle));
}

// ---- folders ----------------------------------------------------------------------

TEST_F(FileApi, FolderCreationMakesParentsAndStopsAtAFileInTheWay) {
  EXPECT_TRUE(CreateDirectory(Path("a/b/c").c_str(), true));
  EXPECT_TRUE(IsDirectory(Path("a/b/c").c_str()));
  EXPECT_TRUE(CreateDirectory(Path("a/b/c").c_str(), true));  // already there
  EXPECT_FALSE(CreateDirectory(Path("x/y").c_str(), false));   // parent missing
  // The failed call must not have made the parent on its way.
  EXPECT_FALSE(IsDirectory(Path("x").c_str()));

  ASSERT_TRUE(WriteText(Path("f"), "file"));
  // A file can't serve as a parent, even when missing parents may be made. The file itself has to
  // come through both failed calls unharmed.
  EXPECT_FALSE(CreateDirectory(Path("f/g/h").c_str(), true));
  EXPECT_FALSE(CreateDirectory(Path("f").c_str(), false));
  EXPECT_TRUE(IsExistingFile(Path("f").c_str()));

  EXPECT_TRUE(CreateParentDirectory(Path("p/q/file.txt").c_str()));
  EXPECT_TRUE(IsDirectory(Path("p/q").c_str()));
  EXPECT_FALSE(CreateParentDirectory(Path("f/file.txt").c_str()));
  // With no folder part in the path there is nothing to create, and that counts as success.
  EXPECT_TRUE(CreateParentDirectory("file-without-folder.txt"));
}

TEST_F(FileApi, KindsOfPaths) {
  ASSERT_TRUE(WriteText(Path("file"), "1"));
  ASSERT_TRUE(CreateDirectory(Path("folder").c_str(), false));
  const struct {
    std::string path;
    int32_t kind;
  } cases[] = {{Path("file"), kPathFile}, {Path("folder"), kPathDirectory}, {Path("none"), kPathMissing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.kind, GetPathKind(c.path.c_str()));
    EXPECT_EQ(c.kind == kPathFile, IsExistingFile(c.path.c_str()));
    EXPECT_EQ(c.kind == kPathFile, IsFile(c.path.c_str()));
    EXPECT_EQ(c.kind == kPathDirectory, IsDirectory(c.path.c_str()));
  }
  EXPECT_TRUE(IsAbsolutePath(folder_.c_str()));
  EXPECT_FALSE(IsAbsolutePath("relative/name"));
  EXPECT_GT(GetFreeSpace(Path("file").c_str()), 0u);
  // None of this path's parts exist, yet the call must still give an amount, so callers can ask
  // before they create the folder.
  EXPECT_GT(GetFreeSpace(Path("not/yet/there").c_str()), 0u);
}

TEST_F(FileApi, AttributesAndTimes) {
  std::string file = Path("stamped");
  ASSERT_TRUE(WriteText(file, "12345"));
  FileInfo info{};
  ASSERT_TRUE(GetPathInfo(file.c_str(), &info));
  EXPECT_EQ(kPathFile, info.kind);
  EXPECT_EQ(1, info.isFile);
  EXPECT_EQ(5u, info.size);
  EXPECT_NE(0u, info.attributes & kAttributeNormal);
  EXPECT_EQ(0u, info.attributes & kAttributeDirectory);

  ASSERT_TRUE(GetPathInfo(folder_.c_str(), &info));
  EXPECT_EQ(kPathDirectory, info.kind);
  EXPECT_NE(0u, info.attributes & kAttributeDirectory);
  EXPECT_FALSE(GetPathInfo(Path("missing").c_str(), &info));
  // The structure still held the folder's kind from the call before, so this shows that a failed
  // lookup overwrites the kind instead of leaving the old one.
  EXPECT_EQ(kPathMissing, info.kind);

  // 2015-06-01 00:00:00 UTC, whole seconds: every layer keeps it exactly.
  const Tessaril::Time::Timestamp stamp = int64_t(5630) * 86400 * 1000000000;
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), kOpenRead | kOpenWrite | kOpenExisting, &handle));
  EXPECT_TRUE(SetModificationTime(handle, stamp));
  EXPECT_EQ(stamp, GetFileInfo(handle)->lastWriteTime);
  EXPECT_TRUE(Close(handle));
  // Asked again by path after the close, since closing a handle opened for writing must not stamp
  // the file anew.
  ASSERT_TRUE(GetPathInfo(file.c_str(), &info));
  EXPECT_EQ(stamp, info.lastWriteTime);

  // The mode decides, for root as for any other user.
  EXPECT_FALSE(IsReadOnly(file.c_str()));
  EXPECT_TRUE(SetAttributes(file.c_str(), kAttributeReadOnly));
  EXPECT_TRUE(IsReadOnly(file.c_str()));
  EXPECT_TRUE(ResetAttributes(file.c_str()));
  EXPECT_FALSE(IsReadOnly(file.c_str()));
}

namespace {

// Handed to the walk as its user pointer and filled by Collect. The entries are kept in a set
// because the order in which a folder lists its names isn't fixed; the separate order list serves
// the test that does care whether folders come last.
struct Walked {
  std::set<std::pair<std::string, int>> entries;  // name, is-folder
  std::vector<int> order;                          // is-folder of each entry in callback order
  std::string folder;                              // folder text of the entries
  int stopAfter = -1;                              // stop once this many were seen
};

// Returning false ends the walk. With stopAfter at 1, the first entry brings the set to size 1,
// and 1 < 1 is false, so no second entry is seen; a negative stopAfter lets the walk run to its
// end.
bool Collect(const WalkEntry* entry) {
  auto* walked = static_cast<Walked*>(entry->user);
  walked->entries.insert({entry->name, entry->isFolder});
  walked->order.push_back(entry->isFolder);
  walked->folder = entry->folder;
  return walked->stopAfter < 0 || int(walked->entries.size()) < walked->stopAfter;
}

}  // namespace

TEST_F(FileApi, ProcessDirFastVisitsEachEntryOnce) {
  ASSERT_TRUE(CreateDirectory(Path("w/sub").c_str(), true));
  ASSERT_TRUE(WriteText(Path("w/a.txt"), "a"));
  ASSERT_TRUE(WriteText(Path("w/b.bin"), "b"));
  ASSERT_TRUE(WriteText(Path("w/sub/inner"), "i"));
  std::string folder = Path("w");

  Walked walked;
  EXPECT_TRUE(ProcessDirFast(folder.c_str(), &walked, Collect));
  // The file sub/inner is absent on purpose: the walk lists one level and doesn't go down into
  // folders.
  std::set<std::pair<std::string, int>> expected = {{"a.txt", 0}, {"b.bin", 0}, {"sub", 1}};
  EXPECT_EQ(expected, walked.entries);
  EXPECT_EQ(folder, walked.folder);

  Walked stopped;
  stopped.stopAfter = 1;
  // A walk cut short by its callback answers false, just as one over a missing folder does below;
  // only the entries seen tell the two apart.
  EXPECT_FALSE(ProcessDirFast(folder.c_str(), &stopped, Collect));
  EXPECT_EQ(1u, stopped.entries.size());

  Walked missing;
  EXPECT_FALSE(ProcessDirFast(Path("nowhere").c_str(), &missing, Collect));
  EXPECT_TRUE(missing.entries.empty());

  // Folders after every file.
  Walked foldersLast;
  ASSERT_TRUE(CreateDirectory(Path("w/sub2").c_str(), false));
  EXPECT_TRUE(ProcessDirFoldersLast(folder.c_str(), &foldersLast, Collect));
  // Only the grouping is checked, two files and then two folders, not the order of names within
  // each group.
  EXPECT_EQ((std::vector<int>{0, 0, 1, 1}), foldersLast.order);
}

TEST_F(FileApi, MoveRefusesAnExistingDestination) {
  ASSERT_TRUE(WriteText(Path("from"), "one"));
  ASSERT_TRUE(WriteText(Path("taken"), "two"));
  EXPECT_FALSE(Move(Path("from").c_str(), Path("taken").c_str()));
  // A refused move must leave both sides as they were, so the contents are compared and not just
  // the return value.
  EXPECT_EQ("one", ReadText(Path("from")));
  EXPECT_EQ("two", ReadText(Path("taken")));

  EXPECT_TRUE(Move(Path("from").c_str(), Path("to").c_str()));
  EXPECT_EQ(kPathMissing, GetPathKind(Path("from").c_str()));
  EXPECT_EQ("one", ReadText(Path("to")));

  ASSERT_TRUE(CreateDirectory(Path("dir/inner").c_str(), true));
  // A folder moves together with what is in it; the nested folder must turn up under the new name.
  EXPECT_TRUE(Move(Path("dir").c_str(), Path("moved").c_str()));
  EXPECT_TRUE(IsDirectory(Path("moved/inner").c_str()));
}

TEST_F(FileApi, DeletionOfFilesAndFolders) {
  ASSERT_TRUE(CreateDirectory(Path("tree/a/b").c_str(), true));
  ASSERT_TRUE(WriteText(Path("tree/a/b/leaf"), "x"));
  ASSERT_TRUE(WriteText(Path("tree/top"), "y"));
  EXPECT_FALSE(RemoveDirectory(Path("tree").c_str()));  // not empty
  EXPECT_FALSE(Delete(Path("missing").c_str()));
  EXPECT_FALSE(DeleteDirectoryContents(Path("tree/top").c_str(), false));  // a file
  EXPECT_TRUE(IsExistingFile(Path("tree/top").c_str()));
  if (!PermissionsIgnored()) {
    // Makes the tree harder to remove: the call below must get past a read-only file inside it.
    // The step is left out where the helper reports that permissions have no effect.
    ASSERT_TRUE(SetAttributes(Path("tree/top").c_str(), kAttributeReadOnly));
  }
  EXPECT_TRUE(RemoveDirectoryTree(Path("tree").c_str(), true));
  EXPECT_EQ(kPathMissing, GetPathKind(Path("tree").c_str()));
}

TEST_F(FileApi, CopyKeepsTargetsSafe) {
  ASSERT_TRUE(WriteText(Path("source"), "new content"));
  ASSERT_TRUE(WriteText(Path("target"), "old"));

  SetLastErrorCode(0);
  EXPECT_FALSE(Copy(Path("absent").c_str(), Path("made").c_str(), true));
  EXPECT_EQ(kErrorCopySource, GetLastErrorCode());
  // The missing source has to be noticed without leaving an empty target behind.
  EXPECT_EQ(kPathMissing, GetPathKind(Path("made").c_str()));

  // The last argument decides whether an existing target may be replaced. With false the copy
  // fails with the open's code and the old content stays.
  EXPECT_FALSE(Copy(Path("source").c_str(), Path("target").c_str(), false));
  EXPECT_EQ(kErrorOpen, GetLastErrorCode());
  EXPECT_EQ("old", ReadText(Path("target")));

  EXPECT_TRUE(Copy(Path("source").c_str(), Path("target").c_str(), true));
  EXPECT_EQ("new content", ReadText(Path("target")));
  EXPECT_TRUE(Copy(Path("source").c_str(), Path("fresh").c_str(), false));
  EXPECT_EQ("new content", ReadText(Path("fresh")));

  // With no bytes to transfer, the copy must still create its target.
  ASSERT_TRUE(WriteText(Path("empty"), ""));
  EXPECT_TRUE(Copy(Path("empty").c_str(), Path("empty-copy").c_str(), false));
  EXPECT_TRUE(IsExistingFile(Path("empty-copy").c_str()));

  // Nothing but the files named above is left: no temporary names.
  Walked walked;
  EXPECT_TRUE(ProcessDirFast(folder_.c_str(), &walked, Collect));
  // The five are source, target, fresh, empty and empty-copy; absent and made never came into
  // being.
  EXPECT_EQ(5u, walked.entries.size());
}

TEST_F(FileApi, WorkingFolderAndAbsolutePaths) {
  char working[kPathBufferSize];
  ASSERT_TRUE(GetWorkingDirectory(working, sizeof(working)));
  char absolute[kPathBufferSize];
  ASSERT_TRUE(MakeAbsolutePath("name.txt", absolute, sizeof(absolute)));
  std::string expected = std::string(working) + "/name.txt";
  // Only the expected text has its backslashes turned round, so MakeAbsolutePath itself must
  // answer with forward slashes on every platform.
  for (char& c : expected) {
    if (c == '\\') c = '/';
  }
  EXPECT_STREQ(expected.c_str(), absolute);
  char tiny[4];
  // A buffer that is too small makes the call fail; a shortened path is never passed off as a
  // success.
  EXPECT_FALSE(GetWorkingDirectory(tiny, sizeof(tiny)));
  EXPECT_FALSE(MakeAbsolutePath("name.txt", tiny, sizeof(tiny)));
  EXPECT_FALSE(MakeAbsolutePath("", absolute, sizeof(absolute)));

  ASSERT_TRUE(SetWorkingDirectory(folder_.c_str()));
  char now[kPathBufferSize];
  EXPECT_TRUE(GetWorkingDirectory(now, sizeof(now)));
  // The working folder belongs to the whole process. It goes back before the test ends, since
  // TearDown removes the scratch folder and later tests build theirs below the working folder.
  EXPECT_TRUE(SetWorkingDirectory(working));
  EXPECT_EQ(GetRootLength(now) > 0, true);
}

// The pattern must cover the whole name, letter case is ignored, and a backslash makes the next
// character literal: the pattern a\*c matches only a name with a real star in it. A backslash at
// the very end stands for itself. For "abcbc" against "a*bc" the star first tries to take nothing,
// which leaves "bc" over, and must then grow to take the first "bc".
TEST(FileWildcard, MatchTable) {
  const struct {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"Data.KVX", "*.kvx", true},  {"abc", "a?c", true},     {"a*c", "a\\*c", true},
      {"abc", "a\\*c", false},      {"ab", "a", false},       {"", "*", true},
      {"", "?", false},             {"abc", "*", true},       {"abc", "a*b*c", true},
      {"abcbc", "a*bc", true},      {"abd", "a*c", false},    {"a\\", "a\\", true},
      {"readme", "READ*", true},    {"x.tar.gz", "*.gz", true}, {"x.gz.tar", "*.gz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.match, MatchWildcard(c.name, c.pattern)) << c.name << " ~ " << c.pattern;
  }
  EXPECT_FALSE(MatchWildcard(nullptr, "*"));
}
