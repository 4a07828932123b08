// The adaptive Huffman decoder behind compression type 0x01.
//
// The tree starts from one of nine weight tables and changes as it decodes:
// escapes add bytes, and in the adaptive mode (table 0) every decoded byte
// raises its weight. All nodes sit in one doubly linked list in ascending
// order of weight, and an inner node's two children are neighbours in it
// (first child, then second): the list is the tree, so re-ordering the list
// is all it takes to re-shape the tree.
// A 7-bit lookup table caches short codes and the 7-bit prefixes of longer
// ones; it is tied to a generation number that every change of the tree's
// shape raises.
//
// The decoder lives on the decoding stage's stack (about 10 KB) and is built
// afresh for every buffer, so it allocates nothing and shares nothing between
// threads. Its tree operations
// are public so that the tests can drive the same model as an encoder.
#pragma once

#include <cstdint>

#include "ZCompBitReader.h"

namespace System_ZComp {

class HuffmanDecoder {
 public:
  /// Symbols 0-255 are bytes; these two end the stream and escape a new byte.
  static constexpr uint32_t kEndSymbol = 256;
  static constexpr uint32_t kEscapeSymbol = 257;
  static constexpr uint32_t kSymbolCount = 258;
  /// 258 leaves and their 257 inner nodes.
  static constexpr uint32_t kPoolSize = 515;
  static constexpr uint16_t kNone = 0xFFFF;
  static constexpr uint32_t kFastBits = 7;

  struct Node {
    uint16_t prev;    // list neighbour of lower or equal weight; kNone at the head
    uint16_t next;    // list neighbour of higher or equal weight; kNone at the tail
    uint16_t parent;  // kNone for the root
    uint16_t child;   // first child (the second is its list successor); kNone for a leaf
    uint32_t symbol;  // leaves: 0-257
    uint32_t weight;
  };

  HuffmanDecoder();

  /// Builds the starting tree of table `table` (0-8); false for another value.
  [[nodiscard]] bool BuildTree(uint32_t table);
  /// Builds a static tree from 256 byte weights (0: absent; at least one must
  /// be present). BuildTree's body, open for tests of the construction.
  void BuildTreeFromWeights(const uint8_t* weights);
  /// Decodes one symbol; -1 when the payload runs out first.
  [[nodiscard]] int32_t DecodeSymbol(BitReader* reader);
  /// Adds byte `b` (not yet in the tree) by splitting the lowest-weight leaf;
  /// false when the pool is exhausted.
  [[nodiscard]] bool InsertSymbol(uint32_t b);
  /// Raises the weight of `node` and its ancestors by one, exchanging nodes
  /// where that keeps the list in order.
  void IncrementWeight(uint16_t node);
  /// Decodes into `destination` until the end symbol or `capacity` bytes;
  /// false on a bad table number, a duplicate escape or a short payload.
  [[nodiscard]] bool Decode(uint8_t* destination, uint32_t capacity, BitReader* reader,
                            uint32_t* count);

  // Read access for the tests' model encoder and invariant checks.
  uint16_t Leaf(uint32_t symbol) const { return leaf_[symbol]; }
  uint16_t Head() const { return head_; }
  uint16_t Root() const { return tail_; }
  const Node& NodeAt(uint16_t index) const { return pool_[index]; }
  uint32_t Generation() const { return generation_; }

 private:
  struct FastEntry {
    uint32_t generation;  // valid when equal to the decoder's generation
    uint16_t bits;        // code length; above kFastBits the entry is a 7-bit prefix
    uint16_t target;      // code length up to 7: the symbol; longer: the node after 7 bits
  };

  uint16_t NewNode(uint32_t symbol, uint32_t weight);
  void Unlink(uint16_t n);
  void InsertBefore(uint16_t n, uint16_t before);  // before == kNone: at the tail
  void PushFront(uint16_t n);
  void NewGeneration();

  Node pool_[kPoolSize];
  uint32_t used_ = 0;                   // pool nodes handed out
  uint16_t head_ = kNone;               // lowest weight
  uint16_t tail_ = kNone;               // highest weight: the root once built
  uint16_t leaf_[kSymbolCount];         // symbol to its leaf, kNone when absent
  FastEntry fast_[1u << kFastBits];
  uint32_t generation_ = 1;
  bool adaptive_ = false;               // table 0: every byte raises its weight
};

}  // namespace System_ZComp
