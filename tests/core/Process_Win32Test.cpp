// Win32 body of the process services: the quoting against the system's own
// splitter, the road each elevation setting takes (Wine has no UAC, so the
// shell call is observed through the replaceable table), the running-program
// test on a real PE program, and the temporary folders.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "ProcessTestSupport.h"
#include "WaitUntil.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"

namespace {

using namespace Tessaril;
using Tessaril::Process::LaunchOptions;
using Tessaril::Process::LaunchStatus;

// Checks the process services against what Windows itself reports: command lines are joined and
// then split again by the system, programs are launched through a replaced call table, and real
// processes and folders are created and examined. The launch tests steer a fake administrator
// answer and a fake Windows version through globals, and a recording shell call stores what it was
// given before it refuses or starts the child. That state is shared by the whole process, so the
// fixture sets it afresh before each launch test and resets the table afterwards. Text crosses
// between UTF-8 and UTF-16 through two small converters.
std::string ToUtf8(const WCHAR* text) {
  char buffer[2048];
  // The length of -1 converts the terminator too, which the return needs to build a string from
  // the array.
  WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof(buffer), nullptr, nullptr);
  return buffer;
}

std::vector<WCHAR> ToWide(const std::string& text) {
  // One unit per byte is always enough: a two-byte character becomes one UTF-16 unit and a
  // four-byte one becomes two. The extra unit is for the terminator.
  std::vector<WCHAR> wide(text.size() + 1);
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

TEST(ProcessJoin, CommandLineToArgvWGivesEveryWordBack) {
  // Backslashes matter only before a quote, where the splitter halves them. A quoted word ending
  // in a backslash therefore needs it doubled, or the closing quote would be read as text and the
  // next word, here "next", would be swallowed. Empty words survive only as a pair of quotes.
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "a b", "tab\tx"},
      {"C:\\My Games\\", "next"},
      {"C:\\My Games\\"},
      {"trailing\\\\", "two spaces  here\\\\"},
      {"say \"hi\"", "\\\"", "a\\\\\"b c"},
      {"", "middle", ""},
      {"\\\\server\\share\\dir with space\\"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
  };
  typedef LPWSTR*(WINAPI * Split)(LPCWSTR, int*);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  Split split = reinterpret_cast<Split>(reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")));
  ASSERT_NE(nullptr, split);
  for (const auto& words : cases) {
    LaunchOptions options;
    for (const std::string& word : words) options.arguments.emplace_back(word.c_str());
    // The splitter reads the first word by simpler rules, without backslash escapes. A plain
    // program name takes that place, so every tested word is read by the ordinary rules.
    Sys::String line("program.exe");
    ASSERT_TRUE(Process::JoinArguments(options, &line));
    std::vector<WCHAR> wide = ToWide(line.c_str());
    int count = 0;
    LPWSTR* argv = split(wide.data(), &count);
    ASSERT_NE(nullptr, argv);
    // This has to stop the test on a mismatch, since the loop below indexes argv by the number of
    // words expected. The extra one is the program name, skipped there by i + 1.
    ASSERT_EQ(static_cast<int>(words.size()) + 1, count) << line;
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], ToUtf8(argv[i + 1])) << line;
    // The pointers and their strings are one block, so a single call frees them all.
    LocalFree(argv);
  }
  FreeLibrary(shell);
}

// ---------------------------------------------------------------------------
// Roads

struct Recorded {
  int calls = 0;
  std::string verb;
  std::string parameters;
  std::string folder;
  // Starts at -1 because SW_HIDE is 0: a show value that was never recorded can't pass for a
  // hidden start.
  int show = -1;
  bool refuse = false;  // answer as a refused prompt instead of starting
};
Recorded g_recorded;
bool g_admin = false;
uint32_t g_major = 6, g_minor = 1;

