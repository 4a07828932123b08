// The channel layer: every channel keeps its command queue and the buffer it
// plays; the mixer walks the queues frame by frame, so a call-back that queues
// the next buffer is heard without a gap. Call-backs run inside the mix under
// the layer's (recursive) lock, so they may call back into the layer.
#include "Compat/SoundManager.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr size_t kQueueLimit = 256;
constexpr int kFullVolume = 256;

struct ChannelState {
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
};

Mixer& TheMixer() {
  static Mixer* mixer = new Mixer;  // lives to the end: call-backs may run during exit
  return *mixer;
}

ChannelState* StateOf(SndChannelPtr channel) { return static_cast<ChannelState*>(channel->mixerState); }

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
      state->playing = nullptr;
      state->position = 0;
      break;
    case flushCmd:
      state->queue.clear();
      break;
    case volumeCmd:
      state->left = int(uint32_t(command.param2) & 0xFFFF);
      state->right = int((uint32_t(command.param2) >> 16) & 0xFFFF);
      break;
    case bufferCmd: {
      const CmpSoundHeader* header = reinterpret_cast<const CmpSoundHeader*>(command.param2);
      state->playing = ValidHeader(header) ? header : nullptr;
      state->position = 0;
      break;
    }
    case callBackCmd: {
      SndCommand copy = command;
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

void AlsaLoop(Mixer* mixer) {
  constexpr uint32_t kChunk = 441;  // 10 ms
  std::vector<int16_t> mix;
  while (mixer->running) {
    mix.clear();
    {
      std::lock_guard<std::recursive_mutex> hold(mixer->lock);
      RenderLocked(*mixer, kChunk, &mix);
    }
    snd_pcm_sframes_t written = snd_pcm_writei(mixer->pcm, mix.data(), kChunk);
    if (written < 0) written = snd_pcm_recover(mixer->pcm, int(written), 1);
    if (written < 0) break;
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
  created->mixerState = new ChannelState;
  mixer.channels.push_back(created);
  *channel = created;
  return noErr;
}

OSErr SndDisposeChannel(SndChannelPtr channel, bool) {
  Mixer& mixer = TheMixer();
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  if (!IsLive(mixer, channel)) return badChannel;
  mixer.channels.erase(std::find(mixer.channels.begin(), mixer.channels.end(), channel));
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
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, device != nullptr ? device : "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return false;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kMixRate, 1, 100000) < 0) {
    snd_pcm_close(pcm);
    return false;
  }
  std::lock_guard<std::recursive_mutex> hold(mixer.lock);
  mixer.now = nullptr;
  mixer.pcm = pcm;
  mixer.running = true;
  mixer.thread = std::thread(AlsaLoop, &mixer);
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
  }
}

}  // namespace TessarilSoundCompat
