// The dialog anchor layout's arithmetic: the place of a control after its
// reference rectangle changed, and the tracking limits.
#include "DialogLayout/DialogAnchors.h"

#include <cstdint>

#include "GTest.h"

namespace {

using DialogLayout::Box;
using DialogLayout::CaptureAnchor;
using DialogLayout::DialogAnchor;
using DialogLayout::PlaceAnchor;

// Checks the layout arithmetic on plain rectangles, with no window involved. Each placement row
// captures a control's margins and size against a reference rectangle, then places it against a
// changed one and compares the edges. The flags name the parts that may take the change, and a
// part's share follows its captured size. Two further tests pin the sixteen-bit storage of
// captured values and the merging of proposed, maximised and dialog limits.
struct PlaceCase {
  const char* what;
  uint16_t flags;
  Box reference;  // at capture
  Box control;    // at capture
  Box resized;    // the reference afterwards
  Box expected;
};

TEST(DialogAnchors, ControlsShareTheChangeByTheirFlags) {
  const Box dialog{0, 0, 200, 100};
  // With left margin 25 and right margin 75, a change of 100 gives the left 25 more, so the
  // control moves from 25 to 50. In the last row two margins of 10 share a change of 3: the left's
  // 1.5 becomes 1, hence 11.
  const PlaceCase cases[] = {
      {"width stretches: both margins kept", 0x01, dialog, {10, 10, 190, 30}, {0, 0, 300, 100}, {10, 10, 290, 30}},
      {"no flags: moves nowhere", 0x00, dialog, {10, 10, 60, 30}, {0, 0, 300, 150}, {10, 10, 60, 30}},
      {"both margins: stays centred", 0x08 | 0x20, dialog, {50, 10, 150, 30}, {0, 0, 300, 100}, {100, 10, 200, 30}},
      {"margins in proportion 1:3", 0x08 | 0x20, dialog, {25, 10, 125, 30}, {0, 0, 300, 100}, {50, 10, 150, 30}},
      {"width and right margin of 50 each: 50 more each", 0x21, Box{0, 0, 150, 100}, {50, 0, 100, 20},
       {0, 0, 250, 100}, {50, 0, 150, 20}},
      {"follows the bottom", 0x04, dialog, {10, 70, 60, 90}, {0, 0, 200, 160}, {10, 130, 60, 150}},
      {"height stretches", 0x02, dialog, {10, 10, 60, 90}, {0, 0, 200, 140}, {10, 10, 60, 130}},
      {"bottom margin alone takes nothing to move", 0x10, dialog, {10, 10, 60, 30}, {0, 0, 200, 200},
       {10, 10, 60, 30}},
      {"shrinking shares too", 0x01, dialog, {10, 10, 190, 30}, {0, 0, 100, 100}, {10, 10, 90, 30}},
      {"reference moved: follows its origin", 0x00, Box{100, 100, 200, 200}, {110, 120, 150, 140},
       {300, 50, 400, 150}, {310, 70, 350, 90}},
      {"flagged parts all 0 pixels: no share, no division by zero", 0x01 | 0x20, Box{0, 0, 100, 100},
       {100, 10, 100, 30}, {0, 0, 200, 100}, {100, 10, 100, 30}},
      {"fractions truncate", 0x08 | 0x20, Box{0, 0, 30, 10}, {10, 0, 20, 10}, {0, 0, 33, 10}, {11, 0, 21, 10}},
  };
  for (const PlaceCase& c : cases) {
    // A fresh anchor for each row, so no measurement carries over; the trailing zeros are filled
    // by CaptureAnchor.
    DialogAnchor anchor{1, 0, c.flags, 0, 0, 0, 0, 0, 0};
    CaptureAnchor(anchor, c.reference, c.control);
    // Placing against the capture rectangle must give back the captured box, whatever the flags.
    EXPECT_EQ(PlaceAnchor(anchor, c.reference), c.control) << c.what << " (unchanged reference)";
    const Box placed = PlaceAnchor(anchor, c.resized);
    EXPECT_EQ(placed, c.expected) << c.what << ": got " << placed.left << "," << placed.top << "," << placed.right
                                  << "," << placed.bottom;
  }
}

TEST(DialogAnchors, CaptureTruncatesToSixteenBits) {
  DialogAnchor anchor{1, 0, 0, 0, 0, 0, 0, 0, 0};
  // The left edge 65541 keeps only its low sixteen bits, 5, while the width is the difference of
  // the edges, 20, and survives.
  CaptureAnchor(anchor, Box{0, 0, 70000, 100}, Box{65536 + 5, 10, 65536 + 25, 30});
  EXPECT_EQ(anchor.leftMargin, 5);
  EXPECT_EQ(anchor.width, 20);
  EXPECT_EQ(anchor.topMargin, 10);
  EXPECT_EQ(anchor.bottomMargin, 70);
}

TEST(DialogAnchors, TrackingLimitsGiveOnlyTheHeightsTheAllowance) {
  using DialogLayout::LimitTracking;
  using DialogLayout::TrackingLimits;
  const TrackingLimits proposed{100, 100, 2000, 2000};
  // The licence dialog: 500 x 400 at least, no maximum.
  TrackingLimits r = LimitTracking(proposed, 1024, 768, TrackingLimits{500, 400, INT32_MAX, INT32_MAX}, 24);
  EXPECT_EQ(r.minWidth, 500);
  // The dialog's 400 plus the allowance of 24; the width above gets none.
  EXPECT_EQ(r.minHeight, 424);
  EXPECT_EQ(r.maxWidth, 1024);
  EXPECT_EQ(r.maxHeight, 768);  // the sum is clamped, never wrapped
  // Proposed minimums above the dialog's stay; maximums below the maximised size are the dialog's.
  r = LimitTracking(TrackingLimits{600, 500, 0, 0}, 1024, 768, TrackingLimits{500, 400, 800, 600}, 24);
  EXPECT_EQ(r.minWidth, 600);
  // The proposed 500 wins because it exceeds 400 + 24 = 424.
  EXPECT_EQ(r.minHeight, 500);
  EXPECT_EQ(r.maxWidth, 800);
  EXPECT_EQ(r.maxHeight, 624);
}

}  // namespace
