// Installer files and line output on a scratch folder; the read path also
// under the fault layer.
// windows.h (through ScratchFolder.h) before the library headers that undo its renames.
#include "ScratchFolder.h"

#include <string>

#include "Engine/InstallerFile.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "Tessaril/File.h"

namespace {

// These tests run the installer's file object, its line writer and its whole-file read against
// real files in a scratch folder that each test gets anew and removes afterwards. The fixture's
// helpers write and read through the same engine code under test, and checks compare bytes, status
// levels and action codes. The fault tests first prepare a file, then arm a plan naming the
// file-layer slots to fail, run the operation, and disarm before looking at the result.
class InstallerFileTest : public testing::Test {
 protected:
  // With the localization table empty, messages keep their raw tags, so tests can compare text
  // such as "<CouldntOpenFile ...>" literally.
  void SetUp() override {
    GetInstallerLocalization().Clear();
    bool created = false;
    root_ = ToWindowsPath(TestSupport::MakeScratchFolder("InstallerFileTest", &created).c_str());
    ASSERT_TRUE(created);
  }
  void TearDown() override { (void)Tessaril::File::RemoveDirectoryTree(root_.c_str()); }
  ByteString PathOf(const char* name) const { return root_ + "\\" + name; }
  // An ASSERT that fails here leaves only this helper, and the calling test goes on.
  void WriteBytes(const char* name, const std::string& bytes) {
    InstallerFile file;
    ASSERT_EQ(file.Create(PathOf(name)).level, 0);
    ASSERT_EQ(file.Overwrite(static_cast<uint32_t>(bytes.size()), bytes.data()).level, 0);
    ASSERT_EQ(file.Close().level, 0);
  }
  // A failed read comes back as the message in an extra pair of angle brackets, so it can't be
  // mistaken for an empty file, which gives "".
  std::string ReadBytes(const char* name) {
    ByteBuffer buffer;
    const InstallerStatus status = ReadFileIntoBuffer(PathOf(name), buffer);
    if (status.level != 0) return "<" + std::string(status.message.c_str()) + ">";
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count());
  }
  ByteString root_;
};

TEST_F(InstallerFileTest, OpenStateMachine) {
  InstallerFile file;
  // The path goes in with a forward slash; the message and later GetPath show it with the
  // separators already converted.
  const InstallerStatus missing = file.Open(root_ + "/missing.txt");
  EXPECT_EQ(missing.level, 3);
  EXPECT_EQ(missing.action.code, kActionFile);
  EXPECT_EQ(missing.message, "<CouldntOpenFile " + ToDisplayText(PathOf("missing.txt")) +
                                 "> <ContactTechSupport> (InstallerFile::Open)");
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetPath(), "<unknown>");
  ASSERT_EQ(file.Create(root_ + "/missing.txt").level, 0);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetPath(), PathOf("missing.txt"));
  // other.txt doesn't exist either, yet the code is kActionError and not kActionFile: the object
  // refuses because it is already open, and it keeps the path of its open file.
  const InstallerStatus twice = file.Open(PathOf("other.txt"));
  EXPECT_EQ(twice.level, 3);
  EXPECT_EQ(twice.action.code, kActionError);
  EXPECT_EQ(file.GetPath(), PathOf("missing.txt"));
  EXPECT_EQ(file.Close().level, 0);
  // Closing a closed file succeeds, so callers may close without asking first.
  EXPECT_EQ(file.Close().level, 0);
  // Closed: every operation reports it.
  uint32_t size = 0;
  char byte = 0;
  EXPECT_EQ(file.Read(1, &byte).action.code, kActionFile);
  EXPECT_EQ(file.Overwrite(1, &byte).action.code, kActionFile);
  EXPECT_EQ(file.GetFileSize(&size).level, 3);
  EXPECT_EQ(file.Resize(1).level, 3);
  EXPECT_EQ(file.SetTypeAndCreator(0, 0).action.code, kActionWrite);
}

// A placeholder opened in place is written from its start, and a path with
// no file stays without one: a writer never makes a file the install gave up.
TEST_F(InstallerFileTest, OpenInPlaceNeedsTheFileAndStartsAtZero) {
  WriteBytes("placeholder", "0123456789");
  InstallerFile file;
  ASSERT_EQ(file.OpenInPlace(PathOf("placeholder")).level, 0);
  EXPECT_EQ(file.GetPath(), PathOf("placeholder"));
  // Opening in place doesn't truncate: three bytes replace "012" and the other seven stay, giving
  // "abc3456789".
  EXPECT_EQ(file.Overwrite(3, "abc").level, 0);
  EXPECT_EQ(file.OpenInPlace(PathOf("placeholder")).level, 3);  // already open
  EXPECT_EQ(file.Close().level, 0);
  EXPECT_EQ(ReadBytes("placeholder"), "abc3456789");

  const InstallerStatus missing = file.OpenInPlace(PathOf("withdrawn"));
  EXPECT_EQ(missing.level, 3);
  EXPECT_EQ(missing.action.code, kActionFile);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(Tessaril::File::GetPathKind(PathOf("withdrawn").c_str()), Tessaril::File::kPathMissing);
}

