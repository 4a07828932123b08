// Bounded copies, comparisons, searches, Duplicate, StringKey and the ANSI
// conversion's common behaviour.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Memory.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Allocator_STL.h"

using namespace Tessaril::String;

namespace {

// A destination of exactly `size` bytes (sanitizers see any overrun), filled
// with a byte no result contains.
std::vector<char> Destination(size_t size) { return std::vector<char>(size, '#'); }

// The size counts the terminator, so at most size - 1 bytes of text arrive, and the return value
// is the length written. For "ab\xC3\xA9" with size 4, three bytes would fit, but the third would
// be C3 without its A9, so the copy stops after "ab" and returns 2.
TEST(StringTest, CopyTerminatesAndCutsBetweenCharacters) {
  struct Case {
    const char* source;
    size_t size;
    const char* expected;
  } cases[] = {
      {"abc", 4, "abc"},                                // exact fit
      {"abcd", 4, "abc"},                               // one short
      {"abc", 1, ""},                                   // only the terminator
      {nullptr, 4, ""},                                 // null source
      {"ab\xC3\xA9", 4, "ab"},                          // no half of a two-byte sequence
      {"\xC3\xA9x", 3, "\xC3\xA9"},                     // a whole sequence before the cut
      {"a\xF0\x9F\x98\x80", 4, "a"},                    // four-byte sequence
      {"a\xF0\x9F\x98\x80", 5, "a"},                    // one byte short of it
      {"a\xF0\x9F\x98\x80", 6, "a\xF0\x9F\x98\x80"},    // exact fit
      {"\x80\x80\x80\x80", 3, "\x80\x80"},              // stray bytes are characters of their own
  };
  for (const Case& c : cases) {
    std::vector<char> out = Destination(c.size);
    EXPECT_EQ(Copy(out.data(), c.source, c.size), std::strlen(c.expected)) << c.expected;
    EXPECT_STREQ(out.data(), c.expected);
  }
  // With size 0 there is no room even for a terminator, so the buffer must not be touched. A null
  // destination also gives 0, whatever size is passed.
  char untouched[2] = {'#', '#'};
  EXPECT_EQ(Copy(untouched, "abc", 0), 0u);
  EXPECT_EQ(untouched[0], '#');
  EXPECT_EQ(Copy(nullptr, "abc", 8), 0u);
}

// The size is that of the whole buffer, not of the space left, and the result is the length of the
// joined text: 2 + 2 gives 4.
TEST(StringTest, AppendKeepsWithinTheSize) {
  char text[8] = "ab";
  EXPECT_EQ(Append(text, "cd", sizeof text), 4u);
  EXPECT_STREQ(text, "abcd");
  EXPECT_EQ(Append(text, nullptr, sizeof text), 4u);
  // Eight bytes hold seven characters. Four are taken, so "efg" is added and the rest is dropped.
  EXPECT_EQ(Append(text, "efghij", sizeof text), 7u);
  EXPECT_STREQ(text, "abcdefg");

  // Two bytes are free before the terminator. The 'c' takes one, and the two-byte sequence does
  // not fit in the other, so it is left out whole.
  char cut[5] = "ab";
  EXPECT_EQ(Append(cut, "c\xC3\xA9", sizeof cut), 3u);
  EXPECT_STREQ(cut, "abc");

  // No terminator within the size: the size comes back and nothing is written.
  char full[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(Append(full, "q", sizeof full), 4u);
  EXPECT_EQ(std::memcmp(full, "wxyz", 4), 0);
}

// The result tells whether the whole source fitted; the destination is terminated in either case.
// The one buffer is reused, so each call must also end its text before the remains of the last.
TEST(StringTest, SlashCopiesConvertAndReportWhetherAllFit) {
  char out[16];
  EXPECT_TRUE(CopyWithForwardSlashes("a\\b/c\\", out, sizeof out));
  EXPECT_STREQ(out, "a/b/c/");
  EXPECT_TRUE(CopyWithBackslashes("a\\b/c/", out, sizeof out));
  EXPECT_STREQ(out, "a\\b\\c\\");
  // The destination-first form is picked by the argument types.
  EXPECT_TRUE(CopyWithBackslashes(out, "x/y", sizeof out));
  EXPECT_STREQ(out, "x\\y");
  // The size passed is 4 although the buffer has 16 bytes, so three characters are kept and false
  // reports the cut.
  EXPECT_FALSE(CopyWithBackslashes("a/b/c", out, 4));
  EXPECT_STREQ(out, "a\\b");
  // A null source counts as an empty text, which fits.
  EXPECT_TRUE(CopyWithForwardSlashes(nullptr, out, sizeof out));
  EXPECT_STREQ(out, "");
}

// The first separator in the text decides the style of the rest: "a\\b/c\\d" starts with a
// backslash, so its slash is turned. Success returns the destination, refusal returns null.
TEST(StringTest, NormalizeSeparatorsFollowsTheFirstAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"a\\b/c\\d", "a\\b\\c\\d"}, {"a/b\\c", "a/b/c"}, {"abc", "abc"}, {"", ""}, {"/\\\\", "///"}};
  for (const Case& c : cases) {
    char out[16];
    EXPECT_EQ(NormalizeSeparators(out, c.source, sizeof out), out);
    EXPECT_STREQ(out, c.expected);
    // One separator replaces another byte for byte, so the length stays the same and source and
    // destination may be the same buffer.
    char inPlace[16];
    std::strcpy(inPlace, c.source);
    EXPECT_EQ(NormalizeSeparators(inPlace, inPlace, sizeof inPlace), inPlace);
    EXPECT_STREQ(inPlace, c.expected);
  }
  // "a/b\\c" needs six bytes with its terminator. With a separate destination a refusal leaves an
  // empty text, not a cut path.
  char small[4] = "xyz";
  EXPECT_EQ(NormalizeSeparators(small, "a/b\\c", sizeof small), nullptr);
  EXPECT_STREQ(small, "");
  // In place, emptying the destination would destroy the source, so a refusal must leave it alone.
  // The text needs 8 bytes and is offered 4.
  char same[8] = "a/b\\cde";
  EXPECT_EQ(NormalizeSeparators(same, same, 4), nullptr);
  EXPECT_STREQ(same, "a/b\\cde");  // left as it was
  EXPECT_EQ(NormalizeSeparators(nullptr, "a", 4), nullptr);
  EXPECT_EQ(NormalizeSeparators(small, "a", 0), nullptr);
}

