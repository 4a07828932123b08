// What the writers refuse before they change anything: the names an archive
// keeps for itself, an archive whose list of names is incomplete, and a
// storage stream asking for layers that are not built. Each refusal leaves a
// clear error and the archive on disk as it was.
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"

namespace {

class ArchiveWriteGuards : public TestSupport::ScratchFolderTest {
 protected:
  ArchiveWriteGuards() : ScratchFolderTest("ArchiveWriteGuards") {}

  ArchiveBuilder::Recipe TwoFiles(uint16_t version) {
    ArchiveBuilder::Recipe recipe;
    recipe.version = version;
    recipe.files.push_back(ArchiveBuilder::PlainFile("a.txt", "alpha"));
    recipe.files.push_back(ArchiveBuilder::CompressedFile("dir\\b.bin", ArchiveBuilder::Bytes(3000, 'b')));
    return recipe;
  }
};

TEST_F(ArchiveWriteGuards, TheNamesTheArchiveKeepsForItselfAreRefused) {
  const char* const reserved[] = {"(listfile)", "(LISTFILE)", "(attributes)", "(Attributes)", "(signature)"};
  for (const uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    const std::string path = Path("reserved.kvx");
    ASSERT_TRUE(ArchiveBuilder::Write(path, TwoFiles(version)));
    // Twice: a caller's "(listfile)" would shadow the real one, and the
    // second write-back of such an archive fails.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      HZArchive archive;
      ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_WRITABLE, &archive));
      for (const char* name : reserved) {
        for (const uint32_t flags : {0u, ZFILE_CREATE_REPLACE}) {
          SCOPED_TRACE(name);
          HZFile* file = nullptr;
          ZFileSetLastError(0);
          EXPECT_FALSE(ZFileCreateFile(archive, name, 4, flags, &file));
          EXPECT_EQ(file, nullptr);
          EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_INVALID);
        }
      }
      const std::string added = "added" + std::to_string(round) + ".txt";
      ASSERT_TRUE(ArchiveBuilder::WriteFile(archive, added, "new", 0));
      ASSERT_TRUE(ZFileCloseArchive(archive));

      ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &archive));
      EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "a.txt"), "alpha");
      EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "dir\\b.bin"), std::string(3000, 'b'));
      EXPECT_EQ(ArchiveBuilder::ReadFile(archive, added), "new");
      std::string list = ArchiveBuilder::ReadFile(archive, ZFILE_LISTFILE_NAME);
      EXPECT_EQ(list.find("(listfile)"), std::string::npos);
      EXPECT_NE(list.find(added), std::string::npos);
      EXPECT_TRUE(ZFileCloseArchive(archive));
    }
  }
}

// Only the whole name is the archive's: in a folder it is an ordinary one.
TEST_F(ArchiveWriteGuards, OnlyTheWholeNameIsReserved) {
  const std::string path = Path("view.kvx");
  ASSERT_TRUE(ArchiveBuilder::Write(path, TwoFiles(1)));
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_WRITABLE, &archive));
  EXPECT_TRUE(ArchiveBuilder::WriteFile(archive, "sub\\(listfile)", "ordinary", 0));
  ASSERT_TRUE(ZFileCloseArchive(archive));
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &archive));
  EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "sub\\(listfile)"), "ordinary");
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

// With "(listfile)" damaged, a file has no name: the write-back could not
// rebuild the hash table and would lose every change. No change is taken.
TEST_F(ArchiveWriteGuards, AnArchiveWithAnIncompleteNameListIsNotMadeWritable) {
  for (const uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    ArchiveBuilder::Bytes image = ArchiveBuilder::Build(TwoFiles(version));
    ASSERT_FALSE(image.empty());
    ZFileBlockRecord list;
    ASSERT_TRUE(ArchiveBuilder::Locate(image, ZFILE_LISTFILE_NAME, &list));
    ASSERT_GT(list.storedSize, 4u);
    for (uint64_t i = 0; i < list.storedSize; ++i) image[list.position + i] ^= 0x5A;
    const std::string path = Path("damaged.kvx");
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(path, image));

    HZArchive archive;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_WRITABLE, &archive));
    EXPECT_EQ(ArchiveBuilder::ReadFile(archive, "a.txt"), "alpha");  // reading is not refused
    HZFile* file = nullptr;
    ZFileSetLastError(0);
    EXPECT_FALSE(ZFileCreateFile(archive, "new.txt", 3, 0, &file));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_ARCHIVE_READ_ONLY);
    EXPECT_EQ(ZFileDeleteFile(archive, "a.txt", 0), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_ARCHIVE_READ_ONLY);
    EXPECT_TRUE(ZFileCloseArchive(archive));

    EXPECT_EQ(ArchiveBuilder::ReadBytes(path), image);
    EXPECT_FALSE(Tessaril::File::IsFile((path + ZFILE_BACKUP_SUFFIX).c_str()));
  }
}

// The cache flag asks for the block cache and the verify layer below it;
// while they are not built the stack would write unverified, saying nothing.
TEST_F(ArchiveWriteGuards, AStreamAskingForLayersNotBuiltIsRefused) {
  const std::string path = Path("cached.kvx");
  HZFile* file = nullptr;
  ZFileSetLastError(0);
  EXPECT_FALSE(ZFileOpenPathIOUnit(path.c_str(), kZFilePathWrite | kZFilePathCache, nullptr, &file));
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_INVALID);
  EXPECT_FALSE(Tessaril::File::IsFile(path.c_str()));
  // Without the flag the same open works.
  ASSERT_TRUE(ZFileOpenPathIOUnit(path.c_str(), kZFilePathWrite, nullptr, &file));
  EXPECT_TRUE(HZFile::Release(file));
}

}  // namespace
