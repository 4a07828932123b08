// What only the POSIX file layer does: path translation and roots, links in
// walks and tree deletions, moves across file systems, paths that do not fit,
// the creation modes under a umask, its own error codes, and failures of
// single system calls made through its call table.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include "FaultLayer.h"
#include "File_MacOSX.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;

namespace {

// The scratch folder of each test; the system-call table is put back after
// every test.
class PosixFile : public TestSupport::ScratchFolderTest {
 protected:
  PosixFile() : ScratchFolderTest("FilePosixTest") {}
  void TearDown() override {
    System_File::ResetPosixCalls();
    if (!outside_.empty()) {
      EXPECT_TRUE(RemoveDirectoryTree(outside_.c_str()));
    }
    ScratchFolderTest::TearDown();
  }

  static void Write(const std::string& path, const std::string& text) {
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kOpenWrite | kOpenCreateAlways, &handle)) << path;
    EXPECT_TRUE(WriteCount(handle, text.data(), uint32_t(text.size())));
    EXPECT_TRUE(Close(handle));
  }
  static std::string ReadBack(const std::string& path) {
    FileHandle* handle = nullptr;
    if (!Open(path.c_str(), kOpenRead | kOpenExisting, &handle)) return "<missing>";
    char buffer[256];
    uint32_t count = sizeof(buffer);
    std::string text = Read(handle, buffer, &count) ? std::string(buffer, count) : "<failed>";
    (void)Close(handle);
    return text;
  }

  std::string outside_;  // a second folder some tests need, removed too
};

struct Seen {
  std::set<std::string> names;     // every entry
  std::set<std::string> folders;   // entries reported as folders
  std::set<std::string> links;     // entries reported as links
};

bool Note(const WalkEntry* entry) {
  auto* seen = static_cast<Seen*>(entry->user);
  seen->names.insert(entry->name);
  if (entry->isFolder) seen->folders.insert(entry->name);
  if (entry->isLink) seen->links.insert(entry->name);
  return true;
}

}  // namespace

TEST_F(PosixFile, BackslashesAreSeparatorsAndDriveLettersAreRelative) {
  ASSERT_TRUE(CreateDirectory(Path("sub").c_str(), false));
  std::string engine = folder_ + "\\sub\\file.txt";
  Write(engine, "via backslashes");
  EXPECT_EQ("via backslashes", ReadBack(Path("sub/file.txt")));

  const struct {
    const char* path;
    int32_t root;
    bool absolute;
  } cases[] = {
      {"/Volumes/Data/x", 14, true}, {"/Volumes/Data", 13, true}, {"\\volumes\\Data\\x", 14, true},
      {"/usr/lib", 1, true},         {"\\x", 1, true},            {"C:\\x", 0, false},
      {"relative", 0, false},        {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.root, GetRootLength(c.path)) << c.path;
    EXPECT_EQ(c.absolute, IsAbsolutePath(c.path)) << c.path;
  }
}

TEST_F(PosixFile, MakeAbsolutePathResolvesDotSegments) {
  const struct {
    const char* path;
    const char* absolute;
  } cases[] = {
      {"/a/b/../c", "/a/c"},   {"/a/b/../../c", "/c"}, {"/a/../../b", "/b"},
      {"/a/./b/", "/a/b/"},    {"/a//b", "/a/b"},      {"/a/.", "/a/"},
      {"/..", "/"},            {"\\a\\b\\..", "/a/"},   {"/", "/"},
  };
  for (const auto& c : cases) {
    char out[kPathBufferSize];
    ASSERT_TRUE(MakeAbsolutePath(c.path, out, sizeof(out))) << c.path;
    EXPECT_STREQ(c.absolute, out) << c.path;
  }
}

