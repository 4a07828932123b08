// The install log and the message log.
#include "Engine/InstallLog.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <utility>

#include "Engine/CommandLine.h"
#include "Engine/ControllerServices.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/SystemInfo.h"
#include "Tracker/StageTracker.h"

namespace {

#if TESSARIL_OS_WIN32
// With the terminating null this makes the 260 characters of MAX_PATH; GetInstallLogPath gives no
// path at all rather than a longer one.
constexpr size_t kLogPathLimit = 259;
#else
// Leaves room for the terminating null within 1024 bytes.
constexpr size_t kLogPathLimit = 1023;
#endif

// Holds a mutex for one scope, so the early returns in Open, Save and AppendMessageLog release it
// too.
class Locked {
 public:
  explicit Locked(Tessaril::Lock::OwnedMutex& mutex) : mutex_(mutex) { mutex_.Enter(); }
  ~Locked() { mutex_.Leave(); }
  // A copy would leave the mutex a second time.
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Tessaril::Lock::OwnedMutex& mutex_;
};

// Level names of the message log, seven characters each.
const char* const kLevelNames[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};

// Atomic, so IsErrorSheetOpen can be asked from another thread without a lock.
std::atomic<bool> gSheetOpen{false};  // the message dialog is showing
// localtime hands out a shared buffer, so the lock is held until strftime has read it.
Tessaril::Lock::OwnedMutex gMessageLogMutex;  // one block at a time, and localtime

}  // namespace

// Keeps the earlier log in memory, because Save replaces the file and then writes the old content
// after the new lines. A missing, empty, too large or unallocatable log just starts a new one with
// success; only a failed read is returned. Lines already added stay.
InstallerStatus InstallLog::Open(const ByteString& path) {
  InstallerFile file;
  if (file.Open(path).IsFatal()) {
    StartNew();
    return InstallerStatus();
  }
  uint32_t size = 0;
  if (file.GetFileSize(&size).IsFatal() || size == 0 || size >= kEarlierContentLimit) {
    StartNew();
    return InstallerStatus();
  }
  // Read into a local buffer before the lock is taken, so AddLine on another thread does not wait
  // for the disk.
  ByteBuffer content;
  if (!content.Resize(size)) {
    StartNew();
    return InstallerStatus();
  }
  InstallerStatus read = file.Read(size, content.Data());
  (void)file.Close();
  Locked lock(mutex_);
  if (read.IsFatal()) {
    (void)earlier_.Resize(0);
    return read;
  }
  earlier_ = std::move(content);
  return InstallerStatus();
}

void InstallLog::AddLine(const ByteString& text) {
  Locked lock(mutex_);
  // The log is an HTML file, so markup characters in the text must not act as markup.
  AppendEscapedXml(lines_, text);
  lines_ += "\r\n";
  hasLines_ = true;
}

// An empty message adds nothing, so a plain success leaves IsEmpty unchanged. The lock is taken in
// AddLine, not here.
void InstallLog::AddResult(const InstallerStatus& status) {
  if (status.message.empty()) return;
  if (status.level == InstallerStatus::kWarning)
    AddLine(FormatLocalized("{Warning}: %s", status.message.c_str()));
  else if (status.level == InstallerStatus::kError)
    AddLine(FormatLocalized("{Error}: %s", status.message.c_str()));
  else
    AddLine(status.message);
}

// Counts only lines added since the last Clear; earlier content alone still reads as empty.
bool InstallLog::IsEmpty() {
  Locked lock(mutex_);
  return !hasLines_;
}

// Writes the product name, then the new lines, then the earlier log, so the latest install stands
// first. Open has to run before this if the old content is to survive.
InstallerStatus InstallLog::Save(const ByteString& path) {
  // The name is installer data like the lines, and escaped like them.
  const ByteString name = EscapeXml(GetInstallerProductData().Expand("{DisplayProductName}"));
  Locked lock(mutex_);
  InstallerFile file;
  InstallerStatus status = file.Create(path);
  if (status.IsFatal()) return status;
  const auto write = [&](size_t count, const void* bytes) {
    if (count) status.Merge(file.Overwrite(static_cast<uint32_t>(count), bytes));
  };
  write(name.size(), name.data());
  write(lines_.size(), lines_.data());
  write(earlier_.Count(), earlier_.Data());
  // The close can fail as well and counts like a write; it also comes before the delete, so the
  // file is no longer held open.
  status.Merge(file.Close());
  // A cut log would pass for the whole one: none is better, and the caller
  // reports the loss.
  if (status.IsFatal()) (void)Tessaril::File::Delete(path.c_str());
  return status;
}

