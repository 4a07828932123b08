// The install-script parser: the operation sequence of an `install` root,
// skipped blocks, and parses that report an error and go on.
//
// The structure and archive operations come with their own classes; here
// test classes stand in for them through a parser that adds their rows in
// front of the real tables.
// windows.h (through ScratchFolder.h) before the library headers that undo its renames.
#include "ScratchFolder.h"

#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/UninstallData.h"
#include "Engine/UninstallUpdate.h"
#include "GTest.h"

namespace {

// An operation with no work of its own: both phases return the base's default, so the tests look
// at which operations were made and in what order, by their text.
class TestOp : public FileOperation {
 public:
  explicit TestOp(std::string text) : text(std::move(text)) {}
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override { return DefaultPhase(); }
  std::string text;  // class name and attributes
};

// A stand-in class: records its attributes; NoAttributes classes refuse any.
template <const char* Name, bool NoAttributes>
struct Op {
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
    if (NoAttributes) {
      InstallerStatus refused = RefuseAttributes(attributes, (std::string(Name) + "::Create").c_str());
      if (refused.IsFatal()) return refused;
    }
    std::string text = Name;
    // Attributes are name and value pairs ended by a null name, hence the step of 2; the array
    // itself may be null, as for end tags. With OpenArchive, the pair "name" and "a" gives
    // "OpenArchive name=a".
    for (const char** p = attributes; p && p[0]; p += 2) text += std::string(" ") + p[0] + "=" + p[1];
    out.reset(new TestOp(text));
    return InstallerStatus();
  }
};

// The names are arrays at namespace scope because a string literal cannot be the template argument
// for the Name pointer of Op.
constexpr char kBeginInstall[] = "BeginInstall";
constexpr char kOpenPass[] = "OpenPass";
constexpr char kOpenTargetPath[] = "OpenTargetPath";
constexpr char kCreateUninstallData[] = "CreateUninstallData";
constexpr char kUpdateUninstallData[] = "UpdateUninstallData";
constexpr char kCloseTargetPath[] = "CloseTargetPath";
constexpr char kFinishInstall[] = "FinishInstall";
constexpr char kOpenArchive[] = "OpenArchive";
constexpr char kCloseArchive[] = "CloseArchive";

// Leaves the pointer empty and returns just a notice. The test of errors expects CreateOp to
// replace that with a level 3 error naming the line.
InstallerStatus CreateNothing(std::unique_ptr<FileOperation>&, const char**) { return InstallerStatus::Notice("n"); }
InstallerStatus WarnWithoutOperation(std::unique_ptr<FileOperation>&, const char**) {
  return InstallerStatus::Warning("only a warning");
}

class ScriptParser : public FileListParser {
 public:
  using FileListParser::FileListParser;

 protected:
  InstallerStatus StartElement(const char* name, const char** attributes) override {
    const std::string element = name;
    if (element == "install") return CreateInstallOps<Op<kBeginInstall, true>, Op<kOpenPass, true>>(attributes);
    if (element == "archive") return CreateOp<Op<kOpenArchive, false>>(attributes);
    if (element == "nothing") return CreateOp(&CreateNothing, attributes);
    if (element == "warnonly") return CreateOp(&WarnWithoutOperation, attributes);
    return FileListParser::StartElement(name, attributes);
  }
  InstallerStatus EndElement(const char* name) override {
    const std::string element = name;
    // EndInstall is given five classes but uses a part of them: without Win32 just FinishInstall,
    // with it also the target path pair around either CreateUninstallData or UpdateUninstallData.
    // An end tag has no attributes, hence the null.
    if (element == "install")
      return EndInstall<Op<kOpenTargetPath, false>, Op<kCreateUninstallData, false>, Op<kUpdateUninstallData, false>,
                        Op<kCloseTargetPath, true>, Op<kFinishInstall, true>>(nullptr);
    if (element == "archive") return CreateOp<Op<kCloseArchive, true>>(nullptr);
    if (element == "nothing" || element == "warnonly") return InstallerStatus();
    return FileListParser::EndElement(name);
  }
};

class FileListParserTest : public testing::Test {
 protected:
  void SetUp() override {
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
    GetSymbols().Clear();
    GetConditions().Set("Win32", false);
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("FileListParserTest", &created);
    ASSERT_TRUE(created);
  }
  void TearDown() override {
    GetInstallerProductData().Clear();
    GetConditions().Set("Win32", false);
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }

