// macOS body of the time module: Mach absolute time as the counter (always
// trusted: it is the system's monotonic clock), gettimeofday as the system
// clock, and the calendar arithmetic that Windows does in
// SystemTimeToFileTime and FileTimeToSystemTime. Only POSIX code (and Darwin
// calls through macos/Compat) lives here.
#include <sys/time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "Compat/Mach.h"
#include "Tessaril/Time.h"

namespace {

// Seconds from 1970-01-01 (gettimeofday's origin) to 2000-01-01.
constexpr int64_t kUnixSecondsOf2000 = 946684800;

// Nanoseconds per Mach tick; a timebase that cannot be read counts as 1/1.
double NanosecondsPerTick() {
  mach_timebase_info_data_t timebase = {0, 0};
  if (mach_timebase_info(&timebase) != KERN_SUCCESS || timebase.numer == 0 || timebase.denom == 0)
    return 1.0;
  return static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom);
}

uint64_t TicksToMilliseconds(uint64_t ticks) {
  return static_cast<uint64_t>(static_cast<double>(ticks) * NanosecondsPerTick() * 0.000001);
}

}  // namespace

namespace Tessaril {
namespace Time {

ClockState* InitClock(ClockState* state) {
  *state = ClockState{};
  state->counterAtCreation = static_cast<int64_t>(mach_absolute_time());
  timeval now;
  gettimeofday(&now, nullptr);
  state->wallAtCreation = static_cast<int64_t>(now.tv_sec - kUnixSecondsOf2000) * 1000000000 +
                          static_cast<int64_t>(now.tv_usec) * 1000;
  const double nanoseconds = NanosecondsPerTick();
  state->nanosecondsPerTick = nanoseconds;
  state->microsecondsPerTick = nanoseconds * 0.001;
  state->millisecondsPerTick = nanoseconds * 0.000001;
  state->secondsPerTick = nanoseconds * 0.000000001;
  state->counterTrusted = true;
  state->counterFrequency = static_cast<int64_t>(1e9 / nanoseconds + 0.5);
  return state;
}

bool IsCounterReliable(int64_t* frequency) {
  *frequency = static_cast<int64_t>(1e9 / NanosecondsPerTick() + 0.5);
  return true;
}

bool TestCounterAgainstTicks(int64_t* frequency) { return IsCounterReliable(frequency); }

uint64_t GetExtendedTickCount() {
  // Mach time is 64 bits wide already: nothing wraps.
  return TicksToMilliseconds(mach_absolute_time());
}

uint64_t ReadTimestampCounter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return mach_absolute_time();
#endif
}

}  // namespace Time
}  // namespace Tessaril

namespace System_Time {

namespace {

constexpr int64_t kFileTicksPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;
// Day counts of the Gregorian cycles, counted from 1601, the first year of a
// 400-year cycle: a century ends on its non-leap year except every fourth,
// and a 4-year group ends on its leap year.
constexpr int64_t kDaysPer400Years = 146097;
constexpr int64_t kDaysPer100Years = 36524;
constexpr int64_t kDaysPer4Years = 1461;
constexpr int64_t kDaysPerYear = 365;
constexpr int32_t kFirstYear = 1601;

constexpr int32_t kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool IsLeapYear(int32_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

}  // namespace

int64_t ReadCounter() { return static_cast<int64_t>(mach_absolute_time()); }

uint64_t ReadSystemFileTime() {
  timeval now;
  gettimeofday(&now, nullptr);
  // 1970-01-01 is 11,644,473,600 seconds after 1601-01-01.
  return (static_cast<uint64_t>(now.tv_sec) + 11644473600u) * kFileTicksPerSecond +
         static_cast<uint64_t>(now.tv_usec) * 10;
}

void ReadTickAndCounter(uint32_t* tick, int64_t* counter) {
  // The millisecond tick of this platform derives from the counter itself.
  *counter = ReadCounter();
  *tick = static_cast<uint32_t>(TicksToMilliseconds(static_cast<uint64_t>(*counter)));
}

bool CalendarToFileTime(const Tessaril::Time::CalendarTime& calendar, int64_t* fileTime) {
  if (!Tessaril::Time::IsValidCalendarTime(calendar)) return false;
  const int leap = IsLeapYear(calendar.year) ? 1 : 0;
  const int64_t years = calendar.year - kFirstYear;
  const int64_t days = years * kDaysPerYear + years / 4 - years / 100 + years / 400 +
                       kDaysBeforeMonth[leap][calendar.month - 1] + calendar.day - 1;
  const int64_t seconds =
      days * kSecondsPerDay + calendar.hour * 3600 + calendar.minute * 60 + calendar.second;
  *fileTime = seconds * kFileTicksPerSecond;
  return true;
}

bool FileTimeToCalendar(int64_t fileTime, Tessaril::Time::CalendarTime* calendar) {
  if (fileTime < 0) return false;
  const int64_t seconds = fileTime / kFileTicksPerSecond;
  int64_t days = seconds / kSecondsPerDay;
  const int64_t secondOfDay = seconds % kSecondsPerDay;
  calendar->weekday = static_cast<int32_t>((days + 1) % 7);  // 1601-01-01 was a Monday

  const int64_t cycles400 = days / kDaysPer400Years;
  days %= kDaysPer400Years;
  int64_t centuries = days / kDaysPer100Years;
  if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
  days -= centuries * kDaysPer100Years;
  const int64_t groups = days / kDaysPer4Years;
  days %= kDaysPer4Years;
  int64_t years = days / kDaysPerYear;
  if (years == 4) years = 3;  // the last day of a 4-year group
  days -= years * kDaysPerYear;

  const int32_t year =
      static_cast<int32_t>(kFirstYear + cycles400 * 400 + centuries * 100 + groups * 4 + years);
  const int leap = IsLeapYear(year) ? 1 : 0;
  int32_t month = 1;
  while (month < 12 && days >= kDaysBeforeMonth[leap][month]) ++month;
  calendar->year = year;
  calendar->month = month;
  calendar->day = static_cast<int32_t>(days - kDaysBeforeMonth[leap][month - 1] + 1);
  calendar->hour = static_cast<int32_t>(secondOfDay / 3600);
  calendar->minute = static_cast<int32_t>(secondOfDay / 60 % 60);
  calendar->second = static_cast<int32_t>(secondOfDay % 60);
  return true;
}

}  // namespace System_Time
