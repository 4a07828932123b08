// Threads for tests, independent of the thread services under test.
//
// Under winelib, std::thread makes bare pthreads that Wine has not set up:
// Win32 calls from them misbehave. Test threads are therefore Win32 threads
// there and std::thread elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_WIN32
#include <windows.h>
#else
#include <thread>
#endif

namespace TestSupport {

class TestThread {
 public:
  explicit TestThread(std::function<void()> body) {
#if TESSARIL_OS_WIN32
    auto* owned = new std::function<void()>(std::move(body));
    handle_ = CreateThread(nullptr, 0, &TestThread::Entry, owned, 0, nullptr);
#else
    thread_ = std::thread(std::move(body));
#endif
  }
  TestThread(TestThread&& other) noexcept { *this = std::move(other); }
  TestThread& operator=(TestThread&& other) noexcept {
#if TESSARIL_OS_WIN32
    std::swap(handle_, other.handle_);
#else
    std::swap(thread_, other.thread_);
#endif
    return *this;
  }
  ~TestThread() { Join(); }

  void Join() {
#if TESSARIL_OS_WIN32
    if (!handle_) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
#else
    if (thread_.joinable()) thread_.join();
#endif
  }

 private:
#if TESSARIL_OS_WIN32
  static DWORD WINAPI Entry(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return 0;
  }
  HANDLE handle_ = nullptr;
#else
  std::thread thread_;
#endif
};

/// Runs body(index) on `count` threads at once and waits for all of them.
inline void RunOnThreads(int count, const std::function<void(int)>& body) {
  std::vector<TestThread> threads;
  threads.reserve(count);
  for (int i = 0; i < count; ++i) threads.emplace_back([&body, i] { body(i); });
  for (auto& t : threads) t.Join();
}

}  // namespace TestSupport
