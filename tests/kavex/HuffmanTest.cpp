// The adaptive Huffman decoder (compression type 0x01): the weight tables,
// the starting tree, the tree's invariants under updates, hand-built streams,
// round trips through the encoder that drives the same tree model, and
// hostile input.
#include <algorithm>
#include <iterator>
#include <list>

#include "CodecTestSupport.h"
#include "HuffmanDecoder.h"
#include "ZCompCodecs.h"

using namespace CodecTest;
using System_ZComp::HuffmanDecoder;
using System_ZComp::HuffmanWeightTables;

namespace {

constexpr uint16_t kNone = HuffmanDecoder::kNone;

// Checks what the decoder relies on: ascending weights along the list, the
// second child as the list successor of the first, weights as the sum of the
// children, consistent parent links, the root at the tail, every leaf reached
// from the root and named by the symbol table.
testing::AssertionResult TreeIsSound(const HuffmanDecoder& t) {
  size_t listed = 0;
  uint16_t last = kNone;
  for (uint16_t n = t.Head(); n != kNone; n = t.NodeAt(n).next) {
    const HuffmanDecoder::Node& node = t.NodeAt(n);
    if (node.prev != last) return testing::AssertionFailure() << "broken back link at node " << n;
    if (last != kNone && t.NodeAt(last).weight > node.weight)
      return testing::AssertionFailure() << "weights out of order at node " << n;
    if (node.child != kNone) {
      const uint16_t a = node.child;
      const uint16_t b = t.NodeAt(a).next;
      if (b == kNone) return testing::AssertionFailure() << "inner node " << n << " without second child";
      if (t.NodeAt(a).parent != n || t.NodeAt(b).parent != n)
        return testing::AssertionFailure() << "children of " << n << " name another parent";
      if (t.NodeAt(a).weight + t.NodeAt(b).weight != node.weight)
        return testing::AssertionFailure() << "weight of " << n << " is not the sum of its children";
    }
    last = n;
    if (++listed > HuffmanDecoder::kPoolSize) return testing::AssertionFailure() << "list loops";
  }
  if (last != t.Root() || t.NodeAt(t.Root()).parent != kNone) return testing::AssertionFailure() << "bad root";

  size_t leaves = 0;
  std::vector<uint16_t> stack = {t.Root()};
  size_t reached = 0;
  while (!stack.empty()) {
    const uint16_t n = stack.back();
    stack.pop_back();
    ++reached;
    const HuffmanDecoder::Node& node = t.NodeAt(n);
    if (node.child == kNone) {
      ++leaves;
      if (t.Leaf(node.symbol) != n) return testing::AssertionFailure() << "symbol table misses leaf " << n;
    } else {
      stack.push_back(node.child);
      stack.push_back(t.NodeAt(node.child).next);
    }
  }
  if (reached != listed) return testing::AssertionFailure() << "tree and list differ: " << reached << " vs " << listed;
  size_t named = 0;
  for (uint32_t s = 0; s < HuffmanDecoder::kSymbolCount; ++s) named += t.Leaf(s) != kNone;
  if (named != leaves) return testing::AssertionFailure() << named << " symbols named, " << leaves << " leaves";
  return testing::AssertionSuccess();
}

// A symbol's code, bits in stream order, from the tree.
std::vector<int> CodeOf(const HuffmanDecoder& t, uint32_t symbol) {
  std::vector<int> bits;
  for (uint16_t n = t.Leaf(symbol); t.NodeAt(n).parent != kNone; n = t.NodeAt(n).parent)
    bits.push_back(t.NodeAt(t.NodeAt(n).parent).child == n ? 0 : 1);
  return std::vector<int>(bits.rbegin(), bits.rend());
}

TEST(HuffmanTest, WeightTablesHoldTheFormatsRows) {
  const size_t present[9] = {2, 256, 98, 256, 16, 64, 18, 34, 66};
  for (uint32_t t = 0; t < 9; ++t) {
    size_t n = 0;
    for (int s = 0; s < 256; ++s) n += HuffmanWeightTables[t][s] != 0;
    EXPECT_EQ(n, present[t]) << "table " << t;
    EXPECT_EQ(HuffmanWeightTables[t][256], 0);
    EXPECT_EQ(HuffmanWeightTables[t][257], 0);
  }
  // The first weights of the present symbols, table by table.
  struct Row {
    uint32_t table;
    std::vector<int> first;
  };
  const Row rows[] = {
      {0, {10, 2}},
      {1, {84, 22, 22, 13, 12, 8, 6, 5}},
      {3, {255, 11, 7, 5, 11, 2}},
      {4, {255, 251, 152, 154, 132, 133, 99, 100, 62, 62, 34, 34, 19, 19, 24, 23}},
      {5, {255, 241, 157, 158}},
      {6, {195, 203, 245, 65, 255, 123, 247, 33, 191, 204, 242, 64, 253, 124, 247, 34, 122, 70}},
      {7, {195, 217, 239, 61, 249}},
      {8, {186, 197, 218, 51, 227}},
  };
  for (const Row& r : rows) {
    std::vector<int> first;
    for (int s = 0; s < 256 && first.size() < r.first.size(); ++s)
      if (HuffmanWeightTables[r.table][s]) first.push_back(HuffmanWeightTables[r.table][s]);
    EXPECT_EQ(first, r.first) << "table " << r.table;
  }
  EXPECT_EQ(HuffmanWeightTables[0][255], 2);
  EXPECT_EQ(HuffmanWeightTables[2][' '], 255);
  EXPECT_EQ(HuffmanWeightTables[2]['\n'], 39);
  EXPECT_EQ(HuffmanWeightTables[2]['\r'], 35);
  EXPECT_EQ(HuffmanWeightTables[2]['\t'], 3);
  for (int s : {0, 7, 64, 71, 128, 129}) EXPECT_NE(HuffmanWeightTables[6][s], 0) << s;
}

TEST(HuffmanTest, StartingTreeOfTableZero) {
  HuffmanDecoder t;
  ASSERT_TRUE(t.BuildTree(0));
  ASSERT_TRUE(TreeIsSound(t));
  // Leaves 0 (10), 255 (2), 256 and 257 (1): the list from the head holds
  // 257, 256, their parent (2), 255, the next parent (4), 0, the root (14).
  struct Listed {
    int symbol;  // -1 for an inner node
    uint32_t weight;
  };
  const Listed expected[] = {{257, 1}, {256, 1}, {-1, 2}, {255, 2}, {-1, 4}, {0, 10}, {-1, 14}};
  size_t i = 0;
  for (uint16_t n = t.Head(); n != kNone; n = t.NodeAt(n).next, ++i) {
    ASSERT_LT(i, std::size(expected));
    const HuffmanDecoder::Node& node = t.NodeAt(n);
    EXPECT_EQ(node.child == kNone ? int(node.symbol) : -1, expected[i].symbol) << "position " << i;
    EXPECT_EQ(node.weight, expected[i].weight) << "position " << i;
  }
  EXPECT_EQ(i, std::size(expected));
  EXPECT_EQ(CodeOf(t, 0), (std::vector<int>{1}));
  EXPECT_EQ(CodeOf(t, 255), (std::vector<int>{0, 1}));
  EXPECT_EQ(CodeOf(t, 257), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(CodeOf(t, 256), (std::vector<int>{0, 0, 1}));
}

// The starting tree as a plain list walk: leaves appended in symbol order
// and moved in front of the first node at least as heavy when lighter than
// the heaviest so far; 257 and 256 at the head; then neighbours paired from
// the head, each parent moved in front of the first node after the pair at
// least as heavy. Positions in the result stand for nodes: for each list
// entry its symbol (-1 inner), weight and the position of its first child.
struct Listed {
  int symbol;
  uint32_t weight;
  int firstChild;
  bool operator==(const Listed& o) const {
    return symbol == o.symbol && weight == o.weight && firstChild == o.firstChild;
  }
};

std::vector<Listed> ReferenceTree(const uint8_t* weights) {
  struct Ref {
    int symbol;
    uint32_t weight;
    int child;  // node id
  };
  std::vector<Ref> nodes;
  std::list<int> list;
  uint32_t heaviest = 0;
  auto atLeast = [&](uint32_t w) { return [&nodes, w](int id) { return nodes[size_t(id)].weight >= w; }; };
  for (int s = 0; s < 256; ++s) {
    if (!weights[s]) continue;
    nodes.push_back({s, weights[s], -1});
    const int id = int(nodes.size()) - 1;
    if (weights[s] >= heaviest) {
      list.push_back(id);
      heaviest = weights[s];
    } else {
      list.insert(std::find_if(list.begin(), list.end(), atLeast(weights[s])), id);
    }
  }
  for (int s : {256, 257}) {
    nodes.push_back({s, 1, -1});
    list.push_front(int(nodes.size()) - 1);
  }
  for (auto c = list.begin(); std::next(c) != list.end();) {
    const auto d = std::next(c);
    const uint32_t w = nodes[size_t(*c)].weight + nodes[size_t(*d)].weight;
    nodes.push_back({-1, w, *c});
    const int id = int(nodes.size()) - 1;
    if (w >= heaviest) {
      list.push_back(id);
      heaviest = w;
    } else {
      list.insert(std::find_if(std::next(d), list.end(), atLeast(w)), id);
    }
    c = std::next(d);
  }
  std::vector<int> position(nodes.size());
  int at = 0;
  for (int id : list) position[size_t(id)] = at++;
  std::vector<Listed> out;
  for (int id : list) {
    const Ref& r = nodes[size_t(id)];
    out.push_back({r.symbol, r.weight, r.child < 0 ? -1 : position[size_t(r.child)]});
  }
  return out;
}

std::vector<Listed> ListOf(const HuffmanDecoder& t) {
  std::vector<int> position(HuffmanDecoder::kPoolSize, -1);
  int at = 0;
  for (uint16_t n = t.Head(); n != kNone; n = t.NodeAt(n).next) position[n] = at++;
  std::vector<Listed> out;
  for (uint16_t n = t.Head(); n != kNone; n = t.NodeAt(n).next) {
    const HuffmanDecoder::Node& node = t.NodeAt(n);
    const bool leaf = node.child == kNone;
    out.push_back({leaf ? int(node.symbol) : -1, node.weight, leaf ? -1 : position[node.child]});
  }
  return out;
}

TEST(HuffmanTest, StartingTreeMatchesThePlainListWalk) {
  auto t = std::make_unique<HuffmanDecoder>();
  for (uint32_t table = 0; table < 9; ++table) {
    ASSERT_TRUE(t->BuildTree(table));
    EXPECT_EQ(ListOf(*t), ReferenceTree(HuffmanWeightTables[table])) << "table " << table;
  }
  // Random tables full of equal weights, where the order among ties counts.
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    uint8_t weights[256] = {};
    const uint32_t spread = 1 + rng() % (round % 2 ? 6 : 255);
    const uint32_t density = 1 + rng() % 8;
    for (uint8_t& w : weights) w = rng() % density == 0 ? uint8_t(1 + rng() % spread) : 0;
    weights[rng() % 256] = uint8_t(1 + rng() % spread);
    t->BuildTreeFromWeights(weights);
    ASSERT_TRUE(TreeIsSound(*t));
    ASSERT_EQ(ListOf(*t), ReferenceTree(weights)) << "round " << round;
  }
}

TEST(HuffmanTest, EndAndEscapeStartAsTheLightestLeaves) {
  for (uint32_t table = 0; table < 9; ++table) {
    HuffmanDecoder t;
    ASSERT_TRUE(t.BuildTree(table));
    EXPECT_TRUE(TreeIsSound(t)) << "table " << table;
    EXPECT_EQ(t.Head(), t.Leaf(HuffmanDecoder::kEscapeSymbol)) << "table " << table;
    EXPECT_EQ(t.NodeAt(t.Head()).next, t.Leaf(HuffmanDecoder::kEndSymbol)) << "table " << table;
  }
  HuffmanDecoder t;
  EXPECT_FALSE(t.BuildTree(9));
}

TEST(HuffmanTest, TreeStaysSoundUnderUpdates) {
  std::mt19937 rng(42);
  for (uint32_t table = 0; table < 9; ++table) {
    SCOPED_TRACE(testing::Message() << "table " << table);
    auto t = std::make_unique<HuffmanDecoder>();
    ASSERT_TRUE(t->BuildTree(table));
    uint32_t generation = t->Generation();
    bool changed = false;
    for (int step = 0; step < 3000; ++step) {
      // Mostly a few symbols, so that their weights overtake the others.
      const uint32_t b = rng() % 256;
      uint32_t s = rng() % 4 == 0 ? b : b % 8;
      if (t->Leaf(s) == kNone) s = b;
      if (t->Leaf(s) == kNone) {
        ASSERT_TRUE(t->InsertSymbol(s));
      } else {
        t->IncrementWeight(t->Leaf(s));
      }
      ASSERT_TRUE(TreeIsSound(*t)) << "after step " << step;
      changed = changed || t->Generation() != generation;
    }
    EXPECT_TRUE(changed) << "nodes were exchanged";
  }
}

struct StreamCase {
  const char* name;
  Bytes payload;
  uint32_t capacity;
  bool ok;
  Bytes output;
};

TEST(HuffmanTest, DecodesHandBuiltStreams) {
  // Table 0 codes at the start: 0 "1", 255 "01", escape "000", end "001";
  // decoding 0 exchanges nothing, so its code stays "1".
  const StreamCase cases[] = {
      {"end symbol first", {0x00, 0x04}, 16, true, {}},
      {"two zeros then end", {0x00, 0x13}, 16, true, {0, 0}},
      {"no end symbol: stops at the capacity", {0x00, 0xFF}, 3, true, {0, 0, 0}},
      {"nothing asked, nothing read", {}, 0, true, {}},
      {"empty payload", {}, 16, false, {}},
      {"table number only", {0x00}, 16, false, {}},
      {"table number 9", {0x09, 0xFF, 0xFF}, 16, false, {}},
      {"table number 255", {0xFF, 0xFF, 0xFF}, 16, false, {}},
      {"escape of a byte already in the tree", {0x00, 0x00, 0x00}, 16, false, {}},
      {"escape without its byte", {0x00, 0x00}, 16, false, {}},
      {"stream runs out inside a code", {0x00, 0x7F}, 16, false, {}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = RunStage(System_ZComp::DecodeHuffman, c.payload, c.capacity);
    EXPECT_TRUE(d.guardIntact);
    ASSERT_EQ(d.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(d.bytes, c.output);
    }
  }
}

TEST(HuffmanTest, FirstEscapeOfTheAdaptiveTableAddsAndWritesTheByte) {
  const Bytes payload = HuffmanEncode({'A'}, 0);
  // Escape "000", then the byte, then the end symbol of the changed tree.
  ASSERT_GE(payload.size(), 3u);
  EXPECT_EQ(payload[1] & 0x07, 0x00);
  EXPECT_EQ(((payload[1] >> 3) | (payload[2] << 5)) & 0xFF, 'A');
  const Decoded d = RunStage(System_ZComp::DecodeHuffman, payload, 16);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, Bytes{'A'});
}

TEST(HuffmanTest, RoundTripsEveryTable) {
  for (uint32_t table = 0; table < 9; ++table) {
    for (Kind kind : {Kind::AllSame, Kind::Random, Kind::Text, Kind::Sparse, Kind::Ramp}) {
      for (size_t size : RoundTripSizes()) {
        SCOPED_TRACE(testing::Message() << "table " << table << " " << KindName(kind) << " " << size);
        const Bytes input = MakeData(kind, size, static_cast<uint32_t>(size + table));
        // With the end symbol into a larger buffer, and without it into a
        // buffer of exactly the data's size.
        const Bytes ended = HuffmanEncode(input, table);
        Decoded d = RunStage(System_ZComp::DecodeHuffman, ended, static_cast<uint32_t>(size + 100));
        ASSERT_TRUE(d.ok && d.guardIntact);
        ASSERT_EQ(d.bytes, input);
        if (size > 0) {
          d = RunStage(System_ZComp::DecodeHuffman, HuffmanEncode(input, table, false), static_cast<uint32_t>(size));
          ASSERT_TRUE(d.ok && d.guardIntact);
          ASSERT_EQ(d.bytes, input);
        }
        if (table == 2 && kind == Kind::Text && size >= 1000) {
          EXPECT_LT(ended.size(), size * 3 / 4) << "the text table suits text";
        }
      }
    }
  }
}

TEST(HuffmanTest, EveryTruncationFails) {
  const Bytes inputs[] = {MakeData(Kind::Text, 300, 1), MakeData(Kind::Random, 120, 2), Bytes(50, 0)};
  for (uint32_t table : {0u, 1u, 4u}) {
    for (const Bytes& input : inputs) {
      SCOPED_TRACE(testing::Message() << "table " << table << ", " << input.size() << " bytes");
      const auto mustFail = [](size_t cut, const Decoded& d) { EXPECT_FALSE(d.ok) << "cut at " << cut; };
      ForEachTruncation(System_ZComp::DecodeHuffman, HuffmanEncode(input, table),
                        static_cast<uint32_t>(input.size() + 1), mustFail);
      ForEachTruncation(System_ZComp::DecodeHuffman, HuffmanEncode(input, table, false),
                        static_cast<uint32_t>(input.size()), mustFail);
    }
  }
}

TEST(HuffmanTest, SurvivesRandomDamage) {
  uint32_t seed = 400;
  for (uint32_t table : {0u, 1u, 2u, 6u}) {
    const Bytes input = MakeData(table == 2 ? Kind::Text : Kind::Random, 4096, seed);
    const Bytes payload = HuffmanEncode(input, table);
    // Damage usually decodes to other bytes; what counts is staying inside
    // the buffers, into a buffer of the data's size and into a larger one
    // that needs the end symbol.
    FuzzStage(System_ZComp::DecodeHuffman, payload, 4096, 300, seed++);
    const int rejected = FuzzStage(System_ZComp::DecodeHuffman, payload, 8192, 300, seed++);
    EXPECT_GT(rejected, 0);
  }
}

}  // namespace
