// The engine's XML frame and symbol-table reader on hostile documents. Byte 0
// picks the reader:
//   0: a symbol-table document read into the installer localisation table,
//      then messages formatted through it (translations whose conversions do
//      not match their keys must never reach the formatter);
//   1: a document through a parser with if/then/else and dataset blocks;
//   2: the raw bytes as symbol-table lines, then expanded;
//   3: an install script through the install-script parser, into an
//      operation list that is then cleared.
// Documents are fed from an in-memory file through the frame's own chunked
// loader.
#include <cstring>

#include "Engine/AttributeParser.h"
#include "Engine/ConditionalBlocks.h"
#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"
#include "FuzzInput.h"
#include "Tessaril/Kavex/ZFileIO.h"

namespace {

class BlockParser : public XMLParser, public ComparisonParser, public DatasetParser {
 public:
  InstallerStatus Item(const char** attributes) {
    for (const char** p = attributes; p && p[0]; p += 2) items += GetSymbols().Expand(p[1]);
    return InstallerStatus();
  }
  ByteString items;

 protected:
  InstallerStatus BeginDocument() override { return InstallerStatus(); }
  InstallerStatus StartElement(const char* name, const char** attributes) override {
    static const Table starts({
        {"if", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::BeginIf>},
        {"then", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::Then>},
        {"else", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::ToggleElse>},
        {"dataset", ElementHandler<BlockParser, DatasetParser, &DatasetParser::BeginDataset>},
        {"item", ElementHandler<BlockParser, BlockParser, &BlockParser::Item>},
    });
    return starts.Parse(*this, name, attributes);
  }
  InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
  InstallerStatus EndElement(const char* name) override {
    static const Table ends({
        {"if", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::EndIf>},
        {"else", ElementHandler<BlockParser, ComparisonParser, &ComparisonParser::ToggleElse>},
        {"dataset", ElementHandler<BlockParser, DatasetParser, &DatasetParser::EndDataset>},
    });
    return ends.Parse(*this, name, nullptr);
  }
  InstallerStatus EndDocument() override { return InstallerStatus(); }

 private:
  using Table = AttributeParser<BlockParser, const char**>;
};

InstallerStatus Load(XMLParser& parser, std::vector<uint8_t>& bytes) {
  KvxMemoryBuffer memory{static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  HZFile* file = nullptr;
  if (!ZFileOpenMemoryIOUnit(&memory, &file) || !file) return InstallerStatus::Error("no memory unit");
  InstallerStatus status = parser.InternalLoad(file, "fuzz.xml");
  (void)HZFile::Release(file);
  return status;
}

void CheckStatus(const InstallerStatus& status) {
  if (status.level < 0 || status.level > InstallerStatus::kStopped) fuzz::Fail();
  if (status.message.size() > 4095 && status.level >= InstallerStatus::kError &&
      status.message.find("(XMLParser::InternalLoad)") != ByteString::npos)
    fuzz::Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const unsigned which = unsigned(in.Take(1)) % 4;
  std::vector<uint8_t> bytes(in.data, in.data + in.size);
  switch (which) {
    case 0: {
      InstallerLocalization& table = GetInstallerLocalization();
      SymbolTableParser parser(table, "localization", true);
      CheckStatus(Load(parser, bytes));
      const ByteString message =
          FormatLocalized("{Error%dOpening%s} {A%s} {B%d} {%.1fGB} {ContactTechSupport} (Fuzz)", 5, "name", "a",
                          7, 2.5);
      if (message.size() > 4095) fuzz::Fail();
      table.Clear();
      break;
    }
    case 1: {
      GetConditions().Set("Win32", true);
      BlockParser parser;
      CheckStatus(Load(parser, bytes));
      break;
    }
    case 2: {
      Symbols table;
      LineReader reader;
      (void)reader.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()));
      CheckStatus(table.ReadTable(reader));
      const ByteString text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      (void)table.Expand(text);
      break;
    }
    case 3: {
      GetConditions().Set("Win32", true);
      FileOperationList operations;
      FileListParser parser(operations);
      CheckStatus(Load(parser, bytes));
      operations.Clear();
      break;
    }
  }
  return 0;
}
