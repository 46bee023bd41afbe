#pragma once
// Texel fetch for one primitive's pixel loop: remembers the texture-cache line of the last
// fetch. Within one primitive nothing else touches the texture cache, so a texel in the same
// line as the one before would only hit; it is read from a copy of that line without the lookup. Costs
// and contents are those of GetTexel pixel by pixel. Lives for one span or rectangle only:
// between commands the cache may be emptied.

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_axes.h"
#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_simd.h"

namespace gpu_kernel {

template <Depth D>
class TexelLine {
 public:
  // `palette` stands in for the CLUT cache's entries (e.g. already modulated); the cache's own
  // entries when null.
  explicit TexelLine(PS_GPU* g, const uint16_t* palette = nullptr)
      : g_(g),
        clut_(palette ? palette : g->CLUT_Cache),
        and_x_(g->TexWindowAndX),
        add_x_(g->TexWindowAddX),
        and_y_(g->TexWindowAndY),
        add_y_(g->TexWindowAddY) {}

  // Texture column and row of u, v (0..255) through the window and page.
  uint32_t column(uint32_t u) const { return (u & and_x_) + add_x_; }
  uint32_t row(uint32_t v) const { return (v & and_y_) + add_y_; }

  uint16_t fetch(uint32_t col, uint32_t row) {
    load(col, row);
    return texelAt(col);
  }
  uint16_t operator()(uint32_t u, uint32_t v) { return fetch(column(u), row(v)); }

  // Padding a run's output needs past its n texels.
  static constexpr int kRunSlack = 4;

  // The texels of n consecutive u (from u, wrapping at 256) on texture row `row`, in order:
  // exactly n fetches, but one lookup per cache line touched. Writes up to kRunSlack
  // halfwords past out + n.
  [[gnu::always_inline]] void run(uint32_t u, uint32_t row, int n, uint16_t* out) {
    if ((and_x_ & 0xFF) != 0xFF) {
      // A texture window folds u: no runs of columns to batch.
      for (int k = 0; k < n; ++k) out[k] = fetch(column((u + static_cast<uint32_t>(k)) & 0xFF), row);
      return;
    }
    // Without a window the page starts on a line boundary, so u wraps from 255 to 0 only where
    // a line ends: splitting at line ends splits at the wrap too.
    // The line kept in locals: the stores to out could otherwise alias it.
    uint32_t key = key_;
    uint64_t bits = bits_;
    while (n > 0) {
      const uint32_t col = (u & 0xFF) + add_x_;
      const int len = std::min(n, static_cast<int>(kPerLine - (col & (kPerLine - 1))));
      load(col, row, key, bits);
      if constexpr (D == Depth::Direct15) {
        // All four halfwords from col on; the ones past len are overwritten or slack.
        const uint64_t from = bits >> ((col & 3) * 16);
        std::memcpy(out, &from, sizeof from);
      } else {
        // The line's indices from col on, lowest first.
        constexpr uint32_t kBits = D == Depth::Clut4 ? 4 : 8;
        uint64_t indices = bits >> ((col & (kPerLine - 1)) * kBits);
        for (int k = 0; k < len; ++k, indices >>= kBits) out[k] = clut_[indices & (kPerLine == 16 ? 0xF : 0xFF)];
      }
      out += len;
      u += static_cast<uint32_t>(len);
      n -= len;
    }
    key_ = key;
    bits_ = bits;
  }

