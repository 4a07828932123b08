// The archive wrappers over archives made by the library's own writer.
#include <string>

#include "ArchiveBuilder.h"
#include "Engine/KVXArchive.h"
#include "Tessaril/Kavex/ZFileEnumerator.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "FaultLayer.h"
#include "GTest.h"

namespace {

// Runs the archive, file and enumerator wrappers over a small real archive that SetUp writes
// afresh into a scratch folder for each test. It holds one file at the root ("read me", 7 bytes)
// and one inside a folder ("inner", 5 bytes), so reads, sizes and listings are checked against
// known contents. A test opens the archive first, then reaches its files through its handle or,
// with no handle given, through all open archives. Results come back as an InstallerStatus: level
// 0 is success, and the failures here give level 3.
class KVXArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    GetInstallerLocalization().Clear();
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("KVXArchiveTest", &created);
    // A fatal failure in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(created);
    path_ = root_ + "/Data.kvx";
    ArchiveBuilder::Recipe recipe;
    recipe.files.push_back(ArchiveBuilder::PlainFile("Readme.txt", "read me"));
    recipe.files.push_back(ArchiveBuilder::PlainFile("Folder\\Inner.txt", "inner"));
    ASSERT_TRUE(ArchiveBuilder::Write(path_, recipe));
  }
  void TearDown() override { (void)Tessaril::File::RemoveDirectoryTree(root_.c_str()); }
  std::string root_;
  std::string path_;
};

TEST_F(KVXArchiveTest, OpenReadClose) {
  KVXArchive archive;
  EXPECT_EQ(archive.GetName(), "<any>");
  ASSERT_EQ(archive.Open(path_.c_str(), nullptr, 0, 100, 0).level, 0);
  ASSERT_TRUE(archive.IsOpen());
  // A second Open on the same object is refused and must leave the first archive open. The message
  // starts with "<File" because the localisation is empty, so the key itself is shown.
  const InstallerStatus again = archive.Open(path_.c_str(), nullptr, 0, 100, 0);
  EXPECT_EQ(again.level, 3);
  EXPECT_EQ(again.message.find("<File"), 0u) << again.message;
  EXPECT_TRUE(archive.IsOpen());

  ByteBuffer buffer;
  ASSERT_EQ(KVXFile::ReadWholeFile("Readme.txt", archive.GetHandle(), buffer).level, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count()), "read me");
  // Through all open archives.
  KVXFile file;
  ASSERT_EQ(file.Open("Folder\\Inner.txt").level, 0);
  EXPECT_EQ(file.GetArchiveName(), "<unknown>");
  uint32_t size = 0;
  ASSERT_EQ(file.GetFileSize(&size).level, 0);
  EXPECT_EQ(size, 5u);
  // Six bytes, so that the oversized request below still fits the buffer whatever the read does.
  char bytes[6];
  EXPECT_EQ(file.Read(6, bytes).level, 3);  // one byte more than the file holds
  EXPECT_EQ(file.Close().level, 0);
  // The record form, detached from its archive.
  KVXOpenRequest request;
  request.name = "Readme.txt";
  request.archive = archive.GetHandle();
  HZFile* detached = nullptr;
  ASSERT_EQ(KVXFile::OpenFromArchiveEx(request, &detached).level, 0);
  // Released before the next call stores another handle in the same variable. That second handle
  // is kept open past the archive's Close.
  EXPECT_TRUE(HZFile::Release(detached));
  ASSERT_EQ(KVXFile::OpenDetached("Readme.txt", archive.GetHandle(), nullptr, 0, &detached).level, 0);

  const InstallerStatus missing = KVXFile::ReadWholeFile("Missing.txt", archive.GetHandle(), buffer);
  EXPECT_EQ(missing.level, 3);
  EXPECT_EQ(missing.action.code, kActionFile);
  // The buffer still held "read me" from the first read, so a count of 0 shows that the failure
  // emptied it.
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_EQ(file.AttachIfFileExists("Missing.txt", nullptr, archive.GetHandle()).action.code, kActionFile);
  EXPECT_EQ(file.AttachIfFileExists("Readme.txt", nullptr, archive.GetHandle()).level, 0);

  EXPECT_EQ(archive.Close().level, 0);
  EXPECT_FALSE(archive.IsOpen());
  // Closing an archive that is already closed succeeds.
  EXPECT_EQ(archive.Close().level, 0);
  // The detached file no longer holds its archive, and still reads.
  EXPECT_TRUE(ZFileFindArchiveByName(path_.c_str()).IsNull());
  char text[7];
  uint32_t done = 0;
  EXPECT_TRUE(ZFileReadFile(detached, text, sizeof(text), &done));
  EXPECT_EQ(std::string(text, done), "read me");
  EXPECT_TRUE(HZFile::Release(detached));
}

