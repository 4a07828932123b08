// Request headers and response-header checks shared by the HTTP client's
// bodies.
#include "HttpRequestParts.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Tessaril/URL/HttpClient.h"

namespace System_Http {

namespace {

// Turns a callback's answers into request headers, and a server's answer into statuses and sizes.
// The sender collects the parts first, and a false result stops it before it connects; the header
// list is then joined into one block for the send. When the answer arrives, its HTTP code is
// mapped to a status, a ranged answer is checked against the asked bytes, and the length is
// parsed. Nothing here keeps state between requests.
bool IsSafeHeaderText(const char* text) { return text && !std::strpbrk(text, "\r\n"); }

// A header that fails the check is dropped silently and the request goes out without it. An empty
// value is accepted, an empty name is not.
void AddHeader(HeaderList* headers, const char* name, const char* value) {
  if (!IsSafeHeaderText(name) || !*name || !IsSafeHeaderText(value)) return;
  headers->emplace_back(Tessaril::Sys::String(name), Tessaril::Sys::String(value));
}

}  // namespace

bool CollectRequestParts(Tessaril::URL::DownloadCallback* callback, bool withContentLength,
                         RequestParts* parts) {
  // Only the pointer is kept, so the callback's data must stay valid until the send has finished
  // with it.
  parts->postData = callback->GetPostData();
  parts->postLength = parts->postData ? callback->GetPostDataLength() : 0;
  if (parts->postData) {
    const char* type = callback->GetContentType();
    AddHeader(&parts->headers, "Content-Type", type ? type : "text/html");
    if (withContentLength) {
      char length[32];
      std::snprintf(length, sizeof length, "%zu", parts->postLength);
      AddHeader(&parts->headers, "Content-Length", length);
    }
  }
  if (const char* since = callback->GetIfModifiedSince()) AddHeader(&parts->headers, "If-Modified-Since", since);
  callback->GetRange(&parts->rangeStart, &parts->rangeEnd);
  if (parts->rangeStart != -1 || parts->rangeEnd != -1) {
    // Both ends must be given: -1 to 99 is refused just like 10 to 5. The end is inclusive, so 0
    // to 99 asks for 100 bytes.
    if (parts->rangeStart > parts->rangeEnd || parts->rangeStart < 0) return false;
    char range[64];
    std::snprintf(range, sizeof range, "bytes=%lld-%lld", static_cast<long long>(parts->rangeStart),
                  static_cast<long long>(parts->rangeEnd));
    AddHeader(&parts->headers, "Range", range);
  } else {
    parts->rangeStart = -1;
  }
  const char* authorization = callback->GetAuthorization();
  if (authorization && *authorization) AddHeader(&parts->headers, "Authorization", authorization);
  if (const Tessaril::URL::HeaderMap* extra = callback->GetExtraHeaders()) {
    for (const auto& entry : *extra) AddHeader(&parts->headers, entry.first.c_str(), entry.second.c_str());
  }
  return true;
}

Tessaril::Sys::String FormatHeaderBlock(const HeaderList& headers) {
  Tessaril::Sys::String block;
  for (const Header& header : headers) {
    block += header.first;
    block += ": ";
    block += header.second;
    block += "\r\n";
  }
  return block;
}

// Writes *value only on success; "12 34" fails because a digit follows the blank.
bool ParseLength(const char* text, int64_t* value) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t') ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  uint64_t result = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    result = result * 10 + uint64_t(*text - '0');
    if (result > uint64_t(INT64_MAX)) return false;
  }
  while (*text == ' ' || *text == '\t') ++text;
  if (*text) return false;
  *value = int64_t(result);
  return true;
}

bool RangeAnswerMatches(int64_t start, int64_t end, int32_t httpCode, const char* contentRange) {
  if (start < 0) return true;
  // A 200 answer carries the whole body instead of the asked part, so it is refused here.
  if (httpCode != 206 || !contentRange) return false;
  while (*contentRange == ' ') ++contentRange;
  if (std::strncmp(contentRange, "bytes ", 6) != 0) return false;
  long long first = 0, last = 0;
  int used = 0;
  // %n does not add to sscanf's result, so 2 means that both numbers were read.
  if (std::sscanf(contentRange + 6, " %lld-%lld%n", &first, &last, &used) != 2) return false;
  // The answer may end early: for 100-199, "bytes 100-149/150" matches, while "bytes 0-199/500"
  // fails on its start.
  return first == start && last >= first && last <= end;
}

int64_t ContentRangeTotal(const char* contentRange, int64_t fallback) {
  const char* slash = contentRange ? std::strchr(contentRange, '/') : nullptr;
  if (!slash) return fallback;
  int64_t total = 0;
  for (const char* p = slash + 1; std::isdigit(static_cast<unsigned char>(*p)); ++p) total = total * 10 + (*p - '0');
  return total;
}

}  // namespace System_Http

namespace Tessaril {
namespace URL {

// strlen stops at the first zero byte, so this length suits text bodies only.
size_t DownloadCallback::GetPostDataLength() {
  const char* data = GetPostData();
  return data ? std::strlen(data) : 0;
}

DownloadStatus StatusFromHttpCode(int32_t code) {
  // Includes 206, so a ranged answer passes here and is judged by RangeAnswerMatches afterwards.
  if (code >= 200 && code <= 299) return kDownloadOk;
  switch (code) {
    case 304: return kDownloadNotModified;
    case 400: return kDownloadBadRequest;
    case 403: return kDownloadForbidden;
    case 404: return kDownloadNotFound;
    default: return kDownloadFailed;
  }
}

DownloadStatus StatusFromInternetError(uint32_t error) {
  switch (error) {
    // A caller that already knows its call failed must replace this result, as ReadErrorStatus
    // does.
    case 0: return kDownloadOk;
    case 12002: return kDownloadTimedOut;
    case 12007: return kDownloadHostNotFound;
    case 12029: return kDownloadCannotConnect;
    default: return kDownloadFailed;
  }
}

Sys::String EscapeUrl(const char* url) {
  static const char kHex[] = "0123456789ABCDEF";
  Sys::String out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url ? url : ""); *p; ++p) {
    const unsigned char c = *p;
    // '%' is not in the set, so existing escapes survive. A space becomes "%20", and each byte of
    // a UTF-8 character is escaped on its own.
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace URL
}  // namespace Tessaril
