// The XML frame: loads, chunking, merging of callback statuses, the
// attribute and element tables and symbol-table documents.
#include <string>

#include "ArchiveBuilder.h"
#include "Engine/AttributeParser.h"
#include "Engine/InstallerFile.h"
#include "Engine/StringHelpers.h"
#include "Engine/XMLParser.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"

namespace {

// Records every callback; an element named "fail" fails.
class RecordingParser : public XMLParser {
 public:
  // Callbacks append one marker each in the order they arrive, closed by a semicolon, so a test
  // checks order, nesting and completeness with one comparison: <a><b/></a> gives
  // "begin;<a;<b;/b;/a;end;".
  std::string events;
  std::string text;

 protected:
  InstallerStatus BeginDocument() override {
    events += "begin;";
    return InstallerStatus();
  }
  // The name is recorded before the status is chosen, so a failing element still shows in the
  // events. "warn" gives a warning, which lets a test mix both levels in one document.
  InstallerStatus StartElement(const char* name, const char**) override {
    events += std::string("<") + name + ";";
    if (std::string(name) == "fail") return InstallerStatus::Error("failed");
    if (std::string(name) == "warn") return InstallerStatus::Warning("warned");
    return InstallerStatus();
  }
  // The bytes come with a length and are appended, because the parser may deliver one run of text
  // in several calls; the pieces must add up to the whole.
  InstallerStatus CharacterData(const char* bytes, int length) override {
    text.append(bytes, static_cast<size_t>(length));
    return InstallerStatus();
  }
  InstallerStatus EndElement(const char* name) override {
    events += std::string("/") + name + ";";
    return InstallerStatus();
  }
  InstallerStatus EndDocument() override {
    events += "end;";
    return InstallerStatus();
  }
};

class XMLParserTest : public testing::Test {
 protected:
  // The localization table is reached through a global accessor and outlives a single test, so it
  // is emptied here to keep entries of an earlier test out of this one. A fatal failure in this
  // method makes googletest skip the test body.
  void SetUp() override {
    GetInstallerLocalization().Clear();
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("XMLParserTest", &created);
    ASSERT_TRUE(created);
  }
  void TearDown() override { (void)Tessaril::File::RemoveDirectoryTree(root_.c_str()); }
  // Writes the bytes under the scratch folder and returns the converted path for the load. The
  // checks are EXPECT because googletest's ASSERT macros need a function returning void; after a
  // failed step the path is returned all the same. Using a name again replaces the earlier
  // document.
  ByteString Write(const char* name, const std::string& bytes) {
    const ByteString path = ToWindowsPath((root_ + "/" + name).c_str());
    InstallerFile file;
    EXPECT_EQ(file.Create(path).level, 0);
    EXPECT_EQ(file.Overwrite(static_cast<uint32_t>(bytes.size()), bytes.data()).level, 0);
    EXPECT_EQ(file.Close().level, 0);
    return path;
  }
  std::string root_;
};

TEST_F(XMLParserTest, CallbacksAndMergedStatuses) {
  RecordingParser parser;
  const ByteString path = Write("doc.xml", "<a>x<fail/>y<warn/>&amp;z\r\n</a>");
  const InstallerStatus status = parser.LoadXMLFromFile(path);
  // The error of "fail" comes first and the warning of "warn" later; the merged status keeps the
  // higher level together with its message.
  EXPECT_EQ(status.level, 3);
  EXPECT_EQ(status.message, "failed");
  // Parsing went on after the failing element.
  EXPECT_EQ(parser.events, "begin;<a;<fail;/fail;<warn;/warn;/a;end;");
  // The entity arrives decoded as "&", and the line end \r\n arrives as a single \n, as XML
  // prescribes.
  EXPECT_EQ(parser.text, "xy&z\n");
}

TEST_F(XMLParserTest, LoadFailures) {
  struct Case {
    // The last row chains five entities, each made of many references to the one before it. A
    // short document would thus expand to an enormous text, and the load has to end with an error
    // instead of delivering it.
    const char* document;
    const char* messageStart;
  } cases[] = {
      {"", "Expat: no element found at line 1 of"},
      {"<a>", "Expat: no element found"},
      {"<a></b>", "Expat: mismatched tag"},
      {"<a>&bogus;</a>", "Expat: undefined entity"},
      {"<fail/><b/>", "Expat: junk after document element"},  // only the syntax error
      {"<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
       "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]><l>&e;</l>",
       "Expat: limit on input amplification factor"},
  };
  for (const Case& c : cases) {
    // A new parser for each row, so that nothing of a failed load can reach the next one.
    RecordingParser parser;
    const InstallerStatus status = parser.LoadXMLFromFile(Write("bad.xml", c.document));
    EXPECT_EQ(status.level, 3) << c.document;
    // Position 0 means the message starts with the expected text; what follows it, such as the
    // place in the document, is left open.
    EXPECT_EQ(status.message.find(c.messageStart), 0u) << status.message;
    EXPECT_NE(status.message.find("(XMLParser::InternalLoad)"), ByteString::npos);
  }
  RecordingParser parser;
  const InstallerStatus missing = parser.LoadXMLFromFile(ToWindowsPath((root_ + "/missing.xml").c_str()));
  EXPECT_EQ(missing.level, 3);
  EXPECT_EQ(missing.message.find("<CouldntOpenFile"), 0u);
  // Not even "begin;" is recorded: the file has to open before the document's first callback is
  // made.
  EXPECT_EQ(parser.events, "");
}

// Documents of one chunk, of one chunk and a byte, and one whose UTF-8
// character is cut by the chunk boundary: the text arrives whole, and the
// longer documents take one read more.
TEST_F(XMLParserTest, ChunkBoundaries) {
  // No fault is armed in this test; the layer serves to count the read calls of a load.
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  const std::string head = "<a>";
  const std::string tail = "</a>";
  struct Case {
    // The size of the whole document, its tags included: 3 bytes of head and 4 of tail.
    size_t total;
    size_t before;  // text bytes in front of the two bytes of an e-acute
  } cases[] = {
      {XMLParser::kChunkSize, 100},
      {XMLParser::kChunkSize + 1, 100},
      {XMLParser::kChunkSize + 10, XMLParser::kChunkSize - 1 - 3},  // bytes 131071 and 131072
  };
  uint32_t reads[3] = {};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // The filler at the end brings the document to exactly the wanted total. In the third row that
    // is 5 letters: kChunkSize - 4 in front, 2 for the character, 5 behind and 7 for the tags make
    // kChunkSize + 10. The character's first byte then ends one chunk and its second begins the
    // next.
    const std::string text = std::string(c.before, 'x') + "\xC3\xA9" +
                             std::string(c.total - head.size() - tail.size() - c.before - 2, 'y');
    const std::string document = head + text + tail;
    ASSERT_EQ(document.size(), c.total);
    const ByteString path = Write("chunk.xml", document);
    RecordingParser parser;
    // Reset after the document is written and right before the load, so the counts belong to this
    // load alone.
    layer.Reset();
    const InstallerStatus status = parser.LoadXMLFromFile(path);
    // Both read slots are added up, so the test does not depend on which of them the load uses.
    reads[i] = layer.CallsOf(Tessaril::File::kSlotRead) + layer.CallsOf(Tessaril::File::kSlotReadAt);
    EXPECT_EQ(status.level, 0) << status.message;
    EXPECT_EQ(parser.text, text);
  }
  // The counts are compared with each other, not with fixed numbers, so reads common to all three
  // loads do not matter.
  EXPECT_EQ(reads[1], reads[0] + 1);
  EXPECT_EQ(reads[2], reads[1]);
}

