// The test hooks (see TestHooks.h). Compiled only into builds with
// TESSARIL_TEST_HOOKS; the files they write are the tests' own, at the paths
// the tests name.
#include "Controller/TestHooks.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/Thread.h"
#include "Tessaril/Time.h"

#if TESSARIL_OS_WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace TestHooks {

namespace {

// The settings live in a function-local static, built on first use, so no other static's
// construction order matters. Load writes them through this reference and Get hands them out
// read-only.
Settings& Stored() {
  static Settings settings;
  return settings;
}

// An unset variable and an empty one both give an empty string, which the hooks below take as
// "switched off".
ByteString Variable(const char* name) {
#if TESSARIL_OS_WIN32
  const WideString wideName = WideFromUtf8CStr(name);
  WCHAR value[1024];
  const DWORD length =
      GetEnvironmentVariableW(reinterpret_cast<const WCHAR*>(wideName.c_str()), value, ARRAYSIZE(value));
  // A value that fits returns its length without the terminator; one that doesn't returns the size
  // it needs, which is at least the buffer's. So up to 1023 units are accepted and a longer value
  // counts as unset, not cut short.
  if (length == 0 || length >= ARRAYSIZE(value)) return ByteString();
  return Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(value));
#else
  const char* value = std::getenv(name);
  return value ? ByteString(value) : ByteString();
#endif
}

/// Writes the bytes to the file, made or emptied first unless appended to.
bool WriteBytes(const ByteString& path, const void* data, size_t size, bool append) {
#if TESSARIL_OS_WIN32
  const WideString widePath = WideFromUtf8(path);
  // Append access without general write access puts each write at the file's end, and OPEN_ALWAYS
  // keeps what is there. The share flags let a test read the file while it is open here.
  HANDLE file = CreateFileW(reinterpret_cast<const WCHAR*>(widePath.c_str()), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = size == 0 || (WriteFile(file, data, DWORD(size), &written, nullptr) && written == size);
  // The close stands first so that the handle is released even after a failed write.
  return CloseHandle(file) && ok;
#else
  FILE* file = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (!file) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  // Buffered bytes may reach the disk only in fclose, so its failure counts as a failed write.
  return std::fclose(file) == 0 && ok;
#endif
}

// An existing target is replaced on both platforms.
bool Rename(const ByteString& from, const ByteString& to) {
#if TESSARIL_OS_WIN32
  const WideString wideFrom = WideFromUtf8(from);
  const WideString wideTo = WideFromUtf8(to);
  return MoveFileExW(reinterpret_cast<const WCHAR*>(wideFrom.c_str()), reinterpret_cast<const WCHAR*>(wideTo.c_str()),
                     MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool Exists(const ByteString& path) { return Tessaril::File::GetPathKind(path.c_str()) != 0; }

Tessaril::Lock::OwnedMutex& LogLock() {
  static Tessaril::Lock::OwnedMutex lock;
  return lock;
}

}  // namespace

// Reads the environment once; later changes to a variable have no effect until the next call. No
// lock guards the settings, so this belongs before other threads use the hooks.
void Load() {
  Settings& settings = Stored();
  settings.pageLog = Variable("TESSARIL_PAGE_LOG");
  settings.soundLog = Variable("TESSARIL_SOUND_LOG");
  settings.soundChannels = Variable("TESSARIL_SOUND_CHANNELS");
  settings.backBufferDump = Variable("TESSARIL_BACKBUFFER_DUMP");
  settings.objectCounts = Variable("TESSARIL_OBJECT_COUNTS");
  settings.progressPage = Variable("TESSARIL_PROGRESS_PAGE");
  settings.installGate = Variable("TESSARIL_INSTALL_GATE");
}

const Settings& Get() { return Stored(); }

// The file is opened and closed for each line, so a test can read the line as soon as the call
// returns. The lock keeps lines from different threads in one piece.
void LogLine(const ByteString& line) {
  const ByteString& path = Get().pageLog;
  if (path.empty()) return;
  const ByteString text = line + "\n";
  Tessaril::Lock::ScopedMutex hold(LogLock().Get());
  (void)WriteBytes(path, text.data(), text.size(), true);
}

// Only a change of page is logged: paints of A, A, B, A give the lines A, B, A.
void LogPaintedPage(const ByteString& page) {
  static ByteString last;
  if (Get().pageLog.empty() || page == last) return;
  last = page;
  LogLine(page);
}

// A handshake with the test: ".reached" tells it that the install has arrived, then the thread
// waits until the test creates ".open" or the time runs out.
void PassInstallGate(const char* format) {
  static std::atomic<bool> passed{false};
  const ByteString& gate = Get().installGate;
  // The exchange comes last, so calls with another format don't use up the one pass.
  if (gate.empty() || !format || std::strcmp(format, "{Installing%s}") != 0 || passed.exchange(true)) return;
  (void)WriteBytes(gate + ".reached", "", 0, false);
  const ByteString open = gate + ".open";
  const uint64_t start = Tessaril::Time::GetTickMilliseconds();
  while (!Exists(open)) {
    if (Tessaril::Time::GetTickMilliseconds() - start >= kGateMilliseconds) {
      std::fprintf(stderr, "The install gate was not opened within %u ms: the install goes on.\n",
                   unsigned(kGateMilliseconds));
      return;
    }
    (void)Tessaril::Thread::Sleep(20);
  }
}

// Writes a binary PPM picture from rows of four-byte pixels. A 2 by 1 picture gives an 11-byte
// header and 6 colour bytes, 17 in all.
void DumpBackBuffer(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height, const ByteString& page) {
  ByteString path = Get().backBufferDump;
  if (path.empty() || !pixels || width <= 0 || height <= 0) return;
  const size_t mark = path.find("%s");
  // Without "%s" in the path, each dump replaces the one before.
  if (mark != ByteString::npos) path.replace(mark, 2, page.c_str());
  char header[64];
  const int headerLength = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", int(width), int(height));
  std::vector<uint8_t> bytes(header, header + headerLength);
  bytes.reserve(bytes.size() + size_t(width) * size_t(height) * 3);
  for (int32_t y = 0; y < height; ++y) {
    // Rows are found by the stride, since they may be longer than width times 4.
    const uint8_t* pixel = pixels + size_t(y) * size_t(stride);
    for (int32_t x = 0; x < width; ++x, pixel += 4) {
      // PPM wants red, green, blue; the source holds them in reverse, and its fourth byte is
      // dropped.
      bytes.push_back(pixel[2]);
      bytes.push_back(pixel[1]);
      bytes.push_back(pixel[0]);
    }
  }
  // Written under another name and then renamed, so that a waiting test never finds a half-written
  // picture.
  const ByteString partial = path + ".part";
  if (!WriteBytes(partial, bytes.data(), bytes.size(), false) || !Rename(partial, path))
    (void)Tessaril::File::Delete(partial.c_str());
}

}  // namespace TestHooks
