// Win32 body of the time module: the performance counter and its trust
// decision, GetTickCount widened to 64 bits, the system clock as a file time
// and the calendar conversions of SystemTimeToFileTime and
// FileTimeToSystemTime. Only Win32 code lives here.
#include <windows.h>

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <x86intrin.h>
#endif

#include "Tessaril/Time.h"

namespace Tessaril {
namespace Time {

namespace {

ExtendedTickState g_extendedTick;

uint32_t ReadTickCount() { return GetTickCount(); }

int64_t QueryFrequency() {
  LARGE_INTEGER frequency;
  return QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
}

}  // namespace

ClockState* InitClock(ClockState* state) {
  *state = ClockState{};
  int64_t frequency = 0;
  state->counterTrusted = IsCounterReliable(&frequency);
  if (!state->counterTrusted) return state;  // frequency stays 0: the tick-count fallback

  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  state->counterFrequency = frequency;
  state->counterAtCreation = counter.QuadPart;
  state->wallAtCreation = FromFileTime(now.dwLowDateTime, now.dwHighDateTime);
  const double f = static_cast<double>(frequency);
  state->nanosecondsPerTick = 1e9 / f;
  state->microsecondsPerTick = 1e6 / f;
  state->millisecondsPerTick = 1e3 / f;
  state->secondsPerTick = 1.0 / f;
  return state;
}

bool IsCounterReliable(int64_t* frequency) {
  *frequency = 0;
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(&version)) return false;
  if (version.dwMajorVersion >= 6) {
    // A zero frequency would make every factor infinite.
    *frequency = QueryFrequency();
    return *frequency > 0;
  }
  // Windows XP and Server 2003 have counters that drift on some machines.
  if (version.dwMajorVersion == 5 && version.dwMinorVersion != 0) return TestCounterAgainstTicks(frequency);
  return false;
}

bool TestCounterAgainstTicks(int64_t* frequency) {
  *frequency = QueryFrequency();
  if (*frequency <= 0) return false;
  // The spins run at normal priority; the caller's own priority comes back
  // afterwards.
  const HANDLE thread = GetCurrentThread();
  const int priority = GetThreadPriority(thread);
  uint32_t tick = GetTickCount();
  int64_t counter = 0;
  (void)MeasureCounterDrift(&tick, &counter, *frequency);  // the first edge gives the reference pair
  bool trusted = false;
  for (int interval = 0; interval < 3 && !trusted; ++interval)
    trusted = MeasureCounterDrift(&tick, &counter, *frequency) < 0.1;
  if (priority != THREAD_PRIORITY_ERROR_RETURN) SetThreadPriority(thread, priority);
  return trusted;
}

uint64_t GetExtendedTickCount() { return AdvanceExtendedTick(&g_extendedTick, ReadTickCount); }

uint64_t ReadTimestampCounter() { return __rdtsc(); }

}  // namespace Time
}  // namespace Tessaril

namespace System_Time {

int64_t ReadCounter() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

uint64_t ReadSystemFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void ReadTickAndCounter(uint32_t* tick, int64_t* counter) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  *tick = GetTickCount();
  *counter = ReadCounter();
}

bool CalendarToFileTime(const Tessaril::Time::CalendarTime& calendar, int64_t* fileTime) {
  // Checked here as well as by the system: SYSTEMTIME holds 16-bit fields,
  // and Wine's conversion rolls 29 February of a common year over.
  if (!Tessaril::Time::IsValidCalendarTime(calendar)) return false;
  SYSTEMTIME system = {};
  system.wYear = static_cast<WORD>(calendar.year);
  system.wMonth = static_cast<WORD>(calendar.month);
  system.wDay = static_cast<WORD>(calendar.day);
  system.wHour = static_cast<WORD>(calendar.hour);
  system.wMinute = static_cast<WORD>(calendar.minute);
  system.wSecond = static_cast<WORD>(calendar.second);
  FILETIME converted;
  if (!SystemTimeToFileTime(&system, &converted)) return false;
  *fileTime = static_cast<int64_t>((static_cast<uint64_t>(converted.dwHighDateTime) << 32) |
                                   converted.dwLowDateTime);
  return true;
}

bool FileTimeToCalendar(int64_t fileTime, Tessaril::Time::CalendarTime* calendar) {
  if (fileTime < 0) return false;
  FILETIME source;
  source.dwLowDateTime = static_cast<DWORD>(fileTime);
  source.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(fileTime) >> 32);
  SYSTEMTIME system;
  if (!FileTimeToSystemTime(&source, &system)) return false;
  calendar->year = system.wYear;
  calendar->month = system.wMonth;
  calendar->day = system.wDay;
  calendar->hour = system.wHour;
  calendar->minute = system.wMinute;
  calendar->second = system.wSecond;
  calendar->weekday = system.wDayOfWeek;
  return true;
}

}  // namespace System_Time
