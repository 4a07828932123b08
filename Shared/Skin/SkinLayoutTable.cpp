// The layout tables and their resolving (see SkinLayoutTable.h).
#include "Skin/SkinLayoutTable.h"

namespace Tessaril::Skin {

namespace {

// The progress dialog: the HTML host, the bar, the status line, the button.
ControlLayout g_patchNotesTable[] = {
    {1067, 20, 52, 490, 308, "", 0x90, nullptr, 0, 0},
    {1022, 9, -85, 511, 40, "", 0x82, nullptr, 0, 0},
    {1024, 30, -41, 356, 19, "", 0x20A0, nullptr, 0xC8C8C8, 0},
    {1004, 399, -48, 111, 33, "", 0x84, nullptr, 0, 0},
    {0, 0, 0, 0, 0, "", 0, nullptr, 0, 0},
};
// Differs from the table above only in the hidden bit of record 1067 (0x4090 against 0x90).
ControlLayout g_plainTable[] = {
    {1067, 20, 52, 490, 308, "", 0x4090, nullptr, 0, 0},
    {1022, 9, -85, 511, 40, "", 0x82, nullptr, 0, 0},
    {1024, 30, -41, 356, 19, "", 0x20A0, nullptr, 0xC8C8C8, 0},
    {1004, 399, -48, 111, 33, "", 0x84, nullptr, 0, 0},
    {0, 0, 0, 0, 0, "", 0, nullptr, 0, 0},
};

}  // namespace

ControlLayout* ProgressLayoutTable(bool patchNotes) { return patchNotes ? g_patchNotesTable : g_plainTable; }

bool SkinLayoutTable::AddImageSets(const SkinImageSet* sets, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Each set is stored before the next is checked, so a duplicate within the same call is caught
    // too.
    if (FindImageSet(sets[i].id)) return false;
    imageSets_.push_back(sets[i]);
  }
  return true;
}

const SkinImageSet* SkinLayoutTable::FindImageSet(int32_t id) const {
  // The returned pointer lies inside the vector: adding sets may move it, and ResetTable ends it.
  for (const SkinImageSet& set : imageSets_)
    if (set.id == id) return &set;
  return nullptr;
}

ControlLayout* SkinLayoutTable::FindRecord(int32_t id) const {
  for (ControlLayout* r = table_; r && r->id; ++r)
    if (r->id == id) return r;
  return nullptr;
}

ControlLayout* SkinLayoutTable::FindButtonRecord(int32_t id) const {
  // Either bit is enough, and records with the id but neither bit are passed over.
  for (ControlLayout* r = table_; r && r->id; ++r)
    if (r->id == id && (r->flags & (kLayoutPlace | kLayoutPushButton))) return r;
  return nullptr;
}

void SkinLayoutTable::Resolve(int32_t clientWidth, int32_t clientHeight) {
  // Without a table nothing is marked as resolved, so a table set later can still be resolved.
  // After a successful run, a new client size has no effect.
  if (resolved_ || !table_) return;
  for (ControlLayout* r = table_; r->id; ++r) {
    // In a client 400 high, a y of -48 becomes 352.
    if (r->x < 0) r->x += clientWidth;
    if (r->y < 0) r->y += clientHeight;
    // The defaults are copied into the records, so they must be set before this call.
    if (!r->textColour) r->textColour = defaultTextColour;
    if (!r->backgroundColour) r->backgroundColour = defaultBackgroundColour;
  }
  resolved_ = true;
}

void SkinLayoutTable::ResetTable() {
  imageSets_.clear();
  resolved_ = false;
  // The records keep the values Resolve wrote; only the reference to them is dropped.
  table_ = nullptr;
  defaultTextColour = 0;
  defaultBackgroundColour = 0xFFFFFF;
}

}  // namespace Tessaril::Skin
