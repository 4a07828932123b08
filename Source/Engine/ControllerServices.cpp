// The engine's end of its services (Engine/ControllerServices.h): the one
// object it asks, and the answers of a run without a program around it.
#include "Engine/ControllerServices.h"

#include <atomic>

namespace {

/// No program: no folders, nothing cancelled or shown, the first button.
class NoProgram final : public ControllerServices {
 public:
  const char* GetBootstrapPath() override { return ""; }
  ByteString GetModulePath() override { return ByteString(); }
  int32_t GetDataOpenMode() override { return 0; }
  bool IsSupportedOS() override { return true; }
  bool IsRecommendedOS() override { return true; }
  ByteString GetProductInstallFolder() override { return ByteString(); }
  // The answer stays false even after RequestCancel, which does nothing here, so a loop that polls
  // this runs to its end.
  bool IsCancelRequested() override { return false; }
  void RequestCancel() override {}
  // The job wait is the controller's: without it no phase can run.
  InstallerStatus WaitForJobs(bool) override {
    // Success here would tell the caller that its jobs had finished when nothing had waited for
    // them.
    return InstallerStatus::Error("The install engine runs without its controller.");
  }
  void WaitForJobsAndClearStatusQueue() override {}
  Image* DecodePageImage(const ByteString&) override { return nullptr; }
  Font* LoadPageFont(const ByteString&) override { return nullptr; }
  void PostProgressValue(float) override {}
  void PostProgressStatus(const char*, const char*, bool) override {}
  void PlayInterfaceSound(const char*, bool, int32_t) override {}
  // Answers at once, without showing or storing the status, so a caller is never held up by a
  // dialog that nobody can close.
  int32_t ReportStatus(const InstallerStatus&, const char*, const char*, const char*) override { return 1; }
  int32_t ShowErrorSheet(const StatusList&, const char*, const char*, const char*) override { return 1; }
  void CancelErrorSheet() override {}
  ByteString GetLanguageName() override { return "English"; }
  ByteString FindDisc(const char*, const char*) override { return ByteString(); }
  ByteString RequestDisc(const char*, const char*, const char*) override { return ByteString(); }
  bool IsOnRemovableMedia(const char*) override { return false; }
  InstallerStatus PromptInstallDirectX(uint32_t, uint32_t, const ByteString&, bool& restart) override {
    // The out parameter is written although nothing is installed, so a caller that passes it
    // uninitialised does not go on to read a random value.
    restart = false;
    return InstallerStatus();
  }
  bool IsAdmin() override { return false; }
  bool IsWindowsVistaOrLater() override { return false; }
  ByteString GetProgramFilesFolder() override { return ByteString(); }
  ByteString GetWindowsFolder() override { return ByteString(); }
  ByteString GetFolder(Folder) override { return ByteString(); }
  ByteString ShortcutFileName(const ByteString& name) override { return name; }
  InstallerStatus CreateShortcut(const ByteString&, const ByteString&, const ByteString&) override {
    return InstallerStatus();
  }
  InstallerStatus CreateAddRemoveProgramsEntry(const ByteString&, const ByteString&, const ByteString&,
                                               const ByteString&, const ByteString&) override {
    return InstallerStatus();
  }
  InstallerStatus UpdateAddRemoveProgramsVersion(const ByteString&, const ByteString&) override {
    return InstallerStatus();
  }
  bool RegisterFileAssociation(const FileAssociation&) override { return true; }
  // The bytes come back unconverted, which gives correct UTF-8 only for text that is plain ASCII
  // or UTF-8 already.
  ByteString AnsiToUtf8(const ByteString& text) override { return text; }
};

// Constant-initialised, so that a program's static initialisers may set it.
std::atomic<ControllerServices*> gServices{nullptr};

}  // namespace

// Only the pointer is kept: the object stays the caller's and must outlive its use through
// GetControllerServices. Passing null brings back the NoProgram answers.
void SetControllerServices(ControllerServices* services) { gServices.store(services); }

ControllerServices& GetControllerServices() {
  // The acquire load pairs with the store in SetControllerServices, so a thread that sees the
  // pointer also sees what was written to the object before it was set.
  if (ControllerServices* services = gServices.load(std::memory_order_acquire)) return *services;
  // Made only when a call finds no services set; the language guards this first construction
  // against several threads arriving at once.
  static NoProgram none;
  return none;
}
