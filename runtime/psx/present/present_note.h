#pragma once

#include <cstdint>
#include <optional>

namespace psx::present {

// How a built picture came to be: handed to the metering with its scheduled show.
struct PresentNote {
  std::uint64_t presentSequence = 0;  // the frame presenter's fence
  std::optional<std::uint64_t> shownSequence;
  std::optional<std::uint64_t> blendSequence;
  float blendFraction = 1.0f;
  std::uint32_t intervalFields = 0;
  std::uint32_t cadenceFields = 0;
  std::uint32_t cadenceParts = 0;
  bool inBetween = false;
  bool cut = false;
  std::uint32_t logicFrame = 0;
};

enum class PresentCompletion : std::uint8_t { mainPresent = 0, watchdogOnly = 1 };

}  // namespace psx::present
