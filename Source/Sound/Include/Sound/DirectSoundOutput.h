// The Windows sound output: DirectSound 8, loaded at run time from
// "dsound.dll". Without the library, a device or a working primary buffer the
// output is there but not available, and every sound is silent.
#pragma once

#include <memory>

#include "Sound/SoundOutput.h"
#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_WIN32
namespace Tessaril {
namespace Sound {

/// The output for the program's main window (an HWND); a null window gives
/// an output that is not available.
std::unique_ptr<SoundOutput> CreateDirectSoundOutput(void* window);

}  // namespace Sound
}  // namespace Tessaril
#endif
