// The install-script elements that act while the script is parsed: `replace`
// overrides a runtime symbol, `patch_archive` and `reuse_archive` open the
// archives that the repacks look in before the script's own, and the
// deprecated `copy`, `extract` and `move` are rewritten into the operations
// that replaced them.
//
// Paths are joined without a fixed buffer: a long path is never cut into
// the name of another archive; the archive library refuses what is too long.
#include "Engine/FileListParser.h"

#include <vector>

#include "Engine/ArchiveOperations.h"
#include "Engine/AttributeParser.h"
#include "Engine/ControllerServices.h"
#include "Engine/FolderOperations.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallStructure.h"
#include "Engine/InstallerState.h"
#include "Engine/KeywordTable.h"
#include "Engine/PatchList.h"
#include "Engine/Repack.h"
#include "Engine/RepackTargets.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/String.h"

namespace {

// Patch archives sit below the archives of the phases, reuse archives below
// the patch archives (the sequence restarts at 6000 every phase).
constexpr uint32_t kPatchPriorityOffset = 1000;
// Subtracted from the archive sequence number, so that with a sequence of 6005 a patch archive
// gets priority 5005 and a reuse archive 4005. The result is unsigned and would wrap to a huge
// priority if the sequence were below the offset.
constexpr uint32_t kReusePriorityOffset = 2000;
constexpr uint32_t kPatchArchiveFlags = ZFILE_OPEN_NO_BASE_OFFSET;
// These apply only when an archive is opened by its path; a view named after '#' is opened without
// them.
constexpr uint32_t kReuseArchiveFlags = ZFILE_OPEN_NO_BASE_OFFSET | ZFILE_OPEN_KEEP_DELTA | ZFILE_OPEN_LOAD_TABLES |
                                        ZFILE_OPEN_KEEP_MD5 | ZFILE_OPEN_HEADER_AT_START;

// The attributes of `replace`, `patch_archive` and `reuse_archive`.
struct ParseTimeAttributes {
  // Each element's table fills only its own members: `replace` sets symbol and with, the archive
  // elements set path. A member left empty means the attribute was absent or empty, and the checks
  // for required attributes rely on that.
  ByteString symbol;  // as written
  ByteString with;    // expanded
  ByteString path;    // as written
};

InstallerStatus SetSymbolName(ParseTimeAttributes& target, const char* value) {
  target.symbol = value ? value : "";
  return InstallerStatus();
}

// The value is expanded while the script is parsed, so it takes the symbols as they stand at this
// element; a later `replace` does not change text already stored.
InstallerStatus SetWith(ParseTimeAttributes& target, const char* value) {
  target.with = GetSymbols().Expand(value ? value : "");
  return InstallerStatus();
}

InstallerStatus SetArchivePath(ParseTimeAttributes& target, const char* value) {
  target.path = value ? value : "";
  return InstallerStatus();
}

// Reads the attributes; an error stops at once.
InstallerStatus ReadAttributes(const AttributeParser<ParseTimeAttributes>& table, const char** attributes,
                               ParseTimeAttributes& target) {
  InstallerStatus result;
  // The attributes are a flat list of name and value pointers, ended by a null name. A null list
  // counts as no attributes. Warnings are merged and the loop goes on; only a fatal status ends
  // it.
  for (const char** p = attributes; p && p[0]; p += 2) {
    result.Merge(table.Parse(target, p[0], p[1]));
    if (result.IsFatal()) break;
  }
  return result;
}

// The `path` of an archive element: as written, and required.
InstallerStatus ReadArchivePath(const char** attributes, const char* element, const char* handler,
                                ParseTimeAttributes& values) {
  // One table serves both archive elements; element and handler only fill in the error text.
  static const AttributeParser<ParseTimeAttributes> table({{"path", &SetArchivePath}});
  InstallerStatus status = ReadAttributes(table, attributes, values);
  if (!status.IsFatal() && values.path.empty())
    status = InstallerStatus::Error(FormatLocalized(
        "A %s tag is missing its path. {ContactTechSupport} (FileListParser::%s)\n", element, handler));
  return status;
}

// The two extra characters are for the separator and the terminating null: a folder of 10 and a
// name of 5 need 17. A failed join yields an empty string, which PatchArchive treats as no
// archive.
ByteString JoinFolderAndName(const char* folder, const ByteString& name) {
  std::vector<char> joined(Tessaril::String::Length(folder) + name.size() + 2);
  return Tessaril::String::JoinPath(joined.data(), joined.size(), folder, name.c_str()) ? ByteString(joined.data())
                                                                                         : ByteString();
}

// The warning a deprecated element gives, also inside a skipped block.
InstallerStatus DeprecationWarning(const char* tags, uint32_t line, const char* tag) {
  return InstallerStatus::Warning(
      FormatLocalized("The %s deprecated. (Used on line %d of the installer file list.) {ContactTechSupport} (%s)",
                      tags, static_cast<int>(line), tag));
}

// The deprecated elements' texts, read through their own keyword table: a
// name outside it is the element's own error, and nothing is created.
InstallerStatus ReadDeprecatedTexts(const KeywordTable& names, const char** attributes, ByteString* texts,
                                    const char* tag) {
  // The index from the keyword table is the slot in texts, so the caller's array must cover each
  // index its table holds. Names that share an index share a slot, and the last one written wins.
  for (const char** p = attributes; p && p[0]; p += 2) {
    int32_t index = 0;
    if (!names.Find(p[0], &index))
      return InstallerStatus::Error(
          FormatLocalized("Unrecognized attribute \"%s\". {ContactTechSupport} (%s)", p[0], tag));
    texts[index] = GetSymbols().Expand(p[1] ? p[1] : "");
  }
  return InstallerStatus();
}

}  // namespace

