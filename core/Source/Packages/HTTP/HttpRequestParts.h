// What both bodies of the HTTP client share: the request headers a callback
// asks for, the check of a ranged answer and the small parsers of response
// headers. Private to the HTTP layer.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Tessaril/URL/DownloadCallback.h"

namespace System_Http {

using Header = std::pair<Tessaril::Sys::String, Tessaril::Sys::String>;
using HeaderList = std::vector<Header, Tessaril::Memory::AllocSTL<Header>>;

/// What the request carries besides its URL, as the callback answers.
struct RequestParts {
  HeaderList headers;         // in the order they are sent
  int64_t rangeStart = -1;    // -1: no range asked
  int64_t rangeEnd = -1;
  const char* postData = nullptr;
  size_t postLength = 0;
};

/// Asks the callback for the request's body and headers: Content-Type (and
/// Content-Length when `withContentLength`) for post data, If-Modified-Since,
/// Range, Authorization, then the extra headers in map order. Header names and
/// values holding CR or LF are left out (they would split the header block).
/// False when the range's start lies after its end: nothing may be sent.
[[nodiscard]] bool CollectRequestParts(Tessaril::URL::DownloadCallback* callback, bool withContentLength,
                                       RequestParts* parts);

/// The header block: one "Name: value\r\n" line per header, no empty line.
Tessaril::Sys::String FormatHeaderBlock(const HeaderList& headers);

/// A decimal signed 64-bit number with optional leading blanks; false for
/// no digits, a sign, trailing garbage or overflow.
[[nodiscard]] bool ParseLength(const char* text, int64_t* value);

/// True when the answer to a ranged request carries the asked bytes: HTTP 206
/// with a Content-Range "bytes S-E/T" whose S is the asked start and whose E
/// does not pass the asked end. A request without a range always matches.
bool RangeAnswerMatches(int64_t start, int64_t end, int32_t httpCode, const char* contentRange);

/// The number after the '/' of a Content-Range, else `fallback`.
int64_t ContentRangeTotal(const char* contentRange, int64_t fallback);

}  // namespace System_Http

namespace Tessaril {
namespace URL {
/// The DownloadStatus of a WinINet error (both WinINet engines): 0 gives 0,
/// 12002 timed out, 12007 host not found, 12029 cannot connect, any other
/// failed.
DownloadStatus StatusFromInternetError(uint32_t error);
}  // namespace URL
}  // namespace Tessaril
