// A completion callback of the streaming queue that counts its runs and the
// successful ones, for the queue's tests.
#pragma once

#include <atomic>

#include "Tessaril/Streaming/Queue.h"

class CountedCompletion : public Tessaril::Streaming::CompletionCallback {
 public:
  CountedCompletion(std::atomic<int>* runs, std::atomic<int>* successes) : runs_(runs), successes_(successes) {}
  void Run() override {
    if (success) ++*successes_;
    ++*runs_;
  }

 private:
  std::atomic<int>* runs_;
  std::atomic<int>* successes_;
};
