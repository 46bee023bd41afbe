#pragma once
// What the frame presenter, the frame pacer and the in-between replay ask of the session they run
// in, on top of what the renderer asks of it. The session implements it beside psx::MachineHost;
// they find it through the machine (psx::sessionOf).

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/psx/render/render_session.h"

namespace psx::frame {
struct FieldCadence;
}
namespace psx::present {
class DisplayPresenter;
struct OutlineFont;
class OutlineGlyphs;
class ReplayFrame;
}  // namespace psx::present

namespace psx::frame {

class FrameSession : public psx::render::RenderSession {
 public:
  // The display presenter, whose scheduled show is finished before every wait.
  virtual psx::present::DisplayPresenter& presenter() = 0;
  // Whether fields run unpaced: pacing is off or the player fast-forwards.
  virtual bool unpaced() const = 0;
  // Whether a game frame that lasts several fields gets pictures in between.
  virtual bool inBetweenFrames() const = 0;
  // For every sealed frame record, before it is presented.
  virtual void frameSealed(Core& core, std::uint64_t sequence) = 0;

  // The title's part: its outline fonts and glyph classifier, whether the frame just sealed follows
  // a cut, its in-between replay (null for none) and when a presentation of that cadence is due
  // (steady-clock milliseconds; none: at once).
  virtual std::span<const psx::present::OutlineFont> outlineFonts(Core& core) const = 0;
  virtual const psx::present::OutlineGlyphs* outlineGlyphs(Core& core) const = 0;
  virtual bool sealedFrameIsCut(Core& core) const = 0;
  virtual psx::present::ReplayFrame* replayFrame(Core& core) = 0;
  virtual std::optional<double> presentDeadline(Core& core, FieldCadence cadence) = 0;

 protected:
  ~FrameSession() = default;
};

}  // namespace psx::frame
