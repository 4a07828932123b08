// The `archive` and `disc` elements: OpenArchive, CloseArchive, RequestCD and
// CloseCD.
#include "Engine/ArchiveOperations.h"

#include <cstdlib>

#include "Engine/AttributeParser.h"
#include "Engine/CommandLine.h"
#include "Engine/ConflictManager.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileAuthenticate.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Sys/Platform.h"

namespace {

// Compared with the library's last error in OpenAndPush, where each of the two picks a message of
// its own.
constexpr int32_t kCodeNotFound = 2;
constexpr int32_t kCodeMediaError = 131;

// A null value expands like an empty one, so the setters below need no null check.
ByteString Expanded(const char* value) { return GetSymbols().Expand(value ? value : ""); }

// The file action travels with the error, so whoever handles the status gets both from one place.
InstallerStatus MediaError(const ByteString& message) {
  return InstallerStatus::ErrorWithAction(message, Action(kActionFile, ""));
}

// Hexadecimal text as bytes, two digits a byte; a trailing odd digit and
// anything after the first non-digit are ignored.
OpenArchive::Bytes HexBytes(const ByteString& text) {
  OpenArchive::Bytes bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The bound i + 1 keeps both digits inside the text, so "0A1" gives the single byte 10.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) break;
    // "1F" gives 1 * 16 + 15 = 31.
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

using OpenAttributes = AttributeParser<OpenArchive>;
using DiscAttributes = AttributeParser<RequestCD>;

}  // namespace

// ---------------------------------------------------------------------------
// OpenArchive

InstallerStatus OpenArchive::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // The table is built once and shared by all elements. "input" is a second spelling of "channel";
  // if both are given, the one parsed later wins.
  static const OpenAttributes table({
      {"path", [](OpenArchive& op, const char* value) { return op.SetPath(value); }},
      {"view", [](OpenArchive& op, const char* value) { return op.SetView(value); }},
      {"origin", [](OpenArchive& op, const char* value) { return op.SetOrigin(value); }},
      {"channel", [](OpenArchive& op, const char* value) { return op.SetChannel(value); }},
      {"input", [](OpenArchive& op, const char* value) { return op.SetChannel(value); }},
      {"signature", [](OpenArchive& op, const char* value) { return op.SetSignature(value); }},
      {"optional", [](OpenArchive& op, const char* value) { return op.SetOptional(value); }},
  });
  std::unique_ptr<OpenArchive> op(new OpenArchive());
  InstallerStatus status = table.ParseAttributes(*op, attributes);
  // The operation is handed over even when parsing failed, so the caller must go by the status and
  // not by the pointer.
  out = std::move(op);
  return status;
}

// Symbols are expanded here, while the element is parsed, so a symbol defined later doesn't change
// the path.
InstallerStatus OpenArchive::SetPath(const char* value) {
  path_ = Expanded(value);
  return InstallerStatus();
}

InstallerStatus OpenArchive::SetView(const char* value) {
  view_ = Expanded(value);
  return InstallerStatus();
}

// The keyword is matched as written, without symbol expansion. "disc" and "source" are one origin;
// "installer" and "bundle" stay apart here but resolve to the same folder in ResolvePath.
InstallerStatus OpenArchive::SetOrigin(const char* value) {
  static const KeywordTable origins({{"disc", kOriginSource},
                                     {"source", kOriginSource},
                                     {"target", kOriginTarget},
                                     {"installer", kOriginInstaller},
                                     {"bundle", kOriginBundle},
                                     {"root", kOriginRoot}});
  if (!origins.Find(value, &origin_))
    return InstallerStatus::Error(FormatLocalized(
        "Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)", value ? value : ""));
  return InstallerStatus();
}

// Text that doesn't start with a number becomes channel 0. The range is left to Validate.
InstallerStatus OpenArchive::SetChannel(const char* value) {
  channel_ = static_cast<int32_t>(std::strtol(Expanded(value).c_str(), nullptr, 10));
  return InstallerStatus();
}

