// The base library's logs: start and day headers, line stamps, idle and open
// limits, the flush thread, %T and %Y names, channels 3 and 4, slot takeover,
// the string pool, refused names, text given as data, the caller's error
// state, eight writing threads and the registration with its uses.
//
// The log reads a test clock installed before the first log call, so that no
// test waits for the 15 s and 30 s limits: the wall clock starts at
// 2008-02-29 23:59:58.1234 UTC (a leap day, two seconds before midnight) and
// the millisecond tick at 1,000,000, and the tests move them. One process
// holds one log: every test uses names of its own in a scratch folder and
// closes the files it reads.
#include "Tessaril/Sys/Platform.h"

// The Windows header first: the file API's header removes its macros.
#if TESSARIL_OS_WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "GTest.h"
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "TestThread.h"
#include "Tessaril/File.h"
#include "Tessaril/Log.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/Time.h"
#include "Tessaril/Using.h"

namespace Log = Tessaril::Log;
namespace File = Tessaril::File;
namespace Time = Tessaril::Time;

namespace {

// ---- The test clock -------------------------------------------------------------

std::atomic<int64_t> g_wall{0};
// Atomic because the tests move the clock while the log's flush thread and the writing threads may
// read it. The limits are measured against this tick, while stamps and headers come from the wall
// clock.
std::atomic<uint32_t> g_tick{1000000};

Time::Timestamp TestNow() { return g_wall.load(); }
uint32_t TestTick() { return g_tick.load(); }
const Log::ClockSource kTestClock = {TestNow, TestTick};

// The last parameter is the whole fraction of the second in nanoseconds, so 123400000 stands for
// .1234 of a second.
Time::Timestamp MakeTime(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
  Time::CalendarTime calendar{};
  calendar.year = year;
  calendar.month = month;
  calendar.day = day;
  calendar.hour = hour;
  calendar.minute = minute;
  calendar.second = second;
  calendar.nanosecond = nanosecond;
  return Time::FromCalendar(calendar);
}

// Installed before main, so that the log's start time comes from it too.
struct InstallTestClock {
  InstallTestClock() {
    // The wall clock is set before the log is given the source, so that the log can't read the
    // zero it starts with.
    g_wall.store(MakeTime(2008, 2, 29, 23, 59, 58, 123400000));
    Log::SetClockSource(&kTestClock);
  }
} g_installTestClock;

// The two clocks move apart from each other: a test can pass a limit without changing the stamps,
// or change the date without closing a file. Nothing sets them back between tests, so a test reads
// TestNow() instead of assuming a date.
void AdvanceTick(uint32_t milliseconds) { g_tick.fetch_add(milliseconds); }
void AdvanceWall(int64_t nanoseconds) { g_wall.fetch_add(nanoseconds); }
constexpr int64_t kSecond = 1000000000;

// ---- Expected texts -----------------------------------------------------------------

std::string Hyphens() { return "#" + std::string(59, '-') + "\n"; }

std::string ComputerName() {
  char name[256];
  return Tessaril::System::GetComputerName(name, sizeof name);
}

Time::Timestamp StartTime() {
  // A non-fatal check, because GoogleTest's ASSERT macros return without a value and can't be used
  // in a function that returns one. SlotOf and IsOpen do the same.
  EXPECT_TRUE(Log::Lock(0));
  const Time::Timestamp start = Log::GetManager()->startTime;
  Log::Unlock();
  return start;
}

std::string ExpectedStartHeader() {
  Time::CalendarTime c;
  Time::ToCalendar(StartTime(), &c);
  char line[128];
  // The division drops the digits beyond a tenth of a millisecond: 123400000 / 100000 gives 1234.
  // StartTime takes the log's lock for the value formatted here.
  std::snprintf(line, sizeof line, "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n", c.year,
                c.month, c.day, c.hour, c.minute, c.second, c.nanosecond / 100000);
  return "\n" + Hyphens() + line + "# system: " + ComputerName() + "\n" + Hyphens();
}

// Has the same frame as the start header, but the line between the hyphens holds the date alone,
// taken from the given time and not from the log's start.
std::string ExpectedDayHeader(Time::Timestamp now) {
  Time::CalendarTime c;
  Time::ToCalendar(now, &c);
  char line[64];
  std::snprintf(line, sizeof line, "# %04d-%02d-%02d\n", c.year, c.month, c.day);
  return "\n" + Hyphens() + line + "# system: " + ComputerName() + "\n" + Hyphens();
}

// The result is 14 characters long with its closing space, as in "23:59:58.1234 ". The tests that
// cut a line off the end of a file count on this length.
std::string Stamp(Time::Timestamp now) {
  Time::CalendarTime c;
  Time::ToCalendar(now, &c);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%04d ", c.hour, c.minute, c.second,
                c.nanosecond / 100000);
  return stamp;
}