// These forms take no size, so the caller must supply the full 1024 or 256 bytes. Blocks of just
// that size let an overrun show.
TEST(StringTest, FixedSizeCopies) {
  const std::string longText(2000, 'q');
  std::vector<char> big = Destination(1024);
  EXPECT_EQ(CopyBounded1024(big.data(), longText.c_str()), 1023u);
  EXPECT_EQ(std::strlen(big.data()), 1023u);

  std::string slashes;
  // The 300 pairs make 600 characters, of which 255 fit: 127 whole pairs and the 'a' of the next
  // one.
  for (int i = 0; i < 300; ++i) slashes += "a\\";
  std::vector<char> limited = Destination(256);
  EXPECT_EQ(CopyWithForwardSlashesLimited(slashes.c_str(), limited.data()), limited.data());
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "a/";
  EXPECT_EQ(std::string(limited.data()), expected.substr(0, 255));
}

// The caller owns the copy and gives it back through FreeTagged. A null text yields null, so there
// is nothing to free then.
TEST(StringTest, DuplicateAllocatesATaggedCopy) {
  EXPECT_EQ(Duplicate(nullptr, __FILE__, __LINE__), nullptr);
  const char* text = "d\xC3\xA9j\xC3\xA0";
  char* copy = Duplicate(text, __FILE__, __LINE__);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
#if TESSARIL_REPLACE_GLOBAL_NEW
  // The block holds the text and its terminator and nothing more: six bytes of UTF-8 plus one make
  // 7. The size is checked just in builds that replace global new.
  EXPECT_EQ(Tessaril::Memory::GetBlockSize(copy), std::strlen(text) + 1);
#endif
  Tessaril::Memory::FreeTagged(copy, 0, __FILE__, __LINE__, "");
  // An empty text still gets a block of its own, so null keeps its separate meaning and this copy
  // has to be freed too.
  char* here = DuplicateHere("");
  ASSERT_NE(here, nullptr);
  EXPECT_STREQ(here, "");
  Tessaril::Memory::FreeTagged(here, 0, __FILE__, __LINE__, "");
}