// The value has the form modulus/exponent/signed text, the first two in hexadecimal:
// "C3A5/010001/NAME" gives the modulus C3 A5, the exponent 01 00 01 and the text NAME. Naming the
// attribute at all turns the check on, even with an empty value.
InstallerStatus OpenArchive::SetSignature(const char* value) {
  signatureWanted_ = true;
  const ByteString text = Expanded(value);
  const ByteString exponent = GetDelimitedField(text, '/', 1);
  // Leaving here drops the other fields too, so a signed text counts only together with an
  // exponent.
  if (exponent.empty()) return InstallerStatus();  // the library's own key
  modulus_ = HexBytes(GetDelimitedField(text, '/', 0));
  exponent_ = HexBytes(exponent);
  signedText_ = GetDelimitedField(text, '/', 2);
  return InstallerStatus();
}

// The value is read as a number: "1" is true, while "true" reads as 0 and is therefore false.
InstallerStatus OpenArchive::SetOptional(const char* value) {
  optional_ = std::strtol(Expanded(value).c_str(), nullptr, 10) != 0;
  return InstallerStatus();
}

// Resolves the path only for its status, so that a refused path is reported before anything runs.
// The result is dropped because OpenAndPush resolves again when the element executes.
InstallerStatus OpenArchive::Validate() {
  if (path_.empty())
    return InstallerStatus::Error(
        FormatLocalized("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)"));
  // As an unsigned number, -1 becomes 4294967295, so this one comparison refuses negative channels
  // as well as those too high.
  if (static_cast<uint32_t>(channel_) >= static_cast<uint32_t>(InstallerState::kChannelCount))
    return InstallerStatus::Error(FormatLocalized("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)",
                                                  static_cast<int>(channel_)));
  ByteString path;
  return ResolvePath(path);
}

// On Windows the first check to accept the archive settles it, and the second runs only if the
// first did not. Null key pointers with zero sizes select the library's own key, and an empty
// signed text is passed as null.
bool OpenArchive::Authenticate(HZArchive archive) const {
  int result = 0;
#if TESSARIL_OS_WIN32
  if (ZFileAuthenticateArchiveCrypto(archive, &result)) return true;
#endif
  const bool ownKey = !modulus_.empty() || !exponent_.empty();
  return ZFileAuthenticateArchiveEx(archive, &result, ownKey ? modulus_.data() : nullptr,
                                    ownKey ? static_cast<uint32_t>(modulus_.size()) : 0,
                                    ownKey ? exponent_.data() : nullptr,
                                    ownKey ? static_cast<uint32_t>(exponent_.size()) : 0,
                                    signedText_.empty() ? nullptr : signedText_.c_str());
}

// The origin chooses the scope, that is the base folder and whether the path must stay inside it;
// ResolveDataPath then applies it to the path. Validate and OpenAndPush both come through here, so
// they follow the same rules.
InstallerStatus OpenArchive::ResolvePath(ByteString& path) const {
  const InstallerState& state = GetInstallerState();
  PathScope scope;
  switch (origin_) {
    case kOriginSource:
      scope = state.GetScope(InstallerState::kSourcePath);
      break;
    case kOriginTarget:
      scope = state.GetScope(InstallerState::kTargetPath);
      break;
    case kOriginInstaller:
    case kOriginBundle:
      scope.base = GetBootstrapPath();
      // Root and base are the same folder, so the path is confined to the bootstrap folder itself.
      scope.root = scope.base;
      break;
    default:
      scope.confined = false;  // `root`: the path as written
      break;
  }
  return ResolveDataPath(scope, path_, GetScriptLine(), PathUse::kRead, path);
}

