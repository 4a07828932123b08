// The bounded formatter: positional arguments, 64-bit and pointer arguments,
// refused formats, truncation and termination. Buffers are heap blocks of
// exactly the size under test.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Format.h"
#include "Tessaril/String.h"

using Tessaril::String::Format;
using Tessaril::String::FormatV;

namespace {

struct Formatted {
  std::string text;
  size_t count;
};

// FormatV into a buffer of exactly `size` bytes.
Formatted FormatIn(size_t size, const char* format, ...) {
  std::vector<char> buffer(size, '#');
  va_list arguments;
  va_start(arguments, format);
  const size_t count = FormatV(buffer.data(), size, format, arguments);
  va_end(arguments);
  EXPECT_EQ(buffer[size - 1], 0) << "last byte not terminated: " << format;
  return {std::string(buffer.data()), count};
}

#define EXPECT_FORMAT(expected, ...)                      \
  do {                                                    \
    const Formatted f = FormatIn(256, __VA_ARGS__);       \
    EXPECT_EQ(f.text, expected) << #__VA_ARGS__;          \
    EXPECT_EQ(f.count, std::string(expected).size());   \
  } while (0)

TEST(FormatTest, PositionalArguments) {
  EXPECT_FORMAT("x-7", "%2$s-%1$d", 7, "x");
  EXPECT_FORMAT("5 5", "%1$d %1$d", 5);
  EXPECT_FORMAT("b a b", "%2$s %1$s %2$s", "a", "b");
  EXPECT_FORMAT("42   |0007.5", "%2$-5d|%1$06.1f", 7.5, 42);
  // A conversion without "$" takes the index after the previous one.
  EXPECT_FORMAT("3 1 2", "%3$d %1$d %d", 1, 2, 3);
  // "%%" takes no argument and does not move the index.
  EXPECT_FORMAT("a 100% 1 %", "%2$s 100%% %1$d %%", 1, "a");
  EXPECT_FORMAT("100%", "100%%");
}

TEST(FormatTest, ConversionsAndSixtyFourBitValues) {
  EXPECT_FORMAT("1099511627776", "%lld", 1LL << 40);
  EXPECT_FORMAT("-1099511627776", "%I64d", -(1LL << 40));
  EXPECT_FORMAT("18446744073709551615", "%I64u", ~0ULL);
  EXPECT_FORMAT("123456789abcdef0 123456789ABCDEF0", "%I64x %llX", 0x123456789ABCDEF0ULL,
                0x123456789ABCDEF0ULL);
  EXPECT_FORMAT("7 -2", "%2$I64d %1$lld", -2LL, 7LL);
  EXPECT_FORMAT("a|ff|FF|17|4294967295|1.5|2.5e+00|0.25", "%c|%x|%X|%o|%u|%g|%.1e|%.2f", 'a', 255,
                255, 15, 0xFFFFFFFFu, 1.5, 2.5, 0.25);
  EXPECT_FORMAT("[  ab][ab  ][+5][ 0x1f]", "[%4s][%-4s][%+d][%#5x]", "ab", "ab", 5, 31);
}

TEST(FormatTest, PointersAndStringsAreFetchedWhole) {
  // Interleaved 32-bit, 64-bit and pointer arguments: each is fetched at its
  // own size, so a pointer cut to 32 bits would misplace everything after it.
  void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(0x123456789ABCull));
  const std::string heapText = "on the heap";
  char expected[256];
  std::snprintf(expected, sizeof expected, "%s|%p|%lld|%d|%s|%d", "one", pointer, -5LL, 3,
                heapText.c_str(), 7);
  EXPECT_FORMAT(expected, "%s|%p|%I64d|%d|%s|%d", "one", pointer, -5LL, 3, heapText.c_str(), 7);
  std::snprintf(expected, sizeof expected, "%p %s", pointer, heapText.c_str());
  EXPECT_FORMAT(expected, "%2$p %1$s", heapText.c_str(), pointer);
}

