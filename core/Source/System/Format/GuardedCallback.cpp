// GuardedCallback: platform-neutral code only.
#include "Tessaril/ScopedCall.h"

GuardedCallback::GuardedCallback(Callback callback, void* userData)
    : callback_(callback), userData_(userData), cancelled_(0) {
  Tessaril::Lock::InitMutex(&mutex_);
}

GuardedCallback::~GuardedCallback() { Tessaril::Lock::DestroyMutex(&mutex_); }

bool GuardedCallback::Invoke() {
  // Cheap checks first: most invocations of a cancelled callback end here.
  if (cancelled_.load() != 0 || !callback_.load()) return false;
  Tessaril::Lock::ScopedMutex hold(&mutex_);
  const Callback callback = callback_.load();
  if (!callback) return false;
  return callback(userData_, 0);
}

void GuardedCallback::Set(Callback callback, void* userData) {
  Tessaril::Lock::ScopedMutex hold(&mutex_);
  userData_ = userData;
  callback_.store(callback);
}
