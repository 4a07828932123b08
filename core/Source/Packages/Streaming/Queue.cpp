// The streaming switches, queue, requests and residency (see
// Tessaril/Streaming/Queue.h).
#include "Tessaril/Streaming/Queue.h"

#include <atomic>

namespace Tessaril {
namespace Streaming {
namespace {

std::atomic<bool> g_streamingActive{false};
std::atomic<bool> g_offline{false};

}  // namespace

bool IsStreamingActive() { return g_streamingActive.load(std::memory_order_acquire); }
bool IsOffline() { return g_offline.load(std::memory_order_acquire); }
void SetStreamingActive(bool active) { g_streamingActive.store(active, std::memory_order_release); }
void SetOffline(bool offline) { g_offline.store(offline, std::memory_order_release); }

}  // namespace Streaming
}  // namespace Tessaril
