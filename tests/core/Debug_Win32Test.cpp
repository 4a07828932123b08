// The Win32 debug services under Wine: address descriptions through the
// debug-help library (and its reload after the shutdown), the thread count
// of the stack sections, minidumps and the crash callback's classes.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "DebugLineWriter.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "Tessaril/Debug.h"
#include "TestThread.h"

using namespace Tessaril::Debug;

namespace {

// The noinline attribute and the empty asm keep this a real function with code of its own, so the
// address taken in the test lies inside a symbol of this name.
__attribute__((noinline)) int DescribedFunction(int x) {
  asm volatile("");
  return x + 1;
}

}  // namespace

TEST(DebugWin32, AnAddressIsDescribedAgainAfterTheLibraryWasUnloaded) {
  // Two bytes past the entry, so the offset of 2 checked below can only come from a lookup that
  // found the function's start. The address is described and never called.
  const uint64_t address = reinterpret_cast<uintptr_t>(&DescribedFunction) + 2;
  char text[512];
  uint64_t offset = 0;
  DescribeAddress(address, text, sizeof text, &offset);
  EXPECT_NE(std::string(text).find("Debug_Win32Test"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("DescribedFunction"), std::string::npos) << text;
  EXPECT_EQ(offset, 2u);

  UnloadDbgHelp();  // what the service's shutdown does
  // Nothing here loads the library again, so this call has to do it itself to find the name.
  DescribeAddress(address, text, sizeof text, &offset);
  EXPECT_NE(std::string(text).find("DescribedFunction"), std::string::npos) << text;
}

TEST(DebugWin32, MoreThan128ThreadsShowTheFirst128AndTheTotal) {
  // Manual-reset and initially unset: one SetEvent frees all 130 waiters. An auto-reset event
  // would free a single one and the joins below would hang.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<TestSupport::TestThread> threads;
  for (int i = 0; i < 130; ++i) threads.emplace_back([release] { WaitForSingleObject(release, INFINITE); });
  TestSupport::LineWriter writer;
  WriteCrashReport(0x80000, &writer, 0, nullptr);  // the frame-pointer stack alone
  // The threads must stay parked until the report is written, and be joined before the handle they
  // wait on is closed.
  SetEvent(release);
  for (auto& t : threads) t.Join();
  CloseHandle(release);
  int kept = 0, total = 0;
  for (const std::string& line : writer.lines)
    if (std::sscanf(line.c_str(), "Showing %d/%d threads...", &kept, &total) == 2) break;
  EXPECT_EQ(kept, 128);
  // The 130 waiting threads plus the one running the test make at least 131.
  EXPECT_GT(total, 130);
}

class DebugWin32Files : public TestSupport::ScratchFolderTest {
 protected:
  DebugWin32Files() : ScratchFolderTest("DebugWin32") {}
};

TEST_F(DebugWin32Files, AMinidumpIsWritten) {
  if (!CanWriteMiniDump()) GTEST_SKIP() << "no MiniDumpWriteDump";
  const std::string path = folder_ + "/test.dmp";
  ASSERT_TRUE(WriteMiniDump(path.c_str(), "Tessaril: test (build 1)", nullptr));
  const std::vector<uint8_t> bytes = TestSupport::ReadBytes(path);
  // This has to be an ASSERT, since the memcmp below reads four bytes.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(std::memcmp(bytes.data(), "MDMP", 4), 0);
}

namespace {
int32_t g_kind = 0;
uint32_t g_code = 0;
uint64_t g_rip = 0;
// Keeps the callback's arguments in globals, as the signature has no user pointer to carry a
// target. The third argument is ignored.
void RecordCrash(int32_t kind, uint32_t code, uint64_t, const CrashRegisters* registers) {
  g_kind = kind;
  g_code = code;
  g_rip = registers->rip;
}
}  // namespace

TEST(DebugWin32, TheCrashCallbackGetsTheExceptionsClass) {
  struct Case {
    DWORD code;
    int32_t kind;
  };
  // Several codes share one class. No case expects 0, so 0 can stand for "the callback did not
  // run".
  const Case cases[] = {{EXCEPTION_ACCESS_VIOLATION, 3}, {0x80000002, 3},      {EXCEPTION_IN_PAGE_ERROR, 3},
                        {EXCEPTION_ILLEGAL_INSTRUCTION, 2}, {EXCEPTION_PRIV_INSTRUCTION, 2},
                        {0xC000008D, 5}, {0xC0000093, 5},  {EXCEPTION_INT_DIVIDE_BY_ZERO, 4},
                        {EXCEPTION_BREAKPOINT, 1}};
  EXCEPTION_RECORD record = {};
  CONTEXT context = {};
  context.Rip = 0x1234;
  EXCEPTION_POINTERS pointers = {&record, &context};
  GetReportSettings().crashCallback = RecordCrash;
  for (const Case& c : cases) {
    record.ExceptionCode = c.code;
    // Cleared for each case, otherwise the 3 left by the first case would also satisfy the second.
    g_kind = 0;
    EXPECT_EQ(CallCrashCallback(&pointers), 1);
    EXPECT_EQ(g_kind, c.kind) << std::hex << c.code;
    EXPECT_EQ(g_code, c.code);
    EXPECT_EQ(g_rip, 0x1234u);
  }
  GetReportSettings().crashCallback = nullptr;
  g_kind = 0;
  EXPECT_EQ(CallCrashCallback(&pointers), 1);  // none registered
  EXPECT_EQ(g_kind, 0);
}