// ---- Files -------------------------------------------------------------------------

// The file's text; "<missing>" when it cannot be opened. Files opened in
// text mode (Windows) have CR LF line ends: they read as LF here.
std::string ReadText(const std::string& path) {
  File::FileHandle* handle = nullptr;
  // Any failure to open gives this text, not just an absent file.
  if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &handle))
    return "<missing>";
  std::string text;
  char buffer[65536];
  for (;;) {
    // The count goes in as the room in the buffer and comes out as the bytes read, so it must be
    // set again on each round. A failed read ends the loop like the end of the file does, and the
    // text read so far is returned.
    uint32_t count = sizeof buffer;
    if (!File::Read(handle, buffer, &count) || count == 0) break;
    text.append(buffer, count);
  }
  (void)File::Close(handle);
#if TESSARIL_OS_WIN32
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows it; a CR standing alone stays in the text and would show
    // up in a comparison.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return lf;
#else
  return text;
#endif
}

// Turns both kinds of separator into the platform's own, which is the form the tests expect from
// ExpandFileName and in a slot's path.
std::string Native(std::string path) {
#if TESSARIL_OS_WIN32
  const char separator = '\\';
#else
  const char separator = '/';
#endif
  for (char& c : path)
    if (c == '/' || c == '\\') c = separator;
  return path;
}

// The slot holding the name, -1 when none does.
int32_t SlotOf(const std::string& name) {
  EXPECT_TRUE(Log::Lock(0));
  int32_t found = -1;
  const Log::Manager* manager = Log::GetManager();
  // Compares with the name as it was passed to Printf, before expansion. A slot keeps its name
  // after its file is closed, so a slot number found here does not mean that the file is open.
  for (int32_t i = 0; i < Log::kFileSlotCount; ++i)
    if (manager->slots[i].name && name == manager->slots[i].name) found = i;
  Log::Unlock();
  return found;
}

// The lock is released between finding the slot and looking at its file. The flush thread may
// close the file in between, which just makes the answer false, since closing leaves the name in
// its slot.
bool IsOpen(const std::string& name) {
  const int32_t slot = SlotOf(name);
  if (slot < 0) return false;
  EXPECT_TRUE(Log::Lock(0));
  const bool open = Log::GetManager()->slots[slot].file != nullptr;
  Log::Unlock();
  return open;
}

// Runs one pass on the test's own thread, under the log's lock, so a test sees its result at once
// and needn't wait for the flush thread. A failed ASSERT here leaves this function but not the
// calling test.
void FlushPass() {
  ASSERT_TRUE(Log::Lock(0));
  Log::CloseIdleFiles(false);
  Log::Unlock();
}

class LogTest : public TestSupport::ScratchFolderTest {
 protected:
  LogTest() : ScratchFolderTest("LogTest") {}
  void TearDown() override {
    // The log must let go of its files before the folder is removed, as Windows can refuse to
    // delete a file that is still open.
    Log::CloseFiles(0);
    EXPECT_TRUE(RemoveFolder());
  }
};

// ---- Registration -------------------------------------------------------------------

TEST(LogRegistrationTest, DeclaresTheUseOfEveryServiceItCalls) {
  using namespace Tessaril::Using;
  int16_t index = -1;
  ASSERT_TRUE(LookupName("Tessaril::Log", &index));
  const Entry* entry = EntryAt(index);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->shutdown, &Log::Shutdown);
  EXPECT_GE(entry->useCount, 1) << "the module's own holder";
  // The dependencies form a linked list of indices. Collecting their names in a set makes the
  // check independent of order, and further dependencies beside the five named ones do not fail
  // it.
  std::set<std::string> used;
  for (const DependencyNode* node = entry->dependencies; node; node = node->next)
    used.insert(EntryAt(node->index)->name);
  for (const char* name : {"Tessaril::Time", "Tessaril::File", "Tessaril::Thread",
                           "Tessaril::ThreadLocalStorage", "Tessaril::Memory"})
    EXPECT_EQ(used.count(name), 1u) << name;
}

