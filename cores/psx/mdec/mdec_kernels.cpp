// The MDEC's inverse DCT and colour conversion, once as plain arithmetic and once on SSE2 lanes.
// The two must agree bit for bit on every input, saved states with arbitrary matrices and
// coefficients included, so the plain versions define the wrap-around of every sum: the products
// are 32-bit, the sums wrap at 32 bits (as the SSE2 multiply-add does), the first pass keeps the
// low 16 bits of each result and the second pass the low 9 bits before clamping.
//
// The uploaded matrix is stored transposed: row x of it holds the basis values of spatial
// position x for the frequencies 0..7. The first pass turns each coefficient row into a column of
// the intermediate block, the second turns each of its rows into an output row.

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "cores/psx/mdec/mdec_internal.h"

namespace mdec_core {
namespace {

// The sum stays unsigned so that adding the rounding half wraps instead of being signed overflow;
// the shift is then arithmetic. 0x3FFF gives 0 and 0x4000 gives 1.
int32_t wrapShift15(uint32_t sum) { return static_cast<int32_t>(sum + 0x4000u) >> 15; }

// Sign-extends bit 8 and drops everything above it, so a large overshoot changes sign: 255 stays
// 255, but 300 becomes -212, which clamp8 then turns into -128 rather than 127.
int32_t signed9(int32_t v) { return ((v & 0x1FF) ^ 0x100) - 0x100; }

int32_t clamp8(int32_t v) { return std::clamp(v, -128, 127); }

int32_t product(int16_t a, int16_t b) { return int32_t{a} * int32_t{b}; }

uint32_t depthOf(uint32_t command) { return (command >> 27) & 3; }
bool signedOutput(uint32_t command) { return (command & (1u << 26)) != 0; }

// The colour terms of one chroma sample pair.
int32_t redTerm(int32_t cr) { return (359 * cr + 128) >> 8; }
// Each product loses its low bits before the sum, and that can change the result: cb = -2, cr = -4
// gives 160 + 728 + 128 = 1016, so 3, where the unmasked 176 + 732 + 128 = 1036 would give 4.
int32_t greenTerm(int32_t cb, int32_t cr) {
  return (((-88 * cb) & ~0x1F) + ((-183 * cr) & ~0x7) + 128) >> 8;
}
int32_t blueTerm(int32_t cb) { return (454 * cb + 128) >> 8; }

uint32_t packMono4(const int8_t* y, uint32_t command, uint32_t* out) {
  const uint32_t flip = signedOutput(command) ? 0 : 8;
  for (int row = 0; row < 8; ++row) {
    uint32_t word = 0;
    for (int x = 0; x < 8; ++x) {
      // The cap keeps rounding inside a signed nibble: 119 gives 127 >> 4 = 7, while 120 would
      // give 8, which reads as -8 and would turn the brightest samples into the darkest.
      const int32_t v = std::min<int32_t>(y[8 * row + x], 119);
      const uint32_t nibble = (static_cast<uint32_t>((v + 8) >> 4) & 0xF) ^ flip;
      word |= nibble << (4 * x);
    }
    out[row] = word;
  }
  return 8;
}

uint32_t packMono8(const int8_t* y, uint32_t command, uint32_t* out) {
  // Flipping the top bit of each byte moves -128..127 to 0..255, and no carry can cross between
  // the four samples in a word.
  const uint32_t flip = signedOutput(command) ? 0 : 0x80808080u;
  for (int w = 0; w < 16; ++w) {
    uint32_t word;
    std::memcpy(&word, y + 4 * w, 4);
    out[w] = word ^ flip;
  }
  return 16;
}

// The 132 is the offset 128 plus 4 for rounding. For v in -128..127 the low end gives 4 >> 3 = 0
// and needs no clamp; from 124 up the shift gives 32, hence the cap at 31.
uint32_t component15(int32_t v) { return static_cast<uint32_t>(std::min((v + 132) >> 3, 31)); }

}  // namespace

void idctScalar(const int16_t* coefficients, const int16_t* matrix, int8_t* out) {
  int16_t t[64];
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 8; ++k) {
      // Eight products of up to 2^30 can exceed 32 bits, so they are added as unsigned to make the
      // wrap well defined.
      uint32_t sum = 0;
      for (int u = 0; u < 8; ++u) sum += static_cast<uint32_t>(product(coefficients[8 * i + u], matrix[8 * k + u]));
      // The cast keeps the low 16 bits and does not saturate: 40000 is stored as -25536. The
      // swapped indices transpose here, and the second pass transposes back to raster order.
      t[8 * k + i] = static_cast<int16_t>(wrapShift15(sum));
    }
  }
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) {
      uint32_t sum = 0;
      for (int u = 0; u < 8; ++u) sum += static_cast<uint32_t>(product(t[8 * r + u], matrix[8 * k + u]));
      out[8 * k + r] = static_cast<int8_t>(clamp8(signed9(wrapShift15(sum))));
    }
  }
}

