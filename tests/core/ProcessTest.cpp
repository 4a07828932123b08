// Process services on every platform: argument quoting, the monitor's
// reports (exit code, waiting or not, cancel, time-out) and launch errors.
// The launched program is ProcessTestChild; its "wait" mode lets a test
// decide when it ends through a flag file in the shared current folder.
#include <atomic>
#include <cstdio>
#include <string>

#include "GTest.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Process.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/Time.h"

#include "ProcessTestSupport.h"
#include "WaitUntil.h"

namespace {

using namespace Tessaril;
using Tessaril::Process::LaunchOptions;
using Tessaril::Process::LaunchStatus;
using ProcessTestSupport::ChildPath;
using ProcessTestSupport::FlagFile;
using TestSupport::WaitUntil;

// The launches here take the everyday road.
const ::testing::Environment* const g_everydayRoad =
    ::testing::AddGlobalTestEnvironment(new ProcessTestSupport::EverydayRoad);

// ---------------------------------------------------------------------------
// Quoting

struct JoinCase {
  // A line break inside an argument separates words, so one entry here can give several words in
  // the joined text.
  std::vector<std::string> arguments;
  const char* joined;
};

TEST(ProcessJoinArguments, QuotesWordsSoTheyComeBackUnchanged) {
  const JoinCase cases[] = {
      {{"a b", "plain"}, "\"a b\" plain"},
      {{"one\ntwo"}, "one two"},
      {{"one\n\ntwo\n"}, "one two"},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"C:\\My Games\\"}, "\"C:\\My Games\\\\\""},
      {{"C:\\NoSpace\\"}, "C:\\NoSpace\\"},
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},
      {{"x\\\\y z"}, "\"x\\\\y z\""},
      {{"", "after"}, "\"\" after"},
      {{"before", ""}, "before \"\""},
      {{}, ""},
  };
  for (const JoinCase& c : cases) {
    LaunchOptions options;
    for (const std::string& a : c.arguments) options.arguments.emplace_back(a.c_str());
    Sys::String joined;
    EXPECT_TRUE(Process::JoinArguments(options, &joined));
    // The list without arguments has no first element, so the message must check before it reads
    // one.
    EXPECT_STREQ(c.joined, joined.c_str()) << "first argument: " << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

// The text already in the string is kept and one blank parts it from the first new word; a caller
// can put the program's name there first.
TEST(ProcessJoinArguments, AppendsBehindExistingText) {
  LaunchOptions options;
  options.arguments.emplace_back("b");
  Sys::String joined("a");
  EXPECT_TRUE(Process::JoinArguments(options, &joined));
  EXPECT_STREQ("a b", joined.c_str());
}

// ---------------------------------------------------------------------------
// Launch and monitor

struct CallbackLog {
  // Atomic because the callback can run on the monitor's thread while the test polls the count.
  std::atomic<int> calls{0};
};

// The launch must pass a CallbackLog as its callback argument, and that log has to live until the
// monitor is done with it.
void CountCall(void* argument) { static_cast<CallbackLog*>(argument)->calls.fetch_add(1); }

TEST(ProcessLaunch, ExitCodeReachesTheStatusAndTheCallbackRuns) {
  CallbackLog log;
  LaunchOptions options;
  options.arguments = {"exit", "7"};
  options.wait = true;
  options.flags = Process::kFlagTask;  // macOS: a task tells its exit code, an application does not
  options.exitCallback = CountCall;
  options.callbackArgument = &log;
  LaunchStatus status;
  ASSERT_TRUE(Process::Launch(ChildPath().c_str(), &options, &status));
  // Waiting: everything is in place when Launch returns.
  EXPECT_EQ(Process::kStateEnded, status.state.load());
  EXPECT_EQ(Process::kErrorNone, status.error.load());
  EXPECT_EQ(7, status.exitCode.load());
  EXPECT_EQ(1, log.calls.load());
  // Zero and UINT32_MAX are both ruled out, so the status must carry a real process id.
  EXPECT_NE(UINT32_MAX, status.processId);
  EXPECT_NE(0u, status.processId);
}

TEST(ProcessLaunch, WithoutWaitingReturnsWhileTheProgramRunsAndReportsItsEndLater) {
  FlagFile flag("nowait");
  CallbackLog log;
  uint32_t processId = 0;
  // The arguments travel as one text with line breaks between them: here the mode and the name of
  // the flag file.
  const std::string text = std::string("wait\n") + flag.Name();
  // The last argument tells whether to wait. With false the call returns while the child still
  // runs, so the process id is checked at once and the callback is polled for.
  ASSERT_TRUE(Process::LaunchWithArguments(ChildPath().c_str(), text.c_str(), CountCall, &log, false,
                                           &processId, false));
  EXPECT_NE(0u, processId);
  EXPECT_EQ(0, log.calls.load());  // the child waits for the flag
  flag.Raise();
  // The status belongs to the monitor now; its callback is the only report.
  EXPECT_TRUE(WaitUntil([&] { return log.calls.load() == 1; }));
}

TEST(ProcessLaunch, WaitingWithArgumentsReturnsAfterTheEnd) {
  CallbackLog log;
  uint32_t processId = 0;
  ASSERT_TRUE(Process::LaunchWithArguments(ChildPath().c_str(), "exit\n5", CountCall, &log, false,
                                           &processId, true));
  // No polling here: with waiting on, the callback has run by the time the call returns.
  EXPECT_EQ(1, log.calls.load());
  EXPECT_NE(0u, processId);
}

TEST(ProcessLaunch, SimpleLaunchReportsTheEndThroughItsCallback) {
  // Without arguments the child ends at once with code 100.
  CallbackLog log;
  uint32_t processId = 0;
  ASSERT_TRUE(Process::LaunchSimple(ChildPath().c_str(), CountCall, &log, false, &processId));
  EXPECT_NE(0u, processId);
  EXPECT_TRUE(WaitUntil([&] { return log.calls.load() == 1; }));
}

TEST(ProcessLaunch, CancelStopsWatchingAndLeavesTheProgramRunning) {
  FlagFile flag("cancel");
  CallbackLog log;
  LaunchOptions options;
  options.arguments = {"wait", flag.Name()};
  options.exitCallback = CountCall;
  options.callbackArgument = &log;
  LaunchStatus status;
  ASSERT_TRUE(Process::Launch(ChildPath().c_str(), &options, &status));
  // The child cannot end before its flag is raised, so this state does not depend on timing.
  EXPECT_EQ(Process::kStateRunning, status.state.load());
  status.cancel.store(true);
  // The error is read once the monitor's thread has ended; before that the cancel might not have
  // been noticed yet.
  EXPECT_TRUE(WaitUntil([&] { return !Thread::IsRunning(status.monitor); }));
  EXPECT_EQ(Process::kErrorCancelled, status.error.load());
  // Cancelling ends the watch, not the program, so the state stays at running and the exit
  // callback is not called.
  EXPECT_EQ(Process::kStateRunning, status.state.load());
  EXPECT_EQ(0, log.calls.load());
  // Raised after the checks, because an earlier end of the child could have been reported as a
  // normal one.
  flag.Raise();
}

TEST(ProcessLaunch, TimeOutStopsWatching) {
  FlagFile flag("timeout");
  CallbackLog log;
  LaunchOptions options;
  options.arguments = {"wait", flag.Name()};
  options.exitCallback = CountCall;
  options.callbackArgument = &log;
  options.timeout = 300;  // milliseconds
  options.wait = true;    // Launch returns once the monitor gave up
  LaunchStatus status;
  // Launch still returns true: its result tells that the program was started, and the time-out
  // shows in the error alone.
  ASSERT_TRUE(Process::Launch(ChildPath().c_str(), &options, &status));
  EXPECT_EQ(Process::kErrorTimedOut, status.error.load());
  EXPECT_EQ(Process::kStateRunning, status.state.load());
  EXPECT_EQ(0, log.calls.load());
  flag.Raise();
}

TEST(ProcessLaunch, ReleasingAStatusCancelsAndJoinsItsMonitor) {
  FlagFile flag("release");
  LaunchOptions options;
  options.arguments = {"wait", flag.Name()};
  LaunchStatus status;
  ASSERT_TRUE(Process::Launch(ChildPath().c_str(), &options, &status));
  // Release returns after the monitor has gone, so the error can be checked without polling,
  // unlike after a bare cancel.
  status.Release();
  EXPECT_EQ(nullptr, status.monitor);
  EXPECT_EQ(Process::kErrorCancelled, status.error.load());
  flag.Raise();
}

TEST(ProcessLaunch, MissingProgramOrFolderFailsWithNotAFile) {
  const std::string folder = ProcessTestSupport::ChildFolder();
  // No path, an empty one, a missing program and an existing folder must all give the same error.
  const char* paths[] = {nullptr, "", "ProcessTestNoSuchProgram.exe", folder.c_str()};
  for (const char* path : paths) {
    LaunchStatus status;
    EXPECT_FALSE(Process::Launch(path, nullptr, &status)) << (path ? path : "(null)");
    EXPECT_EQ(Process::kErrorNotAFile, status.error.load()) << (path ? path : "(null)");
    // A failed launch leaves the state where it began and makes no monitor, so there is no thread
    // to wait for.
    EXPECT_EQ(Process::kStateStarting, status.state.load());
    EXPECT_EQ(nullptr, status.monitor);
  }
  // A value that is easy to recognise: finding it unchanged shows that a failed launch does not
  // write the process id.
  uint32_t processId = 12345;
  EXPECT_FALSE(Process::LaunchSimple("ProcessTestNoSuchProgram.exe", nullptr, nullptr, false, &processId));
  EXPECT_EQ(12345u, processId);
}

TEST(ProcessLaunch, WithoutStatusStartsTheProgram) {
  FlagFile out("nostatus-out");
  LaunchOptions options;
  options.arguments = {"args", out.Name(), "x"};
  ASSERT_TRUE(Process::Launch(ChildPath().c_str(), &options, nullptr));
  // With no status and no callback, the file that the child writes is the sign that it ran.
  EXPECT_TRUE(WaitUntil([&] { return out.Exists(); }));
}

// ---------------------------------------------------------------------------
// Small services

TEST(ProcessCommandLine, KeepsEveryArgumentWithPointersIntoOneBuffer) {
  const char* arguments[] = {"program", "", "two words", "last"};
  Process::CommandLine line(4, arguments);
  ASSERT_EQ(4u, line.Count());
  for (size_t i = 0; i < 4; ++i) EXPECT_STREQ(arguments[i], line.Get(i));
  // The index equal to the count gives null, as does the entry behind the last pointer, so the
  // list can also be walked as an argv.
  EXPECT_EQ(nullptr, line.Get(4));
  EXPECT_EQ(nullptr, line.Arguments()[4]);
  // "program" takes 7 characters and its terminator, so the empty second argument begins at offset
  // 8.
  EXPECT_EQ(line.Get(1), line.Get(0) + 8);  // one buffer, each argument terminated
  EXPECT_GE(Process::GetCommandLine().Count(), 1u);
}

TEST(ProcessNextRandom, TwoGeneratorStepsPerResult) {
  // A result is the upper halves of two consecutive states, the second of
  // which seeds the next result: some state must explain both results.
  const uint32_t first = System::NextRandom();
  const uint32_t second = System::NextRandom();
  bool explained = false;
  // The first result shows the upper half of state a but not its lower half, so all 65536 lower
  // halves are tried. For a result of 0x12345678, a runs from 0x12340000 to 0x1234FFFF.
  for (uint32_t low = 0; low < 0x10000 && !explained; ++low) {
    const uint32_t a = (first & 0xFFFF0000u) | low;
    const uint32_t b = a * 1103515245u + 12345u;
    // The state after a must show the lower half of the first result in its upper half, 0x5678 in
    // that example. Other candidates are dropped.
    if ((b >> 16) != (first & 0xFFFFu)) continue;
    const uint32_t c = b * 1103515245u + 12345u;
    const uint32_t d = c * 1103515245u + 12345u;
    // Two more steps from b must rebuild the second result in the same way. The products wrap at
    // 32 bits, which the generator's arithmetic relies on.
    explained = ((c & 0xFFFF0000u) | (d >> 16)) == second;
  }
  EXPECT_TRUE(explained);
}

}  // namespace
