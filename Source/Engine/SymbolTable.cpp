// Symbol tables, their line reader, the global tables and the formatting of
// messages through the installer localisation table.
#include "Engine/SymbolTable.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "Engine/StringHelpers.h"
#include "Tessaril/Format.h"

namespace {

constexpr size_t kInitialBuckets = 8;

// A zero byte counts as a blank here, but line breaks do not. SkipBlanks therefore stops at the
// end of a line, and a key without a value cannot take the next line as its value.
inline bool IsBlank(uint8_t c) { return c == 0 || c == '\t' || c == ' '; }
inline bool IsTokenEnd(uint8_t c) {
  return c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Swaps in a fresh map instead of calling clear, which may keep a large bucket array. The old
// contents are freed when the local map goes out of scope.
void ResetMap(SymbolTable::Map& map) {
  SymbolTable::Map empty(kInitialBuckets);
  empty.max_load_factor(1.0f);
  map.swap(empty);
}

// The six global tables, built together in their fixed order.
struct GlobalTables {
  InstallerLocalization localization;
  PageLocalization pageLocalization;
  PageVisuals pageVisuals;
  InstallerProductData productData;
  InstallerProductDefs productDefs;
  Symbols symbols;
};

// A function-local static is built on the first call, so code that runs during static
// initialisation can reach the tables whatever the order of the source files.
GlobalTables& Tables() {
  static GlobalTables tables;
  return tables;
}

// Builds them during static initialisation, not on the first use from a thread.
[[maybe_unused]] const bool kTablesBuilt = (Tables(), true);

}  // namespace

// ---------------------------------------------------------------------------
// LineReader

InstallerStatus LineReader::Attach(const void* data, uint32_t length) {
  // Keeps the pointer and copies nothing: the bytes must stay valid for as long as lines are read
  // from them.
  data_ = static_cast<const uint8_t*>(data);
  // A null pointer counts as empty data, whatever length comes with it.
  length_ = data ? length : 0;
  position_ = 0;
  return InstallerStatus();
}

// Returns the text up to the line break and steps over the break. CR LF counts as one break, a
// lone CR or LF as one too: "a\r\nb" gives "a" and leaves position_ at 3. Unless the data is at
// its end, a call moves on by at least one byte, which ReadTable's loop relies on.
ByteString LineReader::ReadLine() {
  const uint32_t start = position_;
  while (position_ < length_ && data_[position_] != '\r' && data_[position_] != '\n') ++position_;
  ByteString line(reinterpret_cast<const char*>(data_) + start, position_ - start);
  if (position_ < length_) {
    // The length is tested first, so a CR as the very last byte does not cause a read past the
    // data.
    if (length_ - position_ >= 2 && data_[position_] == '\r' && data_[position_ + 1] == '\n')
      position_ += 2;
    else
      position_ += 1;
  }
  return line;
}

void LineReader::SkipBlanks() {
  while (position_ < length_ && IsBlank(data_[position_])) ++position_;
}

// Also skips the blanks after the token, so a ReadLine that follows starts at the first character
// of the value. The line break is left in place. At a line break or the end of the data the token
// is empty.
ByteString LineReader::ReadToken() {
  const uint32_t start = position_;
  while (position_ < length_ && !IsTokenEnd(data_[position_])) ++position_;
  ByteString token(reinterpret_cast<const char*>(data_) + start, position_ - start);
  SkipBlanks();
  return token;
}

// ---------------------------------------------------------------------------
// SymbolTable

SymbolTable::SymbolTable() : ScopedUse("SymbolTable") {
  Tessaril::Using::AddDependency("SymbolTable", "Tessaril::Memory");
  ResetMap(current_);
  ResetMap(loaded_);
}

SymbolTable::~SymbolTable() = default;

// Puts the braces back, so Expand leaves an unknown name visible as it was written. Tables that
// want another fallback override this.
ByteString SymbolTable::GetUnknownSymbolText(const ByteString& name) const { return "{" + name + "}"; }

// Writes both maps: current_ is what lookups read, loaded_ is the state that ResetToLoaded returns
// to. An existing key is overwritten; ReadTable does its own check for duplicates.
void SymbolTable::DefineSymbol(const ByteString& key, const ByteString& value) {
  // The oldest system the macOS installer supports is fixed, whatever a
  // product document says.
  const ByteString stored = key == "MacOS_SupportedOS" ? ByteString("10,3,9") : value;
  loaded_[key] = stored;
  current_[key] = stored;
}

// Changes current_ alone, so the value lasts until the next ResetToLoaded. A key that was set only
// here disappears then.
void SymbolTable::SetSymbol(const ByteString& key, const ByteString& value) { current_[key] = value; }

void SymbolTable::ResetToLoaded() { current_ = loaded_; }

void SymbolTable::Clear() {
  ResetMap(current_);
  ResetMap(loaded_);
}

bool SymbolTable::IsDefined(const ByteString& key) const { return current_.count(key) != 0; }

// The pointer leads into current_, so it must not be kept across Clear or ResetToLoaded. Null
// means the key is unknown, while a defined but empty value gives a pointer to an empty string.
const ByteString* SymbolTable::Find(const ByteString& key) const {
  const auto found = current_.find(key);
  return found == current_.end() ? nullptr : &found->second;
}

// Makes one pass and does not expand inserted values again, so braces in a value stay as text and
// symbols cannot recurse. With A defined as 1, "x{A}y{" gives "x1y{": an opening brace without a
// closing one is copied as it stands.
ByteString SymbolTable::Expand(const ByteString& text) const {
  if (text.find('{') == ByteString::npos) return text;
  ByteString result;
  result.reserve(text.size());
  size_t position = 0;
  for (;;) {
    const size_t open = text.find('{', position);
    // Without an opening brace close becomes npos as well, so the one test below covers both ways
    // out of the loop.
    const size_t close = open == ByteString::npos ? open : text.find('}', open + 1);
    if (close == ByteString::npos) break;
    result.append(text, position, open - position);
    const ByteString name = text.substr(open + 1, close - open - 1);
    const ByteString* value = Find(name);
    if (value)
      result += *value;
    else
      result += GetUnknownSymbolText(name);
    position = close + 1;
  }
  result.append(text, position, ByteString::npos);
  return result;
}

// Pads the escaped key to 49 columns and adds a space, so values line up from column 51. A longer
// key is not cut; one space still separates it from its value. Entries come in the map's own
// order, which is not sorted. A failed line does not stop the rest: the statuses are merged.
InstallerStatus SymbolTable::Dump(LineSink& writer) const {
  constexpr size_t kKeyColumns = 49;
  InstallerStatus result;
  for (const auto& entry : current_) {
    ByteString line = EscapeXml(entry.first);
    if (line.size() < kKeyColumns) line.append(kKeyColumns - line.size(), ' ');
    line += ' ';
    line += EscapeXml(entry.second);
    result.Merge(writer.WriteLine(line));
  }
  return result;
}

// Takes one line per pass: a key, blanks, then the value up to the line break. "Title  My App"
// defines Title as "My App"; blanks at the end of the value are kept. The first definition wins,
// and as IsDefined looks at the whole table, keys from an earlier read count as well. A repeated
// key gives a warning and reading goes on.
InstallerStatus SymbolTable::ReadTable(LineReader& reader) {
  InstallerStatus result;
  while (!reader.AtEnd()) {
    reader.SkipBlanks();
    const ByteString key = reader.ReadToken();
    // Read before the tests below, since it also consumes the line break. On an empty line
    // ReadToken does not move, so skipping without this call would loop forever.
    const ByteString value = reader.ReadLine();
    if (key.empty() || key[0] == '#') continue;
    if (IsDefined(key)) {
      result.Merge(InstallerStatus::Warning(FormatString(
          "A symbol table contains multiple entries with the key \"%1$s\". (SymbolTable::ReadTable)",
          key.c_str())));
      continue;
    }
    DefineSymbol(key, value);
  }
  return result;
}

namespace {

// The end of the conversion that starts at text[at] ('%'): an optional
// position ("2$"), flags, width, precision, a length and the letter, as far
// as they go; "%%" is two characters.
size_t ConversionEnd(const ByteString& text, size_t at) {
  size_t end = at + 1;
  if (end < text.size() && text[end] == '%') return end + 1;
  // strchr also finds the terminator of the set, so a zero byte in the text has to be ruled out
  // separately.
  const auto skip = [&](const char* set) {
    while (end < text.size() && std::strchr(set, text[end]) != nullptr && text[end] != 0) ++end;
  };
  skip("0123456789$-+ #'.");
  skip("hlLqjztI64");
  // Takes the conversion letter itself. In "%.1fMB" the flags step passes ".1", this takes the
  // 'f', and the end lies at 'M'.
  if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

}  // namespace

ByteString LocalizationTable::GetUnknownSymbolText(const ByteString& name) const {
  ByteString readable = "<";
  for (size_t at = 0; at < name.size();) {
    if (name[at] != '%') {
      readable += name[at++];
      continue;
    }
    const size_t end = ConversionEnd(name, at);
    const bool literal = end == at + 2 && name[at + 1] == '%';
    // A size of 1 means that only the opening bracket is there, and no space goes after it.
    if (!literal && readable.size() > 1 && readable.back() != ' ') readable += ' ';
    readable.append(name, at, end - at);
    if (!literal && end < name.size() && name[end] != ' ') readable += ' ';
    at = end;
  }
  return readable + ">";
}

ByteString InstallerProductData::GetUnknownSymbolText(const ByteString& name) const {
  return name == "DisplayProductName" ? ByteString("Installer") : ByteString();
}

ByteString InstallerTomeSymbolTable::GetUnknownSymbolText(const ByteString&) const { return "?"; }

InstallerLocalization& GetInstallerLocalization() { return Tables().localization; }
PageLocalization& GetPageLocalization() { return Tables().pageLocalization; }
PageVisuals& GetPageVisuals() { return Tables().pageVisuals; }
InstallerProductData& GetInstallerProductData() { return Tables().productData; }
InstallerProductDefs& GetInstallerProductDefs() { return Tables().productDefs; }
Symbols& GetSymbols() { return Tables().symbols; }

// An OverrideTitle wins. Otherwise DisplayProductName is used, and if that is undefined too the
// table's fallback gives "Installer".
ByteString GetDisplayTitle() {
  InstallerProductData& data = GetInstallerProductData();
  return data.Expand(data.IsDefined("OverrideTitle") ? "{OverrideTitle}" : "{DisplayProductName}");
}

// ---------------------------------------------------------------------------
// The localised messages

ByteString LocalizedFormat(const char* format) {
  // Builds two versions of the message side by side and returns one of them. The result is still a
  // format string; FormatLocalizedV fills in the arguments.
  const SymbolTable& table = GetInstallerLocalization();
  const ByteString text(format ? format : "");
  ByteString expanded;  // the keys' localised texts where they fit
  ByteString contract;  // every key in its "<key>" form: the code's own placeholders
  size_t position = 0;
  for (;;) {
    const size_t open = text.find('{', position);
    const size_t close = open == ByteString::npos ? open : text.find('}', open + 1);
    if (close == ByteString::npos) {
      expanded.append(text, position, ByteString::npos);
      contract.append(text, position, ByteString::npos);
      break;
    }
    expanded.append(text, position, open - position);
    contract.append(text, position, open - position);
    const ByteString name = text.substr(open + 1, close - open - 1);
    const ByteString unknown = table.GetUnknownSymbolText(name);
    const ByteString* localised = table.Find(name);
    const ByteString signature = FormatSignature(name.c_str());
    // A translation is used only if it takes the same arguments as its key. If the text for
    // "ErrorWriting%s" held a %d instead, the formatter would read a string argument as a number,
    // so the bracketed key is shown instead.
    if (localised && signature != "?" && FormatSignature(localised->c_str()) == signature)
      expanded += *localised;
    else
      expanded += unknown;
    contract += unknown;
    position = close + 1;
  }
  // A translation may name its arguments by position; that counts from the
  // start of the whole message, so the whole message must still read the
  // arguments as the code passes them.
  const ByteString wanted = FormatSignature(contract.c_str());
  // A mismatch here drops every translation in the message, not just one, because positions count
  // across the whole text.
  return FormatSignature(expanded.c_str()) == wanted ? expanded : contract;
}

// The text in braces is both lookup key and format: "{ErrorWriting%s}" looks up "ErrorWriting%s",
// and its translation takes the string argument. Arguments go in after the lookup, so braces
// inside a path passed as an argument are not taken for a key. A path joined into the format
// itself would be.
ByteString FormatLocalized(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ByteString result = FormatLocalizedV(format, arguments);
  va_end(arguments);
  return result;
}

ByteString FormatLocalizedV(const char* format, va_list arguments) {
  // The one place where messages take their paths in: shown as the
  // platform shows paths.
  return ToDisplayText(FormatStringV(LocalizedFormat(format ? format : "").c_str(), arguments));
}

// Units are decimal: 2,500,000 bytes give 2.5 in MB and 1,500,000,000 give 1.5 in GB. The unit is
// part of the localisation key, so a translation can change it. Without dashForZero, zero is shown
// as 0.0 in MB.
ByteString FormatByteSize(uint64_t bytes, bool dashForZero) {
  if (dashForZero && bytes == 0) return "--";
  if (bytes >= 1000000000ull) return FormatLocalized("{%.1fGB}", static_cast<double>(bytes) / 1000000000.0);
  return FormatLocalized("{%.1fMB}", static_cast<double>(bytes) / 1000000.0);
}
