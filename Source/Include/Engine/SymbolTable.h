// Symbol tables: named string values read from installer documents and
// expanded into texts written as "{Name}".
//
// A table keeps two maps: the values as loaded (documents, DefineSymbol) and
// the values in force (loaded plus runtime SetSymbol), so that runtime
// overrides can be dropped in one step (ResetToLoaded). Subclasses differ only
// in what a name the table lacks expands to. Tables have no lock: the
// controller writes them on the user-interface thread while no worker runs.
//
// The localised messages are formatted here too, through the installer
// localisation table (the status record's messages, sizes).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "Engine/InstallerStatus.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Using.h"

/// Where a table writes its lines (the install files' LineWriter).
class LineSink {
 public:
  virtual InstallerStatus WriteLine(const ByteString& text) = 0;

 protected:
  ~LineSink() = default;
};

/// An in-memory cursor over a block of text owned by the caller.
class LineReader {
 public:
  LineReader() = default;
  /// Starts reading the block from its first byte.
  InstallerStatus Attach(const void* data, uint32_t length);
  bool AtEnd() const { return position_ >= length_; }
  /// The bytes up to the next CR or LF (or the end); consumes one line end:
  /// CR LF as a pair, else a single CR or LF.
  ByteString ReadLine();
  /// Advances over NUL, tab and space (not CR or LF).
  void SkipBlanks();
  /// The bytes up to the first NUL or ASCII white space, then SkipBlanks.
  ByteString ReadToken();

 private:
  const uint8_t* data_ = nullptr;  // the text; the caller keeps it alive
  uint32_t length_ = 0;            // bytes in the text
  uint32_t position_ = 0;          // next unread byte
};

class SymbolTable : public Tessaril::Using::ScopedUse {
 public:
  SymbolTable();
  virtual ~SymbolTable();

  /// The text that stands for a name the table lacks: "{name}".
  virtual ByteString GetUnknownSymbolText(const ByteString& name) const;

  /// Sets the key in both maps. "MacOS_SupportedOS" always stores "10,3,9".
  void DefineSymbol(const ByteString& key, const ByteString& value);
  /// Sets the key in the values in force only.
  void SetSymbol(const ByteString& key, const ByteString& value);
  void ResetToLoaded();
  void Clear();
  bool IsDefined(const ByteString& key) const;
  /// The value in force, null when the key is not defined.
  const ByteString* Find(const ByteString& key) const;
  /// Every "{name}" replaced once, left to right; replacements are never
  /// scanned again, and a "{" without a later "}" ends the expansion.
  ByteString Expand(const ByteString& text) const;
  /// Key and value lines (key, blanks, the rest of the line); "#" comments and
  /// blank lines skipped; a duplicate key keeps its first value and gives a
  /// warning. Never fails.
  InstallerStatus ReadTable(LineReader& reader);

  /// One line per value in force, in the map's own order: the key and the
  /// value XML-escaped, the key left-aligned in 49 columns, a space, the
  /// value. Lines are not cut, however long. Every write is tried; the worst
  /// status.
  InstallerStatus Dump(LineSink& writer) const;

  using Map = std::unordered_map<ByteString, ByteString, Tessaril::Hash::StdStringHash,
                                 Tessaril::Hash::StdStringEqual,
                                 Tessaril::Memory::AllocSTL<std::pair<const ByteString, ByteString>>>;
  /// The values in force (the uninstall data dumps them).
  const Map& Current() const { return current_; }

 private:
  Map current_;  // values in force
  Map loaded_;   // values as defined
};

/// Localisation tables: a missing name is "<name>", each of its conversions
/// set apart by spaces, so that the arguments formatted into it stay apart
/// from its words ("{Error%dOpening%s}" reads "<Error 5 Opening C:\a.kvx>").
class LocalizationTable : public SymbolTable {
 public:
  ByteString GetUnknownSymbolText(const ByteString& name) const override;
};
class InstallerLocalization : public LocalizationTable {};
class PageLocalization : public LocalizationTable {};
class PageVisuals : public LocalizationTable {};

/// Product data: "Installer" for DisplayProductName, "" for anything else.
class InstallerProductData : public SymbolTable {
 public:
  ByteString GetUnknownSymbolText(const ByteString& name) const override;
};
class InstallerProductDefs : public SymbolTable {};
class Symbols : public SymbolTable {};

/// The start-up's table of tome-name candidates: anything unknown is "?".
class InstallerTomeSymbolTable : public SymbolTable {
 public:
  ByteString GetUnknownSymbolText(const ByteString& name) const override;
};

/// The global tables, built in this order by one static initialiser.
InstallerLocalization& GetInstallerLocalization();
PageLocalization& GetPageLocalization();
PageVisuals& GetPageVisuals();
InstallerProductData& GetInstallerProductData();
InstallerProductDefs& GetInstallerProductDefs();
Symbols& GetSymbols();

/// The product's display title: "{OverrideTitle}" when the product data holds
/// it, else "{DisplayProductName}" ("Installer" when that is missing too).
ByteString GetDisplayTitle();

/// Expands the localisation keys of the format (once; braces inside the
/// arguments and inside localised texts stay as they are), then formats the
/// arguments into at most 4,095 bytes. A key the table lacks becomes "<key>"
/// (LocalizationTable's form: its arguments set apart by spaces).
/// A localised text whose conversions differ from its key's is not used as a
/// format: the "<key>" form is formatted instead, so installer data can never
/// make the formatter read an argument as something it is not. The message
/// comes out as ToDisplayText shows it (its paths with '/' on macOS).
ByteString FormatLocalized(const char* format, ...);
ByteString FormatLocalizedV(const char* format, va_list arguments);
/// The format FormatLocalized formats its arguments with: for many lines of
/// one format, expanded once and given to FormatString.
ByteString LocalizedFormat(const char* format);
/// "--" for 0 with the dash flag; else "{%.1fGB}" or "{%.1fMB}" localised.
ByteString FormatByteSize(uint64_t bytes, bool dashForZero);
