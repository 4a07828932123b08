// The streaming transport: the block and piece arithmetic as a table, the
// MD5 block check, local copies, and HTTP transfers against a scripted
// server that serves piece files (honouring, ignoring or overrunning the
// range, corrupting a digest), with the failures' log line and error record.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "GTest.h"
#include "ScratchFolder.h"
#include "StreamedLayout.h"
#include "TestBytes.h"
#include "Tessaril/Streaming/Manifest.h"
#include "Tessaril/Streaming/Queue.h"
#include "Tessaril/Streaming/Transport.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

using namespace Tessaril::Streaming;
using namespace Tessaril::Streaming::Transport;
namespace URL = Tessaril::URL;

// In a piece file each data block is followed by its MD5 as 32 hex digits, so a block of 1024
// takes 1056 bytes there. A range is widened to whole blocks, moved to those remote offsets and
// then cut at piece boundaries.
TEST(TransportTest, RangesAlignToBlocksAndSplitIntoPieces) {
  struct Case {
    // The range start, its length and the file's size, all counted in data bytes without digests;
    // then the block size and the data bytes per piece. The remote end is inclusive, and head is
    // how far into the first fetched block the wanted data begins.
    int64_t s, n, t;
    int32_t b, p;
    int64_t remoteStart, remoteEnd, head;
    std::vector<std::vector<int64_t>> pieces;  // number, part start, part end, count
  };
  const Case cases[] = {
      // Two blocks with their digests, one piece; the bytes from 1000 of the data.
      {1000, 100, 10000, 1024, 4096, 0, 2111, 1000, {{0, 0, 2111, 100}}},
      // A range in the short last block (9216 to 9999) ends at the file's last
      // byte and its digest; piece 2 starts at remote 2 * 4224.
      {9990, 10, 10000, 1024, 4096, 9 * 1056, 9999 + 32 * 10, 774, {{2, 9 * 1056 - 8448, 10319 - 8448, 10}}},
      // Across a piece boundary: the end of piece 0 and the start of piece 1.
      {4000, 200, 10000, 1024, 4096, 3 * 1056, 5119 + 32 * 5, 928, {{0, 3168, 4223, 96}, {1, 0, 1055, 104}}},
      // One block per piece.
      {0, 10, 100, 16, 16, 0, 47, 0, {{0, 0, 47, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    // For 200 bytes from 4000, blocks 3 and 4 are needed: remote 3 * 1056 = 3168 to 5 * 1056 - 1 =
    // 5279, with the data starting 4000 - 3072 = 928 bytes into block 3.
    RemoteRange r = AlignRangeToBlocks(c.s, c.n, c.t, c.b);
    EXPECT_EQ(c.remoteStart, r.start);
    EXPECT_EQ(c.remoteEnd, r.end);
    EXPECT_EQ(c.head, r.headOffset);
    std::vector<Piece> pieces = SplitIntoPieces(r, c.n, c.b, c.p, "f");
    ASSERT_EQ(c.pieces.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(c.pieces[i][0], pieces[i].number);
      EXPECT_EQ("f." + std::to_string(c.pieces[i][0]), pieces[i].name);
      EXPECT_EQ(c.pieces[i][1], pieces[i].partStart);
      EXPECT_EQ(c.pieces[i][2], pieces[i].partEnd);
      // The count covers only the caller's bytes and leaves out digests and alignment, so the
      // counts add up to the length: 96 + 104 = 200 across the boundary at 4096.
      EXPECT_EQ(c.pieces[i][3], pieces[i].count);
    }
  }
}

TEST(TransportTest, MD5BlocksAreCheckedAndTheirDataMovedTogether) {
  std::vector<uint8_t> data = TestSupport::Pattern(1000, 5);
  for (bool upper : {false, true}) {
    // The 1000 bytes make blocks of 256, 256, 256 and 232, so the stream is 1000 + 4 * 32 = 1128
    // bytes long. The check strips the digests in place, and digits of either case must pass.
    std::vector<uint8_t> stream = TestSupport::InterleaveMD5Blocks(data, 256, upper);
    ASSERT_TRUE(VerifyMD5Blocks(&stream, 256)) << upper;
    EXPECT_EQ(data, stream);
  }
  const std::vector<uint8_t> good = TestSupport::InterleaveMD5Blocks(data, 256);
  struct Damage {
    size_t at;
    uint8_t value;
  };
  // A full block with its digest takes 288 bytes, so 3 * 288 is where the short last block starts.
  // As 'g' counts as 0, the first row needs a digest whose sixth digit is not 0; another pattern
  // seed or block size could change that.
  const Damage damages[] = {
      {256 + 5, 'g'},        // not a digit: counts as 0
      {256 + 31, 0x80},      // a high byte in the digest text
      {3 * 288 + 2, 0},      // a data byte of the short last block
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> stream = good;
    // If the byte already has the damaging value, the next value is used, so every row really
    // changes the stream.
    stream[d.at] = stream[d.at] == d.value ? uint8_t(d.value + 1) : d.value;
    EXPECT_FALSE(VerifyMD5Blocks(&stream, 256)) << d.at;
  }
  std::vector<uint8_t> cut(good.begin(), good.end() - 5);
  EXPECT_FALSE(VerifyMD5Blocks(&cut, 256)) << "a cut digest";
  std::vector<uint8_t> empty;
  EXPECT_FALSE(VerifyMD5Blocks(&empty, 256));
  // A fresh copy, because the check edits the vector it is given; the only thing wrong in this
  // call is the block size.
  std::vector<uint8_t> any = good;
  EXPECT_FALSE(VerifyMD5Blocks(&any, 0));
}

TEST(TransportTest, FileURLsAreReadLocallyWhateverTheCaseOfTheirScheme) {
  bool created = false;
  std::string folder = TestSupport::MakeScratchFolder("TransportTest", &created);
  ASSERT_TRUE(created);
  std::vector<uint8_t> data = TestSupport::Pattern(160, 9);
  ASSERT_TRUE(TestSupport::WriteBytes(folder + "/local.bin", data));
  TransferRequest request;
  request.url = "FILE://" + folder + "/local.bin";
  std::vector<uint8_t> out(100);
  // The file holds 160 bytes. From offset 50 the 100 bytes end at 150 and fit; from offset 100
  // they would end at 200, which must fail instead of giving a short read.
  ASSERT_TRUE(DownloadByScheme(request, out.data(), 160, 50, 100));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 50));
  EXPECT_FALSE(DownloadByScheme(request, out.data(), 160, 100, 100)) << "only 60 bytes after the offset";
  request.url = "file://" + folder + "/missing.bin";
  EXPECT_FALSE(DownloadByScheme(request, out.data(), 160, 0, 10));
  request.url = "ftp://host/local.bin";
  EXPECT_FALSE(DownloadByScheme(request, out.data(), 160, 0, 10));
  // Back to a file that exists, so that being offline is the only reason left for the next call to
  // fail.
  request.url = "file://" + folder + "/local.bin";
  SetOffline(true);
  EXPECT_FALSE(DownloadByScheme(request, out.data(), 160, 0, 10)) << "offline refuses every transfer";
  // The switch outlives this test, so it has to be turned back or later transfers would be refused
  // as well.
  SetOffline(false);
}

// ---- HTTP over a scripted server --------------------------------------------

enum class Behaviour { kHonour, kIgnoreRange, kOverrun, kFailAll };

struct Server {
  std::map<std::string, std::vector<uint8_t>> files;  // by URL
  Behaviour behaviour = Behaviour::kHonour;
  std::vector<std::string> requested;
};
Server* g_server = nullptr;

// Runs the whole transfer inside the send and reports failures through OnComplete, never through
// its return value. An unknown URL gets the same 404 as kFailAll.
bool ServePiece(const char* url, URL::DownloadCallback* callback) {
  g_server->requested.push_back(url);
  auto found = g_server->files.find(url);
  callback->OnResponseStarted();
  if (found == g_server->files.end() || g_server->behaviour == Behaviour::kFailAll) {
    callback->OnStatusCode(404);
    callback->OnComplete(URL::kDownloadNotFound);
    return true;
  }
  const std::vector<uint8_t>& body = found->second;
  int64_t start, end;
  callback->GetRange(&start, &end);
  int64_t from = 0, to = int64_t(body.size()) - 1;
  // A negative start means that no range was asked for. The end is inclusive and is clamped to the
  // last byte of the body, and the status tells the receiver which answer it got: 206 for the
  // range, 200 for the body from byte 0.
  if (start >= 0 && g_server->behaviour != Behaviour::kIgnoreRange) {
    from = start;
    to = std::min<int64_t>(end, to);
    if (g_server->behaviour == Behaviour::kOverrun) to = std::min<int64_t>(to + 10, int64_t(body.size()) - 1);
    callback->OnStatusCode(206);
  } else {
    callback->OnStatusCode(200);
  }
  // Chunks of 700 do not line up with blocks of 1056, so the receiver has to join blocks and
  // digests across calls: 2112 bytes come as 700, 700, 700 and 12.
  for (int64_t at = from; at <= to; at += 700) {
    if (callback->IsCancelled()) {
      callback->OnComplete(URL::kDownloadCancelled);
      return true;
    }
    int32_t n = int32_t(std::min<int64_t>(700, to - at + 1));
    if (!callback->OnData(body.data() + at, n)) {
      callback->OnComplete(URL::kDownloadRefused);
      return true;
    }
  }
  callback->OnComplete(URL::kDownloadOk);
  return true;
}

class TransportHttpTest : public ::testing::Test {
 protected:
  // The 10000 bytes become three pieces holding 4096, 4096 and 1808 data bytes, that is 4, 4 and 2
  // blocks.
  void SetUp() override {
    g_server = &server;
    previous = URL::SetHttpSender(&ServePiece);
    data = TestSupport::Pattern(10000, 77);
    transport.md5BlockSize = 1024;
    transport.splitSize = 4096;
    std::vector<std::vector<uint8_t>> pieces = TestSupport::MakeStreamedPieces(data, 1024, 4096);
    for (size_t i = 0; i < pieces.size(); ++i)
      server.files[TestSupport::PieceName("http://mirror/game/data.kvx", i)] = pieces[i];
    server.files["http://mirror/game/plain.bin"] = data;
    // The request points at the fixture's own transport item, so a test can change the block or
    // split size later and the next fetch uses it.
    request.transport = &transport;
    request.url = "http://mirror/game/data.kvx";
    request.relativePath = "game/data.kvx";
    request.retryLimit = 3;
  }
  void TearDown() override {
    (void)URL::SetHttpSender(previous);
    g_server = nullptr;
  }
  bool Fetch(int64_t start, uint32_t length, std::vector<uint8_t>* out) {
    // The filler lets a test see whether a failed fetch wrote to the buffer.
    out->assign(length, 0xEE);
    return DownloadByScheme(request, out->data(), int64_t(data.size()), start, length);
  }
  // Reads only the first record of the chain, and gives an empty text when there is no record or
  // no message.
  std::string LastErrorText() {
    ErrorRecord* chain = GetErrorChain();
    return chain && chain->message ? chain->message : "";
  }

  Server server;
  URL::HttpSender previous = nullptr;
  std::vector<uint8_t> data;
  Manifests::TransportItem transport{"md5"};
  TransferRequest request;
};

TEST_F(TransportHttpTest, RangesComeVerifiedFromTheirPiecesWithOrWithoutServers) {
  URL::ServerList* list = new URL::ServerList;
  list->AddRef();
  list->Add("http://mirror/");
  // Besides the easy ranges: 4095 with length 2 takes one byte from each side of a piece boundary,
  // and 8191 with length 1809 takes the last byte of piece 1 and all of piece 2.
  const int64_t ranges[][2] = {{1000, 100}, {0, 10000}, {4000, 200}, {9990, 10}, {4095, 2}, {8191, 1809}};
  for (URL::ServerList* servers : {static_cast<URL::ServerList*>(nullptr), list}) {
    request.serverList = servers;
    // Cleared for each round, so that the count compared with the server's attempts below covers
    // the list's round alone: 1 + 3 + 2 + 1 + 2 + 2 = 11 piece requests.
    server.requested.clear();
    for (const auto& r : ranges) {
      SCOPED_TRACE(r[0]);
      std::vector<uint8_t> out;
      ASSERT_TRUE(Fetch(r[0], uint32_t(r[1]), &out)) << LastErrorText();
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + r[0]));
    }
  }
  EXPECT_EQ(double(server.requested.size()), list->servers[0].attempts) << "the list's round went through its server";
  EXPECT_EQ("http://mirror/game/data.kvx.0", server.requested[0]);
  list->Release();
}

