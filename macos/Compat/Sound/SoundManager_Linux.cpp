// The channel layer: every channel keeps its command queue and the buffer it
// plays; the mixer walks the queues frame by frame, so a call-back that queues
// the next buffer is heard without a gap. Call-backs run inside the mix under
// the layer's (recursive) lock, so they may call back into the layer.
#include "Compat/SoundManager.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr size_t kQueueLimit = 256;
constexpr int kFullVolume = 256;

struct ChannelState {
  int id = 0;  // the record's name for the channel: its number in order of creation
  std::deque<SndCommand> queue;
  const CmpSoundHeader* playing = nullptr;
  double position = 0;  // frames into the playing buffer
  int left = kFullVolume;
  int right = kFullVolume;
};

struct Mixer {
  std::recursive_mutex lock;
  std::vector<SndChannelPtr> channels;
  std::function<uint64_t()> now;
  uint64_t renderedUpTo = 0;  // milliseconds of the paced clock already mixed
  snd_pcm_t* pcm = nullptr;
  std::thread thread;
  std::atomic<bool> running{false};
  int record = -1;  // the file RecordChannels opened
  int lastId = 0;
};

Mixer& TheMixer() {
  static Mixer* mixer = new Mixer;  // lives to the end: call-backs may run during exit
  return *mixer;
}

ChannelState* StateOf(SndChannelPtr channel) { return static_cast<ChannelState*>(channel->mixerState); }

// One line of the record, written whole in one call so that a reader that
// follows the file never sees half of one. Callers hold the lock, or are
// the only ones to run (CloseOutput).
void Note(const char* format, ...) {
  Mixer& mixer = TheMixer();
  if (mixer.record < 0) return;
  char line[160];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (length > int(sizeof line) - 2) length = int(sizeof line) - 2;
  line[length++] = '\n';
  (void)!write(mixer.record, line, size_t(length));
}

bool IsLive(Mixer& mixer, SndChannelPtr channel) {
  return channel != nullptr && std::find(mixer.channels.begin(), mixer.channels.end(), channel) != mixer.channels.end();
}

bool ValidHeader(const CmpSoundHeader* header) {
  if (header == nullptr || header->samplePtr == nullptr || header->sampleRate == 0) return false;
  if (header->numChannels < 1 || header->numChannels > 2) return false;
  if (header->encode == cmpSH) return header->format == k16BitLittleEndianFormat && header->sampleSize == 16;
  if (header->encode == extSH) return header->sampleSize == 8 || header->sampleSize == 16;
  return false;
}

