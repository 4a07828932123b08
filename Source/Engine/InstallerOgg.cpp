// The engine's face of the Ogg Vorbis to WAV decoder.
#include "Engine/InstallerOgg.h"

#include "OggConverter/OggConverter.h"

// Decodes Ogg bytes into wav through OggConverter and turns any result but kOk into an error
// status that carries the converter's description and a kActionFile action.
InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t size, ByteBuffer& wav) {
  const OggConverter::OggResult result = OggConverter::DecodeOggToWav(data, size, wav);
  if (result == OggConverter::OggResult::kOk) return InstallerStatus();
  return InstallerStatus::ErrorWithAction(
      FormatString("Couldn't decompress Ogg data: %s. (InstallerDecompressOgg)", OggConverter::DescribeOggResult(result)),
      Action(kActionFile, ""));
}
