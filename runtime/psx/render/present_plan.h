#pragma once
// Planning of the present pass: where the displayed picture lands in the present image and the
// uniform block of the present shader that samples it. A pure function of its inputs.

#include <array>
#include <cstdint>

namespace psx::present {

// What the present planner is given; every field is zero unless set.
struct PresentInputs {
  std::int32_t sinkWidth = 0;
  std::int32_t sinkHeight = 0;
  std::int32_t x = 0;  // origin of the displayed rectangle in source units
  std::int32_t y = 0;
  std::int32_t pictureWidth = 0;  // widened when the presentation is wide
  std::int32_t pictureHeight = 0;
  std::int32_t nativeWidth = 0;  // the displayed VRAM rectangle's own width
  std::int32_t sourceScale = 0;  // record picture scale when 2 or more
  std::int32_t fadeKind = 0;     // 0 none, 1 add, 2 subtract
  std::int32_t fadeRed = 0;
  std::int32_t fadeGreen = 0;
  std::int32_t fadeBlue = 0;
  std::int32_t rgb24 = 0;
  std::int32_t nativeWidthHint = 0;
  std::int32_t pane = 0;
  std::int32_t scanLines = 0;  // nominal line count of the scanout window
  std::int32_t scanOffset = 0;  // the picture's first line in it
  std::int32_t cropStart = 0;
  std::int32_t cropWidth = 0;
  std::int32_t aspectWidth = 0;
  std::int32_t aspectHeight = 0;
};

// The present shader's 64-byte uniform block.
struct PresentUniforms {
  std::array<std::int32_t, 4> disp{};  // source x, y, width, height (x in bytes for 24-bit)
  std::array<std::int32_t, 4> fade{};  // kind, red, green, blue
  std::array<std::int32_t, 4> fmt{};   // 24-bit flag, first visible row, end row, 0
  std::array<std::int32_t, 4> cols{};  // first visible column, end column, 0, 0
  bool operator==(const PresentUniforms&) const = default;
};
static_assert(sizeof(PresentUniforms) == 64);

struct PresentPlan {
  bool build = false;
  std::int32_t sinkWidth = 0;
  std::int32_t sinkHeight = 0;
  std::int32_t viewportX = 0;
  std::int32_t viewportY = 0;
  std::int32_t viewportWidth = 0;
  std::int32_t viewportHeight = 0;
  PresentUniforms uniforms;
  std::int32_t sourceScale = 0;
};

PresentPlan planPresent(const PresentInputs& in);

}  // namespace psx::present