TEST(LogRegistrationTest, ChannelsAsTheLogCreatesThem) {
  // Channels count from 0, so holding channel 7 means that at least 8 of them exist. The settings
  // below are then read under this one lock.
  ASSERT_TRUE(Log::Lock(7));
  const Log::Manager* manager = Log::GetManager();
  EXPECT_GE(manager->channelCount, 8);
  EXPECT_EQ(Log::GetState(), Log::kStateRunning);
  for (int32_t channel : {0, 1, 2, 3, 4, 5, 7}) {
    EXPECT_STREQ(Log::GetChannelMode(channel), "a") << channel;
    EXPECT_EQ(Log::GetChannelIdleLimit(channel), 15000u) << channel;
    EXPECT_EQ(Log::GetChannelStartHeader(channel), &Log::FormatStartHeader) << channel;
    EXPECT_EQ(Log::GetChannelDayHeader(channel), &Log::FormatDayHeader) << channel;
    EXPECT_TRUE(Log::IsChannelTimestamped(channel)) << channel;
    EXPECT_EQ(Log::IsChannelEnabled(channel), channel != 3) << channel;
    // With a limit of 1 ms, a file of channel 1 or 2 is due for closing at any pass that comes 2
    // ms or more after it was opened. The tests use channel 1 where they want a file closed early.
    EXPECT_EQ(Log::GetChannelOpenLimit(channel), (channel == 1 || channel == 2) ? 1u : 30000u) << channel;
  }
  // The program's folder with its separator; channels 1-4 own copies, 5 and above borrow it.
  const char* base = Log::GetChannelBaseFolder(0);
  ASSERT_NE(base, nullptr);
  char folder[1024];
  ASSERT_TRUE(Tessaril::System::GetExecutableDirectory(folder, sizeof folder));
  std::string expected = folder;
  if (expected.back() != '/' && expected.back() != '\\') expected += '/';
  EXPECT_EQ(std::string(base), expected);
  // EXPECT_STREQ compares the characters, while EXPECT_NE and EXPECT_EQ on the next lines compare
  // the pointers. Together they tell a copy from a borrowed string.
  EXPECT_STREQ(Log::GetChannelBaseFolder(1), base);
  EXPECT_NE(Log::GetChannelBaseFolder(1), base);
  EXPECT_EQ(Log::GetChannelBaseFolder(5), base);
  Log::Unlock();
  EXPECT_FALSE(Log::Lock(-1));
  EXPECT_FALSE(Log::Lock(Log::kMaxChannel + 1));
}

// ---- Headers and stamps ----------------------------------------------------------------

TEST_F(LogTest, FirstLineGetsTheStartHeaderAndItsStampASecondLineTheSameFile) {
  const std::string name = Path("start.log");
  // The test clock stands still until a test moves it, so a time read before the call is exactly
  // the one the log puts into the stamp.
  const Time::Timestamp first = TestNow();
  Log::Printf(0, name.c_str(), "first line %d\n", 1);
  ASSERT_TRUE(IsOpen(name));
  ASSERT_TRUE(Log::Lock(0));
  // SlotOf takes the log's lock again while this thread already holds it, so the test relies on
  // the lock letting its owner enter twice.
  const Log::Stream* opened = Log::GetManager()->slots[SlotOf(name)].file;
  Log::Unlock();

  // One second stays well below the idle limit of 15 s and the open limit of 30 s, so the flush
  // thread has no cause to close the file between the two lines.
  AdvanceTick(1000);
  AdvanceWall(kSecond);
  const Time::Timestamp second = TestNow();
  Log::Printf(0, name.c_str(), "second line %s\n", "here");
  ASSERT_TRUE(Log::Lock(0));
  EXPECT_EQ(Log::GetManager()->slots[SlotOf(name)].file, opened) << "the same open file";
  Log::Unlock();

  Log::CloseFiles(0);
  EXPECT_EQ(ReadText(name), ExpectedStartHeader() + Stamp(first) + "first line 1\n" + Stamp(second) +
                                "second line here\n");
}

TEST_F(LogTest, StampShowsTheTimeOfDayToATenthOfAMillisecond) {
  // Checks the helper itself first: 123499999 / 100000 is 1234, so the fraction is cut and not
  // rounded up to 1235.
  EXPECT_EQ(Stamp(MakeTime(2008, 2, 29, 23, 59, 58, 123499999)), "23:59:58.1234 ");
  const std::string name = Path("stamp.log");
  Log::Printf(0, name.c_str(), "x\n");
  Log::CloseFiles(0);
  const std::string text = ReadText(name);
  // Sixteen is the stamp's 14 characters plus "x" and the line end. A shorter text must stop the
  // test here, because the unsigned subtraction below would wrap round.
  ASSERT_GE(text.size(), 16u);
  EXPECT_EQ(text.substr(text.size() - 16), Stamp(TestNow()) + "x\n");
}

// ---- Limits, the flush thread ---------------------------------------------------------------

