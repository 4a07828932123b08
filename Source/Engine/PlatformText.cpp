// The platform-neutral part of the system texts.
#include "PlatformText.h"

ByteString FormatTimeText(int weekday, int month, int day, int hour, int minute, int second, int year) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* dayName = weekday >= 0 && weekday < 7 ? kDays[weekday] : "???";
  const char* monthName = month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
  return FormatString("%s %s %02d %02d:%02d:%02d %d", dayName, monthName, day, hour, minute, second, year);
}
