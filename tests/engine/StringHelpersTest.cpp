// String helpers: one table per function where the rules have cases.
#include <string>

#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Tessaril/Sys/Platform.h"

namespace {

// Pins exact results of the string helpers: escaping, size texts, field splitting, character
// edits, path forms and UTF-8 to wide conversion. Most cases are plain calls with no shared state.
// The size test is different: its format texts come from the global localization table, so it
// clears that table before and after. Expected display texts and path roots differ between Windows
// and other platforms.
TEST(StringHelpersTest, EscapeXml) {
  EXPECT_EQ(EscapeXml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(EscapeXml("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeXml(""), "");
}

TEST(StringHelpersTest, UrlEncode) {
  EXPECT_EQ(UrlEncode("C:/My Games/100%/a\tb"), "C:/My%20Games/100%25/a%09b");
  // Hex digits come out in lower case, while '#', '?', '&', ':' and 0x7F pass through, so the
  // result is not fit as a single query value.
  EXPECT_EQ(UrlEncode("\"<>{}#?&:\x7f"), "%22%3c%3e%7b%7d#?&:\x7f");
  // Longer texts are cut to the 259 bytes the conversion buffer holds.
  EXPECT_EQ(UrlEncode(ByteString(300, 'a')).size(), 259u);
}

TEST(StringHelpersTest, FormatByteSize) {
  GetInstallerLocalization().Clear();
  EXPECT_EQ(FormatByteSize(0, true), "--");
  EXPECT_EQ(FormatByteSize(0, false), "<0.0 MB>");
  // The unit is chosen from the byte count before rounding: 999,999,999 stays in MB and rounds up
  // to 1000.0, one byte more gives 1.0 GB.
  EXPECT_EQ(FormatByteSize(999999999, false), "<1000.0 MB>");
  EXPECT_EQ(FormatByteSize(1000000000, false), "<1.0 GB>");
  // The key is itself a format text, and its translation is used as the format: 2,500,000,000
  // bytes give "2.5 Go", without the angle brackets of an undefined entry.
  GetInstallerLocalization().DefineSymbol("%.1fGB", "%.1f Go");
  EXPECT_EQ(FormatByteSize(2500000000ull, false), "2.5 Go");
  GetInstallerLocalization().Clear();
}

TEST(StringHelpersTest, Fields) {
  const char* expected[] = {"a", "b", "", "d", ""};
  // Index 4 lies past the four fields and gives the same empty text as the empty field 2, so
  // callers cannot tell them apart.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(GetDelimitedField("a:b::d", ':', i), expected[i]) << i;
  EXPECT_EQ(GetDelimitedField("", ':', 0), "");
  ByteStringList list = {"kept"};
  // Empty pieces are dropped and the rest appended; the result is the list's new size, 3, not the
  // 2 pieces added.
  EXPECT_EQ(SplitString(",,a,,b,", ',', list), 3u);
  EXPECT_EQ(list, (ByteStringList{"kept", "a", "b"}));
}

TEST(StringHelpersTest, CharacterEdits) {
  EXPECT_EQ(ReplaceChar("a.b.c", '.', '_'), "a_b_c");
  EXPECT_EQ(RemoveChar("a.b.c", '.'), "abc");
  EXPECT_EQ(StripTrailingChar("a..", '.'), "a");
  EXPECT_EQ(StripTrailingChar("...", '.'), "");
  EXPECT_EQ(StripTrailingSeparators("C:\\a/\\/"), "C:\\a");
  EXPECT_EQ(StripTrailingSeparators("\\/\\"), "");
  EXPECT_EQ(AppendCharIfMissing("", '\\'), "\\");
  EXPECT_EQ(AppendCharIfMissing("a\\", '\\'), "a\\");
  EXPECT_EQ(AppendCharIfMissing("a", '\\'), "a\\");
  EXPECT_EQ(ToWindowsPath("a/b\\c/"), "a\\b\\c\\");
  // The two bytes of e-acute stay as they are, and so does '{', which directly follows 'z' in
  // ASCII.
  EXPECT_EQ(ToUpper("abz\xC3\xA9{}"), "ABZ\xC3\xA9{}");
}

// Messages show the engine's Windows-form paths as the platform writes them.
TEST(StringHelpersTest, DisplayText) {
#if TESSARIL_OS_WIN32
  EXPECT_EQ(kDisplaySeparator, '\\');
  EXPECT_EQ(ToDisplayText("The file C:\\Games\\a.txt is read-only."), "The file C:\\Games\\a.txt is read-only.");
#else
  EXPECT_EQ(kDisplaySeparator, '/');
  EXPECT_EQ(ToDisplayText("The file \\Users\\ann\\a.txt is read-only."), "The file /Users/ann/a.txt is read-only.");
#endif
  EXPECT_EQ(ToDisplayText("no path"), "no path");
  EXPECT_EQ(ToDisplayText(""), "");
}

TEST(StringHelpersTest, PathRoot) {
  EXPECT_EQ(GetPathRootOrUnknown("relative/file"), "<unknown>");
#if TESSARIL_OS_WIN32
  EXPECT_EQ(GetPathRootOrUnknown("D:/Data/file"), "D:\\");
  // A bare drive is returned without an added backslash.
  EXPECT_EQ(GetPathRootOrUnknown("D:"), "D:");
#else
  EXPECT_EQ(GetPathRootOrUnknown("/Volumes/Disc/file"), "\\Volumes\\Disc\\");
#endif
}

TEST(StringHelpersTest, WideRoundTrip) {
  const ByteString text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A, e-acute, euro, an emoji
  const WideString wide = WideFromUtf8(text);
  ASSERT_EQ(wide.size(), 5u);  // the emoji as a surrogate pair
  EXPECT_EQ(wide[1], 0xE9);
  EXPECT_EQ(Utf8FromWide(wide), text);
  EXPECT_EQ(Utf8FromWideCStr(WideFromUtf8CStr(text.c_str()).c_str()), text);
  // Beyond the stack buffer, and up to the first NUL.
  const ByteString big(5000, 'x');
  EXPECT_EQ(Utf8FromWide(WideFromUtf8(big)), big);
  EXPECT_EQ(WideFromUtf8(ByteString("ab\0cd", 5)).size(), 2u);
  EXPECT_EQ(Utf8FromWideCStr(nullptr), "");
}

}  // namespace
