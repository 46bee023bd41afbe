#pragma once
// Guest address records shared by every area that touches guest memory.

#include <cstdint>

// A guest address with a length in bytes.
struct GuestSpan {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};

// A half-open guest address range [begin, end).
struct GuestAddressRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// One guest store: address, value and width in bytes (1, 2 or 4).
struct GuestStore {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::uint32_t width = 0;
};