TEST_F(LogTest, IdleFileClosesAfter15SecondsAndReopensInAppendModeWithoutHeader) {
  const std::string name = Path("idle.log");
  const Time::Timestamp first = TestNow();
  Log::Printf(0, name.c_str(), "one\n");
  // The file was last written exactly 15,000 ms ago after this step. The limit must be exceeded,
  // not just reached, so the pass leaves the file open and one more millisecond closes it.
  AdvanceTick(15000);
  FlushPass();
  EXPECT_TRUE(IsOpen(name)) << "15,000 ms is not beyond the idle limit";
  AdvanceTick(1);
  FlushPass();
  EXPECT_FALSE(IsOpen(name)) << "15,001 ms is";
  const std::string header = ExpectedStartHeader();
  EXPECT_EQ(ReadText(name), header + Stamp(first) + "one\n") << "closed files are on disk";

  // Run on its own, the test goes from 23:59:58 to 00:00:14 of the next day here. The expected
  // text still has a single header, so neither reopening nor a new date adds one to a file that
  // has content.
  AdvanceWall(16 * kSecond);
  const Time::Timestamp second = TestNow();
  Log::Printf(0, name.c_str(), "two\n");
  EXPECT_TRUE(IsOpen(name));
  Log::CloseFiles(0);
  EXPECT_EQ(ReadText(name), header + Stamp(first) + "one\n" + Stamp(second) + "two\n");
}

TEST_F(LogTest, FileOpenLongerThan30SecondsIsClosedEvenWhenWritten) {
  const std::string name = Path("open.log");
  Log::Printf(0, name.c_str(), "a\n");
  for (int i = 0; i < 3; ++i) {
    // Steps of 10 s with a write after each keep the file below the idle limit, which leaves the
    // open limit as the one that can close it. The passes see it open for 10,000, 20,000 and
    // 30,000 ms and keep it; 30,001 ms is too long.
    AdvanceTick(10000);
    Log::Printf(0, name.c_str(), "b\n");
    FlushPass();
    EXPECT_TRUE(IsOpen(name)) << i;
  }
  AdvanceTick(1);
  FlushPass();
  EXPECT_FALSE(IsOpen(name));
}

TEST_F(LogTest, ChannelOneClosesItsFilesAtEveryPass) {
  const std::string name = Path("one.log");
  Log::Printf(1, name.c_str(), "a\n");
  AdvanceTick(2);
  FlushPass();
  EXPECT_FALSE(IsOpen(name));
}

TEST_F(LogTest, FlushThreadClosesIdleFilesOnItsOwn) {
  const std::string name = Path("flush.log");
  Log::Printf(0, name.c_str(), "a\n");
  ASSERT_TRUE(Log::Lock(0));
  EXPECT_TRUE(Log::GetManager()->flushThreadStarted);
  EXPECT_NE(Log::GetManager()->flushThread, nullptr);
  EXPECT_FALSE(Log::GetManager()->flushThreadEnded.load());
  Log::Unlock();
  AdvanceTick(20000);  // past the idle limit and the 5 s between passes
  // Just real time passes in this loop. The test tick stays where it was put, so the file's age is
  // settled and the loop waits for nothing but the thread's next pass.
  bool closed = false;
  // A minute: the thread wakes every 100 ms, but a loaded machine may not run it for seconds.
  for (int i = 0; i < 6000 && !closed; ++i) {
    closed = !IsOpen(name);
    if (!closed) Tessaril::Thread::Sleep(10);
  }
  EXPECT_TRUE(closed) << "the flush thread wakes every 100 ms";
}

// ---- Day headers ----------------------------------------------------------------------------

TEST_F(LogTest, FileDeletedWhileClosedIsRecreatedWithTheDayHeaderOfTheNewDate) {
  const std::string name = Path("day.log");
  Log::Printf(0, name.c_str(), "before\n");
  Log::CloseFiles(0);
  ASSERT_TRUE(File::Delete(name.c_str()));

  // A whole day changes the date but keeps the time of day, whatever time earlier tests have left
  // on the clock.
  AdvanceWall(86400 * kSecond);  // the date changes
  const Time::Timestamp now = TestNow();
  Log::Printf(0, name.c_str(), "after\n");
  Log::CloseFiles(0);
  const std::string header = ExpectedDayHeader(now);
  EXPECT_EQ(ReadText(name), header + Stamp(now) + "after\n");
  Time::CalendarTime start, today;
  Time::ToCalendar(StartTime(), &start);
  Time::ToCalendar(now, &today);
  // Checks the test's own premise: the day header is expected because today's date differs from
  // that of the log's start. The tests only move the wall clock forward, so the two can't meet
  // again.
  EXPECT_TRUE(start.year != today.year || start.month != today.month || start.day != today.day);
  EXPECT_NE(header.find("# system: "), std::string::npos);
}