bool FakeAdmin() { return g_admin; }
bool FakeVersion(uint32_t* major, uint32_t* minor, uint32_t* platform) {
  *major = g_major;
  *minor = g_minor;
  *platform = VER_PLATFORM_WIN32_NT;
  return true;
}
// Copies the texts into strings of its own, so they can be checked after the launch has returned.
// The real call then works on the caller's own structure, so whatever it fills in, such as the
// process handle, reaches the code under test.
bool RecordingShellExecute(void* raw) {
  SHELLEXECUTEINFOW* info = static_cast<SHELLEXECUTEINFOW*>(raw);
  ++g_recorded.calls;
  g_recorded.verb = ToUtf8(info->lpVerb);
  g_recorded.parameters = info->lpParameters ? ToUtf8(info->lpParameters) : "";
  g_recorded.folder = info->lpDirectory ? ToUtf8(info->lpDirectory) : "";
  g_recorded.show = info->nShow;
  if (g_recorded.refuse) {
    // ShellExecuteExW reports failures as small numbers in this handle-typed field; this one is 5.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_ACCESSDENIED));
    return false;
  }
  // Start the program as "open" would: the verb cannot be honoured here.
  info->lpVerb = L"open";
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  typedef BOOL(WINAPI * Execute)(SHELLEXECUTEINFOW*);
  Execute execute = reinterpret_cast<Execute>(reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteExW")));
  const bool done = execute(info);
  FreeLibrary(shell);
  return done;
}

class ProcessRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorded = Recorded();
    g_admin = false;
    g_major = 6;
    g_minor = 1;
    // The table is changed in place, so the fakes stay in force for every launch until TearDown
    // resets it.
    System_Process::SystemCalls* calls = System_Process::GetSystemCalls();
    calls->isUserAnAdmin = FakeAdmin;
    calls->getWindowsVersion = FakeVersion;
    calls->shellExecute = RecordingShellExecute;
  }
  void TearDown() override { System_Process::ResetSystemCalls(); }

  // Launches the child with `exit 7` under the options' elevation and waits.
  bool Run(uint32_t elevation, LaunchStatus* status, bool hidden = false) {
    LaunchOptions options;
    options.arguments = {"exit", "7"};
    options.elevation = elevation;
    options.hidden = hidden;
    // The tests read the exit code as soon as Launch returns, so the launch has to wait for the
    // child to end.
    options.wait = true;
    return Process::Launch(ProcessTestSupport::ChildPath().c_str(), &options, status);
  }
};

TEST_F(ProcessRoad, EachElevationTakesItsRoad) {
  struct Case {
    uint32_t elevation;
    bool admin;
    uint32_t major, minor;
    int32_t road;
  };
  const Case cases[] = {
      {Process::kElevationAsIs, false, 6, 1, Process::kRoadShellOpen},
      {Process::kElevationAdmin, false, 6, 1, Process::kRoadShellRunAs},
      {Process::kElevationAdmin, false, 5, 1, Process::kRoadShellRunAs},
      {Process::kElevationAdmin, true, 6, 1, Process::kRoadShellOpen},   // already an administrator
      {Process::kElevationAdmin, false, 5, 0, Process::kRoadShellOpen},  // before XP
      {Process::kElevationWithout, false, 6, 1, Process::kRoadShellOpen},  // not elevated
      {Process::kElevationWithout, true, 5, 1, Process::kRoadShellOpen},   // XP
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a verb left by the case before can't satisfy the checks.
    g_recorded = Recorded();
    g_admin = c.admin;
    g_major = c.major;
    g_minor = c.minor;
    LaunchStatus status;
    ASSERT_TRUE(Run(c.elevation, &status)) << c.elevation << " " << c.major << "." << c.minor;
    EXPECT_EQ(c.road, status.road) << c.elevation << " " << c.major << "." << c.minor;
    EXPECT_EQ(c.road == Process::kRoadShellRunAs ? "runas" : "open", g_recorded.verb);
    EXPECT_EQ("exit 7", g_recorded.parameters);
    EXPECT_EQ(SW_SHOWNORMAL, g_recorded.show);
    EXPECT_EQ(7, status.exitCode.load());
  }
}

TEST_F(ProcessRoad, DeElevatedStartNeverFallsBackToTheShell) {
  // With the version 6.1 from SetUp, this is the combination the table above leaves out: an
  // administrator asking for a start without elevation. Going through the shell would start the
  // child with the caller's rights, so no shell call may be recorded, whether or not the launch
  // succeeds.
  g_admin = true;
  LaunchStatus status;
  const bool launched = Run(Process::kElevationWithout, &status);
  EXPECT_EQ(Process::kRoadWithoutElevation, status.road);
  EXPECT_EQ(0, g_recorded.calls);
  if (launched) {
    EXPECT_EQ(7, status.exitCode.load());
  } else {
    // Wine has no desktop shell window whose token could be taken.
    EXPECT_TRUE(status.error.load() == Process::kErrorWithoutElevation ||
                status.error.load() == Process::kErrorLaunchFailed);
  }
}

TEST_F(ProcessRoad, RefusedPromptIsErrorFive) {
  // Run asks for elevation as a non-administrator on 6.1, which leads to the "runas" call, where
  // the recorder refuses.
  g_recorded.refuse = true;
  LaunchStatus status;
  EXPECT_FALSE(Run(Process::kElevationAdmin, &status));
  EXPECT_EQ(Process::kErrorRefused, status.error.load());
  EXPECT_EQ(Process::kStateStarting, status.state.load());
  EXPECT_EQ(nullptr, status.monitor);
}

