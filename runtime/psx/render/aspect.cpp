/*
 * Turns the player's aspect setting and the sink's size into one plan of widths, margins and crop
 * band. The two public latch functions go through latch(), which gathers the inputs, lets
 * guestProjectionPlan() do the arithmetic and stores the result in the session. The later queries
 * on width, windows and crop layers read that stored plan, so a latch has to come first. The last
 * part compares native and rendered widths and logs why a requested wide picture stayed narrow.
 */
#include "runtime/psx/render/aspect.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace psx::present {
namespace {

constexpr std::int32_t kNoLimit = 1'048'576;
constexpr char kWideChannel[] = "wide";

PresentationAspect checkedAspect(std::int32_t value) {
  if (value < 0 || value > 3) {
    brisel::error(kWideChannel, "invalid aspect selector {}", value);
    std::abort();
  }
  return static_cast<PresentationAspect>(value);
}

// The widened width of w under aspect a, rounded up to even and kept within the VRAM width.
std::int32_t widen(std::int32_t w, std::uint8_t a, PixelSize sink, std::int32_t vramWidth) {
  if (a == 0 || w <= 0) return w;
  std::int64_t num = 0;
  std::int64_t den = 1;
  switch (a) {
    case 1: num = std::int64_t{w} * 4, den = 3; break;
    case 2: num = std::int64_t{w} * 7, den = 4; break;
    case 3:
      if (sink.width == 0 || sink.height == 0) return w;
      // The sink's shape divided by 4:3 in whole numbers: 1920x1080 gives 5760/4320, the same 4/3
      // as case 1.
      num = std::int64_t{w} * 3 * sink.width;
      den = std::int64_t{4} * sink.height;
      break;
    default: return w;
  }
  // num already holds w, so this compares the widened width with w itself; a sink of 4:3 or
  // narrower leaves the width alone instead of shrinking it.
  if (num <= std::int64_t{w} * den) return w;
  // For w = 320 and aspect 1, 1280/3 rounds up to 427 and the next step makes it 428, so the 108
  // extra columns halve into 54 a side.
  std::int64_t wide = (num + den - 1) / den;
  wide += wide & 1;
  if (vramWidth > 0 && wide > vramWidth) wide = vramWidth & ~1;
  return static_cast<std::int32_t>(wide);
}

ProjectionSession* sessionOf(const Core& core) { return psx::sessionOf<ProjectionSession>(core.parts); }

const GuestWidescreenProjection* titleProjection(const Core& core) {
  const ProjectionSession* session = sessionOf(core);
  return session != nullptr ? session->titleProjection() : nullptr;
}

// The latched plan; a machine without a session has none.
const GuestProjectionPlan& planOf(const Core& core) {
  // The default plan has zero widths and no crop band, so callers need no null check: it reads as
  // neither wide nor cropped.
  static const GuestProjectionPlan kNone{};
  ProjectionSession* session = sessionOf(core);
  return session != nullptr ? session->plan() : kNone;
}

GuestProjectionPlan latch(Core& core, PixelSize display, PixelSize projection, std::int32_t drawWidth) {
  ProjectionSession& session = *sessionOf(core);
  GuestProjectionInputs in;
  in.devicePath = core.renderPath == RenderPath::device;
  const GuestWidescreenProjection* projector = titleProjection(core);
  // Widening needs both a title projection and the record path; without either the aspect is
  // native whatever the player chose, which also rules out a crop band.
  in.aspect = projector != nullptr && core.renderPath == RenderPath::record ? projector->presentationAspect(core)
                                                                             : PresentationAspect::native;
  in.display = display;
  in.projection = projection;
  in.drawWidth = drawWidth;
  in.sink = session.sinkSize();
  in.vramWidth = 1024;
  in.cropMode = session.cropBands();
  session.plan() = guestProjectionPlan(in);
  return session.plan();
}

}  // namespace

PresentationAspect GuestWidescreenProjection::presentationAspect(const Core& core) const {
  const ProjectionSession* session = sessionOf(core);
  return session != nullptr ? presentationAspectFor(session->aspectSelector()) : PresentationAspect::native;
}

