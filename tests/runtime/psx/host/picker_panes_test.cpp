// The selector's panes worked out by hand for two panels on a 1000x500 surface (shares 0.6 and
// 0.4, slant 0.1): pictures centred in their slanted boxes, a logo at its place, the tints, and the
// seam between the panels.
#include "runtime/psx/host/picker_panes.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/psx/host/saved_logo.h"
#include "runtime/psx/render/render_device.h"

namespace {

using psx::host::PanelSource;
using psx::render::Pane;

SDL_GPUTexture* fakeTexture(std::uintptr_t n) { return reinterpret_cast<SDL_GPUTexture*>(n); }

struct PaneCase {
  const char* what;
  std::size_t index;
  SDL_GPUTexture* texture;
  bool filled;
  float x, y, width, height;
  std::array<float, 4> seam;
  std::array<float, 4> tint;
};

TEST(PickerPanes, TwoPanelsWithPicturesALogoAndTheirSeam) {
  psx::host::PickerLayout layout(2, {0.6f, 0.1f, 0.25f});
  layout.setSurface(1000, 500);
  // Panel 0: corners 0/550 at the top, 0/650 at the bottom, box 0..650. Panel 1: 550/1000 and
  // 650/1000, box 550..1000.
  ASSERT_EQ(layout.panel(0).box, (psx::host::PanelRect{0, 0, 650, 500}));
  ASSERT_EQ(layout.panel(1).box, (psx::host::PanelRect{550, 0, 450, 500}));
  const psx::host::PanelLogo logo(psx::host::LogoImage{100, 50, std::vector<std::uint8_t>(100 * 50 * 4, 0xFF)});
  PanelSource sources[2];
  sources[0].picture = {fakeTexture(0x10), {640, 480}, 0, 0, 640, 480};
  sources[1].picture = {fakeTexture(0x20), {455, 500}, 0, 0, 455, 500};  // wider than its box
  sources[1].logo = &logo;

  psx::render::RenderDevice device;  // not brought up: the logo has no texture yet
  psx::host::PickerPanes panes;
  const std::vector<Pane> all = panes.build(layout, sources, 0, device);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(panes.panes.size(), 3u);
  EXPECT_EQ(panes.seams.size(), 1u);

  const std::array<float, 4> first{0, 0, 550, 650};
  const std::array<float, 4> second{550, 650, 1000, 1000};
  const psx::host::PanelRect place = layout.panel(1).logoRect({100, 50}, {100, 50});
  ASSERT_GT(place.width, 0);
  const PaneCase cases[] = {
      {"picture 0, centred", 0, fakeTexture(0x10), false, 5, 10, 640, 480, first, psx::host::kFocusedTint},
      {"picture 1, wider than its box: offset truncated toward zero", 1, fakeTexture(0x20), false, 548, 0, 455, 500,
       second, psx::host::kUnfocusedTint},
      {"logo 1", 2, nullptr, false, static_cast<float>(place.x), static_cast<float>(place.y),
       static_cast<float>(place.width), static_cast<float>(place.height), second, psx::host::kUnfocusedTint},
      // Seam width floor(0.005 x 500) = 2, one pixel each side of the right edge of panel 0.
      {"seam", 3, nullptr, true, 549, 0, 102, 500, {549, 649, 551, 651}, psx::host::kSeamTint},
  };
  for (const PaneCase& c : cases) {
    const Pane& pane = all[c.index];
    EXPECT_EQ(pane.texture, c.texture) << c.what;
    EXPECT_EQ(pane.filled, c.filled) << c.what;
    EXPECT_EQ(pane.x, c.x) << c.what;
    EXPECT_EQ(pane.y, c.y) << c.what;
    EXPECT_EQ(pane.width, c.width) << c.what;
    EXPECT_EQ(pane.height, c.height) << c.what;
    EXPECT_EQ(pane.seam, c.seam) << c.what;
    EXPECT_EQ(pane.tint, c.tint) << c.what;
  }
}

TEST(PickerPanes, APanelWithoutPictureOrLogoGivesOnlyItsSeamAndNoSourcesGiveNothing) {
  psx::host::PickerLayout layout(3, {0.6f, 0.1f, 0.25f});
  layout.setSurface(300, 200);  // seam width floor(1.0) = 1
  psx::render::RenderDevice device;
  psx::host::PickerPanes panes;
  const PanelSource sources[3] = {};
  const std::vector<Pane> all = panes.build(layout, sources, 1, device);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].filled);
  EXPECT_EQ(all[0].width, static_cast<float>(std::abs(layout.panel(0).bottomRight - layout.panel(0).topRight) + 1));
  EXPECT_TRUE(panes.build(layout, {}, 0, device).empty());
  EXPECT_TRUE(panes.seams.empty());
}

}  // namespace