// Every read of the file layer that fails during a load gives an error, and
// the document's end is reached only when nothing failed.
TEST_F(XMLParserTest, LoadUnderReadFaults) {
  const std::string text(3 * XMLParser::kChunkSize, 't');
  // Written before the layer is pushed, so the faults cannot touch the preparation of the file.
  const ByteString path = Write("faults.xml", "<a>" + text + "</a>");
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  // These two carry the outcome of a run from the first callback below, which loads, to the
  // second, which judges it.
  InstallerStatus status;
  std::string events;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        TestSupport::FaultPlan plan;
        // The plan covers opening as well as both ways of reading, so n counts through the whole
        // access to the file.
        plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotRead) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotOpen);
        plan.failAt = n;
        plan.persistent = true;
        layer.Arm(plan);
        RecordingParser parser;
        status = parser.LoadXMLFromFile(path);
        events = parser.events;
        // Taken while the plan is still armed; the answer tells the loop whether the nth call was
        // reached at all.
        const bool fired = layer.Failures() > 0;
        layer.Disarm();
        return fired;
      },
      [&](const TestSupport::FaultRun& run) {
        if (run.fired) {
          EXPECT_EQ(status.level, 3);
          // Only the end marker is looked for, since the events before it depend on where the
          // fault struck: a failed open leaves none, a later failed read may leave some.
          EXPECT_EQ(events.find("end;"), std::string::npos);
        } else {
          EXPECT_EQ(status.level, 0) << status.message;
          EXPECT_EQ(events, "begin;<a;/a;end;");
        }
      });
  // Guards against a loop that passes without testing much: at least two separate points must have
  // failed.
  EXPECT_GT(faulted, 1u);
}

