// Engine texts that depend on the system: one body per platform
// (PlatformText_Win32.cpp: the ANSI code page, the system's local time;
// PlatformText_Posix.cpp: the system's text is UTF-8 there, the C library's
// local time).
#pragma once

#include "Engine/InstallerStatus.h"

/// The UTF-8 text in the system's code page, cut to at most `limit` - 1 bytes
/// (characters the code page lacks become its default character).
ByteString ToSystemCodePage(const ByteString& text, size_t limit);

/// The current local time as "Wed Jan 02 02:03:55 1980"; the UTC time in that
/// form when the system cannot tell the local one.
ByteString LocalTimeText();
/// The asctime form of a broken-down time (weekday 0 = Sunday, month 1-12),
/// the day of the month with two digits.
ByteString FormatTimeText(int weekday, int month, int day, int hour, int minute, int second, int year);
