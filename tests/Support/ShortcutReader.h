// Reads a shortcut back as the platform keeps it: a shell link through the
// shell's own link object on Windows (Wine here), the alias stand-in (a
// symbolic link) elsewhere. Header-only, for the shell's and the shortcut
// operations' tests.
#pragma once

#include "Engine/StringHelpers.h"

#ifdef _WIN32
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#else
#include <unistd.h>
#endif

namespace TestSupport {

/// What a shortcut records; only the target on POSIX.
struct SavedLink {
  ByteString path;           // the target
  ByteString workingFolder;  // Windows
  ByteString description;    // Windows
};

/// False when there is no shortcut at the file (or it cannot be read).
inline bool ReadShortcut(const ByteString& file, SavedLink& out) {
#ifdef _WIN32
  const auto utf8 = [](const WCHAR* text) {
    return Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(text));
  };
  CoInitialize(nullptr);
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    CoUninitialize();
    return false;
  }
  IPersistFile* persist = nullptr;
  bool read = false;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
    WCHAR buffer[MAX_PATH];
    const WideString wide = WideFromUtf8(file);
    if (SUCCEEDED(persist->Load(reinterpret_cast<const WCHAR*>(wide.c_str()), STGM_READ))) {
      read = SUCCEEDED(link->GetPath(buffer, MAX_PATH, nullptr, SLGP_RAWPATH));
      out.path = utf8(buffer);
      read = read && SUCCEEDED(link->GetWorkingDirectory(buffer, MAX_PATH));
      out.workingFolder = utf8(buffer);
      read = read && SUCCEEDED(link->GetDescription(buffer, MAX_PATH));
      out.description = utf8(buffer);
    }
    persist->Release();
  }
  link->Release();
  CoUninitialize();
  return read;
#else
  char target[4096];
  const ssize_t length = readlink(ReplaceChar(file, '\\', '/').c_str(), target, sizeof(target) - 1);
  if (length < 0) return false;
  out.path.assign(target, size_t(length));
  return true;
#endif
}

}  // namespace TestSupport
