// The streaming transport (see Tessaril/Streaming/Transport.h).
#include "Tessaril/Streaming/Transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Log.h"
#include "Tessaril/Streaming/Manifest.h"
#include "Tessaril/Streaming/Queue.h"
#include "Tessaril/String.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace Streaming {
namespace Transport {
namespace {

// Each block's digest follows its data as text, so a block of 1000 bytes takes 1032 in the remote
// file.
constexpr int32_t kDigestText = 32;  // hexadecimal digits of one block's MD5

thread_local std::vector<uint8_t>* t_receiveBuffer = nullptr;

// Runs when the owning thread ends, or at the process's shutdown for a
// thread whose end was not seen: it touches only the buffer it was given,
// never the thread-local pointer (which may belong to another thread then).
void FreeReceiveBuffer(void* buffer) { delete static_cast<std::vector<uint8_t>*>(buffer); }

// The calling thread's receive buffer: made on its first transfer, kept (and
// only grown) until the thread ends.
std::vector<uint8_t>* ThreadReceiveBuffer() {
  // The exit callback owns the vector from here on. Transfers on this thread only borrow it, one
  // at a time, since each new callback object clears it.
  if (!t_receiveBuffer) {
    t_receiveBuffer = new std::vector<uint8_t>;
    Thread::AddExitCallback(t_receiveBuffer, &FreeReceiveBuffer);
  }
  return t_receiveBuffer;
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

enum FailureKind { kNoFailure = 0, kSendFailed = 1, kShort = 2, kStatus = 3, kDigest = 4, kCopiedShort = 5,
                   kBadTransport = 6 };

// Only kStatus looks at the download status; the other kinds have one fixed text each.
const char* FailureMessage(int kind, URL::DownloadStatus status) {
  switch (kind) {
    case kSendFailed: return "DownloadURL failed with no error";
    case kShort: return "Downloaded smaller than expected";
    case kStatus:
      if (status == URL::kDownloadTimedOut) return "DownloadURL failed - Timed out";
      if (status == URL::kDownloadNotFound) return "DownloadURL failed - File not found";
      return "DownloadURL failed";
    case kDigest: return "MD5 check failed";
    case kCopiedShort: return "Copied smaller than expected";
    case kBadTransport: return "Bad transport: the MD5 block size or the split size cannot describe pieces";
    default: return "Unknown error";
  }
}

void ReportFailure(int kind, const TransportHttpCallback& callback, const TransferRequest& request) {
  const char* message = FailureMessage(kind, callback.Status());
  Log::Printf(5, "Logs/Streaming.log", "    ERROR: %d (%d) - %s - %s\n", callback.Status(), callback.HttpCode(),
              message, request.url.c_str());
  char text[kFormatToBufferSize];
  FormatToBuffer(text, "%s - %s (%d)", message, request.url.c_str(), callback.HttpCode());
  ReportError(callback.Status(), text, kFacilityHttp);
}

// A split must hold whole blocks so that every piece file starts on a block boundary, as 4000 does
// with blocks of 1000. The block size is tested first, which keeps the remainder from dividing by
// zero.
bool IsValidTransport(const Manifests::TransportItem* transport) {
  return transport->md5BlockSize > 0 && transport->splitSize >= 1 &&
         transport->splitSize % transport->md5BlockSize == 0;
}

}  // namespace

TransportSettings& GetSettings() {
  static TransportSettings settings;  // thread-safe first use; destroyed at exit
  return settings;
}

// The buffer is borrowed and must outlive this object. Its old contents go but its memory stays,
// and the reserve is a starting size, not a limit: OnData still grows the vector when needed.
TransportHttpCallback::TransportHttpCallback(size_t capacity, std::vector<uint8_t>* buffer)
    : buffer_(buffer), timeoutMs_(GetSettings().timeoutMs) {
  buffer_->reserve(capacity);
  buffer_->clear();
  Lock::EventCreate(&done_);
}

TransportHttpCallback::~TransportHttpCallback() { Lock::EventClose(&done_); }

void TransportHttpCallback::OnStatusCode(int32_t code) { httpCode_ = code; }

void TransportHttpCallback::GetRange(int64_t* start, int64_t* end) {
  *start = rangeStart_;
  *end = rangeEnd_;
}

void TransportHttpCallback::WaitForCompletion() { (void)Lock::EventWaitForever(&done_); }

// An empty name or value is handed out as null. The pointers refer to this object's strings, so a
// later SetCookie can invalidate them.
void TransportHttpCallback::GetCookie(const char** name, const char** data) {
  *name = cookieName_.empty() ? nullptr : cookieName_.c_str();
  *data = cookieData_.empty() ? nullptr : cookieData_.c_str();
}

// Keeps no more than the range asks for. The range is inclusive, so 100 to 199 is 100 bytes; with
// 90 held and 25 arriving, 10 are stored, 15 dropped and full_ is set. A negative start means no
// limit.
bool TransportHttpCallback::OnData(const void* bytes, int32_t count) {
  int64_t length = rangeStart_ < 0 ? INT64_MAX : rangeEnd_ - rangeStart_ + 1;
  if (bytesReceived_ >= length) full_.store(true, std::memory_order_release);
  if (count > 0) {
    int64_t room = length - bytesReceived_;
    int64_t taken = std::min<int64_t>(count, room > 0 ? room : 0);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    buffer_->insert(buffer_->end(), p, p + taken);
    bytesReceived_ += taken;
    if (taken < count || bytesReceived_ >= length) full_.store(true, std::memory_order_release);
    // Counts what arrived, dropped bytes included, so it can exceed what the buffers took in.
    GetSettings().bytesReceived += count;
  }
  return true;
}

// A 200 answer carries the file from its beginning, so it will do only for a range starting at 0,
// where OnData cuts the excess. Any other range needs 206. A cancelled transfer may pass here
// because DownloadURL still compares the byte count. The results are stored before the signal, as
// the waiting thread reads them right after it.
void TransportHttpCallback::OnComplete(URL::DownloadStatus status) {
  status_ = status;
  bool answeredRange = rangeStart_ < 0 || httpCode_ == 206 || (httpCode_ == 200 && rangeStart_ == 0);
  success_ = (status == URL::kDownloadOk || status == URL::kDownloadCancelled) && answeredRange;
  Lock::EventSignal(&done_);
}

void TransportHttpCallback::SetRange(int64_t start, int64_t end) {
  rangeStart_ = start;
  rangeEnd_ = end;
}

void TransportHttpCallback::SetCookie(const std::string& name, const std::string& data) {
  cookieName_ = name;
  cookieData_ = data;
}

// Readies the object for another attempt at the same request: the range and the cookie survive,
// and so does the buffer's memory.
void TransportHttpCallback::Reset() {
  buffer_->clear();
  bytesReceived_ = 0;
  full_.store(false, std::memory_order_release);
  success_ = false;
  httpCode_ = 0;
}

// Turns a range of file data (start s, length n, file size t) into the remote range of whole
// blocks with their digests. With s 1500, n 1000, t 10000 and blocks of 1000, blocks 1 and 2 are
// needed: headOffset is 500, start 1032, and end 2999 + 3 * 32 = 3095.
RemoteRange AlignRangeToBlocks(int64_t s, int64_t n, int64_t t, int32_t blockSize) {
  RemoteRange range;
  int64_t b = blockSize;
  int64_t last = s + n - 1;
  range.headOffset = s % b;
  int64_t firstBlock = s / b;
  int64_t end = (last / b + 1) * b - 1;
  // The file's last block may be short. With t 2600 in the example above, end becomes 2599 and the
  // remote end 2695.
  if (end > t - 1) end = t - 1;
  int64_t blocks = last / b + 1;  // blocks 0 through the one holding the last byte
  range.start = firstBlock * (b + kDigestText);
  range.end = end + kDigestText * blocks;
  return range;
}

// Cuts the remote range at piece-file boundaries. With blocks of 1000 and a split of 2000 a piece
// file has 2064 bytes, so 1032 to 3095 becomes bytes 1032 to 2063 of ".0" and 0 to 1031 of ".1".
// For n 1000 and headOffset 500, each piece gives the caller 500 bytes.
std::vector<Piece> SplitIntoPieces(const RemoteRange& range, int64_t n, int32_t blockSize, int32_t splitSize,
                                   const std::string& name) {
  std::vector<Piece> pieces;
  int64_t b = blockSize;
  int64_t piece = int64_t(splitSize) + kDigestText * (splitSize / b);  // remote bytes per piece file
  int64_t first = range.start / piece;
  int64_t last = range.end / piece;
  int64_t remaining = n;
  for (int64_t k = first; k <= last; ++k) {
    Piece p;
    p.number = int32_t(k);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%d", p.number);
    p.name = name + suffix;
    p.partStart = k == first ? range.start % piece : 0;
    p.partEnd = k == last ? range.end % piece : piece - 1;
    int64_t len = p.partEnd - p.partStart + 1;
    // Rounds up so that a short final block still counts its digest: 632 remote bytes are one
    // block holding 600 of data.
    int64_t blocks = (len + b + kDigestText - 1) / (b + kDigestText);
    int64_t data = len - kDigestText * blocks;
    p.count = k == first ? std::min(data - range.headOffset, remaining) : std::min(data, remaining);
    remaining -= p.count;
    pieces.push_back(p);
  }
  return pieces;
}

// Checks each block against the digest behind it and closes the gaps in place, leaving pure data.
// With blocks of 1000, 1632 bytes shrink to 1568. On failure the buffer may be partly compacted
// and must be received anew.
bool VerifyMD5Blocks(std::vector<uint8_t>* buffer, int32_t blockSize) {
  if (buffer->empty() || blockSize <= 0) return false;
  uint8_t* base = buffer->data();
  size_t size = buffer->size();
  size_t read = 0, written = 0;
  while (read < size) {
    size_t left = size - read;
    if (left <= size_t(kDigestText)) return false;  // a digest without data, or a cut digest
    size_t data = left < size_t(blockSize) + kDigestText ? left - kDigestText : size_t(blockSize);
    uint8_t digest[16];
    Hash::ComputeMD5(digest, base + read, data);
    const uint8_t* hex = base + read + data;
    for (int i = 0; i < 16; ++i) {
      if (uint8_t(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1])) != digest[i]) return false;
    }
    // Source and destination can overlap, since the destination lags by only 32 bytes per block
    // already passed; memcpy would not do.
    std::memmove(base + written, base + read, data);
    written += data;
    read += data + kDigestText;
  }
  buffer->resize(written);
  return true;
}

