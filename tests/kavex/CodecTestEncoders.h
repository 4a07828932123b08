// Encoders the system itself does not have, for the codec tests and
// benchmarks: they produce the streams the decoders are tested on. Written
// from the stream descriptions, apart from the Huffman encoder, which drives
// the decoder's own tree model (the tests check that model separately).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HuffmanDecoder.h"
#include "ZCompCodecs.h"

namespace CodecTest {

using Bytes = std::vector<uint8_t>;

/// Builds streams least significant bit first, byte after byte.
class BitWriter {
 public:
  void Put(uint32_t value, uint32_t bits) {
    for (uint32_t i = 0; i < bits; ++i) PutBit((value >> i) & 1);
  }
  void PutBit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>((bit & 1) << used_);
    used_ = (used_ + 1) & 7;
  }
  const Bytes& Data() const { return bytes_; }

 private:
  Bytes bytes_;
  uint32_t used_ = 0;  // bits used in the last byte; 0 = start a new one
};

/// Canonical codes from code lengths: shorter codes first, and within one
/// length in increasing symbol order.
inline std::vector<uint32_t> CanonicalCodes(const uint8_t* lengths, size_t n) {
  uint32_t count[16] = {};
  for (size_t s = 0; s < n; ++s) ++count[lengths[s]];
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int len = 1; len < 16; ++len) {
    code = (code + (len > 1 ? count[len - 1] : 0)) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(n);
  for (size_t s = 0; s < n; ++s) codes[s] = next[lengths[s]]++;
  return codes;
}

/// A DCL code goes into the stream inverted, most significant bit first.
inline void PutCode(BitWriter& w, uint32_t code, uint32_t length) {
  for (uint32_t i = length; i-- > 0;) w.PutBit(((code >> i) & 1) ^ 1);
}

/// DCL implode encoder: greedy matches found through hash chains, in either
/// literal mode and with 4, 5 or 6 dictionary bits.
class Imploder {
 public:
  Imploder(uint32_t literalMode, uint32_t dictionaryBits)
      : mode_(literalMode),
        k_(dictionaryBits),
        literal_(CanonicalCodes(System_ZComp::DCLLiteralCodeLengths, 256)),
        length_(CanonicalCodes(System_ZComp::DCLLengthCodeLengths, 16)),
        distance_(CanonicalCodes(System_ZComp::DCLDistanceCodeLengths, 64)) {}

  Bytes Encode(const Bytes& data, bool endMarker = true) const {
    BitWriter w;
    w.Put(mode_, 8);
    w.Put(k_, 8);
    const size_t window = size_t(64) << k_;
    std::vector<int> head(1 << 16, -1), prev(data.size(), -1);
    auto hash = [&](size_t i) { return (data[i] | data[i + 1] << 8) ^ (data[i + 2] << 5); };
    auto insert = [&](size_t i) {
      if (i + 2 < data.size()) {
        const int h = hash(i) & 0xFFFF;
        prev[i] = head[h];
        head[h] = static_cast<int>(i);
      }
    };
    for (size_t i = 0; i < data.size();) {
      size_t bestLength = 0, bestDistance = 0;
      const size_t maxLength = std::min<size_t>(518, data.size() - i);
      if (i + 2 < data.size()) {
        int depth = 0;
        for (int j = head[hash(i) & 0xFFFF]; j >= 0 && i - size_t(j) <= window && depth < 64; j = prev[j], ++depth) {
          size_t l = 0;
          while (l < maxLength && data[size_t(j) + l] == data[i + l]) ++l;
          if (l >= 3 && l > bestLength) {
            bestLength = l;
            bestDistance = i - size_t(j);
          }
        }
      }
      if (bestLength < 3 && maxLength >= 2) {  // length 2 reaches back at most 256 bytes
        for (size_t d = 1; d <= std::min<size_t>(256, i); ++d) {
          if (data[i - d] == data[i] && data[i - d + 1] == data[i + 1]) {
            bestLength = 2;
            bestDistance = d;
            break;
          }
        }
      }
      if (bestLength >= 2) {
        Match(w, bestLength, bestDistance);
        for (size_t n = 0; n < bestLength; ++n) insert(i + n);
        i += bestLength;
      } else {
        Literal(w, data[i]);
        insert(i);
        ++i;
      }
    }
    if (endMarker) {
      w.PutBit(1);
      PutCode(w, length_[15], System_ZComp::DCLLengthCodeLengths[15]);
      w.Put(255, 8);
    }
    return w.Data();
  }

  void Literal(BitWriter& w, uint8_t b) const {
    w.PutBit(0);
    if (mode_) {
      PutCode(w, literal_[b], System_ZComp::DCLLiteralCodeLengths[b]);
    } else {
      w.Put(b, 8);
    }
  }

