// Win32 body of the string module: text in the ANSI code page. Only Win32
// code lives here.
#include <windows.h>

#include <cstring>
#include <new>

#include "Tessaril/String.h"

namespace Tessaril {
namespace String {

static_assert(sizeof(WCHAR) == sizeof(WideChar), "WCHAR must be a 16-bit unit");

bool ConvertANSIToUTF8(char* destination, size_t size, const char* text) {
  if (!destination || size == 0) return false;
  destination[0] = 0;
  if (!text) return true;
  const size_t length = std::strlen(text);
  // The code page never needs more UTF-16 units than it has bytes.
  if (length >= 0x7FFFFFFF) return false;
  const int units = static_cast<int>(length + 1);
  WCHAR local[300];
  WCHAR* wide = local;
  if (units > 300) {
    wide = new (std::nothrow) WCHAR[units];
    if (!wide) return false;
  }
  bool converted = false;
  if (MultiByteToWideChar(CP_ACP, 0, text, units, wide, units) > 0)
    converted = ConvertUTF16ToUTF8(destination, size, reinterpret_cast<const WideChar*>(wide),
                                   -1) == kConvertTerminated;
  if (wide != local) delete[] wide;
  return converted;
}

}  // namespace String
}  // namespace Tessaril
