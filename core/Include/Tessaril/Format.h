// The bounded printf engine behind nearly every log line and error text.
//
// It understands positional arguments ("%2$s" takes the second argument) and
// both 64-bit spellings, "%lld" and Windows' "%I64d", on every platform.
// Formats may come from installer data (localisation texts), so the engine
// takes only what it can check: a conversion it does not know ("%n", "*",
// "%ld", "%hd", "%Lf", ...), a positional index outside 1-64, a gap in the
// positional indexes, one index used with two types, or more than 64
// conversions make the whole result "" (count 0). Every conversion is then
// handed to the run-time library alone, with its own argument.
//
// "%S" and "%C" take a UTF-16 text and a UTF-16 unit (as in Windows' narrow
// printf) and are written as UTF-8 by the engine itself: the run-time
// library's wide conversions read wchar_t, which differs in size between our
// builds. They encode as WideToUTF8 does (a surrogate without its partner as
// its own 3-byte sequence), so a name reads the same in a message as in the
// text it came from; a pair cut by a precision is left out whole.
//
// Results count the characters written, terminator not counted: at most
// size - 1, on every platform, so that callers may advance by them. Output
// that does not fit is cut at size - 1 bytes and always terminated.
//
// Generic code: core/Source/System/Format/Format.cpp. The step that hands one
// conversion to the run-time library has one body per platform
// (Format_Win32.cpp, macos/System/Format_MacOSX.cpp).
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Tessaril {
namespace String {

/// Conversions (and positional indexes) one format may hold.
constexpr int kFormatMaxConversions = 64;

/// The engine. Size 0 or a null buffer: nothing written, 0. A null format
/// gives "" and 0.
size_t FormatCore(char* buffer, size_t size, const char* format, va_list arguments);

/// FormatCore for callers that pass the buffer on unchecked: it also clears
/// the buffer's last byte, so the text is terminated whatever happened. No
/// buffer or size 0: 0; no format: "" and 0.
size_t Format(char* buffer, size_t size, const char* format, ...);
/// The same with an argument list.
size_t FormatV(char* buffer, size_t size, const char* format, va_list arguments);

/// The arguments a format reads, as the formatter itself reads them: per
/// argument index one letter ('i' int, 'l' 64-bit int, 'f' double, 's' text,
/// 'S' UTF-16 text, 'p' pointer, '-' an index no conversion names), then a 0.
/// Two formats read the same arguments the same way exactly when their kinds
/// are equal. False, with "" in kinds, when the formatter refuses the format or
/// one index is read as two kinds; a null format has no arguments.
[[nodiscard]] bool FormatArgumentKinds(const char* format, char (&kinds)[kFormatMaxConversions + 1]);

}  // namespace String
}  // namespace Tessaril

/// Size of the buffer FormatToBuffer fills.
constexpr size_t kFormatToBufferSize = 1024;

/// Formats into a caller's 1,024-byte buffer, always terminated (byte 1,023
/// is set to 0); a null format gives "". Returns the buffer.
char* FormatToBuffer(char (&buffer)[kFormatToBufferSize], const char* format, ...);
