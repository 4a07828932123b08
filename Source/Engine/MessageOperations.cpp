// The message and check operations.
#include "Engine/MessageOperations.h"

#include <cstdlib>

#include "Engine/CommandLine.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerState.h"
#include "Engine/KVXArchive.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "OperationAttributes.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"

// ---------------------------------------------------------------------------
// Message, Flunk, Warn, Installer::Log

InstallerStatus Message::Create(std::unique_ptr<Message> op, std::unique_ptr<FileOperation>& out,
                                const char** attributes) {
  // Built on the first call and shared by Flunk, Warn and Log, which all arrive here; the handler
  // therefore works on the Message base.
  static const AttributeParser<Message> table({
      {"message", [](Message& message, const char* value) { return message.SetMessage(value); }},
  });
  return CreateFromAttributes(table, std::move(op), out, attributes);
}

// Keeps the text as a finished status, with the level and action code of the object being built.
// Success is returned because reading the attribute worked, however severe the message is.
InstallerStatus Message::SetMessage(const char* text) {
  result_.Assign(InstallerStatus(level_, ExpandedAttribute(text), Action(actionCode_, "")));
  return InstallerStatus();
}

// This is where the message comes out: the status prepared while parsing becomes the result of
// validation, and Execute adds no message of its own.
InstallerStatus Message::Validate() { return result_; }
InstallerStatus Message::Execute() { return DefaultPhase(); }

// Flunk, Warn and Log differ here only in the object they create; the attributes are handled in
// Message::Create.
InstallerStatus Flunk::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return Message::Create(std::unique_ptr<Message>(new Flunk()), out, attributes);
}

InstallerStatus Warn::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return Message::Create(std::unique_ptr<Message>(new Warn()), out, attributes);
}

InstallerStatus Installer::Log::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return Message::Create(std::unique_ptr<Message>(new Log()), out, attributes);
}

// ---------------------------------------------------------------------------
// ProgressMessage

InstallerStatus ProgressMessage::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<ProgressMessage> table({
      {"message",
       [](ProgressMessage& op, const char* value) {
         // Expanded while parsing, so Execute posts the text as it stood at that time.
         op.message_ = ExpandedAttribute(value);
         return InstallerStatus();
       }},
  });
  return CreateFromAttributes(table, std::unique_ptr<ProgressMessage>(new ProgressMessage()), out, attributes);
}

InstallerStatus ProgressMessage::Validate() { return DefaultPhase(); }

InstallerStatus ProgressMessage::Execute() {
  PostProgressStatus(message_.c_str(), "", true);
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// MustExist

InstallerStatus MustExist::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // The warning and error handlers only prepare result_ and report success themselves. What they
  // store is returned by ConflictCheck when the item turns out to be missing.
  static const AttributeParser<MustExist> table({
      {"path",
       [](MustExist& op, const char* value) {
         op.path_ = ExpandedAttribute(value);
         return InstallerStatus();
       }},
      {"type", [](MustExist& op, const char* value) { return op.SetItemType(value); }},
      {"warning",
       [](MustExist& op, const char* value) {
         op.result_.Assign(InstallerStatus::Warning(ExpandedAttribute(value)));
         return InstallerStatus();
       }},
      {"error",
       [](MustExist& op, const char* value) {
         op.result_.Assign(InstallerStatus::ErrorWithAction(ExpandedAttribute(value), Action(kActionError, "")));
         return InstallerStatus();
       }},
  });
  return CreateFromAttributes(table, std::unique_ptr<MustExist>(new MustExist()), out, attributes);
}

InstallerStatus MustExist::SetItemType(const char* value) {
  static const KeywordTable types({{"file", kTypeFile}, {"folder", kTypeFolder}});
  // A null value is a miss like an unknown word, and a miss leaves itemType_ as it was. The table
  // compares exact bytes, so "File" is refused where "file" is accepted.
  if (!types.Find(value, &itemType_))
    return InstallerStatus::Error(FormatLocalized(
        "Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", value ? value : ""));
  return InstallerStatus();
}

