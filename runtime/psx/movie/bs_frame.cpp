// The BS frame bitstream decoder. Each block: a 10-bit DC term, written with the frame's
// quantisation scale; then AC codes until "10" (end of block). "000001" escapes to a 6-bit run
// and a 10-bit level; every other code comes from the MPEG-1 table of DCT coefficients, followed
// by a sign bit. A code outside the table ends the frame early.

#include "runtime/psx/movie/bs_frame.h"

#include <array>

#include "brisel/log.h"
#include "runtime/psx/config/diagnostics.h"

namespace psx::movie {
namespace {

// Turns a compressed movie frame into halfwords, each a 6-bit field above a 10-bit one: scale and
// DC first, then run and level, then 0xFE00 to close the block. The code list is expanded at
// compile time into kAcTables, so that decodeBsFrame finds a code with one lookup on the bits
// BitReader shows it. The reader must be refilled before each peek, and the matched length is then
// taken from it. Damaged or short input and a full output both end decoding with the count written
// so far.
struct VlcEntry {
  std::uint16_t bits;
  std::uint8_t length;
  std::uint8_t run;
  std::uint8_t level;
};

// The MPEG-1 variable-length codes of DCT coefficients after the first (sign bit excluded).
constexpr VlcEntry kVlc[] = {
    {0b11, 2, 0, 1}, {0b011, 3, 1, 1}, {0b0100, 4, 0, 2}, {0b0101, 4, 2, 1},
    {0b00101, 5, 0, 3}, {0b00111, 5, 3, 1}, {0b00110, 5, 4, 1},
    {0b000110, 6, 1, 2}, {0b000111, 6, 5, 1}, {0b000101, 6, 6, 1}, {0b000100, 6, 7, 1},
    {0b0000110, 7, 0, 4}, {0b0000100, 7, 2, 2}, {0b0000111, 7, 8, 1}, {0b0000101, 7, 9, 1},
    {0b00100110, 8, 0, 5}, {0b00100001, 8, 0, 6}, {0b00100101, 8, 1, 3}, {0b00100100, 8, 3, 2},
    {0b00100111, 8, 10, 1}, {0b00100011, 8, 11, 1}, {0b00100010, 8, 12, 1}, {0b00100000, 8, 13, 1},
    {0b0000001010, 10, 0, 7}, {0b0000001100, 10, 1, 4}, {0b0000001011, 10, 2, 3},
    {0b0000001111, 10, 4, 2}, {0b0000001001, 10, 5, 2}, {0b0000001110, 10, 14, 1},
    {0b0000001101, 10, 15, 1}, {0b0000001000, 10, 16, 1},
    {0b000000011101, 12, 0, 8}, {0b000000011000, 12, 0, 9}, {0b000000010011, 12, 0, 10},
    {0b000000010000, 12, 0, 11}, {0b000000011011, 12, 1, 5}, {0b000000010100, 12, 2, 4},
    {0b000000011100, 12, 3, 3}, {0b000000010010, 12, 4, 3}, {0b000000011110, 12, 6, 2},
    {0b000000010101, 12, 7, 2}, {0b000000010001, 12, 8, 2}, {0b000000011111, 12, 17, 1},
    {0b000000011010, 12, 18, 1}, {0b000000011001, 12, 19, 1}, {0b000000010111, 12, 20, 1},
    {0b000000010110, 12, 21, 1},
    {0b0000000011010, 13, 0, 12}, {0b0000000011001, 13, 0, 13}, {0b0000000011000, 13, 0, 14},
    {0b0000000010111, 13, 0, 15}, {0b0000000010110, 13, 1, 6}, {0b0000000010101, 13, 1, 7},
    {0b0000000010100, 13, 2, 5}, {0b0000000010011, 13, 3, 4}, {0b0000000010010, 13, 5, 3},
    {0b0000000010001, 13, 9, 2}, {0b0000000010000, 13, 10, 2}, {0b0000000011111, 13, 22, 1},
    {0b0000000011110, 13, 23, 1}, {0b0000000011101, 13, 24, 1}, {0b0000000011100, 13, 25, 1},
    {0b0000000011011, 13, 26, 1},
    {0b00000000011111, 14, 0, 16}, {0b00000000011110, 14, 0, 17}, {0b00000000011101, 14, 0, 18},
    {0b00000000011100, 14, 0, 19}, {0b00000000011011, 14, 0, 20}, {0b00000000011010, 14, 0, 21},
    {0b00000000011001, 14, 0, 22}, {0b00000000011000, 14, 0, 23}, {0b00000000010111, 14, 0, 24},
    {0b00000000010110, 14, 0, 25}, {0b00000000010101, 14, 0, 26}, {0b00000000010100, 14, 0, 27},
    {0b00000000010011, 14, 0, 28}, {0b00000000010010, 14, 0, 29}, {0b00000000010001, 14, 0, 30},
    {0b00000000010000, 14, 0, 31},
    {0b000000000011000, 15, 0, 32}, {0b000000000010111, 15, 0, 33}, {0b000000000010110, 15, 0, 34},
    {0b000000000010101, 15, 0, 35}, {0b000000000010100, 15, 0, 36}, {0b000000000010011, 15, 0, 37},
    {0b000000000010010, 15, 0, 38}, {0b000000000010001, 15, 0, 39}, {0b000000000010000, 15, 0, 40},
    {0b000000000011111, 15, 1, 8}, {0b000000000011110, 15, 1, 9}, {0b000000000011101, 15, 1, 10},
    {0b000000000011100, 15, 1, 11}, {0b000000000011011, 15, 1, 12}, {0b000000000011010, 15, 1, 13},
    {0b000000000011001, 15, 1, 14},
    {0b0000000000010011, 16, 1, 15}, {0b0000000000010010, 16, 1, 16}, {0b0000000000010001, 16, 1, 17},
    {0b0000000000010000, 16, 1, 18}, {0b0000000000010100, 16, 6, 3}, {0b0000000000011010, 16, 11, 2},
    {0b0000000000011001, 16, 12, 2}, {0b0000000000011000, 16, 13, 2}, {0b0000000000010111, 16, 14, 2},
    {0b0000000000010110, 16, 15, 2}, {0b0000000000010101, 16, 16, 2}, {0b0000000000011111, 16, 27, 1},
    {0b0000000000011110, 16, 28, 1}, {0b0000000000011101, 16, 29, 1}, {0b0000000000011100, 16, 30, 1},
    {0b0000000000011011, 16, 31, 1},
};
static_assert(std::size(kVlc) == 111, "the MPEG-1 table has 111 run/level codes");

// Expands each code over every index that starts with it. Entries 0-255 are indexed by the next 8
// bits: 011 fills 96-127. Codes longer than 8 bits all start with six zeros, so their 16-bit index
// stays below 1024 and follows at offset 256: 0000001010 fills 896-959. Entries left at length 0
// mark bits that are no table code.
consteval std::array<AcCode, 1280> buildAcTables() {
  std::array<AcCode, 1280> t{};
  for (const VlcEntry& e : kVlc) {
    if (e.length <= 8) {
      const unsigned first = unsigned{e.bits} << (8 - e.length);
      for (unsigned i = 0; i < (1u << (8 - e.length)); ++i) t[first + i] = {e.length, e.run, e.level};
    } else {
      const unsigned first = unsigned{e.bits} << (16 - e.length);
      for (unsigned i = 0; i < (1u << (16 - e.length)); ++i) t[256 + first + i] = {e.length, e.run, e.level};
    }
  }
  return t;
}


// 16-bit words, most significant bit first, in a 32-bit buffer.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : data(bytes) {}

