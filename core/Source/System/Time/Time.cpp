// Platform-neutral part of the time module: timestamp, file-time and
// calendar conversions, the clock state's lifecycle, the readings built on
// the platform's counter and the "Tessaril::Time" registration. Only
// operating-system independent code lives here; the counter, the system
// clock and the calendar arithmetic of each platform are in Time_Win32.cpp
// and macos/System/Time_MacOSX.cpp.
#include "Tessaril/Time.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "Tessaril/Debug.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Using.h"

namespace Tessaril {
namespace Time {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kFileTicksPerSecond = 10000000;  // file times count 100 ns

// File times at which the timestamp leaves the signed 64-bit range: at or
// below the first the result is INT64_MIN, at or above the second INT64_MAX.
constexpr uint64_t kFileTimeFloor = 33677863631452241;
constexpr uint64_t kFileTimeCeiling = 218145304368547759;

// The span's ends as whole seconds since 2000 and the nanoseconds within
// them: INT64_MIN = -9223372037 s + 145224192 ns, INT64_MAX = 9223372036 s +
// 854775807 ns.
constexpr int64_t kMinSeconds = -9223372037;
constexpr int64_t kMinNanoseconds = 145224192;
constexpr int64_t kMaxSeconds = 9223372036;
constexpr int64_t kMaxNanoseconds = 854775807;

constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int64_t FloorDivide(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// Seconds since 2000 plus nanoseconds (any sign), saturated to the span.
// Neither the product nor the sum may overflow on the way, hence the
// comparisons against the span's ends before multiplying.
Timestamp SaturatingTimestamp(int64_t seconds, int64_t nanoseconds) {
  seconds += FloorDivide(nanoseconds, kNanosecondsPerSecond);
  nanoseconds -= FloorDivide(nanoseconds, kNanosecondsPerSecond) * kNanosecondsPerSecond;
  if (seconds > kMaxSeconds || (seconds == kMaxSeconds && nanoseconds > kMaxNanoseconds))
    return kTimestampMax;
  if (seconds < kMinSeconds || (seconds == kMinSeconds && nanoseconds < kMinNanoseconds))
    return kTimestampMin;
  // A negative second is taken one up so that its product stays in range.
  if (seconds < 0) return (seconds + 1) * kNanosecondsPerSecond + (nanoseconds - kNanosecondsPerSecond);
  return seconds * kNanosecondsPerSecond + nanoseconds;
}

Timestamp SaturatingAdd(Timestamp base, uint64_t elapsed) {
  const uint64_t room = static_cast<uint64_t>(kTimestampMax) - static_cast<uint64_t>(base);
  if (elapsed >= room) return kTimestampMax;
  return static_cast<int64_t>(static_cast<uint64_t>(base) + elapsed);  // in range: no wrap
}

bool IsLeapYear(int32_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

// counter × factor through a double, truncated; the counter never runs
// below its origin, but a negative value must not reach the conversion.
uint64_t Scale(int64_t counter, double factor) {
  if (counter <= 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(counter) * factor);
}

// The process's clock state: built once through CallOnce, freed by Shutdown,
// which re-arms the guard so that a later reading builds a new one.
std::atomic<ClockState*> g_clock{nullptr};
Lock::OnceFlag g_clockOnce;

void MakeClock(uintptr_t) {
  // The run-time heap, not the allocator chain: the clock must work before
  // the chain exists and after its shutdown.
  auto* state = static_cast<ClockState*>(std::malloc(sizeof(ClockState)));
  if (!state) Debug::Fatal("Tessaril::Time: no memory for the clock state");
  g_clock.store(InitClock(state), std::memory_order_release);
}

const ClockState* Clock() {
  const ClockState* state = g_clock.load(std::memory_order_acquire);
  // The loop only turns while a shutdown is re-arming the guard.
  while (!state) {
    EnsureClock();
    state = g_clock.load(std::memory_order_acquire);
  }
  return state;
}

}  // namespace

Timestamp FromFileTime(uint32_t low, uint32_t high) {
  const uint64_t fileTime = (static_cast<uint64_t>(high) << 32) | low;
  if (fileTime <= kFileTimeFloor) return kTimestampMin;
  if (fileTime >= kFileTimeCeiling) return kTimestampMax;
  // Subtract first: fileTime × 100 itself would overflow 64 bits.
  return (static_cast<int64_t>(fileTime) - kFileTimeOf2000) * 100;
}

int64_t ToFileTime(Timestamp timestamp) { return FloorDivide(timestamp, 100) + kFileTimeOf2000; }

Timestamp FromCalendar(const CalendarTime& calendar) {
  int64_t fileTime = 0;
  if (!System_Time::CalendarToFileTime(calendar, &fileTime)) return kTimestampMin;
  const int64_t sinceEpoch = fileTime - kFileTimeOf2000;
  const int64_t seconds = FloorDivide(sinceEpoch, kFileTicksPerSecond);
  const int64_t subSecond = (sinceEpoch - seconds * kFileTicksPerSecond) * 100;
  return SaturatingTimestamp(seconds, subSecond + calendar.nanosecond);
}

void ToCalendar(Timestamp timestamp, CalendarTime* calendar) {
  *calendar = CalendarTime{};
  // Every timestamp lies within 1707-2292, which every platform converts.
  (void)System_Time::FileTimeToCalendar(ToFileTime(timestamp), calendar);
  int64_t nanosecond = timestamp % kNanosecondsPerSecond;
  if (nanosecond < 0) nanosecond += kNanosecondsPerSecond;
  calendar->nanosecond = static_cast<int32_t>(nanosecond);
  if (calendar->month >= 1 && calendar->month <= 12) {
    calendar->dayOfYear = kDaysBeforeMonth[calendar->month - 1] + calendar->day - 1;
    if (calendar->month > 2 && IsLeapYear(calendar->year)) ++calendar->dayOfYear;
  }
}

bool IsValidCalendarTime(const CalendarTime& c) {
  if (c.year < 1601 || c.year > 30827 || c.month < 1 || c.month > 12) return false;
  static constexpr int32_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int32_t daysInMonth = kDaysInMonth[c.month - 1] + (c.month == 2 && IsLeapYear(c.year) ? 1 : 0);
  return c.day >= 1 && c.day <= daysInMonth && c.hour >= 0 && c.hour <= 23 && c.minute >= 0 &&
         c.minute <= 59 && c.second >= 0 && c.second <= 59;
}

uint32_t TickDelta(uint32_t older, uint32_t newer) { return newer - older; }

uint64_t AdvanceExtendedTick(ExtendedTickState* state, uint32_t (*readTick)()) {
  // The read happens under the lock: a value read outside it could be older
  // than one another thread has already stored, and would count as a wrap.
  while (Lock::AtomicIncrement(&state->lock) != 1) {
    Lock::AtomicDecrement(&state->lock);
    Thread::Sleep(0);
  }
  const uint32_t tick = readTick();
  if (tick < state->lastTick) state->wrapBase += uint64_t(1) << 32;
  state->lastTick = tick;
  const uint64_t result = state->wrapBase + tick;
  Lock::AtomicDecrement(&state->lock);
  return result;
}

double CounterDrift(uint32_t tickElapsed, int64_t counterElapsed, int64_t frequency) {
  if (frequency <= 0 || counterElapsed <= 0) return 1.0;
  const double counterSeconds = static_cast<double>(counterElapsed) / static_cast<double>(frequency);
  const double tickSeconds = tickElapsed / 1000.0;
  return std::fabs(counterSeconds - tickSeconds) / counterSeconds;
}

double MeasureCounterDrift(uint32_t* tick, int64_t* counter, int64_t frequency) {
  uint32_t nowTick = 0;
  int64_t nowCounter = 0;
  do {
    System_Time::ReadTickAndCounter(&nowTick, &nowCounter);
  } while (nowTick == *tick);
  const double drift = CounterDrift(TickDelta(*tick, nowTick), nowCounter - *counter, frequency);
  *tick = nowTick;
  *counter = nowCounter;
  return drift;
}

void EnsureClock() { Lock::CallOnce(MakeClock, &g_clockOnce, 0); }

void Shutdown() {
  std::free(g_clock.exchange(nullptr, std::memory_order_acq_rel));
  g_clockOnce.entries.store(0, std::memory_order_release);
  g_clockOnce.done.store(false, std::memory_order_release);
}

Timestamp GetCurrentTime() {
  const ClockState* clock = Clock();
  if (!clock->counterTrusted) {
    const uint64_t fileTime = System_Time::ReadSystemFileTime();
    return FromFileTime(static_cast<uint32_t>(fileTime), static_cast<uint32_t>(fileTime >> 32));
  }
  // The difference is taken as unsigned: the counter never runs backwards.
  const uint64_t ticks =
      static_cast<uint64_t>(System_Time::ReadCounter()) - static_cast<uint64_t>(clock->counterAtCreation);
  const uint64_t elapsed = static_cast<uint64_t>(static_cast<double>(ticks) * clock->nanosecondsPerTick);
  return SaturatingAdd(clock->wallAtCreation, elapsed);
}

uint64_t GetTickSeconds() {
  const ClockState* clock = Clock();
  if (!clock->counterTrusted) return GetExtendedTickCount() / 1000;
  return Scale(System_Time::ReadCounter(), clock->secondsPerTick);
}

uint64_t GetTickMilliseconds() {
  const ClockState* clock = Clock();
  if (!clock->counterTrusted) return GetExtendedTickCount();
  return Scale(System_Time::ReadCounter(), clock->millisecondsPerTick);
}

uint64_t GetMicroseconds() {
  const ClockState* clock = Clock();
  if (!clock->counterTrusted) return GetExtendedTickCount() * 1000;
  return Scale(System_Time::ReadCounter(), clock->microsecondsPerTick);
}

uint64_t GetTickNanoseconds() {
  const ClockState* clock = Clock();
  if (!clock->counterTrusted) return GetExtendedTickCount() * 1000000;
  return Scale(System_Time::ReadCounter(), clock->nanosecondsPerTick);
}

}  // namespace Time
}  // namespace Tessaril

namespace {

// Registers "Tessaril::Time" and holds one use of it for the life of the
// program, so that no unrelated shutdown pass frees the clock while threads
// still read it; the use ends with the static teardown.
struct TimeRegistration {
  Tessaril::Using::ScopedUse use{"Tessaril::Time"};
  TimeRegistration() { Tessaril::Using::SetShutdownCallback("Tessaril::Time", Tessaril::Time::Shutdown); }
} g_timeRegistration;

}  // namespace
