// The installer's sound calls: one sound system for the process, over the
// platform's output, made by InstallerInitSound for the main window. All are
// called on the UI thread. Before a successful start (or after a start
// without a window) every call does nothing; a start that finds no device
// keeps a silent system, so that the same run goes on without sound.
#pragma once

#include <cstdint>
#include <memory>

#include "Sound/SoundSystem.h"

namespace Tessaril {
namespace Sound {

/// Starts the sound system for the window (an HWND on Windows). False for a
/// null window or when there is no usable device; true when sound is
/// available, also when it was started before.
/// With a log path, what the sound asks of the output is recorded there
/// (Sound/SoundLog.h).
bool InstallerInitSound(void* window, const char* logPath = nullptr);
/// The same start over an output the front end made (kept to the end of the
/// process); a null output stands for a device that is not there, and the
/// run goes on silent. False when sound is not available.
bool InstallerInitSoundOver(std::unique_ptr<SoundOutput> output, const char* logPath = nullptr);
/// The device and its primary buffer are there.
bool IsSoundAvailable();
void PlaySoundFile(const char* name, bool playGlobal, bool loop, int32_t fadeInDelay, int32_t fadeInDuration,
                   int32_t fadeOutDelay, int32_t fadeOutDuration, int32_t startVolume, int32_t volume,
                   int32_t endVolume);
void StopSoundFile(const char* name);
void InstallerPauseSounds();
void InstallerResumeSounds(bool force);
void InstallerToggleSound();
bool InstallerIsSoundMuted();
/// Stops every sound and empties the slots (3000 ms at most).
void InstallerShutdownSound();
/// The process's sound system; null before InstallerInitSound made one.
SoundSystem* GetInstallerSoundSystem();
/// Its output (also without a device), kept to the end of the process; null
/// before InstallerInitSound made one.
SoundOutput* GetInstallerSoundOutput();

}  // namespace Sound
}  // namespace Tessaril
