// The prepatch runner over archives made by the library's own writer and
// signed with the test key: signature refusals, the list's grammar, hostile
// names, and failures that end the run.
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "GTest.h"
#include "Prepatch/PrepatchRunner.h"
#include "ScratchFolderTest.h"
#include "StrongSignature.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "WaitUntil.h"
#if TESSARIL_OS_POSIX
#include <sys/stat.h>
#endif

namespace {

const PrepatchKey kTestKey = {SignatureTestKey::kModulus, SignatureTestKey::kPublicExponent, "PREPATCH"};

class PrepatchRunnerTest : public TestSupport::ScratchFolderTest {
 protected:
  PrepatchRunnerTest() : ScratchFolderTest("PrepatchRunnerTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    base_ = folder_ + "/Patch/";
    archive_ = base_ + "patch.kvx";
    ASSERT_TRUE(Tessaril::File::CreateDirectory(base_.c_str(), true));
  }

  // Writes the archive with the list (without one when withList is false)
  // and two files, signed for the tag (null: not signed).
  void MakeArchive(const std::string& list, const char* tag = "PREPATCH", bool withList = true) {
    ArchiveBuilder::Recipe recipe;
    if (withList) recipe.files.push_back(ArchiveBuilder::PlainFile("prepatch.lst", list));
    recipe.files.push_back(ArchiveBuilder::PlainFile("a.txt", "file a"));
    recipe.files.push_back(ArchiveBuilder::PlainFile("sub/b.txt", "file b"));
    ASSERT_TRUE(ArchiveBuilder::Write(archive_, recipe));
    if (tag) {
      ASSERT_TRUE(StrongSignature::SignFile(archive_, tag));
    }
  }
  bool Exists(const std::string& relative) const {
    return Tessaril::File::GetPathKind((base_ + relative).c_str()) != Tessaril::File::kPathMissing;
  }
  void Touch(const std::string& path) { ASSERT_TRUE(ArchiveBuilder::WriteBytes(path, {'x'})); }
  std::string Detail(const PrepatchRunner& runner) const { return runner.GetDetail().c_str(); }
  // The base folder joined with the name as the runner joins them.
  std::string Joined(const std::string& name) const {
    char path[Tessaril::File::kPathBufferSize];
    return Tessaril::String::JoinPath(path, sizeof path, base_.c_str(), name.c_str()) ? path : "";
  }

