#pragma once
// The logical guest images native overrides are registered on: the resident executable, the two
// modules and the five data overlays the game reads from its disc.

#include <cstdint>
#include <string_view>

namespace jostleton::runtime {

enum class GuestImage : std::uint8_t {
  resident = 0,
  boot = 1,
  menu = 2,
  dat28136 = 3,
  dat22510 = 4,
  dat28272 = 5,
  dat28241 = 6,
  dat28382 = 7,
};

// "resident", "boot", "menu", "dat28136", ...; "unknown" for any other value.
std::string_view imageName(GuestImage image);

}  // namespace jostleton::runtime