TEST_F(LogTest, ExistingFileReopenedOnANewDateGetsNoHeader) {
  const std::string name = Path("same.log");
  Log::Printf(0, name.c_str(), "before\n");
  Log::CloseFiles(0);
  AdvanceWall(86400 * kSecond);
  const Time::Timestamp now = TestNow();
  Log::Printf(0, name.c_str(), "after\n");
  Log::CloseFiles(0);
  const std::string text = ReadText(name);
  // Twenty is the stamp's 14 characters plus the 6 of "after" and its line end.
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text.substr(text.size() - 20), Stamp(now) + "after\n");
  // Looks for a day header alone. Both headers open with the hyphen line, but the start header
  // goes on with "# System", while a day header goes on with the year, as in "# 2008-03-01".
  EXPECT_EQ(text.find("\n" + Hyphens() + "# 2"), std::string::npos) << text;
}

// ---- Names ---------------------------------------------------------------------------------

TEST_F(LogTest, PercentTAndYExpandInTheFilePartOnly) {
  Time::CalendarTime c;
  Time::ToCalendar(StartTime(), &c);
  char t[32], y[16];
  // Both marks stand for the log's start time, not the time of the call. A start at 2008-02-29
  // 23:59:58 gives "080229-235958" for %T and "080229" for %Y.
  std::snprintf(t, sizeof t, "%02d%02d%02d-%02d%02d%02d", c.year % 100, c.month, c.day, c.hour, c.minute,
                c.second);
  std::snprintf(y, sizeof y, "%02d%02d%02d", c.year % 100, c.month, c.day);

  const std::string name = Path("dir%Y/log-%T.txt");
  Log::Printf(0, name.c_str(), "named\n");
  Log::CloseFiles(0);
  const std::string expected = Path(std::string("dir%Y/log-") + t + ".txt");
  EXPECT_NE(ReadText(expected).find("named\n"), std::string::npos) << expected;
  // The folder with an expanded %Y must not exist either: a mark before the last separator stays
  // as it was written.
  EXPECT_EQ(ReadText(Path(std::string("dir") + y + "/log-" + t + ".txt")), "<missing>");

  ASSERT_TRUE(Log::Lock(0));
  char path[Log::kPathSize];
  // Covers the marks that are not names: %% gives one percent sign, the unknown %q vanishes with
  // its letter, and a lone percent sign at the end is dropped. With the start time above, the file
  // part becomes "x080229-%--080229-235958".
  ASSERT_TRUE(Log::ExpandFileName(Path("x%Y-%%-%q-%T%").c_str(), 0, path));
  EXPECT_EQ(std::string(path), Native(Path(std::string("x") + y + "-%--" + t)));
  ASSERT_TRUE(Log::ExpandFileName(Path("sub\\dir/n.log").c_str(), 0, path));
  EXPECT_EQ(std::string(path), Native(Path("sub/dir/n.log")));
  EXPECT_TRUE(File::IsDirectory(Path("sub/dir").c_str())) << "the folders are created";
  Log::Unlock();
}

TEST_F(LogTest, RelativeNamesResolveAgainstTheProgramFolder) {
  // This folder is made beside the program and not in the scratch folder, so the process id keeps
  // runs at the same time apart.
  const std::string folder = "LogTestRelative_" + std::to_string(TestSupport::ProcessId());
  const std::string name = folder + "/r.log";
  ASSERT_TRUE(Log::Lock(5));
  // Copied into a string, because it is still needed after the lock is released.
  const std::string base = Log::GetChannelBaseFolder(0);
  char path[Log::kPathSize];
  ASSERT_TRUE(Log::ExpandFileName(name.c_str(), 5, path));
  EXPECT_EQ(std::string(path), Native(base + name));
  ASSERT_TRUE(Log::ExpandFileName("plain.log", 0, path));
  EXPECT_EQ(std::string(path), Native(base + "plain.log"));
  Log::Unlock();

  Log::Printf(5, name.c_str(), "relative\n");
  Log::CloseFiles(5);
  EXPECT_NE(ReadText(base + name).find("relative\n"), std::string::npos);
  // The fixture removes just the scratch folder, so this one has to be removed by the test, after
  // its file has been closed.
  EXPECT_TRUE(File::RemoveDirectoryTree((base + folder).c_str()));
}

TEST_F(LogTest, BackslashAndSlashNamesUseTwoSlotsForOneFile) {
  const std::string slashes = Path("a/b/c.log");
  std::string backslash = slashes;
  // The name ends in the nine characters "a/b/c.log", so the eighth from the end is the separator
  // between "a" and "b".
  backslash[backslash.size() - 8] = '\\';  // "a\b/c.log"
  ASSERT_EQ(backslash.substr(backslash.size() - 9), "a\\b/c.log");
  Log::Printf(0, slashes.c_str(), "slash\n");
  Log::CloseFiles(0);
  // The first slot's file is closed by now, so the two slots do not hold the same file open at
  // once. Slots are matched by the name as given, which is why this spelling gets a slot of its
  // own although its expanded path is equal.
  Log::Printf(0, backslash.c_str(), "backslash\n");
  Log::CloseFiles(0);
  const int32_t first = SlotOf(slashes), second = SlotOf(backslash);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  ASSERT_TRUE(Log::Lock(0));
  EXPECT_STREQ(Log::GetManager()->slots[first].path, Log::GetManager()->slots[second].path);
  Log::Unlock();
  const std::string text = ReadText(slashes);
  EXPECT_NE(text.find("slash\n"), std::string::npos);
  EXPECT_NE(text.find("backslash\n"), std::string::npos);
}

