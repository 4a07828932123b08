// The composite file operations under faults: the fault layer itself, the
// chunked copy (chunk count, every I/O failed in turn, unreadable sizes) and
// preallocation (shrinking, cancel, chunk limits, opens that preallocate).
// Written against the public calls, for every system layer; skipped in a
// build whose system layer is not there yet.
#include "Tessaril/Sys/Platform.h"

// The Windows header first: the file API's header removes its macros.
#if TESSARIL_OS_WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;
using TestSupport::FaultLayer;
using TestSupport::FaultPlan;

namespace {

// The fault layer sits on top of the default stack during a test, so the helpers' file calls pass
// through it just like the calls under test. Helpers therefore belong before Arm or Reset, or
// after Disarm, or they would use up the planned failure and distort the counts.
class FileFaults : public TestSupport::ScratchFolderTest {
 protected:
  FileFaults() : ScratchFolderTest("FileCopyTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    // The base class may have skipped or failed the test, in which case the layer is not pushed.
    if (IsSkipped() || HasFatalFailure()) return;
    faults_.PushOnDefault();
  }
  void TearDown() override {
    // Disarmed first, since a plan still active could fail the file calls that remove the folder.
    // The result of the pop is ignored because a test may already have popped the layer itself.
    faults_.Disarm();
    (void)faults_.PopFromDefault();
    EXPECT_TRUE(RemoveFolder());
  }

  // The length is passed as 32 bits, so the contents must stay below 4 GiB.
  static void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FileHandle* handle = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kOpenWrite | kOpenCreateAlways, &handle));
    EXPECT_TRUE(WriteAtCount(handle, bytes.data(), 0, uint32_t(bytes.size())));
    EXPECT_TRUE(Close(handle));
  }
  // Gives an empty vector for an empty file as well as for a failed open or read, so comparing
  // with empty contents cannot tell these apart.
  static std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FileHandle* handle = nullptr;
    if (!Open(path.c_str(), kOpenRead | kOpenExisting, &handle)) return bytes;
    bytes.resize(size_t(GetFileInfo(handle)->size));
    if (!bytes.empty() && !ReadAtExact(handle, bytes.data(), 0, uint32_t(bytes.size()))) bytes.clear();
    (void)Close(handle);
    return bytes;
  }
  static std::vector<uint8_t> Text(const char* text) {
    return std::vector<uint8_t>(text, text + strlen(text));
  }
  // The walk takes a plain function, so the set is reached through the entry's user pointer.
  // Returning true keeps the walk going, and the set makes its order irrelevant.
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

  FaultLayer faults_;
};

}  // namespace

TEST_F(FileFaults, TheFaultLayerFailsTheNthCallOnceOrFromThenOn) {
  WriteBytes(Path("data"), Text("0123456789"));
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(Path("data").c_str(), kOpenRead | kOpenExisting, &handle));
  char buffer[4];

  FaultPlan plan;
  // Only calls to slots in the mask count towards failAt, which starts at 1: here the second
  // ReadAt fails.
  plan.slotMask = SlotBit(kSlotReadAt);
  plan.failAt = 2;
  plan.code = kErrorRead;
  plan.osError = 23;
  faults_.Arm(plan);
  // Emptied so that the record checked below must come from the injected failure.
  SetErrorChain(nullptr);
  std::vector<bool> results;
  for (int i = 0; i < 3; ++i) results.push_back(ReadAtExact(handle, buffer, 0, 4));
  EXPECT_EQ((std::vector<bool>{true, false, true}), results);
  EXPECT_EQ(1u, faults_.Failures());
  EXPECT_EQ(3u, faults_.CountedCalls());
  EXPECT_EQ(kErrorRead, GetLastErrorCode());
  EXPECT_EQ(23u, GetThreadErrorContext()->osError);
  ASSERT_NE(nullptr, GetErrorChain());
  EXPECT_STREQ(TestSupport::kFaultMessage, GetErrorChain()->message);
  EXPECT_EQ(kFacilityFile, GetErrorChain()->facility);

  plan.persistent = true;
  // Arming again restarts the count, so the first read passes once more. A persistent plan then
  // fails the second and the third.
  faults_.Arm(plan);
  results.clear();
  for (int i = 0; i < 3; ++i) results.push_back(ReadAtExact(handle, buffer, 0, 4));
  EXPECT_EQ((std::vector<bool>{true, false, false}), results);
  // Slots outside the mask pass and are only counted.
  EXPECT_TRUE(SetPosition(handle, kOriginStart, 0));
  EXPECT_EQ(1u, faults_.CallsOf(kSlotSetPosition));
  EXPECT_EQ(3u, faults_.CountedCalls());

  faults_.Disarm();
  // A disarmed layer still passes and counts calls: this is the fourth ReadAt after the three
  // above.
  EXPECT_TRUE(ReadAtExact(handle, buffer, 0, 4));
  EXPECT_TRUE(faults_.PopFromDefault());
  // The handle was opened while the layer was on the stack, yet it stays usable once the layer is
  // gone.
  EXPECT_TRUE(ReadAtExact(handle, buffer, 0, 4));
  EXPECT_EQ(4u, faults_.CallsOf(kSlotReadAt));  // since the last Arm; the read after the pop did not pass
  EXPECT_TRUE(Close(handle));
}

