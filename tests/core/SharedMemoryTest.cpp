// Named shared memory on both bodies: names, one process opening a block
// twice, the block's end with its last holder, and a second process that
// sees the bytes (a fork natively, a second Wine process on Windows).
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "ScratchFolder.h"
#include "TestThread.h"
#include "Tessaril/SharedMemory.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/Time.h"

#if TESSARIL_OS_WIN32
#include "ProcessTestSupport.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace Tessaril::Memory;

std::string Name(const char* path, uint32_t size) {
  char name[kSharedMemoryNameSize];
  std::memset(name, '?', sizeof name);
  SharedMemoryMakeName(path, size, name);
  return name;
}

// A path no other test or earlier run uses.
std::string UniquePath(const char* tag) {
  return "C:\\SharedMemoryTest\\" + std::to_string(TestSupport::ProcessId()) + "\\" +
         std::to_string(Tessaril::Time::GetTickNanoseconds()) + "\\" + tag;
}

TEST(SharedMemoryName, SeparatorsAndLetterCaseDoNotCountTheSizeDoes) {
  const std::string base = Name("C:\\Games\\Data\\file.kvx", 4096);
  ASSERT_EQ(base.size(), 32u);
  for (char c : base) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << base;
  EXPECT_EQ(Name("c:/games/data/FILE.KVX", 4096), base);
  EXPECT_EQ(Name("C:/Games\\Data/file.kvx", 4096), base);
  EXPECT_NE(Name("C:\\Games\\Data\\file.kvx", 4097), base);
  EXPECT_NE(Name("C:\\Games\\Data\\file2.kvx", 4096), base);
  EXPECT_EQ(Name(nullptr, 12), Name("", 12));
}

TEST(SharedMemoryName, LongPathsThatShareTheirStartStayApart) {
  const std::string stem(300, 'a');
  EXPECT_NE(Name((stem + "\\one").c_str(), 64), Name((stem + "\\two").c_str(), 64));
}

TEST(SharedMemoryOpen, NoPathOrNoBytesFails) {
  SharedMemory* block = reinterpret_cast<SharedMemory*>(1);
  EXPECT_EQ(SharedMemoryOpen(nullptr, 16, &block), kSharedMemoryFailed);
  EXPECT_EQ(block, nullptr);
  block = reinterpret_cast<SharedMemory*>(1);
  EXPECT_EQ(SharedMemoryOpen(UniquePath("empty").c_str(), 0, &block), kSharedMemoryFailed);
  EXPECT_EQ(block, nullptr);
  SharedMemoryClose(nullptr);
}

TEST(SharedMemoryOpen, ASecondOpenSeesTheFirstsBytesAndTheLastCloseEndsTheBlock) {
  const std::string path = UniquePath("twice");
  SharedMemory* first = nullptr;
  ASSERT_EQ(SharedMemoryOpen(path.c_str(), 3001, &first), kSharedMemoryCreated);
  uint8_t* bytes = static_cast<uint8_t*>(first->view);
  for (uint32_t i = 0; i < 3001; ++i) ASSERT_EQ(bytes[i], 0) << i;
  bytes[0] = 1;
  bytes[3000] = 2;

  // Another spelling of the same path reaches the same block.
  std::string other = path;
  for (char& c : other) c = c == '\\' ? '/' : char(std::tolower(static_cast<unsigned char>(c)));
  SharedMemory* second = nullptr;
  ASSERT_EQ(SharedMemoryOpen(other.c_str(), 3001, &second), kSharedMemoryOpened);
  EXPECT_EQ(second->size, 3001u);
  EXPECT_STREQ(second->name, first->name);
  const uint8_t* seen = static_cast<const uint8_t*>(second->view);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[3000], 2);
  static_cast<uint8_t*>(second->view)[1] = 3;
  EXPECT_EQ(bytes[1], 3);

  // Another size is another block.
  SharedMemory* sized = nullptr;
  ASSERT_EQ(SharedMemoryOpen(path.c_str(), 3000, &sized), kSharedMemoryCreated);
  SharedMemoryClose(sized);

  // The block outlives its creator while another holder keeps it ...
  SharedMemoryClose(first);
  SharedMemory* third = nullptr;
  ASSERT_EQ(SharedMemoryOpen(path.c_str(), 3001, &third), kSharedMemoryOpened);
  EXPECT_EQ(static_cast<const uint8_t*>(third->view)[1], 3);
  SharedMemoryClose(second);
  SharedMemoryClose(third);

  // ... and ends with its last holder: the next open starts afresh.
  SharedMemory* fresh = nullptr;
  ASSERT_EQ(SharedMemoryOpen(path.c_str(), 3001, &fresh), kSharedMemoryCreated);
  EXPECT_EQ(static_cast<const uint8_t*>(fresh->view)[0], 0);
  SharedMemoryClose(fresh);
}

TEST(SharedMemoryOpen, OpensAndClosesRacingOnOneNameLeaveNothingBehind) {
  const std::string path = UniquePath("race");
  std::atomic<int> failures{0};
  std::atomic<int> waiting{8};
  std::vector<TestSupport::TestThread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      for (int round = 0; round < 200; ++round) {
        SharedMemory* block = nullptr;
        if (SharedMemoryOpen(path.c_str(), 256, &block) == kSharedMemoryFailed) {
          failures.fetch_add(1);
          continue;
        }
        static_cast<uint8_t*>(block->view)[0] = 1;
        SharedMemoryClose(block);
      }
    });
  }
  threads.clear();  // joins
  EXPECT_EQ(failures.load(), 0);
  // Every holder has closed: the next open makes a fresh block.
  SharedMemory* fresh = nullptr;
  ASSERT_EQ(SharedMemoryOpen(path.c_str(), 256, &fresh), kSharedMemoryCreated);
  EXPECT_EQ(static_cast<const uint8_t*>(fresh->view)[0], 0);
  SharedMemoryClose(fresh);
}

// Runs the second process against the block the test holds; its exit code.
int RunSecondProcess(const std::string& path, uint32_t size) {
#if TESSARIL_OS_WIN32
  return ProcessTestSupport::RunHelperProgram(TESSARIL_SHARED_MEMORY_TEST_CHILD, {path, std::to_string(size)});
#else
  const pid_t pid = fork();
  if (pid == 0) {
    SharedMemory* block = nullptr;
    const int result = SharedMemoryOpen(path.c_str(), size, &block);
    if (result != kSharedMemoryOpened) _exit(10 + result);
    uint8_t* bytes = static_cast<uint8_t*>(block->view);
    const bool marked = bytes[0] == 0x5A;
    if (marked) bytes[1] = 0xA5;
    SharedMemoryClose(block);
    _exit(marked ? 0 : 20);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
#endif
}

TEST(SharedMemoryOpen, ASecondProcessReachesTheSameBytes) {
  const std::string path = UniquePath("process");
  SharedMemory* block = nullptr;
  ASSERT_EQ(SharedMemoryOpen(path.c_str(), 512, &block), kSharedMemoryCreated);
  uint8_t* bytes = static_cast<uint8_t*>(block->view);
  bytes[0] = 0x5A;
  EXPECT_EQ(RunSecondProcess(path, 512), 0);
  EXPECT_EQ(bytes[1], 0xA5);
  // The other process has closed its view; ours still holds the block.
  SharedMemory* again = nullptr;
  ASSERT_EQ(SharedMemoryOpen(path.c_str(), 512, &again), kSharedMemoryOpened);
  EXPECT_EQ(static_cast<const uint8_t*>(again->view)[1], 0xA5);
  SharedMemoryClose(again);
  SharedMemoryClose(block);
}

}  // namespace