TEST_F(PosixFile, WalksResolveLinksOrReportThemAndSkipDanglingOnes) {
  ASSERT_TRUE(CreateDirectory(Path("w/folder").c_str(), true));
  Write(Path("w/file"), "f");
  ASSERT_EQ(0, symlink(Path("w/folder").c_str(), Path("w/to-folder").c_str()));
  ASSERT_EQ(0, symlink(Path("w/file").c_str(), Path("w/to-file").c_str()));
  ASSERT_EQ(0, symlink(Path("w/none").c_str(), Path("w/dangling").c_str()));
  ASSERT_EQ(0, mkfifo(Path("w/pipe").c_str(), 0600));

  Seen followed;
  EXPECT_TRUE(ProcessDirFast(Path("w").c_str(), &followed, Note));
  EXPECT_EQ((std::set<std::string>{"folder", "file", "to-folder", "to-file"}), followed.names);
  EXPECT_EQ((std::set<std::string>{"folder", "to-folder"}), followed.folders);
  EXPECT_EQ((std::set<std::string>{"to-folder", "to-file"}), followed.links);

  Seen unresolved;
  EXPECT_TRUE(ProcessDirFast(Path("w").c_str(), &unresolved, Note, kWalkLinksUnresolved));
  EXPECT_EQ((std::set<std::string>{"folder", "file", "to-folder", "to-file", "dangling", "pipe"}),
            unresolved.names);
  EXPECT_EQ((std::set<std::string>{"folder"}), unresolved.folders);
}

TEST_F(PosixFile, TreeDeletionRemovesLinksButNeverWhatTheyPointAt) {
  outside_ = folder_ + "_outside";
  ASSERT_TRUE(CreateDirectory(outside_.c_str(), false));
  Write(outside_ + "/keep", "precious");
  ASSERT_TRUE(CreateDirectory(Path("tree/deep").c_str(), true));
  Write(Path("tree/deep/own"), "x");
  ASSERT_EQ(0, symlink(outside_.c_str(), Path("tree/deep/escape").c_str()));
  ASSERT_EQ(0, symlink((outside_ + "/keep").c_str(), Path("tree/file-link").c_str()));
  ASSERT_EQ(0, symlink("/nonexistent/target", Path("tree/dangling").c_str()));

  EXPECT_TRUE(RemoveDirectoryTree(Path("tree").c_str()));
  EXPECT_EQ(kPathMissing, GetPathKind(Path("tree").c_str()));
  EXPECT_EQ("precious", ReadBack(outside_ + "/keep"));
}

TEST_F(PosixFile, AMoveAcrossFileSystemsCopies) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(folder_.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm and the scratch folder are on one file system here";
  }
  std::string source = "/dev/shm/FilePosixTest_" + std::to_string(getpid());
  Write(source, "travelling");
  EXPECT_TRUE(Move(source.c_str(), Path("arrived").c_str()));
  EXPECT_EQ(kPathMissing, GetPathKind(source.c_str()));
  EXPECT_EQ("travelling", ReadBack(Path("arrived")));
  (void)Delete(source.c_str());
}

TEST_F(PosixFile, APathThatDoesNotFitFailsWithCode8AndIsNeverCut) {
  // 1,023 characters would fit; the cut form must not be touched either.
  std::string longName = folder_ + "/" + std::string(1100 - folder_.size(), 'n');
  std::string cut = longName.substr(0, 1023);
  const struct {
    const char* name;
    bool (*call)(const std::string&);
  } calls[] = {
      {"CreateDirectory", [](const std::string& p) { return CreateDirectory(p.c_str(), true); }},
      {"GetPathInfo", [](const std::string& p) { FileInfo i; return GetPathInfo(p.c_str(), &i); }},
      {"Move", [](const std::string& p) { return Move("/tmp", p.c_str()); }},
      {"ProcessDirFast", [](const std::string& p) { return ProcessDirFast(p.c_str(), nullptr, Note); }},
      {"SetWorkingDirectory", [](const std::string& p) { return SetWorkingDirectory(p.c_str()); }},
      {"GetFreeSpace", [](const std::string& p) { return GetFreeSpace(p.c_str()) != 0; }},
  };
  for (const auto& c : calls) {
    SetLastErrorCode(0);
    EXPECT_FALSE(c.call(longName)) << c.name;
    EXPECT_EQ(kErrorInvalid, GetLastErrorCode()) << c.name;
    EXPECT_EQ(kPathMissing, GetPathKind(cut.c_str())) << c.name;
  }
  char small[8];
  SetLastErrorCode(0);
  EXPECT_FALSE(MakeAbsolutePath("/a/long/path", small, sizeof(small)));
  EXPECT_EQ(kErrorInvalid, GetLastErrorCode());
  char program[PATH_MAX];
  EXPECT_TRUE(GetExecutablePath(program, sizeof(program)));
  EXPECT_NE(nullptr, strstr(program, "FilePosix_PosixTest"));
  EXPECT_FALSE(GetExecutablePath(small, sizeof(small)));
  EXPECT_STREQ("", small);
}

