// Write-back across processes: while a writer in another process is in the
// middle of its write-back (magic cleared, backup beside the archive), opens
// here leave its backup alone and fail as for an unfinished archive; once
// that writer has died, an open puts the backup back.
//
// The writer is a forked child that holds the archive changed and waits on
// a pipe; it reports the change made on another, so nothing waits on time.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"

namespace {

const char kOld[] = "the contents before";
const char kNew[] = "written by the other process";

// Child exit codes.
enum : int { kClosed = 0, kOpenFailed = 10, kWriteFailed = 11, kNoWord = 12, kCloseFailed = 13 };

bool WriteByte(int fd, char byte) {
  ssize_t n;
  do {
    n = write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

bool ReadByte(int fd, char* byte) {
  ssize_t n;
  do {
    n = read(fd, byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// A second process that opens the archive for writing and adds a file (so
// its backup is made and the magic cleared on disk), says so, and then waits
// for the word to close the archive, or to be killed.
class ChildWriter {
 public:
  ChildWriter() = default;
  ChildWriter(const ChildWriter&) = delete;
  ChildWriter& operator=(const ChildWriter&) = delete;
  ~ChildWriter() {
    if (pid_ > 0) (void)Kill();
    for (int fd : {ready_, go_})
      if (fd >= 0) close(fd);
  }

  // True once the child holds the archive changed.
  bool Start(const std::string& path) {
    int ready[2], go[2];
    if (pipe(ready) != 0) return false;
    if (pipe(go) != 0) {
      close(ready[0]);
      close(ready[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      HZArchive archive;
      if (!ZFileOpenArchive(path.c_str(), 0, ZFILE_OPEN_WRITABLE, &archive)) _exit(kOpenFailed);
      if (!ArchiveBuilder::WriteFile(archive, "b.txt", kNew, 0)) _exit(kWriteFailed);
      char word = 0;
      if (!WriteByte(ready[1], 'r') || !ReadByte(go[0], &word)) _exit(kNoWord);
      _exit(ZFileCloseArchive(archive) ? kClosed : kCloseFailed);
    }
    close(ready[1]);
    close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
    char word = 0;
    return pid_ > 0 && ReadByte(ready_, &word) && word == 'r';
  }

  // Lets the child close the archive; its exit code, -1 when it did not exit.
  int Close() {
    if (pid_ <= 0 || !WriteByte(go_, 'c')) return -1;
    return Reap();
  }

  // Kills the child where it waits; true once it is gone.
  bool Kill() {
    if (pid_ <= 0 || kill(pid_, SIGKILL) != 0) return false;
    (void)Reap();
    return true;
  }

 private:
  int Reap() {
    int status = 0;
    pid_t done;
    do {
      done = waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int ready_ = -1;  // the child says "changed" here
  int go_ = -1;     // the test says "close" here
};

class WriteBackProcesses : public TestSupport::ScratchFolderTest {
 protected:
  WriteBackProcesses() : ScratchFolderTest("WriteBackProcesses") {}

  void MakeArchive() {
    ArchiveBuilder::Recipe recipe;
    recipe.files.push_back(ArchiveBuilder::PlainFile("a.txt", kOld));
    ASSERT_TRUE(ArchiveBuilder::Write(path_, recipe));
  }

  // a.txt and b.txt as an open with these flags reads them ("<failed>" for
  // a missing file); "<no archive>" when it does not open.
  std::string Contents(uint32_t flags) {
    HZArchive archive;
    if (!ZFileOpenArchive(path_.c_str(), 0, flags, &archive)) return "<no archive>";
    const std::string contents =
        ArchiveBuilder::ReadFile(archive, "a.txt") + "|" + ArchiveBuilder::ReadFile(archive, "b.txt");
    EXPECT_TRUE(ZFileCloseArchive(archive));
    return contents;
  }

  bool HasBackup() const { return Tessaril::File::IsFile((path_ + ZFILE_BACKUP_SUFFIX).c_str()); }

  void SetUp() override {
    ScratchFolderTest::SetUp();
    path_ = Path("shared.kvx");
  }

  std::string path_;
};

TEST_F(WriteBackProcesses, ALiveWritersBackupIsLeftAloneAndItsCloseCompletes) {
  MakeArchive();
  ChildWriter writer;
  ASSERT_TRUE(writer.Start(path_));
  ASSERT_TRUE(HasBackup());
  const ArchiveBuilder::Bytes during = ArchiveBuilder::ReadBytes(path_);

  for (const uint32_t flags : {0u, static_cast<uint32_t>(ZFILE_OPEN_WRITABLE)}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(Contents(flags), "<no archive>");
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
    EXPECT_TRUE(HasBackup());
    EXPECT_EQ(ArchiveBuilder::ReadBytes(path_), during);  // nothing put back over the writer's work
  }

  EXPECT_EQ(writer.Close(), kClosed);
  EXPECT_FALSE(HasBackup());
  EXPECT_EQ(Contents(0), std::string(kOld) + "|" + kNew);
}

TEST_F(WriteBackProcesses, ADeadWritersBackupIsPutBack) {
  for (const uint32_t flags : {0u, static_cast<uint32_t>(ZFILE_OPEN_WRITABLE)}) {
    SCOPED_TRACE(flags);
    MakeArchive();
    ChildWriter writer;
    ASSERT_TRUE(writer.Start(path_));
    ASSERT_TRUE(writer.Kill());
    ASSERT_TRUE(HasBackup());
    EXPECT_EQ(Contents(flags), std::string(kOld) + "|<failed>");
    EXPECT_FALSE(HasBackup());
  }
}

}  // namespace