  void Match(BitWriter& w, size_t length, size_t distance) const {
    w.PutBit(1);
    using System_ZComp::DCLLengthBase;
    using System_ZComp::DCLLengthExtraBits;
    int symbol = 0;
    for (int s = 0; s < 16; ++s)
      if (DCLLengthBase[s] <= length && length < DCLLengthBase[s] + (1u << DCLLengthExtraBits[s])) symbol = s;
    PutCode(w, length_[symbol], System_ZComp::DCLLengthCodeLengths[symbol]);
    w.Put(static_cast<uint32_t>(length - DCLLengthBase[symbol]), DCLLengthExtraBits[symbol]);
    const uint32_t low = length == 2 ? 2 : k_;
    const uint32_t v = static_cast<uint32_t>(distance - 1);
    PutCode(w, distance_[v >> low], System_ZComp::DCLDistanceCodeLengths[v >> low]);
    w.Put(v & ((1u << low) - 1), low);
  }

 private:
  uint32_t mode_;
  uint32_t k_;
  std::vector<uint32_t> literal_, length_, distance_;
};

/// ADPCM encoder: for every sample, the code byte (optionally after an index
/// move) whose decoded value comes closest. It tracks the decoder's state, so
/// its reconstruction must equal the decoder's output exactly.
class AdpcmEncoder {
 public:
  AdpcmEncoder(int channels, uint8_t shift) : channels_(channels), shift_(shift) {}

  Bytes Encode(const std::vector<int>& samples, std::vector<int>* reconstructed) {
    Bytes out = {0x00, shift_};
    int ch = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      if (i < size_t(channels_)) {
        state_[i] = {samples[i], 44};
        out.push_back(static_cast<uint8_t>(samples[i]));
        out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(samples[i]) >> 8));
        reconstructed->push_back(samples[i]);
        continue;
      }
      State& st = state_[ch];
      const int target = samples[i];
      // Best plain code at the current index and at the index moved by 8.
      int bestError = -1, bestCode = 0, bestMove = 0;
      for (int move : {0, 8, -8}) {
        const int index = std::min(88, std::max(0, st.index + move));
        for (int code = 0; code < 128; ++code) {
          const int e = std::abs(Apply(st.sample, index, code) - target);
          if (bestError < 0 || e < bestError) {
            bestError = e;
            bestCode = code;
            bestMove = move;
          }
        }
      }
      if (std::abs(st.sample - target) < bestError) {
        out.push_back(0x80);  // repeat
        if (st.index > 0) --st.index;
      } else {
        if (bestMove == 8) out.push_back(0x81);
        if (bestMove == -8) out.push_back(0x82);
        st.index = std::min(88, std::max(0, st.index + bestMove));
        out.push_back(static_cast<uint8_t>(bestCode));
        st.sample = Apply(st.sample, st.index, bestCode);
        st.index = std::min(88, std::max(0, st.index + System_ZComp::AdpcmIndexAdjust[bestCode & 0x1F]));
      }
      reconstructed->push_back(st.sample);
      ch = (ch + 1) % channels_;
    }
    return out;
  }

 private:
  struct State {
    int sample;
    int index;
  };
  int Apply(int sample, int index, int code) const {
    const int step = System_ZComp::AdpcmStepTable[index];
    int delta = step >> std::min<int>(shift_, 31);
    for (int bit = 0; bit < 6; ++bit)
      if (code & (1 << bit)) delta += step >> bit;
    return (code & 0x40) ? std::max(sample - delta, -32768) : std::min(sample + delta, 32767);
  }

  int channels_;
  uint8_t shift_;
  State state_[2] = {};
};

/// Huffman encoder over the decoder's own tree model: the same updates after
/// every symbol, codes read off the tree (leaf to root, then reversed). With
/// `endSymbol` false the stream ends after the last byte, for a buffer of
/// exactly the data's size.
inline Bytes HuffmanEncode(const Bytes& data, uint32_t table, bool endSymbol = true) {
  using System_ZComp::HuffmanDecoder;
  auto model = std::make_unique<HuffmanDecoder>();
  if (!model->BuildTree(table)) return {};
  const bool adaptive = table == 0;
  BitWriter w;
  w.Put(table, 8);
  auto put = [&](uint32_t symbol) {
    uint8_t bits[HuffmanDecoder::kPoolSize];
    size_t n = 0;
    for (uint16_t at = model->Leaf(symbol); model->NodeAt(at).parent != HuffmanDecoder::kNone;
         at = model->NodeAt(at).parent)
      bits[n++] = model->NodeAt(model->NodeAt(at).parent).child == at ? 0 : 1;
    while (n > 0) w.PutBit(bits[--n]);
  };
  for (uint8_t b : data) {
    if (model->Leaf(b) == HuffmanDecoder::kNone) {
      put(HuffmanDecoder::kEscapeSymbol);
      w.Put(b, 8);
      if (!model->InsertSymbol(b)) return {};
      if (!adaptive) model->IncrementWeight(model->Leaf(b));
    } else {
      put(b);
    }
    if (adaptive) model->IncrementWeight(model->Leaf(b));
  }
  if (endSymbol) put(HuffmanDecoder::kEndSymbol);
  return w.Data();
}

}  // namespace CodecTest
