// The skinned controls' arithmetic, from tables: the scroll bar's parts and
// drag, the progress bar's fill edge, the window shapes, the caption, the
// static's text format, and the layout tables with their resolving.
#include <vector>

#include "GTest.h"
#include "Skin/SkinGeometry.h"
#include "Skin/SkinLayoutTable.h"

using namespace Tessaril::Skin;

TEST(ScrollBarGeometryTest, ThumbFromRangePositionAndPage) {
  // Client 0,0-11,168 with 16-pixel arrows: U = 16, D = 152, L = 136.
  const SkinRect client{0, 0, 11, 168};
  struct Case {
    int32_t min, max, pos, page;
    int32_t thumbTop, thumbHeight, position;
  } cases[] = {
      {0, 1000, 0, 170, 16, 23, 0},        // 170 × 136 / 1000
      {0, 1000, 415, 170, 16 + 113 * 415 / 830, 23, 415},
      {0, 1000, 830, 170, 16 + 113, 23, 830},  // the last page: the thumb at the bottom
      {0, 1000, 1000, 170, 16 + 113, 23, 1000},  // past the last page it stays there
      {0, 1000, 2000, 170, 16 + 113, 23, 1000},  // clamped into the range
      {0, 1000, -5, 170, 16, 23, 0},
      {0, 100, 50, 170, 16, 136, 50},       // page larger than the range: the whole track
      {0, 170, 50, 170, 16, 136, 50},       // page equal to the range
      {0, 1000, 500, 0, 16, 136, 500},      // no page
      {0, 1000, 500, -1, 16, 136, 500},
      {5, 5, 5, 170, 16, 136, 5},           // empty range
      {100, 1100, 600, 500, 16 + 68 * 500 / 500, 68, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " pos " << c.pos << " page " << c.page);
    ScrollBarGeometry g;
    g.Layout(client, 16, c.min, c.max, c.pos, c.page);
    EXPECT_EQ((SkinRect{1, 1, 10, 16}), g.upArrow);
    EXPECT_EQ((SkinRect{1, 152, 10, 167}), g.downArrow);
    EXPECT_EQ(c.thumbHeight, g.thumbHeight);
    EXPECT_EQ((SkinRect{1, c.thumbTop, 10, c.thumbTop + c.thumbHeight}), g.thumb);
    EXPECT_EQ(c.position, g.position);
    EXPECT_EQ(c.thumbTop > 16 ? (SkinRect{1, 16, 10, c.thumbTop}) : SkinRect{}, g.pageUp);
    EXPECT_EQ(c.thumbTop + c.thumbHeight < 152 ? (SkinRect{1, c.thumbTop + c.thumbHeight, 10, 152}) : SkinRect{},
              g.pageDown);
  }
}

TEST(ScrollBarGeometryTest, HitTestAndDrag) {
  ScrollBarGeometry g;
  g.Layout({0, 0, 11, 168}, 16, 0, 1000, 415, 170);  // thumb 72..95
  struct Hit { int32_t x, y; ScrollPart part; } hits[] = {
      {5, 1, kScrollUpArrow}, {5, 15, kScrollUpArrow}, {5, 16, kScrollPageUp}, {5, 71, kScrollPageUp},
      {5, 72, kScrollThumb},  {5, 94, kScrollThumb},   {5, 95, kScrollPageDown}, {5, 151, kScrollPageDown},
      {5, 152, kScrollDownArrow}, {5, 166, kScrollDownArrow}, {5, 167, kScrollNone}, {0, 80, kScrollNone},
      {10, 80, kScrollNone}, {5, 0, kScrollNone},
  };
  for (const Hit& h : hits) EXPECT_EQ(h.part, g.HitTest(h.x, h.y)) << h.x << "," << h.y;
  // The drag keeps the thumb on the track; the position follows its top.
  struct Drag { int32_t dy, top, position; } drags[] = {
      {0, 72, 411}, {-1000, 16, 0}, {1000, 129, 830}, {10, 82, (82 - 16) * 830 / 113}, {57, 129, 830},
  };
  for (const Drag& d : drags) {
    int32_t top = g.DraggedThumbTop(72, d.dy);
    EXPECT_EQ(d.top, top) << d.dy;
    EXPECT_EQ(d.position, g.PositionFromThumbTop(top)) << d.dy;
  }
  g.PlaceThumb(129);
  EXPECT_EQ((SkinRect{1, 129, 10, 152}), g.thumb);
  EXPECT_EQ((SkinRect{1, 16, 10, 129}), g.pageUp);
  EXPECT_TRUE(g.pageDown.IsEmpty());
  // A thumb that fills the track has nowhere to go: position 0.
  ScrollBarGeometry full;
  full.Layout({0, 0, 11, 168}, 16, 0, 100, 30, 200);
  EXPECT_EQ(0, full.PositionFromThumbTop(16));
  // Large ranges do not overflow the products.
  ScrollBarGeometry big;
  big.Layout({0, 0, 11, 168}, 16, 0, 2000000000, 1000000000, 100000000);
  EXPECT_EQ(6, big.thumbHeight);
  EXPECT_EQ(16 + 130 * 1000000000LL / 1900000000, big.thumb.top);
  EXPECT_EQ(1900000000LL * 65 / 130, big.PositionFromThumbTop(16 + 65));
}