  // Each script goes to the same file, so a second call replaces the first script. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  ByteString Write(const std::string& script) {
    const ByteString path = ToWindowsPath((root_ + "/InstallerFileList.xml").c_str());
    InstallerFile file;
    EXPECT_EQ(file.Create(path).level, 0);
    EXPECT_EQ(file.Overwrite(static_cast<uint32_t>(script.size()), script.data()).level, 0);
    EXPECT_EQ(file.Close().level, 0);
    return path;
  }
  // Parses with the stand-in rows.
  InstallerStatus Parse(const std::string& script) {
    // The list is a member so that a test can read it after the parser is gone; clearing it first
    // makes Operations() show this parse alone.
    list_.Clear();
    const ByteString path = Write(script);
    // LoadFromFile drops symbol overrides, as the last test checks; this helper drives a parser
    // object directly and so does the same itself.
    GetSymbols().ResetToLoaded();
    ScriptParser parser(list_);
    return parser.LoadXMLFromFile(path);
  }
  std::vector<std::string> Operations() const {
    std::vector<std::string> texts;
    // The reference cast throws std::bad_cast for an operation that is not a TestOp, so a real
    // class coming in through the base tables fails the test.
    for (size_t i = 0; i < list_.GetCount(); ++i) texts.push_back(dynamic_cast<TestOp&>(list_.GetAt(i)).text);
    return texts;
  }

  std::string root_;
  FileOperationList list_;
};

TEST_F(FileListParserTest, InstallRootGetsItsUninstallDataOnWindowsOnly) {
  const struct {
    bool win32;
    bool baseUninstallKey;
    std::vector<std::string> operations;
  } cases[] = {
      {false, false, {"BeginInstall", "OpenPass", "OpenArchive name=a", "CloseArchive", "FinishInstall"}},
      {true,
       false,
       {"BeginInstall", "OpenPass", "OpenArchive name=a", "CloseArchive", "OpenTargetPath location=uninstall",
        "CreateUninstallData path=Uninstall.xml", "CloseTargetPath", "FinishInstall"}},
      {true,
       true,
       {"BeginInstall", "OpenPass", "OpenArchive name=a", "CloseArchive", "OpenTargetPath location=uninstall",
        "UpdateUninstallData path=Uninstall.xml", "CloseTargetPath", "FinishInstall"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.win32) + std::to_string(c.baseUninstallKey));
    GetConditions().Set("Win32", c.win32);
    // Product data outlives the iteration, so a key defined for one row has to go before the next
    // row decides between create and update.
    GetInstallerProductData().Clear();
    if (c.baseUninstallKey) GetInstallerProductData().DefineSymbol("BaseUninstallRegistryKey", "HKLM\\X\\Path");
    EXPECT_EQ(Parse("<install>\n  text between\n  <archive name='a'/>\n</install>").level, 0);
    EXPECT_EQ(Operations(), c.operations);
    // Each operation knows the line of its element (an end tag's for what
    // the end makes), for the messages that name it.
    std::vector<uint32_t> lines;
    for (size_t i = 0; i < list_.GetCount(); ++i) lines.push_back(list_.GetAt(i).GetScriptLine());
    std::vector<uint32_t> expected = {1, 1, 3, 3};
    // The first four operations are the same in each row; the rest come from the closing tag. Five
    // operations give 1, 1, 3, 3, 4, and eight end in four 4s.
    expected.resize(c.operations.size(), 4);
    EXPECT_EQ(lines, expected);
  }
}

// Both refusals have level 3, and the second one's message is what remains. The closing tag is
// still handled, so FinishInstall stands alone in the list: a failed parse shows in the status,
// not in an empty list.
TEST_F(FileListParserTest, InstallWithAnAttributeFailsForBothClassesAndCreatesNeither) {
  const InstallerStatus status = Parse("<install x='1'></install>");
  EXPECT_EQ(status.level, 3);
  EXPECT_EQ(status.message, "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)");
  EXPECT_EQ(Operations(), std::vector<std::string>{"FinishInstall"});
}

TEST_F(FileListParserTest, SkippedBlocksCreateNothing) {
  GetConditions().Set("Yes", true);
  GetConditions().Set("No", false);
  // Archive a sits under a false condition and c in the else of a true one, so both are dropped
  // together with their CloseArchive; b, and d inside the dataset, remain.
  EXPECT_EQ(Parse("<install><if true_condition='No'><archive name='a'/></if>"
                  "<if true_condition='Yes'><then><archive name='b'/></then><else><archive name='c'/></else></if>"
                  "<dataset name='Any'><archive name='d'/></dataset></install>")
                .level,
            0);
  EXPECT_EQ(Operations(), (std::vector<std::string>{"BeginInstall", "OpenPass", "OpenArchive name=b", "CloseArchive",
                                                    "OpenArchive name=d", "CloseArchive", "FinishInstall"}));
}

