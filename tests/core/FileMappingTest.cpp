// File mappings on both bodies: ranges at any offset, the refusals, the
// identity of the mapped file, and a file that shrinks under its mapping
// (POSIX: the lost pages read as zeros and are counted; Windows: the system
// refuses to shrink it).
// windows.h (ScratchFolder.h) before File.h, which undoes its macros.
#include "ScratchFolder.h"

#include <cstring>
#include <string>
#include <vector>

#include "FaultLayer.h"
#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/FileMapping.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

using namespace Tessaril::File;

// Three Windows allocation granules and a bit: every range below crosses a
// page or granule boundary somewhere.
constexpr size_t kFileSize = 3 * 65536 + 4097;

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = 2463534242u;
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = uint8_t(state);
  }
  return bytes;
}

class FileMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool created = false;
    folder_ = TestSupport::MakeScratchFolder("FileMappingTest", &created);
    if (folder_.empty()) GTEST_SKIP() << "no file layer in this build";
    ASSERT_TRUE(created);
    path_ = folder_ + "/data.bin";
    bytes_ = Pattern(kFileSize);
    ASSERT_TRUE(TestSupport::WriteBytes(path_, bytes_));
    ASSERT_TRUE(Open(path_.c_str(), kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting, &handle_));
  }
  void TearDown() override {
    (void)Close(handle_);
    if (!folder_.empty()) (void)RemoveDirectoryTree(folder_.c_str());
  }

  std::string folder_;
  std::string path_;
  std::vector<uint8_t> bytes_;
  FileHandle* handle_ = nullptr;
};

TEST_F(FileMappingTest, MapsRangesAtAnyOffset) {
  struct Case {
    uint64_t offset;
    uint64_t size;
  };
  const Case cases[] = {
      {0, kFileSize},       {1, 100},         {4095, 2},          {65535, 65538},
      {2 * 65536 + 17, 9},  {kFileSize - 1, 1}, {4096, kFileSize - 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
    FileMapping* mapping = nullptr;
    ASSERT_TRUE(MapFile(handle_, c.offset, c.size, kMapSequential | kMapWillNeed, &mapping));
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->offset, c.offset);
    EXPECT_EQ(mapping->size, c.size);
    EXPECT_EQ(std::memcmp(mapping->bytes, bytes_.data() + c.offset, size_t(c.size)), 0);
    AdviseMapping(mapping, c.size / 2, c.size, kMapWillNeed);  // clamped to the range
    EXPECT_TRUE(IsMappingOf(mapping, handle_));
    EXPECT_EQ(mapping->faults.load(), 0u);
    UnmapFile(mapping);
  }
  UnmapFile(nullptr);
}

TEST_F(FileMappingTest, RefusesBadRangesAndFilesALayerMustRead) {
  struct Case {
    const char* what;
    bool handle;
    uint64_t offset;
    uint64_t size;
  };
  const Case invalid[] = {
      {"no handle", false, 0, 1},
      {"no bytes", true, 0, 0},
      {"one byte beyond the end", true, 1, kFileSize},
      {"past the end", true, kFileSize, 1},
      {"an offset that wraps", true, UINT64_MAX, 2},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.what);
    FileMapping* mapping = reinterpret_cast<FileMapping*>(1);
    SetLastErrorCode(0);
    EXPECT_FALSE(MapFile(c.handle ? handle_ : nullptr, c.offset, c.size, 0, &mapping));
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(GetLastErrorCode(), kErrorInvalid);
  }

  // A layer above the system layer that sees reads must see every one.
  EXPECT_TRUE(CanMapFiles());
  {
    TestSupport::FaultLayer layer;
    layer.PushOnDefault();
    EXPECT_FALSE(CanMapFiles());
    FileMapping* mapping = nullptr;
    SetLastErrorCode(0);
    EXPECT_FALSE(MapFile(handle_, 0, kFileSize, 0, &mapping));
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(GetLastErrorCode(), kErrorUnsupported);
  }
  EXPECT_TRUE(CanMapFiles());
}

TEST_F(FileMappingTest, TellsAReplacedFileFromTheMappedOne) {
  FileMapping* mapping = nullptr;
  ASSERT_TRUE(MapFile(handle_, 10, kFileSize - 10, 0, &mapping));
  // The same bytes under the same name, but another file.
  const std::string other = folder_ + "/other.bin";
  ASSERT_TRUE(TestSupport::WriteBytes(other, bytes_));
  FileHandle* otherHandle = nullptr;
  ASSERT_TRUE(Open(other.c_str(), kOpenRead | kOpenShareRead | kOpenExisting, &otherHandle));
  EXPECT_TRUE(IsMappingOf(mapping, handle_));
  EXPECT_FALSE(IsMappingOf(mapping, otherHandle));
  EXPECT_FALSE(IsMappingOf(mapping, nullptr));
  EXPECT_FALSE(IsMappingOf(nullptr, handle_));
  (void)Close(otherHandle);
  UnmapFile(mapping);
}

#if TESSARIL_OS_WIN32
TEST_F(FileMappingTest, AMappedFileCannotShrink) {
  FileMapping* mapping = nullptr;
  ASSERT_TRUE(MapFile(handle_, 0, kFileSize, 0, &mapping));
  FileHandle* writer = nullptr;
  ASSERT_TRUE(Open(path_.c_str(), kOpenRead | kOpenWrite | kOpenShareRead | kOpenShareWrite | kOpenExisting, &writer));
  EXPECT_FALSE(SetFileSize(writer, 4096));
  (void)Close(writer);
  EXPECT_TRUE(IsMappingOf(mapping, handle_));
  EXPECT_EQ(std::memcmp(mapping->bytes, bytes_.data(), kFileSize), 0);
  UnmapFile(mapping);
}
#else
TEST_F(FileMappingTest, PagesLostToAShrinkReadAsZerosAndAreCounted) {
  FileMapping* mapping = nullptr;
  ASSERT_TRUE(MapFile(handle_, 100, kFileSize - 100, kMapSequential, &mapping));
  FileHandle* writer = nullptr;
  ASSERT_TRUE(Open(path_.c_str(), kOpenRead | kOpenWrite | kOpenShareRead | kOpenShareWrite | kOpenExisting, &writer));
  constexpr uint64_t kKept = 65536;
  ASSERT_TRUE(SetFileSize(writer, int64_t(kKept)));
  (void)Close(writer);
  EXPECT_FALSE(IsMappingOf(mapping, handle_));
  // What the file still holds reads as it was; the rest reads as zeros.
  const uint8_t* bytes = mapping->bytes;
  EXPECT_EQ(std::memcmp(bytes, bytes_.data() + 100, size_t(kKept - 100)), 0);
  EXPECT_EQ(mapping->faults.load(), 0u);
  size_t nonZero = 0;
  for (uint64_t i = kKept - 100; i < mapping->size; ++i) nonZero += bytes[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  EXPECT_GE(mapping->faults.load(), 1u);
  UnmapFile(mapping);
  // A second mapping of the shrunk file maps what is left, and is intact.
  ASSERT_TRUE(MapFile(handle_, 0, kKept, 0, &mapping));
  EXPECT_EQ(std::memcmp(mapping->bytes, bytes_.data(), size_t(kKept)), 0);
  EXPECT_EQ(mapping->faults.load(), 0u);
  UnmapFile(mapping);
}
#endif

}  // namespace
