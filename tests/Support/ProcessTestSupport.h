// Helpers of the process tests: where the child program lies and flag files
// in the current folder (which the test and its children share). Waits go
// through WaitUntil.h.
#pragma once

#include <cstdio>
#include <string>

#include "GTest.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Process.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/Time.h"

namespace ProcessTestSupport {

/// Sends the program's launches down the everyday road: the test may run as
/// root or as an administrator, which would send them through the privileged
/// road. Registered once per program with AddGlobalTestEnvironment.
class EverydayRoad : public ::testing::Environment {
 public:
  void SetUp() override { System_Process::GetSystemCalls()->isUserAnAdmin = NotAnAdmin; }
  void TearDown() override { System_Process::ResetSystemCalls(); }

 private:
  static bool NotAnAdmin() { return false; }
};

/// The child program. Under Wine the winelib module itself, by its DOS path:
/// the .exe beside it is a shell launcher that Windows cannot start.
inline std::string ChildPath() {
  std::string path = TESSARIL_PROCESS_TEST_CHILD;
  if (TESSARIL_OS_WIN32) {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path + ".so";
  }
  return path;
}

/// The folder that holds the child, without a trailing separator.
inline std::string ChildFolder() {
  const std::string path = ChildPath();
  return path.substr(0, path.find_last_of("/\\"));
}

/// A file named after the test in the current folder: the child waits for
/// it, or writes it. Removed when the holder goes, unless it was raised for
/// a child, which removes it once it has seen it (a child that missed it
/// would keep the test's output open for its whole wait).
class FlagFile {
 public:
  explicit FlagFile(const char* tag) {
    name_ = std::string("ProcessTest-") + tag + "-" +
            std::to_string(Tessaril::Time::GetTickNanoseconds()) + ".flag";
    std::remove(name_.c_str());
  }
  ~FlagFile() {
    if (!raised_) std::remove(name_.c_str());
  }
  FlagFile(const FlagFile&) = delete;
  FlagFile& operator=(const FlagFile&) = delete;

  const char* Name() const { return name_.c_str(); }
  void Raise() {
    if (FILE* file = std::fopen(name_.c_str(), "wb")) std::fclose(file);
    raised_ = true;
  }
  bool Exists() const {
    FILE* file = std::fopen(name_.c_str(), "rb");
    if (file) std::fclose(file);
    return file != nullptr;
  }
  /// The file's lines.
  std::string Read() const {
    std::string text;
    if (FILE* file = std::fopen(name_.c_str(), "rb")) {
      char chunk[256];
      size_t got;
      while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, got);
      std::fclose(file);
    }
    return text;
  }

 private:
  std::string name_;
  bool raised_ = false;  // the child removes it
};

}  // namespace ProcessTestSupport
