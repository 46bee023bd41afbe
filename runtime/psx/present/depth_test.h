#pragma once

#include <cstdint>
#include <vector>

namespace psx::present {

// Depth-test ranges a title registers with its overrides; empty means it offers no depth test.
struct DepthTest {
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };

  bool empty() const { return ranges.empty(); }

  std::vector<Range> ranges;
};

}  // namespace psx::present