TEST_F(FileFaults, ACopyMovesTenMebibytesPerReadAndWrite) {
  // 25 MiB split by 10 MiB gives chunks of 10, 10 and 5, hence the three reads and three writes
  // below.
  std::vector<uint8_t> big(25u << 20);
  // The product alone repeats every 256 bytes, so swapped chunks would look the same. Adding the
  // MiB number makes the first two chunks differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 131 + (i >> 20));
  WriteBytes(Path("big"), big);
  // Drops the calls made while writing the source. The counts are likewise checked before
  // ReadBytes adds reads of its own.
  faults_.Reset();
  ASSERT_TRUE(Copy(Path("big").c_str(), Path("big-copy").c_str(), false));
  EXPECT_EQ(3u, faults_.CallsOf(kSlotReadAt));
  EXPECT_EQ(3u, faults_.CallsOf(kSlotWriteAt));
  EXPECT_TRUE(big == ReadBytes(Path("big-copy")));
}

TEST_F(FileFaults, EveryFailedStepOfACopyKeepsTheOldTargetAndLeavesNothingBehind) {
  WriteBytes(Path("source"), Text("the new content"));
  const uint32_t mask = SlotBit(kSlotOpen) | SlotBit(kSlotReadAt) | SlotBit(kSlotWriteAt) |
                        SlotBit(kSlotGetFileInfo) | SlotBit(kSlotMove) | SlotBit(kSlotDelete) |
                        SlotBit(kSlotGetPathKind);
  for (bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "new target");
    bool copied = false;
    // Run n lets n - 1 of the masked calls pass and fails the next one, so the failure moves
    // through the copy step by step. Once the copy makes fewer than n such calls nothing fires,
    // and it has to succeed.
    const uint32_t failed = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          // The preparation goes through the same layer, so no plan may be active. It also puts
          // back the same starting state for each run, whatever the last one left.
          faults_.Disarm();
          if (overwrite) {
            WriteBytes(Path("target"), Text("old"));
          } else {
            (void)Delete(Path("target").c_str());
          }
          FaultPlan plan;
          plan.slotMask = mask;
          plan.failAt = n;
          plan.code = kErrorWrite;
          faults_.Arm(plan);
          copied = Copy(Path("source").c_str(), Path("target").c_str(), overwrite);
          faults_.Disarm();
          // Tells whether the copy got as far as the nth call.
          return faults_.Failures() > 0;
        },
        [&](const TestSupport::FaultRun& run) {
          if (!run.fired) {
            EXPECT_TRUE(copied);
            EXPECT_TRUE(Text("the new content") == ReadBytes(Path("target")));
            return;
          }
          if (copied) {
            // Only the removal of the set-aside old target may fail after success.
            EXPECT_TRUE(Text("the new content") == ReadBytes(Path("target")));
            // The leftover has a name the test does not know, so whatever is neither source nor
            // target is deleted. This lets the exact comparison below hold and keeps the file out
            // of the next run.
            for (const std::string& name : Names()) {
              if (name != "source" && name != "target") {
                EXPECT_TRUE(Delete(Path(name).c_str()));
              }
            }
          } else if (overwrite) {
            EXPECT_TRUE(Text("old") == ReadBytes(Path("target")));
          } else {
            EXPECT_EQ(kPathMissing, GetPathKind(Path("target").c_str()));
          }
          // After a failed copy to a new target only the source may remain. In the other cases the
          // target is there too, and a stray temporary file fails the comparison.
          std::set<std::string> expected = {"source"};
          if (overwrite || copied) expected.insert("target");
          EXPECT_EQ(expected, Names());
        },
        50);
    // Guards against a loop that passes because hardly any fault was injected.
    EXPECT_GE(failed, 4u);  // the copy did run into several injected failures
  }
}

TEST_F(FileFaults, ACopyWhoseSourceSizeCannotBeReadFails) {
  WriteBytes(Path("source"), Text("content"));
  FaultPlan plan;
  plan.slotMask = SlotBit(kSlotGetFileInfo);
  plan.code = kErrorInvalid;
  faults_.Arm(plan);
  EXPECT_FALSE(Copy(Path("source").c_str(), Path("copy").c_str(), false));
  faults_.Disarm();
  // One failed size query is enough to end the copy, and it leaves no target behind.
  EXPECT_EQ(1u, faults_.Failures());
  EXPECT_EQ(kPathMissing, GetPathKind(Path("copy").c_str()));
}

