// Platform-neutral part of the process services: the quoting and splitting
// of arguments, the command-line record, the two convenience launches with
// the hand-over of their status to the monitor thread, and the generator of
// NextRandom. Only operating-system independent code lives here; the bodies
// are Process_Win32.cpp and macos/System/Process_MacOSX.cpp/.mm.
#include "Tessaril/Process.h"

#include <cstring>
#include <new>

#include "Tessaril/String.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace Process {

void LaunchStatus::Release() {
  cancel.store(true, std::memory_order_release);
  Thread::ThreadRecord* record = monitor;
  if (!record) return;
  Thread::Join(record);
  monitor = nullptr;
  Thread::Release(record);
}

// ---------------------------------------------------------------------------
// Arguments

void AppendQuotedWord(Sys::String* commandLine, const char* word, size_t length) {
  bool quote = length == 0;
  for (size_t i = 0; i < length && !quote; ++i) {
    const char c = word[i];
    quote = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"';
  }
  if (!quote) {
    commandLine->append(word, length);
    return;
  }
  // The run-time rule: 2n backslashes before a quote give n, 2n + 1 give n
  // and a literal quote; backslashes anywhere else are taken as they stand.
  commandLine->push_back('"');
  size_t i = 0;
  while (true) {
    size_t backslashes = 0;
    while (i < length && word[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == length) {
      commandLine->append(backslashes * 2, '\\');  // they stand before the closing quote
      break;
    }
    if (word[i] == '"') {
      commandLine->append(backslashes * 2 + 1, '\\');
    } else {
      commandLine->append(backslashes, '\\');
    }
    commandLine->push_back(word[i]);
    ++i;
  }
  commandLine->push_back('"');
}

void SplitArgumentWords(const ArgumentList& arguments, ArgumentList* words) {
  for (const Sys::String& argument : arguments) {
    if (argument.empty()) {
      words->emplace_back();
      continue;
    }
    size_t start = 0;
    while (start <= argument.size()) {
      size_t end = argument.find('\n', start);
      if (end == Sys::String::npos) end = argument.size();
      if (end > start) words->emplace_back(argument, start, end - start);
      start = end + 1;
    }
  }
}

bool JoinArguments(const LaunchOptions& options, Sys::String* commandLine) {
  ArgumentList words;
  SplitArgumentWords(options.arguments, &words);
  for (const Sys::String& word : words) {
    if (!commandLine->empty()) commandLine->push_back(' ');
    AppendQuotedWord(commandLine, word.data(), word.size());
  }
  return true;
}

// ---------------------------------------------------------------------------
// Convenience launches

namespace {

// The argument text cut at "\n", empty pieces dropped.
void CutArgumentText(const char* text, ArgumentList* arguments) {
  if (!text) return;
  const char* start = text;
  while (*start) {
    const char* end = std::strchr(start, '\n');
    if (!end) end = start + std::strlen(start);
    if (end > start) arguments->emplace_back(start, static_cast<size_t>(end - start));
    start = *end ? end + 1 : end;
  }
}

bool LaunchConvenient(const char* path, const char* argumentText, ExitCallback exitCallback,
                      void* callbackArgument, bool reuseInstance, uint32_t* processId, bool wait) {
  LaunchOptions options;
  CutArgumentText(argumentText, &options.arguments);
  options.exitCallback = exitCallback;
  options.callbackArgument = callbackArgument;
  options.reuseInstance = reuseInstance;
  options.wait = wait;
  if (wait) {
    LaunchStatus status;  // Launch has joined the monitor; the destructor releases its record
    const bool launched = Launch(path, &options, &status);
    if (launched && processId) *processId = status.processId;
    return launched;
  }
  // Not waiting: the status must live on until the monitor ends, which may
  // be long after this call (the game launched at shutdown).
  LaunchStatus* status = System_Process::NewDetachedStatus();
  if (!status) return false;
  const bool launched = Launch(path, &options, status);
  if (launched && processId) *processId = status->processId;
  System_Process::HandOverStatus(status);
  return launched;
}

}  // namespace

bool LaunchWithArguments(const char* path, const char* argumentText, ExitCallback exitCallback,
                         void* callbackArgument, bool reuseInstance, uint32_t* processId, bool wait) {
  return LaunchConvenient(path, argumentText, exitCallback, callbackArgument, reuseInstance, processId,
                          wait);
}

bool LaunchSimple(const char* path, ExitCallback exitCallback, void* callbackArgument,
                  bool reuseInstance, uint32_t* processId) {
  return LaunchConvenient(path, nullptr, exitCallback, callbackArgument, reuseInstance, processId,
                          false);
}

// ---------------------------------------------------------------------------
// Command line

CommandLine::CommandLine(int count, const char* const* arguments) {
  for (int i = 0; i < count && arguments; ++i) Add(arguments[i] ? arguments[i] : "");
}

void CommandLine::Add(const char* argument) {
  const size_t length = std::strlen(argument);
  buffer_.insert(buffer_.end(), argument, argument + length + 1);
  // The buffer may have moved: point anew into it.
  pointers_.clear();
  for (size_t at = 0; at < buffer_.size(); at += std::strlen(&buffer_[at]) + 1) {
    pointers_.push_back(&buffer_[at]);
  }
  pointers_.push_back(nullptr);
}

const CommandLine& GetCommandLine() {
  // Built once and kept for the life of the process: callers hold its
  // pointers, and no static destructor may free through the allocator chain.
  static const CommandLine* const line = new CommandLine();
  return *line;
}

}  // namespace Process

