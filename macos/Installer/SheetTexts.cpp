// The sheets' text rules (see SheetTexts.h).
#include "SheetTexts.h"

ByteString InstallerStripAccelerator(const char* label) {
  ByteString text = label ? label : "";
  const size_t mark = text.find('&');
  if (mark == ByteString::npos) return text;
  if (mark > 0 && text[mark - 1] == '(' && mark + 2 < text.size() && text[mark + 2] == ')') {
    text.erase(mark - 1, 4);
  } else {
    text.erase(mark, 1);
  }
  return text;
}

ByteString InstallerCutAppendedFolder(const ByteString& path, const ByteString& append) {
  if (append.empty()) return path;
  ByteString trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const ByteString component = "/" + append;
  if (trimmed.size() > component.size() &&
      trimmed.compare(trimmed.size() - component.size(), component.size(), component) == 0)
    return trimmed.substr(0, trimmed.size() - component.size() + 1);
  return path;
}