// Builds the null-terminated attribute list that a factory expects. A pair with an empty value is
// left out, so the operation sees the attribute as absent, not as set to nothing.
InstallerStatus FileListParser::CreateOpFromPairs(FileOperationFactory factory,
                                                  std::initializer_list<std::pair<const char*, ByteString>> pairs) {
  std::vector<const char*> attributes;
  // The loop must bind by reference: the stored c_str() pointers point into the caller's strings,
  // which live until this call returns. A copy per iteration would leave them dangling.
  for (const auto& pair : pairs) {
    if (pair.second.empty()) continue;
    attributes.push_back(pair.first);
    attributes.push_back(pair.second.c_str());
  }
  attributes.push_back(nullptr);
  return CreateOp(factory, attributes.data());
}

InstallerStatus FileListParser::CreateSymbol(const char** attributes) {
  if (IsSkippingBlock()) return InstallerStatus();
  static const AttributeParser<ParseTimeAttributes> table({{"symbol", &SetSymbolName}, {"with", &SetWith}});
  ParseTimeAttributes values;
  const InstallerStatus status = ReadAttributes(table, attributes, values);
  if (status.IsFatal()) return status;
  // Only the symbol is required. A missing or empty `with` is accepted and sets the symbol to
  // empty text.
  if (values.symbol.empty())
    return InstallerStatus::Error(FormatLocalized(
        "A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)\n"));
  GetSymbols().SetSymbol(values.symbol, values.with);
  return status;
}

InstallerStatus FileListParser::PatchArchive(const char** attributes) {
  if (IsSkippingBlock()) return InstallerStatus();
  ParseTimeAttributes values;
  const InstallerStatus status = ReadArchivePath(attributes, "patch archive", "PatchArchive", values);
  if (status.IsFatal()) return status;

  const ByteString path = ToWindowsPath(JoinFolderAndName(GetBootstrapPath(), values.path));
  HZFile* unit = nullptr;
  // A patch archive that cannot be opened is no error: the element is passed over and parsing
  // continues.
  if (path.empty() || !ZFileOpenIOUnit(path.c_str(), kScriptArchiveStorageFlags, nullptr, 0, &unit) || !unit)
    return InstallerStatus();
  InstallerState& state = GetInstallerState();
  const uint32_t priority = state.NextArchiveSequence() - kPatchPriorityOffset;
  HZArchive archive;
  // The outcome is kept in a variable so that the I/O unit is released on success and failure
  // alike, before the early return.
  const bool opened =
      ZFileOpenArchiveFromIOUnit(unit, path.c_str(), priority, kPatchArchiveFlags, &archive) && !archive.IsNull();
  (void)HZFile::Release(unit);
  if (!opened) return InstallerStatus();
  // The archive joins the search list even when its list cannot be read: its
  // files may still be asked for by name.
  const InstallerStatus list = LoadPatchList(state.GetPatchTable(), archive);
  state.AddPatchArchive(archive);
  // The log line appears only when the patch list was read too, although the archive has been
  // added in either case.
  if (!list.IsFatal()) GetInstallLog().AddLine(FormatString("Loaded patch archive %s.", path.c_str()));
  return InstallerStatus();
}