TEST_F(LogTest, NamesAndPathsThatDoNotFitAreRefusedNeverCut) {
  ASSERT_TRUE(Log::Lock(0));
  char path[Log::kPathSize];
  const std::string tooLong = Path(std::string(Log::kPathSize, 'n'));
  EXPECT_FALSE(Log::ExpandFileName(tooLong.c_str(), 0, path));
  EXPECT_STREQ(path, "");
  // The name fits, its expansion does not.
  std::string expanding = Path("");
  while (expanding.size() < Log::kPathSize - 4) expanding += "%T";
  // The loop stops at kPathSize - 4 or kPathSize - 3 characters, which still leaves room for the
  // terminator. Each two-character %T grows to 13 characters, so the result is far too long.
  EXPECT_FALSE(Log::ExpandFileName(expanding.c_str(), 0, path));
  // A relative name that fits alone but not behind the program's folder.
  const std::string relative(Log::kPathSize - 2, 'r');
  EXPECT_FALSE(Log::ExpandFileName(relative.c_str(), 0, path));
  Log::Unlock();

  Log::Printf(0, tooLong.c_str(), "never\n");
  Log::Printf(0, expanding.c_str(), "never\n");
  Log::CloseFiles(0);
  struct Count {
    static bool Entry(const File::WalkEntry* entry) {
      // The user pointer is the address of the counter handed to ProcessDirFast below. The struct
      // exists because a plain function pointer can't carry the counter itself.
      ++*static_cast<int*>(entry->user);
      return true;
    }
  };
  int entries = 0;
  EXPECT_TRUE(File::ProcessDirFast(folder_.c_str(), &entries, Count::Entry));
  EXPECT_EQ(entries, 0) << "no file was made from a cut name";
}

// ---- Channels 3 and 4 --------------------------------------------------------------------

std::vector<std::string> g_callbackLines;
void RecordLine(const char* fileName, const char* text) {
  g_callbackLines.push_back(std::string(fileName) + "|" + text);
}

TEST_F(LogTest, DisabledAndCallbackChannelsCreateNoFile) {
  g_callbackLines.clear();
  const std::string disabled = Path("three.log"), callback = Path("four.log");
  Log::Printf(3, disabled.c_str(), "never\n");
  Log::Printf(4, callback.c_str(), "dropped\n");
  Log::SetCallback(RecordLine);
  Log::Printf(4, callback.c_str(), "to the callback %d%%\n", 4);
  // Taken out again at once, so that later lines on channel 4 do not reach this test's list.
  Log::SetCallback(nullptr);
  Log::CloseFiles(0);
  EXPECT_EQ(ReadText(disabled), "<missing>");
  EXPECT_EQ(ReadText(callback), "<missing>");
  // One entry and not two: the line written before a callback was set is lost and is not delivered
  // later.
  ASSERT_EQ(g_callbackLines.size(), 1u);
  // The callback receives the name as it was passed in and the formatted text without a stamp. The
  // %d and %% of the format have become "4%".
  EXPECT_EQ(g_callbackLines[0], callback + "|to the callback 4%\n");
  EXPECT_EQ(SlotOf(disabled), -1);
  EXPECT_EQ(SlotOf(callback), -1);
}

// ---- Text as data --------------------------------------------------------------------------

TEST_F(LogTest, TextGivenAsAnArgumentIsDataWhateverItHolds) {
  const std::string name = Path("data.log");
  // These marks would change the output or read absent arguments if the text were formatted a
  // second time, so finding it unchanged in the file shows that it went through %s once.
  const char* hostile = "100% %n %s %x %1$s %%";
  Log::Printf(0, name.c_str(), "%s\n", hostile);
  Log::CloseFiles(0);
  const std::string text = ReadText(name);
  EXPECT_EQ(text.substr(text.size() - std::strlen(hostile) - 1), std::string(hostile) + "\n");

  // A format that Format refuses writes nothing, not even a file.
  const std::string refused = Path("refused.log");
  Log::Printf(0, refused.c_str(), "%n\n", nullptr);
  Log::Printf(0, refused.c_str(), "%ld\n", 5L);
  Log::CloseFiles(0);
  EXPECT_EQ(ReadText(refused), "<missing>");
}

