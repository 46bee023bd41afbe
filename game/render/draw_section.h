#pragma once
// The game's draw section: the root app scene's present routine redraws the scene into the current
// ordering table, whose last entry begins the draw list.

#include <cstdint>
#include <optional>

#include "runtime/psx/frame/replay_frame.h"

namespace jostleton {

class DrawSection final : public psx::present::ReplaySection {
 public:
  std::optional<std::uint32_t> draw(Core& core, psx::present::GuestRedraw& redraw) const override;
  // The last entry of either ordering table, in any segment.
  bool linked(std::uint32_t address) const override;
};

}  // namespace jostleton
