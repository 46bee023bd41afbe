#pragma once
// How much wider than the console the picture is drawn, decided once per display and published so
// that the renderer, the frame presenter and the in-between replay use the same numbers. The plan
// itself is a pure function; the latches store it where their session keeps it. The picture announce logs the
// native and rendered widths whenever they change and says why a requested wide picture did not
// happen.

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/gpu/pixel_size.h"

class Core;

namespace psx::present {

// 0 native 4:3, 1 16:9, 2 21:9, 3 the sink's own aspect.
enum class PresentationAspect : std::uint8_t { native = 0, wide16x9 = 1, wide21x9 = 2, automatic = 3 };

// A title that widens its picture returns one of these; the base class follows the player's
// aspect setting and puts no limit on the margins.
class GuestWidescreenProjection {
 public:
  virtual ~GuestWidescreenProjection() = default;
  virtual PresentationAspect presentationAspect(const Core& core) const;
  // Per-side limits of the margins and of the picture taken from beyond the display buffer.
  virtual RecordWindows pictureBeyondBuffer(Core& core) const;
};

// A title's classifier of UI layers under a crop band: the packet address and the band's numerator.
class CropUiLayers {
 public:
  virtual ~CropUiLayers() = default;
  virtual bool showsUi(Core& core, std::uint32_t packetAddress, std::int32_t bandNumerator) const = 0;
};

struct GuestProjectionPlan;

// What the projection latches ask of the session they run in: where the plan is kept, the
// player's aspect and crop settings, the sink's size, and the title's projection and crop
// classifier. The session implements it beside psx::MachineHost (psx::sessionOf).
class ProjectionSession {
 public:
  virtual GuestProjectionPlan& plan() = 0;
  // The player's aspect selector (0 to 3), and whether crop bands take the place of a wider picture.
  virtual std::int32_t aspectSelector() const = 0;
  virtual bool cropBands() const = 0;
  virtual PixelSize sinkSize() const = 0;
  // The title's widescreen projection and crop-UI classifier, or null.
  virtual const GuestWidescreenProjection* titleProjection() const = 0;
  virtual const CropUiLayers* titleCropUiLayers(Core& core) const = 0;

 protected:
  ~ProjectionSession() = default;
};

struct GuestProjectionGeometry {
  PixelSize projection;
  std::int32_t drawWidth = 0;
};

struct GuestProjectionInputs {
  bool devicePath = false;
  PresentationAspect aspect = PresentationAspect::native;
  PixelSize display;
  PixelSize projection;
  std::int32_t drawWidth = 0;
  PixelSize sink;
  std::int32_t vramWidth = 1024;
  bool cropMode = false;
};

struct CropBand {
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
  bool active() const { return denominator > 0 && numerator > 0 && numerator < denominator; }
  bool operator==(const CropBand&) const = default;
};

struct GuestProjectionPlan {
  std::uint8_t aspect = 0;
  PixelSize display;
  PixelSize wideDisplay;
  PixelSize projection;
  PixelSize wideProjection;
  std::int32_t drawWidth = 0;
  std::int32_t drawWidthCopy = 0;
  std::int32_t displayMargin = 0;
  std::int32_t projectionMargin = 0;
  std::int32_t projectionHalfWidth = 0;
  std::int32_t wideProjectionLastColumn = 0;
  std::int32_t drawShift = 0;
  std::int32_t drawLastColumn = 0;
  std::int32_t cropBandNumerator = 0;
  std::int32_t cropBandDenominator = 0;

  CropBand cropBand() const { return {cropBandNumerator, cropBandDenominator}; }
};
static_assert(sizeof(GuestProjectionPlan) == 76);

// The player's aspect selector; one above 3 is a broken contract (abort).
PresentationAspect presentationAspectFor(std::int32_t selector);
GuestProjectionPlan guestProjectionPlan(const GuestProjectionInputs& inputs);
// The small fraction n/d (d up to 8) closest to the share of the sink a 4:3 picture covers.
CropBand cropBandForShare(double share);
// Splits a widened picture's extra width into margins under the per-side limits.
RecordWindows frameWindowsFor(const GuestProjectionPlan& plan, const RecordWindows& limits);

GuestProjectionPlan latchRecordDisplay(Core& core, PixelSize display);
bool widePresentation(const Core& core);
std::int32_t widePresentationWidth(const Core& core);
GuestProjectionPlan latchGuestProjection(Core& core, GuestProjectionGeometry geometry);
PixelSize nativeDisplaySize(Core& core);
RecordWindows frameWindows(Core& core);
bool cropShowsUi(Core& core, std::uint32_t packetAddress);
void classifyCropLayers(Core& core, std::span<RecordEntry> entries);

}  // namespace psx::present

namespace psx::picture {

enum class WideOutcome : std::uint8_t {
  nativeRequested = 0,
  widened = 1,
  cropMode = 2,
  noProjection = 3,
  devicePath = 4,
  autoWithoutWideSink = 5,
  notWider = 6,
};

// wideSink: the sink is wider than 4:3, so the automatic aspect asks for a wide picture; in any
// other sink it asks for none, whatever the title and the render path could do.
WideOutcome classifyWide(psx::present::PresentationAspect aspect, bool crop, bool declaresProjection, bool recordPath,
                         std::int32_t nativeWidth, std::int32_t renderedWidth, bool wideSink);
std::string_view wideOutcomeReason(WideOutcome outcome);
// Logs the native and rendered widths when they change, and why a requested wide picture did not
// happen.
void announceOnChange(Core& core, std::int32_t displayWidth);

}  // namespace psx::picture
