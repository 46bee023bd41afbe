/*
 * Apart from the driver factory, the runtime's overrides answer straight from public fields, so a
 * test changes the title's answers by assigning to them between frames. The objects behind the
 * pointers are borrowed and must outlive the game's use of them.
 */
#pragma once
// A Game on the heap with a title runtime whose frame driver and replayer tests can script.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "runtime/psx/game/frame_loop.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace kestrun::test {

class ScriptedDriver final : public psx::game::FrameDriver {
 public:
  void stepFrame(Core& core, std::uint32_t frame) override {
    // An unset onStep makes the step a no-op; calling an empty std::function would throw.
    if (onStep) onStep(core, frame);
  }
  std::function<void(Core&, std::uint32_t)> onStep;
};

class ScriptedRuntime final : public psx::game::GameRuntime {
 public:
  std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game&) override {
    if (!installsDriver) return nullptr;
    auto made = std::make_unique<ScriptedDriver>();
    // The caller gets ownership. This pointer only lets a test reach onStep, and dangles once the
    // driver is destroyed.
    driver = made.get();
    return made;
  }
  psx::present::ReplayFrame* replayFrame(Core&) override { return replay; }
  const psx::present::CropUiLayers* cropUiLayers(Core&) const override { return cropClassifier; }
  const psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override { return projection; }
  bool sealedFrameIsCut(Core&) const override { return cutSealed; }

  bool installsDriver = true;
  ScriptedDriver* driver = nullptr;
  psx::present::ReplayFrame* replay = nullptr;
  bool cutSealed = false;
  const psx::present::CropUiLayers* cropClassifier = nullptr;
  const psx::present::GuestWidescreenProjection* projection = nullptr;
};

inline psx::frame::Timing& clockOf(Game& game) { return game.timing; }

}  // namespace kestrun::test
