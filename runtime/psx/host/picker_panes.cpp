/*
 * Builds the list of panes for one selector frame from the layout and one source per panel, where
 * the index of a source is its panel's index. A first pass over the logos finds the size that sets
 * their common scale; a second adds picture, logo and seam for each panel. Pictures and logos are
 * collected apart from the seams and joined at the end. Each build replaces the lists of the
 * previous one.
 */
#include "runtime/psx/host/picker_panes.h"

#include <algorithm>
#include <cmath>

#include "brisel/log.h"
#include "runtime/psx/host/saved_logo.h"

namespace psx::host {
namespace {

const brisel::Channel kPanesChannel{"picker"};

// The order is top left, bottom left, top right, bottom right; the seam panes below fill their
// four values in the same order.
std::array<float, 4> edgesOf(const PanelLayout& panel) {
  return {static_cast<float>(panel.topLeft), static_cast<float>(panel.bottomLeft), static_cast<float>(panel.topRight),
          static_cast<float>(panel.bottomRight)};
}

}  // namespace

std::vector<psx::render::Pane> PickerPanes::build(const PickerLayout& layout, std::span<const PanelSource> sources,
                                                  int focused, psx::render::RenderDevice& device) {
  // Cleared before the early return, so a build without sources leaves no panes from an earlier
  // frame behind.
  panes.clear();
  seams.clear();
  if (sources.empty()) return {};
  const std::int32_t height = layout.panel(0).box.height;
  LogoSize fit;
  for (const PanelSource& source : sources) {
    if (source.logo == nullptr) continue;
    // Width and height are maximised separately, so fit may match no single logo: 200x40 and
    // 120x60 give 200x60.
    fit.width = std::max(fit.width, source.logo->size().width);
    fit.height = std::max(fit.height, source.logo->size().height);
  }
  std::int32_t seamWidth = static_cast<std::int32_t>(std::floor(0.005 * height));
  // The seam is half a percent of the height, rounded down and at least one pixel: 3 at height
  // 720, 1 at height 240.
  if (seamWidth < 2) seamWidth = 1;
  const float halfSeam = static_cast<float>(seamWidth) / 2;
  const int count = static_cast<int>(sources.size());
  for (int i = 0; i < count; ++i) {
    const PanelSource& source = sources[static_cast<std::size_t>(i)];
    const PanelLayout panel = layout.panel(i);
    const std::array<float, 4> tint = i == focused ? kFocusedTint : kUnfocusedTint;
    const PresentedPicture& picture = source.picture;
    // A panel without a usable picture simply gets no picture pane; its logo and seam are still
    // added.
    if (picture.texture != nullptr && picture.size.width > 0 && picture.size.height > 0 && picture.width > 0 &&
        picture.height > 0) {
      const auto width = static_cast<std::int32_t>(picture.size.width);
      const auto pictureHeight = static_cast<std::int32_t>(picture.size.height);
      psx::render::Pane pane;
      pane.texture = picture.texture;
      // Centred on the panel's current box, which changes while the shares ease. A picture wider
      // than the box gets an offset that spreads the excess over both sides.
      pane.x = static_cast<float>(panel.box.x + (panel.box.width - width) / 2);
      pane.y = static_cast<float>(panel.box.y + (panel.box.height - pictureHeight) / 2);
      pane.width = static_cast<float>(width);
      pane.height = static_cast<float>(pictureHeight);
      pane.seam = edgesOf(panel);
      pane.tint = tint;
      panes.push_back(pane);
    }
    const bool hasLogo = source.logo != nullptr && source.logo->size().width > 0 && source.logo->size().height > 0;
    if (hasLogo) {
      const PanelRect place = panel.logoRect(source.logo->size(), fit);
      psx::render::Pane pane;
      pane.texture = source.logo->texture(device);
      pane.x = static_cast<float>(place.x);
      pane.y = static_cast<float>(place.y);
      pane.width = static_cast<float>(place.width);
      pane.height = static_cast<float>(place.height);
      pane.seam = edgesOf(panel);
      pane.tint = tint;
      panes.push_back(pane);
    }
    brisel::debug(kPanesChannel, "panel {} picture {}x{} logo {} cover {}x{} at {},{}", i, picture.size.width,
                  picture.size.height, hasLogo ? "yes" : "no", panel.box.width, panel.box.height, panel.box.x,
                  panel.box.y);
    // Each panel adds the seam on its right side, so the last one adds none and N panels have N -
    // 1 seams.
    if (i == count - 1) continue;
    const auto topRight = static_cast<float>(panel.topRight);
    const auto bottomRight = static_cast<float>(panel.bottomRight);
    psx::render::Pane seam;
    seam.filled = true;
    // The pane spans the whole sweep of the slanted seam: edges at 550 and 650 with a half width
    // of 1.5 give x 548.5 and width 103.
    seam.x = std::min(topRight, bottomRight) - halfSeam;
    seam.width = std::max(topRight, bottomRight) + halfSeam - seam.x;
    seam.y = 0;
    seam.height = static_cast<float>(height);
    seam.seam = {topRight - halfSeam, bottomRight - halfSeam, topRight + halfSeam, bottomRight + halfSeam};
    seam.tint = kSeamTint;
    seams.push_back(seam);
  }
  std::vector<psx::render::Pane> all = panes;
  // Seams go last so that they follow the pictures on both of their sides in the list.
  all.insert(all.end(), seams.begin(), seams.end());
  return all;
}

}  // namespace psx::host
