// macOS body of the string module. The system's own text is UTF-8 here, so
// "ANSI" text is UTF-8 already: it is passed through the converters, which
// turn ill-formed bytes into U+FFFD and cut only between characters. Only
// POSIX code lives here.
#include "Tessaril/String.h"

namespace Tessaril {
namespace String {

bool ConvertANSIToUTF8(char* destination, size_t size, const char* text) {
  if (!destination || size == 0) return false;
  destination[0] = 0;
  if (!text) return true;
  // Through a stack buffer of UTF-16, a chunk at a time: no allocation.
  WideChar chunk[300];
  size_t written = 0;
  for (;;) {
    size_t units = 0;
    size_t consumed = 0;
    const int decoded = ConvertUTF8ToUTF16(chunk, 300, text, -1, &units, &consumed);
    const size_t textUnits = decoded == kConvertTerminated ? units - 1 : units;
    size_t bytes = 0;
    const int encoded = ConvertUTF16ToUTF8(destination + written, size - written, chunk,
                                           static_cast<ptrdiff_t>(textUnits), &bytes);
    written += bytes;
    if (encoded != kConvertSourceEnd) return false;  // the destination is full
    if (decoded == kConvertTerminated) return true;
    text += consumed;
  }
}

}  // namespace String
}  // namespace Tessaril
