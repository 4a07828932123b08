// The pages' side of the installer's sound core: what every front end
// connects once the core has started, and the page sound widgets' requests.

#include "Pages/PageManager.h"

#include "Engine/ResourceLookup.h"
#include "Pages/PageImage.h"
#include "Sound/InstallerSound.h"

namespace Pages {

void AttachInstallerSound(bool playing) {
  Tessaril::Sound::SoundSystem* system = Tessaril::Sound::GetInstallerSoundSystem();
  if (!system) return;
  // Without a device the movies follow the clock.
  SetMovieSound(playing ? Tessaril::Sound::GetInstallerSoundOutput() : nullptr, &Tessaril::Sound::SystemClock(),
                system->MutedFlag());
  if (!playing) return;
  system->SetMuteListener([](bool muted) {
    if (muted)
      GetPageManager().PauseMedia();
    else
      GetPageManager().ResumeMedia();
  });
}

void RunInstallerSoundCommand(const SoundCommand& c) {
  if (c.stop)
    Tessaril::Sound::StopSoundFile(c.file.c_str());
  else
    Tessaril::Sound::PlaySoundFile(c.file.c_str(), c.playGlobal, c.loop, c.fadeinDelay, c.fadeinDuration,
                                   c.fadeoutDelay, c.fadeoutDuration, c.startVolume, c.volume, c.endVolume);
}

void PlayInstallerSound(const char* name, bool playGlobal, int32_t volume) {
  if (!name || !Tessaril::Sound::GetInstallerSoundSystem()) return;
  InstallerStatus status;
  const ByteString path = ResolveResourcePath(name, status, true);
  if (status.level >= InstallerStatus::kError || path.empty()) return;
  Tessaril::Sound::PlaySoundFile(path.c_str(), playGlobal, false, 0, 0, 0, 0, volume, volume, volume);
}

}  // namespace Pages
