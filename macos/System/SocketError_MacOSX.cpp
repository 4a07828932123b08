// macOS body of the socket error translation: the socket calls leave their
// error in errno. Only POSIX code lives here.
#include <errno.h>

#include "Tessaril/SocketError.h"

namespace Tessaril {
namespace Socket {

int32_t TranslateError(int32_t errorNumber, int32_t operation) {
  if (operation == kOperationConnect && errorNumber == EINPROGRESS) return kErrorInProgress;
  if ((operation == kOperationSend || operation == kOperationReceive) &&
      (errorNumber == EAGAIN || errorNumber == EWOULDBLOCK))
    return kErrorWouldBlock;
  return errorNumber;
}

int32_t GetError(int32_t operation) { return TranslateError(errno, operation); }

}  // namespace Socket
}  // namespace Tessaril
