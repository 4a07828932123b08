// A record of what the sound core asks of its output, for the tests that
// run the program itself: an output wrapped by LogSoundOutput writes one
// line per request into a file (the clock's milliseconds first), and
// SampleSoundLog adds the play cursors of the static buffers that moved.
//
//   <ms> output available <0|1>
//   <ms> buffer <id> create <bytes> global <0|1>     (id 0: the create failed)
//   <ms> buffer <id> play <loop> | stop | volume <centibels> | cursor <byte>
//   <ms> stream <id> create <segment bytes> <segments>
//   <ms> stream <id> play | stop | volume <centibels> | cursor <byte>
//   <ms> stream <id> write failed <offset> <bytes>
//   <ms> primary volume <centibels>
#pragma once

#include <memory>

#include "Sound/SoundOutput.h"

namespace Tessaril {
namespace Sound {

/// The output that records into the file at path (created or emptied) and
/// passes every request on to inner; inner itself when the file cannot be
/// made.
std::unique_ptr<SoundOutput> LogSoundOutput(std::unique_ptr<SoundOutput> inner, const char* path, Clock& clock);
/// Records the play cursors of the logged static buffers that moved since
/// the last call; nothing without a logged output.
void SampleSoundLog();

}  // namespace Sound
}  // namespace Tessaril