// Resolves the path, opens the file, checks its signature, swaps the archive for a view if one is
// wanted, and pushes the outcome on the channel. Both ways out push exactly one entry, an empty
// handle if there is no archive; keep this when adding a return, as CloseArchive pops without
// asking whether the open worked.
InstallerStatus OpenArchive::OpenAndPush(bool optional) {
  InstallerState& state = GetInstallerState();
  ByteString path;
  const InstallerStatus resolved = ResolvePath(path);
  if (resolved.IsFatal()) {
    // Refused whatever `optional` says; the placeholder keeps the end tag
    // from closing the enclosing archive.
    InstallerStatus status = resolved;
    status.Merge(state.PushArchive(channel_, HZArchive()));
    return status;
  }
  // The folder ahead of the written path, used only to name the disc in the media error:
  // "D:\Data\a.dat" less "Data\a.dat" leaves "D:\". It must be taken before the path is exchanged
  // for an earlier name, whose length may differ.
  const ByteString base = path.substr(0, path.size() - path_.size());
  // An archive an earlier pass writes lies under the name it has by now.
  if (!IsAbsolutePath(path).IsFatal())
    path = GetConflictManager().GetPreviousDiskPath(static_cast<uint32_t>(state.GetPass()), path);
  const ByteString windows = ToWindowsPath(path);

  HZArchive archive;
  // Stays in force if the unit can't be opened, so that case is reported as a missing file.
  int32_t code = kCodeNotFound;
  HZFile* unit = nullptr;
  if (ZFileOpenIOUnit(windows.c_str(), kScriptArchiveStorageFlags, nullptr, 0, &unit) && unit) {
    const uint32_t sequence = state.NextArchiveSequence();
    // The error is fetched before the unit is released, since the release might change it. The
    // unit is released whether or not the archive opened.
    code = ZFileOpenArchiveFromIOUnit(unit, windows.c_str(), sequence, 0, &archive) && !archive.IsNull()
               ? 0
               : ZFileGetLastError();
    (void)HZFile::Release(unit);
  }

  // Every start pushes one entry, so that its end tag pops what it pushed:
  // a failure inside a nonfatal block must not let the end tag close the
  // enclosing archive.
  InstallerStatus status;
  // With `optional` set the failure stays silent: the status remains good and the empty handle is
  // pushed.
  if (code != 0) {
    archive = HZArchive();
    if (!optional) {
      if (code == kCodeNotFound)
        status = MediaError(FormatLocalized("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)",
                                            windows.c_str()));
      else if (code == kCodeMediaError)
        status = MediaError(
            FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)",
                            static_cast<int>(code), windows.c_str(), GetPathRootOrUnknown(base).c_str()));
      else
        status = MediaError(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)",
                                            static_cast<int>(code), windows.c_str()));
    }
  }

  // Checked on every open: a retried install reads the file again.
  if (!archive.IsNull() && signatureWanted_ && !Authenticate(archive)) {
    const ByteString message = FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}", windows.c_str());
    // Any text in this option lowers a failed check to a warning and keeps the archive open.
    // `optional` has no such effect: it excuses a file that can't be opened, not one that fails
    // its signature.
    if (GetCommandLineOption(kOptionWeakSignatureCheck)[0] != '\0') {
      status = InstallerStatus::Warning(message);
    } else {
      // Nothing may be installed from it, even when the error is lowered.
      status = MediaError(message);
      (void)ZFileCloseArchive(archive);
      archive = HZArchive();
    }
  }

  // Comes after the signature check, which needs the whole archive. A rejected archive is already
  // an empty handle here, so no view is made of it.
  if (!archive.IsNull() && !view_.empty()) {
    const uint32_t sequence = state.NextArchiveSequence();
    HZArchive view;
    const bool opened = ZFileOpenArchiveView(archive, view_.c_str(), sequence, &view) && !view.IsNull();
    // Fetched before the close below, which could overwrite it. It is used only if the view
    // failed.
    const int32_t viewCode = ZFileGetLastError();
    (void)ZFileCloseArchive(archive);  // the view keeps what it needs
    archive = opened ? view : HZArchive();
    if (!opened)
      status = MediaError(
          FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/ZFileOpenArchiveView)",
                          static_cast<int>(viewCode), windows.c_str()));
  }

  // From here the channel owns the handle and PopArchive gives it up. If the push is refused
  // nobody owns it, so it is closed at once.
  const InstallerStatus pushed = state.PushArchive(channel_, archive);
  if (pushed.IsFatal() && !archive.IsNull()) (void)ZFileCloseArchive(archive);
  // Merged, not assigned, so that an earlier error or signature warning isn't lost to a successful
  // push.
  status.Merge(pushed);
  return status;
}

