// The UTF-8/UTF-16 converters, Utf8ToWide and WideToUTF8. Sources and
// destinations are heap blocks of exactly the size under test, so that the
// sanitizer build catches any read or write beyond them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/String.h"

using namespace Tessaril::String;

namespace {

using Units = std::u16string;

constexpr char16_t kSentinel = 0xAAAA;
constexpr char16_t kFFFD = 0xFFFD;

// The result is 0 when a terminator ends the source, 1 when the destination is too small, and
// negative when a given length ends the source first. It is then -1 after a whole character, or
// minus the full size of the sequence that was cut: E2 82 with length 2 gives -3, a lone F0 with
// length 1 gives -4.
struct DecodeCase {
  const char* name;
  std::string input;   // exactly the bytes the converter may read
  ptrdiff_t length;    // source length argument (-1: up to the terminator)
  size_t size;         // destination units
  int result;
  Units output;        // expected units, terminator included when one is written
  // The terminator counts here only with result 0. "exact fit" expects 4 for "abc", while "length
  // without terminator" expects 3 although its output also holds four units.
  size_t written;      // expected units written
  // The source terminator is never counted, so "empty" consumes 0. A sequence cut by the given
  // length is not counted either, which lets a caller carry on from its first byte.
  size_t consumed;     // expected bytes consumed
};

std::string B(const char* bytes, size_t n) { return std::string(bytes, n); }
// Taking sizeof keeps zeros inside the literal and drops just the one the compiler adds. A row
// must therefore spell out \0 to have a terminator: BYTES("abc") is three bytes with none,
// BYTES("abc\0") is four.
#define BYTES(literal) B(literal, sizeof(literal) - 1)

// Literals are split where a hex escape would otherwise swallow the next letter, as in "\x80" "a".
// An overlong or out-of-range sequence becomes one U+FFFD for all of its bytes: the five of F8 88
// 80 80 80 yield one unit. Stray continuation bytes are kept instead, 80 becoming U+0080. A pair
// is written whole or not at all, so with size 2 it leaves no room for the terminator and nothing
// is consumed.
const DecodeCase kDecodeCases[] = {
    {"ascii and two-byte", BYTES("a\xC3\xA9\0"), -1, 8, 0, Units(u"a\u00E9\0", 3), 3, 3},
    {"empty", BYTES("\0"), -1, 4, 0, Units(1, 0), 1, 0},
    {"four-byte pair", BYTES("\xF0\x9F\x98\x80\0"), -1, 8, 0, Units(u"\xD83D\xDE00\0", 3), 3, 4},
    {"pair exact fit", BYTES("\xF0\x9F\x98\x80\0"), -1, 3, 0, Units(u"\xD83D\xDE00\0", 3), 3, 4},
    {"pair one short", BYTES("\xF0\x9F\x98\x80\0"), -1, 2, 1, Units(1, 0), 0, 0},
    {"U+FFFF", BYTES("\xEF\xBF\xBF\0"), -1, 4, 0, Units(u"\xFFFF\0", 2), 2, 3},
    {"U+10000", BYTES("\xF0\x90\x80\x80\0"), -1, 4, 0, Units(u"\xD800\xDC00\0", 3), 3, 4},
    {"U+10FFFF", BYTES("\xF4\x8F\xBF\xBF\0"), -1, 4, 0, Units(u"\xDBFF\xDFFF\0", 3), 3, 4},
    {"above U+10FFFF", BYTES("\xF4\x90\x80\x80\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 4},
    {"lead F5", BYTES("\xF5\x80\x80\x80\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 4},
    {"U+D7FF", BYTES("\xED\x9F\xBF\0"), -1, 4, 0, Units(u"\xD7FF\0", 2), 2, 3},
    {"encoded high surrogate", BYTES("\xED\xA0\x80\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 3},
    {"encoded low surrogate", BYTES("\xED\xBF\xBF\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 3},
    // Overlong forms never become the character they spell.
    {"overlong NUL", BYTES("\xC0\x80" "a\0"), -1, 4, 0, Units(u"\xFFFD" "a\0", 3), 3, 3},
    {"overlong slash", BYTES("\xC0\xAF\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 2},
    {"overlong dot", BYTES("\xC0\xAE\xC0\xAE\0"), -1, 4, 0, Units(u"\xFFFD\xFFFD\0", 3), 3, 4},
    {"overlong three-byte slash", BYTES("\xE0\x80\xAF\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 3},
    {"overlong four-byte slash", BYTES("\xF0\x80\x80\xAF\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 4},
    {"overlong C1", BYTES("\xC1\xBF\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 2},
    {"five-byte form", BYTES("\xF8\x88\x80\x80\x80z\0"), -1, 4, 0, Units(u"\xFFFD" "z\0", 3), 3, 6},
    {"six-byte form", BYTES("\xFC\x84\x80\x80\x80\x80\0"), -1, 4, 0, Units(u"\xFFFD\0", 2), 2, 6},
    {"stray continuation", BYTES("\x80\xBF\0"), -1, 4, 0, Units(u"\u0080\u00BF\0", 3), 3, 2},
    // A sequence cut by a 0 byte ends there: the terminator is never swallowed.
    {"cut by terminator", BYTES("ab\xC3\0"), -1, 8, 0, Units(u"ab\xFFFD\0", 4), 4, 3},
    {"three-byte cut by terminator", BYTES("\xE2\x82\0"), -1, 8, 0, Units(u"\xFFFD\0", 2), 2, 2},
    {"four-byte cut by terminator", BYTES("\xF0\x9F\x98\0"), -1, 8, 0, Units(u"\xFFFD\0", 2), 2, 3},
    // A non-continuation byte ends the sequence and is decoded itself.
    {"bad continuation", BYTES("\xC3" "A\0"), -1, 8, 0, Units(u"\xFFFD" "A\0", 3), 3, 2},
    {"bad second continuation", BYTES("\xE2\x82/\0"), -1, 8, 0, Units(u"\xFFFD/\0", 3), 3, 3},
    {"lead after lead", BYTES("\xE2\xC3\xA9\0"), -1, 8, 0, Units(u"\xFFFD\u00E9\0", 3), 3, 3},
    // Given lengths.
    {"length cuts a sequence", BYTES("\xE2\x82"), 2, 8, -3, Units(1, 0), 0, 0},
    {"length cuts after text", BYTES("a\xE2"), 2, 8, -3, Units(u"a\0", 2), 1, 1},
    {"length cuts a four-byte lead", BYTES("\xF0"), 1, 8, -4, Units(1, 0), 0, 0},
    {"length with a bad byte inside", BYTES("\xE2" "A"), 2, 8, -1, Units(u"\xFFFD" "A\0", 3), 2, 2},
    {"length without terminator", BYTES("abc"), 3, 8, -1, Units(u"abc\0", 4), 3, 3},
    {"length zero", BYTES(""), 0, 2, -1, Units(1, 0), 0, 0},
    {"length stops before a terminator", BYTES("ab\0"), 3, 8, 0, Units(u"ab\0", 3), 3, 2},
    // Destination sizes.
    {"exact fit", BYTES("abc\0"), -1, 4, 0, Units(u"abc\0", 4), 4, 3},
    {"one short", BYTES("abc\0"), -1, 3, 1, Units(u"ab\0", 3), 2, 2},
    {"two-byte one short", BYTES("\xC3\xA9\xC3\xA9\0"), -1, 2, 1, Units(u"\u00E9\0", 2), 1, 2},
    {"size one", BYTES("a\0"), -1, 1, 1, Units(1, 0), 0, 0},
    {"size zero", BYTES("a\0"), -1, 0, 1, Units(), 0, 0},
    {"size zero empty", BYTES("\0"), -1, 0, 1, Units(), 0, 0},
};

TEST(StringConvertTest, DecodesTheTable) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    std::vector<char> source(c.input.begin(), c.input.end());
    // One unit beyond the destination tells whether it was overrun.
    std::vector<char16_t> destination(c.size + 1, kSentinel);
    // No row expects 99, so a count that the converter leaves unset fails the comparison.
    size_t written = 99, consumed = 99;
    // An empty vector may return a null data(), so the zero-length row passes a real pointer
    // instead.
    const int result = ConvertUTF8ToUTF16(destination.data(), c.size,
                                          source.empty() ? "" : source.data(), c.length, &written,
                                          &consumed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(consumed, c.consumed);
    // Building the string from pointer and length brings the terminator into the comparison, and
    // makes it empty for the rows of size zero.
    EXPECT_EQ(Units(destination.data(), c.output.size()), c.output);
    // The loop includes index c.size, the guard unit. It also proves that unused room is left
    // alone: with size 8 and three units of output, units 3 to 8 must still hold the sentinel.
    for (size_t i = c.output.size(); i <= c.size; ++i)
      EXPECT_EQ(destination[i], kSentinel) << "unit " << i << " was written";
  }
}

// A positive result here is the number of bytes needed by the character that did not fit. In
// "three-byte does not fit" the first character takes 2 of 4 bytes, the next needs 3 and a
// terminator, so the result is 3 with 2 written. With size zero and an empty text it is 1, for the
// terminator itself.
struct EncodeCase {
  const char* name;
  Units input;        // exactly the units the converter may read
  ptrdiff_t length;
  size_t size;
  int result;
  std::string output;  // expected bytes, terminator included when one is written
  size_t written;
  size_t consumed;
};

// Unlike the decoder, the encoder does not replace a lone surrogate: D800 becomes ED A0 80. A high
// surrogate that is last before a given length is left unconsumed, since its other half may follow
// in the next piece; before a terminator it is encoded alone.
const EncodeCase kEncodeCases[] = {
    {"ascii and two-byte", Units(u"A\u00E9\0", 3), -1, 8, 0, BYTES("A\xC3\xA9\0"), 4, 2},
    {"empty", Units(1, 0), -1, 4, 0, BYTES("\0"), 1, 0},
    {"pair", Units(u"\xD83D\xDE00\0", 3), -1, 8, 0, BYTES("\xF0\x9F\x98\x80\0"), 5, 2},
    {"pair exact fit", Units(u"\xD83D\xDE00\0", 3), -1, 5, 0, BYTES("\xF0\x9F\x98\x80\0"), 5, 2},
    {"pair one short", Units(u"\xD83D\xDE00\0", 3), -1, 4, 4, BYTES("\0"), 0, 0},
    {"U+FFFF", Units(u"\xFFFF\0", 2), -1, 8, 0, BYTES("\xEF\xBF\xBF\0"), 4, 1},
    {"U+10FFFF", Units(u"\xDBFF\xDFFF\0", 3), -1, 8, 0, BYTES("\xF4\x8F\xBF\xBF\0"), 5, 2},
    {"U+0800", Units(u"\u0800\0", 2), -1, 8, 0, BYTES("\xE0\xA0\x80\0"), 4, 1},
    {"U+07FF", Units(u"\u07FF\0", 2), -1, 8, 0, BYTES("\xDF\xBF\0"), 3, 1},
    {"high surrogate then A", Units(u"\xD800" "A\0", 3), -1, 8, 0, BYTES("\xED\xA0\x80" "A\0"), 5, 2},
    {"lone low surrogate", Units(u"\xDC00\0", 2), -1, 8, 0, BYTES("\xED\xB0\x80\0"), 4, 1},
    {"high surrogate before terminator", Units(u"\xDBFF\0", 2), -1, 8, 0, BYTES("\xED\xAF\xBF\0"), 4, 1},
    {"high surrogate last before length", Units(u"a\xD83D", 2), 2, 8, -1, BYTES("a\0"), 1, 1},
    {"length without terminator", Units(u"ab", 2), 2, 8, -1, BYTES("ab\0"), 2, 2},
    {"length zero", Units(), 0, 2, -1, BYTES("\0"), 0, 0},
    {"exact fit", Units(u"ab\0", 3), -1, 3, 0, BYTES("ab\0"), 3, 2},
    {"one short", Units(u"ab\0", 3), -1, 2, 1, BYTES("a\0"), 1, 1},
    {"three-byte does not fit", Units(u"\u00E9\u20AC\0", 3), -1, 4, 3, BYTES("\xC3\xA9\0"), 2, 1},
    {"two-byte does not fit", Units(u"a\u00E9\0", 3), -1, 2, 2, BYTES("a\0"), 1, 1},
    {"size one", Units(u"a\0", 2), -1, 1, 1, BYTES("\0"), 0, 0},
    {"size zero", Units(u"a\0", 2), -1, 0, 1, std::string(), 0, 0},
    {"size zero empty", Units(1, 0), -1, 0, 1, std::string(), 0, 0},
};

TEST(StringConvertTest, EncodesTheTableAndAlwaysTerminates) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    std::vector<char16_t> source(c.input.begin(), c.input.end());
    std::vector<char> destination(c.size + 1, '\x55');
    size_t written = 99, consumed = 99;
    static const char16_t kNothing[1] = {0};
    const int result = ConvertUTF16ToUTF8(destination.data(), c.size,
                                          source.empty() ? kNothing : source.data(), c.length,
                                          &written, &consumed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(std::string(destination.data(), c.output.size()), c.output);
    for (size_t i = c.output.size(); i <= c.size; ++i)
      EXPECT_EQ(destination[i], '\x55') << "byte " << i << " was written";
  }
}

TEST(StringConvertTest, EveryScalarValueSurvivesARoundTrip) {
  char utf8[8];
  char16_t utf16[4];
  // Starts at 1 because a zero unit would end the source, which is passed with length -1.
  for (uint32_t code = 1; code <= 0x10FFFF; ++code) {
    // Surrogates are not scalar values and would not survive: the decoder turns their three-byte
    // form into U+FFFD.
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    char16_t in[3] = {0, 0, 0};
    if (code < 0x10000) {
      in[0] = static_cast<char16_t>(code);
    } else {
      // For U+1F600 the remainder is 0xF600: its upper bits, 0x3D, give D83D and its low ten bits,
      // 0x200, give DE00.
      in[0] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      in[1] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
    size_t bytes = 0, units = 0;
    ASSERT_EQ(ConvertUTF16ToUTF8(utf8, sizeof utf8, in, -1, &bytes), 0) << code;
    // The added 1 is the terminator: U+07FF gives 3 bytes, U+0800 gives 4.
    ASSERT_EQ(bytes, (code < 0x80 ? 1u : code < 0x800 ? 2u : code < 0x10000 ? 3u : 4u) + 1) << code;
    ASSERT_EQ(ConvertUTF8ToUTF16(utf16, 4, utf8, -1, &units), 0) << code;
    ASSERT_EQ(Units(utf16), Units(in)) << code;
  }
}

// Ill-formed input may lose characters to U+FFFD but never gains an ASCII
// character (a separator, a dot, a colon) that its bytes did not hold, never
// yields a lone surrogate, and is stable once decoded.
TEST(StringConvertTest, IllFormedInputNeverGainsCharacters) {
  // Holds no zero byte, so an input ends only at its own terminator and the ASCII bytes collected
  // below are exactly those the converter saw. C0, C1, F5, F8, FC and FF never occur in
  // well-formed UTF-8.
  static const uint8_t kAlphabet[] = {'a',  '/',  '.',  0x80, 0x8F, 0xAF, 0xBF, 0xC0, 0xC1,
                                      0xC3, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8,
                                      0xFC, 0xFF, 0x9F, 0xA0, 0xB0, 0x82};
  // The fixed seed makes a failing round repeat on the next run.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so only the upper half is used.
    return seed >> 16;
  };
  for (int round = 0; round < 20000; ++round) {
    const size_t length = next() % 12;
    std::vector<char> input(length + 1, 0);
    for (size_t i = 0; i < length; ++i)
      input[i] = static_cast<char>(kAlphabet[next() % sizeof kAlphabet]);
    // One unit per byte is enough, because even a pair comes from four bytes.
    std::vector<char16_t> wide(length + 1);
    size_t units = 0;
    ASSERT_EQ(ConvertUTF8ToUTF16(wide.data(), wide.size(), input.data(), -1, &units), 0);
    ASSERT_EQ(wide[units - 1], 0);

    std::string asciiIn, asciiOut;
    for (size_t i = 0; i < length; ++i)
      if (static_cast<uint8_t>(input[i]) < 0x80) asciiIn += input[i];
    for (size_t i = 0; i + 1 < units; ++i) {
      const char16_t u = wide[i];
      if (u < 0x80) asciiOut += static_cast<char>(u);
      if (u >= 0xD800 && u <= 0xDBFF) {
        // The low half must lie before the terminator at units - 1, hence i + 2 < units.
        ASSERT_TRUE(i + 2 < units && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF);
        // Steps over the low half, which the check for lone low surrogates would otherwise reject.
        ++i;
      } else {
        ASSERT_FALSE(u >= 0xDC00 && u <= 0xDFFF);
      }
    }
    // Equality works both ways: ASCII bytes are not lost either, even right after a broken lead.
    ASSERT_EQ(asciiOut, asciiIn);

    // A unit needs at most three bytes, and a pair needs four for its two units.
    std::vector<char> again(units * 3);
    ASSERT_EQ(ConvertUTF16ToUTF8(again.data(), again.size(), wide.data(), -1), 0);
    std::vector<char16_t> twice(units);
    ASSERT_EQ(ConvertUTF8ToUTF16(twice.data(), twice.size(), again.data(), -1), 0);
    ASSERT_EQ(Units(twice.data()), Units(wide.data()));
  }
}

TEST(StringConvertTest, Utf8ToWideHoldsShortTextsInlineAndLongOnesOnTheHeap) {
  // A null source counts as an empty text, not as a failure.
  Utf8ToWide empty(nullptr);
  EXPECT_TRUE(empty.Valid());
  EXPECT_EQ(Units(empty.Get()), Units());

  const std::string shortText = "C:\\Games\\Caf\xC3\xA9";
  Utf8ToWide small(shortText.c_str());
  EXPECT_TRUE(small.IsInline());
  // Count follows the source bytes, not the decoded units: these 14 bytes give 15, though the text
  // decodes to 13 units.
  EXPECT_EQ(small.Count(), shortText.size() + 1);
  EXPECT_EQ(Units(small.Get()), Units(u"C:\\Games\\Caf\u00E9"));

  // 299 bytes is the last length that stays inline.
  const std::string edge(299, 'x');
  EXPECT_TRUE(Utf8ToWide(edge.c_str()).IsInline());

  std::string longText;
  Units expected;
  for (int i = 0; i < 400; ++i) {
    // Each round adds five bytes but three units, so the 2000 bytes need far fewer units than
    // Count reports.
    longText += "\xF0\x9F\x98\x80" "a";
    expected += u"\xD83D\xDE00" u"a";
  }
  Utf8ToWide large(longText.c_str());
  EXPECT_TRUE(large.Valid());
  EXPECT_FALSE(large.IsInline());
  EXPECT_EQ(large.Count(), longText.size() + 1);
  EXPECT_EQ(Units(large.Get()), expected);

  // A cut sequence at the end cannot take the terminator with it.
  Utf8ToWide cut("ab\xE2\x82");
  EXPECT_EQ(Units(cut.Get()), Units(u"ab\xFFFD"));
}

TEST(StringConvertTest, WideToUTF8AndWideLength) {
  const char16_t text[] = u"d\u00E9j\u00E0 \xD83D\xDE00";
  // Counts units without the terminator, the pair as two.
  EXPECT_EQ(WideLength(text), 7u);
  char out[16];
  EXPECT_EQ(WideToUTF8(out, sizeof out, text), 0);
  EXPECT_STREQ(out, "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80");
  // Cut between characters and still terminated.
  EXPECT_EQ(WideToUTF8(out, 6, text), 2);
  // The first three characters take 4 of the 6 bytes. The next needs 2 and the terminator 1, so it
  // is refused and its size, 2, is returned.
  EXPECT_STREQ(out, "d\xC3\xA9j");
}

}  // namespace