// Unknown elements and factories that create nothing are reported, and the
// parse goes on: later elements, and the content of an unknown element,
// still create their operations.
TEST_F(FileListParserTest, ErrorsAreReportedAndTheParseGoesOn) {
  const struct {
    const char* element;
    int32_t level;
    const char* message;
  } cases[] = {
      {"<unknown_op name='x'><archive name='in'/></unknown_op>", 3,
       "Unrecognized attribute \"unknown_op\". (AttributeParser::Parse)"},
      {"<uninstall_entire_folder/>", 3, "Unrecognized attribute \"uninstall_entire_folder\". (AttributeParser::Parse)"},
      {"<create_streaming_manifest/>", 3,
       "Unrecognized attribute \"create_streaming_manifest\". (AttributeParser::Parse)"},
      {"<nothing/>", 3, "Unknown XML parse error on line 2. <ContactTechSupport> (FileListParser::CreateOp)"},
      {"<warnonly/>", 2, "only a warning"},
      {"<preallocate size='9'/>", 0, ""},
      {"<if bogus='1'><archive name='skipped'/></if>", 3, "Unrecognized attribute \"bogus\". (AttributeParser::Parse)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    const InstallerStatus status =
        Parse(std::string("<install>\n") + c.element + "\n<archive name='after'/></install>");
    EXPECT_EQ(status.level, c.level);
    EXPECT_EQ(status.message, c.message);
    const std::vector<std::string> operations = Operations();
    // BeginInstall, OpenPass, the open and close of "after" and FinishInstall make at least five.
    // The assertion also keeps size() - 3 below from wrapping around, as size() is unsigned.
    ASSERT_GE(operations.size(), 5u);
    EXPECT_EQ(operations[operations.size() - 3], "OpenArchive name=after");
  }
  (void)Parse("<install><unknown_op><archive name='in'/></unknown_op></install>");
  // Index 2 is the first place after BeginInstall and OpenPass, so the unknown element itself left
  // no operation there.
  EXPECT_EQ(Operations()[2], "OpenArchive name=in");
}

// A huge script of unknown and nested elements is one error, not a crash.
TEST_F(FileListParserTest, HugeScriptIsReportedAsItsWorstError) {
  std::string script = "<install>";
  // No unknown_op is closed before this loop ends, so the nesting grows to 20000 below install
  // while each level adds one finished archive.
  for (int i = 0; i < 20000; ++i) script += "<unknown_op a='1'><archive name='x'/>";
  for (int i = 0; i < 20000; ++i) script += "</unknown_op>";
  script += "</install>";
  const InstallerStatus status = Parse(script);
  EXPECT_EQ(status.level, 3);
  EXPECT_EQ(status.message, "Unrecognized attribute \"unknown_op\". (AttributeParser::Parse)");
  // BeginInstall and OpenPass, an open and a close for each of the 20000 archives, and
  // FinishInstall: 40003.
  EXPECT_EQ(list_.GetCount(), 2u + 2 * 20000 + 1);
}

TEST_F(FileListParserTest, LoadsDropEarlierOverridesAndReportBrokenScripts) {
  GetSymbols().DefineSymbol("Kept", "loaded");
  GetSymbols().SetSymbol("Kept", "override");
  const ByteString path = Write("<install>");  // not well-formed
  FileOperationList list;
  const InstallerStatus broken = FileListParser::LoadFromFile(path, list);
  EXPECT_EQ(broken.level, 3);
  EXPECT_EQ(*GetSymbols().Find("Kept"), "loaded");

  const InstallerStatus missing = FileListParser::LoadFromFile(ToWindowsPath((root_ + "/None.xml").c_str()), list);
  EXPECT_EQ(missing.level, 3);

  // The real tables: `install` makes its operations; an element whose class
  // is not built yet is refused like any element the tables lack.
  list.Clear();
  const InstallerStatus parsed = FileListParser::LoadFromFile(Write("<install><preallocate/></install>"), list);
  EXPECT_EQ(parsed.level, 0) << parsed.message;
  EXPECT_EQ(list.GetCount(), 3u);  // BeginInstall, OpenPass, FinishInstall
  list.Clear();
  const InstallerStatus refused = FileListParser::LoadFromFile(Write("<install><unknown_op/></install>"), list);
  EXPECT_EQ(refused.message, "Unrecognized attribute \"unknown_op\". (AttributeParser::Parse)");
  EXPECT_EQ(list.GetCount(), 3u);
  // On Windows the end of `install` writes the uninstall data; a product
  // that keeps it under BaseUninstallRegistryKey updates the document it has
  // instead of replacing it.
  GetConditions().Set("Win32", true);
  list.Clear();
  EXPECT_EQ(FileListParser::LoadFromFile(Write("<install></install>"), list).level, 0);
  // In order: BeginInstall, OpenPass, OpenTargetPath, the uninstall data operation,
  // CloseTargetPath and FinishInstall. GetAt(3) below is the fourth of them, so the count must
  // hold first.
  ASSERT_EQ(list.GetCount(), 6u);
  EXPECT_NE(dynamic_cast<CreateUninstallData*>(&list.GetAt(3)), nullptr);
  GetInstallerProductData().DefineSymbol("BaseUninstallRegistryKey", "HKLM\\X\\Path");
  // Its creation first imports an older installation into the uninstall
  // folder: there is none here.
  GetInstallerState().SetPath(InstallerState::kUninstallFolder, ToWindowsPath(root_.c_str()) + "\\");
  list.Clear();
  const InstallerStatus update = FileListParser::LoadFromFile(Write("<install></install>"), list);
  // Put back before the checks, because a failing ASSERT returns at once and would leave the
  // scratch folder in the shared state.
  GetInstallerState().SetPath(InstallerState::kUninstallFolder, "");
  EXPECT_EQ(update.level, 0) << update.message;
  ASSERT_EQ(list.GetCount(), 6u);
  const auto* updater = dynamic_cast<UpdateUninstallData*>(&list.GetAt(3));
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->GetPath(), "Uninstall.xml");
}

}  // namespace
