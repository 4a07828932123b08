// Win32 body of the formatter: one conversion handed to the C run-time
// library. Only Win32 code lives here.
//
// 64-bit conversions go on as "ll": winelib's run-time library is glibc,
// which knows no "I64", and the Windows run-time library takes "ll" as well.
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
