// A helper program of a test that runs beside it until it ends or the test
// kills it. Apart from ProcessTestSupport.h because it needs <windows.h>
// first under Windows.
#pragma once

#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>  // before the headers that keep their names from its macros
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "Tessaril/Process.h"

namespace ProcessTestSupport {

/// A helper program running beside the test until it ends or the test kills
/// it (SIGKILL natively, TerminateProcess under Windows): a death without
/// any clean-up of its own. The destructor kills what still runs.
class HelperProcess {
 public:
  HelperProcess() = default;
  ~HelperProcess() { (void)Kill(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  /// Starts the helper (its built path) with the arguments; false when it
  /// could not be started.
  bool Start(const std::string& built, const std::vector<std::string>& arguments) {
    const std::string program = HelperProgramPath(built);
#if TESSARIL_OS_WIN32
    Tessaril::Process::LaunchOptions options;
    for (const std::string& argument : arguments) options.arguments.emplace_back(argument.c_str());
    if (!Tessaril::Process::Launch(program.c_str(), &options, &status_)) return false;
    process_ = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status_.processId);
    return process_ != nullptr;
#else
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    return pid_ > 0;
#endif
  }

  /// Kills the helper at once and waits until it is gone; true when it was
  /// killed (false when it was not running or had already ended).
  bool Kill() {
#if TESSARIL_OS_WIN32
    if (!process_) return false;
    // Refused for a process that has already ended.
    const bool killed = TerminateProcess(process_, 137) != 0;
    (void)WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
    process_ = nullptr;
    status_.Release();
    return killed;
#else
    if (pid_ <= 0) return false;
    (void)kill(pid_, SIGKILL);
    int status = 0;
    const bool waited = waitpid(pid_, &status, 0) == pid_;
    pid_ = 0;
    return waited && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
#endif
  }

 private:
#if TESSARIL_OS_WIN32
  Tessaril::Process::LaunchStatus status_;
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = 0;
#endif
};

}  // namespace ProcessTestSupport