// A null equals nothing, not even another null, yet two nulls compare as 0. A Compare result of 0
// therefore does not imply that Equals is true. A single null sorts before a text.
TEST(StringTest, ComparisonsFollowTheNullRules) {
  // One pointer used twice makes sure that a row passes the same address on both sides.
  const char* same = "Path";
  struct Case {
    const char* a;
    const char* b;
    bool equals;
    bool equalsNoCase;
    int compare;
    int compareNoCase;
  } cases[] = {
      {"abc", "abc", true, true, 0, 0},
      {"abc", "ABC", false, true, 1, 0},
      {"abc", "abd", false, false, -1, -1},
      {"ab", "abc", false, false, -1, -1},
      {"abc", "ab", false, false, 1, 1},
      {"\xC3\xA9", "z", false, false, 1, 1},                 // bytes compare unsigned
      {"\xC3\x89", "\xC3\xA9", false, false, -1, -1},        // only ASCII letters fold
      {"_", "A", false, false, 1, -1},                       // folding lowers, as _stricmp does
      {same, same, true, true, 0, 0},
      {nullptr, nullptr, false, false, 0, 0},
      {nullptr, "a", false, false, -1, -1},
      {"a", nullptr, false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)"));
    EXPECT_EQ(Equals(c.a, c.b), c.equals);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equalsNoCase);
    // The result is exactly -1, 0 or 1, not just a sign: 'a' is 0x61 and 'A' is 0x41, and "abc"
    // against "ABC" gives 1.
    EXPECT_EQ(Compare(c.a, c.b), c.compare);
    EXPECT_EQ(CompareNoCase(c.a, c.b), c.compareNoCase);
  }
  // The counted forms stop after the count: three characters agree, the fourth is X against Y.
  EXPECT_TRUE(EqualsN("abcX", "abcY", 3));
  EXPECT_FALSE(EqualsN("abcX", "abcY", 4));
  // The null rule comes before the count, so even zero characters of a null are not equal to a
  // text.
  EXPECT_FALSE(EqualsN(nullptr, "a", 0));
  EXPECT_TRUE(EqualsNoCaseN("ABCx", "abcY", 3));
  // "ab" ends inside the count, and its terminator differs from the 'c' of the other text.
  EXPECT_FALSE(EqualsNoCaseN("ab", "abc", 3));
  EXPECT_EQ(CompareNoCaseN("ABCx", "abcY", 3), 0);
  EXPECT_EQ(CompareNoCaseN("ABCx", "abcY", 4), -1);
  EXPECT_EQ(CompareNoCaseN(nullptr, "a", 1), -1);
  EXPECT_LT(StrICmp("a", "B"), 0);
  EXPECT_EQ(StrNICmp("aBc", "AbD", 2), 0);
}

// A text that is the beginning of another sorts first, which puts a folder before what lies in it.
// Case is folded, so "c:\\a" precedes "C:\\A\\", which precedes "C:\\A\\x".
TEST(StringTest, LessNoCaseOrdersParentsBeforeChildren) {
  std::vector<const char*> paths = {"c:\\b", "C:\\A\\x", "c:\\a", "C:\\", "c:\\A\\"};
  std::sort(paths.begin(), paths.end(), LessNoCase());
  EXPECT_STREQ(paths[0], "C:\\");
  EXPECT_EQ(CompareNoCase(paths[1], "c:\\a"), 0);
  EXPECT_EQ(CompareNoCase(paths[2], "c:\\a\\"), 0);
  EXPECT_EQ(CompareNoCase(paths[3], "c:\\a\\x"), 0);
  EXPECT_STREQ(paths[4], "c:\\b");
  LessNoCase less;
  // Texts that differ in case alone are not less in either direction. std::sort needs such a
  // strict order, and an ordered container would take them as one key.
  EXPECT_FALSE(less("ABC", "abc"));
  EXPECT_FALSE(less("abc", "ABC"));
  Tessaril::Sys::String a("Dir"), b("dir\\sub");
  EXPECT_TRUE(less(a, b));
  EXPECT_FALSE(less(b, a));
}

