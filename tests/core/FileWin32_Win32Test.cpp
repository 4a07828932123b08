// The Windows file layer under Wine: what only this layer does. The open
// flags checked through behaviour (dispositions, access, sharing, append),
// end-of-file and full-disk results, positioned transfers from several
// threads in both positioned forms, roots and absolute forms, long paths,
// folder creation with the open access rights, walks, the information cache,
// Reopen, and the calls that Wine cannot carry out (sparse files, volume
// flags, valid data length, privileges), whose refusals and answers are
// injected through the layer's Win32 call table.
//
// The full-disk cases run on a 1 MiB tmpfs mapped as a drive letter by
// FileWin32DiskFull.sh (mounting needs root); they are skipped where that
// cannot be done.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "File/File_Win32.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"
#include "TestThread.h"

using namespace Tessaril::File;
using System_File::Win32Calls;

namespace {

// Written with forward slashes, while the layer reports and passes on backslashes, so expected
// names go through Backslashed first. It lies on C: so that drive-relative names such as
// "C:rel.txt" and the free-space retry at "C:\" concern the drive the test folders are on.
constexpr const char* kRoot = "C:/tessaril-filewin32";

// Turns a UTF-16 text into UTF-8, so that it can be compared with the std::string paths used here.
// A UTF-16 unit takes at most three bytes in UTF-8: the 1,023 units that UnixWorkingFolder can
// pass need 3,069 bytes and a terminator, which fits the buffer.
std::string Narrow(const WCHAR* text) {
  char out[4096];
  Tessaril::String::WideToUTF8(out, sizeof(out),
                               reinterpret_cast<const Tessaril::String::WideChar*>(text));
  return out;
}

// Builds the spelling the layer is expected to store in handles, put in messages and hand to
// Win32. The text is taken by value, so the caller's path keeps its own slashes: "C:/a/b" gives
// "C:\a\b".
std::string Backslashed(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// Gives "" when there is no error or no text, so that callers can build a std::string from the
// result without a null test. The pointer belongs to the error record: compare or copy it before
// the next call that may change the chain.
const char* HeadMessage() {
  const ErrorRecord* head = GetErrorChain();
  return head && head->message ? head->message : "";
}

// Replaces whatever the file held. A false result covers a failed open, write or close, and after
// a refused open the layer's error code is still there for the caller to check, as the long-path
// test does.
bool WriteText(const std::string& path, const std::string& text) {
  FileHandle* handle = nullptr;
  if (!Open(path.c_str(), kOpenWrite | kOpenCreateAlways, &handle)) return false;
  bool ok = WriteCount(handle, text.data(), uint32_t(text.size()));
  // Close stands first in the condition so that it runs even after a failed write; the other way
  // round, a failed write would leave the handle open and block later opens of the file.
  return Close(handle) && ok;
}

// Returns a marker text instead of failing, so that a mismatch in EXPECT_EQ shows which step went
// wrong. The open lets others read but not write, so a file still held open for writing gives
// "<missing>": close the writer first.
std::string ReadText(const std::string& path) {
  FileHandle* handle = nullptr;
  if (!Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenExisting, &handle)) return "<missing>";
  std::string text(size_t(GetFileInfo(handle)->size), '\0');
  // An empty file has nothing to transfer, and a read at offset 0 would already be at its end, so
  // the read is skipped and the result is "".
  bool ok = text.empty() || ReadAtExact(handle, &text[0], 0, uint32_t(text.size()));
  (void)Close(handle);
  return ok ? text : "<unreadable>";
}

// The -1 for a failed query matches OpenCase::sizeAfter, so one comparison checks both that a file
// exists and how long it is; an empty file gives 0.
int64_t SizeOf(const std::string& path) {
  FileInfo info{};
  return GetPathInfo(path.c_str(), &info) ? int64_t(info.size) : -1;
}

// The Unix path of the working folder when Wine reaches it through Z: (the
// build tree); "" elsewhere.
std::string UnixWorkingFolder() {
  WCHAR folder[1024];
  // GetCurrentDirectoryW returns 0 on failure, the length without terminator when the text fits,
  // and the size it needs when it does not. So only 1 to 1023 means that the buffer holds a
  // folder.
  const DWORD units = GetCurrentDirectoryW(1024, folder);
  std::string cwd = units > 0 && units < 1024 ? Narrow(folder) : "";
  // The length is tested first, which makes the two index reads valid for an empty text. A folder
  // such as "Z:\home\build" then loses its first two characters and becomes "/home/build".
  if (cwd.size() < 3 || (cwd[0] != 'Z' && cwd[0] != 'z') || cwd[1] != ':') return "";
  std::string unix = cwd.substr(2);
  for (char& c : unix) {
    if (c == '\\') c = '/';
  }
  return unix;
}

// Runs one record on the default stack (for slots and fields the public
// calls do not expose).
bool RunOnDefault(FileStackOp* op) { return FileStack::Dispatch(FileStack::BorrowDefault(), op); }

// A fresh folder per test under C: (drive-relative paths and the volume's
// flags are the drive's), removed afterwards; the working folder and the
// Win32 call table are put back.
class Win32FileTest : public TestSupport::ScratchFolderTest {
 protected:
  Win32FileTest() : ScratchFolderTest("FileWin32", kRoot) {}
  // The working folder is saved before anything else, because tests may move into their own
  // folder. If it cannot be read, the assertion ends SetUp and the test body does not run.
  void SetUp() override {
    ASSERT_TRUE(GetWorkingDirectory(savedDirectory_, sizeof(savedDirectory_)));
    ScratchFolderTest::SetUp();
  }
  // The order matters. The call table goes back first, so that the cleanup uses the real Win32
  // calls even if a test stopped with a refusing one installed. The process then leaves the test
  // folder, since Windows does not remove a folder that is a process's current one. EXPECT lets
  // the later steps run after a failure.
  void TearDown() override {
    System_File::ResetWin32Calls();
    EXPECT_TRUE(SetWorkingDirectory(savedDirectory_));
    EXPECT_TRUE(RemoveFolder());
  }
  std::string In(const std::string& name) const { return folder_ + "/" + name; }

  // GetWorkingDirectory refuses a folder that does not fit instead of cutting it, so TearDown
  // cannot be handed a shortened path.
  char savedDirectory_[1024] = {};
};

// ---- open flags ---------------------------------------------------------------------------------

struct OpenCase {
  uint32_t flags;
  bool exists;        // a 5-byte file is there before the open
  bool opens;         // the open succeeds
  int64_t sizeAfter;  // the file's size afterwards; -1: still missing
  const char* what;
};

// Together the rows fix the precedence: "create new" beats the other dispositions, then "create
// always" and truncate, then "must exist", and OPEN_ALWAYS applies when none is given. For a file
// that was there before, a size of 5 afterwards means its contents were kept and 0 that they were
// cut.
const OpenCase kOpenCases[] = {
    {kOpenRead, false, true, 0, "no disposition: opens or creates (OPEN_ALWAYS)"},
    {kOpenRead, true, true, 5, "no disposition keeps an existing file"},
    {kOpenRead | kOpenExisting, false, false, -1, "must exist (OPEN_EXISTING)"},
    {kOpenRead | kOpenExisting, true, true, 5, "must exist, exists"},
    {kOpenWrite | kOpenTruncate, true, true, 0, "truncate (CREATE_ALWAYS)"},
    {kOpenWrite | kOpenTruncate, false, true, 0, "truncate creates"},
    {kOpenWrite | kOpenCreateAlways, true, true, 0, "create always"},
    {kOpenWrite | kOpenCreateNew, false, true, 0, "must not exist (CREATE_NEW)"},
    {kOpenWrite | kOpenCreateNew, true, false, 5, "must not exist refuses an existing file"},
    {kOpenWrite | kOpenCreateNew | kOpenTruncate, true, false, 5, "CREATE_NEW wins over truncate"},
    {kOpenWrite | kOpenCreateNew | kOpenCreateAlways, false, true, 0,
     "CREATE_NEW wins over create always"},
    {kOpenWrite | kOpenCreateNew | kOpenExisting, false, true, 0,
     "CREATE_NEW wins over must exist"},
    {kOpenWrite | kOpenCreateAlways | kOpenExisting, false, true, 0,
     "CREATE_ALWAYS wins over must exist"},
    {kOpenWrite | kOpenTruncate | kOpenExisting, true, true, 0,
     "truncate with must exist still truncates"},
    {kOpenWrite, true, true, 5, "write alone keeps the file"},
};

// Each row starts by deleting the file and making it again if the row wants it, so rows do not
// depend on each other and may be reordered. The result of the delete is dropped because the file
// may well be missing.
TEST_F(Win32FileTest, OpenFlagsChooseTheDispositionTheTableGives) {
  const std::string path = In("open.bin");
  for (const OpenCase& c : kOpenCases) {
    SCOPED_TRACE(c.what);
    (void)Delete(path.c_str());
    if (c.exists) {
      ASSERT_TRUE(WriteText(path, "hello"));
    }
    // Clears what the delete may have left behind, so that kErrorOpen below can only come from
    // this open.
    SetLastErrorCode(0);
    FileHandle* handle = nullptr;
    EXPECT_EQ(Open(path.c_str(), c.flags, &handle), c.opens);
    // The branch follows the handle and not the expected result: an open that succeeds against the
    // table is still closed, and the next row does not meet a sharing violation caused by this
    // one.
    if (handle) {
      EXPECT_STREQ(handle->path, Backslashed(path).c_str());
      // The handle keeps the caller's flags as given, including combinations in which one
      // disposition overrules another.
      EXPECT_EQ(handle->openFlags, c.flags);
      EXPECT_TRUE(Close(handle));
    } else {
      EXPECT_EQ(GetLastErrorCode(), kErrorOpen);
    }
    // Measured after the close. A refused open must also leave the disk as it was: the "must
    // exist" row for a missing file stays at -1, and the refused "create new" rows keep their 5
    // bytes.
    EXPECT_EQ(SizeOf(path), c.sizeAfter);
  }
}

TEST_F(Win32FileTest, OpenFailureNamesTheSystemErrorAndThePath) {
  const std::string path = In("missing.bin");
  FileHandle* handle = nullptr;
  EXPECT_FALSE(Open(path.c_str(), kOpenRead | kOpenExisting, &handle));
  EXPECT_EQ(GetLastErrorCode(), kErrorOpen);
  EXPECT_EQ(GetErrorContext()->osError, uint32_t(ERROR_FILE_NOT_FOUND));
  // The number in brackets is the Win32 error, here 2 for ERROR_FILE_NOT_FOUND. Open messages put
  // the path in quotes; the read and write messages checked further down do not.
  EXPECT_EQ(std::string(HeadMessage()), "Win32 Open (2) - '" + Backslashed(path) + "'");
}

TEST_F(Win32FileTest, AccessAndSharingFlagsAreEnforced) {
  const std::string path = In("share.bin");
  ASSERT_TRUE(WriteText(path, "hello"));
  char buffer[8];

  // Access: a read handle cannot write, a write handle cannot read.
  FileHandle* reader = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenExisting, &reader));
  uint32_t count = 3;
  EXPECT_FALSE(Write(reader, "abc", &count));
  EXPECT_EQ(GetLastErrorCode(), kErrorWrite);
  EXPECT_TRUE(Close(reader));
  FileHandle* writer = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenWrite | kOpenExisting, &writer));
  count = 4;
  EXPECT_FALSE(Read(writer, buffer, &count));
  EXPECT_EQ(GetLastErrorCode(), kErrorRead);
  // 5 is ERROR_ACCESS_DENIED, since the handle was opened without the right to read. The 4 after
  // the path is the byte count that was asked for.
  EXPECT_EQ(std::string(HeadMessage()), "Win32 Read (5) - " + Backslashed(path) + " 4 0");
  EXPECT_TRUE(Close(writer));

  // Sharing: without 4 nobody else may read; with 4 but without 8 nobody may write.
  struct ShareCase {
    // Windows checks both directions: the second open's access against what the first shares, and
    // the first's access against what the second shares. In the third row the second wants to
    // write while the first shares reading only, so it is refused; in the last row both sides
    // allow what the other does.
    uint32_t first;
    uint32_t second;
    bool secondOpens;
  } cases[] = {
      {kOpenRead, kOpenRead | kOpenShareRead, false},
      {kOpenRead | kOpenShareRead, kOpenRead | kOpenShareRead, true},
      {kOpenRead | kOpenShareRead, kOpenWrite | kOpenShareRead, false},
      {kOpenRead | kOpenShareRead | kOpenShareWrite, kOpenWrite | kOpenShareRead | kOpenShareWrite,
       true},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
    FileHandle* first = nullptr;
    ASSERT_TRUE(Open(path.c_str(), c.first | kOpenExisting, &first));
    FileHandle* second = nullptr;
    EXPECT_EQ(Open(path.c_str(), c.second | kOpenExisting, &second), c.secondOpens);
    if (!c.secondOpens) {
      EXPECT_EQ(GetErrorContext()->osError, uint32_t(ERROR_SHARING_VIOLATION));
    }
    // In the refused rows the second handle is still null, so this also checks that Close accepts
    // a null handle and returns true.
    EXPECT_TRUE(Close(second));
    EXPECT_TRUE(Close(first));
  }
}

