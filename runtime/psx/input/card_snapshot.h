#pragma once
// The memory card's identity and bytes as the pad recorder binds a recording to them.

#include <array>
#include <cstdint>
#include <vector>

namespace psx::input {

struct CardSnapshot {
  // 0 unknown (the card could not be read), 1 no card image, 2 SHA-256 of the image bytes.
  std::uint8_t identityKind = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::vector<std::uint8_t> bytes;
};

}  // namespace psx::input
