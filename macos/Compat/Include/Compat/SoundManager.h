// The Sound Manager's channel calls for a platform without Carbon: channels
// with a command queue (buffers, call-backs, quiet, flush), per-side volume
// and completion call-backs, mixed onto one output. On Apple this is the
// system's own; here the mix goes to ALSA, or to a paced output that renders
// only as far as a clock says (tests).
#pragma once

#if defined(__APPLE__)
#include <Carbon/Carbon.h>
#else

#include <cstdint>
#include <functional>
#include <vector>

typedef int16_t OSErr;
typedef uint32_t OSType;
typedef uint32_t UnsignedFixed;
typedef int32_t Fixed;

enum : OSErr {
  noErr = 0,
  badChannel = -205,
  queueFull = -203,
  badFormat = -206,
  notEnoughHardwareErr = -201,
  paramErr = -50,
};

enum : uint16_t {
  nullCmd = 0,
  quietCmd = 3,
  flushCmd = 4,
  callBackCmd = 13,
  volumeCmd = 46,
  bufferCmd = 81,
};

enum : int16_t { sampledSynth = 5 };
enum : uint8_t { stdSH = 0x00, extSH = 0xFF, cmpSH = 0xFE };
constexpr OSType k16BitLittleEndianFormat = 0x736F7774;  // 'sowt'

struct SndCommand {
  uint16_t cmd;
  int16_t param1;
  intptr_t param2;
};

struct SndChannel;
typedef SndChannel* SndChannelPtr;
typedef void (*SndCallBackProcPtr)(SndChannelPtr channel, SndCommand* command);

struct SndChannel {
  SndCallBackProcPtr callBack;
  intptr_t userInfo;
  void* mixerState;  // the layer's own
};

// The extended and compressed headers share their leading fields; the layer
// reads the kind from `encode` and the sample layout from the fields after it.
struct ExtSoundHeader {
  const uint8_t* samplePtr;
  uint32_t numChannels;
  UnsignedFixed sampleRate;
  uint32_t loopStart;
  uint32_t loopEnd;
  uint8_t encode;
  uint8_t baseFrequency;
  uint32_t numFrames;
  uint16_t sampleSize;
};

struct CmpSoundHeader {
  const uint8_t* samplePtr;
  uint32_t numChannels;
  UnsignedFixed sampleRate;
  uint32_t loopStart;
  uint32_t loopEnd;
  uint8_t encode;
  uint8_t baseFrequency;
  uint32_t numFrames;
  uint16_t sampleSize;
  OSType format;
};

enum : int { scChannelBusy = 1 };
struct SCStatus {
  UnsignedFixed scStartTime;
  UnsignedFixed scEndTime;
  UnsignedFixed scCurrentTime;
  bool scChannelBusy;
  bool scChannelDisposed;
  bool scChannelPaused;
  bool scUnused;
  uint32_t scChannelAttributes;
  int32_t scCPULoad;
};

inline UnsignedFixed FixRatio(int16_t numerator, int16_t denominator) {
  if (denominator == 0) return 0x7FFFFFFF;
  return UnsignedFixed((int64_t(uint16_t(numerator)) << 16) / denominator);
}

OSErr SndNewChannel(SndChannelPtr* channel, int16_t synth, int32_t init, SndCallBackProcPtr userRoutine);
OSErr SndDisposeChannel(SndChannelPtr channel, bool quietNow);
OSErr SndDoCommand(SndChannelPtr channel, const SndCommand* command, bool noWait);
OSErr SndDoImmediate(SndChannelPtr channel, const SndCommand* command);
OSErr SndChannelStatus(SndChannelPtr channel, int16_t length, SCStatus* status);

namespace TessarilSoundCompat {

/// The mix: 16-bit stereo at this rate.
constexpr uint32_t kMixRate = 44100;

/// Mixes onto the ALSA device (null: "default") on a thread of the layer's
/// own; false when the device cannot be opened (the mix then goes nowhere).
[[nodiscard]] bool UseAlsaOutput(const char* device);
/// Mixes only when told: Render, or, with a clock, up to the clock's time at
/// every call into the layer. Call-backs run on the caller's thread.
void UsePacedOutput(std::function<uint64_t()> nowMilliseconds);
/// Mixes `frames` frames now; with `mix`, appends them (left, right, ...).
void Render(uint32_t frames, std::vector<int16_t>* mix);
/// The channels not disposed of.
int LiveChannels();
/// Ends the ALSA thread and closes the device.
void CloseOutput();
/// For the tests that run a program: from now on what the channels do is
/// written into the file at path (created or emptied), one line each:
///   output alsa <device> [null] | output none <device>  (opened, the null device, or not)
///   channel <id> new | dispose                    (ids in order of creation)
///   channel <id> queue <frames>                   (a bufferCmd accepted)
///   channel <id> start <frames> | end             (the mix takes a buffer, plays it to its end)
///   channel <id> callback <param1>
///   channel <id> volume <left> <right>
///   channel <id> quiet <frame, -1 idle> | flush <commands dropped>
///   close <channels not disposed of>               (the device closed)
/// A null or empty path ends the record; false when the file cannot be made.
[[nodiscard]] bool RecordChannels(const char* path);

}  // namespace TessarilSoundCompat

#endif
