// What the launch, file-link and login widgets do, the launch of the
// installed program they and a page's pending launch share, the reload of
// the current page, and the numbered login messages.
#include <cctype>

#include "Controller/BackgroundThreads.h"
#include "Controller/FrontEnd.h"
#include "Engine/Conditions.h"
#include "Engine/ControllerServices.h"
#include "Engine/OldInstallation.h"
#include "Engine/PathHelpers.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"

namespace Pages {

namespace {

// The launcher's flag word (1).
constexpr bool kReuseInstance = true;

const char kPageLinkSound[] = "Audio\\PageLink.wav";
const char kExternalLinkSound[] = "Audio\\ExternalLink.wav";

void PlayInterfaceSound(const char* name) { InstallerPlaySound(name); }

void ReportLaunchFailure(const ByteString& path) {
  (void)ReportStatus(InstallerStatus::Error(FormatLocalized("{CouldntOpenFile%s}", ReplaceChar(path, '/', '\\').c_str())),
                     FormatLocalized("{UnableToLoadData}").c_str(), FormatLocalized("{OK}").c_str(), nullptr);
}

void ReportPageFailure(const InstallerStatus& status) {
  (void)ReportStatus(status, FormatLocalized("{UnableToLoadData}").c_str(), FormatLocalized("{OK}").c_str(), nullptr);
}

void LoadNextPage(const ByteString& page) {
  if (page.empty()) return;
  const InstallerStatus status = LoadPage(page);
  if (status.level >= InstallerStatus::kWarning) ReportPageFailure(status);
}

// A waited program's end arrives on the launcher's monitor thread; the page
// belongs to the UI thread, so the reload and the end of the command are
// handed over to it.
void EndWaitedProgram(void*) {
  PageManager& manager = GetPageManager();
  manager.ReloadCurrentPage();
  manager.EndCommand();
}

void OnWaitedProgramExit(void*) { InstallerRunOnMainThread(&EndWaitedProgram, nullptr, false); }

// The typed password, copied into the runtime symbols like every field's
// text, is emptied once the login has looked at it.
void ForgetPassword() {
  if (GetSymbols().IsDefined("VeltAccountPassword")) GetSymbols().DefineSymbol("VeltAccountPassword", ByteString());
}

// A program the installer does not wait for gets no monitor thread: the
// installer quits right after, and a thread still watching the program at
// the exit is torn down under it. Every launch starts only a program that no
// other user could have put in its place, by the path that was checked.
bool StartUnwatched(const ByteString& path, const ByteString& arguments) {
  const ByteString program = ResolveLaunchPath(path);
  if (program.empty()) return false;
  Tessaril::Process::LaunchOptions options;
  options.reuseInstance = kReuseInstance;
  if (!arguments.empty()) options.arguments.push_back(arguments.c_str());
  return Tessaril::Process::Launch(program.c_str(), &options, nullptr);
}

bool StartWaitedFor(const ByteString& path) {
  const ByteString program = ResolveLaunchPath(path);
  return !program.empty() &&
         Tessaril::Process::LaunchSimple(program.c_str(), &OnWaitedProgramExit, nullptr, kReuseInstance, nullptr);
}

}  // namespace

bool InstallerLaunchGame(const ByteString& programs, const ByteString& arguments) {
  ByteString path;
  for (int32_t i = 0;; ++i) {
    const ByteString entry = GetDelimitedField(programs, ',', i);
    if (entry.empty()) break;
    path = ReadRegistryPath(entry);
    if (!path.empty()) break;
  }
  if (path.empty()) return false;
  if (StartUnwatched(path, arguments)) return true;
  ReportLaunchFailure(path);
  return false;
}

bool PageHost::LaunchGame(const ByteString& programs, const ByteString& arguments) {
  return InstallerLaunchGame(programs, arguments);
}

bool PageManager::LaunchGame(const ByteString& programs, const ByteString& arguments) {
  return host_ ? host_->LaunchGame(programs, arguments) : InstallerLaunchGame(programs, arguments);
}

bool PageManager::LaunchAppAndQuit(const ByteString& programs, const ByteString& arguments) {
  PlayInterfaceSound(kPageLinkSound);
  pendingLaunch_ = PendingLaunch();
  if (LaunchGame(programs, arguments)) {
    Quit();
    return true;
  }
  ReloadCurrentPage();
  return false;
}

void PageManager::ReloadCurrentPage() {
  DetectOriginalInstall(GetConditions());
  if (currentPage_.empty()) return;
  InstallerStatus status;
  const ByteString path = ResolveResourcePath(currentPage_, status, true);
  if (status.level < InstallerStatus::kError) {
    if (Tessaril::File::GetPathKind(path.c_str()) == Tessaril::File::kPathFile)
      status.Merge(ParsePage(path));
    else
      status.Merge(InstallerStatus::Error(FormatLocalized("{CouldntOpenFile%s}", path.c_str())));
  }
  if (status.level >= InstallerStatus::kError) ReportPageFailure(status);
}

// The messages live in the table the bound labels are read from (where a
// page's bound_symbol defines them): set anywhere else they never show.
void PageManager::SetIndexedMessage(const ByteString& key, const char* source) {
  InstallerLocalization& localization = GetInstallerLocalization();
  for (int32_t n = 1;; ++n) {
    const ByteString name = FormatString("%s%d", key.c_str(), n);
    if (!localization.IsDefined(name)) break;
    const ByteString from = source ? FormatString("%s%d", source, n) : ByteString();
    localization.SetSymbol(name, source && localization.IsDefined(from) ? FormatLocalized(("{" + from + "}").c_str())
                                                                         : ByteString());
  }
  RefreshBoundLabels();
}

void PageManager::RefreshBoundLabels() {
  for (PageWidget* widget : widgets_) {
    if (widget->type != kStaticText || widget->boundSymbol.empty()) continue;
    widget->label = GetInstallerLocalization().Expand("{" + widget->boundSymbol + "}");
    InvalidateWidget(widget);
  }
}

bool PageManager::ActivateLaunchWidget(PageWidget* widget) {
  switch (widget->type) {
    case kLaunchAppAndQuit:
      (void)LaunchAppAndQuit(widget->data, widget->options);
      return true;
    case kLaunchAppBootstrapAndQuit: {
      const ByteString path = GetBootstrapPath() + widget->data;
      // A program below the bootstrap's folder, never one its name leads out to.
      if (widget->data.empty()) {
        ReloadCurrentPage();
      } else if (IsConfinedRelativePath(widget->data) && StartUnwatched(path, ByteString())) {
        Quit();
      } else {
        ReportLaunchFailure(path);
      }
      return true;
    }
    case kLaunchAppAndWait: {
      const ByteString path = ReadRegistryPathWithFlags(widget->data, 4);
      if (path.empty()) {
        ReloadCurrentPage();
        return true;
      }
      // Counted before the start: the program may end before the launch returns.
      BeginCommand();
      if (!StartWaitedFor(path)) {
        EndCommand();
        ReportLaunchFailure(path);
      }
      return true;
    }
    case kFileLink: {
      const InstallerStatus unpacked = UnpackInstallCDSet("ExternalLinks", 1, 0);
      if (unpacked.level >= InstallerStatus::kError) {
        ReportPageFailure(unpacked);
        return true;
      }
      // Only a document of the installer data that exists is opened, as a
      // file of its own, never as an address: a name that climbs out of the
      // data or names a place of its own is refused, and so is a name found
      // nowhere in the data (the lookup hands such a name back as it is).
      InstallerStatus resolved;
      const bool confined = IsConfinedRelativePath(widget->data);
      const ByteString path = confined ? ResolveResourcePath(widget->data, resolved, true) : ByteString();
      const bool opened = !path.empty() && path != widget->data &&
                          Tessaril::File::GetPathKind(path.c_str()) == Tessaril::File::kPathFile && host_ &&
                          host_->OpenDocument(path);
      if (opened) {
        PlayInterfaceSound(kExternalLinkSound);
      } else {
        ByteString hint;
        ByteString extension = Tessaril::String::FindExtension(path.empty() ? widget->data.c_str() : path.c_str());
        for (char& c : extension) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (!extension.empty() && GetInstallerLocalization().IsDefined("BrokenExtensionHint" + extension))
          hint = FormatLocalized(("{BrokenExtensionHint" + extension + "}").c_str());
        (void)ReportStatus(
            InstallerStatus::Warning(FormatLocalized("{CouldntOpenFile%s} ", ReplaceChar(widget->data, '/', '\\').c_str()) +
                                     hint),
            "{UnableToLoadData}", "{OK}", nullptr);
      }
      LoadNextPage(widget->nextPage);
      return true;
    }
    case kLoginButton: {
      SetIndexedMessage("loginError", nullptr);
      const bool noName = GetSymbols().Expand("{VeltAccountName}").empty();
      const bool noPassword = GetSymbols().Expand("{VeltAccountPassword}").empty();
      // Only the password's presence is asked: it leaves the table that
      // labels, pages and logs expand, whatever the answer (its field keeps
      // it for the next click).
      ForgetPassword();
      if (noName || noPassword) {
        SetIndexedMessage("loginError", noName ? "AccountNameRequired" : "PasswordRequired");
        return true;
      }
      LoadNextPage(widget->nextPage);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace Pages