TEST_F(PosixFile, FoldersWithOpenPermissionsLeaveTheUmaskAlone) {
  mode_t umaskBefore = umask(022);
  EXPECT_TRUE(CreateDirectoryEx(Path("open/inner").c_str(), true, true));
  EXPECT_TRUE(CreateDirectoryEx(Path("plain").c_str(), false, false));
  mode_t umaskAfter = umask(umaskBefore);
  EXPECT_EQ(mode_t(022), umaskAfter);
  struct stat status;
  ASSERT_EQ(0, stat(Path("open/inner").c_str(), &status));
  EXPECT_EQ(mode_t(0777), status.st_mode & 0777);
  ASSERT_EQ(0, stat(Path("plain").c_str(), &status));
  EXPECT_EQ(mode_t(0755), status.st_mode & 0777);
}

TEST_F(PosixFile, OpenRefusesFoldersAndTemporaryFilesVanish) {
  FileHandle* handle = nullptr;
  SetErrorChain(nullptr);
  SetLastErrorCode(0);
  EXPECT_FALSE(Open(folder_.c_str(), kOpenRead | kOpenExisting, &handle));
  EXPECT_EQ(kErrorCopySource, GetLastErrorCode());
  ASSERT_NE(nullptr, GetErrorChain());
  EXPECT_NE(nullptr, strstr(GetErrorChain()->message, "File not found"));
  EXPECT_FALSE(Open(Path("x").c_str(), 0, &handle));  // no access asked
  EXPECT_EQ(kErrorInvalid, GetLastErrorCode());

  ASSERT_TRUE(Open(Path("scratch").c_str(), kOpenRead | kOpenWrite | kOpenTemporary, &handle));
  EXPECT_EQ(kPathMissing, GetPathKind(Path("scratch").c_str()));
  EXPECT_TRUE(WriteCount(handle, "still usable", 12));
  char back[12];
  EXPECT_TRUE(ReadAtExact(handle, back, 0, sizeof(back)));
  EXPECT_EQ(0, memcmp(back, "still usable", sizeof(back)));
  EXPECT_TRUE(Close(handle));
}

TEST_F(PosixFile, ErrorCodesOfTransfers) {
  Write(Path("data"), "abc");
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(Path("data").c_str(), kOpenRead | kOpenExisting, &handle));
  char buffer[8];
  uint32_t count = sizeof(buffer);
  SetErrorChain(nullptr);
  EXPECT_TRUE(ReadAt(handle, buffer, 100, &count));  // beyond the end: end of file here
  EXPECT_EQ(0u, count);
  EXPECT_EQ(kErrorEndOfFile, GetLastErrorCode());
  EXPECT_TRUE(ErrorChainHasCode(GetErrorChain(), kErrorEndOfFile));
  // Writing to a read-only descriptor: the system's error + 100.
  EXPECT_FALSE(WriteCount(handle, "x", 1));
  EXPECT_EQ(kErrorSystemBase + EBADF, GetLastErrorCode());
  EXPECT_TRUE(Close(handle));
}