TEST_F(Win32FileTest, AppendStartsAtTheEndWhereAReadGivesNothing) {
  const std::string path = In("append.bin");
  ASSERT_TRUE(WriteText(path, "hello"));
  FileHandle* handle = nullptr;
  // No disposition is given, so the existing five bytes stay and the position starts at 5. A read
  // there succeeds with a count of 0, and the "!" written next lands behind "hello".
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite | kOpenAppend, &handle));
  int64_t position = -1;
  EXPECT_TRUE(GetPosition(handle, &position));
  EXPECT_EQ(position, 5);
  char buffer[4];
  uint32_t count = sizeof(buffer);
  EXPECT_TRUE(Read(handle, buffer, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(WriteCount(handle, "!", 1));
  EXPECT_TRUE(Close(handle));
  EXPECT_EQ(ReadText(path), "hello!");
}

// What reaches CreateFileW.
struct CreateCall {
  std::string name;
  DWORD access, share, disposition, attributes;
};
// A global, because the entries of the Win32 call table are plain functions that cannot carry a
// test's own data. Tests that use it clear it first. It has no lock, so RecordCreateFile suits
// tests that open files from one thread.
std::vector<CreateCall> g_creates;

// Notes the arguments and then makes the real call, so files behave as usual. The note is taken
// before the call, so opens that Windows refuses are recorded too; the long-path tests need that.
// The name is copied because the pointer is only lent for the call.
HANDLE WINAPI RecordCreateFile(LPCWSTR name, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD attributes,
                               HANDLE templateFile) {
  g_creates.push_back({Narrow(name), access, share, disposition, attributes});
  return ::CreateFileW(name, access, share, security, disposition, attributes, templateFile);
}

TEST_F(Win32FileTest, BufferingAndTemporaryFlagsReachCreateFile) {
  // Not observable under Wine: what CreateFileW is asked for.
  g_creates.clear();
  Win32Calls().createFile = RecordCreateFile;
  const std::string path = In("flags.bin");
  // Order matters here: the first row creates the file through OPEN_ALWAYS, and the last row's
  // OPEN_EXISTING needs it. One layer flag can become several Win32 ones: kOpenUnbuffered asks for
  // both write-through and no buffering. Without a share flag the share mode is 0.
  struct {
    uint32_t flags;
    DWORD access, share, disposition, attributes;
  } cases[] = {
      {kOpenRead | kOpenWrite | kOpenShareRead | kOpenShareWrite, GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL},
      {kOpenWrite | kOpenUnbuffered, GENERIC_WRITE, 0, OPEN_ALWAYS,
       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING},
      {kOpenRead | kOpenTemporary | kOpenExisting, GENERIC_READ, 0, OPEN_EXISTING,
       FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY},
  };
  for (const auto& c : cases) {
    g_creates.clear();
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), c.flags, &handle));
    EXPECT_TRUE(Close(handle));
    // The list is cleared for each row, so a size of 1 shows that one Open makes exactly one
    // CreateFileW call, with no trial open before it.
    ASSERT_EQ(g_creates.size(), 1u);
    EXPECT_EQ(g_creates[0].name, Backslashed(path));
    EXPECT_EQ(g_creates[0].access, c.access);
    EXPECT_EQ(g_creates[0].share, c.share);
    EXPECT_EQ(g_creates[0].disposition, c.disposition);
    EXPECT_EQ(g_creates[0].attributes, c.attributes);
  }
}

// ---- transfers ----------------------------------------------------------------------------------

TEST_F(Win32FileTest, PositionedReadsAtAndPastTheEnd) {
  const std::string path = In("eof.bin");
  ASSERT_TRUE(WriteText(path, "hello"));
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenExisting, &handle));
  char buffer[8] = {};

  SetLastErrorCode(0);
  // The count goes in as the bytes wanted and comes back as the bytes got, so it has to be set
  // again before each call. Here 4 bytes are wanted at offset 3 of a 5-byte file and 2 come back.
  uint32_t count = 4;
  EXPECT_TRUE(ReadAt(handle, buffer, 3, &count));  // a short read is no end-of-file
  EXPECT_EQ(std::string(buffer, count), "lo");
  EXPECT_EQ(GetLastErrorCode(), 0);

  count = 4;
  EXPECT_TRUE(ReadAt(handle, buffer, 5, &count));  // exactly at the end: true, code 7
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetLastErrorCode(), kErrorEndOfFile);
  EXPECT_EQ(std::string(HeadMessage()), "Win32 Read - End of File - " + Backslashed(path));

  // The three reads differ only in their offset against the size of 5: 3 lies before the end, 5 is
  // the end itself, and 9 is past it, where the layer reports failure with Win32 error 38,
  // ERROR_HANDLE_EOF.
  count = 4;
  EXPECT_FALSE(ReadAt(handle, buffer, 9, &count));  // beyond it: a failed read
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetLastErrorCode(), kErrorRead);
  EXPECT_EQ(GetErrorContext()->osError, uint32_t(ERROR_HANDLE_EOF));
  EXPECT_EQ(std::string(HeadMessage()), "Win32 Read (38) - " + Backslashed(path) + " 4 0");
  EXPECT_TRUE(Close(handle));
}

