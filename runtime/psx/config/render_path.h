#pragma once

#include <cstdint>
#include <string_view>

namespace psx::present {

// Which path presents pictures: frame records drawn by the renderer, or the software GPU's own.
enum class RenderPath : std::uint8_t { record = 0, device = 1 };

// The path's name as knobs and reports spell it.
inline std::string_view renderPathName(RenderPath path) {
  switch (path) {
    case RenderPath::record: return "record";
    case RenderPath::device: return "device";
  }
  return "?";
}

}  // namespace psx::present