namespace System {

uint32_t NextRandom() {
  static std::atomic<uint32_t> state{static_cast<uint32_t>(Time::GetTickMilliseconds())};
  uint32_t current = state.load(std::memory_order_relaxed);
  uint32_t first, second;
  do {
    first = current * 1103515245u + 12345u;
    second = first * 1103515245u + 12345u;
  } while (!state.compare_exchange_weak(current, second, std::memory_order_relaxed));
  return (first & 0xFFFF0000u) | (second >> 16);
}

}  // namespace System
}  // namespace Tessaril

namespace System_Process {

using Tessaril::Process::LaunchStatus;

namespace {

// Frees a detached status; its monitor record goes with it (the thread
// keeps its own reference while it finishes).
void FreeDetachedStatus(LaunchStatus* status) {
  Tessaril::Thread::ThreadRecord* record = status->monitor;
  status->monitor = nullptr;
  delete status;
  Tessaril::Thread::Release(record);
}

}  // namespace

LaunchStatus* NewDetachedStatus() {
  LaunchStatus* status = new (std::nothrow) LaunchStatus;
  if (status) status->handOver.store(1, std::memory_order_relaxed);
  return status;
}

void HandOverStatus(LaunchStatus* status) {
  if (!status) return;
  // Without a monitor nobody else holds it. Otherwise 1 -> 2 leaves it to
  // the monitor, 2 -> 3 means the monitor has already let go.
  if (!status->monitor || status->handOver.fetch_add(1, std::memory_order_acq_rel) == 2) {
    FreeDetachedStatus(status);
  }
}

bool MonitorShouldStop(LaunchStatus* status, uint64_t start, uint32_t timeout) {
  if (status->cancel.load(std::memory_order_acquire)) {
    status->error.store(Tessaril::Process::kErrorCancelled, std::memory_order_release);
    return true;
  }
  if (timeout && Tessaril::Time::GetTickMilliseconds() - start >= timeout) {
    status->error.store(Tessaril::Process::kErrorTimedOut, std::memory_order_release);
    return true;
  }
  return false;
}

void FinishMonitor(LaunchStatus* status) {
  if (status->handOver.load(std::memory_order_acquire) == 0) return;  // the caller's own status
  if (status->handOver.fetch_add(1, std::memory_order_acq_rel) == 2) FreeDetachedStatus(status);
}

bool IsProcessSerialNumberArgument(const char* argument) {
  return argument && std::strncmp(argument, "-psn_", 5) == 0;
}

}  // namespace System_Process