// Eight threads write interleaved blocks of one file through one handle,
// then read each other's blocks back, all at once.
void PositionedTransfersFromThreads(const std::string& path) {
  // Eight threads with 32 blocks each make 256 blocks of 1,000 bytes, so the file ends at 256,000
  // bytes. Neighbouring blocks belong to different threads, which makes a transfer at a wrong
  // position overwrite someone else's data.
  constexpr int kThreads = 8;
  constexpr int kBlocks = 32;
  constexpr uint32_t kBlock = 1000;  // not a sector multiple
  FileHandle* handle = nullptr;
  // A fatal assertion only leaves this helper, not the test that called it, so the NT 4 test still
  // puts its settings back when this open fails.
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite | kOpenTruncate, &handle));
  // The first byte of a block is its number times 31, cut to 8 bits. As 31 is odd, the 256 block
  // numbers give 256 different first bytes, so a block that landed in another's place is noticed.
  auto fill = [](int block, uint8_t* bytes) {
    for (uint32_t i = 0; i < kBlock; ++i) bytes[i] = uint8_t(block * 31 + i * 7);
  };
  std::atomic<int> failures{0};
  TestSupport::RunOnThreads(kThreads, [&](int thread) {
    uint8_t bytes[kBlock];
    for (int k = 0; k < kBlocks; ++k) {
      // Thread 2 in its second round (k = 1) takes block 1 * 8 + 2 = 10, which starts at byte
      // 10,000. No two threads share a block, so the writes need no lock here.
      const int block = k * kThreads + thread;
      fill(block, bytes);
      // Threads only count their failures; the main thread checks the sum once they are done. The
      // block number is widened before the multiplication so that the offset is computed in 64
      // bits.
      if (!WriteAtCount(handle, bytes, int64_t(block) * kBlock, kBlock)) failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GetFileInfo(handle)->size, uint64_t(kThreads) * kBlocks * kBlock);
  // Reading starts as a second phase because each thread needs blocks that others wrote. That
  // relies on RunOnThreads returning only when all its threads have finished, as do the locals
  // captured by reference.
  TestSupport::RunOnThreads(kThreads, [&](int thread) {
    uint8_t bytes[kBlock];
    uint8_t expected[kBlock];
    for (int k = 0; k < kBlocks; ++k) {
      // Shifts the owner by three, so no thread reads back its own blocks: thread 6 reads those of
      // thread (6 + 3) % 8 = 1.
      const int block = k * kThreads + (thread + 3) % kThreads;
      fill(block, expected);
      if (!ReadAtExact(handle, bytes, int64_t(block) * kBlock, kBlock) ||
          std::memcmp(bytes, expected, kBlock) != 0) {
        failures.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Close(handle));
}

// Nothing is injected here, so this runs the form the layer picks for the system as it reports
// itself. The NT 4 test below runs the same load through the other form.
TEST_F(Win32FileTest, PositionedTransfersFromSeveralThreadsOnOneHandle) {
  PositionedTransfersFromThreads(In("threads.bin"));
}

std::atomic<int> g_versionQueries{0};

// Stands in for GetVersionExA and fills in only the two version numbers, here 4.0. The counter is
// atomic because the first transfers come from eight threads at once, and any of them may be the
// one that asks.
BOOL WINAPI ReportWindowsNT4(LPOSVERSIONINFOA info) {
  g_versionQueries.fetch_add(1);
  info->dwMajorVersion = 4;
  info->dwMinorVersion = 0;
  return TRUE;
}

TEST_F(Win32FileTest, PositionedTransfersSeekUnderALockBeforeWindows2000) {
  // The form for systems before Windows 2000 is chosen by the version the
  // system reports, once: report NT 4 and choose again.
  Win32Calls().getVersionEx = ReportWindowsNT4;
  // The layer keeps its choice once made. Without dropping it, an earlier transfer in the same
  // process would have settled the form and the fake version would not be asked.
  System_File::ResetPositionedIoChoice();
  g_versionQueries = 0;
  PositionedTransfersFromThreads(In("seek.bin"));
  // 256 block writes and 256 block reads from eight threads lead to a single version query, so the
  // choice is made once even when threads race for it.
  EXPECT_EQ(g_versionQueries.load(), 1);
  System_File::ResetWin32Calls();
  // TearDown calls only ResetWin32Calls. Without this line the tests that follow would keep the
  // form chosen for NT 4. The real version call is put back first, so that the next choice asks
  // the real system.
  System_File::ResetPositionedIoChoice();
}

// ---- roots and absolute forms -------------------------------------------------------------------

TEST(Win32Paths, RootLengthsAndAbsolutePaths) {
  // For "\\server\share\dir" the root is 8 characters for the server, 6 for "\share" and the
  // separator after it, 15 in all. A server path that stops earlier still counts that separator,
  // so the root length can be one more than the text is long; do not use it as an index unchecked.
  const struct {
    const char* path;
    int32_t root;
    bool absolute;
  } cases[] = {
      {"C:", 2, false},
      {"C:\\", 3, false},
      {"C:\\x", 3, true},
      {"C:/x", 3, true},
      {"C:x", 2, false},  // drive-relative
      {"\\\\server\\share\\dir", 15, true},
      {"//server/share/dir", 15, true},
      {"\\\\server\\share", 15, true},  // fewer than four separators: length + 1
      {"\\\\server", 9, true},
      {"\\\\", 3, false},
      {"\\dir", 0, false},
      {"dir", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetRootLength(c.path), c.root) << c.path;
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  }
}

TEST_F(Win32FileTest, MakeAbsolutePathResolvesAgainstTheWorkingFolder) {
  ASSERT_TRUE(CreateDirectory(In("sub").c_str(), false));
  // Relative and drive-relative names both resolve against this folder because it is on C:. A
  // working folder on another drive would give "C:file.txt" a different answer from "file.txt".
  ASSERT_TRUE(SetWorkingDirectory(folder_.c_str()));
  char out[kPathBufferSize];
  // Results use forward slashes whatever the input used, and a trailing separator is kept. The
  // folder "other" is never made, so the ".." in "sub/../other\file.txt" is resolved without the
  // result having to exist.
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"file.txt", folder_ + "/file.txt"},   {"sub/../other\\file.txt", folder_ + "/other/file.txt"},
      {"C:file.txt", folder_ + "/file.txt"},  // drive-relative: the drive's current folder
      {"sub/", folder_ + "/sub/"},           {"sub\\", folder_ + "/sub/"},
      {"C:\\a\\.\\b", "C:/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(MakeAbsolutePath(c.path, out, sizeof(out))) << c.path;
    EXPECT_EQ(std::string(out), c.expected) << c.path;
  }

  // A result that does not fit is a failure, never a cut path.
  const std::string expected = folder_ + "/file.txt";
  // The size counts the terminator, so a buffer of exactly the text's length is one byte short.
  // The call then empties the buffer, and one byte more, tried below, is enough.
  EXPECT_FALSE(MakeAbsolutePath("file.txt", out, uint32_t(expected.size())));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(MakeAbsolutePath("file.txt", out, uint32_t(expected.size() + 1)));
  EXPECT_EQ(std::string(out), expected);
  EXPECT_FALSE(MakeAbsolutePath("", out, sizeof(out)));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);

  // Drive-relative opens land in that drive's current folder.
  ASSERT_TRUE(WriteText("C:rel.txt", "x"));
  // Read back through the full path, which shows where the drive-relative open really put the
  // file.
  EXPECT_EQ(ReadText(In("rel.txt")), "x");
}

TEST_F(Win32FileTest, WorkingFolderRoundTripsAndNeverComesBackCut) {
  ASSERT_TRUE(SetWorkingDirectory(folder_.c_str()));
  char out[kPathBufferSize];
  EXPECT_TRUE(GetWorkingDirectory(out, sizeof(out)));
  // The folder was set with forward slashes and comes back with backslashes, unlike the results of
  // MakeAbsolutePath.
  EXPECT_EQ(std::string(out), Backslashed(folder_));
  // Eight bytes cannot hold the folder. As with MakeAbsolutePath, the buffer is emptied, so a
  // caller that ignores the result does not go on with part of a path.
  EXPECT_FALSE(GetWorkingDirectory(out, 8));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(SetWorkingDirectory(In("missing").c_str()));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
}

TEST_F(Win32FileTest, ExecutablePathIsTheProgramOrAFailure) {
  char out[1024];
  ASSERT_TRUE(GetExecutablePath(out, sizeof(out)));
  // Only the program's name is looked for, because the folder depends on where the tests were
  // built.
  EXPECT_NE(std::string(out).find("FileWin32_Win32Test"), std::string::npos) << out;
  EXPECT_FALSE(GetExecutablePath(out, 6));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_STREQ(out, "");
}

// ---- long paths ---------------------------------------------------------------------------------

TEST_F(Win32FileTest, PathsBeyondTheLimitFailWithCode8AndTouchNothing) {
  g_creates.clear();
  Win32Calls().createFile = RecordCreateFile;
  // base + "/" + name: exactly the Open limit of 1,022 bytes, then one more.
  std::string name(System_File::kOpenPathLimit - folder_.size() - 1, 'n');
  std::string path = In(name);
  // Guards the arithmetic above: the checks that follow mean something only if the first path sits
  // exactly on the limit.
  ASSERT_EQ(path.size(), System_File::kOpenPathLimit);
  FileHandle* handle = nullptr;
  // The path as a whole is allowed, but its last name is far longer than the 255 characters a file
  // system accepts, so the refusal comes from Windows, with kErrorOpen. One byte more gives
  // kErrorInvalid and no further CreateFileW call.
  EXPECT_FALSE(Open(path.c_str(), kOpenWrite, &handle));  // reaches Win32 (and fails there)
  EXPECT_EQ(g_creates.size(), 1u);
  EXPECT_EQ(GetLastErrorCode(), kErrorOpen);
  path += "n";
  EXPECT_FALSE(Open(path.c_str(), kOpenWrite, &handle));  // refused before Win32
  EXPECT_EQ(g_creates.size(), 1u);
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);

  // The first level, 200 characters, would be a valid folder by itself. A recursive creation that
  // checked the length too late would leave it behind, and the walk below would count it.
  const std::string tooLong = In(std::string(200, 'd') + "/" + std::string(900, 'e'));
  EXPECT_FALSE(CreateDirectory(tooLong.c_str(), true));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_EQ(GetPathKind(tooLong.c_str()), kPathMissing);
  EXPECT_FALSE(WriteText(tooLong, "x"));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  int entries = 0;
  // The walker takes a plain function and a user pointer, so the lambda captures nothing and
  // reaches the counter through the entry's user field. Returning true keeps the walk going.
  EXPECT_TRUE(ProcessDirFast(folder_.c_str(), &entries, [](const WalkEntry* e) {
    ++*static_cast<int*>(e->user);
    return true;
  }));
  EXPECT_EQ(entries, 0);  // not even the first level was made
}

TEST_F(Win32FileTest, LongPathsWorkThroughTheLongPathForm) {
  g_creates.clear();
  Win32Calls().createFile = RecordCreateFile;
  // Three levels of 80 CJK characters (240 bytes each: Linux keeps names
  // of at most 255 bytes): over 700 bytes of UTF-8 and over the classic
  // limit in UTF-16 units.
  std::string level;
  // Each character is three bytes in UTF-8 but one UTF-16 unit, so a level is 240 bytes and 80
  // units. This keeps byte counts and unit counts apart: the three levels with their two
  // separators are 722 bytes but 242 units.
  for (int i = 0; i < 80; ++i) level += "\xE6\xBC\xA2";  // U+6F22
  const std::string folder = In(level + "/" + level + "/" + level);
  ASSERT_GT(folder.size(), 700u);
  ASSERT_TRUE(CreateDirectory(folder.c_str(), true));
  EXPECT_EQ(GetPathKind(folder.c_str()), kPathDirectory);
  const std::string file = folder + "/data.bin";
  ASSERT_TRUE(WriteText(file, "long"));
  EXPECT_EQ(ReadText(file), "long");
  EXPECT_EQ(SizeOf(file), 4);
  ASSERT_FALSE(g_creates.empty());
  // The first recorded call is the open made by WriteText; making the folders did not go through
  // CreateFileW. After the "\\?\" prefix Windows no longer turns forward slashes into backslashes,
  // so the layer must have done it already.
  EXPECT_EQ(g_creates[0].name, "\\\\?\\" + Backslashed(file));
  std::vector<std::string> names;
  // A folder of over 512 bytes is walked whole.
  EXPECT_TRUE(ProcessDirFast(In(level + "/" + level).c_str(), &names, [](const WalkEntry* e) {
    static_cast<std::vector<std::string>*>(e->user)->push_back(e->name);
    return true;
  }));
  EXPECT_EQ(names, std::vector<std::string>{level});
  EXPECT_TRUE(Delete(file.c_str()));
  EXPECT_EQ(GetPathKind(file.c_str()), kPathMissing);

  // Short paths go to Win32 as they are.
  g_creates.clear();
  ASSERT_TRUE(WriteText(In("short.bin"), "s"));
  ASSERT_EQ(g_creates.size(), 1u);
  EXPECT_EQ(g_creates[0].name, Backslashed(In("short.bin")));

  // A long server path takes the "\\?\UNC\" form (the server need not exist).
  g_creates.clear();
  // With 250 characters after the 15 of "//server/share/" the path is 265 long, past the classic
  // 260. The two leading slashes give way to the prefix, and the name can be checked although the
  // open fails, since it is recorded before the real call.
  const std::string share = "//server/share/" + std::string(250, 'u');
  EXPECT_FALSE(WriteText(share, "x"));
  ASSERT_EQ(g_creates.size(), 1u);
  EXPECT_EQ(g_creates[0].name, "\\\\?\\UNC\\server\\share\\" + std::string(250, 'u'));
}

// ---- folders ------------------------------------------------------------------------------------

TEST_F(Win32FileTest, RecursiveCreationMakesEachMissingLevelAndStopsAtAFile) {
  // Mixed separators and a trailing slash must not produce an empty level or a folder with a
  // backslash in its name.
  EXPECT_TRUE(CreateDirectory(In("a/b\\c/").c_str(), true));
  EXPECT_TRUE(IsDirectory(In("a/b/c").c_str()));
  // A folder that is already there counts as success in both modes, so callers need not test for
  // it first. A file of that name does not count, as the checks further down show.
  EXPECT_TRUE(CreateDirectory(In("a/b").c_str(), true));  // already there
  EXPECT_TRUE(CreateDirectory(In("a/b").c_str(), false));

  EXPECT_FALSE(CreateDirectory(In("x/y").c_str(), false));  // not recursive: no parents
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_EQ(GetPathKind(In("x").c_str()), kPathMissing);

  ASSERT_TRUE(WriteText(In("file"), "f"));
  EXPECT_FALSE(CreateDirectory(In("file/sub/deeper").c_str(), true));  // a file in the way
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_FALSE(CreateDirectory(In("file").c_str(), false));  // a file is no folder
  EXPECT_FALSE(CreateDirectory(In("file").c_str(), true));
  EXPECT_EQ(GetPathKind(In("file").c_str()), kPathFile);

  ASSERT_TRUE(SetWorkingDirectory(folder_.c_str()));
  EXPECT_TRUE(CreateDirectory("rel/one/two", true));  // relative: the first level too
  EXPECT_TRUE(IsDirectory(In("rel/one/two").c_str()));

  // This relies on no drive being mapped as Q:. The recursion has no existing level to start from
  // and must end in a failure.
  EXPECT_FALSE(CreateDirectory("Q:/nowhere/sub", true));  // a root that is not there
}

// What the folder creation asks of Win32.
struct SecurityRecord {
  std::vector<std::string> sddl;                // texts converted
  std::vector<DWORD> revisions;                 // their revisions
  std::vector<PSECURITY_DESCRIPTOR> converted;  // descriptors handed out
  std::vector<const void*> created;  // descriptor given to each CreateDirectoryW (null: none)
  std::vector<HLOCAL> freed;         // blocks freed
  bool refuse = false;               // the conversion fails
} g_security;

// The text is noted before the refusal, so a refused conversion is still seen. A refusal returns
// without making the real call: no descriptor exists then, and there is nothing to free. Only
// descriptors really handed out go into the list that is compared with the freed ones.
BOOL WINAPI RecordConvert(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor,
                          PULONG size) {
  g_security.sddl.push_back(Narrow(text));
  g_security.revisions.push_back(revision);
  if (g_security.refuse) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BOOL ok =
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, revision, descriptor, size);
  if (ok) g_security.converted.push_back(*descriptor);
  return ok;
}

