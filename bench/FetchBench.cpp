// Fetching 1 GiB from three loopback nginx servers: the streaming storage
// (the transport's piece files, every 16 KiB block checked against its MD5
// before it counts, written into a one-file partial file, two connections
// per server) against `aria2c -x3 -s3` on the same servers, in one run. Both sides fetch the whole file into a fresh local copy; the
// ratio printed at the end is aria2c's time over ours (above 1: we are
// faster).
//
// The data (1 GiB of noise, its digest-interleaved piece files and the plain
// file for aria2c, about 2 GiB, and one local copy of 1 GiB at a time) is
// written once into FetchBenchData/ under the working folder, or the folder
// TESSARIL_FETCH_BENCH_DIR names (a tmpfs such as /dev/shm spares the disc).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "StreamedLayout.h"
#include "TestBytes.h"
#include "Tessaril/File.h"
#include "Tessaril/Storage/PartialFile.h"
#include "Tessaril/Streaming/Manifest.h"
#include "Tessaril/Streaming/Transport.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/URL/HttpClient.h"

namespace {

using namespace Tessaril;

constexpr int64_t kSize = int64_t(1) << 30;
constexpr int32_t kBlock = 16384;            // the partial file's block and the MD5 block
constexpr int32_t kSplit = 8 << 20;          // data bytes per piece file
constexpr uint32_t kWindow = 8 << 20;        // one transfer: one whole piece file
constexpr int kServers = 3;
constexpr int kThreadsPerServer = 2;         // one fetch waits on its MD5 checks while the other reads

std::string DataFolder() {
  const char* given = std::getenv("TESSARIL_FETCH_BENCH_DIR");
  char working[File::kPathBufferSize] = ".";
  (void)File::GetWorkingDirectory(working, sizeof working);
  return given ? given : std::string(working) + "/FetchBenchData";
}

bool WriteAll(std::FILE* file, const std::vector<uint8_t>& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

int64_t FileLength(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return -1;
  std::fseek(file, 0, SEEK_END);
  long long n = ftello(file);
  std::fclose(file);
  return n;
}

// The plain file and its piece files, made once (one piece in memory at a time).
bool MakeData(const std::string& folder) {
  const int64_t pieces = (kSize + kSplit - 1) / kSplit;
  const int64_t pieceBytes = int64_t(kSplit) + 32 * (kSplit / kBlock);
  if (!File::CreateDirectory((folder + "/local").c_str(), true)) return false;
  if (FileLength(folder + "/plain.bin") == kSize &&
      FileLength(TestSupport::PieceName(folder + "/stream.bin", size_t(pieces - 1))) == pieceBytes)
    return true;
  std::FILE* plain = std::fopen((folder + "/plain.bin").c_str(), "wb");
  if (!plain) return false;
  bool ok = true;
  for (int64_t n = 0; ok && n < pieces; ++n) {
    std::vector<uint8_t> data = TestSupport::Noise(uint32_t(n + 1), size_t(kSplit));
    std::vector<uint8_t> stream = TestSupport::InterleaveMD5Blocks(data, kBlock);
    std::FILE* piece = std::fopen(TestSupport::PieceName(folder + "/stream.bin", size_t(n)).c_str(), "wb");
    ok = piece && WriteAll(plain, data) && WriteAll(piece, stream);
    if (piece) std::fclose(piece);
  }
  return std::fclose(plain) == 0 && ok;
}

struct Setup {
  std::string folder;
  TestSupport::LoopbackServer* servers[kServers] = {};
  std::string error;

  Setup() : folder(DataFolder()) {
    if (!MakeData(folder)) {
      error = "cannot write the data into " + folder;
      return;
    }
    for (auto& server : servers) {
      server = new TestSupport::LoopbackServer(TestSupport::LoopbackServer::kNginx, folder);
      if (!server->Start()) error = "nginx: " + server->Error();
    }
  }
  ~Setup() {
    for (auto* server : servers) delete server;
  }
};

Setup& GetSetup() {
  static Setup setup;
  return setup;
}

double g_oursSeconds = 0;
std::string g_failure;  // why the streamed fetch failed
Lock::OwnedMutex g_failureLock;
double g_ariaSeconds = 0;

// One whole fetch into a fresh partial file (the one-file layout, whose
// bitmap is written lazily), windows handed out to the threads in turn, the
// threads spread over the servers; true when every block arrived verified.
bool FetchThroughStreaming(const Setup& setup) {
  const std::string local = setup.folder + "/local/streamed.bin";
  (void)File::Delete(local.c_str());
  Storage::PartialFileBase* partial =
      Storage::OpenPartialFile(File::FileStack::BorrowDefault(), local.c_str(), kSize, 1, nullptr);
  if (!partial) {
    ErrorRecord* chain = GetErrorChain();
    g_failure = std::string("open: ") + (chain && chain->text ? chain->text : "");
    return false;
  }
  Streaming::Manifests::TransportItem transport("md5");
  transport.md5BlockSize = kBlock;
  transport.splitSize = kSplit;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const char* given = std::getenv("TESSARIL_FETCH_BENCH_THREADS");
  const int threadCount = given ? std::max(1, std::atoi(given)) : kServers * kThreadsPerServer;
  for (int t = 0; t < threadCount; ++t) {
    const int s = t % kServers;
    threads.emplace_back([&, s] {
      Streaming::Transport::TransferRequest request;
      request.transport = &transport;
      request.url = setup.servers[s]->Url("/stream.bin");
      request.relativePath = "stream.bin";
      request.retryLimit = 3;
      std::vector<uint8_t> buffer(kWindow);
      for (;;) {
        int64_t start = next.fetch_add(kWindow);
        if (start >= kSize || failed) break;
        uint32_t length = uint32_t(std::min<int64_t>(kWindow, kSize - start));
        bool fetched = Streaming::Transport::DownloadByScheme(request, buffer.data(), kSize, start, length);
        if (!fetched || !partial->WriteBlocks(buffer.data(), start, length)) {
          ErrorRecord* chain = GetErrorChain();
          Lock::ScopedMutex hold(g_failureLock.Get());
          g_failure = std::string(fetched ? "write: " : "fetch: ") + (chain && chain->message ? chain->message : "");
          std::fprintf(stderr, "FetchBench: %s\n", g_failure.c_str());
          failed = true;
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  bool complete = !failed && partial->FlushMetadata() && partial->IsRangeResident(0, kSize);
  partial->Close();
  delete partial;
  (void)File::Delete(local.c_str());  // the copies would fill the disc over the rounds
  return complete;
}

void BM_StreamingFetch(benchmark::State& state) {
  Setup& setup = GetSetup();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    if (!FetchThroughStreaming(setup)) {
      g_failure = "the streamed fetch failed: " + g_failure;
      state.SkipWithError(g_failure.c_str());
      return;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(seconds);
    g_oursSeconds = g_oursSeconds == 0 ? seconds : std::min(g_oursSeconds, seconds);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Aria2cFetch(benchmark::State& state) {
  Setup& setup = GetSetup();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  std::string command = "aria2c -q -x3 -s3 --allow-overwrite=true --auto-file-renaming=false "
                        "--file-allocation=none --check-certificate=false -d '" + setup.folder + "/local' -o aria.bin";
  for (auto* server : setup.servers) command += " '" + server->Url("/plain.bin") + "'";
  for (auto _ : state) {
    (void)File::Delete((setup.folder + "/local/aria.bin").c_str());
    auto began = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0 || FileLength(setup.folder + "/local/aria.bin") != kSize) {
      state.SkipWithError("aria2c failed");
      return;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    (void)File::Delete((setup.folder + "/local/aria.bin").c_str());
    state.SetIterationTime(seconds);
    g_ariaSeconds = g_ariaSeconds == 0 ? seconds : std::min(g_ariaSeconds, seconds);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_StreamingFetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Aria2cFetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_oursSeconds > 0 && g_ariaSeconds > 0) {
    std::printf("\n1 GiB from %d loopback servers (best of each side):\n", kServers);
    std::printf("  streaming storage  %7.3f s  %7.1f MB/s\n", g_oursSeconds, double(kSize) / g_oursSeconds / 1e6);
    std::printf("  aria2c -x3 -s3     %7.3f s  %7.1f MB/s\n", g_ariaSeconds, double(kSize) / g_ariaSeconds / 1e6);
    std::printf("  ratio aria2c / ours: %.2f (above 1: the streaming storage is faster)\n",
                g_ariaSeconds / g_oursSeconds);
  }
  return 0;
}
