// The POSIX layer's own copy: plain files go by fcopyfile (inside the kernel
// on Linux, Compat/CopyFile.h) while no layer above must see the chunks. The
// bytes, the refusals and the failures must be those of the chunked copy:
// sizes 0, 1, odd and beyond one chunk, overwrite and its refusal, a failed
// copy that keeps the old target, copies across file systems, the modes and
// times a copy gets, the choice between the two ways, and each way of the
// Linux stand-in on its own.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Compat/CopyFile.h"
#include "FaultLayer.h"
#include "GTest.h"
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;

namespace {

constexpr uint64_t kChunk = 10485760;  // the chunked copy's 10 MiB

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = uint8_t(state >> 16);
  }
  return bytes;
}

class FastCopy : public TestSupport::ScratchFolderTest {
 protected:
  FastCopy() : ScratchFolderTest("FileCopyFast") {}
  void TearDown() override {
    if (!outside_.empty()) (void)unlink(outside_.c_str());
    EXPECT_TRUE(RemoveFolder());
  }

  static void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += size_t(n);
    }
    ASSERT_EQ(0, close(fd));
  }
  static std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    close(fd);
    return bytes;
  }
  static std::vector<uint8_t> Text(const char* text) {
    return std::vector<uint8_t>(text, text + strlen(text));
  }
  std::set<std::string> Names() const {
    struct Collector {
      static bool Add(const WalkEntry* entry) {
        static_cast<std::set<std::string>*>(entry->user)->insert(entry->name);
        return true;
      }
    };
    std::set<std::string> names;
    EXPECT_TRUE(ProcessDirFast(folder_.c_str(), &names, Collector::Add));
    return names;
  }

  std::string outside_;  // a file on another file system some tests make
};

// A layer that only watches Copy calls go by: the copy's other calls do not
// pass it, so the system layer may copy its own way below it.
std::atomic<int> g_copiesSeen{0};

bool CountCopy(FileStack* stack, FileStackOp* op) {
  g_copiesSeen.fetch_add(1);
  return FileStack::DispatchBelow(stack, op);
}

const FileStackOps* WatcherKind() {
  static const FileStackOps kind = [] {
    FileStackOps table{};
    table.slots[kSlotCopy] = CountCopy;
    table.slots[kSlotGetFreeSpace] = PassDown;
    return table;
  }();
  return &kind;
}

}  // namespace

TEST_F(FastCopy, GivesIdenticalBytesForEmptyTinyOddAndMultiChunkFiles) {
  const size_t sizes[] = {0, 1, 2, 4095, 4097, 65537, 1000003, size_t(2 * kChunk + 4099)};
  ASSERT_FALSE(CopyNeedsChunks(GetSystemLayerOps()));
  uint32_t seed = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<uint8_t> bytes = Pattern(size, seed++);
    WriteBytes(Path("source"), bytes);
    ASSERT_TRUE(Copy(Path("source").c_str(), Path("fresh").c_str(), false));
    EXPECT_TRUE(bytes == ReadBytes(Path("fresh")));
    // Over an existing, longer target: nothing of it may survive.
    WriteBytes(Path("over"), Pattern(size + 5000, 999));
    ASSERT_TRUE(Copy(Path("source").c_str(), Path("over").c_str(), true));
    EXPECT_TRUE(bytes == ReadBytes(Path("over")));
    EXPECT_EQ((std::set<std::string>{"source", "fresh", "over"}), Names());
    ASSERT_TRUE(Delete(Path("fresh").c_str()));
  }
}

TEST_F(FastCopy, WithoutOverwriteAnExistingTargetFailsWithCode4AndStays) {
  WriteBytes(Path("source"), Pattern(100000, 3));
  WriteBytes(Path("target"), Text("keep me"));
  SetLastErrorCode(0);
  EXPECT_FALSE(Copy(Path("source").c_str(), Path("target").c_str(), false));
  EXPECT_EQ(kErrorOpen, GetLastErrorCode());
  EXPECT_TRUE(Text("keep me") == ReadBytes(Path("target")));
  EXPECT_EQ((std::set<std::string>{"source", "target"}), Names());
}

