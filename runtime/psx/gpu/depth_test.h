#pragma once

#include <cstdint>
#include <vector>

namespace psx::present {

// The routines a title names for depth-tested record drawing: a polygon whose placing site (the
// guest routine that stored its GTE-placed vertices) equals an entry's key is drawn with a depth
// test of the entry's kind (1: drawn everywhere and stores its depth; 2: a model stencil group;
// any other: tested against and pushed back by the bias). Empty means no depth test.
struct DepthTest {
  struct Entry {
    std::int32_t key = 0;
    std::uint8_t kind = 0;
    float bias = 0;
  };

  bool empty() const { return entries.empty(); }

  std::vector<Entry> entries;
};

}  // namespace psx::present
