// The DirectSound body of the sound output (Win32 only). The library is
// loaded at run time, so that a system without it runs silently. Static
// buffers hold one WAV each; a stream is a looping ring with one position
// notification per segment. Every wait has a time limit.
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include "Sound/DirectSoundOutput.h"

#include <cstring>

namespace Tessaril {
namespace Sound {
namespace {

// Opens a DirectSound device on a window and hands out static buffers and looping rings that wrap
// its secondary buffers. CreateDirectSoundOutput builds the output, whose constructor tries the
// whole start-up at once; a step that fails leaves a pointer null, and the create methods then
// return null. Sample data reaches both kinds of buffer through CopyInto. For a ring, DirectSound
// signals an event at each segment end, WaitSegments turns that into a count for the feeding side,
// and Write refills the segment. Each wrapper owns its buffer, while the device is shared and
// outlives them.
typedef HRESULT(WINAPI* DirectSoundCreate8Function)(LPCGUID, LPDIRECTSOUND8*, LPUNKNOWN);

WAVEFORMATEX ToWaveFormat(const PcmFormat& format) {
  WAVEFORMATEX wave;
  std::memset(&wave, 0, sizeof(wave));
  wave.wFormatTag = format.formatTag;
  wave.nChannels = format.channels;
  wave.nSamplesPerSec = format.samplesPerSecond;
  wave.nAvgBytesPerSec = format.averageBytesPerSecond;
  wave.nBlockAlign = format.blockAlign;
  wave.wBitsPerSample = format.bitsPerSample;
  wave.cbSize = 0;
  return wave;
}

// Lock may return the range in two parts when it runs past the buffer's end, so the data is split
// to match. In a 16384-byte ring, 8192 bytes at offset 12288 give 4096 bytes at the end and 4096
// at the start. With DSBLOCK_ENTIREBUFFER DirectSound ignores the byte count and locks everything,
// hence the clamp of the first copy to the bytes supplied.
bool CopyInto(IDirectSoundBuffer* buffer, DWORD offset, const void* data, DWORD bytes, DWORD flags) {
  void* first = nullptr;
  void* second = nullptr;
  DWORD firstBytes = 0, secondBytes = 0;
  if (FAILED(buffer->Lock(offset, bytes, &first, &firstBytes, &second, &secondBytes, flags))) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (first != nullptr) std::memcpy(first, p, firstBytes < bytes ? firstBytes : bytes);
  if (second != nullptr && firstBytes < bytes) std::memcpy(second, p + firstBytes, secondBytes);
  // Unlock needs the same pointers and sizes that Lock returned, so these must stay unchanged in
  // between.
  return SUCCEEDED(buffer->Unlock(first, firstBytes, second, secondBytes));
}

// Owns one reference to its buffer and only borrows the device, which it keeps for Duplicate; the
// device must therefore outlive it.
class DirectSoundBuffer final : public SoundBuffer {
 public:
  DirectSoundBuffer(IDirectSound8* device, IDirectSoundBuffer* buffer) : device_(device), buffer_(buffer) {}
  ~DirectSoundBuffer() override {
    buffer_->Stop();
    buffer_->Release();
  }
  bool Play(bool loop) override { return SUCCEEDED(buffer_->Play(0, 0, loop ? DSBPLAY_LOOPING : 0)); }
  void Stop() override { buffer_->Stop(); }
  bool IsPlaying() override {
    DWORD status = 0;
    return SUCCEEDED(buffer_->GetStatus(&status)) && (status & DSBSTATUS_PLAYING) != 0;
  }
  void Rewind() override { buffer_->SetCurrentPosition(0); }
  void SetVolume(int32_t centibels) override { buffer_->SetVolume(LONG(centibels)); }
  uint32_t PlayCursor() override {
    DWORD play = 0, write = 0;
    if (FAILED(buffer_->GetCurrentPosition(&play, &write))) return 0;
    return uint32_t(play);
  }
  std::unique_ptr<SoundBuffer> Duplicate() override {
    IDirectSoundBuffer* copy = nullptr;
    // The copy shares the sample memory but has its own cursor and play state, so stopping or
    // rewinding one leaves the other alone.
    if (FAILED(device_->DuplicateSoundBuffer(buffer_, &copy)) || copy == nullptr) return nullptr;
    return std::unique_ptr<SoundBuffer>(new DirectSoundBuffer(device_, copy));
  }

