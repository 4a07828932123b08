// Adaptive Huffman decoder (compression type 0x01; see HuffmanDecoder.h).
//
// Payload: bits least significant first; 8 bits of table number, then codes
// of symbols 0-257 (256 ends the stream, 257 is followed by 8 raw bits of a
// byte that is not yet in the tree). A code's bits lead from the root: 0 to a
// node's first child, 1 to that child's list successor.
#include <cstring>
#include <initializer_list>

#include "HuffmanDecoder.h"
#include "ZCompCodecs.h"

namespace System_ZComp {

HuffmanDecoder::HuffmanDecoder() {
  for (uint16_t& l : leaf_) l = kNone;
  std::memset(fast_, 0, sizeof(fast_));  // generation 0: nothing valid
}

uint16_t HuffmanDecoder::NewNode(uint32_t symbol, uint32_t weight) {
  const uint16_t n = static_cast<uint16_t>(used_++);
  pool_[n] = Node{kNone, kNone, kNone, kNone, symbol, weight};
  return n;
}

void HuffmanDecoder::Unlink(uint16_t n) {
  Node& node = pool_[n];
  if (node.prev != kNone) pool_[node.prev].next = node.next; else head_ = node.next;
  if (node.next != kNone) pool_[node.next].prev = node.prev; else tail_ = node.prev;
  node.prev = node.next = kNone;
}

void HuffmanDecoder::InsertBefore(uint16_t n, uint16_t before) {
  Node& node = pool_[n];
  if (before == kNone) {
    node.prev = tail_;
    node.next = kNone;
    if (tail_ != kNone) pool_[tail_].next = n; else head_ = n;
    tail_ = n;
    return;
  }
  Node& b = pool_[before];
  node.prev = b.prev;
  node.next = before;
  if (b.prev != kNone) pool_[b.prev].next = n; else head_ = n;
  b.prev = n;
}

void HuffmanDecoder::PushFront(uint16_t n) { InsertBefore(n, head_); }

void HuffmanDecoder::NewGeneration() {
  if (++generation_ == 0) {
    // After 2^32 changes old entries could look current again: drop them all.
    std::memset(fast_, 0, sizeof(fast_));
    generation_ = 1;
  }
}

bool HuffmanDecoder::BuildTree(uint32_t table) {
  if (table >= kHuffmanTableCount) return false;
  BuildTreeFromWeights(HuffmanWeightTables[table]);
  adaptive_ = table == 0;
  return true;
}

namespace {

// First index in [from, count) whose node weighs at least `w`; count when
// none does. The order array is kept sorted by weight.
inline uint32_t LowerBound(const uint16_t* order, uint32_t from, uint32_t count, uint32_t w,
                           const HuffmanDecoder::Node* pool) {
  while (from < count) {
    const uint32_t mid = from + (count - from) / 2;
    if (pool[order[mid]].weight < w) from = mid + 1; else count = mid;
  }
  return from;
}

inline void InsertAt(uint16_t* order, uint32_t* count, uint32_t at, uint16_t n) {
  std::memmove(order + at + 1, order + at, (*count - at) * sizeof(uint16_t));
  order[at] = n;
  ++*count;
}

}  // namespace

void HuffmanDecoder::BuildTreeFromWeights(const uint8_t* weights) {
  used_ = 0;
  for (uint16_t& l : leaf_) l = kNone;
  adaptive_ = false;

  // The list is built in an array sorted by weight (binary search and one
  // move per insertion instead of a walk along the list), then linked.
  uint16_t order[kPoolSize];
  uint32_t count = 0;

  // Leaves in ascending weight. A node lighter than the heaviest so far goes
  // in front of the first node at least as heavy; the order among equal
  // weights is part of the format.
  uint32_t heaviest = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    const uint32_t w = weights[s];
    if (w == 0) continue;
    const uint16_t n = NewNode(s, w);
    leaf_[s] = n;
    if (w >= heaviest) {
      order[count++] = n;
      heaviest = w;
    } else {
      InsertAt(order, &count, LowerBound(order, 0, count, w, pool_), n);
    }
  }
  // The end symbol, then the escape, at the head.
  for (const uint32_t s : {kEndSymbol, kEscapeSymbol}) {
    const uint16_t n = NewNode(s, 1);
    leaf_[s] = n;
    InsertAt(order, &count, 0, n);
  }

  // Pair neighbours from the head; each parent goes in front of the first
  // node after the pair that is at least as heavy, or at the end when it is
  // the heaviest so far.
  for (uint32_t i = 0; i + 1 < count; i += 2) {
    const uint16_t c = order[i];
    const uint16_t d = order[i + 1];
    const uint32_t w = pool_[c].weight + pool_[d].weight;
    const uint16_t p = NewNode(0, w);
    pool_[p].child = c;
    pool_[c].parent = p;
    pool_[d].parent = p;
    if (w >= heaviest) {
      order[count++] = p;
      heaviest = w;
    } else {
      InsertAt(order, &count, LowerBound(order, i + 2, count, w, pool_), p);
    }
  }