  // Valid bits sit at the top of the buffer, and each new word goes right below them: with 5 valid
  // bits it is shifted left by 11. While input lasts this leaves at least 17 valid bits, enough to
  // recognise the longest code, 16 bits. The words are stored low byte first; an odd last byte is
  // ignored.
  void refill() {
    while (bits <= 16 && pos + 1 < data.size()) {
      const std::uint32_t word = std::uint32_t{data[pos]} | std::uint32_t{data[pos + 1]} << 8;
      pos += 2;
      buffer |= word << (16 - bits);
      bits += 16;
    }
  }
  bool exhausted() const { return bits == 0 && pos + 1 >= data.size(); }
  std::uint32_t peek() const { return buffer; }
  // Takes n (1..16) bits; past the end of the input they read as zeros.
  std::uint32_t take(int n) {
    // Refilling here lets a caller take several fields in a row, such as the 22 bits of an escape.
    // A count of 0 is not allowed, as it would shift a 32-bit value by 32.
    refill();
    const std::uint32_t v = buffer >> (32 - n);
    buffer <<= n;
    bits = bits > n ? bits - n : 0;
    return v;
  }

 private:
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  std::uint32_t buffer = 0;
  int bits = 0;
};

// Does not check bounds; the caller makes sure that both bytes exist.
std::uint16_t readU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

const std::array<AcCode, 1280> kAcTables = buildAcTables();

int decodeBsFrame(std::span<const std::uint8_t> frame, psx::present::PixelSize size,
                  std::span<std::uint16_t> out) {
  if (frame.size() < 8) return -1;
  // Six bits are kept because the scale shares a halfword with the 10-bit DC term: scale 2 with DC
  // 0x3FF gives 0x0BFF.
  std::uint32_t scale = readU16(frame, 4) & 0x3F;
  if (scale == 0) scale = 1;
  brisel::debug("fmv", "BS hdr: nwords={} magic={:04x} qscale={} version={}", readU16(frame, 0),
                readU16(frame, 2), scale, readU16(frame, 6));
  // Partial 16x16 macroblocks count as whole ones, with six blocks each: 320x240 gives 20 * 15 * 6
  // = 1800 blocks.
  const std::uint64_t blocks =
      ((std::uint64_t{size.width} + 15) / 16) * ((std::uint64_t{size.height} + 15) / 16) * 6;
  if (blocks == 0) return 0;

  const bool dcOnly = psx::config::movie_dc_only();
  BitReader in(frame.subspan(8));
  std::size_t written = 0;
  const auto room = [&] { return written < out.size(); };
  for (std::uint64_t block = 0; block < blocks; ++block) {
    in.refill();
    // Running out of input or output between blocks is no error: the caller gets the complete
    // blocks so far.
    if (in.exhausted() || !room()) break;
    out[written++] = static_cast<std::uint16_t>(scale << 10 | in.take(10));
    for (;;) {
      in.refill();
      const std::uint32_t head = in.peek();
      // End of block and escape are tested before the lookup because the tables hold no entry for
      // either.
      if ((head >> 30) == 0b10) {
        if (!room()) return static_cast<int>(written);
        out[written++] = 0xFE00;
        in.take(2);
        break;
      }
      std::uint32_t code;
      if ((head >> 26) == 0b000001) {
        in.take(6);
        const std::uint32_t run = in.take(6);
        // An escape's level is copied as its ten raw bits, with no sign bit after it.
        code = run << 10 | in.take(10);
      } else {
        // Six leading zeros select the long half, whose index is then below 1024; otherwise the
        // top 8 bits decide.
        const AcCode& e = (head >> 26) == 0 ? kAcTables[256 + (head >> 16)] : kAcTables[head >> 24];
        // Only twelve or more leading zeros get here. Since bits past the end read as zeros, this
        // also stops a frame cut off inside a block.
        if (e.length == 0) return static_cast<int>(written);
        in.take(e.length);
        std::uint32_t level = e.level;
        // A set sign bit negates the level in ten-bit two's complement: 3 becomes 0x3FD.
        if (in.take(1) != 0) level = (0u - level) & 0x3FF;
        code = std::uint32_t{e.run} << 10 | level;
      }
      if (!room()) return static_cast<int>(written);
      // With DC only, the AC codes are still read, to keep the reader in step up to the end of the
      // block, but are not stored.
      if (!dcOnly) out[written++] = static_cast<std::uint16_t>(code);
    }
  }
  return static_cast<int>(written);
}

}  // namespace psx::movie
