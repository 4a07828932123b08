// macOS bodies of the ANSI code-page conversions. The Mac has no ANSI code
// page: such text only comes from files that Windows programs wrote, so it
// is read as Windows-1252, whose bytes 0xA0-0xFF are Latin-1 and whose bytes
// 0x80-0x9F are the table below (the five unassigned ones map to the C1
// controls of the same value, as Windows maps them).
#include "Engine/ControllerServices.h"
#include "Engine/StringHelpers.h"

namespace {

const uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

uint16_t UnitOfByte(uint8_t byte) { return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte; }

// The byte of a character, '?' when Windows-1252 lacks it.
char ByteOfUnit(Tessaril::String::WideChar unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (uint8_t i = 0; i < 32; ++i)
    if (kHighControls[i] == unit) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

ByteString AnsiToUtf8(const ByteString& text) {
  WideString wide;
  wide.reserve(text.size());
  for (const char c : text) {
    if (c == 0) break;
    wide += static_cast<Tessaril::String::WideChar>(UnitOfByte(static_cast<uint8_t>(c)));
  }
  return Utf8FromWide(wide);
}

ByteString Utf8ToAnsi(const ByteString& text) {
  const WideString wide = WideFromUtf8(text);
  ByteString out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const Tessaril::String::WideChar unit = wide[i];
    // A surrogate pair is one character beyond the code page.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
      ++i;
    out += ByteOfUnit(unit);
  }
  return out;
}