TEST_F(TransportHttpTest, HostileAnswersFailWithTheirMessageAndServeNoUnverifiedByte) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    int corruptPiece;  // -1: none
    int32_t md5, split, retries;
    const char* message;
    // The default range lies in blocks 0 and 1, whose remote range starts at byte 0, where a 200
    // with the whole body would be usable. The case that ignores the range therefore starts at
    // 2100, in block 2, at remote byte 2112.
    int64_t start = 1000;
  };
  const Case cases[] = {
      {"a corrupted digest", Behaviour::kHonour, 0, 1024, 4096, 3, "MD5 check failed"},
      // (a range that starts within piece 0: its whole body from byte 0 is not it)
      {"a server that ignores the range", Behaviour::kIgnoreRange, -1, 1024, 4096, 3, "DownloadURL failed", 2100},
      {"a missing piece", Behaviour::kFailAll, -1, 1024, 4096, 3, "DownloadURL failed - File not found"},
      {"no attempt at all", Behaviour::kHonour, -1, 1024, 4096, 0, "Unknown error"},
      {"a split size of 0", Behaviour::kHonour, -1, 1024, 0, 3, "Bad transport"},
      {"a block size of 0", Behaviour::kHonour, -1, 0, 4096, 3, "Bad transport"},
      {"a split size that is no whole number of blocks", Behaviour::kHonour, -1, 1000, 4096, 3, "Bad transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the piece files for each case, which undoes the digest an earlier case corrupted.
    SetUp();
    server.behaviour = c.behaviour;
    if (c.corruptPiece >= 0) {
      auto& piece = server.files[TestSupport::PieceName("http://mirror/game/data.kvx", size_t(c.corruptPiece))];
      // Changes the fourth digit of block 0's digest. The default range starts at 1000, inside
      // block 0, so that digest is among the bytes fetched.
      piece[1024 + 3] = piece[1024 + 3] == '0' ? '1' : '0';
    }
    transport.md5BlockSize = c.md5;
    transport.splitSize = c.split;
    request.retryLimit = c.retries;
    server.requested.clear();
    std::vector<uint8_t> out;
    EXPECT_FALSE(Fetch(c.start, 100, &out));
    EXPECT_EQ(std::vector<uint8_t>(100, 0xEE), out) << "nothing reached the buffer";
    std::string text = LastErrorText();
    // A position of 0 requires the text to begin with the message, not merely to contain it.
    EXPECT_EQ(0u, text.find(c.message)) << text;
    EXPECT_NE(std::string::npos, text.find("http://mirror/game/data.kvx")) << text;
    EXPECT_TRUE(ErrorChainHasFacility(GetErrorChain(), kFacilityHttp));
    // The order of the tests matters: the remainder is taken only once the block size is known to
    // be positive. Sizes that fail here, such as 4096 over 1000 with 96 left over, must be refused
    // before any request goes out.
    if (c.md5 > 0 && c.split > 0 && c.split % c.md5 == 0)
      EXPECT_EQ(size_t(c.retries), server.requested.size()) << "every attempt made, no more";
    else
      EXPECT_TRUE(server.requested.empty());
  }
}