// Keeps the descriptor's address only. The test compares addresses, and the memory may already be
// freed when it looks, so the pointers must not be followed. Null stands for a folder made with
// default security.
BOOL WINAPI RecordCreateDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
  g_security.created.push_back(security ? security->lpSecurityDescriptor : nullptr);
  if (security) {
    EXPECT_FALSE(security->bInheritHandle);
  }
  return ::CreateDirectoryW(name, security);
}

// Records the block and also frees it, because the descriptor was really allocated by the
// conversion call and would otherwise leak.
HLOCAL WINAPI RecordLocalFree(HLOCAL block) {
  g_security.freed.push_back(block);
  return ::LocalFree(block);
}

TEST_F(Win32FileTest, OpenPermissionFoldersGetTheAccessDescriptor) {
  // Wine accepts the descriptor but does not keep it: what can be seen is
  // the folder, and the descriptor handed to every CreateDirectoryW.
  g_security = SecurityRecord{};
  Win32Calls().convertSddl = RecordConvert;
  Win32Calls().createDirectory = RecordCreateDirectory;
  Win32Calls().localFree = RecordLocalFree;
  ASSERT_TRUE(CreateDirectoryEx(In("open/a/b").c_str(), true, true));
  EXPECT_TRUE(IsDirectory(In("open/a/b").c_str()));
  // One conversion serves the whole recursive call, although three folders are made.
  ASSERT_EQ(g_security.sddl.size(), 1u);
  // The text lists allow entries with full access for users, administrators and the creator. The
  // inheritance flags OI and CI pass them on to files and folders made inside later, so the exact
  // string matters.
  EXPECT_EQ(g_security.sddl[0], "D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)");
  EXPECT_EQ(g_security.revisions[0], DWORD(SDDL_REVISION_1));
  ASSERT_EQ(g_security.converted.size(), 1u);
  EXPECT_EQ(g_security.created,
            (std::vector<const void*>(3, g_security.converted[0])));  // open, a, b
  // The one descriptor is freed exactly once. Together with the count of three folders this shows
  // that it is shared by the levels and not converted again for each.
  EXPECT_EQ(g_security.freed, std::vector<HLOCAL>{g_security.converted[0]});

  g_security = SecurityRecord{};
  ASSERT_TRUE(CreateDirectoryEx(In("plain").c_str(), false, false));
  EXPECT_TRUE(g_security.sddl.empty());
  EXPECT_EQ(g_security.created, std::vector<const void*>{nullptr});

  g_security = SecurityRecord{};
  // When the descriptor cannot be made, the call must fail and not fall back to a folder with
  // default rights, so CreateDirectoryW is not reached at all.
  g_security.refuse = true;
  EXPECT_FALSE(CreateDirectoryEx(In("refused").c_str(), false, true));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_TRUE(g_security.created.empty());
  EXPECT_EQ(GetPathKind(In("refused").c_str()), kPathMissing);
}

struct WalkRecord {
  std::vector<std::string> names;    // entry names in walk order
  std::vector<std::string> folders;  // the folder text each entry carried
  // Both flags in one number: 0 is a plain file, 1 a folder, 2 a link, and 3 a link that leads to
  // a folder, as the link test expects.
  std::vector<int> kinds;            // isFolder + 2 * isLink
  int stopAfter = -1;                // stop the walk after this many entries
};

// The shared walk callback: it copies the entry's texts into the record, so that a test can look
// at them after the walk. The entry is stored before the limit is tested, so with stopAfter = 1
// the first entry is kept and the walk ends there; a negative limit lets it run through.
bool RecordEntry(const WalkEntry* entry) {
  auto* record = static_cast<WalkRecord*>(entry->user);
  record->names.push_back(entry->name);
  record->folders.push_back(entry->folder);
  record->kinds.push_back(entry->isFolder + 2 * entry->isLink);
  return record->stopAfter < 0 || int(record->names.size()) < record->stopAfter;
}

TEST_F(Win32FileTest, WalksSkipDotEntriesAndStopWhenAsked) {
  ASSERT_TRUE(CreateDirectory(In("walk").c_str(), false));
  ASSERT_TRUE(WriteText(In("walk/file.txt"), ""));
  ASSERT_TRUE(CreateDirectory(In("walk/sub").c_str(), false));
  // The same folder in three spellings. The walk must find the same entries and hand each one the
  // folder text exactly as the caller wrote it, with no separator added or changed.
  for (std::string folder : {In("walk"), In("walk/"), Backslashed(In("walk")) + "/"}) {
    WalkRecord record;
    EXPECT_TRUE(ProcessDirFast(folder.c_str(), &record, RecordEntry)) << folder;
    std::vector<std::string> sorted = record.names;
    // Sorted in a copy, because the walk order is up to the file system. The unsorted lists stay
    // as they were: names, kinds and folders belong together by index.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"file.txt", "sub"})) << folder;
    for (size_t i = 0; i < record.names.size(); ++i) {
      EXPECT_EQ(record.kinds[i], record.names[i] == "sub" ? 1 : 0);
      EXPECT_EQ(record.folders[i], folder);  // the text as passed
    }
  }
  WalkRecord stopped;
  stopped.stopAfter = 1;
  // A walk the callback stops returns false, just like one that cannot start. For the missing
  // folder below, the error code and the untouched record tell the difference.
  EXPECT_FALSE(ProcessDirFast(In("walk").c_str(), &stopped, RecordEntry));
  EXPECT_EQ(stopped.names.size(), 1u);

  WalkRecord missing;
  EXPECT_FALSE(ProcessDirFast(In("nothing").c_str(), &missing, RecordEntry));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_TRUE(missing.names.empty());
}

