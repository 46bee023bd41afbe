#pragma once
// Texel fetch for one primitive's pixel loop: remembers the texture-cache line of the last
// fetch. Within one primitive nothing else touches the texture cache, so a texel in the same
// line as the one before would only hit; it is read from a copy of that line without the lookup. Costs
// and contents are those of GetTexel pixel by pixel. Lives for one span or rectangle only:
// between commands the cache may be emptied.

#include <cstdint>
#include <cstring>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"
#include "cores/psx/gpu/gpu_common.h"

namespace gpu_kernel {

template <Depth D>
class TexelLine {
 public:
  explicit TexelLine(PS_GPU* g)
      : g_(g),
        and_x_(g->TexWindowAndX),
        add_x_(g->TexWindowAddX),
        and_y_(g->TexWindowAndY),
        add_y_(g->TexWindowAddY) {}

  // Texture column and row of u, v (0..255) through the window and page.
  uint32_t column(uint32_t u) const { return (u & and_x_) + add_x_; }
  uint32_t row(uint32_t v) const { return (v & and_y_) + add_y_; }

  uint16_t fetch(uint32_t col, uint32_t row) {
    // Texel columns per line: 16 at 4 bits, 8 at 8 bits, 4 at 15 bits.
    constexpr uint32_t kShift = D == Depth::Clut4 ? 4 : D == Depth::Clut8 ? 3 : 2;
    const uint32_t key = (row << 16) | (col >> kShift);
    if (key != key_) [[unlikely]] {
      // The line's four halfwords as one little-endian word, first column lowest.
      std::memcpy(&bits_, TexCacheLine<D>(g_, col, row).Data, sizeof bits_);
      key_ = key;
    }
    if constexpr (D == Depth::Clut4) {
      return g_->CLUT_Cache[(bits_ >> ((col & 15) * 4)) & 0xF];
    } else if constexpr (D == Depth::Clut8) {
      return g_->CLUT_Cache[(bits_ >> ((col & 7) * 8)) & 0xFF];
    } else {
      return static_cast<uint16_t>(bits_ >> ((col & 3) * 16));
    }
  }
  uint16_t operator()(uint32_t u, uint32_t v) { return fetch(column(u), row(v)); }

 private:
  PS_GPU* g_;
  uint32_t and_x_, add_x_, and_y_, add_y_;
  uint32_t key_ = ~0u;  // no real key: column >> shift stays below 2^16
  uint64_t bits_ = 0;
};

}  // namespace gpu_kernel
