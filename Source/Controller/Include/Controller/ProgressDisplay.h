// The install's progress display, in the main window (the page
// "Installing.xml") or in the front end's progress sheet as the product
// chooses. Callable from any thread: the work is handed to the UI thread.
#pragma once

/// The product data define "ProgressBarInMainWindow"; asked at every call.
bool IsProgressBarInMainWindow();
/// Opens the display and returns once the UI thread has: the page
/// "Installing.xml" (a failure to load it is reported, and the one-time
/// condition "InstallProgress" is set in every case), or the sheet.
void ShowInstallProgress(const char* page);
/// Takes the display's stop control away; posted, not waited for.
void DisableProgressStop();