TEST(FormatTest, WideConversionsAreWrittenAsUtf8) {
  const char16_t* cafe = u"Caf\u00E9 \xD83D\xDE00";
  EXPECT_FORMAT("Caf\xC3\xA9 \xF0\x9F\x98\x80", "%S", cafe);
  EXPECT_FORMAT("[Caf\xC3\xA9 ]", "[%-6.4S]", cafe);   // width in bytes, precision in units
  EXPECT_FORMAT("[ Caf\xC3\xA9]", "[%6.4S]", cafe);
  EXPECT_FORMAT("Caf\xC3\xA9 ", "%.6S", cafe);          // a cut pair is left out whole
  EXPECT_FORMAT("(null)", "%S", static_cast<const char16_t*>(nullptr));
  EXPECT_FORMAT("\xC3\xA9|x", "%C|%2$c", u'\u00E9', 'x');
}

// %S and %C against WideToUTF8, one table: both must spell every text alike,
// an unpaired surrogate included (its own 3-byte sequence), wherever it
// stands: a name must read the same in a message as in the text it came from.
TEST(FormatTest, WideConversionsEncodeLikeWideToUTF8) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {"ascii", u"A", "A"},
      {"two-byte", u"\u00E9", "\xC3\xA9"},
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"lone high at the end", u"\xD800", "\xED\xA0\x80"},
      {"lone high after a letter", u"a\xDBFF", "a\xED\xAF\xBF"},
      {"lone high before a letter", u"\xD800" "A", "\xED\xA0\x80" "A"},
      {"lone low", u"\xDC00", "\xED\xB0\x80"},
      {"low then high", u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
      {"high before a pair", u"\xD800\xD83D\xDE00", "\xED\xA0\x80\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char converted[64];
    ASSERT_EQ(Tessaril::String::WideToUTF8(converted, sizeof converted, c.text.c_str()),
              Tessaril::String::kConvertTerminated);
    EXPECT_EQ(std::string(converted), c.utf8);
    EXPECT_FORMAT(c.utf8, "%S", c.text.c_str());
    EXPECT_FORMAT("[" + std::string(8 - c.utf8.size(), ' ') + c.utf8 + "]", "[%8S]", c.text.c_str());
    if (c.text.size() == 1) EXPECT_FORMAT(c.utf8, "%C", c.text[0]);
  }
  // A precision that ends on an unpaired high surrogate keeps it; one that
  // cuts a pair leaves the pair out.
  EXPECT_FORMAT("\xED\xA0\x80", "%.1S", u"\xD800" "A");
  EXPECT_FORMAT("a", "%.2S", u"a\xD83D\xDE00");
}

TEST(FormatTest, RefusedFormatsGiveTheEmptyText) {
  struct Case {
    const char* format;
    const char* why;
  } cases[] = {
      {"%1$d %1$s", "one index, two types"},
      {"%1$d %1$lld", "one index, two sizes"},
      {"%2$d", "index 1 used, index 0 not"},
      {"%ld", "a single l"},
      {"%lf", "a single l"},
      {"%hd", "h"},
      {"%Lf", "L"},
      {"%n", "n"},
      {"%*d", "star"},
      {"%.*s", "star precision"},
      {"%lls", "64-bit string"},
      {"%I64s", "64-bit string"},
      {"%llc", "64-bit character"},
      {"%lle", "64-bit double"},
      {"%ll%", "64-bit percent"},
      {"%I32d", "I32"},
      {"%q", "unknown letter"},
      {"50%", "lone percent at the end"},
      {"%0$d", "index 0"},
      {"%65$d", "index above the table"},
      {"%99999999999$d", "huge index"},
      {"%1$2$d", "two positional parts"},
      {"%64$d%d", "plain conversion after index 64"},
  };
  for (const Case& c : cases) {
    const Formatted f = FormatIn(64, c.format, 1, 2, 3);
    EXPECT_EQ(f.text, "") << c.format << " (" << c.why << ")";
    EXPECT_EQ(f.count, 0u) << c.format;
  }
}

#define ARGS8(b) b + 0, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
#define ARGS64 ARGS8(0), ARGS8(8), ARGS8(16), ARGS8(24), ARGS8(32), ARGS8(40), ARGS8(48), ARGS8(56)