TEST(Win32Links, LinksAreMarkedAndATreeRemovalLeavesTheirTargets) {
  // Wine's CreateSymbolicLinkW makes nothing; a Unix symbolic link in the
  // build tree (reached through Z:) is a link to Wine.
  const std::string unix = UnixWorkingFolder();
  if (unix.empty()) GTEST_SKIP() << "the working folder is not on Wine's Z: drive";
  // The folder is needed in two spellings: with "Z:" for the layer, and as a Unix path for the
  // shell commands. Both must name the same place, or the link would not appear in the walked
  // tree.
  const std::string base = "Z:" + unix + "/FileWin32Links";
  const std::string clear = "rm -rf '" + unix + "/FileWin32Links'";
  // Removes what an interrupted earlier run may have left. This test has no fixture to do so, and
  // an old link would make the "ln" command below fail.
  ASSERT_EQ(std::system(clear.c_str()), 0);
  ASSERT_TRUE(CreateDirectory((base + "/outside").c_str(), true));
  ASSERT_TRUE(CreateDirectory((base + "/tree").c_str(), false));
  ASSERT_TRUE(WriteText(base + "/outside/keep.txt", "keep"));
  const std::string command =
      "ln -s '" + unix + "/FileWin32Links/outside' '" + unix + "/FileWin32Links/tree/link'";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot make a symbolic link: " << command;
  WalkRecord record;
  EXPECT_TRUE(ProcessDirFast((base + "/tree").c_str(), &record, RecordEntry));
  ASSERT_EQ(record.names, std::vector<std::string>{"link"});
  EXPECT_EQ(record.kinds[0], 3);  // a folder and a link
  // The removal never enters the link. (It cannot remove it either: Wine
  // resolves a Unix link when it deletes one, so only the target's
  // survival is checked.)
  (void)RemoveDirectoryTree((base + "/tree").c_str());
  // The file lies outside the removed tree and could be reached only through the link, so its
  // survival shows that the removal did not follow it.
  EXPECT_EQ(ReadText(base + "/outside/keep.txt"), "keep");
  EXPECT_EQ(std::system(clear.c_str()), 0);
}

TEST_F(Win32FileTest, RemovalDeletionAndMoves) {
  ASSERT_TRUE(WriteText(In("a.txt"), "a"));
  ASSERT_TRUE(WriteText(In("b.txt"), "b"));
  // A refused move must change neither file, so both contents are read again afterwards.
  EXPECT_FALSE(Move(In("a.txt").c_str(), In("b.txt").c_str()));  // never onto an existing file
  EXPECT_EQ(ReadText(In("a.txt")), "a");
  EXPECT_EQ(ReadText(In("b.txt")), "b");
  EXPECT_TRUE(Move(In("a.txt").c_str(), In("c.txt").c_str()));
  EXPECT_EQ(ReadText(In("c.txt")), "a");
  EXPECT_TRUE(Delete(In("c.txt").c_str()));
  EXPECT_FALSE(Delete(In("c.txt").c_str()));

  ASSERT_TRUE(CreateDirectory(In("full/inner").c_str(), true));
  ASSERT_TRUE(WriteText(In("full/inner/x.txt"), "x"));
  EXPECT_FALSE(RemoveDirectory(In("full").c_str()));  // not empty
  EXPECT_TRUE(IsDirectory(In("full").c_str()));
  // Built by hand because removal with the contents is asked through the record's recursive field.
  // The braces set every other field to zero.
  FileStackOp op{};
  op.operation = kSlotRemoveDirectory;
  // Kept in a named string because the record holds only a bare pointer: a temporary from In()
  // would be gone before the dispatch reads the path.
  const std::string full = In("full");
  op.path = full.c_str();
  op.recursive = 1;
  EXPECT_TRUE(RunOnDefault(&op));
  EXPECT_EQ(GetPathKind(full.c_str()), kPathMissing);

  // No flush of whole volumes here: each file keeps its own.
  FileStackOp reserved{};
  reserved.operation = kSlotFlushVolumes;
  EXPECT_FALSE(RunOnDefault(&reserved));
  EXPECT_EQ(GetLastErrorCode(), kErrorUnsupported);
  // The question and the slot must agree: the volume flush is refused as unsupported, so the layer
  // also says that it cannot do it.
  EXPECT_FALSE(CanFlushVolumes());
}

// ---- placeholders kept open for their fill -----------------------------------------------------

std::atomic<int> g_fillCreates{0};

HANDLE WINAPI CountFillCreates(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD attributes, HANDLE model) {
  g_fillCreates.fetch_add(1);
  return ::CreateFileW(name, access, share, security, disposition, attributes, model);
}

// The access, sharing and disposition under which an open takes over the kept handle. The test
// after this one uses other combinations, for which the kept handle must be given up instead.
constexpr uint32_t kFillFlags = kOpenRead | kOpenWrite | kOpenShareRead | kOpenExisting;

// The fill's open takes the placeholder's handle: one CreateFileW for both,
// and what it writes is the file's.
TEST_F(Win32FileTest, AFillOpensThePlaceholderWithTheHandleItWasMadeWith) {
  Win32Calls().createFile = CountFillCreates;
  const std::string path = In("fill.bin");
  g_fillCreates = 0;
  ASSERT_TRUE(CreateEmptyFileForFill(path.c_str()));
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kFillFlags, &handle));
  EXPECT_EQ(GetFileInfo(handle)->size, 0u);
  ASSERT_TRUE(WriteCount(handle, "filled", 6));
  ASSERT_TRUE(Flush(handle));
  ASSERT_TRUE(Close(handle));
  // Checked before ReadText, whose own open would raise the count. A value of 2 would mean that
  // the placeholder's handle was not reused.
  EXPECT_EQ(g_fillCreates.load(), 1);
  EXPECT_EQ(ReadText(path), "filled");
  // The handle went with the fill: the next open is a CreateFileW of its own.
  g_fillCreates = 0;
  ASSERT_TRUE(Open(path.c_str(), kFillFlags, &handle));
  ASSERT_TRUE(Close(handle));
  EXPECT_EQ(g_fillCreates.load(), 1);
  // A file filled by path takes its placeholder's handle too.
  const std::string byPath = In("byPath.bin");
  g_fillCreates = 0;
  ASSERT_TRUE(CreateEmptyFileForFill(byPath.c_str()));
  // Filling by path must find the kept handle as well, so making and filling together still cost
  // one CreateFileW.
  EXPECT_TRUE(FillEmptyFile(byPath.c_str(), "abc", 3, true));
  EXPECT_EQ(g_fillCreates.load(), 1);
  EXPECT_EQ(ReadText(byPath), "abc");
}

// Whatever else meets a placeholder whose handle is kept finds it free (Wine
// enforces the sharing): an open asking other rights or sharing, a delete, a
// move of the file or of its folder, a copy onto it, a folder's removal.
TEST_F(Win32FileTest, EveryOtherRouteFindsAKeptPlaceholderFree) {
  // The functions are plain pointers so that the routes fit in a table. Each receives both paths
  // and uses what it needs; a true result means that no step of the route was refused.
  struct Route {
    const char* what;
    bool (*run)(const std::string& file, const std::string& folder);
  };
  const Route routes[] = {
      {"an open that shares nothing",
       [](const std::string& file, const std::string&) {
         FileHandle* handle = nullptr;
         return Open(file.c_str(), kOpenRead | kOpenExisting, &handle) && Close(handle);
       }},
      {"an open that lets others write",
       [](const std::string& file, const std::string&) {
         FileHandle* handle = nullptr;
         return Open(file.c_str(), kOpenWrite | kOpenShareRead | kOpenShareWrite | kOpenExisting, &handle) &&
                Close(handle);
       }},
      {"a truncating open",
       [](const std::string& file, const std::string&) {
         FileHandle* handle = nullptr;
         return Open(file.c_str(), kOpenWrite | kOpenTruncate, &handle) && Close(handle);
       }},
      {"the placeholder made again", [](const std::string& file, const std::string&) {
         return CreateEmptyFile(file.c_str());
       }},
      {"a delete", [](const std::string& file, const std::string&) { return Delete(file.c_str()); }},
      {"a move of the file",
       [](const std::string& file, const std::string&) { return Move(file.c_str(), (file + ".moved").c_str()); }},
      {"a move of its folder",
       [](const std::string&, const std::string& folder) {
         return Move(folder.c_str(), (folder + ".moved").c_str());
       }},
      {"a copy onto it",
       [](const std::string& file, const std::string& folder) {
         // The ".." puts the source beside the held folder and not inside it, so the folder
         // contains nothing but its two placeholders.
         const std::string source = folder + "/../source.txt";
         return WriteText(source, "copied") && Copy(source.c_str(), file.c_str(), true);
       }},
      {"the folder's removal with what it holds",
       [](const std::string&, const std::string& folder) {
         FileStackOp op{};
         op.operation = kSlotRemoveDirectory;
         op.path = folder.c_str();
         op.recursive = 1;
         return RunOnDefault(&op);
       }},
  };
  int n = 0;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.what);
    // A new folder for each route, because the routes delete, move or fill what they are given.
    const std::string folder = In("held" + std::to_string(n++));
    const std::string file = folder + "/placeholder.bin";
    ASSERT_TRUE(CreateDirectory(folder.c_str(), false));
    ASSERT_TRUE(CreateEmptyFileForFill(file.c_str()));
    // A second placeholder, so that the routes acting on the folder meet two of them, and the file
    // the other routes work on is not the latest one made.
    ASSERT_TRUE(CreateEmptyFileForFill((folder + "/other.bin").c_str()));
    EXPECT_TRUE(route.run(file, folder));
  }
}

// ---- information --------------------------------------------------------------------------------

std::atomic<int> g_sizeReads{0};

