// The engine's one door to the Ogg Vorbis decoder: unpacked sounds and Ogg
// patches become 16-bit PCM WAV file images through DecodeOggToWav.
//
// The decoder core (Shared/OggConverter) is not part of this build yet:
// until it is, every decode fails with the decoder's message, and callers
// write nothing.
#include "Engine/InstallerDataArchives.h"

bool IsOggDecoderAvailable() { return false; }

InstallerStatus DecodeOggToWav(const ByteBuffer& ogg, ByteBuffer& wav) {
  (void)ogg;
  (void)wav.Resize(0);
  return InstallerStatus::ErrorWithAction(
      FormatString("Couldn't decompress Ogg data. %s (DecodeOggToWav)", FormatLocalized("{ContactTechSupport}").c_str()),
      Action(kActionFile, ""));
}
