// The headless controller's bodies of the controller and shell services.
#include "Headless/HeadlessController.h"

#include <cstring>

#include "Tessaril/Lock.h"

namespace Headless {

Controller& Controller::Get() {
  static Controller controller;
  return controller;
}

void Controller::Reset() {
  machine = Machine();
  bootstrapPath = ".\\";
  progress.clear();
  discAnswers.clear();
  discRequests.clear();
  cancelRequested_ = false;
}

InstallerStatus Controller::WaitForJobs(Tessaril::Jobs::JobController& jobs,
                                        Tessaril::Util::ThreadSafeQueue<InstallerStatus>& statuses,
                                        const std::function<bool()>& lowMark) {
  InstallerStatus kept;
  for (;;) {
    const bool busy = jobs.Update();
    InstallerStatus status;
    while (statuses.TryPop(status)) kept.Merge(status);
    if (IsCancelRequested()) kept.Merge(InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}")));
    if (kept.IsFatal()) {
      jobs.CancelAndWait();
      return kept;
    }
    if (!busy) return kept;
    if (lowMark && lowMark()) return kept;
    Tessaril::Thread::Sleep(0);
  }
}

}  // namespace Headless

// ---------------------------------------------------------------------------
// The services (Engine/ControllerServices.h)

const char* GetBootstrapPath() { return Headless::Controller::Get().bootstrapPath.c_str(); }

void PostProgressValue(float value, int32_t, const char*) { Headless::Controller::Get().progress.push_back(value); }

bool IsSupportedOS() { return Headless::Controller::Get().machine.supportedOS; }
bool IsRecommendedOS() { return Headless::Controller::Get().machine.recommendedOS; }
bool InstallerIsAdmin() { return Headless::Controller::Get().machine.isAdmin; }
bool IsWindowsVistaOrLater() { return Headless::Controller::Get().machine.isVistaOrLater; }
ByteString GetProgramFilesFolder() { return Headless::Controller::Get().machine.programFilesFolder; }
ByteString GetWindowsFolder() { return Headless::Controller::Get().machine.windowsFolder; }

bool GetDriveTypeOfPath(const char* path) {
  if (!path) return false;
  for (const ByteString& root : Headless::Controller::Get().machine.removableRoots)
    if (!root.empty() && std::strncmp(path, root.c_str(), root.size()) == 0) return true;
  return false;
}

ByteString InstallerRequestDisc(const char* volumeLabel, const char*, const char*) {
  Headless::Controller& controller = Headless::Controller::Get();
  controller.discRequests.push_back(volumeLabel ? volumeLabel : "");
  if (controller.discAnswers.empty()) return ByteString();
  ByteString answer = controller.discAnswers.front();
  controller.discAnswers.pop_front();
  return answer;
}
