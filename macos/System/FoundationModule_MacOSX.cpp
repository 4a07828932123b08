// Loads the Foundation module (libTessarilFoundation.so) on first use: from
// the program's own folder when it ships beside the program, else from where
// the build put it.
#include "Tessaril/FoundationModule.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace Tessaril {
namespace System {

namespace {

constexpr const char kModuleName[] = "libTessarilFoundation.so";

std::atomic<void*> g_module{nullptr};
std::once_flag g_loadOnce;

// The folder of the object that holds this code (the program, as the base
// layer is linked into it), with its final slash; "" when unknown.
std::string OwnFolder() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&FoundationModuleEntry), &info) || !info.dli_fname) return std::string();
  const char* slash = std::strrchr(info.dli_fname, '/');
  return slash ? std::string(info.dli_fname, size_t(slash - info.dli_fname) + 1) : std::string();
}

void Load() {
  std::string tried;
  const std::string folder = OwnFolder();
  const std::string paths[] = {folder.empty() ? std::string() : folder + kModuleName,
#if defined(TESSARIL_FOUNDATION_MODULE)
                               TESSARIL_FOUNDATION_MODULE
#endif
  };
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // RTLD_LOCAL: the module's own names stay its own; it finds the
    // program's through the program's exported symbols. RTLD_LAZY: a program
    // without the HTTP layer still runs the process half, whose calls never
    // reach the HTTP body's names.
    if (void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      g_module.store(module, std::memory_order_release);
      return;
    }
    const char* why = dlerror();
    tried += "\n  ";
    tried += why ? why : path;
  }
  // Said once on the error output: what needed Foundation fails from here on.
  std::fprintf(stderr, "The Foundation module could not be loaded:%s\n", tried.empty() ? " no path to try" : tried.c_str());
}

}  // namespace

void* FoundationModuleEntry(const char* name, bool load) {
  if (load) std::call_once(g_loadOnce, Load);
  void* module = g_module.load(std::memory_order_acquire);
  return module ? dlsym(module, name) : nullptr;
}

bool FoundationModuleLoaded() { return g_module.load(std::memory_order_acquire) != nullptr; }

}  // namespace System
}  // namespace Tessaril
