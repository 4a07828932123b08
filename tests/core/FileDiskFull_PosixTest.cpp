// The POSIX body reports a full disk as one: /dev/full takes every write
// with ENOSPC, for real, and the code the caller sees is the disk-full code
// (the Windows body maps ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL alike).
#include <cerrno>

#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

TEST(FileDiskFull, WritesToAFullDeviceReportTheDiskFullCode) {
  using namespace Tessaril::File;
  if (GetPathKind("/dev/full") == kPathMissing) GTEST_SKIP() << "no /dev/full";
  FileHandle* file = nullptr;
  ASSERT_TRUE(Open("/dev/full", kOpenRead | kOpenWrite | kOpenExisting, &file));
  const char bytes[100] = {};
  uint32_t count = sizeof bytes;
  SetLastErrorCode(0);
  EXPECT_FALSE(WriteAt(file, bytes, 0, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetLastErrorCode(), kErrorDiskFull);
  count = sizeof bytes;
  SetLastErrorCode(0);
  EXPECT_FALSE(Write(file, bytes, &count));
  EXPECT_EQ(GetLastErrorCode(), kErrorDiskFull);
  EXPECT_TRUE(Close(file));
}

}  // namespace
