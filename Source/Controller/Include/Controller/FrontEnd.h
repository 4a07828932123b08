// The front end: what the controller and the engine ask of the user
// interface of the program they run in. One object per program, set at run
// time (SetFrontEnd): the Windows program's, the macOS application's, the
// headless controller's for the tools and tests, and the tests' recording
// one each implement it as one class. Everything a front end does not
// answer itself has the answer of a program without windows.
//
// The page runtime (pages, slideshows, sounds, pictures) is not the front
// end's: it answers for itself (Controller/PageRuntime.h). The progress
// display is the controller's (Controller/ProgressDisplay.h); the front end
// only shows its sheet.
#pragma once

#include <cstdint>

#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"

/// A function run for the controller, with its argument.
using InstallerThreadFunction = void (*)(void* argument);
/// The licence sheet's answer: 1 first button, 2 second, 0 closed.
using TextSheetCallback = void (*)(int32_t button);
/// The folder sheet's answer: the chosen folder with a trailing separator,
/// or null when the user cancelled; the second text is always null.
using PathSheetCallback = bool (*)(const char* path, const char* subfolder, bool fromChooser);

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // ---- The UI thread --------------------------------------------------------

  /// Runs the function on the UI thread. With wait the caller blocks until it
  /// has returned there (from the UI thread itself it runs at once); without,
  /// the call is queued and the caller goes on.
  virtual void RunOnUIThread(InstallerThreadFunction function, void* argument, bool wait) = 0;
  /// Starts the function on a new, detached thread and returns at once. A
  /// thread that cannot be created is not reported.
  virtual void BeginThread(InstallerThreadFunction function, void* argument);
  /// True when the UI thread looks at the waiting progress on a tick of its
  /// own (ProgressDisplay::ShowWaiting from its timer), so that a burst of
  /// posts wakes it once per tick.
  virtual bool HasTick() { return false; }

  // ---- The program ----------------------------------------------------------

  /// Asks the program to end once the UI thread gets to it, as a close of
  /// the main window does (Controller/Program.h: during an install that
  /// means its cancel); an armed replacement installer starts then.
  virtual void Quit() {}

  // The front end's steps of the program's life, in the order Program.h
  // calls them.
  /// True when PrepareMainWindow makes the window ahead (a slow first window
  /// of a thread), so that the first page's files are unpacked meanwhile.
  virtual bool PreparesMainWindow() { return false; }
  /// Before the first page's load: may make the window, hidden and unseen by
  /// the program until CreateMainWindow adopts it.
  virtual void PrepareMainWindow() {}
  /// Makes the main window, hidden; false when it cannot be made.
  virtual bool CreateMainWindow() { return true; }
  /// Shows the main window with the first page.
  virtual void ShowMainWindow() {}
  /// Starts the sound (silent without a device).
  virtual void StartSound() {}
  /// Stops the message loop: the main window goes.
  virtual void EndMessageLoop() {}
  /// Tells the user that the program cannot end now (a beep).
  virtual void RefuseQuit() {}
  /// Serves the UI thread's events for a while (some milliseconds), for a
  /// wait on the UI thread after its loop.
  virtual void PumpEvents();
  /// True when another instance of this installer runs (its windows come to
  /// the front). Only the first call in a process checks.
  virtual bool CheckSingleInstance() { return false; }
  /// The Windows Defender client library (WDStatus, WDEnable): at start-up
  /// with restoring false, at shutdown with restoring true when the start-up
  /// call answered true. False where there is none.
  virtual bool UpdateWindowsDefender(bool restoring);
  /// Asks whether to restart the computer, with the text; restarts on yes.
  virtual void PromptForRestart(const char* text);
  /// Tells a user who is looking elsewhere that the install ended well.
  virtual void ShowCompletionNotice(const char* title, const char* text);
  /// The language of the installer data's folders (see the engine's
  /// GetLanguageName): the system's.
  virtual ByteString GetLanguageName();
  /// The font of the file through the platform's font body; null: none.
  virtual Font* LoadPageFont(const ByteString& path);
  /// The picture through the page runtime's decoders; null without one.
  virtual Image* DecodePageImage(const ByteString& name);
  /// An interface sound through the page runtime's sound; nothing without one.
  virtual void PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume);

  // ---- Sheets ---------------------------------------------------------------

  /// Shows the HTML file with the title and two buttons, modal; the callback
  /// runs on the calling thread before the call returns. Without windows the
  /// first button answers.
  virtual void ShowTextSheet(const char* file, const char* title, const char* firstButton,
                             const char* secondButton, TextSheetCallback callback, bool scrollToEnd);
  /// Shows the install-folder chooser, modal; the callback runs before the
  /// call returns. Without windows nobody chooses and the callback never runs.
  virtual void ShowPathSheet(const char* initialPath, const char* productName, const char* appendFolder,
                             const char* defaultPath, uint64_t requiredSpace, bool offerDesktopShortcut,
                             int32_t folderRule, PathSheetCallback callback);
  /// The error sheet: the non-empty messages with the title and one or two
  /// buttons (second null: one); the pressed button, 1 for the first. Any
  /// thread; the caller waits for the answer.
  virtual int32_t ShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                 const char* secondButton);
  /// One status in the error sheet.
  virtual int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                               const char* secondButton);
  /// Closes the error sheet when one is open.
  virtual void CancelErrorSheet() {}
  /// Asks for a disc by volume label and check file; its root, or "" when the
  /// user gives up (the default: no one to ask).
  virtual ByteString RequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle);
  /// The root of the first mounted volume labelled `volumeLabel` that holds
  /// `checkFile` ("" when none): the shell's search.
  virtual ByteString FindDisc(const char* volumeLabel, const char* checkFile);
  /// True when the path lies on a disc or a removable drive: the shell's test.
  virtual bool IsOnRemovableMedia(const char* path);
  /// The DirectX step (see the engine's PromptInstallDirectX): success
  /// where the program has no DirectX dialog.
  virtual InstallerStatus PromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                               bool& restart);

  // ---- The progress sheet (the progress display decides when) ---------------

  /// Every post as it comes, on the posting thread, before the display
  /// keeps only the newest for the UI thread: nothing to do for a program
  /// with windows; the headless controller records them.
  virtual void NoteProgressValue(float value) { (void)value; }
  virtual void NoteProgressText(const char* text, const char* format) {
    (void)text;
    (void)format;
  }

  /// Shows the progress sheet, brings it forward and focuses it; a page of
  /// the installer data (HTML) shows above the bar when one is named.
  virtual void OpenProgressSheet(const ByteString& page) { (void)page; }
  /// The bar's value (0 to 1) and the step text of the sheet.
  virtual void SetProgressSheetValue(float value) { (void)value; }
  virtual void SetProgressSheetMessage(const ByteString& message) { (void)message; }
  /// Takes the sheet's stop button away (the install commits).
  virtual void DisableProgressSheetStop() {}
  /// The install has ended: the sheet closes or keeps only its OK button.
  virtual void CloseProgressSheet() {}
};

/// Sets the program's front end (null: none). The programs set theirs before
/// their start-up; the headless and recording front ends set themselves as
/// the programs that link them start.
void SetFrontEnd(FrontEnd* frontEnd);
/// The front end set, else one without windows.
FrontEnd& GetFrontEnd();

// ---------------------------------------------------------------------------
// The calls the controller and the page runtime make, as one-line ways to
// the front end.

inline void InstallerRunOnMainThread(InstallerThreadFunction function, void* argument, bool wait) {
  GetFrontEnd().RunOnUIThread(function, argument, wait);
}
inline void InstallerBeginThread(InstallerThreadFunction function, void* argument) {
  GetFrontEnd().BeginThread(function, argument);
}
inline void InstallerQuit() { GetFrontEnd().Quit(); }