TEST_F(XMLParserTest, FromArchive) {
  ArchiveBuilder::Recipe recipe;
  recipe.files.push_back(ArchiveBuilder::PlainFile("Doc.xml", "<a><b/></a>"));
  const std::string archivePath = root_ + "/Data.kvx";
  ASSERT_TRUE(ArchiveBuilder::Write(archivePath, recipe));
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenArchive(archivePath.c_str(), 100, 0, &archive));
  RecordingParser parser;
  EXPECT_EQ(parser.LoadXMLFromArchive(archive, "Doc.xml").level, 0);
  EXPECT_EQ(parser.events, "begin;<a;<b;/b;/a;end;");
  RecordingParser missing;
  const InstallerStatus status = missing.LoadXMLFromArchive(archive, "Missing.xml");
  // The missing entry is recognized by the action code of its status, not by the wording of a
  // message.
  EXPECT_EQ(status.action.code, kActionFile);
  EXPECT_EQ(missing.events, "");
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

// ---------------------------------------------------------------------------
// Tables

struct Target {
  std::string seen;
};

InstallerStatus SetName(Target& target, const char* value) {
  target.seen += std::string("name=") + value + ";";
  return InstallerStatus();
}
// The value is recorded before it is judged, so a refused one still shows in the target.
InstallerStatus SetSize(Target& target, const char* value) {
  target.seen += std::string("size=") + value + ";";
  return std::string(value) == "bad" ? InstallerStatus::Error("bad size") : InstallerStatus();
}

// Built on the first call and then shared; callers get a const reference, so one table serves all
// targets.
const AttributeParser<Target>& Attributes() {
  static const AttributeParser<Target> table({{"name", SetName}, {"size", SetSize}});
  return table;
}

TEST(AttributeParserTest, ParseAttributes) {
  Target target;
  // Names and values alternate up to a null, the form in which Expat passes attributes. The
  // unknown name stands first to show that the rows after it are still handled.
  const char* attributes[] = {"bogus", "1", "name", "n", "size", "bad", nullptr};
  const InstallerStatus status = Attributes().ParseAttributes(target, attributes);
  EXPECT_EQ(target.seen, "name=n;size=bad;");
  EXPECT_EQ(status.level, 3);
  EXPECT_EQ(status.message, "bad size");  // the last error of equal level
  Target other;
  // Here the unknown name comes last, so its own message is the one that remains.
  const char* unknownOnly[] = {"name", "n", "bogus", "1", nullptr};
  EXPECT_EQ(Attributes().ParseAttributes(other, unknownOnly).message,
            "Unrecognized attribute \"bogus\". (AttributeParser::Parse)");
  EXPECT_EQ(Attributes().ParseAttributes(other, nullptr).level, 0);
  // Names compare byte for byte.
  EXPECT_EQ(Attributes().Parse(other, "Name", "x").level, 3);
}

// Element rows call members of the parser's parts.
struct Part {
  std::string calls;
  InstallerStatus Begin(const char**) {
    calls += "begin;";
    return InstallerStatus();
  }
};
// Deriving from the part lets a row name a member of Part while the table is typed for the whole
// target.
struct ElementTarget : Part {};

TEST(AttributeParserTest, ElementTables) {
  // The second template argument changes what a handler receives: the attribute list of an element
  // instead of a single value.
  static const AttributeParser<ElementTarget, const char**> elements(
      {{"if", ElementHandler<ElementTarget, Part, &Part::Begin>}});
  ElementTarget target;
  EXPECT_EQ(elements.Parse(target, "if", nullptr).level, 0);
  EXPECT_EQ(target.calls, "begin;");
  EXPECT_EQ(elements.Parse(target, "copy", nullptr).message,
            "Unrecognized attribute \"copy\". (AttributeParser::Parse)");
}

