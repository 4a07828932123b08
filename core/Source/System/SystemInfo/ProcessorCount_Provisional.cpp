// Provisional logical processor count until the system-information module
// lands; it replaces this file.
#include <thread>

#include "Tessaril/SystemInfo.h"

namespace Tessaril {
namespace System {
int32_t GetLogicalProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count ? static_cast<int32_t>(count) : 1;
}
}  // namespace System
}  // namespace Tessaril