// Besides checking the attributes, this completes result_, so it has to run before ConflictCheck.
InstallerStatus MustExist::Validate() {
  if (path_.empty())
    return InstallerStatus::Error(FormatLocalized("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
  if (itemType_ == kTypeNone)
    return InstallerStatus::Error(FormatLocalized("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
  // A warning or error given by the script is kept; otherwise a default error is made. That waits
  // until now because the text needs both path and type, and the attributes may come in either
  // order.
  if (result_.level <= InstallerStatus::kNotice)
    result_.Assign(InstallerStatus::ErrorWithAction(
        FormatLocalized(itemType_ == kTypeFile ? "{RequiredFile%sMissing}" : "{RequiredFolder%sMissing}",
                        ToWindowsPath(path_).c_str()),
        Action(kActionFile, "")));
  return InstallerStatus();
}

// Looks for the item in one of two places: on disk below the target path when archive list 0 is
// empty, otherwise through the archive library. A missing item yields the result_ that Validate
// completed.
InstallerStatus MustExist::ConflictCheck() {
  InstallerState& state = GetInstallerState();
  if (state.GetArchiveList(0).empty()) {
    ByteString fullPath;
    const InstallerStatus resolved = ResolveDataPath(state.GetScope(InstallerState::kTargetPath), path_,
                                                     GetScriptLine(), PathUse::kRead, fullPath);
    // A path that cannot be resolved is reported as such, not as a missing item.
    if (resolved.IsFatal()) return resolved;
    // The kind must match as well: a folder found where a file is required counts as missing.
    const bool found = itemType_ == kTypeFile ? Tessaril::File::IsFile(fullPath.c_str())
                                              : Tessaril::File::IsDirectory(fullPath.c_str());
    return found ? InstallerStatus() : result_;
  }
  // The check below works by opening the item as a file, which cannot answer for a folder.
  if (itemType_ != kTypeFile)
    return InstallerStatus::Error(FormatLocalized(
        "Only 'file' type is supported with an archive. {ContactTechSupport} (MustExist::ConflictCheck)"));
  // Opened only to learn whether it can be; the destructor closes it on return.
  KVXFile file;
  const InstallerStatus opened = file.Open(path_);
  // A warning from the open already counts as missing. Its own text is dropped in favour of
  // result_, which carries the script's wording or the default.
  return opened.level < InstallerStatus::kWarning ? InstallerStatus() : result_;
}

InstallerStatus MustExist::Execute() { return DefaultPhase(); }

// ---------------------------------------------------------------------------
// PadInstallSize

InstallerStatus PadInstallSize::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<PadInstallSize> table({
      {"megabytes",
       [](PadInstallSize& op, const char* value) {
         // Parsing stops at the first character that is no digit, so "12 MB" reads as 12. The
         // range is left to Validate.
         op.megabytes_ = static_cast<int32_t>(std::strtol(ExpandedAttribute(value).c_str(), nullptr, 10));
         return InstallerStatus();
       }},
  });
  return CreateFromAttributes(table, std::unique_ptr<PadInstallSize>(new PadInstallSize()), out, attributes);
}

InstallerStatus PadInstallSize::Validate() {
  // Compared unsigned: a negative amount (or none) is too large.
  if (static_cast<uint32_t>(megabytes_) <= kLimitMegabytes) return InstallerStatus();
  return InstallerStatus::Error(FormatLocalized(
      "Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"));
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration() {
  // Widened before multiplying: 5000 megabytes are 5242880000 bytes, more than 32 bits hold.
  // Validate must have passed first, since a negative amount would turn into a huge one here.
  SetDiskSize(uint64_t(uint32_t(megabytes_)) * 1048576u);
  // The padding claims disk space but has no work to do in Execute, so it adds no weight to the
  // duration.
  SetDurationWeight(0);
  return InstallerStatus();
}

InstallerStatus PadInstallSize::Execute() { return DefaultPhase(); }

// ---------------------------------------------------------------------------
// LaunchOnShutdown

InstallerStatus LaunchOnShutdown::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<LaunchOnShutdown> table({
      {"path",
       [](LaunchOnShutdown& op, const char* value) {
         op.path_ = ExpandedAttribute(value);
         return InstallerStatus();
       }},
  });
  return CreateFromAttributes(table, std::unique_ptr<LaunchOnShutdown>(new LaunchOnShutdown()), out, attributes);
}

// Postflight joins path_ to the target path without checking it again, so it depends on the tests
// made here.
InstallerStatus LaunchOnShutdown::Validate() {
  if (path_.empty())
    return InstallerStatus::Error(
        FormatLocalized("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"));
  // The program is started outside the install: it must lie below the
  // install's target, never be named elsewhere by the script.
  if (!Tessaril::String::IsContainedRelativePath(path_.c_str()))
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{BadFileName%s} {ContactTechSupport} (LaunchOnShutdown::Validate)",
                        ToWindowsPath(path_).c_str()),
        Action(kActionFile, ""));
  // Any non-empty option value sets this, even "0". It is read once here and kept for Postflight.
  skip_ = GetCommandLineOption(kOptionSkipPostLaunch)[0] != 0;
  return InstallerStatus();
}

InstallerStatus LaunchOnShutdown::Execute() { return DefaultPhase(); }

// Starts nothing itself: it leaves the full path in the installer state for the shutdown.
InstallerStatus LaunchOnShutdown::Postflight() {
  if (!skip_) {
    InstallerState& state = GetInstallerState();
    // The two parts are joined as they are, with no separator put between them, so the target path
    // has to end in one.
    state.SetLaunchOnShutdown((state.GetPath(InstallerState::kTargetPath) + path_).c_str());
  }
  return InstallerStatus();
}
