// Time and clocks: conversions checked against a civil-date routine of this
// file (days from civil, in the manner of the proleptic Gregorian algorithms
// that count eras of 400 years from 0000-03-01), saturation at both ends of
// the span, the tick helpers, and the clocks across threads.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <random>

#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Time.h"
#include "Tessaril/Using.h"

using namespace Tessaril::Time;

namespace {

// ---- An independent civil calendar -------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // January and February are counted as months 10 and 11 of the year before, so a leap day is the
  // last day of its shifted year and never moves a later month.
  year -= month <= 2;
  // C++ division truncates toward zero, so negative years are moved down by 399 first: year -1
  // gives -400 / 400 = era -1, which keeps yearOfEra within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Months are numbered from March = 0, and (153 * m + 2) / 5 gives the days before month m, since
  // each five-month run from March has 153 days. January is m = 10: 1532 / 5 = 306, the length of
  // March to December.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  // No term for the 400-year rule is needed: yearOfEra stops at 399, and the leap day that rule
  // restores is the very last day of the era.
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 is the day number of 1970-01-01 counted from 0000-03-01: 4
  // eras (584388) plus day 135080 of the fifth.
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  int64_t year, month, day;
};

// Inverse of DaysFromCivil. The random tests use it to turn any day number into a date that is
// valid by construction.
Civil CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // The leap days are taken out before dividing by 365. On the last day of an era, 146096 - 100 +
  // 4 - 1 = 145999 gives year 399; without the last term the quotient would be 400, one past the
  // era.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Reverses the month formula of DaysFromCivil: day 306 gives 1532 / 153 = 10, which is January.
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  // The year began in March, so January and February belong to the next civil year.
  return {yearOfEra + era * 400 + (month <= 2), month, day};
}

int64_t WeekdayFromDays(int64_t days) {  // 1970-01-01 was a Thursday
  // Sunday is 0. The remainder of a negative number is negative in C++, so it is lifted by 7: day
  // -5 gives -1, then 6, a Saturday.
  const int64_t weekday = (days + 4) % 7;
  return weekday < 0 ? weekday + 7 : weekday;
}

// The two epochs: file times count 100 ns units from 1601, timestamps count nanoseconds from 2000.
// They lie 145731 days apart, which is the 125911584000000000 units found in the file-time cases
// below.
const int64_t kDays1601 = DaysFromCivil(1601, 1, 1);
const int64_t kDays2000 = DaysFromCivil(2000, 1, 1);

// A minute is 600000000 units of 100 ns. The nanosecond field is left out, so this is exact only
// for times on a whole second.
int64_t ExpectedFileTime(const CalendarTime& c) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day) - kDays1601;
  return ((days * 24 + c.hour) * 60 + c.minute) * 600000000LL + int64_t(c.second) * 10000000;
}

// Exact arithmetic for the expected timestamp, then the saturation.
Timestamp ExpectedTimestamp(const CalendarTime& c) {
  // 128 bits are needed because the accepted years reach 30827, about 9.1e20 ns after 2000, while
  // an int64_t ends near 9.2e18.
  const __int128 days = DaysFromCivil(c.year, c.month, c.day) - kDays2000;
  const __int128 seconds = ((days * 24 + c.hour) * 60 + c.minute) * 60 + c.second;
  const __int128 total = seconds * 1000000000 + c.nanosecond;
  if (total < INT64_MIN) return kTimestampMin;
  if (total > INT64_MAX) return kTimestampMax;
  return static_cast<Timestamp>(total);
}

// Performs no checks, so the tests can also build impossible dates with it.
CalendarTime Make(int32_t year, int32_t month, int32_t day, int32_t hour = 0, int32_t minute = 0,
                  int32_t second = 0, int32_t nanosecond = 0) {
  // Clears weekday and dayOfYear too. Some expected values below rely on that, such as dayOfYear 0
  // for January 1.
  CalendarTime c = {};
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  c.nanosecond = nanosecond;
  return c;
}

// The low half goes first, then the high half.
Timestamp FromFileTime64(uint64_t fileTime) {
  return FromFileTime(static_cast<uint32_t>(fileTime), static_cast<uint32_t>(fileTime >> 32));
}