InstallerStatus OpenArchive::Execute() { return OpenAndPush(optional_); }

// ---------------------------------------------------------------------------
// CloseArchive

InstallerStatus CloseArchive::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<CloseArchive>(out, attributes, "CloseArchive");
}

InstallerStatus CloseArchive::Validate() { return InstallerStatus(); }
// Takes no channel: the state finds the entry to pop, which may be the empty one of a failed open.
InstallerStatus CloseArchive::Execute() { return GetInstallerState().PopArchive(); }

// ---------------------------------------------------------------------------
// RequestCD

InstallerStatus RequestCD::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const DiscAttributes table({
      {"with_file", [](RequestCD& op, const char* value) { return op.SetCheckFile(value); }},
      {"with_title", [](RequestCD& op, const char* value) { return op.SetTitle(value); }},
      {"name", [](RequestCD& op, const char* value) { return op.SetName(value); }},
  });
  std::unique_ptr<RequestCD> op(new RequestCD());
  InstallerStatus status = table.ParseAttributes(*op, attributes);
  out = std::move(op);
  return status;
}

InstallerStatus RequestCD::SetCheckFile(const char* value) {
  checkFile_ = Expanded(value);
  return InstallerStatus();
}

InstallerStatus RequestCD::SetTitle(const char* value) {
  title_ = Expanded(value);
  return InstallerStatus();
}

InstallerStatus RequestCD::SetName(const char* value) {
  name_ = Expanded(value);
  return InstallerStatus();
}

// The name is needed for the prompt to the user. Either the title or the check file is enough to
// recognize the disc.
InstallerStatus RequestCD::Validate() {
  if (name_.empty())
    return InstallerStatus::Error(
        FormatLocalized("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
  if (checkFile_.empty() && title_.empty())
    return InstallerStatus::Error(
        FormatLocalized("CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
  return InstallerStatus();
}

// Tries three places and stops at the first that fits: a disc that is already there, the bootstrap
// folder, and a disc the user is asked for. The root found becomes the source path, against which
// OpenArchive resolves "disc" and "source".
InstallerStatus RequestCD::Execute() {
  InstallerState& state = GetInstallerState();
  ByteString root = InstallerFindDisc(title_.c_str(), checkFile_.c_str());
  if (!root.empty()) {
    state.SetPath(InstallerState::kSourcePath, root);
    return InstallerStatus();
  }
  const ByteString bootstrap = GetBootstrapPath();
  const ByteString beside = ToWindowsPath(bootstrap + checkFile_);
  // Skipped without a check file, as the joined path would then be just the folder. A folder
  // bearing the check file's name doesn't count either.
  if (!checkFile_.empty() && Tessaril::File::GetPathKind(beside.c_str()) == Tessaril::File::kPathFile) {
    state.SetPath(InstallerState::kSourcePath, bootstrap);
    return InstallerStatus();
  }
  InstallerPlaySound("Audio\\DiscSwap.wav", false, 100);
  root = InstallerRequestDisc(title_.c_str(), checkFile_.c_str(), name_.c_str());
  if (!root.empty()) {
    state.SetPath(InstallerState::kSourcePath, root);
    return InstallerStatus();
  }
  // An empty root from the prompt means no disc was supplied. The whole install is cancelled, and
  // the stopped status ends this element.
  RequestCancel();
  return InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}"));
}

// ---------------------------------------------------------------------------
// CloseCD

InstallerStatus CloseCD::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<CloseCD>(out, attributes, "CloseCD");
}

InstallerStatus CloseCD::Validate() { return InstallerStatus(); }

// Clears the source path, so later elements with a disc origin need another RequestCD first.
InstallerStatus CloseCD::Execute() {
  GetInstallerState().SetPath(InstallerState::kSourcePath, ByteString());
  return InstallerStatus();
}
