// The XML frame under every installer document: expat driven over a file on
// disk or inside an archive, its callbacks turned into virtual operations
// that return InstallerStatus records.
//
// A document is always parsed to its end: every callback's status is merged
// into the parser's result and later callbacks still run after an error; only
// a read or syntax error stops the load, and is then its whole result. expat
// keeps its default protection against entity expansion and never loads
// external entities.
#pragma once

#include <cstdint>

#include <expat.h>

#include "Engine/InstallerStatus.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Kavex/ZFileHandles.h"

class HZFile;

class XMLParser {
 public:
  /// Bytes read and parsed per call.
  static constexpr uint32_t kChunkSize = 0x20000;

  XMLParser();
  virtual ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  InstallerStatus LoadXMLFromFile(const ByteString& path);
  /// Archive 0 searches every open archive.
  InstallerStatus LoadXMLFromArchive(HZArchive archive, const ByteString& name);
  /// A document of the installer data by name: the install-media copy that
  /// ResolveInstallMediaPath finds in the archive, else the name itself; an
  /// optional document that is nowhere succeeds without being parsed.
  InstallerStatus LoadXMLResource(HZArchive archive, const ByteString& name, bool optional);
  /// Feeds an open file to expat; the path names it in messages.
  InstallerStatus InternalLoad(HZFile* file, const ByteString& path);

  /// The worst status so far (a load does not reset it).
  const InstallerStatus& GetResult() const { return result_; }

 protected:
  virtual InstallerStatus BeginDocument() = 0;
  /// attributes: expat's NULL-terminated array of names and values.
  virtual InstallerStatus StartElement(const char* name, const char** attributes) = 0;
  /// UTF-8 text, entities decoded, line ends as LF.
  virtual InstallerStatus CharacterData(const char* bytes, int length) = 0;
  /// False for a parser that ignores all text: expat then does not report it.
  virtual bool ReadsCharacterData() const { return true; }
  virtual InstallerStatus EndElement(const char* name) = 0;
  virtual InstallerStatus EndDocument() = 0;

  /// expat's current line (for messages of subclasses).
  uint32_t GetCurrentLine() const;

 private:
  static void OnStartElement(void* user, const XML_Char* name, const XML_Char** attributes);
  static void OnEndElement(void* user, const XML_Char* name);
  static void OnCharacterData(void* user, const XML_Char* bytes, int length);

  InstallerStatus result_;        // worst status of everything done so far
  XML_Parser parser_ = nullptr;   // created with the parser, reset by every load
};

/// Mix-in of parsers that read the text of one element as a symbol table.
class SymbolTableBlockParser {
 protected:
  SymbolTableBlockParser();
  void BeginBlock(SymbolTable& target);
  void AppendText(const char* bytes, int length);
  /// Reads the collected text into the target; the text is emptied.
  InstallerStatus EndBlock();
  bool InBlock() const { return inBlock_; }

 private:
  SymbolTable* blockTarget_ = nullptr;  // where the text is read
  bool inBlock_ = false;                // between the element's start and end
  ByteString text_;                     // the collected text
};

/// Reads a symbol-table document: one element of the given name, whose text
/// holds key and value lines.
class SymbolTableParser : public XMLParser, public SymbolTableBlockParser {
 public:
  SymbolTableParser(SymbolTable& table, const char* element, bool clearFirst);

 protected:
  InstallerStatus BeginDocument() override;
  InstallerStatus StartElement(const char* name, const char** attributes) override;
  InstallerStatus CharacterData(const char* bytes, int length) override;
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndDocument() override;

 private:
  SymbolTable& table_;   // the table to fill
  const char* element_;  // the one element name the document may hold
  bool clearFirst_;      // clear the table before reading
};
