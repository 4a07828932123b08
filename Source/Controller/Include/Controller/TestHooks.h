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
struct Settings {
  ByteString pageLog;         // TESSARIL_PAGE_LOG: a line per page first painted, per dialog shown
  ByteString soundLog;        // TESSARIL_SOUND_LOG: what the sound asks of its device
  ByteString soundChannels;   // TESSARIL_SOUND_CHANNELS: what the macOS sound channels do
  ByteString backBufferDump;  // TESSARIL_BACKBUFFER_DUMP: the page as a PPM picture ("%s": the page's name)
  ByteString objectCounts;    // TESSARIL_OBJECT_COUNTS: the live objects of some classes at the exit
  ByteString progressPage;    // TESSARIL_PROGRESS_PAGE: the progress sheet's page
  ByteString installGate;     // TESSARIL_INSTALL_GATE: the first file's copy held until "PATH.open" exists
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
/// At the first file's progress text ("{Installing%s}"): makes "PATH.reached"
/// and holds the caller until "PATH.open" exists or kGateMilliseconds pass.
void PassInstallGate(const char* format);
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
inline void PassInstallGate(const char*) {}
inline void DumpBackBuffer(const uint8_t*, int32_t, int32_t, int32_t, const ByteString&) {}

#endif

}  // namespace TestHooks
