// The announce of the usage report and the tracker identity values.
#include "Tracker/Tracker.h"

#include <atomic>
#include <cstdlib>

#include "Tessaril/SystemInfo.h"
#include "Tracker/ReportV2.h"

namespace Tracker {
namespace {

// Not owned. The caller must keep the sender alive while it is installed and until any running
// Announce has returned.
std::atomic<RequestSender*> g_sender{nullptr};
std::atomic<bool> g_optedOut{false};

std::string HexText(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += PercentHex(bytes[i]);
  return text;
}

}  // namespace

TrackerHttpDataDownloadCallBack::TrackerHttpDataDownloadCallBack() { System_Lock::CreateEventHandle(&completion_); }

TrackerHttpDataDownloadCallBack::~TrackerHttpDataDownloadCallBack() { Tessaril::Lock::EventClose(&completion_); }

void TrackerHttpDataDownloadCallBack::WaitForCompletion() { (void)Tessaril::Lock::EventWaitForever(&completion_); }

bool TrackerHttpDataDownloadCallBack::OnData(const void* bytes, size_t length) {
  response_.append(static_cast<const char*>(bytes), length);
  return true;
}

void TrackerHttpDataDownloadCallBack::OnComplete(int) { Tessaril::Lock::EventSignal(&completion_); }

void SetRequestSender(RequestSender* sender) { g_sender.store(sender); }

void SetOptedOut(bool optedOut) { g_optedOut.store(optedOut); }

bool IsOptedOut() { return g_optedOut.load(); }

void Announce(const std::string& stats) {
  if (ReportV2::GetEndpoint().empty() || !g_sender.load()) return;
  TrackerHttpDataDownloadCallBack started;
  // A callback of its own, so that the first request's completion signal and response cannot be
  // mistaken for the second's.
  TrackerHttpDataDownloadCallBack stopped;
  // The callbacks live on this stack and are handed to the sender by pointer, so the function must
  // not return before OnComplete. A request that did not start gets no OnComplete, and waiting for
  // it would never end.
  if (StartAnnounceRequest(stats, true, &started)) started.WaitForCompletion();
  if (StartAnnounceRequest(stats, false, &stopped)) stopped.WaitForCompletion();
}

bool StartAnnounceRequest(const std::string& stats, bool started, TrackerHttpDataDownloadCallBack* callback) {
  // Both values are set before the send, because the sender may read them as soon as it has the
  // callback.
  callback->SetBlocking(false);
  callback->SetTimeoutMs(1000);
  RequestSender* sender = g_sender.load();
  return sender && sender->SendHttpRequest(BuildAnnounceUrl(stats, started), callback);
}

std::string BuildAnnounceUrl(const std::string& stats, bool started) {
  std::string url = ReportV2::GetEndpoint();
  // sizeof counts the terminating zero; without the -1 it would be sent as %00.
  url += "?info_hash=" + UrlEscape(kProductId, sizeof kProductId - 1);
  url += "&peer_id=" + UrlEscape(GetPeerId());
  url += "&key=" + UrlEscape(GetKey());
  url += "&port=3724";
  url += "&uploaded=0";
  // The statistics text brings its own leading '&' and is already escaped; escaping it again would
  // turn each '%' into %25.
  if (started)
    url += "&downloaded=0&left=1&event=started" + stats;
  else
    url += "&downloaded=1&left=0&event=stopped";
  return url;
}

std::string GetKey() {
  // The initialiser runs once even when threads race for the first call. The remainder by 9 is 0
  // to 8, so the digit 9 never occurs.
  static const std::string key = [] {
    std::string text;
    for (int i = 0; i < 8; ++i) text += static_cast<char>('0' + std::rand() % 9);
    return text;
  }();
  return key;
}

// The choice is tested on each call, so changing it during the run switches between the two ids,
// and each keeps its value once made.
std::string GetPeerId() {
  // The fingerprint is read only for a user who has not opted out; the
  // random id stands in for it otherwise. Each is made once.
  if (IsOptedOut()) {
    static const std::string random = [] {
      uint8_t bytes[10];
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(std::rand());
      return HexText(bytes, sizeof bytes);
    }();
    return random;
  }
  static const std::string machine = [] {
    uint8_t fingerprint[16];
    (void)GetMachineFingerprint(fingerprint);
    return HexText(fingerprint, 10);
  }();
  return machine;
}

std::string UrlEscape(const void* bytes, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = in[i];
    // Explicit ranges keep the result independent of the C locale, which isalnum would not. "a b%"
    // becomes "a%20b%25".
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '.' || c == '/' || c == '_';
    if (plain)
      text += static_cast<char>(c);
    else
      text += "%" + PercentHex(c);
  }
  return text;
}

char HexByte(uint8_t nibble) { return "0123456789ABCDEF"[nibble & 0xF]; }

// Returns the digits without a '%', which UrlEscape adds itself and HexText must not have. For
// 0x2F the calls get 0x2 and 0x2F; HexByte masks the second to 0xF, giving "2F".
std::string PercentHex(uint8_t byte) { return std::string{HexByte(byte >> 4), HexByte(byte)}; }

}  // namespace Tracker
