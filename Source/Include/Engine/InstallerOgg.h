// Ogg Vorbis to WAV for the engine and the page runtime: the shared decoder
// (OggConverter) with its failures turned into statuses.
#pragma once

#include <cstdint>

#include "Engine/InstallerFile.h"
#include "Engine/InstallerStatus.h"

/// Decodes the whole stream into `wav` (resized to the image). A failure is
/// an error "Couldn't decompress Ogg data: <step>. (InstallerDecompressOgg)"
/// with action 108.
InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t size, ByteBuffer& wav);