  std::string base_;     // the archive's folder, ending in '/'
  std::string archive_;  // its path
};

TEST_F(PrepatchRunnerTest, OnlyArchivesSignedForTheKeyRun) {
  const std::string list = "extract a.txt\r\n";
  MakeArchive(list, nullptr);
  PrepatchRunner unsigned_(archive_.c_str(), 0, kTestKey);
  EXPECT_EQ(unsigned_.GetResult(), PrepatchRunner::kNotSigned);
  EXPECT_EQ(Detail(unsigned_), archive_);

  MakeArchive(list, "OTHER");
  EXPECT_EQ(PrepatchRunner(archive_.c_str(), 0, kTestKey).GetResult(), PrepatchRunner::kNotSigned);
  // The installer's own key does not take the test signature either.
  EXPECT_EQ(PrepatchRunner(archive_.c_str(), 0).GetResult(), PrepatchRunner::kNotSigned);
  EXPECT_FALSE(Exists("a.txt"));

  MakeArchive("", "PREPATCH", false);
  PrepatchRunner noList(archive_.c_str(), 0, kTestKey);
  EXPECT_EQ(noList.GetResult(), PrepatchRunner::kNoList);
  EXPECT_EQ(Detail(noList), archive_);

  const std::string missing = base_ + "missing.kvx";
  PrepatchRunner none(missing.c_str(), 0, kTestKey);
  EXPECT_EQ(none.GetResult(), PrepatchRunner::kCannotOpen);
  EXPECT_EQ(Detail(none), missing);
}

struct ListCase {
  const char* what;
  std::string list;
  int32_t result;
  std::string detail;                 // "$" stands for the archive path
  std::vector<std::string> present;   // below the base folder afterwards
  std::vector<std::string> absent;
};

TEST_F(PrepatchRunnerTest, ListsRunLineByLine) {
  const std::string longName(300, 'n');
  const ListCase cases[] = {
      {"extracts, with folders", "extract a.txt\r\nextract sub/b.txt\r\n", 1, "", {"a.txt", "sub/b.txt"}, {}},
      {"a last line without CR LF is not run", "extract a.txt\r\nextract sub/b.txt", 1, "", {"a.txt"}, {"sub"}},
      {"an empty list", "", 1, "", {}, {"a.txt"}},
      {"a list that starts with NUL", std::string("\0extract a.txt\r\n", 16), 1, "", {}, {"a.txt"}},
      {"other words, cases and blank lines are ignored",
       "Extract a.txt\r\nextracta.txt\r\n\r\nexecute\r\nDELETE a.txt\r\n", 1, "", {}, {"a.txt"}},
      {"an empty extract ends the run", "extract \r\nextract a.txt\r\n", 8, "", {}, {"a.txt"}},
      {"a file the archive lacks ends the run", "extract none.txt\r\nextract a.txt\r\n", 8, "$", {}, {"a.txt"}},
      {"deleting a missing file succeeds", "delete none.txt\r\nextract a.txt\r\n", 1, "", {"a.txt"}, {}},
      {"an empty delete ends the run", "delete \r\nextract a.txt\r\n", 9, "", {}, {"a.txt"}},
      {"an empty execute ends the run", "execute \r\nextract a.txt\r\n", 7, "", {}, {"a.txt"}},
      {"a failed execute ends the run", "execute none.exe\r\nextract a.txt\r\n", 7, "@none.exe", {}, {"a.txt"}},
      {"a name too long to join is refused, not cut", "extract " + longName + "\r\nextract a.txt\r\n", 8, longName,
       {}, {"a.txt"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Tessaril::File::DeleteDirectoryContents(base_.c_str(), true));
    MakeArchive(c.list);
    PrepatchRunner runner(archive_.c_str(), 0, kTestKey);
    EXPECT_EQ(runner.GetResult(), c.result);
    std::string detail = c.detail;
    if (detail == "$") detail = archive_;
    if (!detail.empty() && detail[0] == '@') detail = Joined(detail.substr(1));
    EXPECT_EQ(Detail(runner), detail);
    for (const std::string& name : c.present) EXPECT_TRUE(Exists(name)) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(Exists(name)) << name;
  }
}

// Names that would reach outside the archive's folder: each line is refused
// with its own result and the name as the detail, and touches nothing.
TEST_F(PrepatchRunnerTest, NamesStayInsideTheFolder) {
  const char* hostile[] = {"../victim.txt", "..\\victim.txt", "sub/../../victim.txt", "/victim.txt",
                           "\\victim.txt", "C:\\victim.txt", ".."};
  const std::string victim = folder_ + "/victim.txt";
  for (const char* name : hostile) {
    for (const char* word : {"extract ", "delete ", "execute "}) {
      SCOPED_TRACE(std::string(word) + name);
      Touch(victim);
      MakeArchive(std::string(word) + name + "\r\nextract a.txt\r\n");
      PrepatchRunner runner(archive_.c_str(), 0, kTestKey);
      const int32_t expected = word[1] == 'x' && word[2] == 't' ? 8 : word[0] == 'd' ? 9 : 7;
      EXPECT_EQ(runner.GetResult(), expected);
      EXPECT_EQ(Detail(runner), name);
      EXPECT_TRUE(Tessaril::File::IsFile(victim.c_str()));
      EXPECT_FALSE(Exists("a.txt"));
    }
  }
}

TEST_F(PrepatchRunnerTest, DeletesAndSkips) {
  Touch(base_ + "old.txt");
  MakeArchive("delete old.txt\r\nextract a.txt\r\n");
  EXPECT_EQ(PrepatchRunner(archive_.c_str(), 0, kTestKey).GetResult(), 1);
  EXPECT_FALSE(Exists("old.txt"));
  EXPECT_TRUE(Exists("a.txt"));

  // Every kind skipped: even lines that would fail count as done.
  Touch(base_ + "old.txt");
  ASSERT_TRUE(Tessaril::File::Delete((base_ + "a.txt").c_str()));
  MakeArchive("extract \r\ndelete old.txt\r\nexecute none.exe\r\nextract a.txt\r\n");
  PrepatchRunner skipped(archive_.c_str(), 7, kTestKey);
  EXPECT_EQ(skipped.GetResult(), 1);
  EXPECT_EQ(Detail(skipped), "");
  EXPECT_TRUE(Exists("old.txt"));
  EXPECT_FALSE(Exists("a.txt"));
}

// A write that fails ends the run: the program named after it must not
// start, whatever an earlier run left under its name.
TEST_F(PrepatchRunnerTest, AFailedWriteEndsTheRun) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory((base_ + "a.txt").c_str(), false));  // cannot be opened as a file
  MakeArchive("extract a.txt\r\nextract sub/b.txt\r\nexecute none.exe\r\n");
  PrepatchRunner runner(archive_.c_str(), 0, kTestKey);
  EXPECT_EQ(runner.GetResult(), 8);
  EXPECT_NE(Detail(runner).find("a.txt"), std::string::npos) << Detail(runner);
  EXPECT_FALSE(Exists("sub/b.txt"));
}

#if TESSARIL_OS_POSIX
TEST_F(PrepatchRunnerTest, ExecuteStartsTheProgramWithoutWaiting) {
  const std::string script = base_ + "run.sh";
  const std::string marker = base_ + "ran";
  const std::string text = "#!/bin/sh\ntouch '" + marker + "'\n";
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(script, ArchiveBuilder::Bytes(text.begin(), text.end())));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  MakeArchive("execute run.sh\r\n");
  PrepatchRunner runner(archive_.c_str(), 0, kTestKey);
  EXPECT_EQ(runner.GetResult(), 1);
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return Exists("ran"); }));
}
#endif

}  // namespace