// Distance between the first of this month and the first of the next, where December steps on to
// January of the following year.
int32_t DaysInMonth(int64_t year, int64_t month) {
  return static_cast<int32_t>(DaysFromCivil(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) -
                              DaysFromCivil(year, month, 1));
}

// ---- File times ---------------------------------------------------------

TEST(TimeTest, FileTimesConvertAndSaturateAtTheEdgesOfTheSpan) {
  struct Case {
    uint64_t fileTime;
    Timestamp timestamp;
  };
  // INT64_MIN ns is 92233720368547758.08 units before 2000, so the last file time that fits is
  // 125911584000000000 - 92233720368547758 = 33677863631452242. One unit less saturates, and the
  // upper end mirrors this.
  const Case cases[] = {
      {125911584000000000ull, 0},
      {125911584000000001ull, 100},
      {125911583999999999ull, -100},
      {0, kTimestampMin},
      {33677863631452241ull, kTimestampMin},
      {33677863631452242ull, -9223372036854775800LL},
      {218145304368547758ull, 9223372036854775800LL},
      {218145304368547759ull, kTimestampMax},
      {UINT64_MAX, kTimestampMax},
  };
  for (const Case& c : cases) EXPECT_EQ(FromFileTime64(c.fileTime), c.timestamp) << c.fileTime;
}

TEST(TimeTest, ToFileTimeRoundsTowardNegativeInfinity) {
  EXPECT_EQ(ToFileTime(0), 125911584000000000LL);
  // Plain integer division would turn -1 / 100 into 0 and place the last nanosecond of 1999 in
  // 2000.
  EXPECT_EQ(ToFileTime(-1), 125911583999999999LL);
  EXPECT_EQ(ToFileTime(-100), 125911583999999999LL);
  EXPECT_EQ(ToFileTime(-101), 125911583999999998LL);
  EXPECT_EQ(ToFileTime(99), 125911584000000000LL);
  // Rounding down lands one unit below the first file time that fits, so converting this value
  // back works only because FromFileTime saturates to kTimestampMin.
  EXPECT_EQ(ToFileTime(kTimestampMin), 33677863631452241LL);
  EXPECT_EQ(ToFileTime(kTimestampMax), 218145304368547758LL);
  // Back and forth is exact on multiples of 100 ns.
  for (Timestamp t : {Timestamp(-9223372036854775800LL), Timestamp(-100), Timestamp(0),
                      Timestamp(123456789000LL), Timestamp(9223372036854775800LL)})
    EXPECT_EQ(FromFileTime64(static_cast<uint64_t>(ToFileTime(t))), t);
}

// ---- Calendar times -----------------------------------------------------

TEST(TimeTest, CalendarFieldsOfKnownDates) {
  struct Case {
    Timestamp timestamp;
    CalendarTime expected;
  };
  CalendarTime minusOne = Make(1999, 12, 31, 23, 59, 59, 999999999);
  minusOne.weekday = 5;
  // dayOfYear counts from 0, so December 31 is 364 in a common year.
  minusOne.dayOfYear = 364;
  CalendarTime zero = Make(2000, 1, 1);
  zero.weekday = 6;
  // The span reaches 2^63 ns back from 2000, which is 106751 days and 23:47:16.854775808. Taking
  // that time of day from midnight leaves 00:12:43.145224192.
  CalendarTime spanStart = Make(1707, 9, 22, 0, 12, 43, 145224192);
  spanStart.weekday = static_cast<int32_t>(WeekdayFromDays(DaysFromCivil(1707, 9, 22)));
  // 243 days from January to August, plus 21 in September.
  spanStart.dayOfYear = 264;
  CalendarTime spanEnd = Make(2292, 4, 10, 23, 47, 16, 854775807);
  spanEnd.weekday = static_cast<int32_t>(WeekdayFromDays(DaysFromCivil(2292, 4, 10)));
  spanEnd.dayOfYear = 100;  // a leap year: 31 + 29 + 31 + 9
  const Case cases[] = {{-1, minusOne}, {0, zero}, {kTimestampMin, spanStart}, {kTimestampMax, spanEnd}};
  for (const Case& c : cases) {
    CalendarTime got;
    // Nothing is set in got beforehand, so ToCalendar has to write each of the nine fields
    // compared below.
    ToCalendar(c.timestamp, &got);
    const CalendarTime& e = c.expected;
    EXPECT_EQ(got.year, e.year) << c.timestamp;
    EXPECT_EQ(got.month, e.month) << c.timestamp;
    EXPECT_EQ(got.day, e.day) << c.timestamp;
    EXPECT_EQ(got.hour, e.hour) << c.timestamp;
    EXPECT_EQ(got.minute, e.minute) << c.timestamp;
    EXPECT_EQ(got.second, e.second) << c.timestamp;
    EXPECT_EQ(got.nanosecond, e.nanosecond) << c.timestamp;
    EXPECT_EQ(got.weekday, e.weekday) << c.timestamp;
    EXPECT_EQ(got.dayOfYear, e.dayOfYear) << c.timestamp;
  }
}