TEST_F(LogTest, LongLinesAreWrittenWhole) {
  const std::string name = Path("long.log");
  // Longer than the 65,536 bytes ReadText takes at a time, so reading it back needs more than one
  // round there as well.
  const std::string line(100000, 'L');
  Log::Printf(0, name.c_str(), "%s\n", line.c_str());
  Log::CloseFiles(0);
  const std::string text = ReadText(name);
  ASSERT_GT(text.size(), line.size());
  EXPECT_EQ(text.substr(text.size() - line.size() - 1), line + "\n");
}

// ---- The caller's error state ---------------------------------------------------------------

TEST_F(LogTest, LoggingLeavesTheCallersErrorStateAlone) {
  ReportError(77, "the caller's own error", 4);
  SetLastErrorCode(77);
  SetLastOSError(5);
  ErrorRecord* before = GetErrorChain();
  ASSERT_NE(before, nullptr);
  // The text is copied because comparing pointers alone would miss a record that was overwritten
  // in place.
  const std::string text = before->text;

  // A folder part that is a file: the folders cannot be made, the open fails.
  const std::string blocker = Path("blocker");
  File::FileHandle* handle = nullptr;
  ASSERT_TRUE(File::Open(blocker.c_str(), File::kOpenWrite | File::kOpenCreateAlways, &handle));
  ASSERT_TRUE(File::Close(handle));
  // One line fails on its way to the disk and the next one succeeds, so both paths through the log
  // are checked against the same saved error state.
  Log::Printf(0, Path("blocker/x.log").c_str(), "lost\n");
  Log::Printf(0, Path("fine.log").c_str(), "kept\n");
  Log::CloseFiles(0);

  EXPECT_EQ(GetLastErrorCode(), 77);
  EXPECT_EQ(GetErrorContext()->osError, 5u);
  EXPECT_EQ(GetErrorChain(), before);
  EXPECT_EQ(std::string(GetErrorChain()->text), text);
  EXPECT_EQ(ReadText(Path("blocker/x.log")), "<missing>");
  EXPECT_GE(SlotOf(Path("blocker/x.log")), 0) << "the slot keeps the name";
  // Clears the state this test set up, so that it does not reach later tests on the same thread.
  SetErrorChain(nullptr);
  SetLastErrorCode(0);
  SetLastOSError(0);
}

// ---- Slots and the string pool ------------------------------------------------------------

TEST_F(LogTest, SeventeenthNameTakesOverTheOpenSlotWrittenLongestAgo) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    names.push_back(Path("slot" + std::to_string(i) + ".log"));
    // Gives each slot a different time of last writing, so that "longest ago" has one answer. The
    // sixteen steps add up to 16 ms, far below the limits of channel 0.
    AdvanceTick(1);
    Log::Printf(0, names.back().c_str(), "line %d\n", i);
  }
  std::set<int32_t> slots;
  for (const std::string& name : names) {
    EXPECT_TRUE(IsOpen(name)) << name;
    slots.insert(SlotOf(name));
  }
  ASSERT_EQ(slots.size(), 16u) << "all sixteen slots are this test's";
  // Must be read before the seventeenth name is written, as names[0] no longer has a slot
  // afterwards.
  const int32_t oldest = SlotOf(names[0]);

  AdvanceTick(1);
  const std::string seventeenth = Path("slot16.log");
  Log::Printf(0, seventeenth.c_str(), "line 16\n");
  EXPECT_EQ(SlotOf(seventeenth), oldest);
  EXPECT_EQ(SlotOf(names[0]), -1);
  EXPECT_NE(ReadText(names[0]).find("line 0\n"), std::string::npos) << "its file was closed";
  for (int i = 1; i < 16; ++i) EXPECT_TRUE(IsOpen(names[i])) << i;
  Log::CloseFiles(0);
  // Earlier tests may have moved the wall clock to another date, yet the start header is expected
  // here. The day header is for a name whose slot has already had its file open, as in the test
  // that deletes the file.
  EXPECT_EQ(ReadText(seventeenth).find(ExpectedStartHeader()), 0u) << "a taken-over slot starts afresh";
}

TEST_F(LogTest, SeventeenthNamePrefersTheClosedSlotWrittenLongestAgo) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    names.push_back(Path("closed" + std::to_string(i) + ".log"));
    AdvanceTick(1);
    // The files numbered 5 and 9 go to channel 1, whose open limit of 1 ms lets the pass below
    // close them while the other fourteen stay open.
    Log::Printf(i == 5 || i == 9 ? 1 : 0, names.back().c_str(), "line %d\n", i);
  }
  AdvanceTick(2);
  FlushPass();  // closes the two files of channel 1
  EXPECT_FALSE(IsOpen(names[5]));
  EXPECT_FALSE(IsOpen(names[9]));
  EXPECT_TRUE(IsOpen(names[0]));
  // File 5 was written before file 9, so of the two closed slots its slot is the one to be taken.
  const int32_t expected = SlotOf(names[5]);
  Log::Printf(0, Path("closed16.log").c_str(), "line 16\n");
  EXPECT_EQ(SlotOf(Path("closed16.log")), expected);
  EXPECT_TRUE(IsOpen(names[0])) << "the open slot written longest ago stays";
  EXPECT_GE(SlotOf(names[9]), 0);
}