void InstallLog::Clear() {
  Locked lock(mutex_);
  lines_.clear();
  lines_.shrink_to_fit();
  (void)earlier_.Resize(0);
  hasLines_ = false;
}

// Drops only the earlier content; lines_ and hasLines_ keep what this run has added.
void InstallLog::StartNew() {
  Locked lock(mutex_);
  (void)earlier_.Resize(0);
}

InstallLog& GetInstallLog() {
  static InstallLog log;
  return log;
}

// An empty result means there is no log, and FinishInstall::ConflictCheck then plans none. A
// folder C:\Games\Foo with the LogFileName Log gives C:/Games/Foo/Log.html.
ByteString GetInstallLogPath() {
  InstallerProductData& productData = GetInstallerProductData();
  if (!productData.IsDefined("LogFileName")) return ByteString();
  ByteString path = AppendCharIfMissing(ToWindowsPath(GetProductInstallFolder()), '\\');
  const ByteString name = productData.Expand("{LogFileName}.html");
  // The name comes with the installer data: a log is never written outside
  // the install folder.
  if (!IsConfinedRelativePath(name)) return ByteString();
  path += name;
  path = ReplaceChar(path, '\\', '/');
  if (path.size() > kLogPathLimit) return ByteString();
  return path;
}

// Built on the first call and kept; a non-empty path marks it as done.
const char* GetInstallerErrorsLogPath() {
  static char path[261];
  if (!path[0]) {
    char folder[261] = "";
    if (!Tessaril::System::GetCommonAppDataPath(folder, sizeof folder)) folder[0] = 0;
    char joined[261];
    // The two buffers take turns as source and target. If a step fails, the bare file name
    // remains, which is relative to the current directory.
    if (!Tessaril::String::JoinPath(joined, sizeof joined, folder, "Tessaril") ||
        !Tessaril::String::JoinPath(path, sizeof path, joined, "InstallerErrors") ||
        !Tessaril::String::JoinPath(joined, sizeof joined, path, "InstallerErrors.log"))
      std::strcpy(joined, "InstallerErrors.log");
    std::strcpy(path, joined);
  }
  return path;
}

bool IsErrorSheetOpen() { return gSheetOpen.load(); }

// With the errors option set nobody is asked: the messages go to that file and the default button
// is returned. Otherwise the dialog decides.
int32_t AppendMessageLog(const StatusList& statuses, const char* title, const char* firstButton,
                         const char* secondButton, int32_t defaultButton) {
  const char* logPath = GetCommandLineOption(kOptionErrors);
  if (logPath[0]) {
    Locked lock(gMessageLogMutex);
    LineWriter writer;
    // Appends to an existing log or creates one. When neither works the default is still returned,
    // so an unattended run goes on.
    if (writer.OpenForAppend(logPath).IsFatal() && writer.Create(logPath).IsFatal()) return defaultButton;
    const std::time_t now = std::time(nullptr);
    char when[64] = "";
    const std::tm* local = std::localtime(&now);
    if (local) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", local);
    (void)writer.WriteLine("");
    (void)writer.WriteLine(FormatString("====  Message Log %s  ====", when));
    for (const InstallerStatus& status : statuses) {
      // A level outside the table is shown as an error instead of indexing past its end.
      const int32_t level = status.level >= 0 && status.level <= InstallerStatus::kStopped ? status.level : 3;
      (void)writer.WriteLine(FormatString("%s: %s", kLevelNames[level], status.message.c_str()));
    }
    const char* clicked = defaultButton == 1 ? firstButton : secondButton;
    (void)writer.WriteLine(FormatString("CLICKED: %s", clicked ? clicked : ""));
    (void)writer.Close();
    return defaultButton;
  }
  // A lone stop without text and without a second button has nothing to tell or ask, so it counts
  // as the first button.
  if (statuses.size() == 1 && statuses[0].level == InstallerStatus::kStopped && statuses[0].message.empty() &&
      !secondButton)
    return 1;
  if (gSheetOpen.load()) InstallerCancelErrorSheet();
  gSheetOpen = true;
  const int32_t pressed = InstallerShowErrorSheet(statuses, title, firstButton, secondButton);
  gSheetOpen = false;
  // Only the first status is reported, and a stop is not.
  if (!statuses.empty() && !statuses[0].message.empty() && statuses[0].level != InstallerStatus::kStopped)
    StageTracker::ReportError(statuses[0].message.c_str());
  return pressed;
}
