// Win32 body of the socket error translation: Winsock keeps its error per
// thread (WSAGetLastError). Only Win32 code lives here.
#include <winsock2.h>
#include <windows.h>

#include "Tessaril/SocketError.h"

namespace Tessaril {
namespace Socket {

int32_t TranslateError(int32_t errorNumber, int32_t operation) {
  if (errorNumber != WSAEWOULDBLOCK) return errorNumber;
  if (operation == kOperationConnect) return kErrorInProgress;
  if (operation == kOperationSend || operation == kOperationReceive) return kErrorWouldBlock;
  return errorNumber;
}

int32_t GetError(int32_t operation) { return TranslateError(WSAGetLastError(), operation); }

}  // namespace Socket
}  // namespace Tessaril
