// The Windows Defender step over a client library of our own placed where
// Windows keeps Defender's: protection is asserted at start-up only when it
// is on, switched back on at the end only when it was turned off, and a
// missing or failing library answers false.
#include <windows.h>

#include <string>

#include "GTest.h"
#include "InstallerWindow.h"

namespace {

class DefenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = GetDefenderClientPath().c_str();
    ASSERT_FALSE(client_.empty());
    folder_ = client_.substr(0, client_.find_last_of('\\'));
    CreateDirectoryA(folder_.c_str(), nullptr);
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    log_ = std::string(temp) + "mpclient-test.log";
    DeleteFileA(log_.c_str());
    SetEnvironmentVariableA("TESSARIL_MPCLIENT_LOG", log_.c_str());
  }
  void TearDown() override {
    DeleteFileA(client_.c_str());
    RemoveDirectoryA(folder_.c_str());
    DeleteFileA(log_.c_str());
    for (const char* name : {"TESSARIL_MPCLIENT_LOG", "TESSARIL_MPCLIENT_STATUS", "TESSARIL_MPCLIENT_ENABLE"})
      SetEnvironmentVariableA(name, nullptr);
  }
  void Install() { ASSERT_TRUE(CopyFileA(TESSARIL_MPCLIENT_STUB, client_.c_str(), FALSE)) << TESSARIL_MPCLIENT_STUB; }
  std::string Log() {
    std::string text;
    HANDLE file = CreateFileA(log_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[256];
    DWORD read = 0;
    if (ReadFile(file, buffer, sizeof buffer, &read, nullptr)) text.assign(buffer, read);
    CloseHandle(file);
    return text;
  }
  std::string client_, folder_, log_;
};

TEST_F(DefenderTest, WithoutTheLibraryNothingHappens) {
  DeleteFileA(client_.c_str());
  EXPECT_FALSE(UpdateWindowsDefender(false));
  EXPECT_FALSE(UpdateWindowsDefender(true));
}

TEST_F(DefenderTest, EnablesOnlyWhereTheStepAsks) {
  Install();
  struct {
    bool restoring;
    const char* status;
    const char* enable;
    bool answer;
    const char* log;
  } const cases[] = {
      {false, "1", "ok", true, "enable 1\n"},  // on at start-up: asserted, kept for the end
      {false, "0", "ok", false, ""},           // off at start-up: left off, nothing at the end
      {true, "0", "ok", true, "enable 1\n"},   // turned off since: switched back on
      {true, "1", "ok", false, ""},            // still on: nothing
      {false, "1", "fail", false, "enable 1\n"},
      {false, "fail", "ok", false, ""},
  };
  for (const auto& c : cases) {
    DeleteFileA(log_.c_str());
    SetEnvironmentVariableA("TESSARIL_MPCLIENT_STATUS", c.status);
    SetEnvironmentVariableA("TESSARIL_MPCLIENT_ENABLE", c.enable);
    EXPECT_EQ(c.answer, UpdateWindowsDefender(c.restoring)) << c.restoring << " " << c.status << " " << c.enable;
    EXPECT_EQ(c.log, Log()) << c.restoring << " " << c.status << " " << c.enable;
  }
  // The library is loaded for one call only: it can be replaced after.
  EXPECT_TRUE(DeleteFileA(client_.c_str()));
}

}  // namespace