TEST_F(PosixFile, LockOnOpenKeepsASecondWriterOut) {
  bool before = SetLockOnOpen(true);
  FileHandle* first = nullptr;
  FileHandle* second = nullptr;
  ASSERT_TRUE(Open(Path("lock").c_str(), kOpenRead | kOpenWrite | kOpenCreateAlways, &first));
  SetLastErrorCode(0);
  EXPECT_FALSE(Open(Path("lock").c_str(), kOpenRead | kOpenWrite | kOpenExisting, &second));
  EXPECT_EQ(kErrorOpen, GetLastErrorCode());
  // A writer that shares reading takes no lock.
  EXPECT_TRUE(Open(Path("lock").c_str(), kOpenWrite | kOpenShareRead | kOpenExisting, &second));
  EXPECT_TRUE(Close(second));
  EXPECT_TRUE(Close(first));
  SetLockOnOpen(before);
}

// The path names another file by the time the lock is taken: its holder
// deleted it and someone made a new one, which the lock would not guard.
int StatOfAnotherFile(const char* path, struct stat* status) {
  const int result = stat(path, status);
  status->st_ino += 1;
  return result;
}

TEST_F(PosixFile, LockOnAFileNoLongerAtItsPathIsRefused) {
  const std::string path = Path("held.lock");
  Write(path, "");
  FileLock lock;
  ASSERT_TRUE(TryLockExclusive(path.c_str(), &lock));
  ReleaseLock(&lock);
  System_File::PosixCalls().stat = StatOfAnotherFile;
  SetLastErrorCode(0);
  EXPECT_FALSE(TryLockExclusive(path.c_str(), &lock));
  EXPECT_EQ(GetLastErrorCode(), kErrorLockFile);
  EXPECT_EQ(lock.osHandle, kInvalidOsHandle);
}

TEST_F(PosixFile, ReadOnlyTogglesWriteBitsAndTimesPassTheYear2038) {
  std::string file = Path("modes");
  mode_t previous = umask(022);
  Write(file, "m");
  umask(previous);
  struct stat status;
  ASSERT_EQ(0, stat(file.c_str(), &status));
  ASSERT_EQ(mode_t(0644), status.st_mode & 0777);
  EXPECT_TRUE(SetAttributes(file.c_str(), kAttributeReadOnly));
  ASSERT_EQ(0, stat(file.c_str(), &status));
  EXPECT_EQ(mode_t(0444), status.st_mode & 0777);
  // Clearing read-only gives the owner write access back, not everyone.
  EXPECT_TRUE(ResetAttributes(file.c_str()));
  ASSERT_EQ(0, stat(file.c_str(), &status));
  EXPECT_EQ(mode_t(0644), status.st_mode & 0777);

  // 2100-01-01 00:00:00 UTC: beyond a 32-bit count of seconds.
  const Tessaril::Time::Timestamp stamp = int64_t(36525) * 86400 * 1000000000;
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), kOpenWrite | kOpenExisting, &handle));
  EXPECT_TRUE(SetModificationTime(handle, stamp));
  EXPECT_TRUE(Close(handle));
  FileInfo info{};
  ASSERT_TRUE(GetPathInfo(file.c_str(), &info));
  EXPECT_EQ(stamp, info.lastWriteTime);
}