namespace {

struct Progress {
  int calls = 0;        // progress reports so far
  int cancelAfter = -1; // report that answers false; -1 never
  uint64_t last = 0;    // bytes done at the last report
};

// Stores the progress before deciding, so the last value is also set by the report that cancels.
// The count is raised before the comparison: a cancelAfter of 1 refuses the first report, and -1
// is never reached.
bool Report(uint64_t done, void* user) {
  auto* progress = static_cast<Progress*>(user);
  progress->last = done;
  return ++progress->calls != progress->cancelAfter;
}

}  // namespace

TEST_F(FileFaults, SlowPreallocationShrinksGrowsInClampedChunksAndCancels) {
  WriteBytes(Path("long"), std::vector<uint8_t>(100, 1));
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open(Path("long").c_str(), kOpenRead | kOpenWrite | kOpenExisting, &handle));
  PreallocateRequest request;
  InitPreallocateRequest(&request);
  // The file holds 100 bytes, so this request has to shorten it.
  request.size = 10;
  EXPECT_TRUE(PreallocateSlow(handle, &request));
  EXPECT_EQ(kPreallocateWritten, request.status);
  EXPECT_EQ(10u, GetFileInfo(handle)->size);

  // A chunk size below the minimum is used as 1,000,000.
  Progress progress;
  InitPreallocateRequest(&request);
  request.size = 2500000;
  request.chunkSize = 500;
  request.progress = Report;
  request.user = &progress;
  // Growing to 2,500,000 bytes in steps of 1,000,000 takes three writes, with one progress report
  // each. Steps of 500 would take thousands.
  faults_.Reset();
  EXPECT_TRUE(PreallocateSlow(handle, &request));
  EXPECT_EQ(3u, faults_.CallsOf(kSlotWriteAt));
  EXPECT_EQ(3, progress.calls);
  EXPECT_EQ(2500000u, progress.last);
  EXPECT_EQ(2500000u, GetFileInfo(handle)->size);
  // Filled with 0xff so that the zeros must come from the file. Offset 2,499,984 plus 16 is
  // exactly the new end.
  std::vector<uint8_t> tail(16, 0xff);
  EXPECT_TRUE(ReadAtExact(handle, tail.data(), 2499984, 16));
  EXPECT_TRUE(std::vector<uint8_t>(16, 0) == tail);

  Progress cancel;
  cancel.cancelAfter = 1;
  InitPreallocateRequest(&request);
  request.size = 5000000;
  request.progress = Report;
  request.user = &cancel;
  SetErrorChain(nullptr);
  EXPECT_FALSE(PreallocateSlow(handle, &request));
  EXPECT_EQ(kPreallocateCanceled, request.status);
  // A cancel shares its error code with unsupported calls, so the request's status is what
  // identifies it.
  EXPECT_EQ(kErrorUnsupported, GetLastErrorCode());
  ASSERT_NE(nullptr, GetErrorChain());
  EXPECT_NE(nullptr, strstr(GetErrorChain()->message, "PreallocateSlow - canceled - "));
  // The canceled call leaves the handle open, so closing it is still up to the caller.
  EXPECT_TRUE(Close(handle));
}

TEST_F(FileFaults, AnOpenThatPreallocatesKeepsThePreallocatedFile) {
  PreallocateRequest request;
  InitPreallocateRequest(&request);
  request.size = 3000000;
  // The folder "sub" does not exist yet, so the open below has to create it as well.
  FileHandle* handle = nullptr;
  // Create-always would empty the file again after its preallocation.
  ASSERT_TRUE(OpenPreallocated(Path("sub/prealloc").c_str(),
                               kOpenRead | kOpenWrite | kOpenCreateAlways | kOpenPreallocateFast |
                                   kOpenPreallocateSlow,
                               &request, &handle));
  // Both ways of preallocating are allowed, so either status will do. The size must be the same
  // with both.
  EXPECT_TRUE(request.status == kPreallocateWritten || request.status == kPreallocateExtended)
      << request.status;
  EXPECT_EQ(3000000u, GetFileInfo(handle)->size);
  EXPECT_TRUE(Close(handle));

  // A canceled preallocation fails the open.
  Progress cancel;
  cancel.cancelAfter = 1;
  InitPreallocateRequest(&request);
  request.size = 3000000;
  request.progress = Report;
  request.user = &cancel;
  EXPECT_FALSE(OpenPreallocated(Path("canceled").c_str(), kOpenWrite | kOpenPreallocateSlow,
                                &request, &handle));
  // The variable still held the handle closed above, so null shows that the failed open sets it
  // and leaves the caller nothing to close.
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(kPreallocateCanceled, request.status);
}
