// ConvertANSIToUTF8 on Windows: text in the ANSI code page, short (stack) and
// long (heap) alike, compared with the system's own conversion to UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/String.h"

using Tessaril::String::ConvertANSIToUTF8;

namespace {

std::string SystemUtf8(const std::string& ansi) {
  std::vector<WCHAR> wide(ansi.size() + 1);
  MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  std::vector<char> utf8(wide.size() * 3);
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, utf8.data(), static_cast<int>(utf8.size()),
                      nullptr, nullptr);
  return utf8.data();
}

TEST(StringAnsi_Win32Test, MatchesTheSystemConversion) {
  for (const std::string& ansi : {std::string("Caf\xE9 \xC0 la cr\xE8me"), std::string(700, '\xE9')}) {
    const std::string expected = SystemUtf8(ansi);
    ASSERT_GT(expected.size(), 0u);
    std::vector<char> out(expected.size() + 1);
    EXPECT_TRUE(ConvertANSIToUTF8(out.data(), out.size(), ansi.c_str()));
    EXPECT_EQ(std::string(out.data()), expected);
    // One byte short: cut between characters, terminated, reported.
    EXPECT_FALSE(ConvertANSIToUTF8(out.data(), out.size() - 1, ansi.c_str()));
    const std::string cut = out.data();
    EXPECT_LT(cut.size(), expected.size());
    EXPECT_EQ(expected.compare(0, cut.size(), cut), 0);
    EXPECT_NE(static_cast<unsigned char>(expected[cut.size()]) & 0xC0, 0x80u);
  }
}

}  // namespace