// Files get 0666 and folders 0777, less the umask: data is never made
// executable. umask is process-wide: the test puts it back.
TEST_F(PosixFile, CreatedFilesAndFoldersTakeTheirModesLessTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    const std::string tag = std::to_string(mask);
    const std::string file = Path("file" + tag);
    const std::string copied = Path("copy" + tag);
    const std::string folder = Path("folder" + tag);
    const std::string nested = Path("tree" + tag + "/a/b");
    const mode_t previous = umask(mask);
    FileHandle* handle = nullptr;
    const bool opened = Open(file.c_str(), kOpenWrite | kOpenCreateAlways, &handle);
    const bool closed = opened && Close(handle);
    const bool copiedOk = Copy(file.c_str(), copied.c_str(), false);
    const std::string empty = Path("empty" + tag);
    const bool emptyMade = CreateEmptyFile(empty.c_str());
    const bool made = CreateDirectory(folder.c_str(), false);
    const bool madeTree = CreateDirectory(nested.c_str(), true);
    umask(previous);
    ASSERT_TRUE(opened && closed && copiedOk && emptyMade && made && madeTree);
    const struct {
      const std::string* path;
      mode_t mode;
    } expected[] = {
        {&file, mode_t(0666 & ~mask)},
        {&copied, mode_t(0666 & ~mask)},
        {&empty, mode_t(0666 & ~mask)},
        {&folder, mode_t(0777 & ~mask)},
        {&nested, mode_t(0777 & ~mask)},
    };
    for (const auto& e : expected) {
      struct stat status;
      ASSERT_EQ(0, stat(e.path->c_str(), &status)) << *e.path;
      EXPECT_EQ(e.mode, status.st_mode & 07777) << *e.path;
    }
  }
}

// ---- failures of single system calls ------------------------------------------------------------

ssize_t g_writtenBeforeFull = 0;  // bytes PwriteThenFull lets through before it fails

ssize_t PwriteThenFull(int fd, const void* buffer, size_t count, off_t offset) {
  if (g_writtenBeforeFull > 0) {
    ssize_t n = ::pwrite(fd, buffer, std::min(count, size_t(g_writtenBeforeFull)), offset);
    if (n > 0) g_writtenBeforeFull -= n;
    return n;
  }
  errno = ENOSPC;
  return -1;
}
ssize_t PreadIoError(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}
int FsyncIoError(int) {
  errno = EIO;
  return -1;
}
int FileControlRefused(int, int, intptr_t) {
  errno = ENOTSUP;
  return -1;
}
int FtruncateFull(int, off_t) {
  errno = ENOSPC;
  return -1;
}
int OpenDenied(const char*, int, mode_t) {
  errno = EACCES;
  return -1;
}
int RenameDenied(const char*, const char*) {
  errno = EACCES;
  return -1;
}
int MkdirDenied(const char*, mode_t) {
  errno = EACCES;
  return -1;
}
DIR* OpendirDenied(const char*) {
  errno = EACCES;
  return nullptr;
}

std::atomic<int> g_opens{0};
std::atomic<int> g_mknods{0};
int g_mknodError = 0;  // what RefusingMknod fails with
int CountedOpen(const char* path, int flags, mode_t mode) {
  ++g_opens;
  return ::open(path, flags, mode);
}
int CountedMknod(const char* path, mode_t mode, dev_t device) {
  ++g_mknods;
  return ::mknod(path, mode, device);
}
int RefusingMknod(const char*, mode_t, dev_t) {
  ++g_mknods;
  errno = g_mknodError;
  return -1;
}

// An empty file's creation makes a new name without opening it; whatever
// the system refuses (a name that stands, a file system or a system without
// the call) is the open's to make or empty.
TEST_F(PosixFile, AnEmptyFileIsMadeWithoutAnOpenOrByTheOpenWhereThatIsRefused) {
  using System_File::PosixCalls;
  const struct {
    const char* name;
    int (*mknod)(const char*, mode_t, dev_t);
    int error;
    bool exists;  // a file with bytes stands at the path
    int opens;
  } cases[] = {
      {"new name", CountedMknod, 0, false, 0},
      {"a file stands", CountedMknod, 0, true, 1},
      {"refused: not permitted", RefusingMknod, EPERM, false, 1},
      {"refused: no such call", RefusingMknod, ENOSYS, false, 1},
      {"refused: the disk is full", RefusingMknod, ENOSPC, false, 1},
      {"no call in the table", nullptr, 0, true, 1},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("empty" + std::to_string(index++));
    if (c.exists) Write(path, "stale bytes");
    PosixCalls().open = CountedOpen;
    PosixCalls().mknod = c.mknod;
    g_mknodError = c.error;
    g_opens = 0;
    g_mknods = 0;
    EXPECT_TRUE(CreateEmptyFile(path.c_str()));
    EXPECT_EQ(c.opens, g_opens.load());
    EXPECT_EQ(c.mknod ? 1 : 0, g_mknods.load());
    System_File::ResetPosixCalls();
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0, status.st_size);
  }
  // A layer on top sees the open: the system call is not made past it.
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  PosixCalls().mknod = CountedMknod;
  g_mknods = 0;
  EXPECT_TRUE(CreateEmptyFile(Path("layered").c_str()));
  EXPECT_EQ(0, g_mknods.load());
  EXPECT_EQ(1u, layer.CallsOf(kSlotOpen));
}

