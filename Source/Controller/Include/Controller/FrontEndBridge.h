// The front-end bridge: the calls the controller makes on the user interface
// of the program it runs in. Each front end (the Windows program, the macOS
// application, the headless controller of the tools and tests) links one body
// of every call; shared code never chooses one with #if.
//
// The calls the engine itself makes on the front end (the error sheet, the
// disc requests, the progress posts, the interface sound) are declared with
// the engine's services in Engine/ControllerServices.h and belong to the same
// bridge; this header adds what only the controller calls. One declaration
// per call.
#pragma once

#include <cstdint>

#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"

// ---------------------------------------------------------------------------
// Threads

/// A function the front end runs for the controller, with its argument.
using InstallerThreadFunction = void (*)(void* argument);

/// Runs the function on the UI thread. With wait the caller blocks until it
/// has returned there; without, the call is queued and the caller goes on.
void InstallerRunOnMainThread(InstallerThreadFunction function, void* argument, bool wait);
/// Starts the function on a new, detached thread and returns at once. A
/// thread that cannot be created is not reported.
void InstallerBeginThread(InstallerThreadFunction function, void* argument);

// ---------------------------------------------------------------------------
// The program

/// Asks the program to end (the main window closes); an armed replacement
/// installer starts then. False when that launch failed.
bool InstallerQuit();
/// True when another instance of this installer runs (its windows come to
/// the front). Only the first call in a process checks; later calls answer
/// false.
bool CheckSingleInstance();
/// Calls the Windows Defender client library (WDStatus, WDEnable): at
/// start-up with restoring false, at shutdown with restoring true when the
/// start-up call answered true. False when the library is absent (always
/// on macOS).
bool UpdateWindowsDefender(bool restoring);
/// Asks whether to restart the computer, with the text; restarts on yes.
/// Nothing on macOS.
void InstallerPromptForRestart(const char* text);
/// Tells a user who is looking elsewhere that the install ended well: the
/// notification-area balloon on Windows, the Dock's attention request and
/// the completion notice on macOS; nothing while the installer is in front.
void InstallerShowCompletionNotice(const char* title, const char* text);

// ---------------------------------------------------------------------------
// Sheets

/// The licence sheet's answer: 1 first button, 2 second, 0 closed.
using TextSheetCallback = void (*)(int32_t button);
/// Shows the HTML file with the title and two buttons, modal; the callback
/// runs on the calling thread before the call returns.
void InstallerShowTextSheet(const char* file, const char* title, const char* firstButton,
                            const char* secondButton, TextSheetCallback callback, bool scrollToEnd);

/// The folder sheet's answer: the chosen folder with a trailing separator,
/// or null when the user cancelled; the second text is always null.
using PathSheetCallback = bool (*)(const char* path, const char* subfolder, bool fromChooser);
/// Shows the install-folder chooser, modal; the callback runs before the
/// call returns.
void InstallerShowPathSheet(const char* initialPath, const char* productName, const char* appendFolder,
                            const char* defaultPath, uint64_t requiredSpace, bool offerDesktopShortcut,
                            int32_t folderRule, PathSheetCallback callback);
/// Shows the progress sheet, brings it forward and focuses it.
void InstallerActivateProgressSheet();
/// Disables the progress sheet's stop button (the install commits).
void InstallerDisableProgressSheetStop();

// ---------------------------------------------------------------------------
// The page runtime: pages, slideshows and sounds. Answered by the front end
// until the page runtime has a body of its own.

/// Loads the page document ("InstallerPage.xml") and shows it.
InstallerStatus InstallerLoadPage(const char* page);
/// Releases every queued page request without serving it, so that no thread
/// stays waiting on one.
void InstallerReleasePageRequests();
/// Stops the picture of the page's slideshow, when there is one.
void InstallerStopSlideshowPicture();
/// Removes the page (and its widgets).
void InstallerClearPage();
/// Ends the page's running command (a folder chooser a widget opened).
void InstallerEndPageCommand();
/// Mutes every playing sound.
void InstallerPauseSounds();
/// Stops and releases every sound player, waiting a bounded time for each.
void InstallerShutdownSound();
