// The controller module's globals and the base-library services they use,
// built together and torn down in reverse: the globals first, the service
// uses last, so that no service shuts down under an object still using it.
#pragma once

#include <initializer_list>

#include "Controller/InstallerEngine.h"
#include "Controller/Startup.h"

/// One use of each named service for the object's lifetime; the uses drop
/// in reverse order, and the registry then runs the shutdowns that became due.
class ServiceUses {
 public:
  explicit ServiceUses(std::initializer_list<const char*> names);
  ~ServiceUses();
  ServiceUses(const ServiceUses&) = delete;
  ServiceUses& operator=(const ServiceUses&) = delete;

 private:
  static constexpr int kMaxNames = 8;
  const char* names_[kMaxNames] = {};  // static texts, not copied
  int count_ = 0;
};

/// The module's globals in their order of construction. Members are
/// destroyed in reverse: startup state, engine, then the service uses.
struct ControllerGlobals {
  ServiceUses uses{"Tessaril::Memory", "Tessaril::ThreadLocalStorage", "Tessaril::File", "Tessaril::Thread",
                   "Tessaril::Kavex", "Conditions"};
  InstallerEngine engine;
  StartupState startup;
};

/// The process's one set, built at static initialisation.
ControllerGlobals& GetControllerGlobals();
