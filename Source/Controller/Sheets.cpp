// The sheets' calls (see Sheets.h). The licence and folder sheets answer
// through a callback that the controller acts on before the sheet's call
// returns (the folder's may open the error sheet): their end is written as
// the answer comes, before the callback runs. Each of the two is modal, so
// one callback of each kind is held at a time.
#include "Controller/Sheets.h"

#include "Controller/TestHooks.h"

namespace {

TextSheetCallback gLicenceCallback = nullptr;
PathSheetCallback gFolderCallback = nullptr;

void LicenceAnswered(int32_t button) {
  TestHooks::LogDialogEnded("licence", button);
  if (gLicenceCallback) gLicenceCallback(button);
}

bool FolderAnswered(const char* path, const char* subfolder, bool fromChooser) {
  TestHooks::LogDialogEnded("folder", path ? 1 : 0, path);
  return gFolderCallback && gFolderCallback(path, subfolder, fromChooser);
}

}  // namespace

namespace Sheets {

void ShowLicence(const char* file, const char* title, const char* firstButton, const char* secondButton,
                 TextSheetCallback callback, bool scrollToEnd) {
  TestHooks::LogDialogShown("licence");
  gLicenceCallback = callback;
  GetFrontEnd().ShowTextSheet(file, title, firstButton, secondButton, &LicenceAnswered, scrollToEnd);
}

void ShowFolder(const char* initialPath, const char* productName, const char* appendFolder, const char* defaultPath,
                uint64_t requiredSpace, bool offerDesktopShortcut, int32_t folderRule, PathSheetCallback callback) {
  TestHooks::LogDialogShown("folder");
  gFolderCallback = callback;
  GetFrontEnd().ShowPathSheet(initialPath, productName, appendFolder, defaultPath, requiredSpace,
                              offerDesktopShortcut, folderRule, &FolderAnswered);
}

int32_t ShowErrors(const StatusList& statuses, const char* title, const char* firstButton, const char* secondButton) {
  TestHooks::LogDialogShown("error");
  const int32_t button = GetFrontEnd().ShowErrorSheet(statuses, title, firstButton, secondButton);
  TestHooks::LogDialogEnded("error", button);
  return button;
}

int32_t Report(const InstallerStatus& status, const char* title, const char* firstButton, const char* secondButton) {
  TestHooks::LogDialogShown("error");
  const int32_t button = GetFrontEnd().ReportStatus(status, title, firstButton, secondButton);
  TestHooks::LogDialogEnded("error", button);
  return button;
}

ByteString RequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle) {
  TestHooks::LogDialogShown("disc");
  const ByteString root = GetFrontEnd().RequestDisc(volumeLabel, checkFile, discTitle);
  TestHooks::LogDialogEnded("disc", root.empty() ? 0 : 1, root.empty() ? nullptr : root.c_str());
  return root;
}

void OpenProgress(const ByteString& page) {
  TestHooks::LogDialogShown("progress");
  GetFrontEnd().OpenProgressSheet(page);
}

void CloseProgress() {
  GetFrontEnd().CloseProgressSheet();
  TestHooks::LogDialogEnded("progress");
}

}  // namespace Sheets
