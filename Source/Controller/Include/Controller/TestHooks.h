// The programs' test hooks: switches the window tests set in the
// environment to watch and steer a real program (a log of the pages and
// dialogs shown, the page's back buffer as a picture, the sound's requests,
// the install held at its first file, ...). They are read once, as the
// program starts (Load), and exist only in builds with the option
// TESSARIL_TEST_HOOKS (the test presets): a program built without it reads
// no variable, carries none of their names, and every call here does
// nothing.
#pragma once

#include <cstdint>

#include "Engine/StringHelpers.h"

namespace TestHooks {

/// What the environment asked for; every text "" when unset.
///
/// The page log holds one line per event, in the order they happened:
///   PAGE                        the page (its file name) first painted after another
///   dialog NAME shown           the program asks the user through the dialog
///   dialog NAME ended [ANSWER]  the dialog's answer is back, before the program acts on it
///   dialog folder accepted PATH the folder dialog has checked the folder it was
///   dialog folder refused CODE PATH  given (typed or chosen) and takes it, or
///                               refuses it (CODE: the install-folder check's result)
///   field changed LENGTH        a page's text field on Windows holds LENGTH
///                               characters after a change (its edit's notice)
///   install held                the install waits at a safe point while a question is open
///   install ended [quit]        the install flow has ended (its completion page asked
///                               for), and the program quits now when "quit" follows
/// The dialogs and their answers:
///   licence   the button: 1 the first (Agree), 2 the second, 0 closed, -1 the
///             Windows dialog could not be made
///   folder    1 and the folder chosen, or 0 (cancelled)
///   error     the button pressed (1 the first)
///   disc      1 and the disc's root, or 0 (given up); a disc that appears
///             as it is asked for may be found without the sheet
///   progress  no answer: "ended" when the install's end reached the sheet
///             (the Windows dialog keeps its OK button until it is pressed)
///   directx   the Windows program's DirectX offer: 1 install, 2 go on
///             without, 3 cancel, 0 the dialog could not be made
///   restart   the Windows program's restart question: 1 yes, 2 no
/// The lines of the licence, folder, error, disc and progress dialogs are
/// the controller's (Controller/Sheets.h), the same for every program.
struct Settings {
  ByteString pageLog;         // TESSARIL_PAGE_LOG: the page log (above)
  ByteString soundLog;        // TESSARIL_SOUND_LOG: what the sound asks of its device
  ByteString soundChannels;   // TESSARIL_SOUND_CHANNELS: what the macOS sound channels do
  ByteString backBufferDump;  // TESSARIL_BACKBUFFER_DUMP: the page as a PPM picture ("%s": the page's name)
  ByteString objectCounts;    // TESSARIL_OBJECT_COUNTS: the live objects of some classes at the exit
  ByteString installGate;     // TESSARIL_INSTALL_GATE: the first file's copy held until "PATH.open" exists
  ByteString installGateAt;   // TESSARIL_INSTALL_GATE_AT: "preparing": held before the preflight instead
};

/// How long the gate holds the install at most: a test that never opens it
/// fails on its own timeout, not on an install that waits for ever.
constexpr uint32_t kGateMilliseconds = 120000;

#if TESSARIL_TEST_HOOKS

/// Reads the environment; the program's start calls it once.
void Load();
const Settings& Get();
/// Appends the line to the page log.
void LogLine(const ByteString& line);
/// The page's name, once each time another page is painted.
void LogPaintedPage(const ByteString& page);
/// "dialog NAME shown".
void LogDialogShown(const char* name);
/// "dialog NAME ended", with the answer and its detail when given.
void LogDialogEnded(const char* name);
void LogDialogEnded(const char* name, int32_t answer, const char* detail = nullptr);
/// The folder dialog's check of a folder: "dialog folder accepted PATH"
/// (code 0) or "dialog folder refused CODE PATH".
void LogFolderCheck(int32_t code, const ByteString& path);
/// "field changed LENGTH".
void LogFieldChanged(int32_t length);
/// At the first file's progress text ("{Installing%s}"), or at the point
/// TESSARIL_INSTALL_GATE_AT names ("preparing": the install thread's start,
/// before the preflight): makes "PATH.reached" and holds the caller until
/// "PATH.open" exists or kGateMilliseconds pass.
void PassInstallGate(const char* point);
/// Writes the 32-bit surface (BGRA rows top-down) as a binary PPM, beside
/// and renamed, so that a reader never sees half a picture.
void DumpBackBuffer(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height, const ByteString& page);

#else

inline void Load() {}
inline const Settings& Get() {
  static const Settings none;
  return none;
}
inline void LogLine(const ByteString&) {}
inline void LogPaintedPage(const ByteString&) {}
inline void LogDialogShown(const char*) {}
inline void LogDialogEnded(const char*) {}
inline void LogDialogEnded(const char*, int32_t, const char* = nullptr) {}
inline void LogFolderCheck(int32_t, const ByteString&) {}
inline void LogFieldChanged(int32_t) {}
inline void PassInstallGate(const char*) {}
inline void DumpBackBuffer(const uint8_t*, int32_t, int32_t, int32_t, const ByteString&) {}

#endif

}  // namespace TestHooks