int Sample(const CmpSoundHeader* header, uint32_t frame, uint32_t side) {
  const uint32_t index = frame * header->numChannels + (header->numChannels == 2 ? side : 0);
  if (header->sampleSize == 8) return (int(header->samplePtr[index]) - 128) << 8;
  const uint8_t* p = header->samplePtr + index * 2;
  return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

void Immediate(SndChannelPtr channel, const SndCommand& command) {
  ChannelState* state = StateOf(channel);
  switch (command.cmd) {
    case quietCmd:
      Note("channel %d quiet %ld", state->id, state->playing ? long(state->position) : -1L);
      state->playing = nullptr;
      state->position = 0;
      break;
    case flushCmd:
      Note("channel %d flush %zu", state->id, state->queue.size());
      state->queue.clear();
      break;
    case volumeCmd:
      state->left = int(uint32_t(command.param2) & 0xFFFF);
      state->right = int((uint32_t(command.param2) >> 16) & 0xFFFF);
      Note("channel %d volume %d %d", state->id, state->left, state->right);
      break;
    case bufferCmd: {
      const CmpSoundHeader* header = reinterpret_cast<const CmpSoundHeader*>(command.param2);
      state->playing = ValidHeader(header) ? header : nullptr;
      state->position = 0;
      if (state->playing) Note("channel %d start %u", state->id, unsigned(header->numFrames));
      break;
    }
    case callBackCmd: {
      SndCommand copy = command;
      Note("channel %d callback %d", state->id, int(command.param1));
      if (channel->callBack != nullptr) channel->callBack(channel, &copy);
      break;
    }
    default:
      break;
  }
}

// Mixes one channel's next `frames` frames into `mix` (stereo pairs).
void MixChannel(Mixer& mixer, SndChannelPtr channel, int32_t* mix, uint32_t frames) {
  uint32_t done = 0;
  while (IsLive(mixer, channel)) {
    ChannelState* state = StateOf(channel);
    if (state->playing == nullptr) {
      // The commands after a finished buffer run at once (its call-back
      // comes as it ends); the next buffer waits for the next frames.
      if (state->queue.empty()) return;
      if (done == frames && state->queue.front().cmd == bufferCmd) return;
      const SndCommand command = state->queue.front();
      state->queue.pop_front();
      Immediate(channel, command);
      continue;
    }
    if (done == frames) return;
    const CmpSoundHeader* header = state->playing;
    const double step = double(header->sampleRate) / 65536.0 / double(TessarilSoundCompat::kMixRate);
    while (done < frames) {
      const uint32_t frame = uint32_t(state->position);
      if (frame >= header->numFrames) break;
      mix[done * 2] += Sample(header, frame, 0) * state->left / kFullVolume;
      mix[done * 2 + 1] += Sample(header, frame, 1) * state->right / kFullVolume;
      state->position += step;
      ++done;
    }
    if (uint32_t(state->position) >= header->numFrames) {
      Note("channel %d end", state->id);
      state->playing = nullptr;
      state->position = 0;
    }
  }
}

void RenderLocked(Mixer& mixer, uint32_t frames, std::vector<int16_t>* out) {
  std::vector<int32_t> mix(size_t(frames) * 2, 0);
  const std::vector<SndChannelPtr> channels = mixer.channels;  // a call-back may add or dispose
  for (SndChannelPtr channel : channels) MixChannel(mixer, channel, mix.data(), frames);
  if (out != nullptr) {
    for (int32_t value : mix) out->push_back(int16_t(std::max(-32768, std::min(32767, value))));
  }
}

// Paced output: mixes up to the clock's time.
void CatchUp(Mixer& mixer) {
  if (!mixer.now || mixer.running) return;
  const uint64_t now = mixer.now();
  if (now <= mixer.renderedUpTo) return;
  const uint64_t elapsed = now - mixer.renderedUpTo;
  mixer.renderedUpTo = now;
  RenderLocked(mixer, uint32_t(elapsed * TessarilSoundCompat::kMixRate / 1000), nullptr);
}

// A device's writes block while its buffer is full, which paces the mix.
// ALSA's null device takes every write at once: its mix keeps to the clock
// instead, so that sounds last as long as they do on a device (and the
// thread does not spin).
void AlsaLoop(Mixer* mixer, bool pacedByClock) {
  constexpr uint32_t kChunk = 441;  // 10 ms
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  uint64_t framesWritten = 0;
  std::vector<int16_t> mix;
  while (mixer->running) {
    // Waits for room first, a while at a time: a device that stops taking
    // samples must not hold the close (and the quit with it) for good.
    const int ready = snd_pcm_wait(mixer->pcm, 100);
    if (ready < 0 && snd_pcm_recover(mixer->pcm, ready, 1) < 0) break;
    if (ready <= 0) continue;
    mix.clear();
    {
      std::lock_guard<std::recursive_mutex> hold(mixer->lock);
      RenderLocked(*mixer, kChunk, &mix);
    }
    snd_pcm_sframes_t written = snd_pcm_writei(mixer->pcm, mix.data(), kChunk);
    if (written < 0) written = snd_pcm_recover(mixer->pcm, int(written), 1);
    if (written < 0) break;
    framesWritten += kChunk;
    if (pacedByClock)
      std::this_thread::sleep_until(start + std::chrono::microseconds(framesWritten * 1000000 / TessarilSoundCompat::kMixRate));
  }
}

}  // namespace

OSErr SndNewChannel(SndChannelPtr* channel, int16_t synth, int32_t, SndCallBackProcPtr userRoutine) {
  if (channel == nullptr) return paramErr;
  *channel = nullptr;
  if (synth != sampledSynth) return badChannel;
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  CatchUp(mixer);
  SndChannelPtr created = new SndChannel;
  created->callBack = userRoutine;
  created->userInfo = 0;
  ChannelState* state = new ChannelState;
  state->id = ++mixer.lastId;
  created->mixerState = state;
  mixer.channels.push_back(created);
  Note("channel %d new", state->id);
  *channel = created;
  return noErr;
}

