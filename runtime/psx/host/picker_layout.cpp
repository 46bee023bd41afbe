/*
 * Turns shares of the surface width into slanted panel outlines and places logos inside them. A
 * selection change only rewrites the target shares; each advance moves the current shares part of
 * the way there, and the geometry is computed afresh from whichever set of shares is asked for.
 * Until a surface size is set, the layouts come out empty.
 */
#include "runtime/psx/host/picker_layout.h"

#include <algorithm>
#include <cmath>

namespace psx::host {
namespace {

constexpr float kSettled = 0.0005f;
constexpr double kLogoLine = 0.2;  // the logo is centred on the row at this fraction of the height
constexpr int kBisectionSteps = 24;

std::int32_t rounded(double v) { return static_cast<std::int32_t>(std::lround(v)); }

// A logo of size {w, h} at scale t: its rectangle, when it fits between the slanted edges.
struct Placement {
  bool fits = false;
  PanelRect rect;
};

// The edges are straight lines, so the narrowest room over the logo's height lies at its top or
// bottom; taking the tighter of the two on each side works for either direction of slant. A logo
// that would rise above the panel does not fit.
Placement place(const PanelLayout& panel, LogoSize size, double t) {
  const double height = panel.box.height;
  const double c = size.height * t;
  const double e = kLogoLine * height - c / 2;
  if (e < 0) return {};
  const auto edge = [&](std::int32_t top, std::int32_t bottom, double y) {
    return top + (bottom - top) * y / height;
  };
  const double left = std::max(edge(panel.topLeft, panel.bottomLeft, e),
                               edge(panel.topLeft, panel.bottomLeft, e + c));
  const double right = std::min(edge(panel.topRight, panel.bottomRight, e),
                                edge(panel.topRight, panel.bottomRight, e + c));
  const double room = right - left;
  const double w = size.width * t;
  if (w > room) return {};
  return {true, PanelRect{static_cast<std::int32_t>(std::ceil(left + (room - w) / 2)), rounded(e),
                          rounded(w), rounded(c)}};
}

}  // namespace

PanelRect PanelLayout::logoRect(LogoSize logo, LogoSize fit) const {
  const PanelRect empty{box.x, 0, 0, 0};
  if (logo.width <= 0 || logo.height <= 0 || fit.width <= 0 || fit.height <= 0 || box.height <= 0)
    return empty;
  // The scale is chosen by fit and then applied to the logo, so panels with equal room show their
  // logos at one scale. With height 480 the line is at 96: a fit height of 50 passes at scale 3
  // (top at 21) and fails at 4 (top at -4).
  for (std::int32_t t = box.width / fit.width; t >= 1; --t) {
    if (place(*this, fit, t).fits) return place(*this, logo, t).rect;
  }
  double low = 0, high = 1;
  // Halving works because a scale that fits implies that every smaller one does. Low only takes
  // scales that fitted, so the final placement uses a tested one, or 0 when none did.
  for (int step = 0; step < kBisectionSteps; ++step) {
    const double middle = (low + high) / 2;
    (place(*this, fit, middle).fits ? low : high) = middle;
  }
  return place(*this, logo, low).rect;
}

PickerLayout::PickerLayout(int count, Motion motion)
    : count_(std::clamp(count, 0, kMaxPickerPanels)), motion_(motion) {
  motion_.selectedShare = std::clamp(motion_.selectedShare, 0.0f, 1.0f);
  motion_.widthResponse = std::clamp(motion_.widthResponse, 0.01f, 1.0f);
  target_.assign(static_cast<std::size_t>(count_), 0.0f);
  retarget(0);
  // Starting at the targets keeps the first frames from animating.
  current_ = target_;
}

void PickerLayout::retarget(int i) {
  if (count_ == 0) return;
  // A single panel takes the whole width, which also avoids dividing by count - 1 = 0 below.
  if (count_ == 1) {
    target_[0] = 1.0f;
    return;
  }
  const float other = (1.0f - motion_.selectedShare) / static_cast<float>(count_ - 1);
  std::fill(target_.begin(), target_.end(), other);
  target_[static_cast<std::size_t>(std::clamp(i, 0, count_ - 1))] = motion_.selectedShare;
}

void PickerLayout::setSurface(std::int32_t width, std::int32_t height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
}

bool PickerLayout::advance() {
  bool moving = false;
  for (std::size_t i = 0; i < current_.size(); ++i) {
    const float gap = target_[i] - current_[i];
    if (std::fabs(gap) <= kSettled) {
      current_[i] = target_[i];
    } else {
      // With a response of 0.25 a gap of 0.4 shrinks to 0.3, then 0.225; it would never reach zero
      // by itself, hence the snap above.
      current_[i] += gap * motion_.widthResponse;
      moving = true;
    }
  }
  return moving;
}

PanelLayout PickerLayout::layoutAt(int i, std::span<const float> shares) const {
  const int n = static_cast<int>(shares.size());
  if (i < 0 || i >= n || width_ <= 0 || height_ <= 0) return {};
  const double w = width_;
  double before = 0;
  for (int k = 0; k < i; ++k) before += shares[static_cast<std::size_t>(k)];
  const bool first = i == 0;
  const bool last = i == n - 1;
  // Both edges round the same running sum that the neighbour uses, so adjacent panels meet without
  // a gap or overlap; the last one ends at the full width whatever the shares add up to.
  const std::int32_t x0 = rounded(w * before);
  const std::int32_t x1 =
      last ? width_ : rounded(w * (before + shares[static_cast<std::size_t>(i)]));
  PanelLayout layout;
  layout.strip = {x0, 0, std::max(x1 - x0, 0), height_};
  const std::int32_t l = rounded(w * motion_.slant);
  // Half the slant goes to each side of the boundary: at width 1000 and slant 0.1, a boundary at
  // 600 runs from 550 at the top to 650 at the bottom.
  const std::int32_t m = (l + 1) / 2;
  layout.slant = l;
  layout.topLeft = first ? 0 : x0 - m;
  layout.topRight = last ? width_ : x1 - m;
  layout.bottomLeft = first ? 0 : x0 - m + l;
  layout.bottomRight = last ? width_ : x1 - m + l;
  const std::int32_t boxX = std::min(layout.bottomLeft, layout.topLeft);
  layout.box = {boxX, 0, std::max(std::max(layout.bottomRight, layout.topRight) - boxX, 0),
                height_};
  return layout;
}

LogoSize PickerLayout::imageSize(int i) const {
  // Uses the targets, so the size stays constant while the shares ease.
  const PanelLayout layout = layoutAt(i, target_);
  return {layout.box.width, layout.box.height};
}

}  // namespace psx::host