 private:
  IDirectSound8* device_;
  IDirectSoundBuffer* buffer_;
};

class DirectSoundStream final : public StreamBuffer {
 public:
  DirectSoundStream(IDirectSoundBuffer* buffer, HANDLE notification, HANDLE wake)
      : buffer_(buffer), notification_(notification), wake_(wake) {}
  ~DirectSoundStream() override {
    // The buffer goes first, so that DirectSound cannot signal an event whose handle is already
    // closed. No thread may still be waiting in WaitSegments at this point.
    buffer_->Stop();
    buffer_->Release();
    CloseHandle(notification_);
    CloseHandle(wake_);
  }
  bool Play() override {
    // Stop leaves the cursor where it was, so a replay has to move it back for the ring to start
    // at its first segment.
    buffer_->SetCurrentPosition(0);
    return SUCCEEDED(buffer_->Play(0, 0, DSBPLAY_LOOPING));
  }
  void Stop() override { buffer_->Stop(); }
  bool Write(uint32_t offset, const void* data, uint32_t bytes) override {
    return CopyInto(buffer_, offset, data, bytes, 0);
  }
  uint32_t PlayCursor() override {
    DWORD play = 0, write = 0;
    if (FAILED(buffer_->GetCurrentPosition(&play, &write))) return 0;
    return uint32_t(play);
  }
  // Returns 1 only for the notification event; the wake event, a time-out and a failed wait all
  // give 0. If both events are set, the lower index wins: the segment is reported now and the wake
  // stays set for the next wait.
  uint32_t WaitSegments(uint32_t milliseconds) override {
    const HANDLE handles[2] = {notification_, wake_};
    return WaitForMultipleObjects(2, handles, FALSE, milliseconds) == WAIT_OBJECT_0 ? 1 : 0;
  }
  void Wake() override { SetEvent(wake_); }
  void SetVolume(int32_t centibels) override { buffer_->SetVolume(LONG(centibels)); }

 private:
  IDirectSoundBuffer* buffer_;
  HANDLE notification_;  // auto-reset: one segment end
  HANDLE wake_;          // auto-reset: a stop from outside
};

class DirectSoundOutput final : public SoundOutput {
 public:
  explicit DirectSoundOutput(HWND window) { Start(window); }
  // The device and the primary buffer live until the process ends: buffers
  // abandoned at shutdown may still be in use.

  bool IsAvailable() override { return device_ != nullptr && primary_ != nullptr; }

  std::unique_ptr<SoundBuffer> CreateBuffer(const PcmFormat& format, const uint8_t* samples, uint32_t bytes,
                                            bool global) override {
    if (!IsAvailable() || bytes == 0) return nullptr;
    WAVEFORMATEX wave = ToWaveFormat(format);
    DSBUFFERDESC description;
    std::memset(&description, 0, sizeof(description));
    description.dwSize = sizeof(description);
    // Without DSBCAPS_GLOBALFOCUS, DirectSound silences the buffer while another application has
    // the focus.
    description.dwFlags = DSBCAPS_CTRLVOLUME | (global ? DSBCAPS_GLOBALFOCUS : 0);
    description.dwBufferBytes = bytes;
    description.lpwfxFormat = &wave;
    IDirectSoundBuffer* buffer = nullptr;
    if (FAILED(device_->CreateSoundBuffer(&description, &buffer, nullptr)) || buffer == nullptr) return nullptr;
    if (!CopyInto(buffer, 0, samples, bytes, DSBLOCK_ENTIREBUFFER)) {
      buffer->Release();
      return nullptr;
    }
    return std::unique_ptr<SoundBuffer>(new DirectSoundBuffer(device_, buffer));
  }