TEST_F(FastCopy, AMissingOrFolderSourceFailsWithCode2AndKeepsTheOldTarget) {
  WriteBytes(Path("target"), Text("old"));
  ASSERT_TRUE(CreateDirectory(Path("folder").c_str(), false));
  for (const char* source : {"missing", "folder"}) {
    SCOPED_TRACE(source);
    SetLastErrorCode(0);
    EXPECT_FALSE(Copy(Path(source).c_str(), Path("target").c_str(), true));
    EXPECT_EQ(kErrorCopySource, GetLastErrorCode());
    EXPECT_TRUE(Text("old") == ReadBytes(Path("target")));
    EXPECT_EQ((std::set<std::string>{"folder", "target"}), Names());
  }
}

TEST_F(FastCopy, AnUnreadableSourceFailsAndKeepsTheOldTarget) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteBytes(Path("source"), Pattern(5000, 4));
  WriteBytes(Path("target"), Text("old"));
  ASSERT_EQ(0, chmod(Path("source").c_str(), 0));
  SetLastErrorCode(0);
  EXPECT_FALSE(Copy(Path("source").c_str(), Path("target").c_str(), true));
  EXPECT_EQ(kErrorCopySource, GetLastErrorCode());
  EXPECT_TRUE(Text("old") == ReadBytes(Path("target")));
  EXPECT_EQ((std::set<std::string>{"source", "target"}), Names());
  ASSERT_EQ(0, chmod(Path("source").c_str(), 0644));
}

// The file-size limit makes the kernel refuse the bytes past it (EFBIG), as a
// full disk would: the data move itself fails after the temporary file exists.
TEST_F(FastCopy, AFailedDataMoveKeepsTheOldTargetAndLeavesNothingBehind) {
  const std::vector<uint8_t> bytes = Pattern(3u << 20, 5);
  WriteBytes(Path("source"), bytes);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &previous));
  struct rlimit limit {};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &limit));
  const rlimit saved = limit;
  for (bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "new target");
    if (overwrite) {
      WriteBytes(Path("target"), Text("old"));
    } else {
      (void)unlink(Path("target").c_str());
    }
    limit.rlim_cur = 1u << 20;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    SetLastErrorCode(0);
    bool copied = Copy(Path("source").c_str(), Path("target").c_str(), overwrite);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    EXPECT_FALSE(copied);
    EXPECT_EQ(kErrorSystemBase + EFBIG, GetLastErrorCode());
    if (overwrite) {
      EXPECT_TRUE(Text("old") == ReadBytes(Path("target")));
      EXPECT_EQ((std::set<std::string>{"source", "target"}), Names());
    } else {
      EXPECT_EQ((std::set<std::string>{"source"}), Names());
    }
  }
  ASSERT_EQ(0, sigaction(SIGXFSZ, &previous, nullptr));
  // The same limit on the chunked copy: the same code.
  limit.rlim_cur = 1u << 20;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &previous));
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  SetLastErrorCode(0);
  bool chunked = CopyChunked(Path("source").c_str(), Path("chunked").c_str(), false);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  ASSERT_EQ(0, sigaction(SIGXFSZ, &previous, nullptr));
  EXPECT_FALSE(chunked);
  EXPECT_EQ(kErrorSystemBase + EFBIG, GetLastErrorCode());
  EXPECT_EQ(kPathMissing, GetPathKind(Path("chunked").c_str()));
}

