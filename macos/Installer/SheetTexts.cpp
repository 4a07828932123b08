// The sheets' rules (see SheetTexts.h).
#include "SheetTexts.h"

#include <cstring>

#include "Tessaril/String.h"

// Plain text and number rules behind the sheets, each computed from its arguments alone with no
// state kept between calls. Labels and paths are edited as copies, and a path is compared by whole
// components, so that a shared name prefix does not count as a match. The disc choice looks for
// the wanted volume first and considers ejecting others only when that search fails. Link search
// cuts the text into words, trims punctuation from each, then tests scheme, host and remaining
// characters in turn, and one failed test drops the word. The last function computes new frames
// from the old ones and the measured text heights.
ByteString InstallerStripAccelerator(const char* label) {
  ByteString text = label ? label : "";
  const size_t mark = text.find('&');
  if (mark == ByteString::npos) return text;
  // The bounds are tested before the neighbours are read, since the mark may be the first or last
  // character. In "Open (&C)" the mark is at 6, so four characters go from 5 on and "Open "
  // remains, its space included.
  if (mark > 0 && text[mark - 1] == '(' && mark + 2 < text.size() && text[mark + 2] == ')') {
    text.erase(mark - 1, 4);
  } else {
    // Only the first mark goes, so "A && B" keeps one '&'.
    text.erase(mark, 1);
  }
  return text;
}

// The comparison minds letter case, and trailing slashes do not hinder a match.
// "/Applications/Foo/" with "Foo" is trimmed to 17 characters, loses the 4 of "/Foo" and gets one
// back for the slash: "/Applications/".
ByteString InstallerCutAppendedFolder(const ByteString& path, const ByteString& append) {
  if (append.empty()) return path;
  ByteString trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const ByteString component = "/" + append;
  // Strictly longer, so a path that consists of the component alone, "/Foo" with "Foo", comes back
  // unchanged.
  if (trimmed.size() > component.size() &&
      trimmed.compare(trimmed.size() - component.size(), component.size(), component) == 0)
    return trimmed.substr(0, trimmed.size() - component.size() + 1);
  return path;
}

// ---------------------------------------------------------------------------
// Discs