TEST(FormatTest, SixtyFourConversionsAtMost) {
  std::string plain, reversed, expectedPlain, expectedReversed;
  for (int i = 0; i < 64; ++i) {
    plain += "%d,";
    expectedPlain += std::to_string(i) + ",";
    reversed += "%" + std::to_string(64 - i) + "$d,";
    expectedReversed += std::to_string(63 - i) + ",";
  }
  EXPECT_EQ(FormatIn(512, plain.c_str(), ARGS64).text, expectedPlain);
  EXPECT_EQ(FormatIn(512, reversed.c_str(), ARGS64).text, expectedReversed);
  EXPECT_EQ(FormatIn(512, (plain + "%%").c_str(), ARGS64).text, "");

  const std::string percents64(128, '%');
  EXPECT_EQ(FormatIn(512, percents64.c_str()).text, std::string(64, '%'));
  EXPECT_EQ(FormatIn(512, (percents64 + "%%").c_str()).text, "");
}

TEST(FormatTest, LongConversionTexts) {
  // 63 characters from "%" to the letter is the longest conversion taken,
  // also when its 64-bit modifier is rewritten for the run-time library.
  const std::string ll63 = "%" + std::string(59, '0') + "lld";
  const std::string i64_63 = "%" + std::string(58, '0') + "I64d";
  ASSERT_EQ(ll63.size(), 63u);
  ASSERT_EQ(i64_63.size(), 63u);
  EXPECT_FORMAT("-9000000000", ll63.c_str(), -9000000000LL);
  EXPECT_FORMAT("9000000000", i64_63.c_str(), 9000000000LL);
  EXPECT_FORMAT("", ("%0" + ll63.substr(1)).c_str(), 1LL);
  const std::string padded = "%" + std::string(55, '0') + "8.3f|";
  EXPECT_FORMAT("0002.500|", padded.c_str(), 2.5);
}

TEST(FormatTest, OutputIsCutToTheBufferAndTerminated) {
  Formatted f = FormatIn(8, "%s", "abcdefghij");
  EXPECT_EQ(f.text, "abcdefg");
  EXPECT_EQ(f.count, 7u);
  f = FormatIn(6, "ab%dcd", 12345);
  EXPECT_EQ(f.text, "ab123");
  EXPECT_EQ(f.count, 5u);
  f = FormatIn(6, "%s%s", "abc", "def");
  EXPECT_EQ(f.text, "abcde");
  f = FormatIn(4, "%%%%%%%%");
  EXPECT_EQ(f.text, "%%%");
  f = FormatIn(1, "%d", 5);
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(f.count, 0u);
  f = FormatIn(5, "%S", u"\u00E9\u00E9\u00E9");
  EXPECT_EQ(f.text, "\xC3\xA9\xC3\xA9");
  f = FormatIn(11, "%I64d", 1234567890123LL);
  EXPECT_EQ(f.text, "1234567890");
  EXPECT_EQ(f.count, 10u);
}

TEST(FormatTest, EntryPointsHandleNullsAndAlwaysTerminate) {
  char buffer[8];
  std::fill(buffer, buffer + 8, '#');
  EXPECT_EQ(Format(buffer, 0, "abc"), 0u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(Format(nullptr, 8, "abc"), 0u);
  EXPECT_EQ(Format(buffer, sizeof buffer, nullptr), 0u);
  EXPECT_STREQ(buffer, "");
  std::fill(buffer, buffer + 8, '#');
  EXPECT_EQ(Format(buffer, sizeof buffer, "ab"), 2u);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(buffer[7], 0);  // the last byte is always set

  char out[kFormatToBufferSize];
  EXPECT_EQ(FormatToBuffer(out, nullptr), out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(FormatToBuffer(out, "%s=%I64u", "size", 5000000000ULL), out);
  EXPECT_STREQ(out, "size=5000000000");
  const std::string longText(3000, 'y');
  FormatToBuffer(out, "%s", longText.c_str());
  EXPECT_EQ(std::string(out), longText.substr(0, 1023));
}

}  // namespace
