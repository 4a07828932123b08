// Win32 bodies of the ANSI code-page conversions: through UTF-16 with the
// system's code page (CP_ACP). A character the code page lacks becomes '?'
// rather than a look-alike ("best fit"): a path must never turn into the
// name of another file.
#include <windows.h>

#include "Engine/ControllerServices.h"
#include "Engine/StringHelpers.h"

ByteString AnsiToUtf8(const ByteString& text) {
  if (text.empty()) return ByteString();
  if (text.size() > 0x7FFFFFFF) return ByteString();
  const int bytes = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, nullptr, 0);
  if (units <= 0) return ByteString();
  WideString wide(static_cast<size_t>(units), 0);
  if (MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, reinterpret_cast<LPWSTR>(&wide[0]), units) != units)
    return ByteString();
  return Utf8FromWide(wide);
}

ByteString Utf8ToAnsi(const ByteString& text) {
  const WideString wide = WideFromUtf8(text);
  if (wide.empty() || wide.size() > 0x7FFFFFFF) return ByteString();
  const LPCWCH units = reinterpret_cast<LPCWCH>(wide.data());
  const int count = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, count, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return ByteString();
  ByteString out(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, count, &out[0], bytes, nullptr, nullptr) != bytes)
    return ByteString();
  return out;
}
