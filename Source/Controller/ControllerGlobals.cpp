// The controller module's one static initialiser: its globals are built
// before the entry point and destroyed after it returns, after the shutdown.
#include "Controller/ControllerGlobals.h"

#include "Tessaril/Using.h"

ServiceUses::ServiceUses(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (count_ == kMaxNames) break;
    names_[count_++] = name;
    (void)Tessaril::Using::Acquire(name);
  }
}

ServiceUses::~ServiceUses() {
  while (count_ > 0) Tessaril::Using::Release(names_[--count_]);
}

ControllerGlobals& GetControllerGlobals() {
  static ControllerGlobals globals;
  return globals;
}

InstallerEngine& GetInstallerEngine() { return GetControllerGlobals().engine; }
StartupState& GetStartupState() { return GetControllerGlobals().startup; }

namespace {

// Builds the set during static initialisation, on the main thread, before
// any other thread of the program exists.
[[maybe_unused]] const bool gBuilt = (GetControllerGlobals(), true);

}  // namespace
