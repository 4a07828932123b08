// Text functions of the whole system: UTF-8/UTF-16 converters, bounded copies,
// null-safe comparisons and searches, path helpers and StringKey.
//
// Text is UTF-8 in terminated byte strings; it becomes UTF-16 only at a
// Windows call. Unless a function says otherwise:
//  - a null text is accepted (most often as "no match" or as "");
//  - a bounded function never writes more than the given size, terminator
//    included, always terminates when the size is at least 1, and when it
//    must cut, cuts between characters, never inside a UTF-8 sequence;
//  - path functions take slash and backslash alike as separators;
//  - letter case means ASCII letters only, whatever the C locale says (the
//    bytes of a multi-byte sequence never change).
//
// Generic code: core/Source/System/String/ (String.cpp, StringConvert.cpp,
// StringPath.cpp).
// ConvertANSIToUTF8 has one body per platform: String_Win32.cpp (the ANSI code
// page) and macos/System/String_MacOSX.cpp (system text is UTF-8 there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Tessaril/Buffer.h"

namespace Tessaril {
namespace String {

/// A UTF-16 code unit. Never wchar_t in platform-neutral code: it is 4 bytes
/// on Linux. Win32 bodies hand it on as WCHAR (the same 16-bit unit).
using WideChar = char16_t;

// ---------------------------------------------------------------------------
// Conversion. Both converters never read past the given source length (nor
// past a terminator when the length is below 0), never allocate, and always
// terminate the destination when its size is at least 1: at most size - 1
// units or bytes of text are written, and a character that does not fit is
// left out whole. The terminator written when a conversion stops early is not
// counted in the units or bytes written; one converted from the source is.

/// Results of the converters (a truncated UTF-8 sequence gives -n, see below).
enum : int {
  kConvertTerminated = 0,   // the source's terminator was converted
  kConvertFull = 1,         // the next character (or the terminator) did not fit
  kConvertSourceEnd = -1,   // the source length was reached without a terminator
};

/// UTF-8 to UTF-16. sourceBytes below 0 means up to the terminator.
///
/// Returns kConvertTerminated (unitsWritten counts the terminator,
/// bytesConsumed does not), kConvertFull, kConvertSourceEnd, or -n when the
/// n-byte sequence at the current position is cut by the source length (the
/// caller may come back with more bytes from bytesConsumed on).
///
/// Ill-formed input never becomes a character the bytes did not spell: a
/// sequence broken by a non-continuation byte (a 0 byte included), an
/// overlong form, an encoded surrogate, a value above U+10FFFF and the 5- and
/// 6-byte forms each become one U+FFFD; decoding resumes at the byte that
/// broke the sequence. A continuation byte 0x80-0xBF standing alone stands
/// for the code point of its own value.
int ConvertUTF8ToUTF16(WideChar* destination, size_t destinationUnits, const char* source,
                       ptrdiff_t sourceBytes, size_t* unitsWritten = nullptr,
                       size_t* bytesConsumed = nullptr);

/// UTF-16 to UTF-8. sourceUnits below 0 means up to the terminator.
///
/// Returns kConvertTerminated (bytesWritten counts the terminator), n (1 to 4)
/// when the next character needs n bytes and they do not fit (1 also for a
/// terminator that does not fit), or kConvertSourceEnd at the end of a counted
/// source. A high surrogate in the last counted unit is not consumed: a text
/// converted in pieces may have its partner in the next piece. A pair becomes
/// one 4-byte sequence; a surrogate without its partner keeps its own 3-byte
/// sequence, so that different file names never end up as the same text.
int ConvertUTF16ToUTF8(char* destination, size_t destinationBytes, const WideChar* source,
                       ptrdiff_t sourceUnits, size_t* bytesWritten = nullptr,
                       size_t* unitsConsumed = nullptr);

/// Text in the system's ANSI code page (Windows; UTF-8 elsewhere) to UTF-8,
/// bounded and terminated. True when all of it fit; false when it was cut or
/// could not be converted (the destination then holds what fit, or "").
[[nodiscard]] bool ConvertANSIToUTF8(char* destination, size_t size, const char* text);

/// Terminated UTF-16 text to UTF-8; ConvertUTF16ToUTF8's result.
int WideToUTF8(char* destination, size_t size, const WideChar* text);

/// Length in units of a terminated UTF-16 text; 0 for null.
size_t WideLength(const WideChar* text);

/// The UTF-16 form of a UTF-8 text for a Windows call (null counts as "").
/// Count = the text's byte length + 1, which always suffices; texts of up to
/// 299 bytes stay in the inline storage.
class Utf8ToWide : public Util::Buffer<300, WideChar> {
 public:
  explicit Utf8ToWide(const char* text);
  /// The terminated UTF-16 text; "" when Valid() is false.
  const WideChar* Get() const { return Data(); }
  /// False when the heap block for a long text could not be had.
  bool Valid() const { return valid_; }

