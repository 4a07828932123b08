// The named service registry. Fixed static tables (no allocation), so it
// works before the allocator exists and after it has shut down.
//
// One lock guards the tables; shutdown callbacks run outside it, because a
// callback may release further names (a nested pass). A callback is claimed
// (cleared) under the lock before it runs, so it never runs twice even when
// several threads drop uses at once.
#include "Tessaril/Using.h"

#include <mutex>

#include "Tessaril/Debug.h"

namespace Tessaril {
namespace Using {
namespace {

constexpr int kMaxEntries = 32;
constexpr int kNamePoolSize = 1024;
constexpr int kNameSlots = 64;  // a power of two: the start slot is hash & (kNameSlots - 1)
constexpr int kMaxDependencies = 128;

Entry g_entries[kMaxEntries];
int16_t g_entryCount = 0;
char g_namePool[kNamePoolSize];
char* g_nextName = g_namePool;
NameSlot g_slots[kNameSlots];
int g_nameCount = 0;
DependencyNode g_nodes[kMaxDependencies];
int g_nodeCount = 0;

// Constant-initialised, so registrations from any static initialiser find it ready.
std::mutex g_lock;

// Linear probe from the hash's start slot. Returns the slot holding the name,
// or the free slot where it would go (found = false).
int FindNameSlot(uint32_t hash, bool* found) {
  int slot = static_cast<int>(hash & (kNameSlots - 1));
  for (int probes = 0; probes < kNameSlots; ++probes) {
    if (g_slots[slot].hash == 0) {
      *found = false;
      return slot;
    }
    if (g_slots[slot].hash == hash) {
      *found = true;
      return slot;
    }
    slot = (slot + 1) & (kNameSlots - 1);
  }
  Debug::Fatal("Tessaril::Using: name table full");
}

Entry* GetEntryLocked(const char* name) {
  const uint32_t hash = HashName(name);
  bool found;
  const int slot = FindNameSlot(hash, &found);
  if (found) return &g_entries[g_slots[slot].index];

  size_t length = 0;
  while (name[length]) ++length;
  const size_t poolLeft = static_cast<size_t>(g_namePool + kNamePoolSize - g_nextName);
  if (g_entryCount >= kMaxEntries || length + 1 > poolLeft)
    Debug::Fatal("Tessaril::Using: service table full");

  Entry* entry = &g_entries[g_entryCount];
  entry->index = g_entryCount++;
  entry->name = g_nextName;
  entry->useCount = 0;
  entry->shutdown = NoShutdown;
  entry->dependencyCount = 0;
  entry->dependencies = nullptr;
  for (size_t i = 0; i <= length; ++i) g_nextName[i] = name[i];
  g_nextName += length + 1;

  g_slots[slot].hash = hash;
  g_slots[slot].index = static_cast<uint16_t>(entry->index);
  ++g_nameCount;
  return entry;
}

}  // namespace

uint32_t HashName(const char* name) {
  uint32_t hash = 16777619u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    hash = (hash ^ *p) * 16777619u;
  return hash ? hash : 1;
}

void NoShutdown() {}

Entry* GetEntry(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  return GetEntryLocked(name);
}

Entry* Acquire(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  Entry* entry = GetEntryLocked(name);
  ++entry->useCount;
  return entry;
}

void Release(const char* name) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    --GetEntryLocked(name)->useCount;
  }
  RunDueShutdowns();
}

Entry* SetShutdownCallback(const char* name, void (*callback)()) {
  std::lock_guard<std::mutex> hold(g_lock);
  Entry* entry = GetEntryLocked(name);
  entry->shutdown = callback;
  return entry;
}

void AddDependency(const char* user, const char* used) {
  std::lock_guard<std::mutex> hold(g_lock);
  Entry* userEntry = GetEntryLocked(user);
  Entry* usedEntry = GetEntryLocked(used);
  DependencyNode** tail = &userEntry->dependencies;
  for (; *tail; tail = &(*tail)->next)
    if ((*tail)->index == usedEntry->index) return;
  if (g_nodeCount >= kMaxDependencies) Debug::Fatal("Tessaril::Using: dependency table full");
  DependencyNode* node = &g_nodes[g_nodeCount++];
  node->index = usedEntry->index;
  node->next = nullptr;
  *tail = node;
  ++userEntry->dependencyCount;
  ++usedEntry->useCount;
}

void RunDueShutdowns() {
  bool changed;
  do {
    changed = false;
    for (int slot = 0; slot < kNameSlots; ++slot) {
      Entry* entry;
      void (*callback)();
      {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_slots[slot].hash == 0) continue;
        entry = &g_entries[g_slots[slot].index];
        if (!entry->shutdown || entry->useCount > 0) continue;
        callback = entry->shutdown;
        entry->shutdown = nullptr;
      }
      callback();
      {
        // The used services stay alive until their user's callback has returned.
        std::lock_guard<std::mutex> hold(g_lock);
        for (DependencyNode* node = entry->dependencies; node; node = node->next)
          --g_entries[node->index].useCount;
        entry->dependencyCount = 0;
        entry->dependencies = nullptr;
      }
      changed = true;
    }
  } while (changed);
}

bool LookupName(const char* name, int16_t* index) {
  std::lock_guard<std::mutex> hold(g_lock);
  bool found;
  const int slot = FindNameSlot(HashName(name), &found);
  if (found && index) *index = static_cast<int16_t>(g_slots[slot].index);
  return found;
}

bool NextEntry(int* cursor, int16_t* index) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (; *cursor < kNameSlots; ++*cursor) {
    if (g_slots[*cursor].hash == 0) continue;
    if (index) *index = static_cast<int16_t>(g_slots[*cursor].index);
    ++*cursor;
    return true;
  }
  return false;
}

Entry* EntryAt(int16_t index) {
  std::lock_guard<std::mutex> hold(g_lock);
  return index >= 0 && index < g_entryCount ? &g_entries[index] : nullptr;
}

}  // namespace Using
}  // namespace Tessaril
