// The component description and the record-text document: records in
// document order, texts that expat hands over in pieces, and hostile
// documents that must fail cleanly with what was complete before.
#include <string>

#include "GTest.h"
#include "Version/Version.h"

namespace {

using Version::ComponentRecord;
using Version::ComponentRecordList;
using Version::FourCharCode;

struct Parsed {
  bool ok;
  ComponentRecordList records;
};

Parsed Parse(const std::string& text, const char* located = "C:\\Games\\F2") {
  Parsed parsed;
  // The length is passed on, so a zero byte inside the text reaches the parser and does not cut
  // the document short.
  parsed.ok = Version::ParseComponentXml(&parsed.records, located, text.data(), text.size());
  return parsed;
}

std::string Describe(const ComponentRecord& record) {
  return std::string(record.program.ToString().c_str()) + "/" + record.component.ToString().c_str() + "/" +
         record.version.c_str() + "@" + record.path.c_str();
}

TEST(ComponentXmlTest, OneComponentBecomesOneRecordWithTheLocatedPath) {
  const Parsed parsed = Parse(
      "<?xml version=\"1.0\"?>\n<component>\n  <product>FP2</product>\n  <name>Game</name>\n"
      "  <version>2.1.0.1</version>\n</component>\n");
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.records.size(), 1u);
  // The old program code FP2 is read as F2.
  EXPECT_EQ(Describe(parsed.records[0]), "F2/Game/2.1.0.1@C:\\Games\\F2");
}

TEST(ComponentXmlTest, ComponentsAnywhereYieldRecordsInDocumentOrder) {
  // Components count at any depth, here directly under the root and inside group. Product and name
  // may come in either order, and unknown elements such as note and extra add nothing.
  const Parsed parsed = Parse(
      "<components><note>ignored <b>here</b></note>"
      "<component><product>RoR</product><name>Gamer</name><version>1.2</version><extra>x</extra></component>"
      "<group><component><name>enUS</name><product>CLNT</product></component></group>"
      "</components>");
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.records.size(), 2u);
  EXPECT_EQ(Describe(parsed.records[0]), "RoR/Game/1.2@C:\\Games\\F2");  // Gamer gives Game
  EXPECT_EQ(Describe(parsed.records[1]), "CLNT/enUS/@C:\\Games\\F2");   // no version: empty
}

TEST(ComponentXmlTest, TextSplitIntoPiecesIsCollectedWhole) {
  // Character references, entities, CDATA and line breaks all make expat
  // hand over an element's text in several pieces.
  const Parsed parsed = Parse(
      "<component><product>F&#80;2</product><name>G<![CDATA[am]]>e</name>"
      "<version>2&#46;1.0&amp;1\nbeta</version></component>");
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.records.size(), 1u);
  // Character 80 is P, so the product collects to FP2 and is then read as F2: the renaming applies
  // to the whole text and not to a piece. The version joins 2, a dot, 1.0, an ampersand, 1, the
  // line break and beta.
  EXPECT_EQ(Describe(parsed.records[0]), "F2/Game/2.1.0&1\nbeta@C:\\Games\\F2");
}

TEST(ComponentXmlTest, ALongValueAcrossParserBuffersStaysWhole) {
  // Longer than expat's internal buffers, with line breaks inside.
  std::string version;
  for (int i = 0; i < 5000; ++i) version += "1.2.3.4\n";
  const Parsed parsed = Parse("<component><product>F2</product><version>" + version + "</version></component>");
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].version.size(), version.size());
  EXPECT_EQ(parsed.records[0].version.c_str(), version);
}

TEST(ComponentXmlTest, ASecondValueElementReplacesTheFirst) {
  const Parsed parsed =
      Parse("<all><component><product>RoR</product><product>F2</product><version>1</version><version>2</version>"
            "</component><component><product>G3</product></component></all>");
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.records.size(), 2u);
  // The second value takes over and is not appended: F2 and 2, not RoRF2 and 12. There is no name
  // element, so the middle field stays empty.
  EXPECT_EQ(Describe(parsed.records[0]), "F2//2@C:\\Games\\F2");
  // Each component starts with empty values.
  EXPECT_EQ(Describe(parsed.records[1]), "G3//@C:\\Games\\F2");
}

TEST(ComponentXmlTest, RecordsCompletedBeforeAnErrorStayAndTheListIsNotEmptied) {
  ComponentRecordList records;
  // A record from before the call. Unlike the readers chosen by decode type, the parser adds to
  // the list it is given, so one old and one completed record make two.
  records.push_back({FourCharCode("Old"), FourCharCode("One"), "p", "v"});
  const std::string text =
      "<all><component><product>F2</product><name>Game</name><version>3</version></component>"
      "<component><product>RoR</product>";
  EXPECT_FALSE(Version::ParseComponentXml(&records, "here", text.c_str()));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Describe(records[1]), "F2/Game/3@here");
}