// Each case breaks one entry of the table, runs one public call on an open
// file (or a path) and checks that the call fails with the layer's code and
// the system's error; the same call succeeds once the table is put back.
TEST_F(PosixFile, AFailingSystemCallIsReportedWithItsCodeAndError) {
  using System_File::PosixCalls;
  struct Case {
    const char* what;
    void (*breakIt)();
    bool (*call)(const std::string& folder, FileHandle* handle);
    int32_t code;
    int osError;
  };
  const Case cases[] = {
      {"pwrite: disk full", [] { PosixCalls().pwrite = PwriteThenFull; },
       [](const std::string&, FileHandle* h) { return WriteAtCount(h, "abcdef", 2, 6); },
       kErrorDiskFull, ENOSPC},
      {"pread: I/O error", [] { PosixCalls().pread = PreadIoError; },
       [](const std::string&, FileHandle* h) {
         char buffer[4];
         return ReadAtExact(h, buffer, 0, sizeof(buffer));
       },
       kErrorSystemBase + EIO, EIO},
      {"fsync: I/O error",
       [] {
         PosixCalls().fileControl = FileControlRefused;  // F_FULLFSYNC first, as on Darwin
         PosixCalls().fsync = FsyncIoError;
       },
       [](const std::string&, FileHandle* h) { return Flush(h); }, kErrorInvalid, EIO},
      {"ftruncate: disk full", [] { PosixCalls().ftruncate = FtruncateFull; },
       [](const std::string&, FileHandle* h) { return SetFileSize(h, 1 << 20); }, kErrorDiskFull, ENOSPC},
      {"open: denied", [] { PosixCalls().open = OpenDenied; },
       [](const std::string& f, FileHandle*) {
         FileHandle* other = nullptr;
         bool ok = Open((f + "/other").c_str(), kOpenWrite, &other);
         if (ok) (void)Close(other);
         return ok;
       },
       kErrorOpen, EACCES},
      {"rename: denied", [] { PosixCalls().rename = RenameDenied; },
       [](const std::string& f, FileHandle*) {
         bool ok = Move((f + "/data").c_str(), (f + "/moved").c_str());
         if (ok) ok = Move((f + "/moved").c_str(), (f + "/data").c_str());
         return ok;
       },
       kErrorInvalid, EACCES},
      {"mkdir: denied", [] { PosixCalls().mkdir = MkdirDenied; },
       [](const std::string& f, FileHandle*) {
         bool ok = CreateDirectory((f + "/made/inner").c_str(), true);
         return ok && RemoveDirectoryTree((f + "/made").c_str());
       },
       kErrorInvalid, EACCES},
      {"opendir: denied", [] { PosixCalls().opendir = OpendirDenied; },
       [](const std::string& f, FileHandle*) {
         Seen seen;
         return ProcessDirFast(f.c_str(), &seen, Note);
       },
       kErrorSystemBase + EACCES, EACCES},
  };
  Write(Path("data"), "0123456789");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(Path("data").c_str(), kOpenRead | kOpenWrite | kOpenExisting, &handle));
    g_writtenBeforeFull = 0;
    c.breakIt();
    SetLastErrorCode(0);
    SetLastOSError(0);
    EXPECT_FALSE(c.call(folder_, handle));
    EXPECT_EQ(c.code, GetLastErrorCode());
    EXPECT_EQ(uint32_t(c.osError), GetErrorContext()->osError);
    System_File::ResetPosixCalls();
    EXPECT_TRUE(c.call(folder_, handle)) << "with the table put back";
    EXPECT_TRUE(Close(handle));
  }
}