TEST_F(LogTest, StringPoolRebuildKeepsEverySlotsNameAndPath) {
  std::vector<std::string> names;
  // Forty-eight names go through sixteen slots, so each slot changes its name repeatedly and
  // leaves old text behind in the pool. The letters repeat after 26 names, and the number behind
  // them keeps the names distinct.
  for (int i = 0; i < 48; ++i) {
    names.push_back(Path(std::string(150, char('a' + i % 26)) + std::to_string(i) + ".log"));
    AdvanceTick(1);
    Log::Printf(0, names.back().c_str(), "%d\n", i);
  }
  ASSERT_TRUE(Log::Lock(0));
  const Log::Manager* manager = Log::GetManager();
  EXPECT_GT(manager->poolCapacity, Log::kStringPoolInitialSize) << "the slots' texts outgrew the first pool";
  EXPECT_EQ(manager->poolCapacity % Log::kStringPoolInitialSize, 0u);
  EXPECT_LE(manager->poolUsed, manager->poolCapacity);
  std::set<std::string> held;
  for (const Log::FileSlot& slot : manager->slots) {
    ASSERT_NE(slot.name, nullptr);
    // A slot points into the pool and does not own its text. A rebuild that missed a slot would
    // leave a pointer outside the used part of the current pool, which these bounds are there to
    // notice.
    EXPECT_GE(slot.name, manager->pool);
    EXPECT_LT(slot.name, manager->pool + manager->poolUsed);
    ASSERT_NE(slot.path, nullptr);
    EXPECT_LT(slot.path, manager->pool + manager->poolUsed);
    // These names contain no percent marks and need no base folder, so the separators are all that
    // expansion may change.
    EXPECT_EQ(std::string(slot.path), Native(slot.name));
    held.insert(slot.name);
  }
  Log::Unlock();
  // The last sixteen names written, 32 to 47, are the ones that must still hold the sixteen slots.
  for (int i = 32; i < 48; ++i) EXPECT_EQ(held.count(names[i]), 1u) << i;
  Log::CloseFiles(0);
  EXPECT_NE(ReadText(names[47]).find("47\n"), std::string::npos);
}

// ---- Threads -------------------------------------------------------------------------------

TEST_F(LogTest, EightThreadsWritingNeverInterleaveTheirLines) {
  const std::string name = Path("threads.log");
  constexpr int kThreads = 8, kLines = 1000;
  TestSupport::RunOnThreads(kThreads, [&](int thread) {
    for (int line = 0; line < kLines; ++line)
      Log::Printf(0, name.c_str(), "thread %d line %04d %s end\n", thread, line,
                  "0123456789abcdefghijklmnopqrstuvwxyz");
  });
  Log::CloseFiles(0);
  const std::string text = ReadText(name);
  const std::string header = ExpectedStartHeader();
  ASSERT_EQ(text.compare(0, header.size(), header), 0);
  // Neither clock moves while the threads write, so one stamp fits each line and the limits give
  // no cause to close the file midway.
  const std::string stamp = Stamp(TestNow());
  // The next line number expected from each thread. Threads may alternate in any order, but the
  // lines of one thread must appear in the order it wrote them.
  std::vector<int> next(kThreads, 0);
  size_t position = header.size();
  int lines = 0;
  while (position < text.size()) {
    const size_t end = text.find('\n', position);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(position, end - position);
    position = end + 1;
    int thread = -1, number = -1;
    char tail[64] = {};
    ASSERT_EQ(line.compare(0, stamp.size(), stamp), 0) << line;
    // %63s leaves room for the terminator in the 64 bytes and stops at the first space, so the
    // closing "end" is not read here. The comparison of the whole line below covers it.
    ASSERT_EQ(std::sscanf(line.c_str() + stamp.size(), "thread %d line %d %63s", &thread, &number, tail), 3)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(number, next[thread]++) << line;
    // The four digits start 14 characters behind the stamp: "thread " has 7, the thread number 1
    // and " line " 6. This holds while thread numbers have a single digit, as they do with eight
    // threads.
    EXPECT_EQ(line, stamp + "thread " + std::to_string(thread) + " line " +
                        line.substr(stamp.size() + 14, 4) + " 0123456789abcdefghijklmnopqrstuvwxyz end");
    ++lines;
  }
  // The checks in the loop can't notice a line missing at the end of a thread's sequence; the
  // total of 8,000 does.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