  std::unique_ptr<StreamBuffer> CreateStream(const PcmFormat& format, uint32_t segmentBytes,
                                             uint32_t segments) override {
    // The upper limit is the size of the positions array filled below.
    if (!IsAvailable() || segmentBytes == 0 || segments == 0 || segments > 64) return nullptr;
    WAVEFORMATEX wave = ToWaveFormat(format);
    DSBUFFERDESC description;
    std::memset(&description, 0, sizeof(description));
    description.dwSize = sizeof(description);
    // Position notifications can only be set on a buffer created with DSBCAPS_CTRLPOSITIONNOTIFY.
    description.dwFlags =
        DSBCAPS_LOCSOFTWARE | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2;
    description.dwBufferBytes = segmentBytes * segments;
    description.lpwfxFormat = &wave;
    IDirectSoundBuffer* buffer = nullptr;
    if (FAILED(device_->CreateSoundBuffer(&description, &buffer, nullptr)) || buffer == nullptr) return nullptr;
    // Auto-reset, initially unset, and shared by all segment ends: ends that pass between two
    // waits merge into one signal.
    HANDLE notification = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    IDirectSoundNotify* notify = nullptr;
    bool ok = notification != nullptr && wake != nullptr &&
              SUCCEEDED(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify))) &&
              notify != nullptr;
    if (ok) {
      DSBPOSITIONNOTIFY positions[64];
      for (uint32_t i = 0; i < segments; ++i) {
        // The last byte of each segment. With 4 segments of 4096 bytes the offsets are 4095, 8191,
        // 12287 and 16383, ascending as DirectSound requires.
        positions[i].dwOffset = segmentBytes * (i + 1) - 1;
        positions[i].hEventNotify = notification;
      }
      // This must happen while the buffer is stopped; DirectSound refuses new positions during
      // playback.
      ok = SUCCEEDED(notify->SetNotificationPositions(segments, positions));
    }
    // Only the interface reference is dropped; the positions belong to the buffer and stay in
    // force.
    if (notify != nullptr) notify->Release();
    // Until the stream object exists, nothing else owns the events and the buffer, so they are
    // freed here, each event only if it was made.
    if (!ok) {
      if (notification != nullptr) CloseHandle(notification);
      if (wake != nullptr) CloseHandle(wake);
      buffer->Release();
      return nullptr;
    }
    return std::unique_ptr<StreamBuffer>(new DirectSoundStream(buffer, notification, wake));
  }

  bool FeedsOnThread() override { return true; }
  int32_t GetPrimaryVolume() override {
    // Without a primary buffer this 0, full volume, is what the caller gets.
    LONG volume = 0;
    if (primary_ != nullptr) primary_->GetVolume(&volume);
    return int32_t(volume);
  }
  void SetPrimaryVolume(int32_t centibels) override {
    if (primary_ != nullptr) primary_->SetVolume(LONG(centibels));
  }

 private:
  // The order matters: the cooperative level has to be set before buffers are made, and primary_
  // is assigned last, once its format is accepted. An early return after the device was made
  // leaves device_ set but primary_ null, which IsAvailable reports as not available.
  void Start(HWND window) {
    if (window == nullptr) return;
    library_ = LoadLibraryW(L"dsound.dll");
    if (library_ == nullptr) return;
    const DirectSoundCreate8Function create = reinterpret_cast<DirectSoundCreate8Function>(
        reinterpret_cast<void*>(GetProcAddress(library_, "DirectSoundCreate8")));
    if (create == nullptr || FAILED(create(nullptr, &device_, nullptr)) || device_ == nullptr) {
      device_ = nullptr;
      return;
    }
    if (FAILED(device_->SetCooperativeLevel(window, DSSCL_PRIORITY)) &&
        FAILED(device_->SetCooperativeLevel(window, DSSCL_NORMAL)))
      return;
    DSBUFFERDESC description;
    // For a primary buffer DirectSound requires a zero size and a null format, which this clearing
    // provides; the format is set separately afterwards.
    std::memset(&description, 0, sizeof(description));
    description.dwSize = sizeof(description);
    description.dwFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_CTRLVOLUME;
    IDirectSoundBuffer* primary = nullptr;
    if (FAILED(device_->CreateSoundBuffer(&description, &primary, nullptr)) || primary == nullptr) return;
    PcmFormat format;
    format.channels = 2;
    format.samplesPerSecond = 22050;
    // Must agree with the other fields: 2 channels of 16 bits make a 4-byte block, and 22050 × 4 =
    // 88200. The format tag keeps its default, PCM.
    format.averageBytesPerSecond = 88200;
    format.blockAlign = 4;
    format.bitsPerSample = 16;
    WAVEFORMATEX wave = ToWaveFormat(format);
    if (FAILED(primary->SetFormat(&wave))) {
      primary->Release();
      return;
    }
    primary_ = primary;
  }

  HMODULE library_ = nullptr;
  IDirectSound8* device_ = nullptr;
  IDirectSoundBuffer* primary_ = nullptr;
};

}  // namespace

std::unique_ptr<SoundOutput> CreateDirectSoundOutput(void* window) {
  return std::unique_ptr<SoundOutput>(new DirectSoundOutput(static_cast<HWND>(window)));
}

}  // namespace Sound
}  // namespace Tessaril