// Counts the size queries that reach Windows and passes them on, so a test can tell a cached
// answer from a fresh one while the values stay real.
BOOL WINAPI CountSizeReads(HANDLE file, PLARGE_INTEGER size) {
  g_sizeReads.fetch_add(1);
  return ::GetFileSizeEx(file, size);
}

TEST_F(Win32FileTest, CachedInformationIsReadAgainOnlyWhenItMayHaveChanged) {
  const std::string path = In("info.bin");
  ASSERT_TRUE(WriteText(path, "hello"));
  Win32Calls().getFileSizeEx = CountSizeReads;

  // Without "others may write" the cache holds until the handle writes.
  FileHandle* own = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite | kOpenExisting, &own));
  // Reset after the open, so what the open itself may read is not counted. Two queries then cost
  // no size read, so the information was already held.
  g_sizeReads = 0;
  EXPECT_EQ(GetFileInfo(own)->size, 5u);
  EXPECT_EQ(GetFileInfo(own)->size, 5u);
  EXPECT_EQ(g_sizeReads.load(), 0);
  EXPECT_STREQ(GetFileInfo(own)->name, Backslashed(path).c_str());
  // Two bytes at offset 5 make the file 7 long. The write only marks the cache as out of date; the
  // size is read once, by the query that follows.
  ASSERT_TRUE(WriteAtCount(own, "!!", 5, 2));
  EXPECT_EQ(GetFileInfo(own)->size, 7u);
  EXPECT_EQ(g_sizeReads.load(), 1);
  ASSERT_TRUE(SetFileSize(own, 3));
  EXPECT_EQ(GetFileInfo(own)->size, 3u);
  EXPECT_TRUE(Close(own));

  // With it, every query reads the size again: another handle may grow the file.
  FileHandle* watcher = nullptr;
  // Both handles must share reading and writing, or the second open would be refused. Sharing
  // writing is also what makes this handle distrust its cache.
  ASSERT_TRUE(
      Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting, &watcher));
  FileHandle* writer = nullptr;
  ASSERT_TRUE(
      Open(path.c_str(), kOpenWrite | kOpenShareRead | kOpenShareWrite | kOpenExisting, &writer));
  EXPECT_EQ(GetFileInfo(watcher)->size, 3u);
  ASSERT_TRUE(WriteAtCount(writer, "0123456789", 0, 10));
  EXPECT_EQ(GetFileInfo(watcher)->size, 10u);
  g_sizeReads = 0;
  (void)GetFileInfo(watcher);
  (void)GetFileInfo(watcher);
  // Nothing was written between these two queries, yet each reads the size: the handle cannot know
  // what others did.
  EXPECT_EQ(g_sizeReads.load(), 2);
  EXPECT_TRUE(Close(writer));
  EXPECT_TRUE(Close(watcher));
}

TEST_F(Win32FileTest, PathInformationKindsAttributesAndTimes) {
  const std::string path = In("attr.bin");
  ASSERT_TRUE(WriteText(path, "12345678"));
  FileInfo info{};
  ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
  // A query by path leaves the name null; a query through a handle gives the handle's path
  // instead.
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.size, 8u);
  EXPECT_EQ(info.kind, kPathFile);
  EXPECT_EQ(info.isFile, 1);
  EXPECT_TRUE(info.attributes & kAttributeNormal);
  EXPECT_FALSE(info.attributes & kAttributeDirectory);

  ASSERT_TRUE(GetPathInfo(folder_.c_str(), &info));
  EXPECT_EQ(info.kind, kPathDirectory);
  EXPECT_EQ(info.isFile, 0);
  // Masking with both bits checks two things at once: the folder bit is set and the "normal" bit
  // is not.
  EXPECT_EQ(info.attributes & (kAttributeDirectory | kAttributeNormal), kAttributeDirectory);

  EXPECT_FALSE(GetPathInfo(In("missing").c_str(), &info));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_EQ(GetPathKind(In("missing").c_str()), kPathMissing);

  ASSERT_TRUE(SetAttributes(path.c_str(), kAttributeReadOnly));
  EXPECT_TRUE(IsReadOnly(path.c_str()));
  ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
  EXPECT_TRUE(info.attributes & kAttributeReadOnly);
  ASSERT_TRUE(ResetAttributes(path.c_str()));
  EXPECT_FALSE(IsReadOnly(path.c_str()));
  // False means both "not read-only" and "could not be asked", so the error code has to tell them
  // apart.
  EXPECT_FALSE(IsReadOnly(In("missing").c_str()));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);

  // A modification time goes to the file and comes back the same (FILETIME
  // keeps 100 ns).
  const Tessaril::Time::Timestamp when = 789012345678900LL * 1000;  // 2025
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenWrite | kOpenExisting, &handle));
  ASSERT_TRUE(SetModificationTime(handle, when));
  // Compared without tolerance: the value ends in five zeros, so it is a whole number of 100 ns
  // steps and loses nothing on the way. The open handle must report the new time too, not a cached
  // older one.
  EXPECT_EQ(GetFileInfo(handle)->lastWriteTime, when);
  EXPECT_TRUE(Close(handle));
  ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
  EXPECT_EQ(info.lastWriteTime, when);
}

BOOL WINAPI RefuseAttributes(LPCWSTR, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST_F(Win32FileTest, SetFileInfoKeepsThePartsThatSucceeded) {
  const std::string path = In("partial.bin");
  ASSERT_TRUE(WriteText(path, "x"));
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenWrite | kOpenExisting, &handle));
  Win32Calls().setFileAttributes = RefuseAttributes;
  const Tessaril::Time::Timestamp when = 700000000000000000LL;
  FileStackOp op{};
  op.operation = kSlotSetFileInfo;
  op.path = path.c_str();
  op.file = handle;
  // The pointer leads into the record itself, so the record must not be copied or moved between
  // this line and the dispatch.
  op.info = &op.inlineInfo;
  op.inlineInfo.lastWriteTime = when;
  op.inlineInfo.attributes = kAttributeReadOnly;
  op.infoMask = kSetInfoLastWriteTime | kSetInfoAttributes;
  EXPECT_FALSE(RunOnDefault(&op));
  // The mask goes in as the parts wanted and comes back as the parts not done. The time was set,
  // so its bit is gone and only the attributes remain.
  EXPECT_EQ(op.infoMask, uint32_t(kSetInfoAttributes));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_EQ(GetErrorContext()->osError, uint32_t(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Close(handle));
  System_File::ResetWin32Calls();
  FileInfo info{};
  ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
  EXPECT_EQ(info.lastWriteTime, when);
  EXPECT_FALSE(info.attributes & kAttributeReadOnly);
}

// ---- reopen -------------------------------------------------------------------------------------

HANDLE WINAPI RefuseCreateFile(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

TEST_F(Win32FileTest, ReopenKeepsDataAndPositionOrLeavesAClosedHandle) {
  const std::string path = In("reopen.bin");
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenWrite | kOpenTruncate | kOpenUnbuffered, &handle));
  ASSERT_TRUE(WriteCount(handle, "hello world", 11));
  // The truncating open is not repeated, and writing goes on where it stood.
  ASSERT_TRUE(Reopen(handle, kOpenRead));
  // The added kOpenRead joins the flags and kOpenUnbuffered is dropped. kOpenTruncate stays in the
  // record although it was not applied again, as the 11 bytes that are still there show.
  EXPECT_EQ(handle->openFlags, uint32_t(kOpenWrite | kOpenTruncate | kOpenRead));
  int64_t position = -1;
  EXPECT_TRUE(GetPosition(handle, &position));
  EXPECT_EQ(position, 11);
  ASSERT_TRUE(WriteCount(handle, "!", 1));
  char buffer[12];
  // The first open asked for writing only, so this read also shows that the reopened handle really
  // has the new access. The positioned read covers all 12 bytes, old and new.
  EXPECT_TRUE(ReadAtExact(handle, buffer, 0, 12));
  EXPECT_EQ(std::string(buffer, 12), "hello world!");

  // A reopen that fails leaves a handle that is closed, not a stale one.
  Win32Calls().createFile = RefuseCreateFile;
  EXPECT_FALSE(Reopen(handle, 0));
  EXPECT_EQ(GetLastErrorCode(), kErrorOpen);
  // The 5 is the ERROR_ACCESS_DENIED that RefuseCreateFile sets.
  EXPECT_EQ(std::string(HeadMessage()), "Win32 Close (5)");
  EXPECT_EQ(handle->osHandle, kInvalidOsHandle);
  uint32_t count = 4;
  EXPECT_FALSE(Read(handle, buffer, &count));
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  EXPECT_EQ(std::string(HeadMessage()), "Win32 Execute - " + Backslashed(path));
  // The handle object outlives the failed reopen and still has to be closed by its owner; Close
  // accepts it although the system handle is already gone.
  EXPECT_TRUE(Close(handle));
  System_File::ResetWin32Calls();
  EXPECT_EQ(ReadText(path), "hello world!");
}

// ---- free space, sparse files, volume flags -----------------------------------------------------

std::vector<std::string> g_freeSpaceAsked;

// Passes the question on and keeps the order of the paths asked, which shows the first try and the
// retry. Null is written as a text because the Win32 call allows a null path.
BOOL WINAPI RecordFreeSpace(LPCWSTR path, PULARGE_INTEGER available, PULARGE_INTEGER total,
                            PULARGE_INTEGER free) {
  g_freeSpaceAsked.push_back(path ? Narrow(path) : "<null>");
  return ::GetDiskFreeSpaceExW(path, available, total, free);
}

TEST_F(Win32FileTest, FreeSpaceOfAMissingFolderIsMeasuredAtItsRoot) {
  g_freeSpaceAsked.clear();
  Win32Calls().getDiskFreeSpaceEx = RecordFreeSpace;
  EXPECT_GT(GetFreeSpace(In("no/such/folder/file.bin").c_str()), 0u);
  // The file name is cut off first, and the folder is asked with its trailing backslash. That
  // folder does not exist, so the second question goes to the drive's root.
  EXPECT_EQ(g_freeSpaceAsked,
            (std::vector<std::string>{Backslashed(In("no/such/folder/")), "C:\\"}));
  g_freeSpaceAsked.clear();
  EXPECT_GT(GetFreeSpace(In("file.bin").c_str()), 0u);
  ASSERT_EQ(g_freeSpaceAsked.size(), 1u);  // the folder exists: no retry
  EXPECT_EQ(GetFreeSpace(""), 0u);
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  // Here neither the folder nor the root exists, so the retry fails as well. A result of 0 can
  // also mean a full volume, and the error code tells the two apart.
  EXPECT_EQ(GetFreeSpace("Q:/nowhere/file.bin"), 0u);
  EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
}

