// The registry of named services: a use count per service, which service uses
// which, and each service's shutdown callback, run once nobody uses it any
// more (users before the services they use). It is the only thing that orders
// the teardown of process-wide services at exit; static holders only drop
// their uses.
//
// All storage is static and fixed in size, so the registry works before the
// allocator exists (the allocator registers in it).
#pragma once

#include <cstdint>

namespace Tessaril {
namespace Using {

struct DependencyNode;

/// One service. Entries are never removed.
struct Entry {
  const char* name;            // the entry's copy of its name in the name pool
  int16_t index;               // the entry's own index in the entry table
  int16_t useCount;            // holders' uses plus dependents' uses
  void (*shutdown)();          // NoShutdown when created; null once it has run
  int16_t dependencyCount;     // number of services this one uses
  DependencyNode* dependencies;  // first node of the list of used services
};

/// Open-addressing slot from a name hash to an entry; hash 0 marks a free slot.
struct NameSlot {
  uint32_t hash;
  uint16_t index;
};

/// One "uses" record of a service's dependency list.
struct DependencyNode {
  int16_t index;         // the used entry
  DependencyNode* next;  // next node, null at the end
};

/// Finds the entry of the name, creating it when the name is new.
Entry* GetEntry(const char* name);
/// Use count + 1.
Entry* Acquire(const char* name);
/// Use count - 1, then the shutdown pass.
void Release(const char* name);
Entry* SetShutdownCallback(const char* name, void (*callback)());
/// Records that `user` uses `used` (once: a repeated declaration changes nothing).
void AddDependency(const char* user, const char* used);
/// Runs every due shutdown, sweeping until a sweep changes nothing.
void RunDueShutdowns();
/// True when the name is recorded; reads the name table only.
bool LookupName(const char* name, int16_t* index);
/// Walks the recorded names: `cursor` starts at 0; true while another exists.
bool NextEntry(int* cursor, int16_t* index);
/// The entry at a table index (from LookupName or NextEntry), null when none.
Entry* EntryAt(int16_t index);
/// FNV-1a seeded with the FNV prime; 0 becomes 1 (0 marks a free slot).
uint32_t HashName(const char* name);
/// The default shutdown callback; does nothing.
void NoShutdown();

/// Holds one use of a named service for its own lifetime. The name is not copied.
class ScopedUse {
 public:
  explicit ScopedUse(const char* name) : name_(name) { Acquire(name_); }
  ~ScopedUse() { Release(name_); }
  ScopedUse(const ScopedUse&) = delete;
  ScopedUse& operator=(const ScopedUse&) = delete;
  const char* GetName() const { return name_; }

 private:
  const char* name_;
};

}  // namespace Using
}  // namespace Tessaril
