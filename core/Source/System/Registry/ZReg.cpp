// The registry helpers' key paths: the maker's two Windows roots and the full
// path of a key below one of them. Plain text, the same on every platform.
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ZReg.h"

namespace {

const char kMakerRoot[] = "Software\\Tessaril Entertainment\\";
const char kServiceRoot[] = "Software\\Veltornet\\";

}  // namespace

bool ZRegGetRootPath(uint32_t flags, char* buffer) {
  (void)Tessaril::String::Copy(buffer, (flags & kZRegServiceRoot) ? kServiceRoot : kMakerRoot,
                               kZRegKeyPathSize);
  return true;
}

size_t ZRegMakeKeyPath(uint32_t flags, const char* key, char* buffer) {
  (void)ZRegGetRootPath(flags, buffer);
  // The key follows the root unchanged: the root ends in its separator.
  return Tessaril::String::Append(buffer, key, kZRegKeyPathSize);
}

#if !TESSARIL_OS_WIN32
// The preference files have no steps for a test to act between.
ZRegStepHook ZRegSetStepHookForTests(ZRegStepHook hook) {
  static ZRegStepHook kept = nullptr;
  const ZRegStepHook previous = kept;
  kept = hook;
  return previous;
}
#endif
