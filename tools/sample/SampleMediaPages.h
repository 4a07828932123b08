// The sample product's page with sound, animation and a movie, and its
// interface sounds: tones for hover, page and external links, the start and
// the failure of the install, and a looping
// track that fades in on the media page and out when the first page stops
// it (all kept as Ogg Vorbis, which the unpack of a ".wav" name decodes into
// the WAV), an MNG animation of four frames 250 ms apart and a looping
// Theora movie with a Vorbis tone. Added to a page set made by SamplePages.h;
// the first page gets a link to the media page and the stop of its music.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "../sound/MediaEncoder.h"
#include "../sound/MngEncoder.h"
#include "PictureEncoders.h"

namespace SampleMediaPages {

using Bytes = std::vector<uint8_t>;
using Files = std::vector<std::pair<std::string, Bytes>>;

constexpr uint32_t kSpinnerFrameMilliseconds = 250;
/// The animation's frame colours, in order, and where the page draws it.
constexpr uint8_t kSpinnerColours[4][3] = {{230, 60, 60}, {60, 200, 60}, {60, 90, 230}, {230, 200, 40}};
constexpr int32_t kSpinnerX = 60, kSpinnerY = 120, kSpinnerSide = 64;
/// The movie: 160 x 120 at 10 frames a second, four seconds, looping.
constexpr int32_t kMovieX = 300, kMovieY = 120, kMovieWidth = 160, kMovieHeight = 120;

inline Bytes Spinner() {
  std::vector<Bytes> frames;
  for (const auto& c : kSpinnerColours) {
    PagesTest::Rgba picture(kSpinnerSide, kSpinnerSide);
    picture.Fill(c[0], c[1], c[2]);
    frames.push_back(PagesTest::EncodePng(picture));
  }
  return MngEncoder::EncodeMng(frames, kSpinnerSide, kSpinnerSide, kSpinnerFrameMilliseconds, true);
}

inline Bytes Movie() {
  MediaEncoder::Media m;
  m.width = kMovieWidth;
  m.height = kMovieHeight;
  m.fpsNumerator = 10;
  m.fpsDenominator = 1;
  m.videoFrames = 40;
  m.channels = 1;
  m.rate = 22050;
  m.audioFrames = 4 * 22050;
  return MediaEncoder::EncodeOgg(m);
}

inline Bytes Music() {
  MediaEncoder::Media m;
  m.channels = 2;
  m.rate = 22050;
  m.audioFrames = 2 * 22050;  // 2 s, played looping
  return MediaEncoder::EncodeOgg(m);
}

inline Bytes Tone(int channels, long milliseconds) {
  MediaEncoder::Media m;
  m.channels = channels;
  m.rate = 22050;
  m.audioFrames = 22050 * milliseconds / 1000;
  return MediaEncoder::EncodeOgg(m);
}

inline std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

/// Adds the media files and page to a page set; false (with the reason)
/// when one cannot be made or the set has no first page.
inline bool Add(Files& files, std::string& error) {
  files.emplace_back("Audio\\Hover.ogg", Tone(2, 200));
  files.emplace_back("Audio\\PageLink.ogg", Tone(2, 250));
  files.emplace_back("Audio\\ExternalLink.ogg", Tone(1, 250));
  files.emplace_back("Audio\\BeginInstall.ogg", Tone(2, 400));
  files.emplace_back("Audio\\InstallFailed.ogg", Tone(1, 400));
  files.emplace_back("Audio\\Music.ogg", Music());
  files.emplace_back("Images\\Spinner.mng", Spinner());
  files.emplace_back("Movies\\Intro.ogv", Movie());
  for (const auto& file : files) {
    if (file.second.empty()) {
      error = "cannot encode " + file.first;
      return false;
    }
  }
  const std::string button = " image=\"Images\\Button.png\" image_over=\"Images\\ButtonOver.png\""
                             " image_down=\"Images\\ButtonDown.png\" size=\"{ButtonTextSize}\" text_depress=\"1,1\"";
  {
    const std::string page =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<page backdrop=\"Images\\Backdrop.jpg\" font=\"Fonts\\DejaVuSans.ttf\" title=\"{WindowTitle}\""
                " color=\"FFFFFF\" color_over=\"FFE080\" color_down=\"C0C0C0\">\n"
                "  <static_text label=\"Sound and pictures\" size=\"{TitleSize}\" position=\"{TitlePosition}\""
                " align=\"center\"/>\n"
                "  <sound_play file=\"Audio\\Music.wav\" loop=\"true\" fadein_duration=\"1500\" start_volume=\"0\""
                " volume=\"80\" fadeout_duration=\"1000\" end_volume=\"0\"/>\n"
                "  <static_text label=\"\" image=\"Images\\Spinner.mng\" position=\"" +
                std::to_string(kSpinnerX) + "," + std::to_string(kSpinnerY) +
                "\"/>\n"
                "  <movie label=\"\" image=\"Movies\\Intro.ogv\" loop=\"true\" position=\"" +
                std::to_string(kMovieX) + "," + std::to_string(kMovieY) +
                "\"/>\n"
                "  <page_link label=\"{Back}\" hotkey=\"*\" data=\"InstallerPage.xml\" position=\"{BackPosition}\"" +
                button + "/>\n  <exit_button label=\"{Exit}\" hotkey=\"*\" escape=\"1\" position=\"{ExitPosition}\"" +
                button + "/>\n</page>\n";
    files.emplace_back("MediaPage.xml", Bytes(page.begin(), page.end()));
  }
  for (auto& file : files) {
    if (file.first != "InstallerPage.xml") continue;
    std::string page = Text(file.second);
    const size_t end = page.rfind("</page>");
    if (end == std::string::npos) break;
    page.insert(end, "  <sound_stop file=\"Audio\\Music.wav\"/>\n"
                     "  <page_link label=\"Media\" data=\"MediaPage.xml\" position=\"460,360\"" +
                         button + "/>\n");
    file.second.assign(page.begin(), page.end());
    return true;
  }
  error = "the page set has no InstallerPage.xml";
  return false;
}

}  // namespace SampleMediaPages
