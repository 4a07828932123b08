// A stand-in for the DirectX setup library of the install media
// ("dsetup.dll"), for the DirectX dialog's tests only. Its answers come from
// the environment, and every call is written to a log:
//   TESSARIL_DSETUP_VERSION  "MAJOR.REVISION", the installed DirectX (default 0.0)
//   TESSARIL_DSETUP_EULA     what the licence answers (default 6, IDYES)
//   TESSARIL_DSETUP_RESULT   what the setup answers: 0 done, 1 done and a
//                            restart needed, anything else a failure (default 0)
//   TESSARIL_DSETUP_LOG      file that gets "version", "eula OWNER" and
//                            "setup FOLDER FLAGS" lines (OWNER: "window" or
//                            "none"; FLAGS in hexadecimal)
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool Variable(const char* name, char* value, DWORD size) {
  const DWORD length = GetEnvironmentVariableA(name, value, size);
  return length > 0 && length < size;
}

int Answer(const char* name, int fallback) {
  char value[32];
  return Variable(name, value, sizeof value) ? std::atoi(value) : fallback;
}

void Log(const char* line) {
  char path[MAX_PATH];
  if (!Variable("TESSARIL_DSETUP_LOG", path, sizeof path)) return;
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, DWORD(lstrlenA(line)), &written, nullptr);
  WriteFile(file, "\n", 1, &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" INT WINAPI DirectXSetupGetVersion(DWORD* version, DWORD* revision) {
  Log("version");
  char value[32];
  unsigned long major = 0, minor = 0;
  if (Variable("TESSARIL_DSETUP_VERSION", value, sizeof value)) (void)std::sscanf(value, "%lu.%lu", &major, &minor);
  if (version) *version = DWORD(major);
  if (revision) *revision = DWORD(minor);
  return 1;
}

extern "C" INT WINAPI DirectXSetupShowEULA(HWND owner) {
  Log(IsWindow(owner) ? "eula window" : "eula none");
  return Answer("TESSARIL_DSETUP_EULA", IDYES);
}

extern "C" INT WINAPI DirectXSetupW(HWND, LPWSTR folder, DWORD flags) {
  char path[MAX_PATH] = "";
  if (folder) WideCharToMultiByte(CP_UTF8, 0, folder, -1, path, sizeof path, nullptr, nullptr);
  char line[MAX_PATH + 32];
  std::snprintf(line, sizeof line, "setup %s %lx", path, static_cast<unsigned long>(flags));
  Log(line);
  return Answer("TESSARIL_DSETUP_RESULT", 0);
}
