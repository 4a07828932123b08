// Bounded copies, comparisons, searches and StringKey: platform-neutral code
// only. Case-insensitive operations fold ASCII letters themselves rather than
// through the run-time library, so that a C locale set by the process can
// never change the bytes of a UTF-8 sequence.
#include "Tessaril/String.h"

#include <cstring>

#include "StringInternal.h"
#include "Tessaril/Memory.h"

namespace Tessaril {
namespace String {

using Internal::IsSeparator;
using Internal::IsWordCharacter;
using Internal::LowerAscii;

namespace Internal {

// Moves a cut back to the start of the UTF-8 sequence it would split. Three bytes of looking back
// are enough, as the longest sequence has four. For the bytes 61 E2 82 AC and cut 3, 82 is a
// continuation byte and E2, two back, announces three bytes; 2 < 3, so the answer is 1. With cut 4
// the sequence is whole and 4 is returned.
size_t SequenceBoundary(const char* text, size_t cut) {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    const unsigned char c = t[cut - back];
    if (c < 0x80) return cut;        // ASCII: the cut lies between characters
    if (c < 0xC0) continue;          // continuation byte: look further back
    const size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return back < length ? cut - back : cut;
  }
  return cut;  // stray continuation bytes: each one a character of its own
}

// Both pointers must be non-null and `size` at least 1, or size - 1 would wrap round; the callers
// check this. The result is the number of bytes copied without the terminator.
size_t CopyCut(char* destination, const char* source, size_t size, bool* complete) {
  size_t n = strnlen(source, size - 1);
  // Read before the memmove, which may overwrite the source when the two buffers overlap.
  const bool all = source[n] == 0;
  if (!all) n = SequenceBoundary(source, n);
  std::memmove(destination, source, n);
  destination[n] = 0;
  if (complete) *complete = all;
  return n;
}

}  // namespace Internal

// ---------------------------------------------------------------------------
// Copies and appends.

size_t Copy(char* destination, const char* source, size_t size) {
  if (!destination || size == 0) return 0;
  return Internal::CopyCut(destination, source ? source : "", size, nullptr);
}

size_t Append(char* destination, const char* source, size_t size) {
  if (!destination) return 0;
  const size_t length = strnlen(destination, size);
  // No terminator within `size` bytes: nothing is appended and the buffer stays as it is. Past
  // this line size - length is at least 1, as CopyCut requires.
  if (length == size) return size;
  if (!source) return length;
  return length + Internal::CopyCut(destination + length, source, size - length, nullptr);
}

// False also reports a cut, but the shortened and converted copy is written all the same.
// Replacing after the copy lets source and destination be the same buffer.
static bool CopyReplacing(const char* source, char* destination, size_t size, char from, char to) {
  if (!destination || size == 0) return false;
  bool complete = false;
  const size_t n = Internal::CopyCut(destination, source ? source : "", size, &complete);
  for (size_t i = 0; i < n; ++i)
    if (destination[i] == from) destination[i] = to;
  return complete;
}

bool CopyWithForwardSlashes(const char* source, char* destination, size_t size) {
  return CopyReplacing(source, destination, size, '\\', '/');
}

bool CopyWithBackslashes(const char* source, char* destination, size_t size) {
  return CopyReplacing(source, destination, size, '/', '\\');
}

// Same as the overload above with the arguments swapped. The const argument selects the overload;
// two plain char* make the call ambiguous, and it does not compile.
bool CopyWithBackslashes(char* destination, const char* source, size_t size) {
  return CopyReplacing(source, destination, size, '/', '\\');
}

// The first separator decides for the whole path: if it is a backslash, the later ones become
// backslashes too.
char* NormalizeSeparators(char* destination, const char* source, size_t size) {
  if (!destination || size == 0) return nullptr;
  if (!source) source = "";
  // Measured first: a path that does not fit is refused, never cut.
  const size_t length = strnlen(source, size);
  if (length == size) {
    // In place, emptying the destination would destroy the caller's path, so it is left unchanged.
    if (destination != source) destination[0] = 0;
    return nullptr;
  }
  std::memmove(destination, source, length + 1);
  char kind = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!IsSeparator(destination[i])) continue;
    if (!kind) kind = destination[i];
    destination[i] = kind;
  }
  return destination;
}

// The destination must have room for 1024 bytes, terminator included.
size_t CopyBounded1024(char* destination, const char* source) {
  return Copy(destination, source, 1024);
}

// The destination must have room for 256 bytes. A longer text is cut to at most 255 bytes, at a
// character boundary, without notice to the caller.
char* CopyWithForwardSlashesLimited(const char* source, char* destination) {
  if (!destination) return nullptr;
  char converted[512];
  (void)CopyWithForwardSlashes(source, converted, sizeof converted);
  Copy(destination, converted, 256);
  return destination;
}