// The string form skips the bytes two keys share; it must order exactly as
// the comparison of the whole texts does, wherever the first difference (of
// case or of letter) falls against the words it skips.
TEST(StringTest, LessNoCaseOfStringsAgreesWithTheTextComparison) {
  const std::string prefix = "C:\\Games\\Tessaril\\Data\\";  // 23 bytes: two words and a rest
  std::vector<std::string> keys;
  // The cuts lie at, just before and just after the 8-byte boundaries at 8 and 16, and at both
  // ends of the prefix. Each tail then puts its difference at that offset.
  for (size_t cut : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u}) {
    const std::string head = prefix.substr(0, cut);
    for (const char* tail : {"", "a", "A", "b", "ab", "AB", "a\\b", "_", "\\\\"}) keys.push_back(head + tail);
  }
  // Three of these four texts are equal once case is folded, and the one ending in "mapx" is a
  // character longer.
  keys.push_back(prefix + "Maps\\Town.map");
  keys.push_back(prefix + "maps\\town.MAP");
  keys.push_back(prefix + "Maps\\Town.mapx");
  keys.push_back("c:\\games\\tessaril\\data\\maps\\town.map");
  LessNoCase less;
  // 9 cuts with 9 tails and the 4 long paths make 85 keys. Pairing each with all of them covers
  // both directions and each key against itself.
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const Tessaril::Sys::String x(a.c_str()), y(b.c_str());
      EXPECT_EQ(less(x, y), CompareNoCase(a.c_str(), b.c_str()) < 0) << a << " / " << b;
    }
  }
  // SameBytes returns the length of the common start: the k and K at index 10 end it.
  EXPECT_EQ(SameBytes("abcdefghijk", "abcdefghijK", 11), 10u);
  EXPECT_EQ(SameBytes("abcdefgh", "abcdefgh", 8), 8u);
  // The terminator at index 3 ends the count, although the bytes behind it match and the limit is
  // 12.
  EXPECT_EQ(SameBytes("abc\0defghij", "abc\0defghij", 12), 3u);
}

TEST(StringTest, SearchesStayWithinTheCount) {
  // Offsets used below: the letters o at 4 and 7, "World" at 6 to 10, the slash at 11 and the
  // backslash at 13.
  const char* text = "hello World/x\\y";
  EXPECT_EQ(Find(text, "World", SIZE_MAX), text + 6);
  EXPECT_EQ(Find(text, "World", 11), text + 6);   // wholly within 11 characters
  EXPECT_EQ(Find(text, "World", 10), nullptr);
  EXPECT_EQ(Find(text, "world", SIZE_MAX), nullptr);
  // An empty search text is found at the start, even with a count of 0. A null on either side
  // finds nothing.
  EXPECT_EQ(Find(text, "", 0), text);
  EXPECT_EQ(Find(nullptr, "a", 5), nullptr);
  EXPECT_EQ(Find(text, nullptr, 5), nullptr);
  EXPECT_EQ(Find("ab", "abc", SIZE_MAX), nullptr);
  EXPECT_EQ(FindNoCase(text, "WORLD", SIZE_MAX), text + 6);
  // A writable text gives back a writable pointer, and the write through it leaves "One tWO" for
  // the searches that follow.
  char writable[] = "One TWO";
  char* found = FindNoCase(writable, "two", SIZE_MAX);
  ASSERT_EQ(found, writable + 4);
  *found = 't';
  EXPECT_EQ(FindNoCaseInWritable(writable, "tWO", 7), writable + 4);

  EXPECT_EQ(FindCharN(text, 'o', SIZE_MAX), text + 4);
  EXPECT_EQ(FindCharN(text, 'o', 4), nullptr);
  // Unlike strchr, a search for the zero character does not return the terminator.
  EXPECT_EQ(FindCharN(text, 0, SIZE_MAX), nullptr);
  EXPECT_EQ(FindCharN(writable, 'W', SIZE_MAX), writable + 5);
  EXPECT_EQ(FindLastChar(text, 'o', SIZE_MAX), text + 7);
  // A count of 7 covers offsets 0 to 6, so the o at 7 is outside and the one at 4 is the last.
  EXPECT_EQ(FindLastChar(text, 'o', 7), text + 4);
  EXPECT_EQ(FindFirstPathSeparator(text, SIZE_MAX), text + 11);
  EXPECT_EQ(FindFirstPathSeparator(text, 11), nullptr);
  EXPECT_EQ(FindLastPathSeparator(text, SIZE_MAX), text + 13);
  EXPECT_EQ(FindLastPathSeparator(text, 13), text + 11);
  const char* backslashes = "a\\b\\c";
  EXPECT_EQ(FindLastBackslash(backslashes), backslashes + 3);
  EXPECT_EQ(FindLastBackslash("a/b"), nullptr);
  EXPECT_EQ(FindLastBackslash(nullptr), nullptr);

  // The quote is at 2, the space at 4 and the tab at 6. Starting from offset 3 passes the quote,
  // so the space is met next.
  const char* quoted = "ab\"c d\te";
  EXPECT_EQ(FindFirstBlankOrQuote(quoted, SIZE_MAX), quoted + 2);
  EXPECT_EQ(FindFirstBlankOrQuote(quoted + 3, SIZE_MAX), quoted + 4);
  const char* tabbed = "a\tb";
  EXPECT_EQ(FindFirstBlankOrQuote(tabbed, SIZE_MAX), tabbed + 1);
  EXPECT_EQ(FindFirstBlankOrQuote(quoted, 2), nullptr);
  EXPECT_EQ(FindFirstBlankOrQuote(quoted, 0), nullptr);
  EXPECT_EQ(FindFirstBlankOrQuote("", SIZE_MAX), nullptr);
}

