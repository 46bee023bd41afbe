#pragma once
// The title selector's screen as panes: each panel's picture centred in its slanted box, its logo
// above it, the focused panel's in full colour and every other panel's darker and grey, and a
// golden seam between neighbouring panels.

#include <vector>

#include "runtime/psx/host/picker_layout.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/render/pane.h"

namespace psx::render {
class RenderDevice;
}

namespace psx::host {

class PanelLogo;

// What one panel's panes are made of: its presented picture (zeros when it has none) and its logo.
struct PanelSource {
  PresentedPicture picture;
  const PanelLogo* logo = nullptr;
};

// A tint multiplies the colour by its first three values; its fourth is how grey the pane is drawn
// (0 in colour, 1 fully grey).
inline constexpr std::array<float, 4> kFocusedTint{1, 1, 1, 0};
inline constexpr std::array<float, 4> kUnfocusedTint{0.78f, 0.78f, 0.78f, 1};
inline constexpr std::array<float, 4> kSeamTint{0.76f, 0.64f, 0.18f, 0};

class PickerPanes final {
 public:
  // The picture and logo panes of every panel, then the seams.
  std::vector<psx::render::Pane> build(const PickerLayout& layout, std::span<const PanelSource> sources, int focused,
                                       psx::render::RenderDevice& device);

  std::vector<psx::render::Pane> panes;
  std::vector<psx::render::Pane> seams;
};

}  // namespace psx::host
