#pragma once
// What the renderer and the display presenter ask of the session they run in. The session
// implements it beside psx::MachineHost; they find it through the machine (psx::sessionOf) or are
// handed it when built (the render state).

#include <cstdint>

class Core;
class GpuPerf;

namespace psx::input {
class HostInput;
}

namespace psx::present {
struct FrameRecord;
class OutlineText;
struct PresentNote;
}  // namespace psx::present

namespace psx::render {

class RenderState;

// The records a record build draws: the frame presenter's current record, the in-between record
// being built (null for none) and whether that in-between is the frame's final picture.
struct PresentedRecords {
  const psx::present::FrameRecord* current = nullptr;
  const psx::present::FrameRecord* inBetween = nullptr;
  bool inBetweenIsCurrent = false;
};

class RenderSession {
 public:
  // The session's render state.
  virtual RenderState& renderer() = 0;
  // The frame metering.
  virtual GpuPerf& perf() = 0;
  // What the next record build draws.
  virtual PresentedRecords presentedRecords() const = 0;
  // The outline text of the title's glyphs, and the host input (its prompt glyphs and events).
  virtual psx::present::OutlineText& outlines() = 0;
  virtual psx::input::HostInput& hostInput() = 0;
  // The player's internal resolution (0: from the present height) and depth-ordered drawing.
  virtual std::int32_t internalResolution() const = 0;
  virtual bool depthOrdered() const = 0;
  // The title's fixed display height (0: the guest's own), and whether its picture is drawn at the
  // native width.
  virtual int titleDisplayHeight() const = 0;
  virtual bool guestPictureIsNativeWidth() = 0;
  // Right after every scheduled show.
  virtual void pictureShown(Core& core, const psx::present::PresentNote& note) = 0;

 protected:
  ~RenderSession() = default;
};

}  // namespace psx::render