 private:
  bool valid_;  // the whole text was converted
};

// ---------------------------------------------------------------------------
// Copies and appends (all bounded).

/// Bounded copy, always terminated (room for size - 1 bytes); null copies as
/// "". The count it returns is below Length(source) exactly when the text was
/// cut, which is how callers find out. Size 0 or no destination: 0, nothing
/// written.
size_t Copy(char* destination, const char* source, size_t size);

/// Bounded append behind the destination's terminator. Returns the new
/// length, or size when no terminator lies within size: then the destination
/// is not a text we may extend, and it is left as it is. A null source adds
/// nothing.
size_t Append(char* destination, const char* source, size_t size);

/// Copy turning every backslash into a slash; true when all of it fit.
bool CopyWithForwardSlashes(const char* source, char* destination, size_t size);
/// Copy turning every slash into a backslash; true when all of it fit.
bool CopyWithBackslashes(const char* source, char* destination, size_t size);
/// The same with the destination first. The argument types tell the two
/// forms apart; a call with two writable buffers does not compile, which
/// keeps either order from being taken for the other.
bool CopyWithBackslashes(char* destination, const char* source, size_t size);

/// A copy in which every separator is of the kind the source uses first, so a
/// path put together from mixed parts reads one way. Source and destination
/// may be the same buffer. Returns the destination; null for a null
/// destination, size 0, or a source that does not fit (the destination then
/// becomes "" unless it is the source).
char* NormalizeSeparators(char* destination, const char* source, size_t size);

/// Copy into a 1,024-byte destination (at most 1,023 bytes); the bytes copied.
size_t CopyBounded1024(char* destination, const char* source);

/// A short forward-slash copy for fixed 256-byte fields: slashes for
/// backslashes, cut to 255 bytes and terminated (the conversion itself looks
/// at no more than 511 bytes of the source). Returns the destination.
char* CopyWithForwardSlashesLimited(const char* source, char* destination);

/// A copy of the text in a block from Memory::AllocateTagged (allocation name
/// "String::Duplicate"), tagged with the caller's file and line; free it with
/// Memory::FreeTagged. Null for a null text or when allocation fails.
char* Duplicate(const char* text, const char* file, int32_t line);
/// Duplicate tagged with this module's own file "String".
char* DuplicateHere(const char* text);

// ---------------------------------------------------------------------------
// Comparisons.

/// Both non-null and equal byte for byte.
bool Equals(const char* a, const char* b);
/// Both non-null and their first n bytes equal (strncmp).
bool EqualsN(const char* a, const char* b, size_t n);
/// Both non-null and equal ignoring case.
bool EqualsNoCase(const char* a, const char* b);
/// Both non-null and their first n characters equal ignoring case.
bool EqualsNoCaseN(const char* a, const char* b, size_t n);
/// Byte order (unsigned), as -1, 0 or 1. Null sorts before every text; two
/// equal pointers, both null included, compare equal without being read.
int Compare(const char* a, const char* b);
/// Compare's null rules; else the sign of a comparison of the lower-cased bytes.
int CompareNoCase(const char* a, const char* b);
/// CompareNoCase over the first n characters.
int CompareNoCaseN(const char* a, const char* b, size_t n);
/// The case-insensitive comparison without the null rules (both non-null):
/// the difference of the first lower-cased bytes that differ.
int StrICmp(const char* a, const char* b);
int StrNICmp(const char* a, const char* b, size_t n);
/// How many of the first n bytes of a and b are the same, none of them zero:
/// a comparison may start after them.
size_t SameBytes(const char* a, const char* b, size_t n);

/// Strict weak order ignoring case (CompareNoCase below 0); a string orders
/// before the strings that extend it. Comparator of path-keyed maps.
struct LessNoCase {
  /// A null text orders like "".
  static bool Compare(const char* a, const char* b) {
    return CompareNoCase(a ? a : "", b ? b : "") < 0;
  }
  bool operator()(const char* a, const char* b) const { return Compare(a, b); }
  template <class Alloc>
  bool operator()(const std::basic_string<char, std::char_traits<char>, Alloc>& a,
                  const std::basic_string<char, std::char_traits<char>, Alloc>& b) const {
    // Path keys share long prefixes: those are skipped a word at a time.
    const size_t same = SameBytes(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
    return StrICmp(a.c_str() + same, b.c_str() + same) < 0;
  }
};

// ---------------------------------------------------------------------------
// Searches. n bounds how far into the text a search may look, and the
// terminator ends it earlier, so a search is safe on a buffer that is not
// terminated within n. Null text or pattern: null.

/// First case-sensitive match lying wholly within the first n characters; an
/// empty pattern matches at the start.
const char* Find(const char* text, const char* pattern, size_t n);
/// Find ignoring case; the writable form returns a writable position.
const char* FindNoCase(const char* text, const char* pattern, size_t n);
char* FindNoCase(char* text, const char* pattern, size_t n);
inline char* FindNoCaseInWritable(char* text, const char* pattern, size_t n) {
  return FindNoCase(text, pattern, n);
}
/// First occurrence of the character; null for the character 0.
const char* FindCharN(const char* text, char character, size_t n);
char* FindCharN(char* text, char character, size_t n);
/// Last occurrence; the same null rules.
const char* FindLastChar(const char* text, char character, size_t n);
const char* FindFirstPathSeparator(const char* text, size_t n);
const char* FindLastPathSeparator(const char* text, size_t n);
/// Last backslash of the whole text.
const char* FindLastBackslash(const char* text);
/// First tab, space or double quote; null for an empty text or n of 0.
const char* FindFirstBlankOrQuote(const char* text, size_t n);
/// FindNoCase where a match counts only when the characters before and after
/// it (where there are any) are neither letters, digits nor underscore.
const char* FindWord(const char* text, const char* pattern, size_t n);
/// FindWord with case-sensitive matching.
const char* FindWordCaseSensitive(const char* text, const char* pattern, size_t n);

// ---------------------------------------------------------------------------
// Paths.

/// The name part: what follows the last separator, or the whole path without
/// one. "" for a null path and for a folder path (ending in a separator).
const char* FindFileName(const char* path);
char* FindFileName(char* path);
/// Points `offset` characters past the dot that starts the name part's
/// extension (0: at the dot, 1: the extension itself), stopping at the
/// terminator. A name without a dot gives its terminator, so the result is
/// always a text (""), also for a null path; a dot in a folder name counts
/// for nothing.
const char* FindExtensionAt(const char* path, size_t offset);
/// FindExtensionAt(path, 0).
const char* FindExtensionDot(const char* path);
/// FindExtensionAt(path, 1): the extension without its dot, "" when none.
const char* FindExtension(const char* path);
/// The separator the path uses first; a path without one (or null) counts as
/// Windows-style, backslash.
char DetectPathSeparator(const char* path);
/// Removes one trailing separator in place; true when one was removed.
bool StripTrailingSeparator(char* path);
/// Makes the path end in one separator: `separator`, or for 0 the one
/// DetectPathSeparator finds. A trailing separator of the other kind is
/// replaced rather than doubled. True when the path ends in the separator
/// afterwards; false, with the path as it was, when size is below 2, the path
/// has no terminator within size, or the separator does not fit.
[[nodiscard]] bool AppendTrailingSeparator(char* path, size_t size, char separator);
/// Cuts the path behind its last separator: folder gets the first part (the
/// separator kept, so it joins again as it was), name the rest; either output
/// may be null. A null path gives two empty
/// strings. False when a part does not fit: that output becomes "".
[[nodiscard]] bool SplitPath(const char* path, char* folder, size_t folderSize, char* name,
                             size_t nameSize);
/// base, one separator of the base's kind unless the base is empty or ends in
/// one (a trailing separator of the other kind is replaced), then the name
/// without its leading separators; finally every separator becomes the kind
/// of the first. base may be the destination; name must not overlap it.
/// Returns the destination; null for a null destination or when the result
/// does not fit (the destination then becomes "" unless it is the base, which
/// stays as it was).
[[nodiscard]] char* JoinPath(char* destination, size_t size, const char* base, const char* name);
/// True when the name is a relative path that stays below whatever folder it
/// is joined to: not empty, no leading separator, no drive ("C:") or other
/// colon, and no component "..", nor one of dots and spaces only (Windows
/// strips trailing dots and spaces) other than ".". Either separator counts.
/// The check for names that come from outside (archive listings, scripts)
/// before they are joined.
bool IsContainedRelativePath(const char* name);
/// True when the name contains one of * / : > < | ? " (backslash is not among
/// them); false for null. Not a path-safety check: "..", backslashes and
/// control characters pass.
bool HasInvalidFileNameChars(const char* name);

// ---------------------------------------------------------------------------
// Other.

/// Byte length; 0 for null.
size_t Length(const char* text);
/// Hex digit (upper case) for value & 0xF.
char HexDigit(uint32_t value);
/// Lower-cases the ASCII letters in place; null does nothing.
void ToLowerInPlace(char* text);
/// Reads up to `count` numbers separated by dots as the C library's scanf
/// reads "%d.%d...": blanks and a sign before each number are taken, each
/// dot must follow its number directly, the first text that does not fit
/// ends the scan. Numbers beyond the 32-bit range stop at its ends (scanf's
/// own behaviour there is undefined). Returns how many were read; 0 for null.
int ScanDottedNumbers(const char* text, int32_t* numbers, int count);

}  // namespace String
}  // namespace Tessaril

// ---------------------------------------------------------------------------
// StringKey: a text key of the engine's hash tables, either borrowed (the
// caller keeps the text alive) or owning a counted block. Counts are plain:
// a key and its copies stay on one thread. Keys are copied as values; a copy
// that is to share the block calls AddReference, and every owner calls
// Release once.
struct StringKey {
  const char* text;  // the key's characters
  void* block;       // null for a borrowed key; else the counted block owning text

  /// Counted block holding a copy of text (null = ""); the count starts at 1.
  /// False when the block cannot be had: the key is then an empty borrowed key.
  [[nodiscard]] bool CopyFrom(const char* source);
  /// Points at the caller's text; no block.
  void Borrow(const char* source) {
    text = source;
    block = nullptr;
  }
  /// Points at the characters of the caller's string; no block.
  template <class Alloc>
  void BorrowStdString(const std::basic_string<char, std::char_traits<char>, Alloc>& source) {
    Borrow(source.c_str());
  }
  /// One more owner of the block (nothing for a borrowed key).
  void AddReference();
  /// Drops this owner: frees the block when it was the last; the key becomes
  /// an empty borrowed key.
  void Release();
};

/// The key's text.
inline const char* GetFirstMember(const StringKey& key) { return key.text; }
