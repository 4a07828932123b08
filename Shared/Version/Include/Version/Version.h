// The value types of component detection: four-part versions, four-character
// codes, detected component records, the reading of an executable's version
// and the two XML documents that describe components: the component
// description "TessarilComponent.xml" and the record-text document.
//
// Layout: ComponentVersion.cpp holds the values, ComponentXml.cpp both XML
// documents; FileVersion_Win32.cpp reads version resources and
// FileVersion_Posix.cpp the information dictionary of a bundle.
//
// Versions and records are plain values with no locks; a parse lives on the
// thread that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Tessaril/Sys/Allocator_STL.h"

namespace Version {

using Tessaril::Sys::String;

/// The four parts of a version without its text: the raw result of reading
/// one. -1 in every part until set.
struct VersionNumbers {
  int32_t parts[4] = {-1, -1, -1, -1};

  /// Copies the numbers into the place; nothing for a null place.
  void CopyTo(VersionNumbers* place) const {
    if (place) *place = *this;
  }
};

/// A version a.b.c.d of four signed 32-bit parts, with an optional owned
/// text that copies never take. All parts -1 is the unset version; a
/// version is valid when every part is 0 or more.
class ComponentVersion {
 public:
  /// The unset version, no text.
  constexpr ComponentVersion() = default;
  /// The parts of the other version, no text.
  ComponentVersion(const ComponentVersion& other);
  /// Takes the other version's parts; this version's text stays.
  ComponentVersion& operator=(const ComponentVersion& other);
  ~ComponentVersion();

  /// That version, no text.
  static ComponentVersion FromParts(int32_t a, int32_t b, int32_t c, int32_t d);
  /// The version of "%d.%d.%d.%d" as the C library's scanf reads it: blanks
  /// and a sign before each number are accepted, anything after the fourth
  /// ignored. Unset for a null or empty text, fewer than four numbers, a
  /// negative part or a number beyond the 32-bit range.
  static ComponentVersion Parse(const char* text);
  /// -1, 0 or 1 by the parts in order, compared as signed numbers (so the
  /// unset version is below every valid one).
  static int Compare(const ComponentVersion& a, const ComponentVersion& b);
  /// Compare(a, b) == 1.
  static bool IsGreater(const ComponentVersion& a, const ComponentVersion& b);

  /// Takes the other version's parts; this version's text stays.
  void CopyFrom(const ComponentVersion& other);
  /// Takes the numbers as parts; this version's text stays.
  void SetNumbers(const VersionNumbers& numbers);
  /// "a.b.c.d", each part with "%d".
  [[nodiscard]] String ToString() const;
  /// Every part is 0 or more.
  [[nodiscard]] bool IsValid() const;
  /// The part at index 0 to 3. The caller keeps to that range; an index
  /// outside it is reported (POSIX build) and answers -1.
  [[nodiscard]] int32_t GetPart(int index) const;
  /// The number of parts, 4.
  static constexpr int Size() { return 4; }

  /// The owned text; null when there is none.
  [[nodiscard]] const String* GetText() const { return text_; }
  /// Replaces the owned text with a copy of the given one (null: none).
  void SetText(const char* text);

  /// The process-wide unset version.
  static const ComponentVersion Unset;

 private:
  int32_t parts_[4] = {-1, -1, -1, -1};
  String* text_ = nullptr;  // owned; deleted with the version
};

/// Reads the version of the executable at the UTF-8 path into `version`'s
/// parts (its text stays). Windows: the fixed file information of its
/// version resource; POSIX: the bundle's "TessarilFileVersion", else its
/// "CFBundleVersion". False, with the version unchanged, for a null version,
/// an empty path or a file without a readable version.
[[nodiscard]] bool ReadFileVersion(const char* path, ComponentVersion* version);
/// The four numbers of the executable's version (all 0 first). Windows: the
/// file must exist as a file and carry a version resource whose root block
/// holds the whole fixed file information; POSIX: the bundle version rules.
[[nodiscard]] bool ReadFileVersionNumbers(const char* path, VersionNumbers* numbers);

/// Exactly four characters and a zero byte: the first four characters of a
/// text, zero bytes past its end. Codes are ASCII; they order as their four
/// bytes read as a big-endian number.
class FourCharCode {
 public:
  FourCharCode() = default;
  /// The text's first four characters (null: four zero bytes).
  explicit FourCharCode(const char* text);

