// Helpers of the process tests: where the child program lies and flag files
// in the current folder (which the test and its children share). Waits go
// through WaitUntil.h.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Process.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/Time.h"
#if !TESSARIL_OS_WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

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

/// A test helper program as the platform starts it: under Wine the winelib
/// module itself, by its DOS path (the .exe beside it is a shell launcher
/// that Windows cannot start); natively the path as built.
inline std::string HelperProgramPath(std::string path) {
  if (TESSARIL_OS_WIN32) {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path + ".so";
  }
  return path;
}

/// Runs a helper program (its built path) with the arguments and waits for
/// its end: its exit code, -1 when it could not be run. Natively a fork and
/// exec, so that programs without the launcher's Foundation half can use it.
inline int RunHelperProgram(const std::string& built, const std::vector<std::string>& arguments) {
  const std::string program = HelperProgramPath(built);
#if TESSARIL_OS_WIN32
  Tessaril::Process::LaunchOptions options;
  for (const std::string& argument : arguments) options.arguments.emplace_back(argument.c_str());
  options.wait = true;
  Tessaril::Process::LaunchStatus status;
  if (!Tessaril::Process::Launch(program.c_str(), &options, &status)) return -1;
  return status.exitCode.load();
#else
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
#endif
}

#ifdef TESSARIL_PROCESS_TEST_CHILD
/// The child program of the process tests.
inline std::string ChildPath() { return HelperProgramPath(TESSARIL_PROCESS_TEST_CHILD); }

/// The folder that holds the child, without a trailing separator.
inline std::string ChildFolder() {
  const std::string path = ChildPath();
  return path.substr(0, path.find_last_of("/\\"));
}
#endif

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