TEST(TimeTest, DayOfYearCountsTheLeapDayOnlyInLeapYears) {
  struct Case {
    int32_t year, month, day, dayOfYear;
  };
  // 2100 and 1900 are divisible by 100 but not by 400 and have no leap day, while 2000 has one.
  // March 1 is therefore 31 + 29 = 60 in 2000 and 59 in 2100.
  const Case cases[] = {{2000, 3, 1, 60}, {2100, 3, 1, 59}, {2008, 7, 1, 182},
                        {2000, 12, 31, 365}, {1900, 12, 31, 364}, {2004, 2, 29, 59}};
  for (const Case& c : cases) {
    CalendarTime got;
    // The timestamp comes from FromCalendar, so the dates must lie inside the span; a saturated
    // one would read back as another day.
    ToCalendar(FromCalendar(Make(c.year, c.month, c.day)), &got);
    EXPECT_EQ(got.dayOfYear, c.dayOfYear) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(TimeTest, CalendarTimesSaturateOutsideTheSpanAndStayExactInsideIt) {
  struct Case {
    CalendarTime calendar;
    Timestamp expected;
  };
  // The cases with 999999999 ns show that the fraction neither wraps a result saturated at the top
  // nor lifts one saturated at the bottom. 1601-01-01 is a valid date that merely lies before the
  // span.
  const Case cases[] = {
      {Make(2300, 1, 1), kTimestampMax},
      {Make(2300, 6, 1, 0, 0, 0, 999999999), kTimestampMax},
      {Make(1650, 1, 1), kTimestampMin},
      {Make(1650, 1, 1, 0, 0, 0, 999999999), kTimestampMin},
      {Make(1601, 1, 1), kTimestampMin},
      {Make(30827, 12, 31, 23, 59, 59, 999999999), kTimestampMax},
      // The last whole second at each end is still exact.
      {Make(1707, 9, 22, 0, 12, 43, 145224192), kTimestampMin},
      {Make(1707, 9, 22, 0, 12, 43, 145224193), kTimestampMin + 1},
      {Make(1707, 9, 22, 0, 12, 43, 145224191), kTimestampMin},
      {Make(1707, 9, 22, 0, 12, 42, 999999999), kTimestampMin},
      {Make(2292, 4, 10, 23, 47, 16, 854775807), kTimestampMax},
      {Make(2292, 4, 10, 23, 47, 16, 854775806), kTimestampMax - 1},
      {Make(2292, 4, 10, 23, 47, 17), kTimestampMax},
      {Make(2000, 1, 1), 0},
      {Make(1999, 12, 31, 23, 59, 59, 999999999), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromCalendar(c.calendar), c.expected)
        << c.calendar.year << "-" << c.calendar.month << "-" << c.calendar.day << " "
        << c.calendar.hour << ":" << c.calendar.minute << ":" << c.calendar.second << "."
        << c.calendar.nanosecond;
  }
}

TEST(TimeTest, WeekdayAndDayOfYearFieldsAreIgnoredOnInput) {
  CalendarTime c = Make(2008, 7, 1, 12, 30, 15, 5);
  const Timestamp plain = FromCalendar(c);
  // Both values contradict the date: 2008-07-01 was a Tuesday, which is 2, and no day of the year
  // is negative.
  c.weekday = 3;
  c.dayOfYear = -77;
  EXPECT_EQ(FromCalendar(c), plain);
}

TEST(TimeTest, InvalidCalendarTimesGiveTheStartOfTheSpan) {
  // The years 1600 and 30828 are the first ones outside the accepted range on either side. 67536
  // is 65536 + 2000, so a year cut to 16 bits would pass as 2000. The result equals that of a
  // valid date before the span, so callers cannot tell the two apart.
  const CalendarTime cases[] = {Make(2001, 2, 29), Make(2000, 4, 31),     Make(2000, 13, 1),
                                Make(2000, 0, 1),  Make(2000, 1, 0),      Make(1600, 12, 31),
                                Make(30828, 1, 1), Make(2000, 1, 1, 24),  Make(2000, 1, 1, 0, 60),
                                Make(2000, 1, 1, 0, 0, 60), Make(-2000, 1, 1), Make(67536, 1, 1)};
  for (const CalendarTime& c : cases)
    EXPECT_EQ(FromCalendar(c), kTimestampMin) << c.year << "-" << c.month << "-" << c.day;
}

// Every year the file-time conversion accepts, against the civil routine:
// both directions, with the weekday.
TEST(TimeTest, FileTimeCalendarRoundTripsFrom1601To30827) {
  std::mt19937 random(20080701);
  // ASSERT inside the lambda returns from the lambda only, hence the HasFatalFailure checks that
  // end the loops after the first bad date.
  auto check = [](const CalendarTime& c) {
    // A value that no date checked here produces, so a conversion that reports success without
    // writing its result is noticed.
    int64_t fileTime = -1;
    ASSERT_TRUE(System_Time::CalendarToFileTime(c, &fileTime)) << c.year << "-" << c.month << "-" << c.day;
    ASSERT_EQ(fileTime, ExpectedFileTime(c)) << c.year << "-" << c.month << "-" << c.day;
    CalendarTime back = {};
    ASSERT_TRUE(System_Time::FileTimeToCalendar(fileTime, &back));
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.hour, c.hour);
    EXPECT_EQ(back.minute, c.minute);
    EXPECT_EQ(back.second, c.second);
    EXPECT_EQ(back.weekday, WeekdayFromDays(DaysFromCivil(c.year, c.month, c.day)));
  };
  // The four dates of each year surround the places where a leap-day error shows: both ends of the
  // year, the last day of February and the day after it.
  for (int32_t year = 1601; year <= 30827; ++year) {
    check(Make(year, 1, 1));
    check(Make(year, 12, 31, 23, 59, 59));
    check(Make(year, 2, DaysInMonth(year, 2)));
    check(Make(year, 3, 1));
    if (HasFatalFailure()) return;
  }
  // Random instants, read back from the civil routine's days.
  const int64_t lastDay = DaysFromCivil(30827, 12, 31) - kDays1601;
  for (int i = 0; i < 20000; ++i) {
    // Both bounds are included, so the first and the last accepted day can be drawn.
    const int64_t day = std::uniform_int_distribution<int64_t>(0, lastDay)(random);
    const int32_t secondOfDay = std::uniform_int_distribution<int32_t>(0, 86399)(random);
    const Civil civil = CivilFromDays(day + kDays1601);
    check(Make(static_cast<int32_t>(civil.year), static_cast<int32_t>(civil.month),
               static_cast<int32_t>(civil.day), secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60));
    if (HasFatalFailure()) return;
  }
}

TEST(TimeTest, CalendarTimestampRoundTripsAgainstTheCivilRoutine) {
  std::mt19937 random(1601);
  for (int i = 0; i < 20000; ++i) {
    // Only about 585 of these 29227 years fit a timestamp, so roughly 400 of the 20000 dates get
    // past the saturation check to the reading back.
    const int32_t year = std::uniform_int_distribution<int32_t>(1601, 30827)(random);
    const int32_t month = std::uniform_int_distribution<int32_t>(1, 12)(random);
    // C++ leaves the evaluation order of the arguments open, so the same seed can yield other
    // dates with another compiler.
    const CalendarTime c =
        Make(year, month, std::uniform_int_distribution<int32_t>(1, DaysInMonth(year, month))(random),
             std::uniform_int_distribution<int32_t>(0, 23)(random),
             std::uniform_int_distribution<int32_t>(0, 59)(random),
             std::uniform_int_distribution<int32_t>(0, 59)(random),
             std::uniform_int_distribution<int32_t>(0, 999999999)(random));
    const Timestamp t = FromCalendar(c);
    ASSERT_EQ(t, ExpectedTimestamp(c)) << year << "-" << month << "-" << c.day;
    // A saturated timestamp no longer holds its date, so there is nothing to read back.
    if (t == kTimestampMin || t == kTimestampMax) continue;
    CalendarTime back;
    ToCalendar(t, &back);
    ASSERT_EQ(back.year, c.year);
    ASSERT_EQ(back.month, c.month);
    ASSERT_EQ(back.day, c.day);
    ASSERT_EQ(back.hour, c.hour);
    ASSERT_EQ(back.minute, c.minute);
    ASSERT_EQ(back.second, c.second);
    ASSERT_EQ(back.nanosecond, c.nanosecond);
    ASSERT_EQ(back.weekday, WeekdayFromDays(DaysFromCivil(c.year, c.month, c.day)));
    ASSERT_EQ(back.dayOfYear, DaysFromCivil(c.year, c.month, c.day) - DaysFromCivil(c.year, 1, 1));
  }
}

// ---- Tick helpers -------------------------------------------------------

TEST(TimeTest, TickDeltaIsModulo2To32) {
  // The earlier reading comes first. 4294967280 is 16 before the wrap, and 16 more after it make
  // 32.
  EXPECT_EQ(TickDelta(4294967280u, 16u), 32u);
  EXPECT_EQ(TickDelta(5u, 5u), 0u);
  EXPECT_EQ(TickDelta(100u, 250u), 150u);
}

// Position in the canned readings. The tick source is a plain function and cannot carry state, so
// it reads through this pointer, which a test must set first. No bound is checked: the array needs
// one element for each reading taken.
const uint32_t* g_ticks = nullptr;
uint32_t NextCannedTick() { return *g_ticks++; }

TEST(TimeTest, ExtendedTickCountCarriesEachWrap) {
  // A reading below the one before it means a wrap and adds 2^32; an equal one, like the second 0,
  // does not. The two wraps put the final 3 at 2 * 4294967296 + 3 = 8589934595.
  const uint32_t ticks[] = {4294967294u, 4294967295u, 0u, 0u, 17u, 4294967295u, 3u};
  const uint64_t expected[] = {4294967294ull, 4294967295ull, 4294967296ull, 4294967296ull,
                               4294967313ull, 8589934591ull, 8589934595ull};
  ExtendedTickState state = {};
  g_ticks = ticks;
  // Each call has to take exactly one reading, or the later values would no longer line up.
  for (uint64_t e : expected) EXPECT_EQ(AdvanceExtendedTick(&state, NextCannedTick), e);
  EXPECT_EQ(state.lock, 0);
}

TEST(TimeTest, CounterDriftComparesCounterTimeWithTickTime) {
  EXPECT_DOUBLE_EQ(CounterDrift(1000, 10000000, 10000000), 0.0);
  // The difference is taken relative to the counter's time: 1100 ms of ticks against 1000 ms of
  // counter is 100 / 1000.
  EXPECT_NEAR(CounterDrift(1100, 10000000, 10000000), 0.1, 1e-12);
  EXPECT_NEAR(CounterDrift(15, 3000000, 100000000), 0.5, 1e-12);  // 30 ms of counter, 15 ms of ticks
  // No counter time gives no agreement rather than a division by zero.
  EXPECT_EQ(CounterDrift(16, 0, 10000000), 1.0);
  EXPECT_EQ(CounterDrift(16, 1000, 0), 1.0);
}

// ---- Clocks -------------------------------------------------------------

TEST(TimeTest, ClockIsMonotonicWithinAndAcrossThreads) {
  // A reading taken after another thread published one is never smaller.
  std::atomic<uint64_t> latest{GetTickNanoseconds()};
  // The threads only count failures; the expectation is checked once after they have finished.
  std::atomic<int> backwards{0};
  TestSupport::RunOnThreads(8, [&](int) {
    uint64_t previousMs = GetTickMilliseconds();
    for (int i = 0; i < 20000; ++i) {
      // Must be loaded before the clock is read. In the other order another thread could publish a
      // later, correct time in between, and now would look as if it had gone backwards.
      const uint64_t seen = latest.load();
      const uint64_t now = GetTickNanoseconds();
      const uint64_t ms = GetTickMilliseconds();
      if (now < seen || ms < previousMs) backwards.fetch_add(1);
      previousMs = ms;
      uint64_t expected = seen;
      // Raises latest to now unless it is already as high. A failed exchange reloads expected, so
      // the loop ends as soon as another thread has published a time no smaller, and latest never
      // falls.
      while (expected < now && !latest.compare_exchange_weak(expected, now)) {
      }
    }
  });
  EXPECT_EQ(backwards.load(), 0);
}

TEST(TimeTest, TickUnitsAgree) {
  for (int i = 0; i < 1000; ++i) {
    // The two nanosecond readings enclose the coarser ones, so each of those must lie between them
    // after scaling, however long the thread was paused.
    const uint64_t ns1 = GetTickNanoseconds();
    const uint64_t us = GetMicroseconds();
    const uint64_t ms = GetTickMilliseconds();
    const uint64_t s = GetTickSeconds();
    const uint64_t ns2 = GetTickNanoseconds();
    // Each reading is truncated on its own, so one unit of slack.
    ASSERT_LE(ns1 / 1000, us + 1);
    ASSERT_LE(us, ns2 / 1000 + 1);
    ASSERT_LE(ns1 / 1000000, ms + 1);
    ASSERT_LE(ms, ns2 / 1000000 + 1);
    ASSERT_LE(ns1 / 1000000000, s + 1);
    ASSERT_LE(s, ns2 / 1000000000 + 1);
  }
  const uint64_t e1 = GetExtendedTickCount();
  const uint64_t e2 = GetExtendedTickCount();
  EXPECT_LE(e1, e2);
}

TEST(TimeTest, WallClockFollowsTheSystemClock) {
  // 946684800 is the number of seconds from 1970 to 2000 (10957 days), which moves the system time
  // to the timestamp epoch.
  const int64_t system = (static_cast<int64_t>(std::time(nullptr)) - 946684800) * 1000000000;
  const Timestamp now = GetCurrentTime();
  // std::time drops the fraction of a second, so the two differ by up to a second even when they
  // agree.
  EXPECT_LT(now > system ? now - system : system - now, 5 * 1000000000LL);
  CalendarTime calendar;
  ToCalendar(now, &calendar);
  EXPECT_GE(calendar.year, 2024);
  EXPECT_LE(GetCurrentTime() - now, 5 * 1000000000LL);
  EXPECT_GE(GetCurrentTime(), now);
}

TEST(TimeTest, ServiceIsRegisteredWithItsShutdownAndHeld) {
  int16_t index = -1;
  ASSERT_TRUE(Tessaril::Using::LookupName("Tessaril::Time", &index));
  const Tessaril::Using::Entry* entry = Tessaril::Using::EntryAt(index);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->shutdown, &Shutdown);
  // A use count above zero keeps the registry from running the shutdown.
  EXPECT_GE(entry->useCount, 1);
}

