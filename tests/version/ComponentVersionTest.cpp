// Versions, four-character codes and records: text forms, parsing and order.
#include <climits>
#include <string>

#include "GTest.h"
#include "Version/Version.h"

namespace {

using Version::ComponentRecord;
using Version::ComponentVersion;
using Version::FourCharCode;

// The std::string is built before the temporary from ToString goes away, so the result outlives it
// and can be compared with a literal.
std::string Text(const ComponentVersion& version) { return version.ToString().c_str(); }

TEST(ComponentVersionTest, NewAndUnsetVersionsPrintAsMinusOnes) {
  const ComponentVersion fresh;
  EXPECT_EQ(Text(fresh), "-1.-1.-1.-1");
  EXPECT_FALSE(fresh.IsValid());
  EXPECT_EQ(fresh.GetText(), nullptr);
  EXPECT_EQ(Text(ComponentVersion::Unset), "-1.-1.-1.-1");
  EXPECT_EQ(Text(ComponentVersion::FromParts(1, 0, 23, 4567)), "1.0.23.4567");
  // FromParts takes negative numbers as they are, where Parse refuses them. The lowest value is
  // the hard one to print: its positive form does not fit in 32 bits.
  EXPECT_EQ(Text(ComponentVersion::FromParts(INT32_MIN, INT32_MAX, 0, -7)), "-2147483648.2147483647.0.-7");
}

TEST(ComponentVersionTest, ParseFollowsTheScanPatternAndRefusesNegatives) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A text that fails at one part gives the unset version as a whole: 1.2.3 does not become
  // 1.2.3.-1. Too large a number stops at 2147483647, and one too far below zero stays negative
  // and is refused like -5.
  const Case cases[] = {
      {nullptr, "-1.-1.-1.-1"},
      {"", "-1.-1.-1.-1"},
      {"1.2.3.4", "1.2.3.4"},
      {" 1.2.3.4b", "1.2.3.4"},          // blanks before, anything after the fourth number
      {"1.2.3.4 beta", "1.2.3.4"},
      {"1.2.3", "-1.-1.-1.-1"},          // three numbers are not a version
      {"2.0.1.-5", "-1.-1.-1.-1"},       // a negative part
      {"+1.+2. 3.\t4", "1.2.3.4"},       // signs and blanks before each number
      {"1 .2.3.4", "-1.-1.-1.-1"},       // the dot must follow directly
      {"1..2.3.4", "-1.-1.-1.-1"},
      {"a.b.c.d", "-1.-1.-1.-1"},
      {"0.0.0.0", "0.0.0.0"},
      {"2147483647.0.0.1", "2147483647.0.0.1"},
      {"99999999999999999999.1.2.3", "2147483647.1.2.3"},  // stops at the range's end, no overflow
      {"1.2.3.-99999999999999999999", "-1.-1.-1.-1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text(ComponentVersion::Parse(c.text)), c.expected) << (c.text ? c.text : "(null)");
}

TEST(ComponentVersionTest, CompareOrdersPartsAsSignedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.10.0", -1}, {"1.2.10.0", "1.2.3.4", 1}, {"1.2.3.4", "1.2.3.4", 0},
      {"2.0.0.0", "1.9.9.9", 1},   {"0.0.0.1", "0.0.0.0", 1},  {"", "0.0.0.0", -1},  // unset below every valid
  };
  for (const Case& c : cases) {
    const ComponentVersion a = ComponentVersion::Parse(c.a), b = ComponentVersion::Parse(c.b);
    EXPECT_EQ(ComponentVersion::Compare(a, b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(ComponentVersion::IsGreater(a, b), c.expected == 1) << c.a << " vs " << c.b;
  }
}

TEST(ComponentVersionTest, CopiesTakePartsButNeverTheText) {
  ComponentVersion original = ComponentVersion::FromParts(4, 3, 2, 1);
  original.SetText("build notes");
  ASSERT_NE(original.GetText(), nullptr);
  const ComponentVersion copy(original);
  EXPECT_EQ(Text(copy), "4.3.2.1");
  EXPECT_EQ(copy.GetText(), nullptr);

  ComponentVersion target;
  target.SetText("kept");
  // Assignment differs from copy construction: the target keeps its own text. The word kept must
  // survive, and build notes must not come over.
  target = original;
  EXPECT_EQ(Text(target), "4.3.2.1");
  ASSERT_NE(target.GetText(), nullptr);
  EXPECT_EQ(*target.GetText(), "kept");
  target.CopyFrom(ComponentVersion::Unset);
  EXPECT_EQ(Text(target), "-1.-1.-1.-1");
}

TEST(ComponentVersionTest, GetPartAnswersInsideItsRangeOnly) {
  const ComponentVersion version = ComponentVersion::FromParts(5, 6, 7, 8);
  for (int i = 0; i < ComponentVersion::Size(); ++i) EXPECT_EQ(version.GetPart(i), 5 + i);
  // Outside 0 to 3 the answer is -1, which is also what an unset part holds, so a caller cannot
  // tell the two apart by the value.
  EXPECT_EQ(version.GetPart(-1), -1);
  EXPECT_EQ(version.GetPart(4), -1);
}

TEST(ComponentVersionTest, VersionNumbersCopyIntoAPlaceOnlyWhenThereIsOne) {
  Version::VersionNumbers numbers;
  for (int32_t part : numbers.parts) EXPECT_EQ(part, -1);
  numbers.parts[2] = 9;
  Version::VersionNumbers place;
  numbers.CopyTo(&place);
  EXPECT_EQ(place.parts[2], 9);
  numbers.CopyTo(nullptr);  // nothing happens
}

TEST(FourCharCodeTest, CodesTakeFourCharactersAndOrderBigEndian) {
  EXPECT_EQ(std::string(FourCharCode("Gamer").ToString().c_str()), "Game");
  EXPECT_EQ(std::string(FourCharCode("F2").ToString().c_str()), "F2");
  EXPECT_EQ(std::string(FourCharCode(nullptr).ToString().c_str()), "");
  const FourCharCode f2("F2");
  // Places the text does not fill are zero, and the fifth byte is zero too, so Data can be read as
  // a C string.
  EXPECT_EQ(f2.Data()[2], 0);
  EXPECT_EQ(f2.Data()[4], 0);
  // R is 0x52 and o is 0x6F; the missing fourth character counts as 00 in the lowest byte.
  EXPECT_EQ(FourCharCode("RoR").ToNumber(), 0x526F5200u);
  // Big-endian: the first character weighs most, a shorter code sorts first.
  EXPECT_TRUE(FourCharCode("F2") < FourCharCode("F2B"));
  EXPECT_TRUE(FourCharCode("CLNT") < FourCharCode("F2"));
  EXPECT_FALSE(FourCharCode("zz") < FourCharCode("Aa"));
  EXPECT_TRUE(FourCharCode("Game") == FourCharCode("Gamer"));
}

TEST(FourCharCodeTest, MatchComparesUpToTheCodesFirstZero) {
  struct Case {
    const char* code;
    const char* text;
    bool matches;
  };
  // F2XYZ fails for its five characters, though the code ends after two. Shorter texts must agree
  // up to the code's first zero: an empty code matches abcd, and Gam fails Game because the text
  // ends where the code still has an e.
  const Case cases[] = {
      {"F2", "F2", true},     {"F2", "F2X", true},   // past the code's end nothing is looked at
      {"F2", "F", false},     {"F2", "F2XYZ", false},  // more than four characters
      {"enUS", "enUS", true}, {"enUS", "enus", false}, {"", "abcd", true}, {"F2", nullptr, false},
      {"Game", "Gam", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FourCharCode(c.code).Matches(c.text), c.matches) << c.code << " / " << (c.text ? c.text : "(null)");
}

TEST(ComponentRecordTest, RecordsOrderByProgramThenComponentOnly) {
  const ComponentRecord a{FourCharCode("F2"), FourCharCode("Game"), "z", "9"};
  const ComponentRecord b{FourCharCode("F2"), FourCharCode("Win"), "a", "1"};
  const ComponentRecord c{FourCharCode("RoR"), FourCharCode("Game"), "a", "1"};
  // The same codes as a, with other values in the last two fields. Neither sorts before the other,
  // so an ordered container would treat them as one key.
  const ComponentRecord d{FourCharCode("F2"), FourCharCode("Game"), "other", "other"};
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(a < d);
  EXPECT_FALSE(d < a);
}

}  // namespace