TEST_F(InstallerFileTest, ReadWriteResize) {
  WriteBytes("data.bin", "hello world");
  InstallerFile file;
  ASSERT_EQ(file.Open(PathOf("data.bin")).level, 0);
  char text[5];
  ASSERT_EQ(file.Read(5, text).level, 0);
  EXPECT_EQ(std::string(text, 5), "hello");
  uint32_t size = 0;
  ASSERT_EQ(file.GetFileSize(&size).level, 0);
  EXPECT_EQ(size, 11u);
  // Growing the file leaves the read position at 5, so 20 - 5 = 15 bytes remain for the next read.
  ASSERT_EQ(file.Resize(20).level, 0);
  ASSERT_EQ(file.GetFileSize(&size).level, 0);
  EXPECT_EQ(size, 20u);
  char rest[20];
  // A read that can't be filled is an error, not a short count.
  const InstallerStatus past = file.Read(20, rest);  // only 15 bytes remain
  EXPECT_EQ(past.level, 3);
  EXPECT_EQ(past.action.code, kActionMediaRead);
  EXPECT_EQ(past.action.text, PathOf("data.bin"));
  ASSERT_EQ(file.Close().level, 0);
  EXPECT_EQ(ReadBytes("data.bin").size(), 20u);
  // The file isn't there yet. The first "<" comes from ReadBytes and the second from the message
  // itself, 17 characters in all.
  EXPECT_EQ(ReadBytes("empty.bin").substr(0, 17), "<<CouldntOpenFile");
  WriteBytes("empty.bin", "");
  EXPECT_EQ(ReadBytes("empty.bin"), "");
}

#if TESSARIL_OS_WIN32
TEST_F(InstallerFileTest, ResourceForksAreRefusedOnWindows) {
  WriteBytes("data.bin", "x");
  InstallerFile file;
  const InstallerStatus status = file.OpenRF(PathOf("data.bin"));
  EXPECT_EQ(status.action.code, kActionUnsupported);
  EXPECT_FALSE(file.IsOpen());
}
#endif

TEST_F(InstallerFileTest, LineWriter) {
  {
    LineWriter writer;
    ASSERT_EQ(writer.Create(PathOf("log.txt")).level, 0);
    ASSERT_EQ(writer.WriteLine("first").level, 0);
    // No line end follows, so these ten bytes are the unfinished last line that the append below
    // continues.
    ASSERT_EQ(writer.Write("0123456789").level, 0);
    // The destructor writes what is still buffered.
  }
  EXPECT_EQ(ReadBytes("log.txt"), "first\r\n0123456789");
  {
    LineWriter writer;
    ASSERT_EQ(writer.OpenForAppend(PathOf("log.txt")).level, 0);
    // An empty line is just "\r\n", which here ends the unfinished line from the first writer.
    ASSERT_EQ(writer.WriteLine("").level, 0);
    ASSERT_EQ(writer.Write(std::string(5000, 'z').c_str()).level, 0);  // past the buffer: written at once
    ASSERT_EQ(writer.Close().level, 0);
  }
  const std::string all = ReadBytes("log.txt");
  // 17 is "first" with its line end (7) plus the ten digits.
  EXPECT_EQ(all.size(), 17u + 2u + 5000u);
  EXPECT_EQ(all.substr(0, 20), "first\r\n0123456789\r\nz");
}

// Every failing call of the file layer during a whole-file read gives an
// error and an empty buffer, never a partial one.
TEST_F(InstallerFileTest, ReadFileIntoBufferUnderFaults) {
  const std::string content(10000, 'q');
  WriteBytes("data.bin", content);
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  // Both read slots are in the mask, so the test doesn't depend on which of them the read uses.
  const uint32_t mask = Tessaril::File::SlotBit(Tessaril::File::kSlotRead) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt);
  ByteBuffer buffer;
  InstallerStatus status;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        TestSupport::FaultPlan plan;
        plan.slotMask = mask;
        plan.failAt = n;
        plan.persistent = true;
        layer.Arm(plan);
        status = ReadFileIntoBuffer(PathOf("data.bin"), buffer);
        const bool fired = layer.Failures() > 0;
        layer.Disarm();
        return fired;
      },
      [&](const TestSupport::FaultRun& run) {
        // Success must mean the whole content, and an error is accepted only if a fault really
        // fired. The buffer is shared by the runs, so a failing one must also leave nothing from
        // before.
        if (status.level == 0) {
          ASSERT_EQ(buffer.Count(), content.size());
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count()), content);
        } else {
          EXPECT_TRUE(run.fired);
          EXPECT_EQ(status.level, 3);
          EXPECT_EQ(buffer.Count(), 0u);
        }
      });
  // Without this check the test would pass even if no fault had ever been hit.
  EXPECT_GT(faulted, 0u);
}

