// Writes the sample sounds and the sample movie into a folder: an interface
// sound as WAV and as Ogg Vorbis, a looping Ogg track and a short Theora
// movie with Vorbis sound, all synthetic.
//   MakeSoundSamples FOLDER
#include <cstdio>
#include <string>

#include "MediaEncoder.h"

namespace {

bool Write(const std::string& path, const MediaEncoder::Bytes& bytes) {
  if (bytes.empty()) {
    std::fprintf(stderr, "MakeSoundSamples: nothing encoded for %s\n", path.c_str());
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "MakeSoundSamples: cannot create %s\n", path.c_str());
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: MakeSoundSamples FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  MediaEncoder::Media click;
  click.channels = 1;
  click.rate = 22050;
  click.audioFrames = 22050 / 4;
  MediaEncoder::Media music;
  music.channels = 2;
  music.rate = 44100;
  music.audioFrames = 44100 * 4;
  MediaEncoder::Media movie;
  movie.channels = 2;
  movie.rate = 22050;
  movie.audioFrames = 22050 * 2;
  movie.width = 320;
  movie.height = 240;
  movie.fpsNumerator = 30000;
  movie.fpsDenominator = 1001;
  movie.videoFrames = 60;
  const bool ok = Write(folder + "/Hover.wav", MediaEncoder::EncodeWav(2, 22050, 22050 / 5)) &&
                  Write(folder + "/PageLink.ogg", MediaEncoder::EncodeOgg(click)) &&
                  Write(folder + "/Music.ogg", MediaEncoder::EncodeOgg(music)) &&
                  Write(folder + "/Movie.ogv", MediaEncoder::EncodeOgg(movie));
  return ok ? 0 : 1;
}
