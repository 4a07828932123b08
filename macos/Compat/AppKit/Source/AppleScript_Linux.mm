// Linux stand-in for running AppleScript: the recorder (see
// Compat/AppleScript.h).
#include "Compat/AppleScript.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Recorder {
  std::mutex lock;
  std::vector<std::string> scripts;
};

Recorder& TheRecorder() {
  static Recorder* recorder = new Recorder;  // used until the process ends
  return *recorder;
}

}  // namespace

bool CompatRunAppleScript(const char* source) {
  if (!source) return false;
  Recorder& recorder = TheRecorder();
  std::lock_guard<std::mutex> hold(recorder.lock);
  recorder.scripts.push_back(source);
  const char* log = std::getenv("TESSARIL_APPLESCRIPT_LOG");
  if (log && *log) {
    if (FILE* file = std::fopen(log, "a")) {
      std::fprintf(file, "%s\n-- end of script\n", source);
      std::fclose(file);
    }
  }
  return true;
}

std::vector<std::string> CompatRecordedAppleScripts() {
  Recorder& recorder = TheRecorder();
  std::lock_guard<std::mutex> hold(recorder.lock);
  return recorder.scripts;
}

void CompatClearRecordedAppleScripts() {
  Recorder& recorder = TheRecorder();
  std::lock_guard<std::mutex> hold(recorder.lock);
  recorder.scripts.clear();
}
