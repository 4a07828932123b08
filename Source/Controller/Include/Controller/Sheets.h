// The controller's one way to each of the front end's sheets
// (Controller/FrontEnd.h): the licence, the install folder, the error sheet,
// the disc request and the progress sheet. The page log of the test hooks
// gets its dialog lines here (TestHooks.h), as a sheet is asked for and as
// its answer comes back, so that every program writes the same lines.
#pragma once

#include <cstdint>

#include "Controller/FrontEnd.h"

namespace Sheets {

/// FrontEnd::ShowTextSheet for the licence ("dialog licence").
void ShowLicence(const char* file, const char* title, const char* firstButton, const char* secondButton,
                 TextSheetCallback callback, bool scrollToEnd);
/// FrontEnd::ShowPathSheet ("dialog folder").
void ShowFolder(const char* initialPath, const char* productName, const char* appendFolder, const char* defaultPath,
                uint64_t requiredSpace, bool offerDesktopShortcut, int32_t folderRule, PathSheetCallback callback);
/// FrontEnd::ShowErrorSheet and FrontEnd::ReportStatus ("dialog error"); any thread.
int32_t ShowErrors(const StatusList& statuses, const char* title, const char* firstButton, const char* secondButton);
int32_t Report(const InstallerStatus& status, const char* title, const char* firstButton, const char* secondButton);
/// FrontEnd::RequestDisc ("dialog disc"); any thread.
ByteString RequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle);
/// FrontEnd::OpenProgressSheet and CloseProgressSheet ("dialog progress").
void OpenProgress(const ByteString& page);
void CloseProgress();

}  // namespace Sheets
