// POSIX bodies of the system texts: the system's text is UTF-8, so a text
// is only cut, between characters; the local time is the C library's.
#include "PlatformText.h"

#include <ctime>

#include "Tessaril/Time.h"

ByteString ToSystemCodePage(const ByteString& text, size_t limit) {
  if (limit == 0) return ByteString();
  const ByteString whole(text.c_str());  // up to the first NUL
  if (whole.size() < limit) return whole;
  size_t end = limit - 1;
  while (end > 0 && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
  return whole.substr(0, end);
}

ByteString LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (localtime_r(&now, &local))
    return FormatTimeText(local.tm_wday, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          local.tm_year + 1900);
  Tessaril::Time::CalendarTime utc;
  Tessaril::Time::ToCalendar(Tessaril::Time::GetCurrentTime(), &utc);
  return FormatTimeText(utc.weekday, utc.month, utc.day, utc.hour, utc.minute, utc.second, utc.year);
}
