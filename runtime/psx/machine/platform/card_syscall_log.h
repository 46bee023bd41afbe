#pragma once
// Counts of the BIOS calls offered to the memory card, served or not, for the report at the end
// of a run: a call the card did not take is a call the guest was told failed.

#include <array>
#include <cstdint>
#include <string_view>

namespace psx::platform::card {

enum class Vector : std::uint8_t { A0 = 0, B0 = 1 };

struct SyscallLog {
  void record(Vector vector, std::uint32_t function, bool served);
  void report(std::string_view label) const;

  std::array<std::array<std::uint32_t, 256>, 2> called{};
  std::array<std::array<std::uint32_t, 256>, 2> unhandled{};
  std::uint32_t total = 0;
  std::uint32_t unhandledTotal = 0;
};

}  // namespace psx::platform::card
