// System information: processors, memory and the machine's identity.
#pragma once

#include <cstdint>

namespace Tessaril {
namespace System {

/// Number of logical processors the process may run on; at least 1.
int32_t GetLogicalProcessorCount();

}  // namespace System
}  // namespace Tessaril
