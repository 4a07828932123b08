// The table-driven layout of a skinned dialog's controls, its platform-neutral
// half: the records, the picture sets per control and the resolving of the
// records' positions against the dialog's client area. The Windows half
// (SkinLayout) places and skins the controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tessaril::Skin {

class CKXCustomWnd;

/// Flag bits of a layout record.
enum ControlLayoutFlags : uint32_t {
  kLayoutColourList = 0x01,
  kLayoutProgressBar = 0x02,
  kLayoutPushButton = 0x04,
  kLayoutCheckButton = 0x08,
  kLayoutStatic = 0x20,
  kLayoutPlace = 0x80,  // without it the kind bits are ignored
  kLayoutDrawText = 0x800,
  kLayoutUnderline = 0x1000,
  kLayoutVCenter = 0x2000,
  kLayoutHidden = 0x4000,  // also: the layout made this record's control skin
  kLayoutDisabled = 0x8000,
  kLayoutBottom = 0x80000,
};

/// One record of a layout table; a control id of 0 ends the table.
struct ControlLayout {
  int32_t id;
  int32_t x, y, width, height;  // client pixels; a negative x or y counts from the right or bottom
  const char* text;             // UTF-8; empty: none
  uint32_t flags;
  CKXCustomWnd* control;        // the control skin the layout made, or null
  uint32_t textColour;          // 0: the layout's default
  uint32_t backgroundColour;    // 0: the layout's default
};

/// The pictures of one control (image handles of the platform; the dialog's
/// skin manager owns them). For a progress bar: normal is the fill, hover the frame.
struct SkinImageSet {
  int32_t id;
  uintptr_t normal, hover, pressed, disabled, overlayEnabled, overlayDisabled;
};

/// The progress dialog's two tables (process-wide: resolving writes into them).
ControlLayout* ProgressLayoutTable(bool patchNotes);

/// The table, its defaults and the picture sets.
class SkinLayoutTable {
 public:
  void SetTable(ControlLayout* table) { table_ = table; }
  ControlLayout* Table() const { return table_; }
  /// Appends the sets in order; false at the first whose id is already
  /// present (the sets before it stay, the rest are not added).
  bool AddImageSets(const SkinImageSet* sets, size_t count);
  const SkinImageSet* FindImageSet(int32_t id) const;
  size_t ImageSetCount() const { return imageSets_.size(); }
  /// The first record with the id, or null (also without a table).
  ControlLayout* FindRecord(int32_t id) const;
  /// The first record with the id that places or is a push button.
  ControlLayout* FindButtonRecord(int32_t id) const;
  /// Once: negative positions become offsets from the client's right and
  /// bottom edges, zero colours the defaults. The records change in place.
  void Resolve(int32_t clientWidth, int32_t clientHeight);
  bool Resolved() const { return resolved_; }
  /// Forgets the table, the sets and the resolving; the defaults return.
  void ResetTable();

  uint32_t defaultTextColour = 0;
  uint32_t defaultBackgroundColour = 0xFFFFFF;

 private:
  ControlLayout* table_ = nullptr;
  std::vector<SkinImageSet> imageSets_;
  bool resolved_ = false;
};

}  // namespace Tessaril::Skin