// The caller owns the returned block, which comes from Memory. Null means a null text, a text too
// long or a failed allocation.
char* Duplicate(const char* text, const char* file, int32_t line) {
  if (!text) return nullptr;
  const size_t length = std::strlen(text);
  // Keeps length + 1 within the 32-bit size passed to the allocator.
  if (length >= UINT32_MAX) return nullptr;
  void* block = nullptr;
  if (!Memory::AllocateTagged(&block, static_cast<uint32_t>(length + 1), 0, file, line,
                              "String::Duplicate") ||
      !block)
    return nullptr;
  std::memcpy(block, text, length + 1);
  return static_cast<char*>(block);
}

// __LINE__ expands here, so blocks made through this function all carry the same tag, not the
// caller's place.
char* DuplicateHere(const char* text) { return Duplicate(text, "String", __LINE__); }

// ---------------------------------------------------------------------------
// Comparisons.

int StrICmp(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    if (*x == *y) {
      if (*x == 0) return 0;
      continue;
    }
    const int cx = LowerAscii(*x);
    const int cy = LowerAscii(*y);
    if (cx != cy) return cx - cy;
  }
}

// Counts the leading bytes that are equal and not 0, at most n. Whole blocks of 8 are read, so
// both buffers must be readable to the end of the block that holds the terminator, within n.
size_t SameBytes(const char* a, const char* b, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // Subtracting 1 from a zero byte borrows and sets its high bit, while ~x rules out bytes whose
    // high bit was set already. As x equals y here, testing x covers both. The break leaves i at
    // the block's start, and the byte loop finds the exact place.
    if (x != y || ((x - kOnes) & ~x & kHighs) != 0) break;  // a difference or a zero byte
  }
  while (i < n && a[i] == b[i] && a[i] != 0) ++i;
  return i;
}

int StrNICmp(const char* a, const char* b, size_t n) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    const int cx = LowerAscii(x[i]);
    const int cy = LowerAscii(y[i]);
    // cx == 0 is reached with cy equal to it, so both strings end here and the difference is 0.
    if (cx != cy || cx == 0) return cx - cy;
  }
  return 0;
}

static int Sign(int value) { return (value > 0) - (value < 0); }

// Null equals nothing, not even another null, whereas Compare gives 0 for two nulls.
bool Equals(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool EqualsN(const char* a, const char* b, size_t n) {
  return a && b && std::strncmp(a, b, n) == 0;
}

bool EqualsNoCase(const char* a, const char* b) { return a && b && StrICmp(a, b) == 0; }

bool EqualsNoCaseN(const char* a, const char* b, size_t n) {
  return a && b && StrNICmp(a, b, n) == 0;
}

// Null sorts before every string, the empty one included. Sign reduces the result to -1, 0 or 1,
// since strcmp promises no particular magnitude.
int Compare(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return Sign(std::strcmp(a, b));  // strcmp compares as unsigned char
}

int CompareNoCase(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return Sign(StrICmp(a, b));
}

int CompareNoCaseN(const char* a, const char* b, size_t n) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return Sign(StrNICmp(a, b, n));
}

// ---------------------------------------------------------------------------
// Searches.

namespace {

enum MatchMode { kExact, kNoCase };

// True when the pattern (non-empty) matches at text; the text may end first.
inline bool MatchesAt(const unsigned char* text, const unsigned char* pattern, MatchMode mode) {
  // If the text ends first, its 0 differs from the pattern's non-zero byte and the loop stops, so
  // nothing past the terminator is read.
  for (size_t k = 0; pattern[k]; ++k) {
    const unsigned char a = text[k];
    const unsigned char b = pattern[k];
    if (mode == kExact ? a != b : LowerAscii(a) != LowerAscii(b)) return false;
  }
  return true;
}

// First match lying wholly within the first n characters; with `word` set,
// only matches standing as a word of their own count.
const char* Search(const char* text, const char* pattern, size_t n, MatchMode mode, bool word) {
  if (!text || !pattern) return nullptr;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  // An empty pattern matches at the start, even when n is 0.
  if (!*p) return text;
  const size_t m = std::strlen(pattern);
  // Written as m <= n - i because i + m could overflow for a huge n. For "foobar", "bar" and n = 5
  // the search stops at i = 3, where only 2 characters remain; with n = 6 it finds the match
  // there.
  for (size_t i = 0; i < n && m <= n - i && t[i]; ++i) {
    if (!MatchesAt(t + i, p, mode)) continue;
    // The byte after the match is at worst the terminator, but it may lie beyond n. The byte
    // before `text` is never looked at, so position 0 counts as the start of a word.
    if (word && ((i > 0 && IsWordCharacter(t[i - 1])) || IsWordCharacter(t[i + m]))) continue;
    return text + i;
  }
  return nullptr;
}

}  // namespace

const char* Find(const char* text, const char* pattern, size_t n) {
  return Search(text, pattern, n, kExact, false);
}

const char* FindNoCase(const char* text, const char* pattern, size_t n) {
  return Search(text, pattern, n, kNoCase, false);
}

