// One checked conversion of the formatter handed to the C run-time library.
// The same on every platform: 64-bit conversions go on as "ll", which glibc,
// the Darwin library and the Windows run-time library all take ("I64" is
// Windows-only).
#include <cstdio>

#include "FormatInternal.h"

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
