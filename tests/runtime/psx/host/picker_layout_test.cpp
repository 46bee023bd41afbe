// The selector's panel geometry, against values worked out by hand on a 1000 x 500 surface.
#include "runtime/psx/host/picker_layout.h"

#include <gtest/gtest.h>

namespace {

using psx::host::LogoSize;
using psx::host::PanelLayout;
using psx::host::PanelRect;
using psx::host::PickerLayout;

// Checks panel shares, slanted corners and logo placement with numbers small enough to follow by
// hand. This helper sets the selection and the surface, then calls advance() until it reports no
// more movement, so the corner and logo tests read settled panels and not a frame of the
// animation. The easing test drives advance() itself, because there the frames in between are what
// matters.
PickerLayout layoutOf(int count, int selected, float slant = 0.1f) {
  PickerLayout layout(count, PickerLayout::Motion{0.6f, slant, 0.25f});
  layout.setSelection(selected);
  layout.setSurface(1000, 500);
  while (layout.advance()) {
  }
  return layout;
}

TEST(PickerLayout, SharesAndSlantedCornersWithStraightOuterEdges) {
  struct Case {
    int count, selected, panel;
    float slant;
    PanelRect strip;
    std::int32_t topLeft, topRight, bottomLeft, bottomRight;
    PanelRect box;
  };
  // The selected panel takes 0.6 of the width and the others split the rest, so three panels with
  // the middle one selected are 200, 600 and 200 wide. An inner edge leans by slant x width, 0.1 x
  // 1000 = 100, half to each side of the strip's border: 600 becomes 550 at the top and 650 at the
  // bottom. The box spans the outermost corners, so neighbouring boxes overlap.
  const Case cases[] = {
      {1, 0, 0, 0.1f, {0, 0, 1000, 500}, 0, 1000, 0, 1000, {0, 0, 1000, 500}},
      {2, 0, 0, 0.1f, {0, 0, 600, 500}, 0, 550, 0, 650, {0, 0, 650, 500}},
      {2, 0, 1, 0.1f, {600, 0, 400, 500}, 550, 1000, 650, 1000, {550, 0, 450, 500}},
      {2, 1, 0, 0.1f, {0, 0, 400, 500}, 0, 350, 0, 450, {0, 0, 450, 500}},
      {3, 1, 0, 0.1f, {0, 0, 200, 500}, 0, 150, 0, 250, {0, 0, 250, 500}},
      {3, 1, 1, 0.1f, {200, 0, 600, 500}, 150, 750, 250, 850, {150, 0, 700, 500}},
      {3, 1, 2, 0.1f, {800, 0, 200, 500}, 750, 1000, 850, 1000, {750, 0, 250, 500}},
      {2, 0, 0, 0.013f, {0, 0, 600, 500}, 0, 593, 0, 606, {0, 0, 606, 500}},  // odd slant: 13, half
                                                                              // 7
  };
  for (const Case& c : cases) {
    const PanelLayout p = layoutOf(c.count, c.selected, c.slant).panel(c.panel);
    const std::string where = std::to_string(c.count) + " panels, panel " + std::to_string(c.panel);
    EXPECT_EQ(p.strip, c.strip) << where;
    EXPECT_EQ(p.topLeft, c.topLeft) << where;
    EXPECT_EQ(p.topRight, c.topRight) << where;
    EXPECT_EQ(p.bottomLeft, c.bottomLeft) << where;
    EXPECT_EQ(p.bottomRight, c.bottomRight) << where;
    EXPECT_EQ(p.box, c.box) << where;
  }
  EXPECT_EQ(layoutOf(3, 1).panel(3), PanelLayout{}) << "no such panel";
  PickerLayout flat(2, {});
  EXPECT_EQ(flat.panel(0), PanelLayout{}) << "no surface yet";
}

TEST(PickerLayout, SharesEaseTowardTheirTargets) {
  PickerLayout layout(2, PickerLayout::Motion{0.6f, 0.1f, 0.25f});
  layout.setSurface(1000, 500);
  EXPECT_FALSE(layout.advance()) << "construction starts at the targets";
  layout.setSelection(1);
  // The size follows the target share, before any advance(): panel 1 will start at 400, its top
  // corner at 350, and 1000 - 350 = 650.
  EXPECT_EQ(layout.imageSize(1), (LogoSize{650, 500})) << "the size it grows to";
  EXPECT_TRUE(layout.advance());
  // Each advance covers a quarter of the remaining distance: 0.6 + 0.25 x (0.4 - 0.6) = 0.55.
  EXPECT_FLOAT_EQ(layout.shares()[0], 0.55f);
  EXPECT_FLOAT_EQ(layout.shares()[1], 0.45f);
  int frames = 1;
  while (layout.advance()) ++frames;
  EXPECT_LT(frames, 30);
  // Quarter steps alone would still be short of the target after 30 frames, so this exact match
  // needs the last step to land on it.
  EXPECT_EQ(layout.shares()[0], layout.targets()[0]) << "settled exactly on the target";
  EXPECT_EQ(layout.shares()[1], layout.targets()[1]);
  EXPECT_FLOAT_EQ(layout.targets()[0], 0.4f);
  PickerLayout clamped(3, PickerLayout::Motion{1.5f, 0.1f, 0.0f});
  clamped.setSelection(7);
  EXPECT_EQ(clamped.targets()[2], 1.0f) << "share clamped to 1, selection to the last panel";
  EXPECT_EQ(clamped.targets()[0], 0.0f);
}

TEST(PickerLayout, LogosSitOnTheirLineAtTheLargestScaleThatFits) {
  const PanelLayout whole = layoutOf(1, 0).panel(0);
  const PanelLayout slanted = layoutOf(2, 0).panel(1);
  const PanelLayout narrow = layoutOf(2, 0).panel(0);
  struct Case {
    // Held by reference, so the panels above are named locals that outlive the table.
    const PanelLayout& panel;
    LogoSize logo, fit;
    PanelRect rect;
  };
  // Logos are centred on y = 100. In the slanted panel the left edge has reached 590 at the logo's
  // bottom, y = 200, which leaves 410 up to 1000; a 400 wide logo then starts at 595. An empty
  // logo or fit size gives a rectangle without area at the box's corner.
  const Case cases[] = {
      {whole, {100, 50}, {100, 50}, {300, 0, 400, 200}},    // scale 4: 5 would rise above the top
      {whole, {50, 20}, {100, 50}, {400, 60, 200, 80}},     // the fit size chooses the scale
      {slanted, {100, 50}, {100, 50}, {595, 0, 400, 200}},  // between the slanted edges
      {narrow, {10, 1000}, {10, 1000}, {275, 0, 2, 200}},   // no whole scale: bisection
      {whole, {0, 5}, {100, 50}, {0, 0, 0, 0}},             // nothing to place
      {slanted, {100, 50}, {0, 50}, {550, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.panel.logoRect(c.logo, c.fit), c.rect) << c.logo.width << "x" << c.logo.height;
  }
}

}  // namespace
