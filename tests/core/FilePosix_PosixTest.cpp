// What only the POSIX file layer does: path translation and roots, links in
// walks and tree deletions, moves across file systems, paths that do not fit,
// the folder-creation modes without a umask change, and its own error codes.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;

namespace {

class PosixFile : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = "/tmp/FilePosixTest_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ASSERT_TRUE(CreateDirectory(root_.c_str(), true));
  }
  void TearDown() override {
    if (!outside_.empty()) {
      EXPECT_TRUE(RemoveDirectoryTree(outside_.c_str()));
    }
    EXPECT_TRUE(RemoveDirectoryTree(root_.c_str()));
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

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

  std::string root_;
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
  std::string engine = root_ + "\\sub\\file.txt";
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
  outside_ = root_ + "_outside";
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
  struct stat shm, tmp;
  if (stat("/dev/shm", &shm) != 0 || stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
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
  std::string longName = root_ + "/" + std::string(1100 - root_.size(), 'n');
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
  EXPECT_FALSE(Open(root_.c_str(), kOpenRead | kOpenExisting, &handle));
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

TEST_F(PosixFile, ReadOnlyTogglesWriteBitsAndTimesPassTheYear2038) {
  std::string file = Path("modes");
  mode_t previous = umask(022);
  Write(file, "m");
  umask(previous);
  struct stat status;
  ASSERT_EQ(0, stat(file.c_str(), &status));
  ASSERT_EQ(mode_t(0755), status.st_mode & 0777);
  EXPECT_TRUE(SetAttributes(file.c_str(), kAttributeReadOnly));
  ASSERT_EQ(0, stat(file.c_str(), &status));
  EXPECT_EQ(mode_t(0555), status.st_mode & 0777);
  // Clearing read-only gives the owner write access back, not everyone.
  EXPECT_TRUE(ResetAttributes(file.c_str()));
  ASSERT_EQ(0, stat(file.c_str(), &status));
  EXPECT_EQ(mode_t(0755), status.st_mode & 0777);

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
