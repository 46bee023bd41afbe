/*
 * Supplies the behaviour a title inherits when it overrides nothing, and the grid arithmetic
 * behind integer setting rows. The defaults that need the session reach it through core.game and
 * answer with nothing when the core has no Game. The row text passes through snapped() first, so a
 * stored value off the grid is shown as a grid point.
 */
#include "runtime/psx/game/game_runtime.h"

#include <algorithm>

#include "fmt/format.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/present/drawn_logo.h"

namespace psx::game {

std::int64_t TitleIntSetting::snapped(std::int64_t value) const {
  if (increment < 1 || maximum <= minimum || value <= minimum) return minimum;
  const std::int64_t span = maximum - minimum;
  const std::int64_t top = minimum + span - span % increment;
  if (value >= maximum) return top;
  const std::int64_t offset = value - minimum;
  const std::int64_t nearest = minimum + (offset + increment / 2) / increment * increment;
  // Rounding can overshoot the last grid point: with minimum 0, maximum 11 and increment 4, top is
  // 8, and 10 rounds to 12 and is held at 8.
  return std::min(nearest, top);
}

std::string TitleIntSetting::text() const {
  const std::int64_t value = snapped(variable != nullptr ? variable->get() : minimum);
  // The grid position selects the name; positions past nameCount fall back to the number. The
  // max() keeps an increment of 0 from dividing by zero.
  const std::uint64_t index = std::uint64_t(value - minimum) / std::uint64_t(std::max<std::int64_t>(increment, 1));
  if (index < nameCount && names != nullptr) return names[index];
  return fmt::format("{}{}", value, unit != nullptr ? unit : "");
}

// A title's default presentation deadline is its Game's frame pacer.
std::optional<double> GameRuntime::presentDeadline(Core& core, psx::frame::FieldCadence cadence) {
  if (core.game == nullptr) return std::nullopt;
  return core.game->framePacer.subframeDeadline(core, cadence);
}

psx::cpu::PsxExeLoad GameRuntime::admitExecutable(Core& core, std::span<const std::uint8_t> bytes) {
  return psx::cpu::loadTopLevelPsxExe(core, bytes, "boot executable");
}

TitleDebugMenu& GameRuntime::debugMenu() {
  // One shared instance serves every runtime that keeps this default, so it must stay without
  // per-title state.
  static TitleDebugMenu none;
  return none;
}

std::optional<psx::host::LogoImage> GameRuntime::panelLogo(Core& core) const {
  const std::span<const psx::present::LogoTexture> textures = logoTextures();
  if (textures.empty() || core.game == nullptr || !showsOwnLogo(core)) return std::nullopt;
  const psx::present::FrameRecord* sealed = core.game->framePresenter.current;
  if (sealed == nullptr || core.gpuDevice == nullptr) return std::nullopt;
  std::optional<psx::present::RgbaPicture> drawn = psx::present::drawnLogo(core, *sealed, core.gpuDevice->vram(), textures);
  if (!drawn) return std::nullopt;
  return psx::host::LogoImage{drawn->size.width, drawn->size.height, std::move(drawn->rgba)};
}

}  // namespace psx::game