TEST(AttributeParserTest, KeywordTable) {
  static const KeywordTable words({{"file", 1}, {"folder", 2}});
  int32_t value = 0;
  EXPECT_TRUE(words.Find("folder", &value));
  EXPECT_EQ(value, 2);
  EXPECT_FALSE(words.Find("Folder", &value));
  EXPECT_FALSE(words.Find(nullptr, &value));
  // Prefixes, extensions and the empty name are names of their own; a later
  // row replaces an earlier one of the same name; a table of many rows grows.
  KeywordTable many({{"file", 1}, {"", 2}, {"files", 3}, {"file", 4}, {nullptr, 5}});
  // Gives input0 to input99 the values 100 to 199. The temporary string dies with each statement,
  // so the lookups below need a table that does not lean on the caller's pointer.
  for (int32_t i = 0; i < 100; ++i) many.Insert(("input" + std::to_string(i)).c_str(), 100 + i);
  const struct {
    const char* name;
    bool found;
    int32_t value;
  } cases[] = {
      {"file", true, 4},  {"", true, 2},        {"files", true, 3},    {"fil", false, 0},
      {"filesx", false, 0}, {"input0", true, 100}, {"input99", true, 199}, {"input100", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker no row holds: a failed lookup must leave it untouched, which the last check of the
    // loop verifies.
    value = -1;
    EXPECT_EQ(many.Find(c.name, &value), c.found);
    EXPECT_EQ(value, c.found ? c.value : -1);
  }
}

// ---------------------------------------------------------------------------
// Symbol-table documents

TEST_F(XMLParserTest, SymbolTableDocuments) {
  Symbols table;
  table.DefineSymbol("Old", "1");
  {
    SymbolTableParser parser(table, "product_data", false);
    const InstallerStatus status =
        parser.LoadXMLFromFile(Write("data.xml", "<product_data>\n  A  a &amp; b \n# c\nB\n</product_data>"));
    EXPECT_EQ(status.level, 0) << status.message;
  }
  // Blanks before the name and between name and value are dropped, the one after "b" is kept. A
  // name without a value is defined as empty, and with false as the last argument "Old" survives.
  EXPECT_EQ(table.Expand("{A}|{B}|{Old}"), "a & b ||1");
  EXPECT_TRUE(table.IsDefined("B"));
  {
    // The wrong root fails at its start and its end; its text is not read.
    SymbolTableParser parser(table, "product_data", true);
    const InstallerStatus status = parser.LoadXMLFromFile(Write("wrong.xml", "<localization>C c</localization>"));
    EXPECT_EQ(status.level, 3);
    // Start and end both fail at the same level, and the later message replaces the earlier one.
    EXPECT_EQ(status.message, "Unknown element \"localization\"! (SymbolTableParser::EndElement)");
  }
  // Cleared first, so everything before is gone.
  EXPECT_FALSE(table.IsDefined("Old"));
  EXPECT_FALSE(table.IsDefined("C"));
  {
    // An inner element is an error, but its text still lands in the table.
    SymbolTableParser parser(table, "t", false);
    const InstallerStatus status = parser.LoadXMLFromFile(Write("inner.xml", "<t>D d\n<x>E e\n</x>F f\nD again</t>"));
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.message, "Unknown element \"x\"! (SymbolTableParser::EndElement)");
  }
  // "D" expands to its first value: the later line "D again" does not replace it.
  EXPECT_EQ(table.Expand("{D}{E}{F}"), "def");
}

// A value longer than a chunk, with an unterminated reference in it, is read
// whole; expanding it stops at the open brace.
TEST_F(XMLParserTest, HugeLines) {
  Symbols table;
  // 300000 + 5 + 1000 = 301005 bytes, which spreads the value over three chunks.
  const std::string value = std::string(300000, 'v') + "{open" + std::string(1000, 'w');
  SymbolTableParser parser(table, "t", true);
  const InstallerStatus status = parser.LoadXMLFromFile(Write("huge.xml", "<t>Huge " + value + "\nNext n</t>"));
  EXPECT_EQ(status.level, 0) << status.message;
  const ByteString* stored = table.Find("Huge");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->size(), value.size());
  // The same length comes out as went in, so the unterminated reference and the text behind it are
  // kept as they stand.
  EXPECT_EQ(table.Expand("{Huge}").size(), value.size());
  // The line after the huge one is still found, though it ends with the element and not with a
  // line break.
  EXPECT_EQ(table.Expand("{Next}"), "n");
}

}  // namespace
