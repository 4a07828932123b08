// Time and clocks: the system's point in time (Timestamp, nanoseconds since
// 2000-01-01 00:00:00 UTC), its conversions to Win32 file times and to
// broken-down calendar times, the wall clock and the monotonic tick clocks.
//
// Layout: Time.cpp holds the platform-neutral code (conversions, the clock
// state's lifecycle, the readings); Time_Win32.cpp (performance counter,
// GetTickCount, SystemTimeToFileTime) and macos/System/Time_MacOSX.cpp
// (mach_absolute_time, gettimeofday, our civil-date arithmetic) hold the
// platform primitives declared in System_Time below and the calls whose
// answer depends on the platform's counter.
//
// The clock state is made once per process on first use and freed by the
// shutdown of the service "Tessaril::Time"; a reading after that shutdown
// makes a new one.
#pragma once

#include <cstdint>

// windows.h turns GetCurrentTime() into GetTickCount(): our name must stay
// ours, so Win32 files include windows.h before this header.
#ifdef GetCurrentTime
#undef GetCurrentTime
#endif

namespace Tessaril {
namespace Time {

/// Signed nanoseconds since 2000-01-01 00:00:00 UTC, which covers
/// 1707-09-22 00:12:43.145224192 to 2292-04-10 23:47:16.854775807. Times
/// outside saturate: INT64_MIN means "then or earlier", INT64_MAX "later",
/// so comparisons stay right where a value would otherwise wrap.
typedef int64_t Timestamp;

constexpr Timestamp kTimestampMin = INT64_MIN;
constexpr Timestamp kTimestampMax = INT64_MAX;
/// The file time (100 ns units since 1601-01-01 UTC) of timestamp 0.
constexpr int64_t kFileTimeOf2000 = 125911584000000000;

/// A broken-down UTC time; nine signed 32-bit fields in this order.
struct CalendarTime {
  int32_t year;        // e.g. 2008
  int32_t month;       // 1-12
  int32_t day;         // 1-31
  int32_t hour;        // 0-23
  int32_t minute;      // 0-59
  int32_t second;      // 0-59
  int32_t nanosecond;  // 0-999,999,999
  int32_t weekday;     // 0-6, 0 = Sunday
  int32_t dayOfYear;   // 0-365, 0 = 1 January
};

/// The process's clock, read-only once made. Lives on the run-time library's
/// heap, outside the allocator chain, so it works before the chain exists
/// and after its shutdown.
struct ClockState {
  double nanosecondsPerTick;   // 1e9 / f for the counter frequency f
  double microsecondsPerTick;  // 1e6 / f
  double millisecondsPerTick;  // 1e3 / f
  double secondsPerTick;       // 1 / f
  bool counterTrusted;         // false: the readings derive from the extended tick count
  int64_t counterFrequency;    // ticks per second; 0 when the counter is not trusted
  int64_t counterAtCreation;   // counter value when the state was made
  Timestamp wallAtCreation;    // wall clock when the state was made
};

/// GetTickCount widened to 64 bits: the wrap base and the last 32-bit value
/// seen, under a spin lock that yields instead of blocking.
struct ExtendedTickState {
  uint64_t wrapBase;       // 2^32 times the number of wraps seen
  uint32_t lastTick;       // the last 32-bit tick value seen
  volatile int32_t lock;   // spin-lock counter: 1 while held
};

/// The wall clock. With a trusted counter it runs with the counter from the
/// moment the clock state was made and does not follow later changes of the
/// system clock.
[[nodiscard]] Timestamp GetCurrentTime();
/// Monotonic readings; most callers keep the low 32 bits of the millisecond
/// tick and compare differences with wrap-around.
[[nodiscard]] uint64_t GetTickSeconds();
[[nodiscard]] uint64_t GetTickMilliseconds();
[[nodiscard]] uint64_t GetMicroseconds();
[[nodiscard]] uint64_t GetTickNanoseconds();
/// The system's 32-bit millisecond tick widened to 64 bits (Win32), the
/// monotonic millisecond clock elsewhere.
[[nodiscard]] uint64_t GetExtendedTickCount();

/// Takes the state's spin lock, reads the 32-bit tick through `readTick` and
/// feeds it through the wrap logic (a reading below the last one adds 2^32 to
/// the base). Returns base + reading.
[[nodiscard]] uint64_t AdvanceExtendedTick(ExtendedTickState* state, uint32_t (*readTick)());

/// File time (two 32-bit halves) to timestamp, saturating at both ends.
[[nodiscard]] Timestamp FromFileTime(uint32_t low, uint32_t high);
/// Timestamp to file time, rounding toward negative infinity.
[[nodiscard]] int64_t ToFileTime(Timestamp timestamp);
/// Uses year to second and the nanosecond field (weekday and day of year are
/// ignored); saturates outside the span. Expects a date of the years 1601 to
/// 30827 with a valid month and day; anything else gives kTimestampMin.
[[nodiscard]] Timestamp FromCalendar(const CalendarTime& calendar);
/// Fills all nine fields.
void ToCalendar(Timestamp timestamp, CalendarTime* calendar);
/// True for a date of the years 1601 to 30827 with a valid month and day and
/// a time of day from 00:00:00 to 23:59:59 (the nanosecond is not checked).
/// The platforms' own conversions differ on what else they accept.
[[nodiscard]] bool IsValidCalendarTime(const CalendarTime& calendar);

/// Makes the clock state when it does not exist yet (once, whatever the
/// number of threads asking).
void EnsureClock();
/// Fills a clock state: decides whether the counter is trusted, then stores
/// its frequency, its value and the wall clock of now and the four factors.
ClockState* InitClock(ClockState* state);
/// Calibrates the counter against the millisecond tick; true when trusted.
[[nodiscard]] bool TestCounterAgainstTicks(int64_t* frequency);
/// The decision InitClock makes, without filling a state.
[[nodiscard]] bool IsCounterReliable(int64_t* frequency);
/// One calibration step: waits for the next tick edge and returns the
/// relative deviation between counter time and tick time since the given
/// pair, which it then replaces by the pair read at the edge.
[[nodiscard]] double MeasureCounterDrift(uint32_t* tick, int64_t* counter, int64_t frequency);
/// Relative deviation |x - t| / x of counter seconds x from tick seconds t;
/// 1 (no agreement) when no counter time passed.
[[nodiscard]] double CounterDrift(uint32_t tickElapsed, int64_t counterElapsed, int64_t frequency);
/// newer - older modulo 2^32.
[[nodiscard]] uint32_t TickDelta(uint32_t older, uint32_t newer);
/// The processor's time-stamp counter.
[[nodiscard]] uint64_t ReadTimestampCounter();
/// Shutdown callback of "Tessaril::Time": frees the clock state.
void Shutdown();

}  // namespace Time
}  // namespace Tessaril

// Platform primitives under the clock: one body per platform.
namespace System_Time {
/// The high-resolution counter (QueryPerformanceCounter, mach_absolute_time).
[[nodiscard]] int64_t ReadCounter();
/// The system clock as a file time.
[[nodiscard]] uint64_t ReadSystemFileTime();
/// One spin step of the calibration: the millisecond tick and the counter.
void ReadTickAndCounter(uint32_t* tick, int64_t* counter);
/// Whole-second calendar fields (year to second) to a file time; false for
/// fields that IsValidCalendarTime refuses.
[[nodiscard]] bool CalendarToFileTime(const Tessaril::Time::CalendarTime& calendar,
                                      int64_t* fileTime);
/// File time to year, month, day, hour, minute, second and weekday; false
/// when the platform's conversion refuses it.
[[nodiscard]] bool FileTimeToCalendar(int64_t fileTime, Tessaril::Time::CalendarTime* calendar);
}  // namespace System_Time
