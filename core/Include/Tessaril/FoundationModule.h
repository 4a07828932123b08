// The macOS layer's Foundation half as a module of its own, for builds whose
// Foundation is not the system's (GNUstep on Linux). Loading GNUstep costs
// every program start tens of milliseconds, and most programs never call
// Foundation: they link the half's stand-ins, which load the module on their
// first call that needs it. Programs that link the half itself (the
// application, its tests) never load the module.
#pragma once

namespace Tessaril {
namespace System {

/// The module's extern "C" entry `name`. With `load` the module is loaded on
/// the first call that asks; without, an entry is found only once something
/// has loaded it. Null when the module cannot be loaded (the reason goes to
/// the error output, once) or lacks the entry: the caller then does what it
/// can without Foundation.
void* FoundationModuleEntry(const char* name, bool load = true);

/// True once the module is loaded in this process.
bool FoundationModuleLoaded();

}  // namespace System
}  // namespace Tessaril
