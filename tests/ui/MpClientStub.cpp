// A stand-in for the Windows Defender client library, for the Defender
// step's test only: its answers come from the environment and every enable
// call is written to a log.
//   TESSARIL_MPCLIENT_STATUS  "0" or "1" (the protection's state), "fail"
//   TESSARIL_MPCLIENT_ENABLE  "fail" makes WDEnable fail
//   TESSARIL_MPCLIENT_LOG     file that gets "enable N" per call
#include <windows.h>

namespace {

bool Variable(const char* name, char* value, DWORD size) {
  const DWORD length = GetEnvironmentVariableA(name, value, size);
  return length > 0 && length < size;
}

}  // namespace

extern "C" HRESULT WINAPI WDStatus(DWORD* status) {
  char value[16];
  if (!status || !Variable("TESSARIL_MPCLIENT_STATUS", value, sizeof value) || lstrcmpA(value, "fail") == 0)
    return E_FAIL;
  *status = value[0] == '1' ? 1 : 0;
  return S_OK;
}

extern "C" HRESULT WINAPI WDEnable(DWORD enable) {
  char log[MAX_PATH];
  if (Variable("TESSARIL_MPCLIENT_LOG", log, sizeof log)) {
    HANDLE file = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      char line[32];
      const int length = wsprintfA(line, "enable %lu\n", enable);
      DWORD written = 0;
      WriteFile(file, line, DWORD(length), &written, nullptr);
      CloseHandle(file);
    }
  }
  char value[16];
  return Variable("TESSARIL_MPCLIENT_ENABLE", value, sizeof value) && lstrcmpA(value, "fail") == 0 ? E_FAIL : S_OK;
}