RecordWindows GuestWidescreenProjection::pictureBeyondBuffer(Core&) const {
  return {{kNoLimit, kNoLimit}, {kNoLimit, kNoLimit}};
}

PresentationAspect presentationAspectFor(std::int32_t selector) { return checkedAspect(selector); }

GuestProjectionPlan guestProjectionPlan(const GuestProjectionInputs& in) {
  GuestProjectionPlan plan;
  plan.display = in.display;
  plan.projection = in.projection;
  plan.drawWidth = in.drawWidth;
  plan.drawWidthCopy = in.drawWidth;
  const std::uint8_t a = in.devicePath ? 0 : static_cast<std::uint8_t>(in.aspect);
  plan.aspect = a;

  CropBand band;
  if (in.cropMode) {
    // The share of the sink that a 4:3 picture covers, the inverse of the factors in widen(): 3/4
    // for 16:9 and 4/7 for 21:9.
    if (a == 1) band = {3, 4};
    if (a == 2) band = {4, 7};
    if (a == 3 && in.sink.width > 0 && in.sink.height > 0)
      band = cropBandForShare((4.0 * in.sink.height) / (3.0 * in.sink.width));
  }
  plan.cropBandNumerator = band.numerator;
  plan.cropBandDenominator = band.denominator;

  plan.wideDisplay = in.display;
  plan.wideProjection = in.projection;
  // An active band replaces widening: the wide sizes stay equal to the native ones, so the margins
  // below are 0 and widePresentation() is false.
  if (!band.active()) {
    plan.wideDisplay.width = static_cast<std::uint32_t>(
        widen(static_cast<std::int32_t>(in.display.width), a, in.sink, in.vramWidth));
    plan.wideProjection.width = static_cast<std::uint32_t>(
        widen(static_cast<std::int32_t>(in.projection.width), a, in.sink, in.vramWidth));
  }
  const auto wd = static_cast<std::int32_t>(plan.wideDisplay.width);
  const auto wp = static_cast<std::int32_t>(plan.wideProjection.width);
  // With display, projection and draw width all 320 at aspect 1, both wide widths are 428: margins
  // 54, half width 160, last wide column 427, draw shift 108, last draw column 319.
  plan.displayMargin = (wd - static_cast<std::int32_t>(in.display.width)) / 2;
  plan.projectionMargin = (wp - static_cast<std::int32_t>(in.projection.width)) / 2;
  plan.projectionHalfWidth = static_cast<std::int32_t>(in.projection.width) / 2;
  plan.wideProjectionLastColumn = wp - 1;
  plan.drawShift = wd - in.drawWidth;
  plan.drawLastColumn = in.drawWidth - 1;
  return plan;
}

CropBand cropBandForShare(double share) {
  // Written with a negation so that NaN is refused too. A share of 1 or more means a sink no wider
  // than 4:3, and the default band is inactive.
  if (!(share > 0.0) || share >= 1.0) return {};
  double best = 1.0;
  CropBand band;
  for (std::int32_t d = 2; d <= 8; ++d) {
    const auto n = static_cast<std::int32_t>(std::lround(d * share));
    // Rounding can reach 0 or d, which is no band: for 0.75 and d = 2, 1.5 rounds to 2 and is
    // skipped.
    if (n < 1 || n > d - 1) continue;
    const double error = std::fabs(share - static_cast<double>(n) / d);
    // Asks for a real gain, so equal fractions keep the smaller denominator: for 0.75, 3/4 wins at
    // d = 4 and 6/8 does not replace it.
    if (error < best - 1e-12) {
      band = {n, d};
      best = error;
    }
  }
  return band;
}

