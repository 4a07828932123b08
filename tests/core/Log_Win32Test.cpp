// The log on Windows: an open log file may be read by others but not
// written (deny-write sharing, FILE_SHARE_READ), text mode gives CR LF line
// ends and binary mode does not, and the stored path has backslashes.
#include <windows.h>

#include <string>

#include "GTest.h"
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Log.h"
#include "Tessaril/String.h"

namespace Log = Tessaril::Log;
namespace File = Tessaril::File;

namespace {

// Tests write through Log::Printf and then look from outside: with raw Win32 handles for sharing
// and bytes, and in the log manager's slots for the stored path. The helpers go past the C
// runtime, so no line-end translation hides what is on disk. Each test works in the fixture's
// scratch folder, and the log's files have to be closed before that folder is removed.
HANDLE OpenRaw(const std::string& path, DWORD access) {
  Tessaril::String::Utf8ToWide wide(path.c_str());
  // FILE_SHARE_WRITE is needed because the log's handle already has write access; without it even
  // a read would be refused. OPEN_EXISTING keeps a wrong path from creating a file.
  return CreateFileW(reinterpret_cast<const WCHAR*>(wide.Get()), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string ReadRaw(const std::string& path) {
  HANDLE file = OpenRaw(path, GENERIC_READ);
  // The marker holds no line end, so the find checks fail on a file that could not be opened.
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
  CloseHandle(file);
  return text;
}

class LogWin32Test : public TestSupport::ScratchFolderTest {
 protected:
  LogWin32Test() : ScratchFolderTest("LogWin32Test") {}
  void TearDown() override {
    // Windows will not delete a file held open without delete sharing, so closing comes first.
    Log::CloseFiles(0);
    EXPECT_TRUE(RemoveFolder());
  }
};

TEST_F(LogWin32Test, AnOpenLogFileMayBeReadButNotWrittenByOthers) {
  const std::string name = folder_ + "/shared.log";
  Log::Printf(0, name.c_str(), "held\n");

  HANDLE reader = OpenRaw(name, GENERIC_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  HANDLE writer = OpenRaw(name, GENERIC_WRITE);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  Log::CloseFiles(0);
  writer = OpenRaw(name, GENERIC_WRITE);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "a closed log file is free";
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST_F(LogWin32Test, TextModeWritesCarriageReturnLineFeed) {
  const std::string name = folder_ + "/text.log";
  Log::Printf(0, name.c_str(), "one\ntwo\n");
  Log::CloseFiles(0);
  const std::string text = ReadRaw(name);
  EXPECT_NE(text.find("one\r\n"), std::string::npos);
  EXPECT_NE(text.find("one\r\ntwo\r\n"), std::string::npos);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "a bare line feed at " << i;
    }
  }
}

TEST_F(LogWin32Test, StoredPathsUseBackslashes) {
  const std::string name = folder_ + "/sub/dir/p.log";
  Log::Printf(0, name.c_str(), "x\n");
  // The slots are walked under the lock, and the path is copied into a local string that stays
  // valid after Unlock.
  ASSERT_TRUE(Log::Lock(0));
  const Log::Manager* manager = Log::GetManager();
  std::string path;
  for (const Log::FileSlot& slot : manager->slots)
    if (slot.name && name == slot.name) path = slot.path;
  Log::Unlock();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
  // The tail is 4 + 4 + 6 = 14 characters, each backslash counted once.
  EXPECT_EQ(path.substr(path.size() - 14), "\\sub\\dir\\p.log");
}

}  // namespace