TEST_F(FastCopy, ACopyAcrossFileSystemsGivesIdenticalBytes) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(folder_.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm and the scratch folder are one file system here";
  }
  outside_ = "/dev/shm/FileCopyFast_" + std::to_string(getpid());
  const std::vector<uint8_t> bytes = Pattern(kChunk + 12345, 6);
  WriteBytes(outside_, bytes);
  ASSERT_TRUE(Copy(outside_.c_str(), Path("in").c_str(), false));
  EXPECT_TRUE(bytes == ReadBytes(Path("in")));
  ASSERT_EQ(0, unlink(outside_.c_str()));
  ASSERT_TRUE(Copy(Path("in").c_str(), outside_.c_str(), false));
  EXPECT_TRUE(bytes == ReadBytes(outside_));
}

TEST_F(FastCopy, TheCopyGetsTheModesAndTimesOfTheChunkedCopy) {
  WriteBytes(Path("source"), Pattern(7777, 7));
  ASSERT_EQ(0, chmod(Path("source").c_str(), 0640));
  // 2001-01-01: the copy must not take the source's time.
  const Tessaril::Time::Timestamp old = int64_t(366) * 86400 * 1000000000;
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(Path("source").c_str(), kOpenWrite | kOpenExisting, &handle));
  ASSERT_TRUE(SetModificationTime(handle, old));
  ASSERT_TRUE(Close(handle));

  mode_t before = umask(022);
  bool fast = Copy(Path("source").c_str(), Path("fast").c_str(), false);
  bool chunked = CopyChunked(Path("source").c_str(), Path("chunked").c_str(), false);
  umask(before);
  ASSERT_TRUE(fast);
  ASSERT_TRUE(chunked);
  struct stat fastStatus, chunkedStatus;
  ASSERT_EQ(0, stat(Path("fast").c_str(), &fastStatus));
  ASSERT_EQ(0, stat(Path("chunked").c_str(), &chunkedStatus));
  EXPECT_EQ(chunkedStatus.st_mode, fastStatus.st_mode);
  EXPECT_EQ(mode_t(0644), fastStatus.st_mode & 07777);
  FileInfo fastInfo{}, chunkedInfo{};
  ASSERT_TRUE(GetPathInfo(Path("fast").c_str(), &fastInfo));
  ASSERT_TRUE(GetPathInfo(Path("chunked").c_str(), &chunkedInfo));
  EXPECT_GT(fastInfo.lastWriteTime, old);
  EXPECT_GT(chunkedInfo.lastWriteTime, old);
  EXPECT_EQ(ReadBytes(Path("chunked")), ReadBytes(Path("fast")));
}

TEST_F(FastCopy, LayersThatHandleTheCopysCallsGetTheChunkedCopy) {
  const FileStackOps* system = GetSystemLayerOps();
  EXPECT_FALSE(CopyNeedsChunks(system));
  // Not the system layer of this stack: chunks through the stack.
  FileStackOps other{};
  EXPECT_TRUE(CopyNeedsChunks(&other));

  // A layer that only watches Copy go by leaves the system layer its own way.
  FileStack watcher(FileStackLayer::Create(WatcherKind()));
  FileStack::PushDefault(watcher.GetTop());
  EXPECT_FALSE(CopyNeedsChunks(system));
  const std::vector<uint8_t> bytes = Pattern(kChunk + 3, 8);
  WriteBytes(Path("source"), bytes);
  int seen = g_copiesSeen.load();
  EXPECT_TRUE(Copy(Path("source").c_str(), Path("watched").c_str(), false));
  EXPECT_EQ(seen + 1, g_copiesSeen.load());
  EXPECT_TRUE(bytes == ReadBytes(Path("watched")));

  // A read-only layer refuses writes: it must see them, and the copy fails.
  FileStackOps readOnlyKind;
  BuildReadOnlyLayerTable(&readOnlyKind);
  FileStack readOnly(FileStackLayer::Create(&readOnlyKind));
  FileStack::PushDefault(readOnly.GetTop());
  EXPECT_TRUE(CopyNeedsChunks(system));
  EXPECT_FALSE(Copy(Path("source").c_str(), Path("refused").c_str(), false));
  EXPECT_EQ(kPathMissing, GetPathKind(Path("refused").c_str()));
  EXPECT_TRUE(FileStack::PopDefault(readOnly.GetTop()));

  // The fault layer counts every chunk (three for 25 MiB), also above the watcher.
  {
    TestSupport::FaultLayer faults;
    faults.PushOnDefault();
    EXPECT_TRUE(CopyNeedsChunks(system));
    WriteBytes(Path("big"), Pattern(25u << 20, 9));
    faults.Reset();
    EXPECT_TRUE(Copy(Path("big").c_str(), Path("big-copy").c_str(), false));
    EXPECT_EQ(3u, faults.CallsOf(kSlotReadAt));
    EXPECT_EQ(3u, faults.CallsOf(kSlotWriteAt));
    EXPECT_TRUE(faults.PopFromDefault());
  }
  EXPECT_TRUE(FileStack::PopDefault(watcher.GetTop()));
  EXPECT_FALSE(CopyNeedsChunks(system));
}