TEST_F(ProcessRoad, HiddenAndWorkingFolderReachTheShell) {
  LaunchStatus status;
  LaunchOptions options;
  options.hidden = true;
  const std::string folder = ProcessTestSupport::ChildFolder();
  options.workingFolder = folder.c_str();
  options.wait = true;
  ASSERT_TRUE(Process::Launch(ProcessTestSupport::ChildPath().c_str(), &options, &status));
  EXPECT_EQ(SW_HIDE, g_recorded.show);
  EXPECT_EQ(folder, g_recorded.folder);
  // The recorder turns absent parameters into an empty string, so null and empty both pass here.
  EXPECT_EQ("", g_recorded.parameters);
}

// ---------------------------------------------------------------------------
// Running programs: Wine's ping.exe is a PE image whose module list names it.

std::string SystemFolder() {
  WCHAR folder[MAX_PATH];
  GetSystemDirectoryW(folder, MAX_PATH);
  return ToUtf8(folder);
}

TEST(ProcessIsProgramRunning, FindsARunningImageByItsFullPathOnly) {
  const std::string ping = SystemFolder() + "\\ping.exe";
  std::vector<WCHAR> application = ToWide(ping);
  // CreateProcessW may write into its command line, so it gets a modifiable array. The 120 echoes,
  // about a second apart, keep the program alive during the checks.
  std::vector<WCHAR> commandLine = ToWide("ping.exe -n 120 127.0.0.1");
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION created = {};
  ASSERT_TRUE(CreateProcessW(application.data(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &created));
  // The module list is there once the process has loaded.
  uint32_t processId = 0;
  EXPECT_TRUE(TestSupport::WaitUntil(
      [&] { return Process::IsProgramRunning(ping.c_str(), &processId, false); }, 20));
  // Holds only while no other ping.exe from the system folder is running; the last check of this
  // test depends on that too.
  EXPECT_EQ(created.dwProcessId, processId);
  std::string slashes = ping;
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  EXPECT_TRUE(Process::IsProgramRunning(slashes.c_str(), nullptr, false));
  // With the last argument true only the file name counts, in any letter case. The next line asks
  // for the same foreign folder by full path and must find nothing.
  EXPECT_TRUE(Process::IsProgramRunning("C:\\Elsewhere\\PING.EXE", nullptr, true));  // by name
  EXPECT_FALSE(Process::IsProgramRunning("C:\\Elsewhere\\ping.exe", nullptr, false));
  EXPECT_FALSE(Process::IsProgramRunning((SystemFolder() + "\\ping.dll").c_str(), nullptr, false));
  EXPECT_FALSE(Process::IsProgramRunning(nullptr, nullptr, false));

  TerminateProcess(created.hProcess, 1);
  // TerminateProcess only starts the ending, so without this wait the final check could still find
  // the program.
  WaitForSingleObject(created.hProcess, INFINITE);
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  EXPECT_FALSE(Process::IsProgramRunning(ping.c_str(), nullptr, false));
}

// ---------------------------------------------------------------------------
// Temporary folders and the command line

TEST(ProcessTempFolder, EachCallMakesANewFolderBelowTheTemporaryFolder) {
  char temp[System::kTempPathSize];
  ASSERT_TRUE(System::GetTempPath(temp, sizeof(temp)));
  // Nothing is put between the two parts, so the temporary path must already end in a separator.
  const std::string prefix = std::string(temp) + "Tessaril\\Unpack_";
  char first[MAX_PATH], second[MAX_PATH];
  ASSERT_TRUE(System::CreateTempFolder("Unpack", first, sizeof(first)));
  ASSERT_TRUE(System::CreateTempFolder("Unpack", second, sizeof(second)));
  EXPECT_STRNE(first, second);
  for (const char* folder : {first, second}) {
    EXPECT_EQ(0, std::string(folder).compare(0, prefix.size(), prefix)) << folder;
    // Eight characters follow the prefix, which leave room to tell the folders of repeated calls
    // apart.
    EXPECT_EQ(prefix.size() + 8, std::strlen(folder));
    std::vector<WCHAR> wide = ToWide(folder);
    const DWORD attributes = GetFileAttributesW(wide.data());
    // The failure value has every bit set and would pass the directory test below by itself.
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, attributes);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    // Removes only an empty folder, so this also shows that nothing was put inside.
    EXPECT_TRUE(RemoveDirectoryW(wide.data()));
  }
}

TEST(ProcessCommandLine, OwnCommandLineStartsWithTheProgram) {
  const Process::CommandLine& line = Process::GetCommandLine();
  ASSERT_GE(line.Count(), 1u);
  // Searches within the word because it may carry a folder and an extension.
  EXPECT_NE(nullptr, std::strstr(line.Get(0), "Process_Win32Test"));
}

}  // namespace
