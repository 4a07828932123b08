// The announce of the usage report: an HTTP GET shaped like a BitTorrent
// tracker announce, first with "&event=started" and the statistics, then with
// "&event=stopped". The peer id comes from the machine fingerprint unless the
// user has opted out, in which case it is random for the process.
//
// Requests leave through a RequestSender that the program installs (the HTTP
// client plugs in there); with none installed nothing is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Tessaril/Lock.h"

namespace Tracker {

/// Receives one announce's response. The sender calls OnData for the body and
/// OnComplete exactly once when the request ends, whatever the outcome.
class TrackerHttpDataDownloadCallBack {
 public:
  TrackerHttpDataDownloadCallBack();
  virtual ~TrackerHttpDataDownloadCallBack();
  TrackerHttpDataDownloadCallBack(const TrackerHttpDataDownloadCallBack&) = delete;
  TrackerHttpDataDownloadCallBack& operator=(const TrackerHttpDataDownloadCallBack&) = delete;

  /// Connect and receive time-out in milliseconds (10000 after construction).
  [[nodiscard]] virtual uint32_t GetTimeoutMs() const { return timeoutMs_; }
  [[nodiscard]] virtual bool IsBlocking() const { return blocking_; }
  /// Waits for OnComplete without a time limit.
  virtual void WaitForCompletion();
  /// Appends the bytes to the response; true (go on).
  virtual bool OnData(const void* bytes, size_t length);
  /// Ignores the result and signals completion.
  virtual void OnComplete(int result);
  virtual void SetTimeoutMs(uint32_t milliseconds) { timeoutMs_ = milliseconds; }

  void SetBlocking(bool blocking) { blocking_ = blocking; }
  [[nodiscard]] const std::string& Response() const { return response_; }

 private:
  std::string response_;
  uint32_t timeoutMs_ = 10000;
  Tessaril::Lock::Event completion_;
  bool blocking_ = true;
};

/// Where announce requests go.
class RequestSender {
 public:
  virtual ~RequestSender() = default;
  /// Starts a GET of the URL. True when the request is under way (OnComplete
  /// follows); false when it could not be started (no OnComplete follows).
  virtual bool SendHttpRequest(const std::string& url, TrackerHttpDataDownloadCallBack* callback) = 0;
};

/// Installs the sender (null: none, the start state). The caller keeps it.
void SetRequestSender(RequestSender* sender);

/// The user's choice: opted out, no machine fingerprint goes into a request.
void SetOptedOut(bool optedOut);
[[nodiscard]] bool IsOptedOut();

/// The started and the stopped announce to the report's endpoint, each
/// waited for. Nothing without an endpoint or a sender; a request that cannot
/// start is not waited for, and the stopped announce is still tried.
void Announce(const std::string& stats);
/// Prepares the callback (not blocking, 1000 ms) and starts one request;
/// true when it is under way.
bool StartAnnounceRequest(const std::string& stats, bool started, TrackerHttpDataDownloadCallBack* callback);
/// The endpoint, the identity parameters and, for a started announce, the
/// statistics text (already escaped by its builder).
[[nodiscard]] std::string BuildAnnounceUrl(const std::string& stats, bool started);

/// Eight digits '0' to '8', made once per process.
[[nodiscard]] std::string GetKey();
/// Twenty upper-case hexadecimal digits: the first ten fingerprint bytes, or
/// ten random bytes (made once per process) when the user opted out.
[[nodiscard]] std::string GetPeerId();
/// The product identifier of the announce.
constexpr const char kProductId[] = "RUVAZUVUDEZUVOZAVEDO";

/// Digits, ASCII letters, '-', '.', '/' and '_' stay; every other byte is
/// '%' and two upper-case hexadecimal digits.
[[nodiscard]] std::string UrlEscape(const void* bytes, size_t length);
[[nodiscard]] inline std::string UrlEscape(const std::string& text) { return UrlEscape(text.data(), text.size()); }
/// The byte's two upper-case hexadecimal digits.
[[nodiscard]] std::string PercentHex(uint8_t byte);
[[nodiscard]] char HexByte(uint8_t nibble);

}  // namespace Tracker

// The machine identity (Win32 body here; the macOS body is the base library's,
// declared in Tessaril/SystemInfo.h).
/// Fills the 16-byte machine fingerprint; always true.
bool GetMachineFingerprint(uint8_t fingerprint[16]);
void BuildMachineFingerprint(uint8_t fingerprint[16]);
void GetPrimaryMACAddress(uint8_t address[6]);