  /// The non-zero characters in order.
  [[nodiscard]] String ToString() const;
  /// The four bytes as a big-endian number.
  [[nodiscard]] uint32_t ToNumber() const;
  /// True when the text has at most four characters and equals the code at
  /// every position up to the code's first zero byte (the text F2X matches
  /// the code F2); false for null.
  [[nodiscard]] bool Matches(const char* text) const;
  /// The five bytes, terminated.
  [[nodiscard]] const char* Data() const { return bytes_; }

  friend bool operator==(const FourCharCode& a, const FourCharCode& b) { return a.ToNumber() == b.ToNumber(); }
  friend bool operator!=(const FourCharCode& a, const FourCharCode& b) { return !(a == b); }
  friend bool operator<(const FourCharCode& a, const FourCharCode& b) { return a.ToNumber() < b.ToNumber(); }

 private:
  char bytes_[5] = {0, 0, 0, 0, 0};
};

using FourCharCodeList = std::vector<FourCharCode, Tessaril::Memory::AllocSTL<FourCharCode>>;

/// One detected component.
struct ComponentRecord {
  FourCharCode program;    // the product or program it belongs to ("RoR", "F2", "CLNT", ...)
  FourCharCode component;  // which component of it ("Game", "Win", "base", a locale such as "enUS")
  String path;             // where the component was located (not where its description lay)
  String version;          // the version as found, not parsed

  /// By program code, then component code; path and version take no part.
  friend bool operator<(const ComponentRecord& a, const ComponentRecord& b) {
    if (a.program != b.program) return a.program < b.program;
    return a.component < b.component;
  }
};

using ComponentRecordList = std::vector<ComponentRecord, Tessaril::Memory::AllocSTL<ComponentRecord>>;

/// Parses a component description: every "component" element appends one
/// record of its "product", "name" and "version" texts, in document order,
/// each with the located path; other elements are ignored anywhere. A
/// program code "FP2" becomes "F2". The text of an element is all its pieces
/// together, however the parser splits them. True when the whole text
/// parsed; records completed before an error stay (the list is not emptied).
[[nodiscard]] bool ParseComponentXml(ComponentRecordList* records, const char* locatedPath, const char* text,
                                     size_t length);
/// The same over a terminated text (null counts as "").
[[nodiscard]] bool ParseComponentXml(ComponentRecordList* records, const char* locatedPath, const char* text);

/// Texts of a record-text document, keyed by record.
using RecordTextMap = std::map<ComponentRecord, String, std::less<ComponentRecord>,
                               Tessaril::Memory::AllocSTL<std::pair<const ComponentRecord, String>>>;

/// Associates the texts of a record-text document with records detected
/// before. Each "record" element names a program and a component; the
/// first candidate of that program whose component code matches the
/// component becomes the element's record (and is no longer a candidate),
/// and the element's text is stored for it. Lives for one document.
class RecordTextReader {
 public:
  explicit RecordTextReader(const ComponentRecordList& candidates);

  /// Parses the document through the handlers below; true when the whole
  /// text parsed.
  [[nodiscard]] bool Parse(const char* text, size_t length);

  /// Start of an element: a "record" applies its attributes.
  void OnRecordStart(const char* name, const char** attributes);
  /// A piece of text: one that begins with a line break is layout and is
  /// ignored; the others make the current record's text, the first piece of
  /// an element replacing what an earlier element stored.
  void OnRecordText(const char* text, size_t length);
  /// End of an element: a "record" ends its program and record.
  void OnRecordEnd(const char* name);

  /// The texts found, by record.
  [[nodiscard]] const RecordTextMap& GetTexts() const { return texts_; }
  /// The candidates not claimed yet, in their order.
  [[nodiscard]] const ComponentRecordList& GetCandidates() const { return candidates_; }

 private:
  void ApplyRecordAttributes(const char** attributes);
  void SetCurrentRecordText(const char* text, size_t length);

  String program_;                 // the "program" attribute of the open record
  bool hasCurrent_ = false;        // current_ names a record of the map
  bool freshText_ = false;         // no piece of the open record's text stored yet
  ComponentRecord current_;        // the open record's entry
  ComponentRecordList candidates_; // records not claimed yet
  RecordTextMap texts_;            // the texts found
};

}  // namespace Version