// A write the disk refuses part way keeps the count of the bytes that did
// reach the file, and those bytes are there.
TEST_F(PosixFile, AWriteCutShortByAFullDiskReportsWhatWasWritten) {
  Write(Path("data"), "..........");
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(Path("data").c_str(), kOpenRead | kOpenWrite | kOpenExisting, &handle));
  System_File::PosixCalls().pwrite = PwriteThenFull;
  g_writtenBeforeFull = 3;
  uint32_t count = 6;
  SetErrorChain(nullptr);
  EXPECT_FALSE(WriteAt(handle, "abcdef", 2, &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(kErrorDiskFull, GetLastErrorCode());
  ASSERT_NE(nullptr, GetErrorChain());
  EXPECT_NE(nullptr, strstr(GetErrorChain()->message, "Posix Write (28)"));
  System_File::ResetPosixCalls();
  EXPECT_TRUE(Close(handle));
  EXPECT_EQ("..abc.....", ReadBack(Path("data")));
}

// Filling writes the bytes of an empty file on the caller's thread; it is
// an offer that creates nothing, never overwrites a file that has bytes,
// and leaves the file alone when a layer above the system layer (here the
// fault layer of the tests) must see its calls.
TEST_F(PosixFile, FillingWritesOnlyEmptyFilesAndNeverPastALayer) {
  const std::string text = "the whole of the file";
  Write(Path("empty"), "");
  EXPECT_TRUE(FillEmptyFile(Path("empty").c_str(), text.data(), text.size()));
  EXPECT_EQ(text, ReadBack(Path("empty")));
  EXPECT_FALSE(FillEmptyFile(Path("empty").c_str(), "other", 5));  // no longer empty
  EXPECT_EQ(text, ReadBack(Path("empty")));

  struct stat status;
  EXPECT_FALSE(FillEmptyFile(Path("missing").c_str(), text.data(), text.size()));
  EXPECT_NE(0, stat(Path("missing").c_str(), &status));

  Write(Path("layered"), "");
  {
    TestSupport::FaultLayer layer;
    layer.PushOnDefault();
    EXPECT_FALSE(FillEmptyFile(Path("layered").c_str(), text.data(), text.size()));
  }
  EXPECT_EQ("", ReadBack(Path("layered")));

  Write(Path("short"), "");
  System_File::PosixCalls().pwrite = PwriteThenFull;  // a full disk after 3 bytes
  g_writtenBeforeFull = 3;
  EXPECT_FALSE(FillEmptyFile(Path("short").c_str(), text.data(), text.size()));
  System_File::ResetPosixCalls();
}

// A fill asked to flush syncs the file before it closes it, so nothing need
// open it again to make it durable; a sync that fails is a failed fill.
// (F_FULLFSYNC refused, as off Darwin: every sync is an fsync.)
std::atomic<int> g_syncs{0};
int CountedFsync(int fd) {
  ++g_syncs;
  return ::fsync(fd);
}

// A fill not asked to flush, where a flush of its volume will follow, only
// starts the file's write-back.
std::atomic<int> g_writeBacks{0};
int CountedWriteBack(int) {
  ++g_writeBacks;
  return 0;
}
int FakeSyncfs(int) { return 0; }

TEST_F(PosixFile, AFlushingFillSyncsBeforeItClosesOrFails) {
  const std::string text = "durable bytes";
  struct Case {
    const char* name;
    bool flush;
    bool syncFails;
    bool volumeFlush;  // the system can flush whole volumes
    bool filled;
    int syncs;
    int writeBacks;
  };
  for (const Case& test : {Case{"no flush asked", false, false, false, true, 0, 0},
                           Case{"no flush asked, volumes flushed later", false, false, true, true, 0, 1},
                           Case{"flushed", true, false, true, true, 1, 0},
                           Case{"sync fails", true, true, false, false, 0, 0}}) {
    SCOPED_TRACE(test.name);
    Write(Path("empty"), "");
    g_syncs = 0;
    g_writeBacks = 0;
    System_File::PosixCalls().fileControl = FileControlRefused;
    System_File::PosixCalls().fsync = test.syncFails ? FsyncIoError : CountedFsync;
    System_File::PosixCalls().syncfs = test.volumeFlush ? FakeSyncfs : nullptr;
    System_File::PosixCalls().startWriteBack = CountedWriteBack;
    EXPECT_EQ(test.filled, FillEmptyFile(Path("empty").c_str(), text.data(), text.size(), test.flush));
    System_File::ResetPosixCalls();
    EXPECT_EQ(test.syncs, g_syncs.load());
    EXPECT_EQ(test.writeBacks, g_writeBacks.load());
  }
}

// A flush of volumes syncs each file system of its folders once, through the
// folder's own descriptor; a failing sync or a folder that cannot be opened
// fails it with its code, and without the system's call it answers code 9.
std::atomic<int> g_volumeSyncs{0};
int CountedSyncfs(int fd) {
  ++g_volumeSyncs;
  struct stat status;
  EXPECT_EQ(0, fstat(fd, &status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  return 0;
}
int SyncfsIoError(int) {
  errno = EIO;
  return -1;
}
int SyncfsFull(int) {
  errno = ENOSPC;
  return -1;
}

TEST_F(PosixFile, AVolumeFlushSyncsEachFileSystemOnceOrFailsWithItsCode) {
  if (!System_File::PosixCalls().syncfs) GTEST_SKIP() << "no syncfs that reports errors here";
  ASSERT_TRUE(CreateDirectory(Path("a/b").c_str(), true));
  Write(Path("a/b/new"), "bytes");
  const std::string a = Path("a"), b = Path("a\\b\\"), missing = Path("missing");
  const char* sameVolume[] = {a.c_str(), b.c_str(), a.c_str()};
  const char* withMissing[] = {a.c_str(), missing.c_str()};
  struct Case {
    const char* name;
    int (*syncfs)(int);
    const char* const* folders;
    uint32_t count;
    bool ok;
    int32_t code;
    int syncs;
  } cases[] = {
      {"nothing to flush: the probe", CountedSyncfs, nullptr, 0, true, 0, 0},
      {"three folders of one file system", CountedSyncfs, sameVolume, 3, true, 0, 1},
      {"a folder that is not there", CountedSyncfs, withMissing, 2, false, kErrorOpen, 1},
      {"an I/O error", SyncfsIoError, sameVolume, 3, false, kErrorInvalid, 0},
      {"a full disk", SyncfsFull, sameVolume, 1, false, kErrorDiskFull, 0},
      {"no such call", nullptr, sameVolume, 3, false, kErrorUnsupported, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_volumeSyncs = 0;
    System_File::PosixCalls().syncfs = c.syncfs;
    SetLastErrorCode(0);
    EXPECT_EQ(c.ok, FlushVolumes(c.folders, c.count));
    if (!c.ok) {
      EXPECT_EQ(c.code, GetLastErrorCode());
    }
    EXPECT_EQ(c.syncs, g_volumeSyncs.load());
    EXPECT_EQ(c.syncfs != nullptr, CanFlushVolumes());  // the probe syncs nothing
    System_File::ResetPosixCalls();
  }
  // The real call.
  EXPECT_TRUE(FlushVolumes(sameVolume, 3));
  EXPECT_TRUE(CanFlushVolumes());
}
