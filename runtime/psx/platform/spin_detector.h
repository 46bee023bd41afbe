#pragma once

#include <cstdint>

namespace psx::platform {

// State of the detector of a guest that burns time without yielding; kept in the Core.
struct SpinDetectorState {
  std::uint64_t accumulatedTicks = 0;
  std::uint32_t anchorPc = 0;
  std::uint32_t runs = 0;
};

}  // namespace psx::platform