DWORD g_volumeFlags = 0;

// Fills in only the flags; the name, serial number and other outputs stay as the caller left them.
// The flags pointer is written without a test, so this fits callers that pass one.
BOOL WINAPI ReportVolumeFlags(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD flags, LPWSTR,
                              DWORD) {
  *flags = g_volumeFlags;
  return TRUE;
}

BOOL WINAPI RefuseVolume(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD) {
  SetLastError(ERROR_NOT_READY);
  return FALSE;
}

TEST_F(Win32FileTest, SparseSupportIsTheVolumeFlag) {
  // Wine's volumes report no sparse files; the flag is injected.
  FileStackOp op{};
  op.operation = kSlotVolumeSupportsSparse;
  op.path = "C:\\";
  // The dispatch result says whether the volume could be asked, not what it answered, so it is
  // true here while VolumeSupportsSparse is false.
  EXPECT_TRUE(RunOnDefault(&op));  // the question could be asked
  EXPECT_FALSE(VolumeSupportsSparse("C:\\"));
  Win32Calls().getVolumeInformation = ReportVolumeFlags;
  // A second flag is set on purpose. With only that one left the answer must turn to false, so the
  // layer has to test the sparse bit and not just for a value other than 0.
  g_volumeFlags = FILE_SUPPORTS_SPARSE_FILES | FILE_CASE_PRESERVED_NAMES;
  EXPECT_TRUE(VolumeSupportsSparse("C:\\"));
  g_volumeFlags = FILE_CASE_PRESERVED_NAMES;
  EXPECT_FALSE(VolumeSupportsSparse("C:\\"));
  Win32Calls().getVolumeInformation = RefuseVolume;
  EXPECT_FALSE(VolumeSupportsSparse("C:\\"));
  EXPECT_EQ(GetErrorContext()->osError, uint32_t(ERROR_NOT_READY));
}

struct IoControl {
  DWORD code;
  int64_t start, end;  // FSCTL_SET_ZERO_DATA's range
};
std::vector<IoControl> g_ioControls;

// Answers every control with success and does not call Windows, so the file on disk is unchanged
// and only the requests can be checked. The input is read as a range only when it is large enough
// for two 64-bit offsets.
BOOL WINAPI RecordIoControl(HANDLE, DWORD code, LPVOID in, DWORD inSize, LPVOID, DWORD,
                            LPDWORD returned, LPOVERLAPPED) {
  IoControl call{code, 0, 0};
  if (code == FSCTL_SET_ZERO_DATA && inSize >= 16) {
    const auto* range = static_cast<const LARGE_INTEGER*>(in);
    call.start = range[0].QuadPart;
    call.end = range[1].QuadPart;
  }
  g_ioControls.push_back(call);
  if (returned) *returned = 0;
  return TRUE;
}

// Takes the real information of the file and adds the sparse attribute, so that size and times
// stay true. A failure of the real call is passed on.
BOOL WINAPI ReportSparseFile(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  if (!::GetFileInformationByHandle(file, information)) return FALSE;
  information->dwFileAttributes |= FILE_ATTRIBUTE_SPARSE_FILE;
  return TRUE;
}

TEST_F(Win32FileTest, SparseCallsReachTheFileSystemControls) {
  const std::string path = In("sparse.bin");
  ASSERT_TRUE(WriteText(path, std::string(3000, 'z')));
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite | kOpenExisting, &handle));
  g_ioControls.clear();
  Win32Calls().deviceIoControl = RecordIoControl;

  // Wine's files never report the sparse attribute: without it there is nothing to zero.
  EXPECT_FALSE(ZeroRange(handle, 100, 200));
  EXPECT_TRUE(g_ioControls.empty());

  EXPECT_TRUE(MakeSparse(handle, false));
  ASSERT_EQ(g_ioControls.size(), 1u);
  EXPECT_EQ(g_ioControls[0].code, DWORD(FSCTL_SET_SPARSE));
  g_ioControls.clear();
  EXPECT_TRUE(MakeSparse(handle, true));
  // The second argument decides whether the contents go as well: false sends the sparse mark
  // alone, true follows it with a zero range from 0 to the file's size of 3000.
  ASSERT_EQ(g_ioControls.size(), 2u);
  EXPECT_EQ(g_ioControls[1].code, DWORD(FSCTL_SET_ZERO_DATA));
  EXPECT_EQ(g_ioControls[1].start, 0);
  EXPECT_EQ(g_ioControls[1].end, 3000);

  Win32Calls().getFileInformationByHandle = ReportSparseFile;
  g_ioControls.clear();
  EXPECT_TRUE(ZeroRange(handle, 100, 200));
  ASSERT_EQ(g_ioControls.size(), 1u);
  EXPECT_EQ(g_ioControls[0].code, DWORD(FSCTL_SET_ZERO_DATA));
  EXPECT_EQ(g_ioControls[0].start, 100);
  // ZeroRange takes an offset and a length, while the control wants a start and the first byte
  // after the range: 100 + 200 = 300.
  EXPECT_EQ(g_ioControls[0].end, 300);
  EXPECT_TRUE(Close(handle));
}

// ---- preallocation by extension -----------------------------------------------------------------

struct TokenRecord {
  bool inject = false;          // report the privilege with `attributes`
  DWORD attributes = 0;         // its attributes in the token
  std::vector<DWORD> adjusted;  // attributes asked of each AdjustTokenPrivileges
  bool notAssigned = false;     // AdjustTokenPrivileges reports ERROR_NOT_ALL_ASSIGNED
  bool validData = true;        // SetFileValidData succeeds
} g_token;

// Reports a token that holds just the volume privilege, or passes the question on when nothing is
// injected. It follows the usual two calls: without a large enough buffer it gives the size needed
// and fails with ERROR_INSUFFICIENT_BUFFER, and the second call fills the buffer. The privilege's
// LUID is looked up on the system, so it matches a real lookup.
BOOL WINAPI ReportTokenPrivileges(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID buffer,
                                  DWORD size, PDWORD needed) {
  if (!g_token.inject) return ::GetTokenInformation(token, type, buffer, size, needed);
  *needed = sizeof(TOKEN_PRIVILEGES);
  if (!buffer || size < sizeof(TOKEN_PRIVILEGES)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* privileges = static_cast<TOKEN_PRIVILEGES*>(buffer);
  privileges->PrivilegeCount = 1;
  ::LookupPrivilegeValueW(nullptr, L"SeManageVolumePrivilege", &privileges->Privileges[0].Luid);
  privileges->Privileges[0].Attributes = g_token.attributes;
  return TRUE;
}

BOOL WINAPI RecordAdjust(HANDLE, BOOL, PTOKEN_PRIVILEGES privileges, DWORD, PTOKEN_PRIVILEGES,
                         PDWORD) {
  g_token.adjusted.push_back(privileges->Privileges[0].Attributes);
  // The real call also returns TRUE when it could not grant the privilege and says so only through
  // the last error. The code is therefore set in both cases, and a caller that looks at the result
  // alone would miss the refusal.
  SetLastError(g_token.notAssigned ? ERROR_NOT_ALL_ASSIGNED : NO_ERROR);
  return TRUE;
}

BOOL WINAPI InjectValidData(HANDLE, LONGLONG) {
  if (g_token.validData) return TRUE;
  SetLastError(ERROR_PRIVILEGE_NOT_HELD);
  return FALSE;
}

class Win32PreallocateTest : public Win32FileTest {
 protected:
  void SetUp() override {
    Win32FileTest::SetUp();
    // A fresh record for each test, so that a refusal or injected privilege set by one does not
    // reach the next. The base TearDown already puts the call table back.
    g_token = TokenRecord{};
    Win32Calls().getTokenInformation = ReportTokenPrivileges;
    Win32Calls().adjustTokenPrivileges = RecordAdjust;
    Win32Calls().setFileValidData = InjectValidData;  // Wine refuses it for every file
  }
};

TEST_F(Win32PreallocateTest, ExtendingSetsSizeAndValidDataAndRestoresThePrivilege) {
  const std::string path = In("fast.bin");
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite, &handle));
  PreallocateRequest request;
  InitPreallocateRequest(&request);
  request.size = 300000;
  EXPECT_TRUE(PreallocateFast(handle, &request));
  EXPECT_EQ(request.status, kPreallocateExtended);
  EXPECT_EQ(GetFileInfo(handle)->size, 300000u);
  // The first entry switches the privilege on and the 0 switches it off again, so the process is
  // left with the rights it had before.
  EXPECT_EQ(g_token.adjusted, (std::vector<DWORD>{SE_PRIVILEGE_ENABLED, 0}));  // on, then off again

  g_token.validData = false;
  // Larger than the 300,000 bytes already there, so the file has to be extended again and the
  // failing valid-data call is reached. Its error, 1314, is ERROR_PRIVILEGE_NOT_HELD.
  request.size = 400000;
  EXPECT_FALSE(PreallocateFast(handle, &request));
  EXPECT_EQ(request.status, kPreallocateExtendFailed);
  EXPECT_EQ(GetLastErrorCode(), kErrorEndOfFile);
  EXPECT_EQ(std::string(HeadMessage()),
            "PreallocateFast/Win - SetFileValidData - err 1314 - " + Backslashed(path));
  EXPECT_TRUE(Close(handle));
}

