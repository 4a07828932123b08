// The sound slots, their playback schedules and the shutdown. A schedule is
// the playback thread of one slot written as steps: each Pump runs the steps
// that are due on the clock, so the same schedule runs on the pump thread and
// on a test's fake clock.
#include "Sound/SoundSystem.h"

#include <algorithm>
#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/String.h"

namespace Tessaril {
namespace Sound {
namespace {

// Milliseconds between two passes of the pump thread, and between two checks while Shutdown waits.
constexpr uint32_t kPumpPeriod = 10;

int32_t ClampVolume(int32_t volume) { return volume < 0 ? 0 : (volume > 100 ? 100 : volume); }
// Threaded WAV plays and every Ogg play keep a volume as a level one lower.
int32_t ThreadedLevel(int32_t volume) {
  // Volume 100 becomes level 99, while 1 and 0 both become 0. The direct WAV path does not come
  // through here and keeps 100 as 100.
  const int32_t v = ClampVolume(volume);
  return v > 0 ? v - 1 : 0;
}

std::string ToWindowsPath(const char* name) {
  std::string converted(name);
  std::replace(converted.begin(), converted.end(), '/', '\\');
  return converted;
}

// 0 Ogg, 1 WAV, -1 anything else, by the extension of the last component.
int KindOf(const std::string& name) {
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.find_last_of('.');
  // A dot before the last separator belongs to a directory: "a.wav\b" has no extension and gives
  // -1.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return -1;
  const char* extension = name.c_str() + dot + 1;
  if (String::EqualsNoCase(extension, "ogg") || String::EqualsNoCase(extension, "oga")) return 0;
  if (String::EqualsNoCase(extension, "wav")) return 1;
  return -1;
}

// Returns false on a failed open or read or on an oversized file. The vector may then hold part of
// the content, so callers must go by the result.
bool ReadWholeFile(const char* path, std::vector<uint8_t>* bytes) {
  File::FileHandle* file = nullptr;
  if (!File::Open(path, File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &file)) return false;
  bytes->clear();
  uint8_t chunk[65536];
  bool ok = true;
  for (;;) {
    // The count goes in as the room in the chunk and comes back as the bytes read; 0 means the end
    // of the file.
    uint32_t n = sizeof(chunk);
    if (!File::Read(file, chunk, &n)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Outputs take sizes as 32-bit counts, so a larger file is refused.
    if (bytes->size() + n > UINT32_MAX) {
      ok = false;
      break;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  (void)File::Close(file);
  return ok;
}

}  // namespace

SoundSystem::SoundSystem(SoundOutput& output, Clock& clock, FileReader reader)
    : output_(output), clock_(clock), reader_(reader ? std::move(reader) : FileReader(ReadWholeFile)) {
  Lock::InitMutex(&lock_);
}

SoundSystem::~SoundSystem() {
  // Shutdown joins the pump thread and takes the lock itself, so the mutex can be destroyed only
  // after it.
  Shutdown();
  Lock::DestroyMutex(&lock_);
}

bool SoundSystem::IsSoundAvailable() { return output_.IsAvailable(); }

void SoundSystem::SetMuteListener(MuteListener listener) {
  // The lock keeps the listener from being replaced during a call. It is also held while the
  // listener runs, so a listener must not wait for another thread that needs this object.
  Lock::ScopedMutex hold(&lock_);
  muteListener_ = std::move(listener);
}

SoundSystem::SlotView SoundSystem::Slot(int index) {
  Lock::ScopedMutex hold(&lock_);
  SlotView view;
  // A bad index or an empty slot gives a default view. The fields are copies, but the stream is a
  // plain pointer that is good only while the slot keeps its instance.
  if (index < 0 || index >= kSoundSlots || !slots_[index]) return view;
  const Instance& instance = *slots_[index];
  view.bound = instance.inUse;
  view.busy = instance.busy;
  view.loop = instance.loop;
  view.kind = instance.kind;
  view.startLevel = instance.startLevel;
  view.volumeLevel = instance.volumeLevel;
  view.endLevel = instance.endLevel;
  view.stream = instance.stream.get();
  return view;
}

SoundSystem::Instance* SoundSystem::FindInstance(int kind, const void* value) {
  // Files that failed to load sit in the caches as null. Without this test such a null would match
  // a slot whose own pointer is null.
  if (value == nullptr) return nullptr;
  for (auto& slot : slots_) {
    if (!slot || slot->kind != kind) continue;
    if ((kind == 0 && slot->stream.get() == value) || (kind == 1 && slot->record == value)) return slot.get();
  }
  return nullptr;
}

// Finish does not clear inUse, so a sound keeps its slot after it ends and finds it again on the
// next play. Slots are emptied in Shutdown. Returns -1 when all are taken.
int SoundSystem::FreeSlot() const {
  for (int i = 0; i < kSoundSlots; ++i)
    if (!slots_[i] || !slots_[i]->inUse) return i;
  return -1;
}

void SoundSystem::PlaySoundFile(const char* name, bool playGlobal, bool loop, int32_t fadeInDelay,
                                int32_t fadeInDuration, int32_t fadeOutDelay, int32_t fadeOutDuration,
                                int32_t startVolume, int32_t volume, int32_t endVolume) {
  if (name == nullptr) return;
  // One spelling for the caches and the lookups, whichever separator the page
  // used; the file itself is opened by the name as given.
  const std::string converted = ToWindowsPath(name);
  // Held through loading as well: the first play of a file reads it under the lock, and pump
  // passes wait meanwhile.
  Lock::ScopedMutex hold(&lock_);
  switch (KindOf(converted)) {
    case 0:
      PlayOgg(converted, name, loop, fadeInDelay, fadeInDuration, fadeOutDelay, fadeOutDuration, startVolume, volume,
              endVolume);
      break;
    case 1:
      PlayWav(converted, name, playGlobal, loop, fadeInDelay, fadeInDuration, fadeOutDelay, fadeOutDuration, startVolume,
              volume, endVolume);
      break;
    default:
      break;
  }
}

void SoundSystem::StopSoundFile(const char* name) {
  if (name == nullptr) return;
  const std::string converted = ToWindowsPath(name);
  Lock::ScopedMutex hold(&lock_);
  switch (KindOf(converted)) {
    case 0:
      StopOgg(converted);
      break;
    case 1:
      StopWav(converted);
      break;
    default:
      break;
  }
}

void SoundSystem::StoreSettings(Instance* instance, bool loop, int32_t fadeInDelay, int32_t fadeInDuration,
                                int32_t fadeOutDelay, int32_t fadeOutDuration, int32_t startVolume, int32_t volume,
                                int32_t endVolume) {
  instance->loop = loop;
  instance->fadeInDelay = fadeInDelay;
  instance->fadeInDuration = fadeInDuration;
  instance->fadeOutDelay = fadeOutDelay;
  instance->fadeOutDuration = fadeOutDuration;
  instance->startLevel = ThreadedLevel(startVolume);
  instance->volumeLevel = ThreadedLevel(volume);
  instance->endLevel = ThreadedLevel(endVolume);
}

// Sets the level on the device, or silence while muted. A muted stream is still given its level
// before it is muted again, whereas a WAV buffer just gets level 0.
void SoundSystem::SetLevel(Instance* instance, int32_t level) {
  if (instance->kind == 1) {
    if (instance->buffer) instance->buffer->SetVolume(LevelToCentibels(muted_ ? 0 : level));
  } else if (instance->stream) {
    instance->stream->SetVolume(level);
    if (muted_) instance->stream->Mute();
  }
}

void SoundSystem::PlayWav(const std::string& name, const char* path, bool playGlobal, bool loop, int32_t fadeInDelay,
                          int32_t fadeInDuration, int32_t fadeOutDelay, int32_t fadeOutDuration, int32_t startVolume,
                          int32_t volume, int32_t endVolume) {
  if (!output_.IsAvailable()) return;
  WavData* record = nullptr;
  // Found with a null record means an earlier load failed; that case returns below without reading
  // the file again.
  if (!wavCache_.Find(name.c_str(), &record)) {
    std::unique_ptr<WavData> loaded(new WavData);
    if (reader_(path, &loaded->image) &&
        ParseWav(loaded->image.data(), loaded->image.size(), &loaded->samples, &loaded->sampleBytes,
                 &loaded->format)) {
      record = loaded.get();
      // The storage owns the record, while the cache and the slots hold plain pointers to it.
      // Moving the owner does not move the record, so those pointers stay good.
      wavStorage_.push_back(std::move(loaded));
    }
    // A file that does not load is remembered as such and not tried again.
    wavCache_.Insert(name.c_str(), record);
  }
  if (record == nullptr) return;

  const bool untimed = fadeInDelay == 0 && fadeInDuration == 0 && fadeOutDelay == 0 && fadeOutDuration == 0;
  Instance* instance = FindInstance(1, record);
  if (instance != nullptr && instance->buffer) {
    if (instance->busy || instance->buffer->IsPlaying()) {
      // A sound that is still running cannot take a loop or fades; such a request is dropped and
      // the running one goes on unchanged.
      if (loop || fadeInDelay > 0 || fadeInDuration > 0 || fadeOutDelay > 0 || fadeOutDuration > 0) return;
      // An overlapping play of a short sound: a second buffer on the same samples.
      duplicates_.erase(std::remove_if(duplicates_.begin(), duplicates_.end(),
                                       [](const std::unique_ptr<SoundBuffer>& b) { return !b->IsPlaying(); }),
                        duplicates_.end());
      std::unique_ptr<SoundBuffer> duplicate = instance->buffer->Duplicate();
      if (!duplicate) return;
      duplicate->SetVolume(LevelToCentibels(muted_ ? 0 : ClampVolume(volume)));
      // The list keeps the duplicate alive while it plays. One that fails to start is released on
      // return.
      if (duplicate->Play(false)) duplicates_.push_back(std::move(duplicate));
      return;
    }
    instance->buffer->Rewind();
  } else {
    const int slot = FreeSlot();
    if (slot < 0) return;
    std::unique_ptr<Instance> created(new Instance);
    created->kind = 1;
    created->busy = true;
    created->record = record;
    created->buffer = output_.CreateBuffer(record->format, record->samples, record->sampleBytes, playGlobal);
    // Nothing has been put in the slot yet, so a failed creation leaves it free.
    if (!created->buffer) return;
    created->inUse = true;
    created->busy = false;
    slots_[slot] = std::move(created);
    instance = slots_[slot].get();
  }
  if (!loop && untimed) {
    // The direct path: once, at the volume itself, and not stoppable.
    instance->buffer->SetVolume(LevelToCentibels(muted_ ? 0 : ClampVolume(volume)));
    (void)instance->buffer->Play(false);
    instance->busy = false;
    return;
  }
  StoreSettings(instance, loop, fadeInDelay, fadeInDuration, fadeOutDelay, fadeOutDuration, startVolume, volume,
                endVolume);
  instance->busy = true;
  BeginSchedule(instance);
}

void SoundSystem::PlayOgg(const std::string& name, const char* path, bool loop, int32_t fadeInDelay, int32_t fadeInDuration,
                          int32_t fadeOutDelay, int32_t fadeOutDuration, int32_t startVolume, int32_t volume,
                          int32_t endVolume) {
  OggStream* stream = nullptr;
  std::unique_ptr<OggStream> opened;
  if (!oggCache_.Find(name.c_str(), &stream)) {
    opened = OggStream::Open(path, &output_, &clock_, &muted_);
    stream = opened.get();
    // A stream that failed to open is entered as null, so later plays of that name do not try
    // again.
    oggCache_.Insert(name.c_str(), stream);
  }
  // Searching by stream also handles a failed open, as a null finds no instance.
  Instance* instance = FindInstance(0, stream);
  if (instance != nullptr) {
    // Only a finished stream is restarted from here. One still playing without a loop keeps its
    // place in the sound and gets the new settings.
    if (stream->IsFinished()) {
      stream->Restart();
    } else if (instance->loop) {
      return;  // a looping sound keeps playing unchanged
    }
    // A sound still playing takes the new settings into its running schedule.
  } else {
    const int slot = FreeSlot();
    if (slot < 0) {
      // The cache points to it: kept, unplayed, until shutdown.
      if (opened) unslottedStreams_.push_back(std::move(opened));
      return;
    }
    // Reached without a newly opened stream in two cases: the file did not open, or its stream was
    // set aside earlier for want of a slot.
    if (!opened) return;
    std::unique_ptr<Instance> created(new Instance);
    created->kind = 0;
    created->stream = std::move(opened);
    slots_[slot] = std::move(created);
    instance = slots_[slot].get();
  }
  stream->loop = loop;
  StoreSettings(instance, loop, fadeInDelay, fadeInDuration, fadeOutDelay, fadeOutDuration, startVolume, volume,
                endVolume);
  instance->busy = true;
  instance->inUse = true;
  // StartFade sets no level for a stream fade under 10 ms, so this one then stands through the
  // fade-in.
  SetLevel(instance, instance->volumeLevel);
  // The phase goes back to the fade-in delay even for a sound that was still playing.
  BeginSchedule(instance);
}

void SoundSystem::StopWav(const std::string& name) {
  WavData* record = nullptr;
  if (!wavCache_.Find(name.c_str(), &record)) return;
  Instance* instance = FindInstance(1, record);
  if (instance == nullptr || !instance->busy) return;
  // A looping sound is only marked here, and the next pump pass takes it into its fade-out. Any
  // other is stopped on the device, and its schedule goes on once the buffer no longer plays.
  if (instance->loop) {
    instance->wake = true;
  } else if (instance->buffer) {
    instance->buffer->Stop();
  }
}

void SoundSystem::StopOgg(const std::string& name) {
  OggStream* stream = nullptr;
  if (!oggCache_.Find(name.c_str(), &stream)) return;
  Instance* instance = FindInstance(0, stream);
  // A sound played without loop plays to its end.
  if (instance != nullptr && instance->loop) instance->wake = true;
}

// ---------------------------------------------------------------------------
// Schedules

void SoundSystem::BeginSchedule(Instance* instance) {
  instance->wake = false;
  instance->phase = kFadeInDelay;
  instance->phaseStart = clock_.NowMilliseconds();
  // The first steps run right away, so a sound without a delay does not wait for the next pump
  // pass.
  Advance(instance, instance->phaseStart);
}

void SoundSystem::StartFade(Instance* instance, int64_t duration, int32_t from, int32_t to) {
  Fade& fade = instance->fade;
  // Starting from a fresh Fade leaves no steps to run, so the early return for a short stream fade
  // counts as a finished fade.
  fade = Fade();
  fade.from = from;
  fade.to = to;
  fade.start = clock_.NowMilliseconds();
  if (instance->kind == 1) {
    // 101 steps of duration / 100 towards from + 100 × (to − from) / 101.
    SetLevel(instance, from);
    (void)instance->buffer->Play(instance->loop);
    fade.last = from;
    // Over 1000 ms from 0 to 99 the pause is 10 and the 101st step, due at 1010 ms, sets level 98.
    // A duration under 100 ms gives a pause of 0, and all steps run in one pass.
    fade.pause = uint32_t(duration / 100);
    fade.step = float(to - from) / 101.0f;
    // With equal levels there is nothing to step through, so the fade ends at once instead of
    // lasting its duration.
    fade.steps = fade.step == 0.0f ? 0 : 101;
  } else {
    // n + 1 steps of 10 ms, n = duration / 10, the last one at `to`; none under 10 ms.
    if (duration < 10) return;
    SetLevel(instance, from);
    fade.last = from;
    // For example, 50 ms from 10 to 60 gives n = 5 and a step of 10: six steps set 10, 20, 30, 40,
    // 50 and 60, the last one due at 60 ms.
    const int64_t n = duration / 10;
    fade.pause = 10;
    fade.step = float(to - from) / float(n);
    fade.steps = fade.step == 0.0f ? 0 : int32_t(std::min<int64_t>(n + 1, INT32_MAX));
  }
}

// Runs the steps that are due and returns true once none is left. Due times count from the start
// of the fade, so a late pass catches up: with a pause of 10, a pass 35 ms in runs the steps of
// 10, 20 and 30 ms.
bool SoundSystem::StepFade(Instance* instance, uint64_t now) {
  Fade& fade = instance->fade;
  while (fade.done < fade.steps) {
    if (now < fade.start + uint64_t(fade.done + 1) * fade.pause) return false;
    // The playing phase, which otherwise updates the stream, is not active during a fade, so it is
    // done here.
    if (instance->kind == 0) (void)instance->stream->Update();
    const int32_t v = int32_t(float(fade.done) * fade.step + float(fade.from));
    // Levels are whole numbers and a slow fade repeats them, so the device is called only on a
    // change.
    if (v != fade.last) {
      SetLevel(instance, v);
      fade.last = v;
    }
    ++fade.done;
  }
  return true;
}

// Runs one sound as far as it can go at this time. A phase that still has to wait returns, and one
// that is over falls into the next within the same call, so phases without a duration take no
// extra pass. The caller holds the lock.
void SoundSystem::Advance(Instance* instance, uint64_t now) {
  for (;;) {
    switch (instance->phase) {
      case kIdle:
        return;
      case kFadeInDelay:
        if (instance->fadeInDelay > 0 && now < instance->phaseStart + uint64_t(instance->fadeInDelay)) return;
        if (instance->fadeInDuration > 0) {
          StartFade(instance, instance->fadeInDuration, instance->startLevel, instance->volumeLevel);
        } else {
          // StartFade starts a WAV buffer itself; without a fade-in it has to be started here.
          SetLevel(instance, instance->startLevel);
          if (instance->kind == 1) (void)instance->buffer->Play(instance->loop);
        }
        instance->phase = kFadeIn;
        break;
      case kFadeIn:
        if (instance->fadeInDuration > 0 && !StepFade(instance, now)) return;
        instance->phase = kPlaying;
        instance->phaseStart = now;
        break;
      case kPlaying:
        if (instance->kind == 1) {
          // A loop ends only when woken by a stop, a single play when the device reports its end.
          const bool over = instance->loop ? instance->wake : !instance->buffer->IsPlaying();
          if (!over) return;
        } else {
          // A stream leaves this phase when woken or finished; until then each pass updates it
          // once.
          if (instance->stream && !instance->wake && !instance->stream->IsFinished()) {
            (void)instance->stream->Update();
            return;
          }
        }
        instance->phase = kFadeOutDelay;
        instance->phaseStart = now;
        break;
      case kFadeOutDelay:
        if (instance->fadeOutDelay > 0 && now < instance->phaseStart + uint64_t(instance->fadeOutDelay)) return;
        if (instance->fadeOutDuration > 0)
          StartFade(instance, instance->fadeOutDuration, instance->volumeLevel, instance->endLevel);
        instance->phase = kFadeOut;
        break;
      case kFadeOut:
        if (instance->fadeOutDuration > 0 && !StepFade(instance, now)) return;
        Finish(instance);
        return;
    }
  }
}

// The slot stays in use, with its buffer or stream ready for the next play. Clearing busy takes
// the sound out of the pump and lets Shutdown go on.
void SoundSystem::Finish(Instance* instance) {
  if (instance->kind == 1) {
    instance->buffer->Stop();
    instance->loop = false;
  } else if (instance->stream) {
    instance->stream->Stop();
  }
  instance->phase = kIdle;
  instance->wake = false;
  instance->busy = false;
}

void SoundSystem::PumpLocked() {
  // All slots of a pass are judged by one clock reading.
  const uint64_t now = clock_.NowMilliseconds();
  for (auto& slot : slots_)
    if (slot && slot->busy) Advance(slot.get(), now);
}

void SoundSystem::Pump() {
  Lock::ScopedMutex hold(&lock_);
  PumpLocked();
}

int32_t SoundSystem::PumpThread(void* argument) {
  SoundSystem* self = static_cast<SoundSystem*>(argument);
  while (!self->pumpStop_.load()) {
    self->Pump();
    // The sleep is outside the lock, so other threads can get in between passes. A stop request is
    // seen after at most the running pass and this sleep.
    self->clock_.Sleep(kPumpPeriod);
  }
  return 0;
}

bool SoundSystem::StartPumpThread() {
  Lock::ScopedMutex hold(&lock_);
  if (pumpThread_ != nullptr) return true;
  // Cleared before the thread exists, as a flag left from an earlier stop would end the new thread
  // at once.
  pumpStop_ = false;
  if (!Thread::Create(PumpThread, this, &pumpThread_, "SoundPump", 0, 0)) {
    pumpThread_ = nullptr;
    return false;
  }
  return true;
}

void SoundSystem::StopPumpThread() {
  // Makes a repeated stop do nothing, such as the destructor's after an explicit Shutdown.
  if (pumpThread_ == nullptr) return;
  // A pump pass never waits on the device without a limit, so the join is bounded.
  pumpStop_ = true;
  (void)Thread::Join(pumpThread_);
  // The handle is given up only after the join, which still needs it.
  Thread::Release(pumpThread_);
  pumpThread_ = nullptr;
}

// ---------------------------------------------------------------------------
// Pause, resume, shutdown

void SoundSystem::PauseSounds() {
  Lock::ScopedMutex hold(&lock_);
  // A second pause must not get past this line: it would read the silenced primary volume and save
  // it over the real one.
  if (muted_) return;
  for (auto& slot : slots_) {
    if (!slot) continue;
    if (slot->kind == 1 && slot->buffer) slot->buffer->SetVolume(LevelToCentibels(0));
    if (slot->kind == 0 && slot->stream) slot->stream->Mute();
  }
  // Read before it is lowered, so that ResumeSounds can put it back. Schedules are not halted by a
  // pause; they run on silently.
  savedPrimaryVolume_ = output_.GetPrimaryVolume();
  output_.SetPrimaryVolume(LevelToCentibels(0));
  muted_ = true;
  if (muteListener_) muteListener_(true);
}

void SoundSystem::ResumeSounds(bool force) {
  Lock::ScopedMutex hold(&lock_);
  // Without force, a mute chosen through ToggleSound stays, and only a pause made elsewhere is
  // undone.
  if (!muted_ || (!force && userMuted_)) return;
  for (auto& slot : slots_) {
    if (!slot) continue;
    if (slot->kind == 1 && slot->buffer) slot->buffer->SetVolume(LevelToCentibels(slot->volumeLevel));
    if (slot->kind == 0 && slot->stream) slot->stream->ApplyVolume();
  }
  output_.SetPrimaryVolume(savedPrimaryVolume_);
  muted_ = false;
  if (muteListener_) muteListener_(false);
}

void SoundSystem::ToggleSound() {
  Lock::ScopedMutex hold(&lock_);
  if (muted_) {
    ResumeSounds(true);
  } else {
    PauseSounds();
  }
  // Remembers the outcome as the user's choice, which a later ResumeSounds without force respects.
  userMuted_ = muted_;
}

void SoundSystem::Shutdown() {
  // Done before the lock is taken: the pump thread needs the lock to finish its pass, so joining
  // it with the lock held could wait forever.
  StopPumpThread();
  Lock::ScopedMutex hold(&lock_);
  for (auto& slot : slots_) {
    if (!slot) continue;
    if (slot->kind == 0 && slot->stream) {
      slot->stream->loop = false;
      if (!slot->stream->IsFinished()) slot->stream->Stop();
    } else if (slot->kind == 1) {
      if (slot->loop && slot->busy) {
        // A looping WAV ends through its fade-out, driven by the wait below, while other WAV
        // sounds are stopped at once.
        slot->wake = true;
      } else if (slot->buffer && output_.IsAvailable()) {
        slot->buffer->Stop();
      }
    }
  }
  // One wait for all of them: a stalled device holds the UI thread no longer
  // than kShutdownWaitMilliseconds, however many sounds it keeps.
  const uint64_t start = clock_.NowMilliseconds();
  for (auto& slot : slots_) {
    if (!slot) continue;
    while (slot->busy && clock_.NowMilliseconds() - start < kShutdownWaitMilliseconds) {
      clock_.Sleep(kPumpPeriod);
      // The pump thread is gone by now, so the schedules are moved on from here. Each pass serves
      // all busy slots, not just the one waited for.
      PumpLocked();
    }
    if (slot->busy) {
      // Its device does not let it end: left behind with its buffers, as its
      // device may still be inside them.
      slot->phase = kIdle;
      // The move empties the slot, so the reset below destroys only instances that came to their
      // end.
      abandonedInstances_.push_back(std::move(slot));
      ++abandoned_;
    }
    slot.reset();
  }
  // wavStorage_ is not cleared here, so the WAV records that instances left behind point to remain
  // in place.
  duplicates_.clear();
  unslottedStreams_.clear();
  wavCache_.Clear();
  // The cache holds plain pointers to streams destroyed above; entries left in it would hand them
  // to the next play.
  oggCache_.Clear();
}

}  // namespace Sound
}  // namespace Tessaril
