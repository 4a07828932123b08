// Win32 bodies of the system texts: the code-page conversion through
// WideCharToMultiByte with CP_ACP, the local time through GetLocalTime.
#include "PlatformText.h"

#include <windows.h>

#include "Engine/StringHelpers.h"
#include "Tessaril/Buffer.h"

ByteString ToSystemCodePage(const ByteString& text, size_t limit) {
  const WideString wide = WideFromUtf8(text);
  Tessaril::Util::Buffer<260, char> buffer;
  if (limit == 0 || !buffer.Resize(static_cast<uint32_t>(limit))) return ByteString();
  for (uint32_t i = 0; i < buffer.Count(); ++i) buffer[i] = 0;
  WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(wide.c_str()), -1, buffer.Data(),
                      static_cast<int>(limit), nullptr, nullptr);
  buffer[buffer.Count() - 1] = 0;  // a cut conversion is not terminated
  return ByteString(buffer.Data());
}

ByteString LocalTimeText() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return FormatTimeText(local.wDayOfWeek, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                        local.wYear);
}