bool CopyLocalRange(const TransferRequest& request, void* destination, int64_t, int64_t start, uint32_t length) {
  File::FileHandle* file = nullptr;
  if (request.url.size() < 7 ||
      !File::Open(request.url.c_str() + 7, File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &file))
    return false;
  uint32_t count = length;
  // The count goes in as the bytes wanted and comes back as the bytes read, so a short read fails.
  bool ok = File::ReadAt(file, destination, start, &count) && count == length;
  (void)File::Close(file);
  return ok;
}

// Fetches the pieces in order and appends each one's data to the destination. On failure the
// destination may already hold the data of earlier pieces.
bool DownloadURL(const TransferRequest& request, void* destination, int64_t size, int64_t start, uint32_t length) {
  const Manifests::TransportItem* transport = request.transport;
  std::vector<uint8_t>* buffer = ThreadReceiveBuffer();
  size_t capacity = length;
  if (transport && transport->md5BlockSize > 0)
    capacity += size_t(kDigestText) * (length / uint32_t(transport->md5BlockSize) + 2);
  TransportHttpCallback callback(capacity, buffer);
  uint64_t began = Time::GetTickNanoseconds();

  // With servers in the list the relative name goes to the list, which puts
  // each server before it; without, the request's own URL is the address.
  bool viaServers = request.serverList && !request.serverList->IsEmpty();
  const std::string& name = viaServers ? request.relativePath : request.url;
  std::vector<Piece> pieces;
  int64_t headOffset = 0;
  int failure = kNoFailure;
  if (!transport) {
    Piece whole;
    whole.name = name;
    whole.partStart = start;
    whole.partEnd = start + int64_t(length) - 1;
    whole.count = length;
    pieces.push_back(whole);
  } else if (!IsValidTransport(transport)) {
    // No pieces are made, so the loop below is skipped and this kind is what gets reported.
    failure = kBadTransport;
  } else {
    RemoteRange range = AlignRangeToBlocks(start, length, size, transport->md5BlockSize);
    headOffset = range.headOffset;
    pieces = SplitIntoPieces(range, length, transport->md5BlockSize, transport->splitSize, name);
  }

  TransportSettings& settings = GetSettings();
  int64_t copied = 0;
  bool lastSucceeded = false;
  uint8_t* out = static_cast<uint8_t*>(destination);
  for (size_t i = 0; i < pieces.size() && length > 0; ++i) {
    const Piece& piece = pieces[i];
    callback.SetRange(piece.partStart, piece.partEnd);
    callback.Reset();
    if (!settings.cookieName.empty() && !settings.cookieData.empty())
      callback.SetCookie(settings.cookieName, settings.cookieData);
    lastSucceeded = false;
    failure = kNoFailure;
    // The limit counts all attempts at a piece, the first included, and each piece starts afresh.
    // The last attempt's failure is the one reported.
    for (int32_t attempt = 0; attempt < request.retryLimit && !lastSucceeded; ++attempt) {
      if (attempt > 0) callback.Reset();
      if (!URL::SendHttpRequestToServerList(request.serverList, piece.name.c_str(), &callback)) {
        failure = kSendFailed;
        (void)Thread::Sleep(10);
        continue;
      }
      if (!settings.blocking) callback.WaitForCompletion();
      if (!callback.Succeeded()) {
        failure = kStatus;
        (void)Thread::Sleep(10);
        continue;
      }
      // Must precede the digest check, which shrinks the buffer, and catches a cancelled transfer
      // that stopped early.
      if (callback.BytesReceived() != piece.partEnd - piece.partStart + 1) {
        failure = kShort;
        continue;
      }
      if (transport && !VerifyMD5Blocks(buffer, transport->md5BlockSize)) {
        failure = kDigest;
        continue;
      }
      // Only the first piece can begin before the wanted data, because its range was widened back
      // to a block boundary.
      int64_t from = transport && i == 0 ? headOffset : 0;
      int64_t take = std::min<int64_t>({int64_t(length) - copied, piece.count, int64_t(buffer->size()) - from});
      if (take > 0) {
        std::memcpy(out + copied, buffer->data() + from, size_t(take));
        copied += take;
      }
      lastSucceeded = true;
    }
    // A piece that ran out of attempts ends the transfer: what follows could
    // not complete the range.
    if (!lastSucceeded) break;
  }
  if (length == 0) lastSucceeded = true;

  // Measures data delivered to the caller, without digests, over the whole time including retries
  // and pauses; a failed transfer counts too if it copied something. One million bytes in half a
  // second enter as 2000000 per second.
  if (copied > 0) {
    uint64_t elapsed = Time::GetTickNanoseconds() - began;
    Lock::ScopedMutex hold(settings.speedLock.Get());
    settings.speedAverage.Add(double(int64_t(double(copied) * 1e9 / double(elapsed ? elapsed : 1))));
  }
  if (lastSucceeded && copied == int64_t(length)) return true;
  if (lastSucceeded) failure = kCopiedShort;
  ReportFailure(failure, callback, request);
  return false;
}

bool DownloadByScheme(const TransferRequest& request, void* destination, int64_t size, int64_t start,
                      uint32_t length) {
  // Comes before the scheme test, so being offline refuses file URLs as well.
  if (IsOffline()) return false;
  const char* url = request.url.c_str();
  if (String::CompareNoCaseN(url, "file://", 7) == 0) return CopyLocalRange(request, destination, size, start, length);
  if (String::CompareNoCaseN(url, "http://", 7) == 0 || String::CompareNoCaseN(url, "https://", 8) == 0)
    return DownloadURL(request, destination, size, start, length);
  return false;
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Tessaril
