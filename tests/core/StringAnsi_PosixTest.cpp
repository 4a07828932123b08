// ConvertANSIToUTF8 where the system's text is UTF-8: well-formed text passes
// unchanged (also across the converter's internal chunks), ill-formed bytes
// become U+FFFD, and a cut falls between characters.
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/String.h"

using Tessaril::String::ConvertANSIToUTF8;

namespace {

std::string Convert(const std::string& text, size_t size, bool* complete) {
  std::vector<char> out(size);
  *complete = ConvertANSIToUTF8(out.data(), size, text.c_str());
  return out.data();
}

TEST(StringAnsi_PosixTest, PassesUtf8AndReplacesIllFormedBytes) {
  bool complete = false;
  const std::string pair = "\xF0\x9F\x98\x80";
  const std::string cases[] = {"caf\xC3\xA9", std::string(298, 'a') + pair + "b",
                               std::string(299, 'a') + pair + "b"};
  std::string longText;
  for (int i = 0; i < 1000; ++i) longText += "\xC3\xA9";
  for (const std::string& text : cases) {
    EXPECT_EQ(Convert(text, text.size() + 1, &complete), text);
    EXPECT_TRUE(complete);
  }
  EXPECT_EQ(Convert(longText, longText.size() + 1, &complete), longText);
  EXPECT_TRUE(complete);
  EXPECT_EQ(Convert("a\xC0\xAF" "b\xFF", 16, &complete), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_TRUE(complete);
  EXPECT_EQ(Convert(longText, 1000, &complete), longText.substr(0, 998));
  EXPECT_FALSE(complete);
}

}  // namespace
