// Win32 body of the debug output: the debugger sees every diagnostic line.
#include <windows.h>

namespace Tessaril {
namespace Debug {
void PlatformOutput(const char* text) { OutputDebugStringA(text); }
}  // namespace Debug
}  // namespace Tessaril
