// Synthetic sound and movie files made with the codecs' own encoders: a WAV
// tone, Ogg Vorbis tones and Ogg Theora movies (a moving gradient, with or
// without a Vorbis tone beside it). The sample data tool and the sound tests
// share them. Link with theoraenc and vorbisenc.
#pragma once

#include <theora/theoraenc.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace MediaEncoder {

using Bytes = std::vector<uint8_t>;

// Low byte first, as RIFF wants it, and anything above 16 bits is dropped: 0x1234 becomes 34 12.
inline void Put16(Bytes* out, uint32_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

/// The sample of channel `c` at frame `i` of the test tone.
inline float Tone(long i, int c, long rate) {
  // A quarter of full scale; channel 0 sounds at 440 Hz and channel 1 at 550 Hz, so the channels
  // can be told apart.
  return 0.25f * std::sin(float(i) * 2.0f * 3.14159265f * (440.0f + 110.0f * float(c)) / float(rate));
}

/// A 16-bit PCM RIFF WAVE file of `frames` frames of the tone.
inline Bytes EncodeWav(int channels, uint32_t rate, uint32_t frames) {
  Bytes out;
  // Two bytes for each sample of each channel: 4410 stereo frames make 17640 bytes.
  const uint32_t dataBytes = frames * uint32_t(channels) * 2;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The size of all that follows this field: 4 bytes for WAVE, 24 for the format chunk, 8 for the
  // data chunk's head, then the samples.
  Put32(&out, 36 + dataBytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(&out, 16);
  Put16(&out, 1);
  Put16(&out, uint32_t(channels));
  Put32(&out, rate);
  // Bytes per second, then below it bytes per frame: 88200 and 4 for stereo at 22050.
  Put32(&out, rate * uint32_t(channels) * 2);
  Put16(&out, uint32_t(channels) * 2);
  Put16(&out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  Put32(&out, dataBytes);
  for (uint32_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) Put16(&out, uint32_t(uint16_t(int16_t(Tone(long(i), c, long(rate)) * 32767.0f))));
  return out;
}

/// What goes into an Ogg file; a part with no channels or no frames is left out.
struct Media {
  int channels = 0;          // Vorbis
  long rate = 22050;
  long audioFrames = 0;
  uint32_t width = 0;        // Theora picture
  uint32_t height = 0;
  uint32_t fpsNumerator = 30;
  uint32_t fpsDenominator = 1;
  uint32_t videoFrames = 0;
};

/// The luma of pixel (x, y) of frame `f`; chroma planes are flat tints.
inline uint8_t Luma(uint32_t x, uint32_t y, uint32_t f) { return uint8_t(16 + ((x + y + f * 8) % 220)); }

// Copies the page at once, because its pointers lead into the stream's own memory, which later
// calls on that stream reuse.
inline void AppendPage(Bytes* out, const ogg_page& page) {
  out->insert(out->end(), page.header, page.header + page.header_len);
  out->insert(out->end(), page.body, page.body + page.body_len);
}

/// The Ogg file; empty when an encoder refuses the settings.
inline Bytes EncodeOgg(const Media& media) {
  Bytes out;
  const bool audio = media.channels > 0;
  const bool video = media.width > 0 && media.height > 0 && media.videoFrames > 0;
  ogg_stream_state videoStream, audioStream;
  // Pages of both streams are mixed in one file and told apart by this serial number, so the two
  // must differ.
  ogg_stream_init(&videoStream, 0x7e0);
  ogg_stream_init(&audioStream, 0xa0d);
  ogg_page page;
  ogg_packet packet;

  th_enc_ctx* encoder = nullptr;
  th_info info;
  th_comment theoraComment;
  th_comment_init(&theoraComment);
  th_info_init(&info);
  if (video) {
    // Theora codes whole 16-pixel blocks, so the frame is rounded up, 100 to 112, while the
    // picture size keeps the real measure.
    info.frame_width = (media.width + 15) & ~15u;
    info.frame_height = (media.height + 15) & ~15u;
    info.pic_width = media.width;
    info.pic_height = media.height;
    info.fps_numerator = media.fpsNumerator;
    info.fps_denominator = media.fpsDenominator;
    info.aspect_numerator = info.aspect_denominator = 1;
    info.colorspace = TH_CS_UNSPECIFIED;
    info.pixel_fmt = TH_PF_420;
    info.quality = 40;
    info.keyframe_granule_shift = 6;
    encoder = th_encode_alloc(&info);
    if (encoder == nullptr) return out;
  }
  vorbis_info vinfo;
  vorbis_comment vcomment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_info_init(&vinfo);
  vorbis_comment_init(&vcomment);
  if (audio) {
    if (vorbis_encode_init_vbr(&vinfo, media.channels, media.rate, 0.1f) != 0) {
      if (encoder) th_encode_free(encoder);
      return out;
    }
    vorbis_analysis_init(&dsp, &vinfo);
    vorbis_block_init(&dsp, &block);
  }

  // Every stream's first header on a page of its own, then the other headers.
  std::vector<ogg_packet> vorbisHeaders(3);
  if (video) {
    // Takes one header packet only; the loop further down fetches the others once Vorbis has
    // written its first page too.
    if (th_encode_flushheader(encoder, &theoraComment, &packet) > 0) ogg_stream_packetin(&videoStream, &packet);
    while (ogg_stream_flush(&videoStream, &page) != 0) AppendPage(&out, page);
  }
  if (audio) {
    vorbis_analysis_headerout(&dsp, &vcomment, &vorbisHeaders[0], &vorbisHeaders[1], &vorbisHeaders[2]);
    ogg_stream_packetin(&audioStream, &vorbisHeaders[0]);
    while (ogg_stream_flush(&audioStream, &page) != 0) AppendPage(&out, page);
  }
  if (video) {
    while (th_encode_flushheader(encoder, &theoraComment, &packet) > 0) ogg_stream_packetin(&videoStream, &packet);
    while (ogg_stream_flush(&videoStream, &page) != 0) AppendPage(&out, page);
  }
  if (audio) {
    // The flush after these two headers ends their page, so that sound data starts on a new one,
    // as Vorbis in Ogg requires.
    ogg_stream_packetin(&audioStream, &vorbisHeaders[1]);
    ogg_stream_packetin(&audioStream, &vorbisHeaders[2]);
    while (ogg_stream_flush(&audioStream, &page) != 0) AppendPage(&out, page);
  }

  long audioDone = 0;
  // Feeds the tone up to frame `until` and writes the pages that are full. `audioDone` lives
  // outside, so each call goes on where the last one stopped and the wave has no break.
  auto encodeAudioTo = [&](long until, bool last) {
    while (audioDone < until) {
      const long n = until - audioDone < 1024 ? until - audioDone : 1024;
      float** buffer = vorbis_analysis_buffer(&dsp, int(n));
      for (long i = 0; i < n; ++i)
        for (int c = 0; c < media.channels; ++c) buffer[c][i] = Tone(audioDone + i, c, media.rate);
      vorbis_analysis_wrote(&dsp, int(n));
      audioDone += n;
    }
    // A count of zero tells Vorbis that the sound has ended, so it goes in once, after the last
    // samples.
    if (last) vorbis_analysis_wrote(&dsp, 0);
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) ogg_stream_packetin(&audioStream, &packet);
    }
    while (ogg_stream_pageout(&audioStream, &page) != 0) AppendPage(&out, page);
  };

  if (video) {
    // Planes cover the rounded frame, not just the picture. In 4:2:0 the chroma planes have half
    // the width and height: 160 by 120 for 320 by 240.
    Bytes luma(size_t(info.frame_width) * info.frame_height);
    Bytes cb(size_t(info.frame_width / 2) * (info.frame_height / 2));
    Bytes cr(cb.size());
    for (uint32_t f = 0; f < media.videoFrames; ++f) {
      for (uint32_t y = 0; y < info.frame_height; ++y)
        for (uint32_t x = 0; x < info.frame_width; ++x) luma[size_t(y) * info.frame_width + x] = Luma(x, y, f);
      // Cb climbs from 64 to 188 and Cr falls from 192 to 68 in steps of 4, starting over every 32
      // frames.
      std::memset(cb.data(), int(64 + (f * 4) % 128), cb.size());
      std::memset(cr.data(), int(192 - (f * 4) % 128), cr.size());
      th_ycbcr_buffer planes;
      planes[0].width = int(info.frame_width);
      planes[0].height = int(info.frame_height);
      planes[0].stride = int(info.frame_width);
      planes[0].data = luma.data();
      for (int p = 1; p < 3; ++p) {
        planes[p].width = int(info.frame_width / 2);
        planes[p].height = int(info.frame_height / 2);
        planes[p].stride = int(info.frame_width / 2);
        planes[p].data = p == 1 ? cb.data() : cr.data();
      }
      if (th_encode_ycbcr_in(encoder, planes) != 0) break;
      // Marks the final frame so that the encoder can set the end of the stream on its last
      // packet.
      const int last = f + 1 == media.videoFrames ? 1 : 0;
      while (th_encode_packetout(encoder, last, &packet) > 0) ogg_stream_packetin(&videoStream, &packet);
      while (ogg_stream_pageout(&videoStream, &page) != 0) AppendPage(&out, page);
      if (audio) {
        // The sound frame at which this picture ends, worked out from the start each time so that
        // rounding does not add up. At 30000/1001 pictures and 22050 Hz the first gives 735; the
        // 60th gives 44144, which the next line holds to the 44100 there are.
        const long until = long(uint64_t(f + 1) * media.fpsDenominator * uint64_t(media.rate) / media.fpsNumerator);
        encodeAudioTo(until < media.audioFrames ? until : media.audioFrames, false);
      }
    }
    while (ogg_stream_flush(&videoStream, &page) != 0) AppendPage(&out, page);
  }
  if (audio) {
    // Encodes what the pictures did not reach, or the whole sound when there is no video, and ends
    // the stream.
    encodeAudioTo(media.audioFrames, true);
    while (ogg_stream_flush(&audioStream, &page) != 0) AppendPage(&out, page);
    // Only set up when there is sound, hence inside the test; the block goes before the state it
    // was made from.
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
  }
  vorbis_comment_clear(&vcomment);
  vorbis_info_clear(&vinfo);
  if (encoder) th_encode_free(encoder);
  th_comment_clear(&theoraComment);
  th_info_clear(&info);
  ogg_stream_clear(&videoStream);
  ogg_stream_clear(&audioStream);
  return out;
}

}  // namespace MediaEncoder