OSErr SndDisposeChannel(SndChannelPtr channel, bool) {
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  if (!IsLive(mixer, channel)) return badChannel;
  mixer.channels.erase(std::find(mixer.channels.begin(), mixer.channels.end(), channel));
  Note("channel %d dispose", StateOf(channel)->id);
  delete StateOf(channel);
  delete channel;
  return noErr;
}

OSErr SndDoCommand(SndChannelPtr channel, const SndCommand* command, bool) {
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  CatchUp(mixer);
  if (!IsLive(mixer, channel) || command == nullptr) return badChannel;
  if (command->cmd == bufferCmd && !ValidHeader(reinterpret_cast<const CmpSoundHeader*>(command->param2)))
    return badFormat;
  ChannelState* state = StateOf(channel);
  if (state->queue.size() >= kQueueLimit) return queueFull;
  state->queue.push_back(*command);
  if (command->cmd == bufferCmd)
    Note("channel %d queue %u", state->id,
         unsigned(reinterpret_cast<const CmpSoundHeader*>(command->param2)->numFrames));
  return noErr;
}

OSErr SndDoImmediate(SndChannelPtr channel, const SndCommand* command) {
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  CatchUp(mixer);
  if (!IsLive(mixer, channel) || command == nullptr) return badChannel;
  Immediate(channel, *command);
  return noErr;
}

OSErr SndChannelStatus(SndChannelPtr channel, int16_t length, SCStatus* status) {
  if (status == nullptr || length < int16_t(sizeof(SCStatus))) return paramErr;
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  CatchUp(mixer);
  if (!IsLive(mixer, channel)) return badChannel;
  *status = SCStatus{};
  const ChannelState* state = StateOf(channel);
  bool busy = state->playing != nullptr;
  for (const SndCommand& command : state->queue) busy = busy || command.cmd == bufferCmd;
  status->scChannelBusy = busy;
  return noErr;
}

namespace TessarilSoundCompat {

bool UseAlsaOutput(const char* device) {
  CloseOutput();
  Mixer& mixer = TheMixer();
  if (device == nullptr) device = "default";
  snd_pcm_t* pcm = nullptr;
  // Opened without waiting (a blocking open waits for a device that another
  // program holds, and the start-up with it); the writes block as usual.
  if (snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    Note("output none %s", device);
    return false;
  }
  if (snd_pcm_nonblock(pcm, 0) < 0 ||
      snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kMixRate, 1, 100000) < 0) {
    snd_pcm_close(pcm);
    Note("output none %s", device);
    return false;
  }
  const bool null = snd_pcm_type(pcm) == SND_PCM_TYPE_NULL;
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  Note("output alsa %s%s", device, null ? " null" : "");
  mixer.now = nullptr;
  mixer.pcm = pcm;
  mixer.running = true;
  mixer.thread = std::thread(AlsaLoop, &mixer, null);
  return true;
}

void UsePacedOutput(std::function<uint64_t()> nowMilliseconds) {
  CloseOutput();
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  mixer.now = std::move(nowMilliseconds);
  mixer.renderedUpTo = mixer.now ? mixer.now() : 0;
}

void Render(uint32_t frames, std::vector<int16_t>* mix) {
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  RenderLocked(mixer, frames, mix);
}

int LiveChannels() {
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  return int(mixer.channels.size());
}

void CloseOutput() {
  Mixer& mixer = TheMixer();
  if (mixer.running.exchange(false) && mixer.thread.joinable()) mixer.thread.join();
  if (mixer.pcm != nullptr) {
    snd_pcm_drop(mixer.pcm);
    snd_pcm_close(mixer.pcm);
    mixer.pcm = nullptr;
    std::lock_guard<std::recursive_mutex> hold(mixer.lock);
    Note("close %zu", mixer.channels.size());
  }
}

bool RecordChannels(const char* path) {
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  if (mixer.record >= 0) close(mixer.record);
  mixer.record = path != nullptr && path[0] ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644) : -1;
  return mixer.record >= 0;
}

}  // namespace TessarilSoundCompat
