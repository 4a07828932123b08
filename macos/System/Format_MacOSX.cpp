// macOS body of the formatter: one conversion handed to the C run-time
// library. Only POSIX code lives here.
//
// The shared code writes 64-bit conversions Windows-style ("%I64d"); the
// POSIX library knows only "ll", so "I64" is rewritten to it.
#include <cstdio>

#include "System/Format/FormatInternal.h"

namespace Tessaril {
namespace String {
namespace FormatInternal {

int FormatRuntimeConversion(char* out, size_t count, const char* conversion, ArgumentType type,
                            const ArgumentValue& value) {
  char rewritten[kConversionTextSize];
  switch (type) {
    case kInt32: return std::snprintf(out, count, conversion, value.i32);
    case kPointer: return std::snprintf(out, count, conversion, value.pointer);
    case kInt64:
      return std::snprintf(out, count, SpellInt64(conversion, rewritten, "ll"), value.i64);
    case kDouble: return std::snprintf(out, count, conversion, value.real);
    default: return -1;
  }
}

}  // namespace FormatInternal
}  // namespace String
}  // namespace Tessaril
