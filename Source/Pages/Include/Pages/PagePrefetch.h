// The files of a page unpacked ahead of its load, on a thread of their own,
// while the UI thread does something else that is slow (makes its first
// window). The load then finds them in the temporary data root; a file the
// prefetch could not unpack cleanly is left as it was, for the load to
// unpack and report as it always does.
#pragma once

#include "Engine/StringHelpers.h"

namespace Pages {

/// Starts unpacking the page and the pictures and fonts its attributes name
/// (expanded with the page texts and metrics, in every conditional branch).
/// Nothing without a thread. One prefetch at a time.
void StartPagePrefetch(const ByteString& page);
/// Waits for the prefetch that StartPagePrefetch began, if any.
void FinishPagePrefetch();

}  // namespace Pages
