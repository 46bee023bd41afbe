#pragma once

#include <cstdint>

namespace psx::present {

// A width and height in host pixels.
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PixelSize&) const = default;
};

}  // namespace psx::present
