// The option table: values by index, the repeated patch list, and where
// parsing stops.
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "GTest.h"

namespace {

// Drives the process-wide option table through its free functions: a test hands an argument list
// to Parse, then reads values back by option index. The table outlives each test and a second
// parse without a clear changes nothing, so the fixture clears it before and after every test, and
// a test that wants a fresh second parse must call ClearCommandLine in between.
class CommandLineTest : public testing::Test {
 protected:
  void SetUp() override { ClearCommandLine(); }
  void TearDown() override { ClearCommandLine(); }
  void Parse(std::vector<const char*> arguments) {
    // Slot 0 holds the program name, as in main's argv, so the options under test start at index
    // 1.
    arguments.insert(arguments.begin(), "Installer.exe");
    ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
  }
};

TEST_F(CommandLineTest, AbsentOptionsAreEmpty) {
  Parse({});
  // Both ends run one past the table: -1 and kOptionCount must also give an empty string, and
  // EXPECT_STREQ would fail on null.
  for (int32_t index = -1; index <= kOptionCount; ++index) EXPECT_STREQ(GetCommandLineOption(index), "") << index;
  EXPECT_TRUE(GetPatchList().empty());
}

TEST_F(CommandLineTest, ValuesByIndex) {
  // Mixes "--name value" with "--name=value"; a value taken wrongly would throw off the options
  // after it.
  Parse({"--path", "D:\\Setup", "--cancelAt=50", "--destination", "C:\\Game", "--noui", "1", "--hiddenPort=7",
         "--locale", "en"});
  EXPECT_STREQ(GetCommandLineOption(kOptionPath), "D:\\Setup");
  EXPECT_STREQ(GetCommandLineOption(kOptionCancelAt), "50");
  EXPECT_STREQ(GetCommandLineOption(kOptionDestination), "C:\\Game");
  EXPECT_STREQ(GetCommandLineOption(kOptionNoUi), "1");
  EXPECT_STREQ(GetCommandLineOption(kOptionHiddenPort), "7");
  EXPECT_STREQ(GetCommandLineOption(kOptionLocale), "en");
  EXPECT_STREQ(GetCommandLineOption(kOptionTomes), "");
  // Names compare as written.
  ClearCommandLine();
  Parse({"--PATH", "x"});
  EXPECT_STREQ(GetCommandLineOption(kOptionPath), "");
}

TEST_F(CommandLineTest, RepeatedPatchList) {
  Parse({"--patchlist", "first.kvx", "--xml=Page.xml", "--patchlist=second.kvx", "--xml", "Other.xml"});
  ASSERT_EQ(GetPatchList().size(), 2u);
  EXPECT_EQ(GetPatchList()[0], "first.kvx");
  EXPECT_EQ(GetPatchList()[1], "second.kvx");
  // The indexed value is the last one given, while the patch list keeps both in order.
  EXPECT_STREQ(GetCommandLineOption(kOptionPatchList), "second.kvx");
  EXPECT_STREQ(GetCommandLineOption(kOptionXml), "Other.xml");
}

TEST_F(CommandLineTest, ParsingStopsAtWhatItCannotHandle) {
  Parse({"--path", "kept", "--bogus", "x", "--xml", "lost"});
  EXPECT_STREQ(GetCommandLineOption(kOptionPath), "kept");
  EXPECT_STREQ(GetCommandLineOption(kOptionXml), "");
  ClearCommandLine();
  Parse({"--xml", "kept", "--path"});  // a missing value
  EXPECT_STREQ(GetCommandLineOption(kOptionXml), "kept");
  EXPECT_STREQ(GetCommandLineOption(kOptionPath), "");
}

TEST_F(CommandLineTest, ParsedOnce) {
  Parse({"--path", "first"});
  Parse({"--path", "second", "--xml", "x"});
  EXPECT_STREQ(GetCommandLineOption(kOptionPath), "first");
  // The first parse never set this option, so an empty value shows the second list was ignored
  // whole, not just where it would overwrite.
  EXPECT_STREQ(GetCommandLineOption(kOptionXml), "");
  SetCommandLineOption("opened", kOptionPath);
  EXPECT_STREQ(GetCommandLineOption(kOptionPath), "opened");
}

}  // namespace
