// Name tables.
#include "Engine/KeywordTable.h"

#include <cstring>
#include <utility>

namespace {
// Must be a power of two: probing wraps with size - 1 as a mask (16 slots, mask 15), and every
// growth doubles.
constexpr size_t kInitialSlots = 16;

// FNV-1a of the bytes up to the NUL, and their count.
uint32_t HashName(const char* name, size_t* length) {
  uint32_t hash = 2166136261u;
  const char* p = name;
  // The cast keeps bytes above 127 from being sign-extended, so the hash does not depend on
  // whether char is signed.
  for (; *p; ++p) hash = (hash ^ uint8_t(*p)) * 16777619u;
  *length = size_t(p - name);
  return hash;
}

// The smallest table that holds the names at most half full.
size_t SlotsFor(size_t count) {
  // 8 names fit 16 slots; 9 need 18, so they get 32.
  size_t slots = kInitialSlots;
  while (slots < 2 * count) slots *= 2;
  return slots;
}
}  // namespace

KeywordTable::KeywordTable() : slots_(kInitialSlots) {}

KeywordTable::KeywordTable(std::initializer_list<Entry> entries) : slots_(SlotsFor(entries.size())) {
  for (const Entry& entry : entries) Insert(entry.name, entry.value);
}

void KeywordTable::Reserve(size_t count) {
  const size_t slots = SlotsFor(count);
  if (slots > slots_.size()) Rehash(slots);
}

void KeywordTable::Rehash(size_t slots) {
  std::vector<Slot, Tessaril::Memory::AllocSTL<Slot>> old(slots);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  // Names are already unique and their hashes stored, so each slot only needs the next free place
  // under the new mask.
  for (Slot& slot : old) {
    if (!slot.used) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }
}

void KeywordTable::Insert(const char* name, int32_t value) {
  if (!name) return;
  // Keeps half the slots free, without which the probing loops here and in Find might never end.
  // With 8 names in 16 slots, the next insertion grows the table to 32.
  if (2 * (count_ + 1) > slots_.size()) Rehash(slots_.size() * 2);
  size_t length = 0;
  const uint32_t hash = HashName(name, &length);
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (; slots_[i].used; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.hash == hash && slot.name.size() == length && std::memcmp(slot.name.data(), name, length) == 0) {
      // A repeated name takes the later value and is not counted again.
      slot.value = value;
      return;
    }
  }
  Slot& slot = slots_[i];
  slot.name.assign(name, length);
  slot.hash = hash;
  slot.value = value;
  slot.used = true;
  ++count_;
}

// On a miss *value is left untouched. Matching is by exact bytes, so letter case counts.
bool KeywordTable::Find(const char* name, int32_t* value) const {
  if (!name) return false;
  size_t length = 0;
  const uint32_t hash = HashName(name, &length);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i].used; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.hash == hash && slot.name.size() == length && std::memcmp(slot.name.data(), name, length) == 0) {
      *value = slot.value;
      return true;
    }
  }
  return false;
}