TEST(TimeTest, ReadingsAfterAShutdownBuildOneNewClockAcrossRacingThreads) {
  const uint64_t before = GetTickMilliseconds();
  const Timestamp wallBefore = GetCurrentTime();
  // The first readings in the threads below find the clock shut down and race to build it again.
  Shutdown();
  std::atomic<int> bad{0};
  TestSupport::RunOnThreads(8, [&](int) {
    // Ticks may not fall below the value read before the shutdown, whereas the wall clock is
    // allowed one second of difference.
    for (int i = 0; i < 100; ++i)
      if (GetTickMilliseconds() < before || GetCurrentTime() < wallBefore - 1000000000LL) bad.fetch_add(1);
  });
  EXPECT_EQ(bad.load(), 0);
  // A separate state, filled here to compare its findings with those of the shared clock.
  ClockState state;
  ASSERT_EQ(InitClock(&state), &state);
  int64_t frequency = 0;
  EXPECT_EQ(IsCounterReliable(&frequency), state.counterTrusted);
  if (state.counterTrusted) {
    EXPECT_EQ(frequency, state.counterFrequency);
    EXPECT_GT(state.counterFrequency, 0);
    // For a 10 MHz counter this is 100 ns per tick, and 0.0001 ms per tick. Both tolerances below
    // are one millionth of the expected value; the second looks smaller because milliseconds
    // already carry a factor of 1e-6.
    const double expected = 1e9 / static_cast<double>(state.counterFrequency);
    EXPECT_NEAR(state.nanosecondsPerTick, expected, expected * 1e-6);
    EXPECT_NEAR(state.millisecondsPerTick, expected * 1e-6, expected * 1e-12);
  }
}

}  // namespace