RecordWindows frameWindowsFor(const GuestProjectionPlan& plan, const RecordWindows& limits) {
  if (plan.wideDisplay.width <= plan.display.width) return {};
  const std::int32_t lm = limits.margins.left;
  const std::int32_t rm = limits.margins.right;
  const std::int32_t lb = limits.beyondBuffer.left;
  const std::int32_t rb = limits.beyondBuffer.right;
  const std::int32_t m = std::max(plan.displayMargin, 0);
  const std::int32_t total = 2 * m;
  const std::int32_t capL = lm < 0 ? 0 : std::min(total, lm);
  const std::int32_t capR = rm < 0 ? 0 : std::min(total, rm);
  // A limited side passes its share to the other. With 108 extra columns and a left limit of 20,
  // right takes 88; with that limit on the right instead, left starts at 54, right stops at 20 and
  // the second assignment raises left to 88.
  std::int32_t left = std::min(m, capL);
  const std::int32_t right = std::min(total - left, capR);
  left = std::min(total - right, capL);
  // Columns neither side may take are still shared out, so the margins add up to the whole extra
  // width: limits of 20 and 20 leave 68, giving 54 and 54. beyondBuffer uses left and right
  // without this share and stays within 20.
  const std::int32_t rest = total - left - right;
  RecordWindows windows;
  windows.margins = {left + rest / 2, right + rest - rest / 2};
  windows.beyondBuffer = {lb < 0 ? 0 : std::min(left, lb), rb < 0 ? 0 : std::min(right, rb)};
  return windows;
}

GuestProjectionPlan latchRecordDisplay(Core& core, PixelSize display) {
  return latch(core, display, display, static_cast<std::int32_t>(display.width));
}

GuestProjectionPlan latchGuestProjection(Core& core, GuestProjectionGeometry geometry) {
  // latch() dereferences the session, and a draw width of 0 would give a last column of -1. The
  // display needs no check, since nativeDisplaySize() replaces each missing dimension.
  if (sessionOf(core) == nullptr || geometry.projection.width == 0 || geometry.projection.height == 0 ||
      geometry.drawWidth <= 0) {
    brisel::error(kWideChannel,
                  "guest projection latch requires a bound Core/Game and positive projection/draw geometry ({}x{}, "
                  "draw={})",
                  geometry.projection.width, geometry.projection.height, geometry.drawWidth);
    std::abort();
  }
  return latch(core, nativeDisplaySize(core), geometry.projection, geometry.drawWidth);
}

PixelSize nativeDisplaySize(Core& core) {
  const psx::gpu::DisplayArea area = core.gpuDevice->displayArea();
  return {static_cast<std::uint32_t>(area.width > 0 ? area.width : 320),
          static_cast<std::uint32_t>(area.height > 0 ? area.height : 240)};
}

bool widePresentation(const Core& core) {
  // The stored plan may date from before a switch to the device path, so the path is asked first.
  if (core.renderPath == RenderPath::device) return false;
  const GuestProjectionPlan& plan = planOf(core);
  return plan.wideDisplay.width > plan.display.width;
}

std::int32_t widePresentationWidth(const Core& core) {
  return static_cast<std::int32_t>(planOf(core).wideDisplay.width);
}

RecordWindows frameWindows(Core& core) {
  const GuestWidescreenProjection* projector = titleProjection(core);
  const RecordWindows limits =
      projector != nullptr ? projector->pictureBeyondBuffer(core) : RecordWindows{{kNoLimit, kNoLimit}, {kNoLimit, kNoLimit}};
  return frameWindowsFor(planOf(core), limits);
}

namespace {

// Whether the packet draws the UI under the band, by the title's classifier.
bool showsUi(Core& core, const CropUiLayers* classifier, CropBand band, std::uint32_t packetAddress) {
  if (classifier == nullptr || packetAddress == 0 || !band.active()) return false;
  return classifier->showsUi(core, packetAddress, band.numerator);
}

}  // namespace

bool cropShowsUi(Core& core, std::uint32_t packetAddress) {
  const ProjectionSession* session = sessionOf(core);
  if (session == nullptr) return false;
  return showsUi(core, session->titleCropUiLayers(core), planOf(core).cropBand(), packetAddress);
}

