// The status record's combination rules and the localised formatter.
#include <cstdint>
#include <string>

#include "Engine/InstallerStatus.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Tessaril/Sys/Platform.h"

namespace {

InstallerStatus Make(int32_t level, const char* message, int32_t code) {
  return InstallerStatus(level, message, Action(code, code == kActionNone ? "" : "detail"));
}

// Merge and Assign over every pair of levels, with and without actions.
TEST(InstallerStatusTest, MergeAndAssignMatrix) {
  for (int32_t mine = 0; mine <= 4; ++mine) {
    for (int32_t theirs = 0; theirs <= 4; ++theirs) {
      for (int32_t myCode : {kActionNone, kActionFile}) {
        SCOPED_TRACE(testing::Message() << mine << " <- " << theirs << " code " << myCode);
        const InstallerStatus other = Make(theirs, "other", kActionDiskSpace);

        InstallerStatus merged = Make(mine, "mine", myCode);
        merged.Merge(other);
        const bool replaced = theirs >= mine;
        EXPECT_EQ(merged.level, replaced ? theirs : mine);
        EXPECT_EQ(merged.message, replaced ? "other" : "mine");
        EXPECT_EQ(merged.action.code, replaced && myCode == kActionNone ? kActionDiskSpace : myCode);

        InstallerStatus assigned = Make(mine, "mine", myCode);
        assigned.Assign(other);
        EXPECT_EQ(assigned.level, theirs);
        EXPECT_EQ(assigned.message, "other");
        EXPECT_EQ(assigned.action.code, myCode == kActionNone ? kActionDiskSpace : myCode);
        EXPECT_EQ(assigned.action.text, "detail");
      }
    }
  }
}

TEST(InstallerStatusTest, MakersAndFatality) {
  EXPECT_EQ(InstallerStatus().level, 0);
  EXPECT_EQ(InstallerStatus().action.code, kActionNone);
  EXPECT_EQ(InstallerStatus::Notice("n").level, 1);
  EXPECT_EQ(InstallerStatus::Warning("w").action.code, kActionNone);
  EXPECT_EQ(InstallerStatus::Error("e").action.code, kActionError);
  EXPECT_EQ(InstallerStatus::Error(ByteString("e")).level, 3);
  EXPECT_EQ(InstallerStatus::ErrorWithAction("e", Action(kActionFile, "p")).action.text, "p");
  EXPECT_EQ(InstallerStatus::Stopped("s").level, 4);
  EXPECT_EQ(InstallerStatus::Stopped("s").action.code, kActionNone);
  for (int32_t level = 0; level <= 4; ++level) EXPECT_EQ(Make(level, "", kActionNone).IsFatal(), level > 2);
  // An error merged into a warning takes the error's action; a second error
  // keeps the first action and the second message.
  InstallerStatus s = InstallerStatus::Warning("w");
  s.Merge(InstallerStatus::ErrorWithAction("first", Action(kActionFile, "")));
  s.Merge(InstallerStatus::ErrorWithAction("second", Action(kActionDiskSpace, "")));
  EXPECT_EQ(s.message, "second");
  EXPECT_EQ(s.action.code, kActionFile);
}

TEST(InstallerStatusTest, SignatureFollowsTheFormatter) {
  struct Case {
    const char* format;
    const char* signature;
  } cases[] = {
      {"plain", ""},
      {"%d %s %%", "is"},
      {"%lld %I64u %.1f %S %p %c", "llfSpi"},
      {"%2$s %1$d", "is"},
      {"%1$s again %1$s", "s"},
      {"%1$s %1$d", "?"},  // one index, two kinds
      {"%1$s %1$S", "?"},  // one text read at two widths
      {"%n", "?"},
      {"%ld", "?"},
      {"%*d", "?"},
      {"%3$s", "--s"},  // a gap: the formatter refuses it whole
      {"trailing %", "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSignature(c.format), c.signature) << c.format;
}

class FormatLocalizedTest : public testing::Test {
 protected:
  void SetUp() override { GetInstallerLocalization().Clear(); }
  void TearDown() override { GetInstallerLocalization().Clear(); }
  void Define(const char* key, const char* value) { GetInstallerLocalization().DefineSymbol(key, value); }
};

// A missing key reads as the key, its arguments in place and set apart from
// its words by spaces.
TEST_F(FormatLocalizedTest, MissingKeysKeepTheirPlaceholders) {
  EXPECT_EQ(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (KVXTarget::OpenCompressor)", 5, "a.kvx"),
            "<Error 5 Opening a.kvx> <ContactTechSupport> (KVXTarget::OpenCompressor)");
  EXPECT_EQ(FormatLocalized("{DiskIsTooFullFor%s}", "Foo"), "<DiskIsTooFullFor Foo>");
  EXPECT_EQ(FormatLocalized("{%.1fMB}", 1.5), "<1.5 MB>");
  EXPECT_EQ(FormatLocalized("{%sAlreadyInstalled}", "Foo"), "<Foo AlreadyInstalled>");
  EXPECT_EQ(FormatLocalized("{Win32_UninstallDataNotEnoughSpace%d%s}", 4, "C:"),
            "<Win32_UninstallDataNotEnoughSpace 4 C:>");
  EXPECT_EQ(FormatLocalized("{Done 100%%} {At %s now}", "x"), "<Done 100%> <At x now>");
  // The table's own expansion of a key has the same form.
  EXPECT_EQ(GetInstallerLocalization().Expand("{Line%dPath%s}"), "<Line %d Path %s>");
}

// Paths come out as the platform shows them: the engine's Windows form on
// Windows, '/' on macOS.
TEST_F(FormatLocalizedTest, PathsAreShownAsThePlatformShowsThem) {
  Define("File%sIsReadOnly", "The file %s is read-only.");
  const ByteString shown = FormatLocalized("{File%sIsReadOnly} (X)", "\\Users\\ann\\Game\\a.txt");
#if TESSARIL_OS_WIN32
  EXPECT_EQ(shown, "The file \\Users\\ann\\Game\\a.txt is read-only. (X)");
#else
  EXPECT_EQ(shown, "The file /Users/ann/Game/a.txt is read-only. (X)");
#endif
}

TEST_F(FormatLocalizedTest, ExpandsOnceBeforeFormatting) {
  Define("CouldntOpenFile%s", "Could not open {Name} %s.");
  Define("ContactTechSupport", "Call us.");
  // Braces in an argument and in a localised text stay as they are.
  EXPECT_EQ(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport}", "{ContactTechSupport}"),
            "Could not open {Name} {ContactTechSupport}. Call us.");
  // A "{" without "}" ends the expansion.
  EXPECT_EQ(FormatLocalized("{ContactTechSupport} {open"), "Call us. {open");
}

TEST_F(FormatLocalizedTest, PositionalTranslationReordersArguments) {
  Define("File%sIsOver%dGB", "%2$d GB exceeded by %1$s");
  EXPECT_EQ(FormatLocalized("{File%sIsOver%dGB}", "a.bin", 4), "4 GB exceeded by a.bin");
}

// Translations that would read the arguments otherwise than the code passes
// them fall back to the key's own form.
TEST_F(FormatLocalizedTest, MismatchedTranslationsAreNotUsed) {
  struct Case {
    const char* translation;
  } cases[] = {
      {"Error %s opening %s"},     // %d read as a text
      {"Error %d opening"},        // one conversion missing
      {"Error %d opening %s %s"},  // one too many
      {"Error %n opening %s"},     // refused conversion
      {"Error %1$d %3$s"},         // a gap
      {"Error %d opening %S"},     // UTF-16 in place of UTF-8
  };
  for (const Case& c : cases) {
    Define("Error%dOpening%s", c.translation);
    EXPECT_EQ(FormatLocalized("{Error%dOpening%s} (X)", 7, "f"), "<Error 7 Opening f> (X)") << c.translation;
  }
  // A translation that takes no arguments for a key without placeholders is used.
  Define("ContactTechSupport", "100% sure");  // "% s" would read an argument
  EXPECT_EQ(FormatLocalized("{ContactTechSupport}"), "<ContactTechSupport>");
  Define("ContactTechSupport", "100%% sure");
  EXPECT_EQ(FormatLocalized("{ContactTechSupport}"), "100% sure");
}

// Positional indexes count from the start of the whole message: a
// translation that is right on its own but shifted by an earlier key falls
// back with the rest of the message.
TEST_F(FormatLocalizedTest, PositionalIndexesCountOverTheWholeMessage) {
  Define("A%s", "A=%s");
  Define("B%d", "B=%1$d");
  EXPECT_EQ(FormatLocalized("{A%s} {B%d}", "x", 3), "<A x> <B 3>");
}

TEST_F(FormatLocalizedTest, ResultIsCutAt4095Bytes) {
  const std::string big(5000, 'x');
  EXPECT_EQ(FormatLocalized("%s", big.c_str()).size(), 4095u);
  EXPECT_EQ(FormatString("%s", big.c_str()).size(), 4095u);
  // FormatString never expands.
  Define("Key", "value");
  EXPECT_EQ(FormatString("{Key} %d", 1), "{Key} 1");
}

}  // namespace