// The monochrome depths return early and never look at cb, cr or the quadrant. The two colour
// depths share one loop and differ only in how a pixel is stored.
uint32_t packScalar(const int8_t* y, const int8_t* cb, const int8_t* cr, uint32_t command,
                    uint32_t quadrant, uint32_t* out) {
  const uint32_t depth = depthOf(command);
  if (depth == 0) return packMono4(y, command, out);
  if (depth == 1) return packMono8(y, command, out);
  const bool isSigned = signedOutput(command);
  const uint32_t bit15 = (command >> 25) & 1;
  const int chromaRow0 = 4 * static_cast<int>((quadrant >> 1) & 1);
  const int chromaCol0 = 4 * static_cast<int>(quadrant & 1);
  uint8_t bytes[192];
  for (int row = 0; row < 8; ++row) {
    for (int x = 0; x < 8; ++x) {
      // One chroma sample covers 2x2 luma samples, and the quadrant picks a 4x4 corner of the
      // chroma block. Quadrant 3, row 5, x 2 gives 8 * (2 + 4) + 1 + 4 = 53.
      const int c = 8 * ((row >> 1) + chromaRow0) + (x >> 1) + chromaCol0;
      const int32_t luma = y[8 * row + x];
      const int32_t r = clamp8(signed9(luma + redTerm(cr[c])));
      const int32_t g = clamp8(signed9(luma + greenTerm(cb[c], cr[c])));
      const int32_t b = clamp8(signed9(luma + blueTerm(cb[c])));
      const int p = 8 * row + x;
      if (depth == 2) {
        const uint8_t flip = isSigned ? 0 : 0x80;
        bytes[3 * p + 0] = static_cast<uint8_t>(r) ^ flip;
        bytes[3 * p + 1] = static_cast<uint8_t>(g) ^ flip;
        bytes[3 * p + 2] = static_cast<uint8_t>(b) ^ flip;
      } else {
        uint32_t pixel = component15(r) | component15(g) << 5 | component15(b) << 10 | bit15 << 15;
        // The mask holds bits 4, 9 and 14, the top bit of each five-bit component, so bit 15 from
        // the command is left alone.
        if (isSigned) pixel ^= 0x4210;
        bytes[2 * p + 0] = static_cast<uint8_t>(pixel);
        bytes[2 * p + 1] = static_cast<uint8_t>(pixel >> 8);
      }
    }
  }
  const uint32_t words = depth == 2 ? 48 : 32;
  // Only the first 128 bytes are filled at depth 3, and exactly those are copied; depth 2 fills
  // all 192.
  std::memcpy(out, bytes, 4 * words);
  return words;
}

namespace {

// Repeats two neighbouring 16-bit values in all four lanes, the operand shape the multiply-add
// needs to form two products of a row sum per lane.
__m128i broadcastPair(const int16_t* p) {
  int32_t pair;
  std::memcpy(&pair, p, 4);
  return _mm_set1_epi32(pair);
}

// Rows a..d as 32-bit lanes transposed: out[p] holds lane p of each row.
void transpose4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i* out) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b);
  const __m128i t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b);
  const __m128i t3 = _mm_unpackhi_epi32(c, d);
  out[0] = _mm_unpacklo_epi64(t0, t1);
  out[1] = _mm_unpackhi_epi64(t0, t1);
  out[2] = _mm_unpacklo_epi64(t2, t3);
  out[3] = _mm_unpackhi_epi64(t2, t3);
}

