#pragma once

#include <cstdint>

namespace psx::present {

// The scanout window: its nominal line count and the displayed picture's first line in it.
struct ScanoutWindow {
  std::int32_t lines = 240;
  std::int32_t firstLine = 0;
  bool operator==(const ScanoutWindow&) const = default;
};

}  // namespace psx::present