void NoSleep(uint32_t) {}

// A read of the archive's storage that keeps failing gives the media error,
// and a whole-file read leaves the buffer empty.
TEST_F(KVXArchiveTest, ReadFailures) {
  KVXArchive archive;
  ASSERT_EQ(archive.Open(path_.c_str(), nullptr, 0, 100, 0).level, 0);
  KVXFile file;
  // Opened before the fault is armed, so that the failure comes from the read and not from the
  // open.
  ASSERT_EQ(file.Open("Readme.txt", archive.GetHandle()).level, 0);
  const ZFileReadRetryHooks hooks = {NoSleep, nullptr};
  ZFileSetReadRetryHooks(&hooks);
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  TestSupport::FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotRead) |
                  Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt);
  // A single failure could be made good by a retry; this one lasts through all of them.
  plan.persistent = true;
  layer.Arm(plan);
  char text[7];
  const InstallerStatus status = file.Read(sizeof(text), text);
  ByteBuffer buffer;
  const InstallerStatus whole = KVXFile::ReadWholeFile("Readme.txt", archive.GetHandle(), buffer);
  // The faults and the hooks are undone before any check. The hooks are global and point to a
  // local, and no ASSERT stands in between that could leave early.
  layer.Disarm();
  ZFileSetReadRetryHooks(nullptr);
  EXPECT_EQ(status.level, 3);
  EXPECT_EQ(status.message.find("<MediaError"), 0u) << status.message;
  EXPECT_NE(status.message.find("(KVXFile::Read)"), ByteString::npos);
  EXPECT_EQ(whole.level, 3);
  EXPECT_EQ(buffer.Count(), 0u);
}

TEST_F(KVXArchiveTest, OpenFailures) {
  KVXArchive archive;
  // A path that does not exist, and a folder where an archive is expected.
  for (const std::string& bad : {root_ + "/Missing.kvx", root_}) {
    const InstallerStatus status = archive.Open(bad.c_str(), nullptr, 0, 100, 0);
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.action.code, kActionFile);
    EXPECT_FALSE(archive.IsOpen());
  }
  // Not an archive.
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(root_ + "/Text.kvx", ArchiveBuilder::Bytes(1000, 'x')));
  EXPECT_EQ(archive.Open((root_ + "/Text.kvx").c_str(), nullptr, 0, 100, 0).level, 3);
  EXPECT_EQ(archive.OpenWithOptions((root_ + "/Text.kvx").c_str(), 1000, 0).level, 3);
  // After four failed opens the same object still opens a good archive.
  ASSERT_EQ(archive.OpenWithOptions(path_.c_str(), 1000, 0).level, 0);
}

TEST_F(KVXArchiveTest, Enumerate) {
  KVXArchive archive;
  ASSERT_EQ(archive.Open(path_.c_str(), nullptr, 0, 100, 0).level, 0);
  KVXEnumerator enumerator;
  ASSERT_EQ(enumerator.Open(archive.GetHandle(), nullptr, ZFILE_ENUM_FILES | ZFILE_ENUM_FOLDERS).level, 0);
  // Refused while an enumeration is open, and the loop below shows that the first one goes on
  // undisturbed.
  EXPECT_EQ(enumerator.Open(archive.GetHandle(), nullptr, ZFILE_ENUM_FILES).level, 3);
  std::string seen;
  // The limit ends the loop even if the empty name that marks the end never comes.
  for (int guard = 0; guard < 10; ++guard) {
    ByteString name;
    bool isFolder = false;
    ASSERT_EQ(enumerator.Enumerate(name, isFolder).level, 0);
    if (name.empty()) break;
    // Folders are written as "Folder/;" and files as "Readme.txt;", so an entry reported as the
    // wrong kind is not found below.
    seen += std::string(name.c_str()) + (isFolder ? "/;" : ";");
  }
  EXPECT_NE(seen.find("Readme.txt;"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Folder/;"), std::string::npos) << seen;
  EXPECT_EQ(enumerator.Close().level, 0);
  // A bad flag word is refused by the library.
  EXPECT_EQ(enumerator.Open(archive.GetHandle(), nullptr, 0).level, 3);
}

}  // namespace
