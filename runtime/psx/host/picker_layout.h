#pragma once
// The title selector's geometry: up to eight slanted panels side by side across the surface, the
// focused one wider, every panel's share of the width easing toward its target each frame. The
// outer edges of the first and last panels are straight. Pure functions of their inputs.

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/psx/host/saved_logo.h"

namespace psx::host {

inline constexpr int kMaxPickerPanels = 8;

struct PanelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PanelRect&) const = default;
};

// One panel's geometry in present-image pixels.
struct PanelLayout {
  PanelRect strip;           // the straight strip of the panel's share
  std::int32_t topLeft = 0;  // x of the slanted panel's corners
  std::int32_t topRight = 0;
  std::int32_t bottomLeft = 0;
  std::int32_t bottomRight = 0;
  PanelRect box;  // bounding box of the slanted panel
  std::int32_t slant = 0;

  // Where a logo of that size goes: centred on the line at a fifth of the height, between the
  // slanted edges, at the largest whole scale at which `fit` (the largest logo of all panels)
  // fits, else at the largest fraction that does; empty when there is nothing to place.
  PanelRect logoRect(LogoSize logo, LogoSize fit) const;
  bool operator==(const PanelLayout&) const = default;
};

class PickerLayout {
 public:
  struct Motion {
    float selectedShare = 0.6f;   // clamped to 0..1
    float slant = 0.1f;           // fraction of the surface width
    float widthResponse = 0.25f;  // clamped to 0.01..1
  };

  PickerLayout(int count, Motion motion);

  // Gives panel i the selected share; the others share the rest evenly.
  void retarget(int i);
  void setSelection(int i) { retarget(i); }
  void setSurface(std::int32_t width, std::int32_t height);
  // Eases every share toward its target; whether any was still moving.
  bool advance();

  PanelLayout panel(int i) const { return layoutAt(i, current_); }
  PanelLayout layoutAt(int i, std::span<const float> shares) const;
  // The bounding size of panel i once the shares reach their targets.
  LogoSize imageSize(int i) const;

  int count() const { return count_; }
  std::span<const float> targets() const { return target_; }
  std::span<const float> shares() const { return current_; }

 private:
  int count_;
  Motion motion_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<float> target_;
  std::vector<float> current_;
};

}  // namespace psx::host