void classifyCropLayers(Core& core, std::span<RecordEntry> entries) {
  const CropBand band = planOf(core).cropBand();
  if (!band.active()) return;
  // An active band can only come from a session's plan, so the session is not null here. With a
  // null classifier showsUi() answers false, which clears the flag on each primitive.
  const CropUiLayers* classifier = sessionOf(core)->titleCropUiLayers(core);
  for (RecordEntry& entry : entries) {
    if (DrawPrimitive* primitive = std::get_if<DrawPrimitive>(&entry))
      primitive->uiLayer = showsUi(core, classifier, band, primitive->packetAddress);
  }
}

}  // namespace psx::present

namespace psx::picture {

using psx::present::PresentationAspect;

WideOutcome classifyWide(PresentationAspect aspect, bool crop, bool declaresProjection, bool recordPath,
                         std::int32_t nativeWidth, std::int32_t renderedWidth, bool wideSink) {
  // The order decides when several causes hold. Automatic on a 4:3 sink with a title that has no
  // projection gives autoWithoutWideSink, which is logged as information, not as a warning.
  if (renderedWidth > nativeWidth) return WideOutcome::widened;
  if (crop) return WideOutcome::cropMode;
  if (aspect == PresentationAspect::native) return WideOutcome::nativeRequested;
  if (aspect == PresentationAspect::automatic && !wideSink) return WideOutcome::autoWithoutWideSink;
  if (!declaresProjection) return WideOutcome::noProjection;
  if (!recordPath) return WideOutcome::devicePath;
  return WideOutcome::notWider;
}

std::string_view wideOutcomeReason(WideOutcome outcome) {
  switch (outcome) {
    case WideOutcome::noProjection: return "this title declares no guest widescreen projection";
    case WideOutcome::devicePath: return "RenderPath::Device presents the GPU device's own 4:3 picture";
    case WideOutcome::notWider:
      return "a non-4:3 aspect was requested and possible, but the render width did not exceed the native width";
    default: return "";
  }
}

void announceOnChange(Core& core, std::int32_t displayWidth) {
  const psx::present::ProjectionSession* session = psx::sessionOf<psx::present::ProjectionSession>(core.parts);
  if (session == nullptr) return;
  const std::int32_t native = core.gpuDevice->displayArea().width;
  const std::int32_t wide = psx::present::widePresentationWidth(core);
  const std::int32_t rendered = psx::present::widePresentation(core) && wide > displayWidth ? wide : displayWidth;
  const psx::present::GuestWidescreenProjection* projector = session->titleProjection();
  // Without a title projection the player's selector is used, where latch() takes native;
  // otherwise a wide request on such a title would count as nativeRequested and go unreported.
  const PresentationAspect aspect = projector != nullptr ? projector->presentationAspect(core)
                                                         : psx::present::presentationAspectFor(session->aspectSelector());
  Core::PictureAnnounce& last = core.pictureAnnounce;
  const auto aspectByte = static_cast<std::uint8_t>(aspect);
  if (last.aspect == aspectByte && last.nativeWidth == native && last.renderWidth == rendered) return;
  last = {aspectByte, native, rendered};
  brisel::info("wide", "native picture: aspect={} native_width={} render_width={}", aspectByte, native, rendered);
  const bool crop = session->cropBands();
  const psx::present::PixelSize sink = session->sinkSize();
  // The 4:3 test without division: 1920x1080 gives 5760 > 4320, while 640x480 gives 1920 on both
  // sides and is not wide.
  const bool wideSink = std::int64_t{3} * sink.width > std::int64_t{4} * sink.height;
  const WideOutcome outcome = classifyWide(aspect, crop, projector != nullptr,
                                           core.renderPath == psx::present::RenderPath::record, native, rendered,
                                           wideSink);
  if (outcome == WideOutcome::autoWithoutWideSink) {
    // The player asked for the window's own shape, and the window is not wider than 4:3.
    brisel::info("wide", "aspect 3 follows the window's shape, which is not wider than 4:3: the picture keeps its "
                         "{}-pixel width",
                 native);
    return;
  }
  const std::string_view reason = wideOutcomeReason(outcome);
  if (!reason.empty()) {
    brisel::warn("wide",
                 "a wide picture was REQUESTED and did not happen: render_width={} is not greater than "
                 "native_width={} because {}; any widescreen claim from this run is void",
                 rendered, native, reason);
  }
}

}  // namespace psx::picture