__m128i roundShift15(__m128i sum) { return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(0x4000)), 15); }

// Doubling each byte into a 16-bit lane and shifting right by 8 sign-extends it, as SSE2 has no
// direct widening load.
__m128i loadRow8(const int8_t* p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
}

// Turns four chroma terms a b c d into a a b b c c d d, one per luma column.
__m128i widenPairs(const int16_t* p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_unpacklo_epi16(v, v);
}

// The shifts by 7 keep the low 9 bits with their sign, matching signed9, before the clamp. The
// luma and term sums are far too small to overflow 16 bits.
__m128i colour(__m128i luma, __m128i term) {
  const __m128i wrapped = _mm_srai_epi16(_mm_slli_epi16(_mm_add_epi16(luma, term), 7), 7);
  return _mm_max_epi16(_mm_min_epi16(wrapped, _mm_set1_epi16(127)), _mm_set1_epi16(-128));
}

}  // namespace

void idctSse2(const int16_t* coefficients, const int16_t* matrix, int8_t* out) {
  __m128i rows[8];
  for (int k = 0; k < 8; ++k) rows[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(matrix + 8 * k));
  // columns[h][p]: the matrix pairs (2p, 2p+1) of rows 4h..4h+3.
  __m128i columns[2][4];
  transpose4(rows[0], rows[1], rows[2], rows[3], columns[0]);
  transpose4(rows[4], rows[5], rows[6], rows[7], columns[1]);

  __m128i firstPass[8];
  for (int i = 0; i < 8; ++i) {
    __m128i lo = _mm_setzero_si128();
    __m128i hi = _mm_setzero_si128();
    for (int p = 0; p < 4; ++p) {
      const __m128i c = broadcastPair(coefficients + 8 * i + 2 * p);
      // Each lane adds two of the eight products for one matrix row; lo gathers positions 0..3 and
      // hi positions 4..7.
      lo = _mm_add_epi32(lo, _mm_madd_epi16(c, columns[0][p]));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(c, columns[1][p]));
    }
    // Sign-extending the low 16 bits first keeps the saturating pack from altering anything.
    // Without it 40000 would become 32767, not the -25536 of idctScalar.
    lo = _mm_srai_epi32(_mm_slli_epi32(roundShift15(lo), 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(roundShift15(hi), 16), 16);
    firstPass[i] = _mm_packs_epi32(lo, hi);
  }

  __m128i pairsLo[4];
  __m128i pairsHi[4];
  for (int p = 0; p < 4; ++p) {
    // firstPass[i] is column i of the scalar version's intermediate block, so interleaving two
    // columns puts a horizontal pair of one row in each lane: rows 0..3 in lo, 4..7 in hi.
    pairsLo[p] = _mm_unpacklo_epi16(firstPass[2 * p], firstPass[2 * p + 1]);
    pairsHi[p] = _mm_unpackhi_epi16(firstPass[2 * p], firstPass[2 * p + 1]);
  }
  for (int k = 0; k < 8; ++k) {
    __m128i lo = _mm_setzero_si128();
    __m128i hi = _mm_setzero_si128();
    for (int p = 0; p < 4; ++p) {
      const __m128i m = broadcastPair(matrix + 8 * k + 2 * p);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(pairsLo[p], m));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(pairsHi[p], m));
    }
    // Shifting by 23 both ways leaves a signed 9-bit value, so the first pack below cannot
    // saturate and the second one does the clamp to -128..127.
    lo = _mm_srai_epi32(_mm_slli_epi32(roundShift15(lo), 23), 23);
    hi = _mm_srai_epi32(_mm_slli_epi32(roundShift15(hi), 23), 23);
    const __m128i words = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * k), _mm_packs_epi16(words, words));
  }
}

