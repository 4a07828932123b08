// A small locked FIFO for work items and status records crossing threads.
// It never blocks waiting for elements: consumers poll. Front hands out a
// reference used after the lock is released, so a queue read through Front
// must have a single consumer.
#pragma once

#include <deque>
#include <utility>

#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Allocator_STL.h"

namespace Tessaril {
namespace Util {

template <class T>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() { Lock::InitMutex(&mutex_); }
  virtual ~ThreadSafeQueue() { Lock::DestroyMutex(&mutex_); }
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  /// Appends a copy at the back.
  virtual void Push(const T& element) {
    Lock::ScopedMutex hold(&mutex_);
    items_.push_back(element);
  }
  /// The oldest element; the queue must not be empty.
  virtual T& Front() {
    Lock::ScopedMutex hold(&mutex_);
    return items_.front();
  }
  /// Destroys the oldest element; false when the queue is empty.
  virtual bool Pop() {
    Lock::ScopedMutex hold(&mutex_);
    if (items_.empty()) return false;
    items_.pop_front();
    return true;
  }
  /// Moves the oldest element out; false (out untouched) when empty.
  virtual bool TryPop(T& out) {
    Lock::ScopedMutex hold(&mutex_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  size_t Size() {
    Lock::ScopedMutex hold(&mutex_);
    return items_.size();
  }

 private:
  Lock::Mutex mutex_;
  std::deque<T, Memory::AllocSTL<T>> items_;
};

}  // namespace Util
}  // namespace Tessaril