// A size change that fails names the shortfall: none while the volume has
// room for the size asked, the missing bytes when the free space reads 0.
TEST_F(InstallerFileTest, ResizeFailureNamesTheShortfall) {
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  InstallerFile file;
  ASSERT_EQ(file.Create(PathOf("sized.bin")).level, 0);
  TestSupport::FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotSetEndOfFile) |
                  Tessaril::File::SlotBit(Tessaril::File::kSlotSetFileInfo);
  plan.persistent = true;
  layer.Arm(plan);
  // The file is still empty and the volume has room for 4096 bytes, so the shortfall is "0"
  // although the call fails.
  const InstallerStatus roomy = file.Resize(4096);
  EXPECT_EQ(roomy.level, 3);
  EXPECT_EQ(roomy.action.code, kActionDiskSpace);
  EXPECT_EQ(roomy.action.text, "0");
  EXPECT_EQ(roomy.message.find("<Error"), 0u) << roomy.message;
  // Now the free-space query fails too and counts as 0 bytes free, so the shortfall is 4096 - 0 =
  // 4096.
  plan.slotMask |= Tessaril::File::SlotBit(Tessaril::File::kSlotGetFreeSpace);
  layer.Arm(plan);
  const InstallerStatus full = file.Resize(4096);
  EXPECT_EQ(full.action.code, kActionDiskSpace);
  EXPECT_EQ(full.action.text, "4096");
  layer.Disarm();
  // The failed calls leave the file open and usable.
  EXPECT_EQ(file.Resize(4096).level, 0);
}

// A write that fails loses the buffered bytes and reports Action 104; the
// close that follows still closes the file.
TEST_F(InstallerFileTest, LineWriterUnderWriteFaults) {
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  const uint32_t mask = Tessaril::File::SlotBit(Tessaril::File::kSlotWrite) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotWriteAt);
  InstallerStatus status;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        LineWriter writer;
        // Each run creates the log afresh; bytes left from an earlier run would spoil the size
        // checks below.
        EXPECT_EQ(writer.Create(PathOf("log.txt")).level, 0);
        TestSupport::FaultPlan plan;
        plan.slotMask = mask;
        plan.failAt = n;
        layer.Arm(plan);
        status = writer.WriteLine(std::string(5000, 'a').c_str());
        // The merged status must keep an error from any of the three calls, even when a later one
        // succeeds.
        status.Merge(writer.WriteLine("tail"));
        status.Merge(writer.Close());
        EXPECT_FALSE(writer.IsOpen());
        // The layer is disarmed before the check reads the log back.
        const bool fired = layer.Failures() > 0;
        layer.Disarm();
        return fired;
      },
      [&](const TestSupport::FaultRun& run) {
        const std::string written = ReadBytes("log.txt");
        if (!run.fired) {
          EXPECT_EQ(status.level, 0);
          // 5000 letters and their line end, then "tail" with its own: 5008 bytes. A lost write
          // must leave fewer.
          EXPECT_EQ(written.size(), 5000u + 2u + 6u);
        } else {
          EXPECT_EQ(status.level, 3);
          EXPECT_EQ(status.action.code, kActionWrite);
          EXPECT_LT(written.size(), 5000u + 2u + 6u);
        }
      });
  EXPECT_GT(faulted, 0u);
}

// A size the file layer cannot read is an error, never an empty file.
TEST_F(InstallerFileTest, UnreadableSizeIsAnError) {
  WriteBytes("sized.bin", "twelve bytes");
  InstallerFile file;
  ASSERT_EQ(file.Open(PathOf("sized.bin")).level, 0);
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  TestSupport::FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotGetFileInfo);
  plan.persistent = true;
  // Starts at 7, neither 0 nor the real size, so the 12 at the end can only come from the second
  // call.
  uint32_t size = 7;
  InstallerStatus status;
  EXPECT_TRUE(layer.FailsDuring(plan, [&] { status = file.GetFileSize(&size); }));
  EXPECT_EQ(status.level, 3);
  // The same open file answers again once the fault is over.
  EXPECT_EQ(file.GetFileSize(&size).level, 0);
  EXPECT_EQ(size, 12u);
}

}  // namespace