// "cat" at 3 sits inside a word, and at 12 an underscore follows, which counts as part of the
// word. The full stop does not, so "Cat" at 18 matches when case is ignored and "cat" at 23 when
// it is not.
TEST(StringTest, FindWordAcceptsOnlyWholeWords) {
  const char* text = "concatenate cat_x Cat. cat";
  EXPECT_EQ(FindWord(text, "cat", SIZE_MAX), text + 18);
  EXPECT_EQ(FindWordCaseSensitive(text, "cat", SIZE_MAX), text + 23);
  // The last word fills offsets 23 to 25, so it would need a count of 26.
  EXPECT_EQ(FindWordCaseSensitive(text, "cat", 25), nullptr);
  const char* alone = "cat";
  EXPECT_EQ(FindWord(alone, "CAT", SIZE_MAX), alone);
  // Digits are word characters too, on either side, while the brackets end a word.
  const char* digits = "cat9 9cat (cat)";
  EXPECT_EQ(FindWord(digits, "cat", SIZE_MAX), digits + 11);
  // Bytes of UTF-8 sequences are not word characters.
  const char* accented = "\xC3\xA9" "cat";
  EXPECT_EQ(FindWord(accented, "cat", SIZE_MAX), accented + 2);
}

TEST(StringTest, SmallHelpers) {
  EXPECT_EQ(Length(nullptr), 0u);
  EXPECT_EQ(Length("abc"), 3u);
  EXPECT_EQ(HexDigit(0), '0');
  EXPECT_EQ(HexDigit(10), 'A');
  // Only the low four bits choose the digit.
  EXPECT_EQ(HexDigit(0x1F), 'F');
  // The bytes C3 89 are a capital E with an accent and must stay as they are; only ASCII letters
  // are lowered.
  char text[] = "ABC\xC3\x89z_Q";
  ToLowerInPlace(text);
  EXPECT_STREQ(text, "abc\xC3\x89z_q");
  ToLowerInPlace(nullptr);
}

