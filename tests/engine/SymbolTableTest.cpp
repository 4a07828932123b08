// Symbol tables: expansion per class, the line reader and the table reader.
#include <string>

#include "Engine/SymbolTable.h"
#include "GTest.h"

namespace {

// Checks how symbol tables expand "{name}" references, how they keep loaded and runtime values,
// and how table text is read into them. Text flows from a byte buffer attached to a LineReader,
// through ReadTable into the table, and out again through Expand or Find. Most tests use local
// tables; the title test works on the global product data and clears it before and after.
TEST(SymbolTableTest, ExpandDoesNotRescanReplacements) {
  Symbols table;
  table.DefineSymbol("A", "{B}");
  table.DefineSymbol("B", "b");
  EXPECT_EQ(table.Expand("{A}{B}"), "{B}b");
  EXPECT_EQ(table.Expand("x{A"), "x{A");
  EXPECT_EQ(table.Expand("{A}{"), "{B}{");
  EXPECT_EQ(table.Expand("{{B}"), "{{B}");  // the name is "{B"
  EXPECT_EQ(table.Expand("{}"), "{}");
}

TEST(SymbolTableTest, UnknownNamesPerClass) {
  Symbols symbols;
  LocalizationTable localization;
  InstallerProductData product;
  InstallerTomeSymbolTable tomes;
  // The same unknown name has four outcomes: Symbols keeps the reference, localization shows the
  // name in angle brackets, product data gives nothing and the tome table gives "?".
  // DisplayProductName has a default even in an empty product table.
  EXPECT_EQ(symbols.Expand("[{X}]"), "[{X}]");
  EXPECT_EQ(localization.Expand("[{X}][{}]"), "[<X>][<>]");
  EXPECT_EQ(product.Expand("[{DisplayProductName}][{X}]"), "[Installer][]");
  EXPECT_EQ(tomes.Expand("Tome {CD1}"), "Tome ?");
}

TEST(SymbolTableTest, TextWithoutABraceIsKeptAsItIs) {
  LocalizationTable table;
  table.DefineSymbol("A", "a");
  EXPECT_EQ(table.Expand(""), "");
  EXPECT_EQ(table.Expand("no symbol } here"), "no symbol } here");
  EXPECT_EQ(table.Expand("}{A"), "}{A");
  // A '}' ahead of the first '{' is plain text and does not stop the later reference from being
  // expanded.
  EXPECT_EQ(table.Expand("}{A}"), "}a");
  EXPECT_EQ(table.Expand("{X}"), "<X>");
}

TEST(SymbolTableTest, DefineSetAndReset) {
  Symbols table;
  table.DefineSymbol("MacOS_SupportedOS", "10,9");
  // Defining this name as "10,9" makes it expand to "10,3,9"; the reset below brings back that
  // same text, not the one passed in.
  EXPECT_EQ(table.Expand("{MacOS_SupportedOS}"), "10,3,9");
  table.SetSymbol("MacOS_SupportedOS", "11");
  EXPECT_EQ(table.Expand("{MacOS_SupportedOS}"), "11");
  table.DefineSymbol("Kept", "loaded");
  table.SetSymbol("Kept", "runtime");
  // An empty value still counts as defined. Having no loaded value behind it, the name disappears
  // on reset, whereas "Kept" falls back to "loaded".
  table.SetSymbol("OnlySet", "");
  EXPECT_TRUE(table.IsDefined("OnlySet"));
  table.ResetToLoaded();
  EXPECT_EQ(table.Expand("{Kept}"), "loaded");
  EXPECT_EQ(table.Expand("{MacOS_SupportedOS}"), "10,3,9");
  EXPECT_FALSE(table.IsDefined("OnlySet"));
  table.Clear();
  EXPECT_FALSE(table.IsDefined("Kept"));
  // Clear drops the loaded values too, so a later reset has nothing to restore.
  table.ResetToLoaded();
  EXPECT_FALSE(table.IsDefined("Kept"));
}

TEST(SymbolTableTest, LineReaderLineEnds) {
  // "\r\n" is one line end, and a lone '\r' or '\n' is one each. The last line needs no line end
  // to be returned.
  const char text[] = "a\r\nb\rc\n\nd";
  LineReader reader;
  ASSERT_EQ(reader.Attach(text, sizeof(text) - 1).level, 0);
  for (const char* expected : {"a", "b", "c", "", "d"}) {
    ASSERT_FALSE(reader.AtEnd());
    EXPECT_EQ(reader.ReadLine(), expected);
  }
  EXPECT_TRUE(reader.AtEnd());
  // "\n\r" is two line ends with an empty line between them.
  LineReader other;
  (void)other.Attach("x\n\ry", 4);
  EXPECT_EQ(other.ReadLine(), "x");
  EXPECT_EQ(other.ReadLine(), "");
  EXPECT_EQ(other.ReadLine(), "y");
}

TEST(SymbolTableTest, LineReaderTokens) {
  const char text[] = "  Key   some value\r\n";
  LineReader reader;
  (void)reader.Attach(text, sizeof(text) - 1);
  reader.SkipBlanks();
  EXPECT_EQ(reader.ReadToken(), "Key");
  // The blanks between token and value are gone by now, so the value starts at its first
  // character.
  EXPECT_EQ(reader.ReadLine(), "some value");
  EXPECT_TRUE(reader.AtEnd());
  // Bytes of 0x80 and above belong to the token; a NUL ends it.
  const char utf8[] = "K\xC3\xA9y\0v";
  (void)reader.Attach(utf8, sizeof(utf8) - 1);
  EXPECT_EQ(reader.ReadToken(), "K\xC3\xA9y");
  // The NUL that ended the token is consumed as well, otherwise it would lead this line.
  EXPECT_EQ(reader.ReadLine(), "v");
}

struct ReadCase {
  const char* text;
  const char* expected;  // "key=value;" pairs in key order
  int32_t level;
};

// Looks up a fixed set of keys, so a new case with another key must add it here or its entry goes
// unseen. "#x" is listed to prove that an indented comment line defines nothing.
std::string Dump(const SymbolTable& table) {
  std::string out;
  for (const char* key : {"A", "B", "C", "#x", "Key"}) {
    const ByteString* value = table.Find(key);
    if (value) out += std::string(key) + "=" + value->c_str() + ";";
  }
  return out;
}

TEST(SymbolTableTest, ReadTableCases) {
  // Leading blanks are skipped but trailing ones stay in the value, a key alone gets an empty
  // value, and for a repeated key the first entry wins with a warning, level 2.
  const ReadCase cases[] = {
      {"  A   value  \r\n", "A=value  ;", 0},
      {"A\nB b\n", "A=;B=b;", 0},
      {"# comment\n  #x hidden\n\t\nC c", "C=c;", 0},
      {"A first\nA second\n", "A=first;", 2},
      {"A a\r\rB\tb b\n", "A=a;B=b b;", 0},
      {"Key {unterminated\n", "Key={unterminated;", 0},
      {"", "", 0},
  };
  for (const ReadCase& c : cases) {
    Symbols table;
    LineReader reader;
    (void)reader.Attach(c.text, static_cast<uint32_t>(std::char_traits<char>::length(c.text)));
    const InstallerStatus status = table.ReadTable(reader);
    EXPECT_EQ(Dump(table), c.expected) << c.text;
    EXPECT_EQ(status.level, c.level) << c.text;
  }
}

TEST(SymbolTableTest, DuplicateWarningNamesTheKey) {
  Symbols table;
  // A key defined before the read counts as a duplicate too, and its earlier value is kept.
  table.DefineSymbol("A", "before");
  LineReader reader;
  (void)reader.Attach("A after\n", 8);
  const InstallerStatus status = table.ReadTable(reader);
  EXPECT_EQ(status.level, 2);
  EXPECT_EQ(status.message,
            "A symbol table contains multiple entries with the key \"A\". (SymbolTable::ReadTable)");
  EXPECT_EQ(table.Expand("{A}"), "before");
}

TEST(SymbolTableTest, DisplayTitle) {
  InstallerProductData& data = GetInstallerProductData();
  data.Clear();
  EXPECT_EQ(GetDisplayTitle(), "Installer");
  data.DefineSymbol("DisplayProductName", "Game");
  EXPECT_EQ(GetDisplayTitle(), "Game");
  // OverrideTitle wins over DisplayProductName, which wins over the default "Installer".
  data.DefineSymbol("OverrideTitle", "Game Gold");
  EXPECT_EQ(GetDisplayTitle(), "Game Gold");
  data.Clear();
}

}  // namespace
