// if/then/else and dataset blocks, through a parser that records the
// content it acts on.
// windows.h (through ScratchFolder.h) before the library headers that undo its renames.
#include "ScratchFolder.h"

#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/ConditionalBlocks.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerFile.h"
#include "Engine/StringHelpers.h"
#include "Engine/XMLParser.h"
#include "GTest.h"

namespace {

// Records the name attribute of every "item" that is not skipped.
class BlockParser : public XMLParser, public ComparisonParser, public DatasetParser {
 public:
  // Each recorded value is followed by a semicolon, in document order, so "2;4;" means items 2 and
  // 4 were processed and the others skipped.
  std::string items;

  InstallerStatus Item(const char** attributes) {
    // Attributes alternate name and value up to a null name, hence the step of two; n='1' appends
    // "1;".
    for (const char** p = attributes; p && p[0]; p += 2) items += std::string(p[1]) + ";";
    return InstallerStatus();
  }
  InstallerStatus Nothing(const char**) { return InstallerStatus(); }

 protected:
  InstallerStatus BeginDocument() override { return InstallerStatus(); }
  InstallerStatus StartElement(const char* name, const char** attributes) override {
    // Built once and shared by all parsers, so the handlers get their instance through the *this
    // passed to Parse.
    static const Table starts({
        {"if", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::BeginIf>},
        {"then", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::Then>},
        {"else", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::ToggleElse>},
        {"dataset", ElementHandler<BlockParser, DatasetParser, &DatasetParser::BeginDataset>},
        {"item", ElementHandler<BlockParser, BlockParser, &BlockParser::Item>},
        {"doc", ElementHandler<BlockParser, BlockParser, &BlockParser::Nothing>},
    });
    const std::string element = name;
    // The block elements always act; other content only while nothing skips.
    const bool block = element == "if" || element == "then" || element == "else" || element == "dataset";
    // Block elements must get through while skipping: EndElement runs for every closing tag, so an
    // inner if dropped here would still reach EndIf and pop the level of the outer one. Either
    // base class can ask for skipping, so both are checked.
    if (!block && (ComparisonParser::IsSkipping() || DatasetParser::IsSkipping())) return InstallerStatus();
    return starts.Parse(*this, name, attributes);
  }
  InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
  InstallerStatus EndElement(const char* name) override {
    // The else handler is the same toggle as in the start table, so the closing tag undoes what
    // the opening one did. A self-closed else toggles twice and leaves the content after it as it
    // was.
    static const Table ends({
        {"if", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::EndIf>},
        {"then", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::Then>},
        {"else", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::ToggleElse>},
        {"dataset", ElementHandler<BlockParser, DatasetParser, &DatasetParser::EndDataset>},
        {"item", ElementHandler<BlockParser, BlockParser, &BlockParser::Nothing>},
        {"doc", ElementHandler<BlockParser, BlockParser, &BlockParser::Nothing>},
    });
    return ends.Parse(*this, name, nullptr);
  }
  InstallerStatus EndDocument() override { return InstallerStatus(); }

 private:
  using Table = AttributeParser<BlockParser, const char**>;
};

// Runs each document through a real file and a fresh parser, against known shared state: condition
// A is true, B is false, and the symbol Lang expands to A. That state lives outside the fixture,
// so TearDown resets it for later tests.
class ConditionalBlocksTest : public testing::Test {
 protected:
  void SetUp() override {
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("ConditionalBlocksTest", &created);
    ASSERT_TRUE(created);
    GetConditions().Set("A", true);
    GetConditions().Set("B", false);
    GetSymbols().Clear();
    GetSymbols().DefineSymbol("Lang", "A");
  }
  void TearDown() override {
    GetConditions().Set("A", false);
    GetSymbols().Clear();
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }
  // The items a document's content yields, and the parse's level.
  std::string Items(const std::string& body, int32_t* level = nullptr) {
    const ByteString path = ToWindowsPath((root_ + "/doc.xml").c_str());
    // XML allows one root element, while many of the bodies have several elements side by side.
    const std::string document = "<doc>" + body + "</doc>";
    {
      // The inner scope ends this object's lifetime before the parser opens the same path.
      InstallerFile file;
      EXPECT_EQ(file.Create(path).level, 0);
      EXPECT_EQ(file.Overwrite(static_cast<uint32_t>(document.size()), document.data()).level, 0);
    }
    // A new parser per call keeps recorded items and skip levels from carrying over between
    // documents.
    BlockParser parser;
    const InstallerStatus status = parser.LoadXMLFromFile(path);
    if (level) *level = status.level;
    return parser.items;
  }
  std::string root_;
};

// In the first case an if without conditions counts as false: item 1 is skipped, else lets 2
// through, its end tag skips 3 again, and 4 stands outside. Conditions combine in attribute order:
// true A and then and_true B gives false, but with and_true B first, the later true_condition='A'
// decides alone and item 1 is processed.
TEST_F(ConditionalBlocksTest, NestingTable) {
  struct Case {
    const char* body;
    const char* items;
  } cases[] = {
      {"<if><item n='1'/><else><item n='2'/></else><item n='3'/></if><item n='4'/>", "2;4;"},
      {"<if true_condition='A'><then><item n='1'/></then><else/><item n='2'/></if>", "1;2;"},
      {"<if false_condition='A'><item n='1'/><else><item n='2'/></else></if>", "2;"},
      {"<if false_condition='B'><item n='1'/></if>", "1;"},
      {"<if true_condition='A' and_true_condition='B'><item n='1'/></if>", ""},
      {"<if and_true_condition='B' true_condition='A'><item n='1'/></if>", "1;"},
      {"<if true_condition='B' or_true_condition3='A'><item n='1'/></if>", "1;"},
      {"<if true_condition='A' and_false_condition='B'><item n='1'/></if>", "1;"},
      // A true if inside a skipped one stays skipped, its else too.
      {"<if true_condition='B'><if true_condition='A'><item n='1'/><else><item n='2'/></else></if></if>", ""},
      // An else outside any if skips its content; after it all is processed.
      {"<else><item n='1'/></else><item n='2'/>", "2;"},
      // Symbols are expanded; an unknown reference names no set condition.
      {"<if true_condition='{Lang}'><item n='1'/></if><if true_condition='{Nope}'><item n='2'/></if>", "1;"},
      {"<dataset name='x'><item n='1'/><dataset><item n='2'/></dataset></dataset>", "1;2;"},
  };
  for (const Case& c : cases) {
    // Starts at a value that differs from the expected 0, so a level that was never filled in
    // fails the check.
    int32_t level = -1;
    EXPECT_EQ(Items(c.body, &level), c.items) << c.body;
    EXPECT_EQ(level, 0) << c.body;
  }
}

// A failing if skips its content and pops only its own level.
TEST_F(ConditionalBlocksTest, FailedIfKeepsTheNesting) {
  int32_t level = -1;
  // The inner end tag pops only the failed if, so item 2 is still skipped by the false outer one;
  // the outer end tag then frees item 3. The error does not stop the parse, yet its level 3 is
  // still reported at the end.
  EXPECT_EQ(Items("<if true_condition='B'><if bogus='A'><item n='1'/></if><item n='2'/></if><item n='3'/>", &level),
            "3;");
  EXPECT_EQ(level, 3);
  // The valid true_condition after the bogus attribute does not rescue the if: item 1 stays
  // skipped, and item 2 is processed because the outer if is true.
  EXPECT_EQ(Items("<if true_condition='A'><if bogus='A' true_condition='A'><item n='1'/></if><item n='2'/></if>", &level),
            "2;");
  EXPECT_EQ(level, 3);
}

}  // namespace
