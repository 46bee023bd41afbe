/*
 * Turns the size of the present image and the displayed rectangle into a viewport and the shader's
 * sampling values. Source width, line count and pixel packing are settled first, then the shape
 * the picture should have, and from that either a crop (pane) or a centred viewport. The uniforms
 * come last because they need the width and height left after cropping.
 */
#include "runtime/psx/render/present_plan.h"

#include <algorithm>

namespace psx::present {

PresentPlan planPresent(const PresentInputs& in) {
  PresentPlan plan;
  if (in.sinkWidth <= 0 || in.sinkHeight <= 0) return plan;
  plan.build = true;
  plan.sinkWidth = in.sinkWidth;
  plan.sinkHeight = in.sinkHeight;
  const std::int32_t s = in.sourceScale;
  const std::int32_t scale = s >= 2 ? s : 1;
  plan.sourceScale = s >= 2 ? s : 0;

  std::int32_t picture = in.pictureWidth;
  if (s < 2 && in.nativeWidthHint > 0 && in.nativeWidthHint < in.pictureWidth) picture = in.nativeWidthHint;
  const std::int32_t packed = s < 2 ? in.rgb24 : 0;
  const std::int32_t native = in.nativeWidth > 0 ? in.nativeWidth : std::max(picture, 1);
  std::int32_t scan = in.scanLines > 0 ? in.scanLines : in.pictureHeight;
  const std::int32_t scanOffset = in.scanLines > 0 ? in.scanOffset : 0;

  std::int64_t aw = 0;
  std::int64_t ah = 0;
  if (in.aspectWidth > 0 && in.aspectHeight > 0) {
    aw = in.aspectWidth;
    ah = in.aspectHeight;
  } else {
    // Without a given aspect the native width stands for 4:3 and a widened picture grows in
    // proportion: 426 over a native 320 gives 1704:960, about 16:9.
    aw = std::int64_t{4} * std::max(picture, 1);
    ah = std::int64_t{3} * native;
  }

  const std::int64_t sw = in.sinkWidth;
  const std::int64_t sh = in.sinkHeight;
  std::int32_t cropX = 0;
  std::int32_t cropY = 0;
  if (in.pane != 0) {
    // Cover: the pane is filled and the picture cropped.
    plan.viewportWidth = in.sinkWidth;
    plan.viewportHeight = in.sinkHeight;
    // The ratios are compared by 64-bit cross products. A 320 wide picture of 1280:960 in a
    // 400x600 pane gives 768000 > 384000, so 160 columns stay and cropX is 80.
    if (aw * sh > ah * sw) {
      const auto narrowed = static_cast<std::int32_t>(picture * sw * ah / (aw * sh));
      cropX = (picture - narrowed) / 2;
      picture = narrowed;
    } else {
      const auto shortened = static_cast<std::int32_t>(scan * sh * aw / (ah * sw));
      cropY = (scan - shortened) / 2;
      scan = shortened;
    }
  } else {
    // Contain: letterbox or pillarbox (32-bit quotients).
    const auto aw32 = static_cast<std::int32_t>(aw);
    const auto ah32 = static_cast<std::int32_t>(ah);
    if (ah * sw < aw * sh) {
      plan.viewportWidth = in.sinkWidth;
      plan.viewportHeight = ah32 * in.sinkWidth / aw32;
    } else {
      // A picture of 1280:960 in 1920x1080 gets 1440x1080, placed at x 240.
      plan.viewportHeight = in.sinkHeight;
      plan.viewportWidth = aw32 * in.sinkHeight / ah32;
    }
    plan.viewportX = (in.sinkWidth - plan.viewportWidth) / 2;
    plan.viewportY = (in.sinkHeight - plan.viewportHeight) / 2;
  }

  PresentUniforms& u = plan.uniforms;
  // Packed pixels take 3 bytes while in.x counts 2-byte units: cropX 80 and in.x 10 start at byte
  // 260. No scale is needed there, as packed is 0 from scale 2 up.
  u.disp[0] = packed == 1 ? cropX * 3 + in.x * 2 : (cropX + in.x) * scale;
  u.disp[1] = (cropY - scanOffset + in.y) * scale;
  u.disp[2] = picture * scale;
  u.disp[3] = scan * scale;
  u.fade = {in.fadeKind, in.fadeRed, in.fadeGreen, in.fadeBlue};
  u.fmt = {packed, in.y * scale, (in.pictureHeight + in.y) * scale, 0};
  if (in.cropWidth > 0) {
    u.cols = {(in.x + in.cropStart) * scale, (in.x + in.cropStart + in.cropWidth) * scale, 0, 0};
  } else {
    u.cols = {u.disp[0], u.disp[0] + u.disp[2], 0, 0};
  }
  return plan;
}

}  // namespace psx::present