  for (uint32_t i = 0; i < count; ++i) {
    pool_[order[i]].prev = i > 0 ? order[i - 1] : kNone;
    pool_[order[i]].next = i + 1 < count ? order[i + 1] : kNone;
  }
  head_ = order[0];
  tail_ = order[count - 1];

  std::memset(fast_, 0, sizeof(fast_));
  generation_ = 1;
}

int32_t HuffmanDecoder::DecodeSymbol(BitReader* reader) {
  reader->Refill();
  uint16_t node = tail_;
  bool fromRoot = true;
  const FastEntry& cached = fast_[reader->Peek(kFastBits)];
  if (cached.generation == generation_) {
    if (cached.bits <= kFastBits) {
      if (cached.bits > reader->Count()) return -1;
      reader->Skip(cached.bits);
      return cached.target;
    }
    if (reader->Count() < kFastBits) return -1;
    reader->Skip(kFastBits);
    node = cached.target;
    fromRoot = false;
  }

  uint32_t code = 0;   // the first 7 bits of the walk, first bit lowest
  uint32_t depth = 0;
  uint16_t afterPrefix = kNone;
  while (pool_[node].child != kNone) {
    if (reader->Count() == 0) {
      reader->Refill();
      if (reader->Count() == 0) return -1;
    }
    const uint32_t bit = reader->Peek(1);
    reader->Skip(1);
    node = pool_[node].child;
    if (bit) node = pool_[node].next;
    if (depth < kFastBits) code |= bit << depth;
    if (++depth == kFastBits) afterPrefix = node;
  }

  const uint32_t symbol = pool_[node].symbol;
  if (fromRoot) {
    if (depth <= kFastBits) {
      for (uint32_t high = 0; high < (1u << (kFastBits - depth)); ++high)
        fast_[code | (high << depth)] = FastEntry{generation_, uint16_t(depth), uint16_t(symbol)};
    } else {
      fast_[code] = FastEntry{generation_, uint16_t(depth), afterPrefix};
    }
  }
  return static_cast<int32_t>(symbol);
}

void HuffmanDecoder::IncrementWeight(uint16_t n) {
  for (; n != kNone; n = pool_[n].parent) {
    const uint32_t w = ++pool_[n].weight;
    // The last node after n that is now lighter than n takes n's place.
    uint16_t m = n;
    while (pool_[m].next != kNone && pool_[pool_[m].next].weight < w) m = pool_[m].next;
    if (m == n) continue;

    const uint16_t after = pool_[m].next;
    Unlink(m);
    InsertBefore(m, n);
    Unlink(n);
    InsertBefore(n, after);

    const uint16_t np = pool_[n].parent;
    const uint16_t mp = pool_[m].parent;
    const bool nFirst = np != kNone && pool_[np].child == n;
    const bool mFirst = mp != kNone && pool_[mp].child == m;
    if (nFirst) pool_[np].child = m;
    if (mFirst) pool_[mp].child = n;
    pool_[n].parent = mp;
    pool_[m].parent = np;
    NewGeneration();
  }
}

bool HuffmanDecoder::InsertSymbol(uint32_t b) {
  if (used_ + 2 > kPoolSize) return false;
  // The lowest-weight leaf becomes an inner node over its old symbol and b.
  const uint16_t f = head_;
  const uint16_t a = NewNode(pool_[f].symbol, pool_[f].weight);
  pool_[a].parent = f;
  PushFront(a);
  const uint16_t nb = NewNode(b, 0);
  pool_[nb].parent = f;
  PushFront(nb);
  leaf_[pool_[f].symbol] = a;
  leaf_[b] = nb;
  pool_[f].child = nb;
  // f is no longer a leaf: cached codes through it are stale even if the
  // weight update below exchanges nothing.
  NewGeneration();
  IncrementWeight(nb);
  return true;
}

bool HuffmanDecoder::Decode(uint8_t* destination, uint32_t capacity, BitReader* reader,
                            uint32_t* count) {
  *count = 0;
  if (capacity == 0) return true;
  uint32_t table;
  if (!reader->Read(8, &table) || !BuildTree(table)) return false;

  uint32_t written = 0;
  for (;;) {
    int32_t s = DecodeSymbol(reader);
    if (s < 0) return false;
    if (s == int32_t(kEscapeSymbol)) {
      uint32_t b;
      if (!reader->Read(8, &b)) return false;
      if (leaf_[b] != kNone) return false;  // an escape is only for a byte not yet in the tree
      if (!InsertSymbol(b)) return false;
      if (!adaptive_) IncrementWeight(leaf_[b]);
      s = static_cast<int32_t>(b);
    } else if (s == int32_t(kEndSymbol)) {
      break;
    }
    destination[written++] = static_cast<uint8_t>(s);
    if (written == capacity) break;
    if (adaptive_) IncrementWeight(leaf_[s]);
  }
  *count = written;
  return true;
}

bool DecodeHuffman(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  HuffmanDecoder decoder;
  BitReader reader(source, sourceLength);
  uint32_t count = 0;
  if (!decoder.Decode(destination, *length, &reader, &count)) return false;
  *length = count;
  return true;
}

}  // namespace System_ZComp
