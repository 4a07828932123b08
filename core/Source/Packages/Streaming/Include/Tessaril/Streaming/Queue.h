// The core of the streaming storage: the global switches, the queue that
// fetches missing ranges on the worker thread "StreamingProcessThread", the
// fetch requests with their completion callbacks, the residency questions
// the archive library asks and the download-rate tracker.
//
// Streaming starts inactive: every residency question then answers "local"
// and every fetch is refused at once.
#pragma once

#include <cstdint>

namespace Tessaril {
namespace Streaming {

[[nodiscard]] bool IsStreamingActive();
[[nodiscard]] bool IsOffline();
/// The switches. The shipped installer never calls them; the tests and the
/// benchmark switch streaming on over their own manifest and queue.
void SetStreamingActive(bool active);
void SetOffline(bool offline);

}  // namespace Streaming
}  // namespace Tessaril