uint32_t packSse2(const int8_t* y, const int8_t* cb, const int8_t* cr, uint32_t command,
                  uint32_t quadrant, uint32_t* out) {
  const uint32_t depth = depthOf(command);
  if (depth == 0) return packMono4(y, command, out);
  if (depth == 1) return packMono8(y, command, out);
  const bool isSigned = signedOutput(command);

  // The colour terms of the quadrant's 4x4 chroma samples.
  alignas(16) int16_t red[16], green[16], blue[16];
  const int chromaRow0 = 4 * static_cast<int>((quadrant >> 1) & 1);
  const int chromaCol0 = 4 * static_cast<int>(quadrant & 1);
  for (int cy = 0; cy < 4; ++cy) {
    for (int cx = 0; cx < 4; ++cx) {
      const int c = 8 * (cy + chromaRow0) + cx + chromaCol0;
      // The terms come from the same scalar functions packScalar uses, so their rounding cannot
      // differ between the two kernels.
      red[4 * cy + cx] = static_cast<int16_t>(redTerm(cr[c]));
      green[4 * cy + cx] = static_cast<int16_t>(greenTerm(cb[c], cr[c]));
      blue[4 * cy + cx] = static_cast<int16_t>(blueTerm(cb[c]));
    }
  }

  if (depth == 3) {
    const __m128i top = _mm_set1_epi16(static_cast<int16_t>(((command >> 25) & 1) << 15));
    const __m128i flip = _mm_set1_epi16(isSigned ? 0x4210 : 0);
    const __m128i bias = _mm_set1_epi16(132);
    const __m128i maxComponent = _mm_set1_epi16(31);
    const auto component = [&](__m128i v) {
      return _mm_min_epi16(_mm_srai_epi16(_mm_add_epi16(v, bias), 3), maxComponent);
    };
    for (int row = 0; row < 8; ++row) {
      const __m128i luma = loadRow8(y + 8 * row);
      // Two luma rows share one row of terms: rows 0 and 1 start at 0, rows 6 and 7 at 12.
      const int c = 4 * (row >> 1);
      const __m128i r = component(colour(luma, widenPairs(red + c)));
      const __m128i g = component(colour(luma, widenPairs(green + c)));
      const __m128i b = component(colour(luma, widenPairs(blue + c)));
      __m128i pixels = _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(b, 10));
      pixels = _mm_xor_si128(_mm_or_si128(pixels, top), flip);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * row), pixels);
    }
    return 32;
  }

  const __m128i flip = _mm_set1_epi8(isSigned ? 0 : static_cast<char>(0x80));
  for (int row = 0; row < 8; ++row) {
    const __m128i luma = loadRow8(y + 8 * row);
    const int c = 4 * (row >> 1);
    const __m128i r = colour(luma, widenPairs(red + c));
    const __m128i g = colour(luma, widenPairs(green + c));
    const __m128i b = colour(luma, widenPairs(blue + c));
    // R, G, B, 0 per pixel, then three words from each four pixels.
    const __m128i rg = _mm_xor_si128(_mm_packs_epi16(r, r), flip);
    // Blue is flipped before it is interleaved with zero, so the fourth byte of each pixel stays
    // zero; the ORs that build the words below rely on that.
    const __m128i bz = _mm_xor_si128(_mm_packs_epi16(b, b), flip);
    const __m128i rgPairs = _mm_unpacklo_epi8(rg, _mm_xor_si128(_mm_packs_epi16(g, g), flip));
    const __m128i bPairs = _mm_unpacklo_epi8(bz, _mm_setzero_si128());
    alignas(16) uint32_t px[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(px), _mm_unpacklo_epi16(rgPairs, bPairs));
    _mm_store_si128(reinterpret_cast<__m128i*>(px + 4), _mm_unpackhi_epi16(rgPairs, bPairs));
    uint32_t* w = out + 6 * row;
    for (int q = 0; q < 2; ++q) {
      const uint32_t* p = px + 4 * q;
      // Squeezes out the zero bytes: pixels 0x030201, 0x060504, 0x090807, 0x0C0B0A become
      // 0x04030201, 0x08070605, 0x0C0B0A09.
      w[3 * q + 0] = p[0] | p[1] << 24;
      w[3 * q + 1] = p[1] >> 8 | p[2] << 16;
      w[3 * q + 2] = p[2] >> 16 | p[3] << 8;
    }
  }
  return 48;
}

}  // namespace mdec_core
