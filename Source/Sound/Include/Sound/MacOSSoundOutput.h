// The macOS body of the sound output, on the Sound Manager's channels: each
// static buffer and each ring has a channel of its own; buffers are queued
// with a call-back after them, which re-queues a looping sound and refills a
// ring segment by segment. Volumes are linear on the channel: a level v
// becomes trunc(v × 2.56) on each side.
#pragma once

#include <cstdint>
#include <memory>

#include "Sound/SoundOutput.h"

namespace Tessaril {
namespace Sound {

/// `feedsOnThread`: a real device mixes on its own thread (rings are fed by
/// the stream's thread); the paced channel output of the tests mixes only
/// when called, so its rings are fed by the stream's Update.
std::unique_ptr<SoundOutput> CreateMacOSSoundOutput(bool feedsOnThread);

/// The output of the program: the channels mixed onto the system's sound
/// device, where the platform lacks the Sound Manager ALSA's "default"
/// device; null when that device does not open. With `channelRecord`, the
/// channel layer writes what its channels do into that file (the tests
/// that run the program; ignored where the channels are the system's).
std::unique_ptr<SoundOutput> OpenMacOSDeviceOutput(const char* channelRecord = nullptr);
/// Closes the device that OpenMacOSDeviceOutput opened, after the sound
/// system's shutdown: the mix stops (nothing to do on the system's channels).
void CloseMacOSDeviceOutput();

/// The level 0 to 100 whose attenuation is nearest below `centibels`.
int32_t LevelFromCentibels(int32_t centibels);
/// The channel volume of a level: trunc(level × 2.56), 0 to 256.
int32_t ChannelVolumeOfLevel(int32_t level);
/// A volume command's parameter: the right side high, the left side low.
uint32_t VolumeCommandParameter(int32_t left, int32_t right);

}  // namespace Sound
}  // namespace Tessaril