TEST(ProgressGeometryTest, FillEdge) {
  const SkinRect fill{12, 0, 499, 40};  // 487 wide
  struct Case { int32_t min, max, pos, edge; } cases[] = {
      {0, 10000, 0, 12}, {0, 10000, 5000, 12 + 243}, {0, 10000, 10000, 499}, {0, 10000, 9950, 12 + 484},
      {0, 100, 1, 16}, {50, 50, 50, 12}, {0, 0, 7, 12}, {10, 20, 15, 12 + 243},
  };
  for (const Case& c : cases) EXPECT_EQ(c.edge, ProgressFillEdge(fill, c.min, c.max, c.pos)) << c.pos;
}

TEST(SkinShapesTest, OctagonAndRoundedTop) {
  SkinPoint octagon[8];
  ButtonCornerPolygon(111, 33, 5, octagon);
  const std::vector<SkinPoint> expected = {{0, 5}, {5, 0}, {106, 0}, {111, 5}, {111, 27}, {106, 32}, {5, 32}, {0, 27}};
  EXPECT_EQ(expected, std::vector<SkinPoint>(octagon, octagon + 8));
  SkinPoint rounded[kRoundedTopPoints];
  RoundedTopPolygon(530, 400, rounded);
  EXPECT_EQ((SkinPoint{0, 5}), rounded[0]);
  EXPECT_EQ((SkinPoint{524, 0}), rounded[7]);
  EXPECT_EQ((SkinPoint{529, 3}), rounded[11]);
  EXPECT_EQ((SkinPoint{530, 400}), rounded[14]);
  EXPECT_EQ((SkinPoint{0, 400}), rounded[15]);
  EXPECT_EQ(rounded[0], rounded[16]);
}

TEST(SkinCaptionTest, PlacesAndFont) {
  const SkinRect client{0, 0, 530, 400};
  EXPECT_EQ((SkinPoint{503, 4}), CloseButtonPosition(client));
  EXPECT_EQ((SkinPoint{480, 4}), MinimizeButtonPosition(client));
  EXPECT_EQ((SkinRect{10, 5, 540, 27}), CaptionTextRect(530, false));
  EXPECT_EQ((SkinRect{30, 5, 560, 27}), CaptionTextRect(530, true));
  struct Font { int32_t height, dpi, caption; } fonts[] = {
      {-11, 96, -12},  // 8 points → 9 points at 96 dpi
      {-13, 96, -15},  // 10 → 11 (9.75 rounds to 10)
      {-16, 120, -18}, // 10 → 11 at 120 dpi
      {11, 96, 9},     // a positive (cell) height: -8 points → -7
  };
  for (const Font& f : fonts) EXPECT_EQ(f.caption, CaptionFontHeight(f.height, f.dpi)) << f.height << "@" << f.dpi;
  EXPECT_EQ(-1, SkinMulDiv(5, 5, 0));
  EXPECT_EQ(3, SkinMulDiv(5, 1, 2));    // 2.5 away from zero
  EXPECT_EQ(-3, SkinMulDiv(-5, 1, 2));
  EXPECT_EQ(-3, SkinMulDiv(5, 1, -2));
}