namespace {

// A lone "/" survives, because the loop stops at one character; both callers compare the result
// with "/" to recognise the root.
ByteString WithoutTrailingSlashes(const ByteString& path) {
  ByteString trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

bool SameLabel(const ByteString& a, const ByteString& b) { return Tessaril::String::EqualsNoCase(a.c_str(), b.c_str()); }

}  // namespace

bool InstallerPathIsInFolder(const ByteString& path, const ByteString& folder) {
  if (path.empty() || folder.empty()) return false;
  const ByteString inner = WithoutTrailingSlashes(path);
  const ByteString outer = WithoutTrailingSlashes(folder);
  // The root already ends in its separator, so the test for a '/' after the prefix would fail for
  // "/Users" and it needs its own answer.
  if (outer == "/") return inner[0] == '/';
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  // Equal sizes mean the folder itself. Otherwise the matched prefix makes the inner path the
  // longer one, so the index is in range.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

DiscChoice InstallerChooseDiscs(const std::vector<DiscVolume>& volumes, const ByteString& label,
                                const std::vector<ByteString>& productLabels, const std::vector<ByteString>& keep) {
  DiscChoice choice;
  // A match returns at once with the eject list still empty, so a result never holds both a found
  // disc and discs to eject.
  for (size_t i = 0; i < volumes.size(); ++i) {
    if ((label.empty() || SameLabel(volumes[i].name, label)) && volumes[i].holdsFile) {
      choice.found = int32_t(i);
      return choice;
    }
  }
  for (size_t i = 0; i < volumes.size(); ++i) {
    const DiscVolume& volume = volumes[i];
    // A volume without a mount point cannot be checked against the kept paths, and the root is
    // never put out.
    if (volume.mountPoint.empty() || WithoutTrailingSlashes(volume.mountPoint) == "/") continue;
    // A volume with the requested label gets here when it lacks the file, and then counts as one
    // of the discs to eject.
    bool ours = !label.empty() && SameLabel(volume.name, label);
    for (const ByteString& product : productLabels) ours = ours || (!product.empty() && SameLabel(volume.name, product));
    if (!ours) continue;
    bool kept = false;
    for (const ByteString& path : keep) kept = kept || InstallerPathIsInFolder(path, volume.mountPoint);
    if (!kept) choice.eject.push_back(i);
  }
  return choice;
}

// ---------------------------------------------------------------------------
// Links

namespace {

// The spaces beyond ASCII must split words too: LinkOf refuses a word with any non-ASCII unit, so
// an address joined to a no-break space would be lost.
bool IsSpace(char16_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 || c == 0xA0 ||
         c == 0x2028 || c == 0x2029 || c == 0x3000;
}

bool IsAsciiLetterOrDigit(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters an address may carry after its host (RFC 3986's unreserved,
// sub-delims, '/', '?', '#', '%', ':' and '@'); never quotes, brackets of
// HTML or control characters.
bool IsAddressCharacter(char16_t c) {
  // LinkOf has already refused units outside 0x21 to 0x7E, so the narrowing to char loses nothing
  // and no zero arrives, which strchr would find at the string's end.
  return IsAsciiLetterOrDigit(c) || std::strchr("-._~!$&'()*+,;=/?#%:@[]", char(c)) != nullptr;
}

// Only the word is folded to lower case, so the prefix must be given in lower case.
bool StartsWithNoCase(const std::u16string& word, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (word.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = word[i];
    if (c >= 'A' && c <= 'Z') c = char16_t(c - 'A' + 'a');
    if (c != char16_t(prefix[i])) return false;
  }
  return true;
}

// A host name: labels of ASCII letters, digits and '-', joined by single
// dots, with at least one dot when `dotted`, and an optional ":port".
bool IsHost(const std::u16string& host, bool dotted) {
  size_t end = host.size();
  const size_t colon = host.find(u':');
  // The port starts at the first colon and must be digits to the end, at least one; a second colon
  // therefore fails the host.
  if (colon != std::u16string::npos) {
    if (colon + 1 == host.size()) return false;
    for (size_t i = colon + 1; i < host.size(); ++i)
      if (host[i] < '0' || host[i] > '9') return false;
    end = colon;
  }
  if (end == 0) return false;
  size_t dots = 0;
  bool labelStart = true;
  for (size_t i = 0; i < end; ++i) {
    const char16_t c = host[i];
    if (c == '.') {
      if (labelStart) return false;
      ++dots;
      labelStart = true;
    } else if (IsAsciiLetterOrDigit(c) || (c == '-' && !labelStart)) {
      labelStart = false;
    } else {
      return false;
    }
  }
  // A labelStart still set here means the host ended in a dot, which is refused.
  return !labelStart && (!dotted || dots > 0);
}

// The address of a word after its scheme's "//" (or of a "www." word):
// the host, then an optional path of address characters.
bool IsAddress(const std::u16string& rest, bool dotted) {
  size_t hostEnd = 0;
  while (hostEnd < rest.size() && rest[hostEnd] != '/' && rest[hostEnd] != '?' && rest[hostEnd] != '#') ++hostEnd;
  if (!IsHost(rest.substr(0, hostEnd), dotted)) return false;
  for (size_t i = hostEnd; i < rest.size(); ++i)
    if (!IsAddressCharacter(rest[i])) return false;
  return true;
}

bool IsMailAddress(const std::u16string& address) {
  const size_t at = address.find(u'@');
  if (at == 0 || at == std::u16string::npos || address.find(u'@', at + 1) != std::u16string::npos) return false;
  for (size_t i = 0; i < at; ++i)
    if (!IsAsciiLetterOrDigit(address[i]) && !std::strchr(".!#$%&'*+-/=?^_`{|}~", char(address[i])))
      return false;
  const std::u16string rest = address.substr(at + 1);
  const size_t query = rest.find(u'?');
  if (!IsHost(rest.substr(0, query), true)) return false;
  if (query == std::u16string::npos) return true;
  for (size_t i = query; i < rest.size(); ++i)
    if (!IsAddressCharacter(rest[i])) return false;
  return true;
}

ByteString Ascii(const std::u16string& text) {
  ByteString out;
  for (char16_t c : text) out += char(c);
  return out;
}

// The word without its surrounding punctuation: [start, end) inside it.
void Trim(const std::u16string& word, size_t* start, size_t* end) {
  while (*start < *end && std::strchr("([{<\"'", char(word[*start])) && word[*start] < 0x80) ++*start;
  while (*end > *start) {
    const char16_t c = word[*end - 1];
    if (c >= 0x80 || !std::strchr(".,;:!?'\")]}>", char(c))) break;
    // A closing parenthesis goes only while the word has more closing than opening ones. "c_(d))."
    // loses the dot, then one ")" at 1 opened against 2 closed, and stops at "c_(d)".
    if (c == ')') {
      size_t opened = 0, closed = 0;
      for (size_t i = *start; i < *end; ++i) {
        opened += word[i] == '(';
        closed += word[i] == ')';
      }
      if (opened >= closed) break;  // the address's own parenthesis
    }
    --*end;
  }
}

// The URL of a trimmed word, or "" when it is no link.
ByteString LinkOf(const std::u16string& word) {
  for (char16_t c : word)
    if (c < 0x21 || c >= 0x7F) return ByteString();  // only ASCII addresses
  const size_t scheme = word.find(u"://");
  if (scheme != std::u16string::npos) {
    if (!StartsWithNoCase(word, "http://") && !StartsWithNoCase(word, "https://")) return ByteString();
    return IsAddress(word.substr(scheme + 3), false) ? Ascii(word) : ByteString();
  }
  if (StartsWithNoCase(word, "www."))
    return IsAddress(word, true) ? "http://" + Ascii(word) : ByteString();
  if (StartsWithNoCase(word, "mailto:"))
    return IsMailAddress(word.substr(7)) ? Ascii(word) : ByteString();
  return ByteString();
}

}  // namespace

std::vector<TextLink> InstallerFindLinks(const char16_t* text, size_t length) {
  std::vector<TextLink> links;
  if (!text) return links;
  size_t i = 0;
  while (i < length) {
    while (i < length && IsSpace(text[i])) ++i;
    const size_t begin = i;
    while (i < length && !IsSpace(text[i])) ++i;
    // Only white space was left, and the outer loop ends.
    if (i == begin) continue;
    const std::u16string word(text + begin, i - begin);
    size_t start = 0, end = word.size();
    Trim(word, &start, &end);
    if (start == end) continue;
    const ByteString url = LinkOf(word.substr(start, end - start));
    // Trim's offsets count from the word, so begin makes them offsets into the text: a word at 4
    // with one leading bracket gives 5.
    if (!url.empty()) links.push_back(TextLink{begin + start, end - start, url});
  }
  return links;
}

bool InstallerIsOpenableLink(const char* url) {
  if (!url) return false;
  // The scheme alone decides, in either letter case; what follows it is not examined here.
  for (const char* scheme : {"http://", "https://", "mailto:"})
    if (Tessaril::String::EqualsNoCaseN(url, scheme, std::strlen(scheme))) return true;
  return false;
}

const char* InstallerStatusIconName(int32_t level) {
  if (level == 2) return "Warning";
  if (level == 3 || level > 4) return "Error";
  return "Message";  // 0, 1, 4 and below 0
}

ErrorSheetFrames InstallerResizeErrorSheet(const ErrorSheetFrames& current, double minimumSheetHeight,
                                           double messageTextHeight, double listTextHeight) {
  const double messageHeight = messageTextHeight + 8;
  const double growth = messageHeight - current.messageHeight;
  double listHeight = listTextHeight + 8;
  if (listHeight > 350) listHeight = 350;
  double sheetHeight = current.sheetHeight + growth + (listHeight - current.listHeight);
  // Example: sheet 300 with minimum 250, message 40 high at y 240, list 200 high, texts 52 and 92.
  // The message becomes 60, a growth of 20, and the list wants 100. The sheet would be 220 and is
  // raised to 270, a change of -30.
  if (sheetHeight < minimumSheetHeight + growth) sheetHeight = minimumSheetHeight + growth;
  const double change = sheetHeight - current.sheetHeight;
  ErrorSheetFrames frames = current;
  frames.sheetHeight = sheetHeight;
  // The message keeps its distance to the sheet's top; the list its bottom.
  frames.messageHeight = messageHeight;
  // The top edge must move with the sheet's top. In the example y is 240 - 30 - 20 = 190, so the
  // top is at 250, still 20 below the sheet's.
  frames.messageY = current.messageY + change - growth;
  // Computed from the sheet's change and not from the wanted height, so the list fills what the
  // minimum adds: 200 - 30 - 20 = 150 instead of 100.
  frames.listHeight = current.listHeight + change - growth;
  return frames;
}