  // Lanes 0..n-1 (n 1..8): the texels of n consecutive u from u, wrapping at 256, on texture
  // row `row`; lanes n..7 zero. Exactly n fetches, but one lookup per cache line touched. The
  // texels are gathered in registers: eight halfword stores read back as one vector would
  // wait for the stores to retire.
  [[gnu::always_inline]] __m128i block(uint32_t u, uint32_t row, int n) {
    if ((and_x_ & 0xFF) != 0xFF) {
      // A texture window folds u: no runs of columns to batch.
      return gather(n, [&](int k) __attribute__((always_inline)) { return fetch(column((u + static_cast<uint32_t>(k)) & 0xFF), row); });
    }
    // Without a window the page starts on a line boundary, so u wraps from 255 to 0 only where
    // a line ends: the next line starts at the next multiple of the line length, wrapped.
    const uint32_t col = (u & 0xFF) + add_x_;
    const uint32_t first = col & (kPerLine - 1);
    const uint32_t more = (first + static_cast<uint32_t>(n) - 1) >> kShift;  // lines after the first
    const uint32_t line_u = u - first;
    // The lines kept in locals: nothing here may alias them.
    uint32_t key = key_;
    uint64_t bits = bits_;
    uint64_t w[3] = {0, 0, 0};
    load(col, row, key, bits);
    w[0] = bits;
    if (more >= 1) {
      load(((line_u + kPerLine) & 0xFF) + add_x_, row, key, bits);
      w[1] = bits;
      if (more >= 2) {
        load(((line_u + 2 * kPerLine) & 0xFF) + add_x_, row, key, bits);
        w[2] = bits;
      }
    }
    key_ = key;
    bits_ = bits;
    // Bits from s on of the two lines a then b, s below 64.
    const auto from = [](uint64_t a, uint64_t b, uint32_t s) __attribute__((always_inline)) { return (a >> s) | ((b << 1) << (63 - s)); };
    const __m128i unused = gpu_simd::lanesOutside(0, n);
    if constexpr (D == Depth::Direct15) {
      const uint32_t s = first * 16;
      return _mm_andnot_si128(unused, _mm_set_epi64x(static_cast<int64_t>(from(w[1], w[2], s)),
                                                     static_cast<int64_t>(from(w[0], w[1], s))));
    } else {
      // Eight indices from `first` on, lowest first; the CLUT read for unused lanes is harmless.
      constexpr uint32_t kBits = D == Depth::Clut4 ? 4 : 8;
      const uint64_t indices = from(w[0], w[1], first * kBits);
      const auto four = [&](int k0) __attribute__((always_inline)) {
        uint64_t v = 0;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) v |= uint64_t{clut_[(indices >> ((k0 + k) * kBits)) & ((1u << kBits) - 1)]} << (16 * k);
        return static_cast<int64_t>(v);
      };
      return _mm_andnot_si128(unused, _mm_set_epi64x(four(4), four(0)));
    }
  }

  // Lanes 0..n-1 (n 1..8) from texel(0) .. texel(n - 1), called in that order; the rest zero.
  template <class Texel>
  [[gnu::always_inline]] static __m128i gather(int n, Texel texel) {
    uint64_t half[2] = {0, 0};
    for (int k = 0; k < n; ++k) half[k >> 2] |= uint64_t{texel(k)} << (16 * (k & 3));
    return _mm_set_epi64x(static_cast<int64_t>(half[1]), static_cast<int64_t>(half[0]));
  }

 private:
  // Texel columns per line: 16 at 4 bits, 8 at 8 bits, 4 at 15 bits.
  static constexpr uint32_t kShift = D == Depth::Clut4 ? 4 : D == Depth::Clut8 ? 3 : 2;
  static constexpr uint32_t kPerLine = 1u << kShift;

  // Makes the line holding col current: a lookup only when it is not the last one's line.
  void load(uint32_t col, uint32_t row) { load(col, row, key_, bits_); }
  [[gnu::always_inline]] void load(uint32_t col, uint32_t row, uint32_t& key, uint64_t& bits) const {
    const uint32_t line_key = (row << 16) | (col >> kShift);
    if (line_key != key) {
      // The line's four halfwords as one little-endian word, first column lowest.
      std::memcpy(&bits, TexCacheLine<D>(g_, col, row).Data, sizeof bits);
      key = line_key;
    }
  }
  uint16_t texelAt(uint32_t col) const {
    if constexpr (D == Depth::Clut4) {
      return clut_[(bits_ >> ((col & 15) * 4)) & 0xF];
    } else if constexpr (D == Depth::Clut8) {
      return clut_[(bits_ >> ((col & 7) * 8)) & 0xFF];
    } else {
      return static_cast<uint16_t>(bits_ >> ((col & 3) * 16));
    }
  }

  PS_GPU* g_;
  const uint16_t* clut_;
  uint32_t and_x_, add_x_, and_y_, add_y_;
  uint32_t key_ = ~0u;  // no real key: column >> shift stays below 2^16
  uint64_t bits_ = 0;
};

}  // namespace gpu_kernel
