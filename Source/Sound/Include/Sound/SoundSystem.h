// The installer's sound playback over a SoundOutput: 16 slots, each bound at
// its first play to one sound file (a WAV in one static buffer, an Ogg file
// through its OggStream) until shutdown; name caches of the loaded files;
// volumes 0 to 100 through the attenuation table; delays and fades; pause,
// resume and the user's toggle; the shutdown.
//
// The playback of every slot is a small schedule (fade-in delay, fade-in,
// play, fade-out delay, fade-out) advanced by Pump to the clock's time: the
// pump thread calls it every 10 ms, a test calls it after moving a fake
// clock. Every call is made under the system's lock, so the UI thread and the
// pump thread never meet inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sound/OggStream.h"
#include "Sound/SoundCache.h"
#include "Sound/SoundOutput.h"
#include "Sound/WavFile.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"

namespace Tessaril {
namespace Sound {

constexpr int kSoundSlots = 16;
/// The longest the shutdown waits for the playing sounds to end.
constexpr uint32_t kShutdownWaitMilliseconds = 3000;

class SoundSystem {
 public:
  /// Reads a whole file into *bytes; false when it cannot.
  using FileReader = std::function<bool(const char* path, std::vector<uint8_t>* bytes)>;
  /// Told when the sounds are paused (true) or resumed (false): the page
  /// manager mutes its movies' sound.
  using MuteListener = std::function<void(bool muted)>;

  /// A null reader reads through the file layer.
  SoundSystem(SoundOutput& output, Clock& clock, FileReader reader = nullptr);
  ~SoundSystem();
  SoundSystem(const SoundSystem&) = delete;
  SoundSystem& operator=(const SoundSystem&) = delete;

  bool IsSoundAvailable();
  /// Plays an ".ogg"/".oga" or ".wav" file (the extension in any case); any
  /// other name does nothing. Timings in milliseconds, volumes 0 to 100.
  void PlaySoundFile(const char* name, bool playGlobal, bool loop, int32_t fadeInDelay, int32_t fadeInDuration,
                     int32_t fadeOutDelay, int32_t fadeOutDuration, int32_t startVolume, int32_t volume,
                     int32_t endVolume);
  /// A short interface sound at one volume.
  void PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume) {
    PlaySoundFile(name, playGlobal, false, 0, 0, 0, 0, volume, volume, volume);
  }
  void StopSoundFile(const char* name);
  void PauseSounds();
  void ResumeSounds(bool force);
  void ToggleSound();
  bool IsMuted() const { return muted_.load(); }
  /// The flag behind IsMuted, for streams played outside the slots (movies).
  const std::atomic<bool>* MutedFlag() const { return &muted_; }
  /// Stops every sound and empties the slots; waits at most 3000 ms on the
  /// clock in all for the playing ones and leaves behind those that do not end.
  void Shutdown();

  /// Advances every playing sound to the clock's time.
  void Pump();
  /// Runs Pump every 10 ms on a thread of its own until Shutdown.
  [[nodiscard]] bool StartPumpThread();
  void SetMuteListener(MuteListener listener);

  /// What a test sees of a slot: whether it is bound, to what, and its state.
  struct SlotView {
    bool bound = false;
    bool busy = false;
    bool loop = false;
    int kind = -1;  // 0 Ogg, 1 WAV
    int32_t startLevel = 0, volumeLevel = 0, endLevel = 0;
    const OggStream* stream = nullptr;
  };
  SlotView Slot(int index);
  size_t WavCacheCount() const { return wavCache_.Count(); }
  size_t OggCacheCount() const { return oggCache_.Count(); }
  size_t DuplicateCount() const { return duplicates_.size(); }
  /// Instances left behind by a shutdown whose sound did not end.
  size_t AbandonedCount() const { return abandoned_; }

 private:
  enum Phase { kIdle, kFadeInDelay, kFadeIn, kPlaying, kFadeOutDelay, kFadeOut };
  struct Fade {
    int32_t from = 0, to = 0, last = -1;
    uint32_t pause = 0;   // milliseconds between steps
    int32_t steps = 0;    // steps in all (101 for WAV, n + 1 for Ogg)
    int32_t done = 0;
    float step = 0.0f;
    uint64_t start = 0;
  };
  struct Instance {
    int kind = 2;  // 0 Ogg, 1 WAV
    bool busy = false;
    bool inUse = false;
    bool loop = false;
    int64_t fadeInDelay = 0, fadeOutDelay = 0, fadeInDuration = 0, fadeOutDuration = 0;
    int32_t startLevel = 0, volumeLevel = 0, endLevel = 0;
    bool wake = false;  // a stop request for the playback schedule
    Phase phase = kIdle;
    uint64_t phaseStart = 0;
    Fade fade;
    WavData* record = nullptr;                 // WAV: owned by the cache's storage
    std::unique_ptr<SoundBuffer> buffer;       // WAV
    std::unique_ptr<OggStream> stream;         // Ogg: owned here, the cache only points to it
  };

  void PlayWav(const std::string& name, const char* path, bool playGlobal, bool loop, int32_t fadeInDelay, int32_t fadeInDuration,
               int32_t fadeOutDelay, int32_t fadeOutDuration, int32_t startVolume, int32_t volume, int32_t endVolume);
  void PlayOgg(const std::string& name, const char* path, bool loop, int32_t fadeInDelay, int32_t fadeInDuration, int32_t fadeOutDelay,
               int32_t fadeOutDuration, int32_t startVolume, int32_t volume, int32_t endVolume);
  void StopWav(const std::string& name);
  void StopOgg(const std::string& name);
  Instance* FindInstance(int kind, const void* value);
  int FreeSlot() const;
  void StoreSettings(Instance* instance, bool loop, int32_t fadeInDelay, int32_t fadeInDuration, int32_t fadeOutDelay,
                     int32_t fadeOutDuration, int32_t startVolume, int32_t volume, int32_t endVolume);
  void SetLevel(Instance* instance, int32_t level);
  void BeginSchedule(Instance* instance);
  void StartFade(Instance* instance, int64_t duration, int32_t from, int32_t to);
  /// Runs the steps of the fade that are due; true when it is over.
  bool StepFade(Instance* instance, uint64_t now);
  void Advance(Instance* instance, uint64_t now);
  void Finish(Instance* instance);
  void PumpLocked();
  void StopPumpThread();
  static int32_t PumpThread(void* argument);

  SoundOutput& output_;
  Clock& clock_;
  FileReader reader_;
  MuteListener muteListener_;
  Lock::Mutex lock_;
  std::unique_ptr<Instance> slots_[kSoundSlots];
  NameCache<WavData> wavCache_;
  NameCache<OggStream> oggCache_;
  std::vector<std::unique_ptr<WavData>> wavStorage_;   // every record the cache points to
  std::vector<std::unique_ptr<SoundBuffer>> duplicates_;
  std::vector<std::unique_ptr<OggStream>> unslottedStreams_;  // cached streams that found no slot
  std::atomic<bool> muted_{false};
  bool userMuted_ = false;
  int32_t savedPrimaryVolume_ = 0;
  size_t abandoned_ = 0;
  std::vector<std::unique_ptr<Instance>> abandonedInstances_;  // freed only with the system
  Thread::ThreadRecord* pumpThread_ = nullptr;
  std::atomic<bool> pumpStop_{false};
};

}  // namespace Sound
}  // namespace Tessaril
