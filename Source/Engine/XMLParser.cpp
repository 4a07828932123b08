// The XML frame on expat and the symbol-table document parser.
#include "Engine/XMLParser.h"

#include "Engine/InstallerFile.h"
#include "Engine/KVXArchive.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Kavex/ZFileApi.h"

namespace {
// Runs expat over a file or archive member in chunks and passes the events to handlers that
// derived parsers supply. The static callbacks recover the parser object from expat's user data
// and merge each handler's status into result_, which the load returns. The symbol-table parser
// built on this gathers an element's text, which expat may deliver in pieces, and reads it as a
// table when the element ends. One object can load several documents in turn, as expat is reset
// before each.
constexpr size_t kBlockReserve = 4096;
}  // namespace

// Creation can yield null; InternalLoad tests for it and reports it as lack of memory.
XMLParser::XMLParser() : parser_(XML_ParserCreate(nullptr)) {}

XMLParser::~XMLParser() {
  if (parser_) XML_ParserFree(parser_);
}

uint32_t XMLParser::GetCurrentLine() const {
  return parser_ ? static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_)) : 0;
}

// Merging a fatal status does not stop expat: later events still arrive, so handlers must cope
// with being called after one of them failed.
void XMLParser::OnStartElement(void* user, const XML_Char* name, const XML_Char** attributes) {
  XMLParser* self = static_cast<XMLParser*>(user);
  self->result_.Merge(self->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* user, const XML_Char* name) {
  XMLParser* self = static_cast<XMLParser*>(user);
  self->result_.Merge(self->EndElement(name));
}

void XMLParser::OnCharacterData(void* user, const XML_Char* bytes, int length) {
  XMLParser* self = static_cast<XMLParser*>(user);
  self->result_.Merge(self->CharacterData(bytes, length));
}

InstallerStatus XMLParser::InternalLoad(HZFile* file, const ByteString& path) {
  const ByteString windows = ToWindowsPath(path);
  const int64_t size = ZFileGetFileSize(file);
  if (size < 0)
    return InstallerStatus::Error(
        FormatLocalized("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0, windows.c_str()));
  if (!parser_ || !XML_ParserReset(parser_, nullptr))
    return InstallerStatus::Error(FormatLocalized("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                                                  XML_ErrorString(XML_ERROR_NO_MEMORY), 0u, windows.c_str()));
  // Resetting the parser clears its user data and handlers, so they are set again for each
  // document.
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, OnStartElement, OnEndElement);
  XML_SetCharacterDataHandler(parser_, ReadsCharacterData() ? OnCharacterData : nullptr);
  result_.Merge(BeginDocument());

  uint64_t remaining = static_cast<uint64_t>(size);
  for (;;) {
    // A file of exactly two chunks ends with its second full chunk, with no empty one after it. An
    // empty file still makes one pass with a chunk of 0, and expat reports the missing root
    // element.
    const bool final = remaining <= kChunkSize;
    const uint32_t chunk = final ? static_cast<uint32_t>(remaining) : kChunkSize;
    // expat's own buffer holds at least one byte, so that the final empty
    // chunk of an empty file is parsed as well.
    void* buffer = XML_GetBuffer(parser_, chunk ? static_cast<int>(chunk) : 1);
    bool parsed = buffer != nullptr;
    if (parsed && chunk) {
      uint32_t done = 0;
      // The size was taken up front, so a short read counts as a media error just as a failed one
      // does.
      if (!ZFileReadFile(file, buffer, chunk, &done) || done != chunk)
        return InstallerStatus::Error(FormatLocalized(
            "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)", 0, windows.c_str(),
            GetPathRootOrUnknown(windows).c_str()));
    }
    if (parsed) parsed = XML_ParseBuffer(parser_, static_cast<int>(chunk), final) != XML_STATUS_ERROR;
    // Without a buffer nothing was parsed, so the message names lack of memory instead of asking
    // expat for its error.
    if (!parsed)
      return InstallerStatus::Error(FormatLocalized(
          "Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
          XML_ErrorString(buffer ? XML_GetErrorCode(parser_) : XML_ERROR_NO_MEMORY),
          static_cast<unsigned>(XML_GetCurrentLineNumber(parser_)), windows.c_str()));
    if (final) break;
    remaining -= chunk;
  }
  // Reached after the whole document has parsed; read and syntax errors return earlier and skip
  // EndDocument.
  result_.Merge(EndDocument());
  return result_;
}

InstallerStatus XMLParser::LoadXMLFromFile(const ByteString& path) {
  InstallerFile file;
  result_.Merge(file.OpenForReading(path));
  if (result_.IsFatal()) return result_;
  return InternalLoad(file.GetHandle(), path);
}

InstallerStatus XMLParser::LoadXMLFromArchive(HZArchive archive, const ByteString& name) {
  KVXFile file;
  result_.Merge(file.Open(name, archive));
  if (result_.IsFatal()) return result_;
  return InternalLoad(file.GetHandle(), name);
}

InstallerStatus XMLParser::LoadXMLResource(HZArchive archive, const ByteString& name, bool optional) {
  ByteString path = ResolveInstallMediaPath(archive, name);
  // An empty path means the resource was not found. That is fine for an optional one; for a
  // required one the plain name is opened, so that a failure is reported under that name.
  if (path.empty()) {
    if (optional) return InstallerStatus();
    path = name;
  }
  KVXFile file;
  result_.Assign(file.Open(path, archive));
  if (!result_.IsFatal()) result_.Merge(InternalLoad(file.GetHandle(), path));
  return result_;
}

// ---------------------------------------------------------------------------
// Symbol-table documents

SymbolTableBlockParser::SymbolTableBlockParser() { text_.reserve(kBlockReserve); }

// Keeps the table's address, so the table must live until EndBlock has read the text into it.
void SymbolTableBlockParser::BeginBlock(SymbolTable& target) {
  blockTarget_ = &target;
  inBlock_ = true;
}

void SymbolTableBlockParser::AppendText(const char* bytes, int length) {
  if (inBlock_ && length > 0) text_.append(bytes, static_cast<size_t>(length));
}

InstallerStatus SymbolTableBlockParser::EndBlock() {
  InstallerStatus status;
  if (blockTarget_) {
    LineReader reader;
    (void)reader.Attach(text_.data(), static_cast<uint32_t>(text_.size()));
    status = blockTarget_->ReadTable(reader);
  }
  // Cleared after ReadTable, because the reader works on this text. The next block then starts
  // empty.
  text_.clear();
  inBlock_ = false;
  return status;
}

SymbolTableParser::SymbolTableParser(SymbolTable& table, const char* element, bool clearFirst)
    : table_(table), element_(element), clearFirst_(clearFirst) {}

InstallerStatus SymbolTableParser::BeginDocument() {
  // Done once per document, so several elements in one document add to the same table.
  if (clearFirst_) table_.Clear();
  return InstallerStatus();
}

InstallerStatus SymbolTableParser::StartElement(const char* name, const char**) {
  // Holds at any depth: the root and whatever is nested in it must carry the expected name. A
  // wrong element returns before BeginBlock and opens no block.
  if (!Tessaril::String::Equals(name, element_))
    return InstallerStatus::Error(FormatString("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
  BeginBlock(table_);
  return InstallerStatus();
}

InstallerStatus SymbolTableParser::CharacterData(const char* bytes, int length) {
  AppendText(bytes, length);
  return InstallerStatus();
}

InstallerStatus SymbolTableParser::EndElement(const char* name) {
  if (!Tessaril::String::Equals(name, element_))
    return InstallerStatus::Error(FormatString("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
  return EndBlock();
}

InstallerStatus SymbolTableParser::EndDocument() { return InstallerStatus(); }
