// macOS body of the debug output: standard error is all there is.
namespace Tessaril {
namespace Debug {
void PlatformOutput(const char*) {}
}  // namespace Debug
}  // namespace Tessaril