TEST(ComponentXmlTest, HostileDocumentsFailWithoutHarm) {
  std::string deep;
  // 20000 open elements, none closed: the parse fails in any case, but handling that used the
  // stack for each level could run out of it here.
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  // Nine levels of ten references each: a billion "lol"s if expanded.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    // Each level refers ten times to the one below: l1 stands for 30 characters, l2 for 300, and
    // l9 for three billion, out of a document of less than a thousand bytes.
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><component><version>&l9;</version></component>";
  struct Case {
    const char* label;
    std::string text;
    size_t records;
  };
  // Two roots gives 1, since an empty component is already complete when the second root breaks
  // the rules. The zero byte text needs its length of 45, or the string would end behind F2. In
  // the bad UTF-8 text C3 announces a second byte from 80 to BF, which 28 is not.
  const Case cases[] = {
      {"empty", "", 0},
      {"not XML", "TESSARIL", 0},
      {"two roots", "<component/><component/>", 1},
      {"unclosed", "<component><product>F2", 0},
      {"mismatched", "<component><product>F2</name></component>", 0},
      {"bad UTF-8", "<component><product>\xC3\x28</product></component>", 0},
      {"zero byte", std::string("<component><product>F2\0</product></component>", 45), 0},
      {"undefined entity", "<component><product>&nope;</product></component>", 0},
      {"external entity", "<!DOCTYPE c [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><component>&x;</component>", 1},
      {"entity expansion", laughs, 0},
      {"deep nesting", deep, 0},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.text);
    // An external entity is never loaded: its reference is skipped.
    EXPECT_EQ(parsed.ok, std::string(c.label) == "external entity") << c.label;
    EXPECT_EQ(parsed.records.size(), c.records) << c.label;
  }
}

TEST(ComponentXmlTest, NullAndEmptyTextsFail) {
  ComponentRecordList records;
  EXPECT_FALSE(Version::ParseComponentXml(&records, "p", nullptr));
  EXPECT_FALSE(Version::ParseComponentXml(&records, nullptr, ""));
  EXPECT_TRUE(records.empty());
}

// ---------------------------------------------------------------------------

ComponentRecordList Candidates() {
  // F2 and RoR both have a Game, and F2 has two components, so matching by one code alone could
  // claim the wrong candidate.
  return {{FourCharCode("F2"), FourCharCode("enUS"), "a", "1"},
          {FourCharCode("F2"), FourCharCode("Game"), "b", "2"},
          {FourCharCode("RoR"), FourCharCode("Game"), "c", "3"}};
}

// Gives a mark of its own when no entry is found, so a record never claimed differs from one
// claimed with an empty text.
std::string TextOf(const Version::RecordTextReader& reader, const char* program, const char* component) {
  for (const auto& entry : reader.GetTexts())
    if (entry.first.program == FourCharCode(program) && entry.first.component == FourCharCode(component))
      return entry.second.c_str();
  return "<none>";
}

TEST(RecordTextReaderTest, RecordsClaimTheirCandidateOnce) {
  Version::RecordTextReader reader(Candidates());
  const std::string text =
      "<records>\n"
      "  <record program=\"F2\" component=\"Ga\">Main game</record>\n"
      "  <record program=\"F2\" component=\"Game\">Second claim</record>\n"
      "  <record component=\"enUS\">No program</record>\n"
      "  <record program=\"RoR\" component=\"Gamer\">Too long a name</record>\n"
      "  <record program=\"RoR\" component=\"GameX\" other=\"1\">x</record>\n"
      "  <record component=\"enUS\" program=\"F2\">Attributes apply in order</record>\n"
      "  <record program=\"F2\" component=\"enUS\">Eng&amp;lish</record>\n"
      "</records>\n";
  // Gamer and GameX have five characters and match no code, although FourCharCode itself would cut
  // them to Game. A record without a program, or with the component named before the program,
  // claims nothing: the last enUS record is the one that gets through.
  ASSERT_TRUE(reader.Parse(text.data(), text.size()));
  // "Ga" does not match the code Game (its third character is the end); the
  // second element claims it, and a third claim would find no candidate.
  EXPECT_EQ(TextOf(reader, "F2", "Game"), "Second claim");
  EXPECT_EQ(TextOf(reader, "F2", "enUS"), "Eng&lish");  // pieces collected
  EXPECT_EQ(TextOf(reader, "RoR", "Game"), "<none>");
  ASSERT_EQ(reader.GetCandidates().size(), 1u);
  EXPECT_EQ(reader.GetCandidates()[0].program, FourCharCode("RoR"));
}

TEST(RecordTextReaderTest, ASecondRecordForTheSameComponentFindsNoCandidate) {
  Version::RecordTextReader reader(Candidates());
  const std::string text =
      "<r><record program=\"F2\" component=\"Game\">first</record>"
      "<record program=\"F2\" component=\"Game\">second</record><loose>text</loose></r>";
  ASSERT_TRUE(reader.Parse(text.data(), text.size()));
  // The first record wins, the reverse of value elements in a component description, where the
  // last one counts. The text of loose lies outside a record and is dropped.
  EXPECT_EQ(TextOf(reader, "F2", "Game"), "first");
  EXPECT_EQ(reader.GetTexts().size(), 1u);
}

TEST(RecordTextReaderTest, LineBreakPiecesAreLayout) {
  Version::RecordTextReader reader(Candidates());
  const std::string text = "<r><record program=\"F2\" component=\"enUS\">\n  English\n</record></r>";
  ASSERT_TRUE(reader.Parse(text.data(), text.size()));
  // The text arrives as a line break, two blanks with English, and another line break. The pieces
  // that are a line break alone are dropped; the blanks belong to a piece with text and stay.
  EXPECT_EQ(TextOf(reader, "F2", "enUS"), "  English");
}

TEST(RecordTextReaderTest, ABrokenDocumentKeepsWhatItFound) {
  Version::RecordTextReader reader(Candidates());
  // The text stops inside the second record's tag, after the first record has been closed and its
  // text stored.
  const std::string text = "<r><record program=\"F2\" component=\"enUS\">kept</record><record program=";
  EXPECT_FALSE(reader.Parse(text.data(), text.size()));
  EXPECT_EQ(TextOf(reader, "F2", "enUS"), "kept");
}

}  // namespace
