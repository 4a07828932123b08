// The ANSI code-page conversions of the shell, one test for both bodies: the
// Windows-1252 table (the POSIX body's, and the Windows body's on a system
// whose code page it is), the round trip of every byte, and what the code
// page lacks.
// windows.h (through ScratchFolder.h) first, as the engine's headers expect.
#include "ScratchFolder.h"

#include <string>

#include "Shell/ShellServices.h"
#include "GTest.h"
#include "Tessaril/Sys/Platform.h"

namespace {

bool SystemUsesWindows1252() {
#if TESSARIL_OS_WIN32
  return GetACP() == 1252;
#else
  return true;
#endif
}

TEST(AnsiTextTest, Windows1252BothWays) {
  EXPECT_EQ(AnsiToUtf8(""), "");
  EXPECT_EQ(Utf8ToAnsi(""), "");
  EXPECT_EQ(AnsiToUtf8("C:\\Games\\Plain"), "C:\\Games\\Plain");
  EXPECT_EQ(Utf8ToAnsi("C:\\Games\\Plain"), "C:\\Games\\Plain");
  if (!SystemUsesWindows1252()) GTEST_SKIP() << "the system's code page is not Windows-1252";
  const struct {
    const char* ansi;
    const char* utf8;
  } table[] = {
      {"\xE9", "\xC3\xA9"},              // Latin-1 half
      {"\xA0", "\xC2\xA0"},              //
      {"\xFF", "\xC3\xBF"},              //
      {"\x80", "\xE2\x82\xAC"},          // the euro sign
      {"\x8A", "\xC5\xA0"},              // S with caron
      {"\x9F", "\xC5\xB8"},              // Y with diaeresis
      {"\x85", "\xE2\x80\xA6"},          // ellipsis
      {"\x81", "\xC2\x81"},              // unassigned: the C1 control of that value
      {"Caf\xE9 \x93x\x94", "Caf\xC3\xA9 \xE2\x80\x9Cx\xE2\x80\x9D"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(AnsiToUtf8(row.ansi), row.utf8) << row.ansi;
    EXPECT_EQ(Utf8ToAnsi(row.utf8), row.ansi) << row.utf8;
  }
  std::string every;
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(ByteString(every.c_str()))), ByteString(every.c_str()));
  // What the code page lacks becomes its default character.
  EXPECT_EQ(Utf8ToAnsi("a\xE6\x97\xA5" "b"), "a?b");
  EXPECT_EQ(Utf8ToAnsi("\xC5\x81"), "?");  // L with stroke: Windows-1250, not 1252
}

}  // namespace
