// What the formatting engine and its per-platform bodies share; not part of
// the module's interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessaril {
namespace String {
namespace FormatInternal {

/// How a conversion's argument is fetched from the argument list.
enum ArgumentType : uint8_t {
  kUnused = 0,      // no conversion names this index
  kInt32 = 1,       // int: integers without a size, characters
  kPointer = 2,     // a pointer: strings and %p
  kInt64 = 3,       // long long: "ll" and "I64"
  kDouble = 4,      // double
  kNoArgument = 5,  // "%%"
};

/// One fetched argument.
union ArgumentValue {
  int i32;
  const void* pointer;
  long long i64;
  double real;
};

/// Room for one conversion's text: shorter than 64 characters, plus a
/// rewritten 64-bit modifier ("ll" spelled "I64" is one longer) and the
/// terminator.
constexpr size_t kConversionTextSize = 72;

/// Copies a conversion text into `rewritten` (kConversionTextSize bytes) with
/// its 64-bit modifier ("ll" or "I64") spelled as `form`; returns it.
const char* SpellInt64(const char* conversion, char* rewritten, const char* form);

/// Formats one conversion (its text alone, "%" first, no
/// positional part) with its value into out, writing at most count bytes
/// terminator included; returns what snprintf returns.
int FormatRuntimeConversion(char* out, size_t count, const char* conversion, ArgumentType type,
                            const ArgumentValue& value);

}  // namespace FormatInternal
}  // namespace String
}  // namespace Tessaril
