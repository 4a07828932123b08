// POSIX body of the code-page conversion: the system's text is UTF-8, so the
// text is only cut, between characters.
#include "PlatformText.h"

ByteString ToSystemCodePage(const ByteString& text, size_t limit) {
  if (limit == 0) return ByteString();
  const ByteString whole(text.c_str());  // up to the first NUL
  if (whole.size() < limit) return whole;
  size_t end = limit - 1;
  while (end > 0 && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
  return whole.substr(0, end);
}