// Each way of the stand-in on its own, from the descriptors' offsets on.
TEST_F(FastCopy, EachWayOfTheLinuxStandInCopiesFromTheCurrentOffsets) {
  const size_t sizes[] = {0, 1, 4097, size_t(3u << 20) + 5};
  const CompatCopyWay ways[] = {kCompatCopyKernel, kCompatCopySendfile, kCompatCopyReadWrite};
  uint32_t seed = 20;
  for (CompatCopyWay way : ways) {
    for (size_t size : sizes) {
      SCOPED_TRACE("way " + std::to_string(int(way)) + ", size " + std::to_string(size));
      const std::vector<uint8_t> bytes = Pattern(size, seed++);
      WriteBytes(Path("source"), bytes);
      int from = open(Path("source").c_str(), O_RDONLY | O_CLOEXEC);
      int to = open(Path("target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(from, 0);
      ASSERT_GE(to, 0);
      ASSERT_EQ(0, CompatCopyFileData(from, to, way)) << strerror(errno);
      EXPECT_EQ(off_t(size), lseek(from, 0, SEEK_CUR));
      EXPECT_EQ(off_t(size), lseek(to, 0, SEEK_CUR));
      EXPECT_EQ(0, close(to));
      EXPECT_TRUE(bytes == ReadBytes(Path("target")));

      // From the middle of the source, behind a head already in the target.
      if (size > 1) {
        to = open(Path("target").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(to, 0);
        ASSERT_EQ(3, write(to, "abc", 3));
        ASSERT_EQ(off_t(size / 2), lseek(from, off_t(size / 2), SEEK_SET));
        ASSERT_EQ(0, CompatCopyFileData(from, to, way)) << strerror(errno);
        EXPECT_EQ(0, close(to));
        std::vector<uint8_t> expected = Text("abc");
        expected.insert(expected.end(), bytes.begin() + ptrdiff_t(size / 2), bytes.end());
        EXPECT_TRUE(expected == ReadBytes(Path("target")));
      }
      EXPECT_EQ(0, close(from));
    }
  }
}

TEST_F(FastCopy, TheStandInTakesOnlyDataWithoutAState) {
  WriteBytes(Path("source"), Text("x"));
  int from = open(Path("source").c_str(), O_RDONLY | O_CLOEXEC);
  int to = open(Path("target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  errno = 0;
  EXPECT_EQ(-1, fcopyfile(from, to, nullptr, COPYFILE_DATA | 1));
  EXPECT_EQ(ENOTSUP, errno);
  EXPECT_EQ(0, fcopyfile(from, to, nullptr, COPYFILE_DATA));
  EXPECT_EQ(0, close(from));
  EXPECT_EQ(0, close(to));
  EXPECT_TRUE(Text("x") == ReadBytes(Path("target")));
}