// With no transport item the body carries no digests and is taken as plain data. The range 100 to
// 3099 is answered up to 3109, and the ten extra bytes must be dropped.
TEST_F(TransportHttpTest, WithoutATransportARangeIsCutFromAnOverrunningAnswer) {
  request.transport = nullptr;
  request.url = "http://mirror/game/plain.bin";
  request.relativePath = "game/plain.bin";
  server.behaviour = Behaviour::kOverrun;
  std::vector<uint8_t> out;
  ASSERT_TRUE(Fetch(100, 3000, &out)) << LastErrorText();
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 100));
  server.behaviour = Behaviour::kIgnoreRange;
  EXPECT_FALSE(Fetch(100, 3000, &out)) << "a 200 with the whole file is not the range from 100";
  ASSERT_TRUE(Fetch(0, 3000, &out)) << "a 200 is the range from byte 0, cut at its end";
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

TEST_F(TransportHttpTest, ARelativePathWithAnEmptyServerListFailsWithoutARequest) {
  URL::ServerList* empty = new URL::ServerList;
  empty->AddRef();
  request.serverList = empty;
  request.url = "game/data.kvx";  // no server picked
  std::vector<uint8_t> out(10, 0);
  // Calls DownloadURL directly because the URL has no scheme to choose a transfer by. The sender
  // is never reached, so there is no download status to name, and the message says that instead.
  EXPECT_FALSE(DownloadURL(request, out.data(), int64_t(data.size()), 0, 10));
  EXPECT_TRUE(server.requested.empty());
  EXPECT_EQ(0u, LastErrorText().find("DownloadURL failed with no error")) << LastErrorText();
  empty->Release();
}

}  // namespace
