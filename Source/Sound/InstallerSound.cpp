// The process's sound system behind the installer's sound calls.
#include "Sound/InstallerSound.h"

#include <memory>

#include "Sound/DirectSoundOutput.h"
#include "Sound/SoundLog.h"
#include "Tessaril/Sys/Platform.h"

namespace Tessaril {
namespace Sound {
namespace {

// Made once and kept to the end of the process: sounds left behind by a
// shutdown may still use their output.
std::unique_ptr<SoundOutput>& Output() {
  // The static holds a plain pointer that is never deleted, so no destructor runs for the output
  // at process exit. Callers get the holder itself by reference and can fill it.
  static std::unique_ptr<SoundOutput>* output = new std::unique_ptr<SoundOutput>();
  return *output;
}
std::unique_ptr<SoundSystem>& System() {
  static std::unique_ptr<SoundSystem>* system = new std::unique_ptr<SoundSystem>();
  return *system;
}

}  // namespace

// A null window is refused before anything is made. Once a system exists, even one already shut
// down, this makes no second one and only reports whether sound is available.
bool InstallerInitSound(void* window, const char* logPath) {
  if (window == nullptr) return false;
  if (System()) return System()->IsSoundAvailable();
#if TESSARIL_OS_WIN32
  return InstallerInitSoundOver(CreateDirectSoundOutput(window), logPath);
#else
  // The macOS program brings its output itself (InstallerInitSoundOver).
  return InstallerInitSoundOver(nullptr, logPath);
#endif
}

bool InstallerInitSoundOver(std::unique_ptr<SoundOutput> device, const char* logPath) {
  if (System()) return System()->IsSoundAvailable();
  // A missing device is replaced by the silent output, so the output dereferenced below is not
  // null.
  Output() = device ? std::move(device) : CreateSilentOutput();
  // The log wraps the output before the system is built, because the system is handed a reference
  // to whichever object Output() holds at that point.
  if (logPath) Output() = LogSoundOutput(std::move(Output()), logPath, SystemClock());
  SoundOutput& output = *Output();
  System().reset(new SoundSystem(output, SystemClock()));
  // The pump thread is started even over a silent output, so either failure goes through Shutdown.
  // The system object stays in place and later calls still reach it.
  if (!System()->StartPumpThread() || !output.IsAvailable()) {
    System()->Shutdown();
    return false;
  }
  return true;
}

bool IsSoundAvailable() { return System() && System()->IsSoundAvailable(); }

void PlaySoundFile(const char* name, bool playGlobal, bool loop, int32_t fadeInDelay, int32_t fadeInDuration,
                   int32_t fadeOutDelay, int32_t fadeOutDuration, int32_t startVolume, int32_t volume,
                   int32_t endVolume) {
  if (System())
    System()->PlaySoundFile(name, playGlobal, loop, fadeInDelay, fadeInDuration, fadeOutDelay, fadeOutDuration,
                            startVolume, volume, endVolume);
}

void StopSoundFile(const char* name) {
  if (System()) System()->StopSoundFile(name);
}

void InstallerPauseSounds() {
  if (System()) System()->PauseSounds();
}

void InstallerResumeSounds(bool force) {
  if (System()) System()->ResumeSounds(force);
}

void InstallerToggleSound() {
  if (System()) System()->ToggleSound();
}

bool InstallerIsSoundMuted() { return System() && System()->IsMuted(); }

void InstallerShutdownSound() {
  if (System()) System()->Shutdown();
}

SoundSystem* GetInstallerSoundSystem() { return System().get(); }

// Null until an init call has made the system, even though the holder already exists.
SoundOutput* GetInstallerSoundOutput() { return System() ? Output().get() : nullptr; }

}  // namespace Sound
}  // namespace Tessaril