InstallerStatus FileListParser::ReuseArchive(const char** attributes) {
  if (IsSkippingBlock()) return InstallerStatus();
  ParseTimeAttributes values;
  const InstallerStatus status = ReadArchivePath(attributes, "reuse archive", "ReuseArchive", values);
  if (status.IsFatal()) return status;

  // The path is relative to the original installation. The separator is added only if the expanded
  // folder lacks one, so "C:\Old" and "C:\Old\" both give "C:\Old\name".
  const ByteString path =
      AppendCharIfMissing(ToWindowsPath(GetSymbols().Expand("{OriginalInstallPath}")), '\\') + ToWindowsPath(values.path);
  InstallerState& state = GetInstallerState();
  HZArchive archive;
  const size_t mark = path.find('#');
  if (mark != ByteString::npos) {
    // "archive#view": a view inside an archive that is already open.
    const HZArchive parent = ZFileFindArchiveByName(path.substr(0, mark).c_str());
    // The parent is only looked up, not opened here, so whatever opens it must come earlier. If it
    // is not open, the view is skipped and no sequence number is drawn.
    if (parent.IsNull()) return status;
    const uint32_t priority = state.NextArchiveSequence() - kReusePriorityOffset;
    // For "base#part" the view name is "part", the text after the mark. A failed open resets the
    // handle, so the one null test below covers both branches.
    if (!ZFileOpenArchiveView(parent, path.substr(mark + 1).c_str(), priority, &archive)) archive = HZArchive();
  } else {
    const uint32_t priority = state.NextArchiveSequence() - kReusePriorityOffset;
    if (!ZFileOpenArchive(path.c_str(), priority, kReuseArchiveFlags, &archive)) archive = HZArchive();
  }
  if (archive.IsNull()) return status;
  state.AddReuseArchive(archive);
  GetInstallLog().AddLine(FormatString("Loaded reuse archive %s.", path.c_str()));
  return status;
}

InstallerStatus FileListParser::SynthesizeCopyOp(const char** attributes) {
  // The warning is made before the block test, so a skipped block still reports the deprecated tag
  // but creates no operations.
  InstallerStatus result =
      DeprecationWarning("<copy> and <extract> tags are", GetCurrentLine(), "FileListParser::SynthesizeCopyOp");
  if (IsSkippingBlock()) return result;
  enum { kSource, kTo, kSize, kTypeAndCreator, kConflict, kUninstall, kTextCount };
  // `from` and `input0` are two spellings of the source and fill the same slot.
  static const KeywordTable names({{"from", kSource},
                                   {"input0", kSource},
                                   {"to", kTo},
                                   {"size", kSize},
                                   {"type_and_creator", kTypeAndCreator},
                                   {"conflict", kConflict},
                                   {"uninstall", kUninstall}});
  ByteString texts[kTextCount];
  result.Merge(ReadDeprecatedTexts(names, attributes, texts, "FileListParser::SynthesizeCopyOp"));
  if (result.IsFatal()) return result;
  // The text becomes an option of the repack target, as "type_and_creator/" plus the value.
  // Without it the string stays empty and CreateOpFromPairs drops the attribute.
  const ByteString options = texts[kTypeAndCreator].empty() ? ByteString() : "type_and_creator/" + texts[kTypeAndCreator];
  // One element becomes three operations in a fixed order: open the target, repack into it, close
  // it. The statuses are merged with no test between them, so the close is requested even after an
  // earlier error.
  result.Merge(CreateOpFromPairs(&OpenRepackTarget::Create, {{"type", "file"},
                                                             {"conflict", texts[kConflict]},
                                                             {"uninstall", texts[kUninstall]},
                                                             {"options", options}}));
  result.Merge(CreateOpFromPairs(&Repack::Create, {{"input0", texts[kSource]}, {"to", texts[kTo]}, {"size", texts[kSize]}}));
  result.Merge(CreateOp(&CloseRepackTarget::Create, nullptr));
  return result;
}

// Rewrites a move as a delete of the source plus a repack into the destination. With optional "1"
// the sequence is delete, open, begin nonfatal, repack, end nonfatal, close; without it the two
// nonfatal operations are absent.
InstallerStatus FileListParser::SynthesizeMoveOp(const char** attributes) {
  InstallerStatus result = DeprecationWarning("<move> tag is", GetCurrentLine(), "FileListParser::SynthesizeMoveOp");
  if (IsSkippingBlock()) return result;
  enum { kSource, kTo, kOptional, kTextCount };
  static const KeywordTable names({{"from", kSource}, {"to", kTo}, {"optional", kOptional}});
  ByteString texts[kTextCount];
  result.Merge(ReadDeprecatedTexts(names, attributes, texts, "FileListParser::SynthesizeMoveOp"));
  if (result.IsFatal()) return result;
  // The same text is used twice: the delete receives it as its own attribute, while the repack
  // gets no such attribute and is bracketed instead. Both halves of the bracket test this one
  // flag, so they stay paired.
  const bool optional = IsNonZeroDecimal(texts[kOptional].c_str());
  result.Merge(CreateOpFromPairs(&DeleteFile::Create, {{"type", "file"},
                                                       {"path", texts[kSource]},
                                                       {"optional", texts[kOptional]},
                                                       {"__use_source_path__", "1"}}));
  result.Merge(CreateOpFromPairs(&OpenRepackTarget::Create, {{"type", "file"}}));
  if (optional) result.Merge(CreateOp(&BeginNonfatal::Create, nullptr));
  result.Merge(CreateOpFromPairs(&Repack::Create, {{"input0", texts[kSource]}, {"to", texts[kTo]}, {"size", "1?"}}));
  if (optional) result.Merge(CreateOp(&EndNonfatal::Create, nullptr));
  result.Merge(CreateOp(&CloseRepackTarget::Create, nullptr));
  return result;
}
