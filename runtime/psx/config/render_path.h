#pragma once

#include <cstdint>

namespace psx::present {

// Which path presents pictures: frame records drawn by the renderer, or the software GPU's own.
enum class RenderPath : std::uint8_t { record = 0, device = 1 };

}  // namespace psx::present
