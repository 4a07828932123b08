// The formatting engine: platform-neutral code only.
//
// Three passes over the format, all state on the stack:
//  1. scan: parse every conversion into a table (start, length, argument
//     index, type) and the type of every argument index; anything the engine
//     cannot check ends the call with "";
//  2. fetch: take the arguments from the list in index order, each by its
//     type (pointers as pointers, 64-bit values as 64 bits);
//  3. output: copy the literal text and hand each conversion alone, with its
//     positional part removed, to the platform body (or write %%, %S and %C
//     here), never beyond size - 1 bytes.
#include "Tessaril/Format.h"

#include <cstring>

#include "FormatInternal.h"
#include "Tessaril/String.h"

namespace Tessaril {
namespace String {

using namespace FormatInternal;

namespace {

constexpr int kMaxConversions = kFormatMaxConversions;
constexpr uint8_t kNoArgumentIndex = kMaxConversions;  // the argument index of "%%"
constexpr size_t kMaxConversionLength = 63;             // "%" to its letter, both included

struct Conversion {
  const char* start;  // its "%" in the format
  uint8_t length;     // characters from the "%" to the letter, both included
  uint8_t argument;   // argument index; kNoArgumentIndex for "%%"
  uint8_t type;       // an ArgumentType
  char letter;        // the conversion letter
};

struct FormatState {
  Conversion conversions[kMaxConversions];
  uint8_t types[kMaxConversions + 1];  // by argument index; the last one is "%%"'s
  ArgumentValue values[kMaxConversions];
  int conversionCount;
  int argumentCount;  // highest argument index used + 1
};

inline bool IsOneOf(char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// Pass 1. False for anything the engine refuses.
bool Scan(const char* format, FormatState* state) {
  int current = 0;  // the index a conversion without "$" takes
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (state->conversionCount == kMaxConversions) return false;

    uint8_t type = kInt32;
    int accumulator = 0;
    int index = current;
    bool positional = false;
    bool sized = false;  // "ll" or "I64" seen
    const char* q = p + 1;
    for (;; ++q) {
      const char c = *q;
      if (c >= '0' && c <= '9') {
        if (accumulator < 100000) accumulator = accumulator * 10 + (c - '0');
      } else if (c == '$') {
        // One "$" per conversion, naming an index the tables hold: the
        // conversion is handed on with its first "$" part removed, and a
        // second one would reach the run-time library's own positional rules.
        if (positional || accumulator <= 0 || accumulator > kMaxConversions) return false;
        index = accumulator - 1;
        positional = true;
      } else if (c == ' ' || c == '#' || c == '+' || c == '-' || c == '.') {
        accumulator = 0;
      } else if (c == 'l') {
        if (sized || q[1] != 'l') return false;
        sized = true;
        type = kInt64;
        ++q;
      } else if (c == 'I') {
        if (sized || q[1] != '6' || q[2] != '4') return false;
        sized = true;
        type = kInt64;
        q += 2;
      } else if (IsOneOf(c, "CDOUXcdioux")) {
        if (sized && (c == 'c' || c == 'C')) return false;
        break;
      } else if (IsOneOf(c, "EFGefg")) {
        if (sized) return false;
        type = kDouble;
        break;
      } else if (IsOneOf(c, "PSps")) {
        if (sized) return false;
        type = kPointer;
        break;
      } else if (c == '%') {
        if (sized) return false;
        type = kNoArgument;
        break;
      } else {
        return false;  // "*", "n", "h", "L", a single "l", the end of the format, ...
      }
    }
    const size_t length = static_cast<size_t>(q - p) + 1;
    if (length > kMaxConversionLength) return false;

    Conversion& conversion = state->conversions[state->conversionCount++];
    conversion.start = p;
    conversion.length = static_cast<uint8_t>(length);
    conversion.type = type;
    conversion.letter = *q;
    if (type == kNoArgument) {
      conversion.argument = kNoArgumentIndex;
    } else {
      if (index >= kMaxConversions) return false;  // after "%64$d", a plain "%d"
      if (state->types[index] != kUnused && state->types[index] != type) return false;
      state->types[index] = type;
      conversion.argument = static_cast<uint8_t>(index);
      current = index + 1;
      if (current > state->argumentCount) state->argumentCount = current;
    }
    p = q;
  }
  return true;
}

// Pass 2. Every index below the count must be named by some conversion, so
// that each one names exactly one argument of the list.
bool Fetch(FormatState* state, va_list arguments) {
  for (int i = 0; i < state->argumentCount; ++i)
    if (state->types[i] == kUnused) return false;
  for (int i = 0; i < state->argumentCount; ++i) {
    ArgumentValue& value = state->values[i];
    switch (state->types[i]) {
      case kInt32: value.i32 = va_arg(arguments, int); break;
      case kPointer: value.pointer = va_arg(arguments, const void*); break;
      case kInt64: value.i64 = va_arg(arguments, long long); break;
      case kDouble: value.real = va_arg(arguments, double); break;
      default: return false;
    }
  }
  return true;
}

// The flags, width and precision of a conversion text ("%-12.4S").
struct Layout {
  bool left = false;
  size_t width = 0;
  bool hasPrecision = false;
  size_t precision = 0;
};

Layout ParseLayout(const char* spec) {
  Layout layout;
  const char* p = spec + 1;
  for (; IsOneOf(*p, "-+ #0"); ++p)
    if (*p == '-') layout.left = true;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (layout.width < 100000) layout.width = layout.width * 10 + (*p - '0');
  if (*p == '.') {
    layout.hasPrecision = true;
    for (++p; *p >= '0' && *p <= '9'; ++p)
      if (layout.precision < 100000) layout.precision = layout.precision * 10 + (*p - '0');
  }
  return layout;
}

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// %S and %C encode like WideToUTF8, so that a name reads the same in a
// message as in a stored text: a surrogate without its partner becomes its
// own 3-byte sequence. Only a pair cut by the precision is left out whole.
// `text[units]` is always readable: the terminator or the unit after the cut.

// UTF-8 bytes of the first `units` units (stopping at a terminator).
size_t EncodedLength(const WideChar* text, size_t units) {
  size_t bytes = 0;
  for (size_t i = 0; i < units && text[i]; ++i) {
    const uint32_t u = text[i];
    if (IsHighSurrogate(u) && IsLowSurrogate(text[i + 1])) {
      if (i + 1 >= units) break;
      bytes += 4;
      ++i;
      continue;
    }
    bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
  }
  return bytes;
}

// %S and %C: a UTF-16 text or unit written as UTF-8 into out (room bytes and
// a terminator). Width counts output bytes, precision UTF-16 units.
size_t WriteWide(char* out, size_t room, const char* spec, char letter,
                 const ArgumentValue& value) {
  static const WideChar kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  const Layout layout = ParseLayout(spec);
  WideChar unit[2] = {0, 0};
  const WideChar* text;
  size_t units;
  if (letter == 'C') {
    unit[0] = static_cast<WideChar>(value.i32);
    text = unit;
    units = unit[0] ? 1 : 0;
  } else {
    text = value.pointer ? static_cast<const WideChar*>(value.pointer) : kNull;
    units = 0;
    while ((!layout.hasPrecision || units < layout.precision) && text[units]) ++units;
  }
  const size_t bytes = EncodedLength(text, units);
  const size_t padding = layout.width > bytes ? layout.width - bytes : 0;
  size_t written = 0;
  auto pad = [&] {
    for (size_t i = 0; i < padding && written < room; ++i) out[written++] = ' ';
  };
  if (!layout.left) pad();
  size_t encoded = 0;
  size_t consumed = 0;
  (void)ConvertUTF16ToUTF8(out + written, room - written + 1, text,
                           static_cast<ptrdiff_t>(units), &encoded, &consumed);
  written += encoded;
  // With a length the converter keeps a last high surrogate back for a
  // partner that may follow; here nothing follows, so it goes out on its own.
  if (consumed + 1 == units && IsHighSurrogate(text[consumed]) && !IsLowSurrogate(text[units])) {
    const WideChar lone[2] = {text[consumed], 0};
    size_t loneBytes = 0;
    if (ConvertUTF16ToUTF8(out + written, room - written + 1, lone, -1, &loneBytes) == kConvertTerminated)
      written += loneBytes - 1;
  }
  if (layout.left) pad();
  out[written] = 0;
  return written;
}

size_t Empty(char* buffer) {
  buffer[0] = 0;
  return 0;
}

}  // namespace

namespace FormatInternal {

const char* SpellInt64(const char* conversion, char* rewritten, const char* form) {
  const char* modifier = std::strstr(conversion, "I64");
  size_t skip = 3;
  if (!modifier) {
    modifier = std::strstr(conversion, "ll");
    skip = 2;
  }
  if (!modifier) return conversion;
  const size_t head = static_cast<size_t>(modifier - conversion);
  const size_t formLength = std::strlen(form);
  const size_t tail = std::strlen(modifier + skip);
  if (head + formLength + tail + 1 > kConversionTextSize) return conversion;
  std::memcpy(rewritten, conversion, head);
  std::memcpy(rewritten + head, form, formLength);
  std::memcpy(rewritten + head + formLength, modifier + skip, tail + 1);
  return rewritten;
}

}  // namespace FormatInternal

bool FormatArgumentKinds(const char* format, char (&kinds)[kFormatMaxConversions + 1]) {
  kinds[0] = '\0';
  if (!format) return true;
  FormatState state;
  state.conversionCount = 0;
  state.argumentCount = 0;
  std::memset(state.types, 0, sizeof state.types);
  if (!Scan(format, &state)) return false;
  char found[kMaxConversions];
  std::memset(found, '-', sizeof found);
  for (int i = 0; i < state.conversionCount; ++i) {
    const Conversion& conversion = state.conversions[i];
    char kind;
    switch (conversion.type) {
      case kInt32: kind = 'i'; break;
      case kInt64: kind = 'l'; break;
      case kDouble: kind = 'f'; break;
      case kPointer:
        // The scan types every pointer alike; text of either width is told
        // apart here, since a format that swaps them reads other memory.
        kind = (conversion.letter == 's' || conversion.letter == 'S') ? conversion.letter : 'p';
        break;
      default: continue;  // "%%" reads nothing
    }
    char& slot = found[conversion.argument];
    if (slot != '-' && slot != kind) return false;
    slot = kind;
  }
  std::memcpy(kinds, found, static_cast<size_t>(state.argumentCount));
  kinds[state.argumentCount] = '\0';
  return true;
}

size_t FormatCore(char* buffer, size_t size, const char* format, va_list arguments) {
  if (!buffer || size == 0) return 0;
  if (!format) return Empty(buffer);

  FormatState state;
  state.conversionCount = 0;
  state.argumentCount = 0;
  std::memset(state.types, 0, sizeof state.types);
  if (!Scan(format, &state) || !Fetch(&state, arguments)) return Empty(buffer);

  char* position = buffer;
  char* const limit = buffer + size - 1;
  const char* p = format;
  int next = 0;
  while (*p && position < limit) {
    if (*p != '%') {
      *position++ = *p++;
      continue;
    }
    const Conversion& conversion = state.conversions[next++];
    p += conversion.length;
    if (conversion.type == kNoArgument) {
      *position++ = '%';
      continue;
    }
    char text[kConversionTextSize];
    std::memcpy(text, conversion.start, conversion.length);
    text[conversion.length] = 0;
    // "%2$-5s" goes on as "%-5s".
    char* spec = text;
    if (char* dollar = std::strchr(text, '$')) {
      *dollar = '%';
      spec = dollar;
    }
    const ArgumentValue& value = state.values[conversion.argument];
    const size_t room = static_cast<size_t>(limit - position);
    if (conversion.letter == 'S' || conversion.letter == 'C') {
      position += WriteWide(position, room, spec, conversion.letter, value);
      continue;
    }
    const int n = FormatRuntimeConversion(position, room + 1, spec,
                                          static_cast<ArgumentType>(conversion.type), value);
    if (n > 0) position += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
  }
  *position = 0;
  return static_cast<size_t>(position - buffer);
}

size_t FormatV(char* buffer, size_t size, const char* format, va_list arguments) {
  if (!buffer || size == 0) return 0;
  const size_t written = FormatCore(buffer, size, format, arguments);
  buffer[size - 1] = 0;
  return written;
}

size_t Format(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const size_t written = FormatV(buffer, size, format, arguments);
  va_end(arguments);
  return written;
}

}  // namespace String
}  // namespace Tessaril

char* FormatToBuffer(char (&buffer)[kFormatToBufferSize], const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  (void)Tessaril::String::FormatV(buffer, kFormatToBufferSize, format, arguments);
  va_end(arguments);
  return buffer;
}
