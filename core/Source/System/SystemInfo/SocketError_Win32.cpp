// Win32 body of the socket error translation. Winsock is bound at run time:
// the base library does not link it, and a process that never loaded it has
// made no socket call, so it has no socket error either.
#include <windows.h>

#include "Tessaril/SocketError.h"

namespace Tessaril {
namespace Socket {

namespace {
constexpr int32_t kWouldBlock = 10035;  // WSAEWOULDBLOCK
typedef int(WINAPI* WSAGetLastErrorFunction)();
}  // namespace

int32_t TranslateError(int32_t errorNumber, int32_t operation) {
  if (errorNumber != kWouldBlock) return errorNumber;
  if (operation == kOperationConnect) return kErrorInProgress;
  if (operation == kOperationSend || operation == kOperationReceive) return kErrorWouldBlock;
  return errorNumber;
}

int32_t GetError(int32_t operation) {
  const HMODULE winsock = GetModuleHandleW(L"ws2_32.dll");
  const auto lastError = winsock ? reinterpret_cast<WSAGetLastErrorFunction>(
                                       reinterpret_cast<void*>(GetProcAddress(winsock, "WSAGetLastError")))
                                 : nullptr;
  return lastError ? TranslateError(lastError(), operation) : 0;
}

}  // namespace Socket
}  // namespace Tessaril