char* FindNoCase(char* text, const char* pattern, size_t n) {
  return const_cast<char*>(Search(text, pattern, n, kNoCase, false));
}

// Ignores case; FindWordCaseSensitive is the exact form.
const char* FindWord(const char* text, const char* pattern, size_t n) {
  return Search(text, pattern, n, kNoCase, true);
}

const char* FindWordCaseSensitive(const char* text, const char* pattern, size_t n) {
  return Search(text, pattern, n, kExact, true);
}

// Looking for 0 gives null, unlike strchr, which would return the terminator.
const char* FindCharN(const char* text, char character, size_t n) {
  if (!text || character == 0) return nullptr;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (text[i] == character) return text + i;
  return nullptr;
}

char* FindCharN(char* text, char character, size_t n) {
  // The cast selects the const overload; without it the function would call itself without end.
  return const_cast<char*>(FindCharN(static_cast<const char*>(text), character, n));
}

const char* FindLastChar(const char* text, char character, size_t n) {
  if (!text || character == 0) return nullptr;
  const char* last = nullptr;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (text[i] == character) last = text + i;
  return last;
}

const char* FindFirstPathSeparator(const char* text, size_t n) {
  if (!text) return nullptr;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (IsSeparator(text[i])) return text + i;
  return nullptr;
}

const char* FindLastPathSeparator(const char* text, size_t n) {
  if (!text) return nullptr;
  const char* last = nullptr;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (IsSeparator(text[i])) last = text + i;
  return last;
}

// Looks for backslashes alone and has no length limit: a path written with forward slashes gives
// null.
const char* FindLastBackslash(const char* text) { return text ? std::strrchr(text, '\\') : nullptr; }

// Line breaks do not end the search.
const char* FindFirstBlankOrQuote(const char* text, size_t n) {
  if (!text) return nullptr;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (text[i] == '\t' || text[i] == ' ' || text[i] == '"') return text + i;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Other.

size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

// Uses the low four bits alone: 0x2F gives 'F'.
char HexDigit(uint32_t value) { return "0123456789ABCDEF"[value & 0xF]; }

void ToLowerInPlace(char* text) {
  if (!text) return;
  for (; *text; ++text) *text = static_cast<char>(LowerAscii(static_cast<unsigned char>(*text)));
}

// Returns how many numbers were stored; the remaining entries keep their values. Blanks and a sign
// may precede a number, but a dot must follow the previous one directly. "10. -3.7x" with count 4
// stores 10, -3 and 7 and returns 3.
int ScanDottedNumbers(const char* text, int32_t* numbers, int count) {
  if (!text) return 0;
  int read = 0;
  const char* p = text;
  while (read < count) {
    if (read > 0) {
      if (*p != '.') break;
      ++p;
    }
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') break;
    int64_t value = 0;
    // Once the value exceeds INT32_MAX, further digits are consumed but not added, so the 64-bit
    // value cannot overflow. "99999999999" stops growing at 9999999999 and is then clamped to
    // 2147483647.
    for (; *p >= '0' && *p <= '9'; ++p)
      if (value <= INT32_MAX) value = value * 10 + (*p - '0');
    if (negative) value = -value;
    numbers[read++] = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
  }
  return read;
}

}  // namespace String
}  // namespace Tessaril

// ---------------------------------------------------------------------------
// StringKey. Block layout: a 32-bit count, then the characters and their
// terminator (length + 8 bytes in all).

namespace {
constexpr size_t kCountBytes = sizeof(uint32_t);
inline uint32_t* CountOf(void* block) { return static_cast<uint32_t*>(block); }
}  // namespace

// Overwrites `text` and `block` without releasing them, so a key that holds a block needs Release
// first. On failure the key is left empty and without a block.
bool StringKey::CopyFrom(const char* source) {
  if (!source) source = "";
  const size_t length = std::strlen(source);
  text = "";
  block = nullptr;
  void* counted = nullptr;
  // The limit keeps length + 8 within 32 bits. "abc" takes 11 bytes: the count at 0 to 3, the
  // characters from 4 and the terminator at 7.
  if (length > UINT32_MAX - 8 ||
      !Tessaril::Memory::Allocate(&counted, static_cast<uint32_t>(length + 8)) || !counted)
    return false;
  *CountOf(counted) = 1;
  char* characters = static_cast<char*>(counted) + kCountBytes;
  std::memcpy(characters, source, length + 1);
  text = characters;
  block = counted;
  return true;
}

// The count is a plain integer, so threads that share a block need a lock around this and Release.
// A key without a block has nothing to count.
void StringKey::AddReference() {
  if (block) ++*CountOf(block);
}

void StringKey::Release() {
  if (!block) return;
  uint32_t* count = CountOf(block);
  // The last holder frees the block; an earlier one just lowers the count.
  if (*count <= 1)
    Tessaril::Memory::Free(block);
  else
    --*count;
  // The key gives up the block even if others still hold it, so a second Release on the same key
  // does nothing.
  text = "";
  block = nullptr;
}
