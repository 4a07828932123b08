// A full disk while an archive is changed: whichever write, size change or
// flush finds the disk full, the call that fails leaves the library's
// disk-full code (so that the user is told what to do), and the archive
// still opens with its old contents (or, failed at the last flush, the new
// ones). On POSIX also for real, on a device
// that is always full.
#include <cerrno>
#include <string>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

#if TESSARIL_OS_WIN32
constexpr uint32_t kDiskFullOsError = ERROR_DISK_FULL;
#else
constexpr uint32_t kDiskFullOsError = ENOSPC;
#endif

class ArchiveDiskFull : public TestSupport::ScratchFolderTest {
 protected:
  ArchiveDiskFull() : ScratchFolderTest("ArchiveDiskFull") {}
};

// The calls of one change, in order; the first that fails is the one whose
// error the user sees.
struct Step {
  const char* what;
  bool ok;
};

TEST_F(ArchiveDiskFull, TheFailingCallReportsAFullDiskAndTheArchiveStaysWhole) {
  for (const uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    const std::string path = Path("full.kvx");
    ArchiveBuilder::Recipe recipe;
    recipe.version = version;
    recipe.files.push_back(ArchiveBuilder::PlainFile("old.txt", std::string(5000, 'o')));
    ASSERT_TRUE(ArchiveBuilder::Write(path, recipe));
    const ArchiveBuilder::Bytes before = ArchiveBuilder::ReadBytes(path);

    TestSupport::FaultLayer faults;
    faults.PushOnDefault();
    using Tessaril::File::SlotBit;
    TestSupport::FaultPlan plan;
    plan.slotMask = SlotBit(Tessaril::File::kSlotWrite) | SlotBit(Tessaril::File::kSlotWriteAt) |
                    SlotBit(Tessaril::File::kSlotSetEndOfFile) | SlotBit(Tessaril::File::kSlotFlush);
    plan.persistent = true;  // a full disk stays full
    plan.code = Tessaril::File::kErrorDiskFull;
    plan.osError = kDiskFullOsError;
    TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          faults.Disarm();
          EXPECT_TRUE(ArchiveBuilder::WriteBytes(path, before));
          ZFileDeleteWriteCacheBackup(path.c_str());
          plan.failAt = n;
          faults.Arm(plan);
          HZArchive archive;
          ZFileSetLastError(0);
          if (!ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_WRITABLE, &archive)) {
            ADD_FAILURE() << "the open failed";
            return faults.Failures() > 0;
          }
          HZFile* file = nullptr;
          const std::string data(20000, 'n');
          Step steps[4] = {{"create", false}, {"write", false}, {"release", false}, {"close", false}};
          steps[0].ok = ZFileCreateFile(archive, "new.bin", static_cast<uint32_t>(data.size()), ZFILE_FLAG_COMPRESS,
                                        &file);
          int failed = steps[0].ok ? -1 : 0;
          int error = failed < 0 ? 0 : ZFileGetLastError();
          if (steps[0].ok) {
            steps[1].ok = ZFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
            if (!steps[1].ok && failed < 0) failed = 1, error = ZFileGetLastError();
            steps[2].ok = HZFile::Release(file);
            if (!steps[2].ok && failed < 0) failed = 2, error = ZFileGetLastError();
          }
          steps[3].ok = ZFileCloseArchive(archive);
          if (!steps[3].ok && failed < 0) failed = 3, error = ZFileGetLastError();
          const bool fired = faults.Failures() > 0;
          faults.Disarm();
          if (fired) {
            EXPECT_GE(failed, 0) << "a full disk went unreported";
            if (failed >= 0) {
              EXPECT_EQ(error, ZFILE_ERROR_DISK_FULL) << "at " << steps[failed].what;
            }
          } else {
            EXPECT_LT(failed, 0);
          }
          return fired;
        },
        [&](const TestSupport::FaultRun& run) {
          HZArchive archive;
          ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &archive));
          EXPECT_TRUE(ArchiveBuilder::ReadFile(archive, "old.txt") == std::string(5000, 'o'));
          // Failed at the last flush, after the header went down, the
          // archive may be the new one: the old or the new, never a mix.
          const std::string added = ArchiveBuilder::ReadFile(archive, "new.bin");
          if (run.fired) {
            EXPECT_TRUE(added == "<failed>" || added == std::string(20000, 'n'));
          } else {
            EXPECT_TRUE(added == std::string(20000, 'n'));
          }
          EXPECT_TRUE(ZFileCloseArchive(archive));
        });
  }
}

#if !TESSARIL_OS_WIN32
// /dev/full takes every write with ENOSPC: the POSIX body's mapping, for real.
TEST_F(ArchiveDiskFull, ARealFullDeviceIsReportedAsAFullDisk) {
  if (Tessaril::File::GetPathKind("/dev/full") == Tessaril::File::kPathMissing) GTEST_SKIP() << "no /dev/full";
  HZFile* storage = nullptr;
  ASSERT_TRUE(ZFileOpenDiskIOUnit("/dev/full", kZFileDiskReplace, &storage));
  HZArchive archive;
  ZFileSetLastError(0);
  EXPECT_FALSE(ZFileCreateArchive(storage, "/dev/full", 0, 0, &archive, nullptr));
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_DISK_FULL);
  EXPECT_EQ(GetLastErrorCode(), Tessaril::File::kErrorDiskFull);
  EXPECT_TRUE(HZFile::Release(storage));
}
#endif

}  // namespace
