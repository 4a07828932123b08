// The streaming transport: fetches one byte range of one streamed file into
// a caller's buffer, from the local file system ("file://") or over HTTP.
//
// Over HTTP a file with a transport is stored remotely as numbered piece
// files ("<path>.<n>") of its data interleaved with MD5 digests: each block
// of B data bytes is followed by the 32 hexadecimal digits of its MD5, so
// data byte x lies at remote offset x + 32 * (x / B), and every piece holds
// P data bytes (P a whole number of blocks) with their digests. Every block
// is verified before any of its bytes reach the caller; a failed transfer is
// retried up to the server's retry limit and logged to "Logs/Streaming.log".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Tessaril/Lock.h"
#include "Tessaril/Streaming/ServerList.h"
#include "Tessaril/URL/DownloadCallback.h"

namespace Tessaril {
namespace Streaming {
namespace Manifests {
class TransportItem;
}

namespace Transport {

struct TransferRequest {
  const Manifests::TransportItem* transport = nullptr;  // the file's, or null
  std::string url;           // the picked server's location, the file's path and name
  std::string relativePath;  // the file's path and name
  int32_t retryLimit = 10;   // the most attempts per piece
  URL::ServerList* serverList = nullptr;  // the manifest's list (not owned here)
};

/// The process-wide settings, made on first use.
struct TransportSettings {
  uint32_t timeoutMs = 10000;
  bool blocking = false;
  std::string cookieName;
  std::string cookieData;
  URL::RunningAverage speedAverage{20};  // whole-transfer speeds, bytes per second; under speedLock
  Lock::OwnedMutex speedLock;             // transfers on several threads add speeds
  std::atomic<int64_t> bytesReceived{0};  // by every transport callback
};
TransportSettings& GetSettings();

/// Collects one range of a response into the thread's receive buffer.
class TransportHttpCallback : public URL::DownloadCallback {
 public:
  TransportHttpCallback(size_t capacity, std::vector<uint8_t>* buffer);
  ~TransportHttpCallback() override;
  TransportHttpCallback(const TransportHttpCallback&) = delete;
  TransportHttpCallback& operator=(const TransportHttpCallback&) = delete;

  void OnStatusCode(int32_t code) override;
  uint32_t GetTimeoutMs() override { return timeoutMs_; }
  void GetRange(int64_t* start, int64_t* end) override;
  bool IsCancelled() override { return full_.load(std::memory_order_acquire); }
  bool IsBlocking() override { return GetSettings().blocking; }
  void WaitForCompletion() override;
  void GetCookie(const char** name, const char** data) override;
  bool OnData(const void* bytes, int32_t count) override;
  /// Success for a complete response (0) or one this callback stopped once
  /// its range was full (9), and only when the server answered the range
  /// asked: 206, or 200 for a range from byte 0.
  void OnComplete(URL::DownloadStatus status) override;
  void SetRange(int64_t start, int64_t end);
  void SetCookie(const std::string& name, const std::string& data);
  void SetTimeoutMs(uint32_t timeoutMs) { timeoutMs_ = timeoutMs; }

  /// Empties the buffer, clears the count and the flags.
  void Reset();
  [[nodiscard]] bool Succeeded() const { return success_; }
  [[nodiscard]] URL::DownloadStatus Status() const { return status_; }
  [[nodiscard]] int32_t HttpCode() const { return httpCode_; }
  [[nodiscard]] int64_t BytesReceived() const { return bytesReceived_; }

 private:
  std::vector<uint8_t>* buffer_;  // the thread's, not owned
  std::string cookieName_;
  std::string cookieData_;
  int64_t bytesReceived_ = 0;
  int64_t rangeStart_ = -1;
  int64_t rangeEnd_ = -1;
  uint32_t timeoutMs_;
  Lock::Event done_;
  std::atomic<bool> full_{false};
  URL::DownloadStatus status_ = 0;
  bool success_ = false;
  int32_t httpCode_ = 0;
};

/// The remote form of a data range: [start, end] in remote bytes (digests
/// included) and the offset of the range's first byte within its block.
struct RemoteRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t headOffset = 0;
};
/// One piece file's part of a remote range and the data bytes it gives.
struct Piece {
  std::string name;   // "<path>.<n>"
  int32_t number = 0;
  int64_t partStart = 0;
  int64_t partEnd = 0;  // inclusive
  int64_t count = 0;    // data bytes wanted from it
};

/// Widens [s, s + n) to whole blocks of B (cut at the file's size t) and
/// moves it to remote coordinates. B must be above 0.
[[nodiscard]] RemoteRange AlignRangeToBlocks(int64_t s, int64_t n, int64_t t, int32_t blockSize);
/// The pieces of a remote range for piece files of `splitSize` data bytes.
[[nodiscard]] std::vector<Piece> SplitIntoPieces(const RemoteRange& range, int64_t n, int32_t blockSize,
                                                 int32_t splitSize, const std::string& name);
/// Checks every block's digest and moves the data together at the front;
/// the buffer then holds only data. False at the first mismatch or when empty.
[[nodiscard]] bool VerifyMD5Blocks(std::vector<uint8_t>* buffer, int32_t blockSize);

/// The "file://" handler: N bytes at S of the local file.
[[nodiscard]] bool CopyLocalRange(const TransferRequest& request, void* destination, int64_t size, int64_t start,
                                  uint32_t length);
/// The "http://" (and "https://") handler.
[[nodiscard]] bool DownloadURL(const TransferRequest& request, void* destination, int64_t size, int64_t start,
                               uint32_t length);
/// By the request URL's scheme; false when offline or for any other scheme.
[[nodiscard]] bool DownloadByScheme(const TransferRequest& request, void* destination, int64_t size, int64_t start,
                                    uint32_t length);

}  // namespace Transport
}  // namespace Streaming
}  // namespace Tessaril
