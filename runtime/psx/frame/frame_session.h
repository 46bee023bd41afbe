#pragma once
// What the frame pacer and the in-between replay ask of the session they run in. The session
// implements it beside psx::MachineHost; they find it through the machine (psx::sessionOf).

class GpuPerf;

namespace psx::present {
class DisplayPresenter;
}

namespace psx::frame {

class FrameSession {
 public:
  // The display presenter, whose scheduled show is finished before every wait.
  virtual psx::present::DisplayPresenter& presenter() = 0;
  // The frame metering.
  virtual GpuPerf& perf() = 0;
  // Whether fields run unpaced: pacing is off or the player fast-forwards.
  virtual bool unpaced() const = 0;
  // Whether a game frame that lasts several fields gets pictures in between.
  virtual bool inBetweenFrames() const = 0;

 protected:
  ~FrameSession() = default;
};

}  // namespace psx::frame