TEST(StaticFormatTest, StyleBitsAndPlacement) {
  const uint32_t base = kDtNoPrefix | kDtWordBreak;
  struct Case { uint32_t extra, style, format; } cases[] = {
      {0, 0, base},
      {kDtVCenter, 0, base | kDtVCenter},
      {0, 0x1, base | kDtCenter},                                           // SS_CENTER
      {0, 0x2, base | kDtRight},                                            // SS_RIGHT
      {0, 0xC, kDtNoPrefix | kDtSingleLine},                                // SS_LEFTNOWORDWRAP: one line
      {0, 0x4000, base | kDtWordEllipsis},                                  // SS_ENDELLIPSIS
      {0, 0xC000, base | kDtWordEllipsis | kDtPathEllipsis | kDtSingleLine},  // SS_WORDELLIPSIS
      {0, 0x8000, base | kDtWordEllipsis | kDtPathEllipsis | kDtSingleLine},  // SS_PATHELLIPSIS
      {kDtBottom, 0x800C, kDtNoPrefix | kDtBottom | kDtSingleLine | kDtPathEllipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(c.format, StaticTextFormat(c.extra, c.style)) << std::hex << c.style;
  EXPECT_EQ(5, StaticTextOffset(kDtVCenter, 19, 8));
  EXPECT_EQ(11, StaticTextOffset(kDtBottom, 19, 8));
  EXPECT_EQ(5, StaticTextOffset(kDtBottom | kDtVCenter, 19, 8));
  EXPECT_EQ(0, StaticTextOffset(kDtVCenter | kDtEndEllipsis, 19, 8));
  EXPECT_EQ(0, StaticTextOffset(kDtVCenter | kDtPathEllipsis, 19, 8));
  EXPECT_EQ(0, StaticTextOffset(0, 19, 8));
}

TEST(SkinLayoutTableTest, ImageSets) {
  SkinLayoutTable layout;
  const SkinImageSet sets[] = {{1004, 1, 2, 3, 4, 0, 0}, {1022, 5, 6, 0, 0, 0, 0}};
  EXPECT_TRUE(layout.AddImageSets(sets, 2));
  ASSERT_NE(nullptr, layout.FindImageSet(1022));
  EXPECT_EQ(6u, layout.FindImageSet(1022)->hover);
  EXPECT_EQ(nullptr, layout.FindImageSet(1067));
  // A set whose id is there stops the append: the sets before it stay.
  const SkinImageSet more[] = {{1067, 7, 0, 0, 0, 0, 0}, {1004, 9, 0, 0, 0, 0, 0}, {1024, 8, 0, 0, 0, 0, 0}};
  EXPECT_FALSE(layout.AddImageSets(more, 3));
  EXPECT_EQ(3u, layout.ImageSetCount());
  EXPECT_EQ(1u, layout.FindImageSet(1004)->normal);
  EXPECT_EQ(nullptr, layout.FindImageSet(1024));
  layout.ResetTable();
  EXPECT_EQ(0u, layout.ImageSetCount());
}

TEST(SkinLayoutTableTest, ResolveOnceInPlace) {
  ControlLayout table[] = {
      {1, -85, -41, 10, 10, "", kLayoutPlace | kLayoutStatic, nullptr, 0, 0},
      {2, 9, 52, 10, 10, "", 0, nullptr, 0xC8C8C8, 0x111111},
      {3, 0, -1, 10, 10, "", kLayoutPushButton, nullptr, 0, 0},
      {2, 1, 1, 1, 1, "", kLayoutPlace, nullptr, 0, 0},
      {0, -5, -5, 0, 0, "", 0, nullptr, 0, 0},
  };
  SkinLayoutTable layout;
  EXPECT_EQ(nullptr, layout.FindRecord(1));
  layout.Resolve(530, 400);  // no table: nothing
  EXPECT_FALSE(layout.Resolved());
  layout.SetTable(table);
  layout.defaultTextColour = 0xABCDEF;
  layout.Resolve(530, 400);
  EXPECT_EQ(445, table[0].x);
  EXPECT_EQ(359, table[0].y);
  EXPECT_EQ(0xABCDEFu, table[0].textColour);
  EXPECT_EQ(0xFFFFFFu, table[0].backgroundColour);
  EXPECT_EQ(9, table[1].x);
  EXPECT_EQ(0xC8C8C8u, table[1].textColour);
  EXPECT_EQ(0x111111u, table[1].backgroundColour);
  EXPECT_EQ(399, table[2].y);
  EXPECT_EQ(-5, table[4].x);  // the end record is left alone
  // Once resolved, a second resolve (even for another size) changes nothing.
  layout.Resolve(100, 100);
  EXPECT_EQ(445, table[0].x);
  // After a reset the records keep their resolved values.
  layout.ResetTable();
  layout.SetTable(table);
  layout.Resolve(100, 100);
  EXPECT_EQ(445, table[0].x);
  // Lookups: the first record of an id; for a button, the first that places
  // or is a push button.
  EXPECT_EQ(&table[1], layout.FindRecord(2));
  EXPECT_EQ(&table[3], layout.FindButtonRecord(2));
  EXPECT_EQ(&table[2], layout.FindButtonRecord(3));
  EXPECT_EQ(nullptr, layout.FindRecord(4));
}

TEST(SkinLayoutTableTest, ProgressTables) {
  for (bool patchNotes : {false, true}) {
    ControlLayout* t = ProgressLayoutTable(patchNotes);
    EXPECT_EQ(1067, t[0].id);
    EXPECT_EQ(patchNotes ? 0x90u : 0x4090u, t[0].flags);
    EXPECT_EQ(1022, t[1].id);
    EXPECT_EQ(-85, t[1].y);
    EXPECT_EQ(0x82u, t[1].flags);
    EXPECT_EQ(0x20A0u, t[2].flags);
    EXPECT_EQ(0xC8C8C8u, t[2].textColour);
    EXPECT_EQ(1004, t[3].id);
    EXPECT_EQ(0x84u, t[3].flags);
    EXPECT_EQ(0, t[4].id);
  }
  EXPECT_NE(ProgressLayoutTable(false), ProgressLayoutTable(true));
}