TEST_F(Win32PreallocateTest, APrivilegeIsOnOnlyWhenItsEnabledBitIsSet) {
  const std::string path = In("rights.bin");
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite, &handle));
  PreallocateRequest request;
  InitPreallocateRequest(&request);
  request.size = 1000;
  g_token.inject = true;
  // An empty list means that the token was not touched: a privilege that was on already must not
  // be switched off afterwards. "Enabled by default" alone says nothing about the present state,
  // so that row is handled like one that is off.
  const struct {
    DWORD attributes;
    std::vector<DWORD> adjusted;
  } cases[] = {
      {0, {SE_PRIVILEGE_ENABLED, 0}},
      {SE_PRIVILEGE_ENABLED_BY_DEFAULT, {SE_PRIVILEGE_ENABLED, 0}},  // on by default, but off now
      {SE_PRIVILEGE_ENABLED, {}},
      {SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT, {}},  // on: left on afterwards
  };
  for (const auto& c : cases) {
    g_token.attributes = c.attributes;
    g_token.adjusted.clear();
    EXPECT_TRUE(PreallocateFast(handle, &request)) << c.attributes;
    EXPECT_EQ(g_token.adjusted, c.adjusted) << c.attributes;
  }
  EXPECT_TRUE(Close(handle));
}

TEST_F(Win32PreallocateTest, RefusedRightsFailTheOpenUnlessWritingMayFollow) {
  g_token.notAssigned = true;
  const std::string path = In("refused.bin");
  PreallocateRequest request;
  InitPreallocateRequest(&request);
  request.size = 250000;
  FileHandle* handle = nullptr;
  EXPECT_FALSE(OpenPreallocated(path.c_str(), kOpenRead | kOpenWrite | kOpenPreallocateFast,
                                &request, &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(request.status, kPreallocateNotDone);
  EXPECT_EQ(GetLastErrorCode(), kErrorUnsupported);
  EXPECT_TRUE(ErrorChainHasCode(GetErrorChain(), kErrorUnsupported));

  // The request carries a status out of each call, so it is set up again, and its size with it,
  // before it is reused.
  InitPreallocateRequest(&request);
  request.size = 250000;
  ASSERT_TRUE(OpenPreallocated(path.c_str(),
                               kOpenRead | kOpenWrite | kOpenPreallocateFast | kOpenPreallocateSlow,
                               &request, &handle));
  // With kOpenPreallocateSlow also given, the same refusal no longer fails the open: the space is
  // written out instead, and the status tells the caller which way was taken.
  EXPECT_EQ(request.status, kPreallocateWritten);
  EXPECT_EQ(GetFileInfo(handle)->size, 250000u);
  EXPECT_TRUE(Close(handle));

  // By path with the rights granted: the file is made, extended and closed.
  g_token.notAssigned = false;
  InitPreallocateRequest(&request);
  request.size = 123456;
  // The folders "made" and "made/by" do not exist yet, so the call has to create them before the
  // file.
  EXPECT_TRUE(PreallocateFastByPath(In("made/by/path.bin").c_str(), kOpenWrite, &request));
  EXPECT_EQ(request.status, kPreallocateExtended);
  EXPECT_EQ(SizeOf(In("made/by/path.bin")), 123456);
}

// ---- a full disk --------------------------------------------------------------------------------

// A 1 MiB tmpfs mounted under the build folder and mapped as a drive letter
// for the whole suite.
class Win32DiskFullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = "";
    // The script lies beside this file; the mount point goes below the
    // working folder (the build tree), reached from Wine as Z:.
    std::string script = __FILE__;
    // The script's folder is everything up to the last slash of either kind. If the source path
    // has no slash, the search result plus one wraps to 0, and the script is looked for in the
    // working folder.
    script = script.substr(0, script.find_last_of("/\\") + 1) + "FileWin32DiskFull.sh";
    const std::string unix = UnixWorkingFolder();
    if (unix.empty()) {
      skip_ = "the working folder is not on Wine's Z: drive (not under Wine?)";
      return;
    }
    mount_ = unix + "/FileWin32DiskFull.mnt";
    const DWORD drives = GetLogicalDrives();
    letter_ = 0;
    for (char c = 'T'; c <= 'Y' && !letter_; ++c) {
      // Bit 0 stands for A:, so T: is bit 19. The loop ends at the first letter whose bit is
      // clear, and letter_ stays 0 when all six are taken.
      if (!(drives & (1u << (c - 'A')))) letter_ = c;
    }
    if (!letter_) {
      skip_ = "no free drive letter between T: and Y:";
      return;
    }
    // The result reads like: /bin/sh 'script' %s t 'mount point', with the drive letter in lower
    // case. The quotes keep paths with spaces in one piece.
    command_ = "/bin/sh '" + script + "' %s " + std::string(1, char(letter_ - 'A' + 'a')) + " '" +
               mount_ + "'";
    const int status = std::system(Command("up").c_str());
    if (status != 0) {
      skip_ = "cannot mount a 1 MiB tmpfs as a Wine drive (needs Wine and root; " + Command("up") +
              " gave " + std::to_string(status) + ")";
    }
  }
  static void TearDownTestSuite() {
    // Runs only if the mount succeeded: a letter was chosen and no reason to skip was stored.
    // Otherwise there is nothing to take down.
    if (letter_ && skip_.empty()) (void)std::system(Command("down").c_str());
  }
  // Works on a copy, so the same template serves the mount, the skip message and the unmount. The
  // template must contain "%s", so call this only after SetUpTestSuite has filled it.
  static std::string Command(const char* action) {
    std::string command = command_;
    command.replace(command.find("%s"), 2, action);
    return command;
  }
  void SetUp() override {
    // The reason found once for the suite is reported by each test, so all of them show as skipped
    // and none as failed.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    drive_ = std::string(1, letter_) + ":/";
  }

  static std::string skip_;     // why the suite cannot run; empty when it can
  static std::string mount_;    // the tmpfs's Unix mount point
  static std::string command_;  // the script call, "%s" for the action
  static char letter_;          // the drive letter given to the tmpfs
  std::string drive_;           // "T:/"
};

std::string Win32DiskFullTest::skip_;
std::string Win32DiskFullTest::mount_;
std::string Win32DiskFullTest::command_;
char Win32DiskFullTest::letter_ = 0;

TEST_F(Win32DiskFullTest, AnEmptyVolumeRootIsWalkedAndMeasured) {
  WalkRecord record;
  EXPECT_TRUE(ProcessDirFast(drive_.c_str(), &record, RecordEntry));
  EXPECT_TRUE(record.names.empty());
  const uint64_t free = GetFreeSpace(drive_.c_str());
  // A range and not an exact figure, because the file system may use part of the 1,048,576 bytes
  // for itself.
  EXPECT_GT(free, 900000u);
  EXPECT_LE(free, 1048576u);
  EXPECT_EQ(GetFreeSpace((drive_ + "missing/folder/x.bin").c_str()), free);  // measured at the root
}

TEST_F(Win32DiskFullTest, WritesFailWithCode11AndKeepWhatWasReportedWritten) {
  const std::string path = drive_ + "fill.bin";
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenWrite | kOpenTruncate, &handle));
  // Chunks of 100,000 bytes, each with its own pattern, until the volume refuses.
  std::vector<uint8_t> chunk(100000);
  // The pattern depends on the position in the whole file, so the check at the end can make it
  // again without keeping the data. The product alone would repeat every 256 bytes; the term
  // divided by 251 shifts it, so a block that was moved or repeated is noticed.
  auto fill = [&](uint64_t at) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((at + i) * 13 + (at + i) / 251);
  };
  uint64_t written = 0;
  bool refused = false;
  // The limit ends the loop if the volume never refuses: 64 chunks are 6,400,000 bytes, about six
  // times what it can hold.
  for (int i = 0; i < 64 && !refused; ++i) {
    fill(written);
    uint32_t count = uint32_t(chunk.size());
    refused = !Write(handle, chunk.data(), &count);
    // Added even for the refused write, because the count then says how much of the chunk still
    // went in. After ten full chunks at most 48,576 bytes are left, so the last one is usually
    // cut.
    written += count;
  }
  ASSERT_TRUE(refused) << "1 MiB took " << written << " bytes";
  EXPECT_EQ(GetLastErrorCode(), kErrorDiskFull);
  EXPECT_EQ(GetErrorContext()->osError, uint32_t(ERROR_DISK_FULL));
  EXPECT_EQ(
      std::string(HeadMessage()),
      "Win32 Write (" + std::to_string(GetErrorContext()->osError) + ") - " + Backslashed(path));
  // The refused write must have used up the rest of the volume, not given up with space left.
  EXPECT_EQ(GetFreeSpace(drive_.c_str()), 0u);

  // Positioned writes and growing the file meet the same full disk.
  uint32_t count = 1000;
  EXPECT_FALSE(WriteAt(handle, chunk.data(), int64_t(written), &count));
  EXPECT_EQ(GetLastErrorCode(), kErrorDiskFull);
  // Growing the file is refused too, and it must not leave the file longer: the size checked after
  // the close is still the sum of the reported writes.
  EXPECT_FALSE(SetFileSize(handle, int64_t(written) + 4000000));
  EXPECT_EQ(GetLastErrorCode(), kErrorDiskFull);
  EXPECT_TRUE(Close(handle));

  // Everything reported written is there, byte for byte, and nothing else.
  ASSERT_EQ(SizeOf(path), int64_t(written));
  ASSERT_TRUE(Open(path.c_str(), kOpenRead | kOpenExisting, &handle));
  std::vector<uint8_t> back(chunk.size());
  for (uint64_t at = 0; at < written; at += chunk.size()) {
    // The last piece may be shorter than a chunk, since the refused write stored only part of it,
    // so the length is cut to what remains.
    const uint32_t n = uint32_t(std::min<uint64_t>(chunk.size(), written - at));
    ASSERT_TRUE(ReadAtExact(handle, back.data(), int64_t(at), n));
    fill(at);
    ASSERT_EQ(std::memcmp(back.data(), chunk.data(), n), 0) << "at " << at;
  }
  EXPECT_TRUE(Close(handle));
  EXPECT_TRUE(Delete(path.c_str()));
  // Deleting the file must give the space back, which leaves the volume empty for the other test
  // of this suite.
  EXPECT_GT(GetFreeSpace(drive_.c_str()), 900000u);
}

}  // namespace