// An owning key points to a block that begins with a 32-bit reference count, and its text is kept
// apart from the source. Copying the struct adds no reference, so each further holder calls
// AddReference and later Release.
TEST(StringTest, StringKeyCountsItsBlock) {
  const char* source = "Key";
  StringKey owned;
  ASSERT_TRUE(owned.CopyFrom(source));
  ASSERT_NE(owned.block, nullptr);
  EXPECT_NE(owned.text, source);
  EXPECT_STREQ(GetFirstMember(owned), "Key");
  // Kept separately because Release clears owned.block while the shared block lives on. It must
  // not be read after the last Release.
  const uint32_t* count = static_cast<const uint32_t*>(owned.block);
  EXPECT_EQ(*count, 1u);
#if TESSARIL_REPLACE_GLOBAL_NEW
  EXPECT_EQ(Tessaril::Memory::GetBlockSize(owned.block), std::strlen(source) + 8);
#endif

  StringKey shared = owned;
  shared.AddReference();
  EXPECT_EQ(*count, 2u);
  // Releasing one of two holders takes the count from 2 to 1 and detaches this key alone, leaving
  // it with an empty text.
  owned.Release();
  EXPECT_EQ(owned.block, nullptr);
  EXPECT_STREQ(owned.text, "");
  EXPECT_EQ(*count, 1u);
  EXPECT_STREQ(shared.text, "Key");  // still alive (the sanitizers would see a freed block)
  shared.Release();
  EXPECT_EQ(shared.block, nullptr);

  StringKey empty;
  ASSERT_TRUE(empty.CopyFrom(nullptr));
  EXPECT_STREQ(empty.text, "");
  empty.Release();

  // A borrowing key has no block and points straight at the given text, so that text must outlive
  // it. Release has nothing to count down and leaves the pointer in place.
  StringKey borrowed;
  borrowed.Borrow(source);
  EXPECT_EQ(borrowed.text, source);
  EXPECT_EQ(borrowed.block, nullptr);
  borrowed.Release();
  EXPECT_EQ(borrowed.text, source);
  Tessaril::Sys::String engine("engine");
  borrowed.BorrowStdString(engine);
  EXPECT_EQ(borrowed.text, engine.c_str());
}

// The inputs are ASCII, which converts to itself, so the results do not depend on the system's
// code page. False means that the text was cut or had no room, and a cut text is still terminated.
TEST(StringTest, ConvertANSIToUTF8IsBoundedAndTerminated) {
  char out[8];
  EXPECT_TRUE(ConvertANSIToUTF8(out, sizeof out, "plain"));
  EXPECT_STREQ(out, "plain");
  EXPECT_TRUE(ConvertANSIToUTF8(out, sizeof out, nullptr));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(ConvertANSIToUTF8(out, 4, "plain"));
  EXPECT_STREQ(out, "pla");
  EXPECT_FALSE(ConvertANSIToUTF8(out, 0, "plain"));
  const std::string longText(1000, 'z');
  // 1000 characters and the terminator need 1001 bytes. With 1000 bytes the last character is lost
  // and 999 remain.
  std::vector<char> big(1001);
  EXPECT_TRUE(ConvertANSIToUTF8(big.data(), big.size(), longText.c_str()));
  EXPECT_EQ(std::string(big.data()), longText);
  EXPECT_FALSE(ConvertANSIToUTF8(big.data(), 1000, longText.c_str()));
  EXPECT_EQ(std::strlen(big.data()), 999u);
}

// Reading stops at the first mismatch, and the result is how many numbers were stored. Blanks and
// a sign may come before a number, but a dot must follow it directly, so "7 .1" gives 1. Values
// out of range are held at the nearest 32-bit limit.
TEST(StringTest, ScanDottedNumbersReadsLikeScanfWithoutOverflow) {
  struct Case {
    const char* text;
    int count;  // numbers asked for
    int read;
    int32_t numbers[4];
  };
  const Case cases[] = {
      {nullptr, 4, 0, {}},
      {"", 4, 0, {}},
      {"1.2.3.4.5", 4, 4, {1, 2, 3, 4}},
      {"1.2.3.4", 2, 2, {1, 2}},
      {" -1.+2.\t3", 4, 3, {-1, 2, 3}},
      {"7 .1", 4, 1, {7}},
      {"7.", 4, 1, {7}},
      {"x1", 4, 0, {}},
      {"99999999999.-99999999999.2147483647.-2147483648", 4, 4, {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}},
  };
  for (const Case& c : cases) {
    int32_t numbers[4] = {42, 42, 42, 42};
    EXPECT_EQ(ScanDottedNumbers(c.text, numbers, c.count), c.read) << (c.text ? c.text : "(null)");
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(numbers[i], i < c.read ? c.numbers[i] : 42) << (c.text ? c.text : "(null)") << " " << i;
  }
}

}  // namespace
