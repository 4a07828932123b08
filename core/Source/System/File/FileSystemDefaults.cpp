// Stand-ins for the calls that only a system layer can answer, so that a
// build without one (the win32 build before its layer lands) still links.
// They are weak: the system layer's own definitions (File_Win32*.cpp,
// macos/System/File_MacOSX.cpp) replace them at link time.
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace File {

[[gnu::weak]] const FileStackOps* GetSystemLayerOps() { return nullptr; }

[[gnu::weak]] bool GetExecutablePath(char* buffer, uint32_t size) {
  if (buffer && size) buffer[0] = 0;
  SetLastErrorCode(kErrorUnsupported);
  return false;
}

[[gnu::weak]] bool PreallocateFast(FileHandle*, PreallocateRequest*) {
  SetLastErrorCode(kErrorUnsupported);
  return false;
}

[[gnu::weak]] bool PreallocateFastByPath(const char*, uint32_t, PreallocateRequest*) {
  SetLastErrorCode(kErrorUnsupported);
  return false;
}

}  // namespace File
}  // namespace Tessaril
