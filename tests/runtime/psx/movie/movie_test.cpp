/*
 * Tests the movie path from sectors to pixels: chunks assemble into a frame, the frame's bits
 * decode to 16-bit run/level codes, and the MDEC turns those into macroblocks and then a cropped
 * picture. The pictures come from a test encoder, while the variable-length codes are checked
 * against a table typed in by hand. Tests that need the MDEC share a fixture that binds the core
 * and loads its tables before any decode. Damaged, oversized and empty input is covered too, with
 * filled guard areas to show that writes stay in bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "brisel/cvar.h"
#include "runtime/psx/movie/bs_frame.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/movie/video_chunk.h"
#include "support/bs_encoder.h"

namespace {

using psx::movie::FramePixels;
using psx::present::PixelSize;

// A machine's MDEC state bound and loaded with the movie tables.
class Movie : public ::testing::Test {
 protected:
  // The core has to be bound first: starting the decoder writes its tables into the device, and
  // calls such as MDEC_Write name no instance and so act on the bound one.
  Movie() {
    core.bind();
    decoder.start(mdec);
  }

  std::vector<uint16_t> codes(const std::vector<uint8_t>& frame, PixelSize size) {
    std::vector<uint16_t> out(200'000);
    const int n = psx::movie::decodeBsFrame(frame, size, out);
    EXPECT_GE(n, 0);
    // A refusal is negative, and cast to size_t it would ask for an enormous vector; clamping to 0
    // lets the failed expectation above be reported instead.
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }

  psx::movie::MdecCoreInstance core;
  MdecDevice mdec;
  psx::movie::FrameDecoder decoder;
};

// A picture with smooth gradients, a hard-edged box and a diagonal, in every channel.
std::vector<uint8_t> testPicture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(3 * size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[3 * (size_t{y} * w + x)];
      const bool box = x > w / 4 && x < w / 2 && y > h / 3 && y < 2 * h / 3;
      // The ranges are chosen to fit a byte without wrapping: at 320x240 red runs from 40 to 40 +
      // 150 * 319 / 320 = 189, green reaches 209, and blue stays within 128 plus or minus 90.
      p[0] = static_cast<uint8_t>(box ? 200 : 40 + 150 * x / w);
      p[1] = static_cast<uint8_t>(box ? 60 : 30 + 180 * y / h);
      p[2] = static_cast<uint8_t>(128 + 90 * std::sin((x + 2.0 * y) / 19.0));
    }
  }
  return rgb;
}

// Computes 10 * log10(255² / mean squared error), with b at least as long as a. The 30 dB bound
// used below means a mean squared error of 65, about 8 levels per channel; identical pictures give
// infinity, which also passes.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

TEST_F(Movie, EncodedPictureRoundTripsAbove30Decibels) {
  // The second size is not a multiple of 16 either way, so its edge macroblocks must be cropped.
  for (const PixelSize size : {PixelSize{320, 240}, PixelSize{40, 24}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const std::vector<uint8_t> picture = testPicture(size.width, size.height);
    const std::vector<uint16_t> c = codes(kestrun::test::encodeBsFrame(picture, size.width, size.height, 1), size);
    std::vector<uint8_t> rgb(picture.size());
    ASSERT_EQ(decoder.decode(mdec, c, size, FramePixels::rgb, rgb.data()), static_cast<int>(size.width * size.height));
    EXPECT_GT(psnr(picture, rgb), 30.0);
    std::printf("PSNR %.2f dB\n", psnr(picture, rgb));

    std::vector<uint8_t> rgba(4 * size_t{size.width} * size.height);
    // The same codes again as RGBA: colours must match the RGB result exactly, and alpha must be
    // opaque.
    ASSERT_GT(decoder.decode(mdec, c, size, FramePixels::rgba, rgba.data()), 0);
    for (size_t i = 0; i < rgb.size() / 3; ++i) {
      ASSERT_EQ(std::memcmp(&rgba[4 * i], &rgb[3 * i], 3), 0) << i;
      ASSERT_EQ(rgba[4 * i + 3], 255);
    }
  }
}

TEST_F(Movie, FortyByTwentyFourDecodesSixMacroblocksAndWritesOnlyThePicture) {
  const PixelSize size{40, 24};
  const std::vector<uint8_t> picture = testPicture(40, 24);
  const std::vector<uint16_t> c = codes(kestrun::test::encodeBsFrame(picture, 40, 24, 2), size);
  // 40x24 rounds up to 3 by 2 macroblocks, and a 24-bit macroblock is 16 * 16 * 3 / 4 = 192 words.
  // The MDEC therefore yields 48x32 pixels, of which the decode below keeps 40x24.
  EXPECT_EQ(decoder.decodeMacroblocks(mdec, c, size), 3 * 2 * 192);
  EXPECT_EQ(decoder.outputWords.size(), 3u * 2 * 192);

  // 64 guard bytes follow the 2880 of the picture; any overrun changes their fill.
  std::vector<uint8_t> out(40 * 24 * 3 + 64, 0xA5);
  ASSERT_EQ(decoder.decode(mdec, c, size, FramePixels::rgb, out.data()), 40 * 24);
  for (size_t i = 40 * 24 * 3; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "byte past the picture " << i;
}

TEST_F(Movie, TruncatedOrCorruptFramesLeaveTheRestBlackAndStayInBounds) {
  const PixelSize size{64, 48};
  const std::vector<uint8_t> frame = kestrun::test::encodeBsFrame(testPicture(64, 48), 64, 48, 1);

  // Cut after about a third: the first macroblocks decode, the rest are opaque black.
  std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 3));
  const std::vector<uint16_t> c = codes(cut, size);
  // The fill is neither black nor opaque, so pixels the decoder left untouched would fail the
  // checks on the last pixel.
  std::vector<uint8_t> rgba(64 * 48 * 4, 0x11);
  ASSERT_EQ(decoder.decode(mdec, c, size, FramePixels::rgba, rgba.data()), 64 * 48);
  // Counts whole macroblocks from the words produced; a 64x48 picture has 4 * 3 = 12. The full
  // decode above still reports all 64 * 48 pixels, because it fills in what the codes did not
  // cover.
  const int produced = decoder.decodeMacroblocks(mdec, c, size) / 192;
  EXPECT_GT(produced, 0);
  EXPECT_LT(produced, 12);
  const uint8_t* last = &rgba[4 * (47 * 64 + 63)];  // bottom right: the last macroblock
  EXPECT_EQ(last[0] | last[1] | last[2], 0);
  EXPECT_EQ(last[3], 255);

  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(77);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> junk = frame;
    // The first 8 bytes, the header, are spared here and by the cut below, so the frame is not
    // refused and the damage reaches the bit decoder.
    for (int k = 0; k < 20; ++k) junk[8 + rng() % (junk.size() - 8)] = static_cast<uint8_t>(rng());
    junk.resize(8 + rng() % (junk.size() - 8));
    // The code buffer is often too small for the frame, and may even be empty, so the decoder must
    // stop at its end.
    std::vector<uint16_t> out(rng() % 3000);
    const int n = psx::movie::decodeBsFrame(junk, size, out);
    ASSERT_GE(n, 0);
    ASSERT_LE(static_cast<size_t>(n), out.size());
    out.resize(static_cast<size_t>(n));
    std::vector<uint8_t> rgb(64 * 48 * 3);
    ASSERT_EQ(decoder.decode(mdec, out, size, FramePixels::rgb, rgb.data()), 64 * 48);
  }
}

TEST_F(Movie, RefusalsAndEmptyPictures) {
  std::vector<uint16_t> out(16);
  const std::vector<uint8_t> header7(7, 0), header8(8, 0);
  // One byte short of the 8-byte header is a refusal; a full header with no macroblocks to decode,
  // or no room for codes, gives 0 codes instead.
  EXPECT_EQ(psx::movie::decodeBsFrame(header7, {320, 240}, out), -1);
  EXPECT_EQ(psx::movie::decodeBsFrame(header8, {0, 240}, out), 0);
  EXPECT_EQ(psx::movie::decodeBsFrame(header8, {65535, 65535}, std::span<uint16_t>()), 0);

  std::vector<uint8_t> pixels(16);
  // The buffer holds 16 bytes, so the size must be refused before any pixel is written.
  EXPECT_EQ(decoder.decode(mdec, out, {65535, 65535}, FramePixels::rgb, pixels.data()), -2);
  EXPECT_EQ(decoder.decode(mdec, out, {1024, 683}, FramePixels::rgb, pixels.data()), -2);  // 699,392 pixels
  // 262,145 is 2^18 + 1 codes.
  const std::vector<uint16_t> tooMany(262'145, 0xFE00);
  EXPECT_EQ(decoder.decodeMacroblocks(mdec, tooMany, {16, 16}), -1);
  EXPECT_EQ(decoder.decode(mdec, out, {0, 0}, FramePixels::rgb, nullptr), 0);
}

// Code words of the MPEG-1 table of DCT coefficients (ISO/IEC 11172-2, dct_coeff_next), typed in
// from the standard, each followed by a sign bit.
struct TypedCode {
  const char* bits;
  unsigned run;
  unsigned level;
};
// Lengths run from 3 to 16 bits, on both sides of the 8-bit split between the two lookup tables.
constexpr TypedCode kTyped[] = {
    {"011", 1, 1},           {"0101", 2, 1},           {"00100101", 1, 3},
    {"0000001100", 1, 4},    {"000000010100", 2, 4},   {"0000000010001", 9, 2},
    {"00000000011000", 0, 23}, {"000000000011001", 1, 14}, {"0000000000011010", 11, 2},
};

TEST(MovieVlc, TableEntriesMatchCodesTypedFromTheStandard) {
  for (const TypedCode& t : kTyped) {
    SCOPED_TRACE(t.bits);
    const size_t n = std::strlen(t.bits);
    // Left-aligns the code in 16 bits, as the decoder's lookup expects. "011" becomes 0x6000 and
    // is found at entry 0x60 of the first 256; the 10-bit "0000001100" becomes 0x0300 and is found
    // at 256 + 0x300 in the part indexed by all 16 bits.
    uint32_t top16 = 0;
    for (size_t i = 0; i < n; ++i) top16 |= static_cast<uint32_t>(t.bits[i] == '1') << (15 - i);
    const psx::movie::AcCode& e = n <= 8 ? psx::movie::kAcTables[top16 >> 8] : psx::movie::kAcTables[256 + top16];
    EXPECT_EQ(e.length, n);
    EXPECT_EQ(e.run, t.run);
    EXPECT_EQ(e.level, t.level);

    std::vector<bool> expected;
    for (size_t i = 0; i < n; ++i) expected.push_back(t.bits[i] == '1');
    // The table holds magnitudes, so the sign is a separate last bit, 1 for negative; hence the
    // negated level in the call below.
    expected.push_back(true);
    EXPECT_EQ(kestrun::test::acCodeBits(t.run, -static_cast<int>(t.level)), expected);
  }
}

// Builds a frame from a bit string (header with scale 5).
std::vector<uint8_t> frameOfBits(const std::string& bits) {
  std::vector<uint8_t> f = {0, 0, 0, 0x38, 5, 0, 2, 0};
  // Bits fill 16-bit words from the top, and the words are stored low byte first: 0101010101011001
  // is 0x5559 and is stored as 59 55. A last partial word is padded with zero bits.
  for (size_t w = 0; w * 16 < bits.size(); ++w) {
    uint16_t word = 0;
    for (size_t i = 0; i < 16 && w * 16 + i < bits.size(); ++i) word |= static_cast<uint16_t>((bits[w * 16 + i] == '1') << (15 - i));
    f.push_back(static_cast<uint8_t>(word));
    f.push_back(static_cast<uint8_t>(word >> 8));
  }
  return f;
}

TEST(MovieBs, TypedCodesDecodeToRunLengthCodesAndTheKnobKeepsOnlyDcTerms) {
  // DC 0x155, then each typed code with its sign (positive, negative, ...), an escape with run 3
  // and level -300, and the end of the block; then a second block's DC and an invalid code.
  std::string bits = "0101010101";
  // A block opens with the scale in the upper 6 bits and the DC term in the lower 10: 5 << 10 |
  // 0x155 is 0x1555.
  std::vector<uint16_t> expected = {5 << 10 | 0x155};
  bool negative = false;
  for (const TypedCode& t : kTyped) {
    bits += t.bits;
    bits += negative ? "1" : "0";
    // Run in the upper 6 bits, level in 10-bit two's complement: run 2 with level -1 is 0x0BFF.
    expected.push_back(static_cast<uint16_t>(t.run << 10 | ((negative ? 0u - t.level : t.level) & 0x3FF)));
    negative = !negative;
  }
  // The escape prefix, run 3 in 6 bits, then 1024 - 300 = 724 in 10 bits.
  bits += "000001" "000011" "1011010100";  // -300 in 10 bits
  expected.push_back(3 << 10 | (static_cast<uint16_t>(-300) & 0x3FF));
  bits += "10";
  expected.push_back(0xFE00);
  // No code starts with this many zeros, so decoding stops here: the second block keeps its DC
  // term but gets no end code.
  bits += "1111111111" "00000000000000000000";
  expected.push_back(5 << 10 | 0x3FF);

  std::vector<uint16_t> out(64);
  const int n = psx::movie::decodeBsFrame(frameOfBits(bits), {16, 16}, out);
  out.resize(static_cast<size_t>(n));
  EXPECT_EQ(out, expected);

  brisel::cvar::VarBase* knob = nullptr;
  brisel::cvar::enumerate([&](brisel::cvar::VarBase& v) {
    if (v.env_name() == "KESTRUN_FMV_DCONLY") knob = &v;
  });
  ASSERT_NE(knob, nullptr);
  ASSERT_TRUE(knob->apply("1", brisel::cvar::Layer::Runtime));
  std::vector<uint16_t> dcOnly(64);
  dcOnly.resize(static_cast<size_t>(psx::movie::decodeBsFrame(frameOfBits(bits), {16, 16}, dcOnly)));
  // Cleared before the comparison, so a mismatch cannot leave the setting on for later tests.
  knob->clear(brisel::cvar::Layer::Runtime);
  // The AC codes are still parsed to find the block's end, but dropped from the output.
  EXPECT_EQ(dcOnly, (std::vector<uint16_t>{5 << 10 | 0x155, 0xFE00, 5 << 10 | 0x3FF}));
}

TEST_F(Movie, DeviceTransfersStopAtTheBlockedSideAndPlaceOutput) {
  // A 24-bit decode of two macroblocks, each block flat at its own level; the input stops at the
  // first word the core cannot take while its full output FIFO waits.
  MDEC_Write(0, 0x1F801824, 0x80000000);
  MDEC_Write(0, 0x1F801824, 0x60000000);
  MDEC_Write(0, 0x1F801820, 0x30000000 | 12);
  std::vector<uint32_t> in(12);
  // One word is a whole block: the DC code with scale 1 in the low half, the end code in the high
  // half. Blocks 0 and 1 of a macroblock are chroma at 0, which leaves it grey; the four luma
  // levels are 80, 120, 160, 200 in the first and 120, 160, 200, 240 in the second.
  for (uint32_t b = 0; b < 12; ++b) in[b] = 0xFE000000u | (1 << 10) | ((b % 6) < 2 ? 0 : 40 * (b % 6 + b / 6));
  int fed = mdec.dmaIn(in.data(), 12);
  EXPECT_GT(fed, 0);
  EXPECT_LT(fed, 12);
  EXPECT_TRUE(MDEC_DMACanRead());

  // Pumped in passes, as the frame decoder does; every word lands in its macroblock row.
  std::vector<uint32_t> out(2 * 192 + 8, 0xFFFFFFFF);
  size_t taken = 0;
  // The pass limit is what ends this loop, as the words left below a full FIFO keep the count
  // under 384.
  for (int pass = 0; pass < 100 && taken < 384; ++pass) {
    fed += mdec.dmaIn(in.data() + fed, 12 - fed);
    taken += static_cast<size_t>(mdec.dmaOut(out.data(), taken, 384));
  }
  EXPECT_EQ(fed, 12);
  EXPECT_LT(taken, 384u) << "the last words wait below a full FIFO";
  // Collects that remainder, continuing at the same position so the words land in the right rows.
  taken += static_cast<size_t>(mdec.dmaOutRest(out.data(), taken, 384));
  ASSERT_EQ(taken, 384u);
  for (size_t mb = 0; mb < 2; ++mb) {
    uint32_t quadrant[4];
    // A row of 16 pixels is 12 words, so the right-hand blocks start 6 words in and the lower ones
    // 8 * 12 = 96 words down; quadrant 3 is at 102.
    for (size_t q = 0; q < 4; ++q) quadrant[q] = out[mb * 192 + (q >= 2 ? 8 * 12 : 0) + ((q & 1) != 0 ? 6 : 0)];
    for (size_t q = 1; q < 4; ++q) EXPECT_LT(quadrant[q - 1] & 0xFF, quadrant[q] & 0xFF) << "levels rise block by block";
    for (size_t row = 0; row < 16; ++row)
      for (size_t w = 0; w < 12; ++w)
        ASSERT_EQ(out[mb * 192 + row * 12 + w], quadrant[(row >= 8 ? 2 : 0) + (w >= 6 ? 1 : 0)])
            << "macroblock " << mb << " row " << row << " word " << w;
  }
  for (size_t i = 384; i < out.size(); ++i) EXPECT_EQ(out[i], 0xFFFFFFFFu);
}

TEST(MovieChunks, SectorsAssembleIntoFrames) {
  // Builds a raw sector with the fields the parser reads: submode at byte 18, video marker at 24,
  // then chunk index, chunk count, frame number and width, low byte first, with the chunk's data
  // from byte 56. The fill value shows which chunk a byte came from.
  const auto sector = [](uint32_t index, uint32_t count, uint32_t frame, uint8_t fill, uint8_t submode = 0x08) {
    std::vector<uint8_t> s(psx::movie::kRawSectorBytes, 0);
    s[18] = submode;
    s[24] = 0x60;
    s[25] = 0x01;
    s[28] = static_cast<uint8_t>(index);
    s[29] = static_cast<uint8_t>(index >> 8);
    s[30] = static_cast<uint8_t>(count);
    s[31] = static_cast<uint8_t>(count >> 8);
    std::memcpy(&s[32], &frame, 4);
    s[40] = 64;  // 64 x 0: the height defaults to 240
    std::memset(&s[56], fill, psx::movie::kChunkDataBytes);
    return s;
  };
  // The audio bit, 0x04, is enough to refuse a sector whose marker and chunk header are otherwise
  // good.
  EXPECT_FALSE(psx::movie::videoChunk(sector(0, 1, 1, 0, 0x04 | 0x08)).valid) << "audio sector";
  std::vector<uint8_t> noMarker = sector(0, 1, 1, 0);
  noMarker[24] = 0;
  EXPECT_FALSE(psx::movie::videoChunk(noMarker).valid);
  EXPECT_FALSE(psx::movie::videoChunk(std::vector<uint8_t>(100)).valid);

  psx::movie::FrameAssembler assembler;
  const auto add = [&](const std::vector<uint8_t>& s) { return assembler.add(psx::movie::videoChunk(s), s); };
  EXPECT_FALSE(add(sector(0, 3, 7, 0xA1)).present);
  // Had this chunk been stored, its 0xEE fill would show at byte 2016, where 0xA2 is expected.
  EXPECT_FALSE(add(sector(1, 3, 8, 0xEE)).present) << "another frame's chunk is ignored";
  EXPECT_FALSE(add(sector(1, 3, 7, 0xA2)).present);
  const psx::movie::AssembledFrame f = add(sector(2, 3, 7, 0xA3));
  ASSERT_TRUE(f.present);
  EXPECT_EQ(f.byteCount, 3u * 2016);
  EXPECT_EQ(f.frameNumber, 7u);
  EXPECT_EQ(f.width, 64u);
  EXPECT_EQ(f.height, 240u);
  EXPECT_EQ(f.bytes[0], 0xA1);
  EXPECT_EQ(f.bytes[2016], 0xA2);
  EXPECT_EQ(f.bytes[2 * 2016 + 2015], 0xA3);

  // 300 chunks: the data of the first 260 is kept, the frame still completes at 300.
  for (uint32_t i = 0; i < 299; ++i) ASSERT_FALSE(add(sector(i, 300, 9, static_cast<uint8_t>(i))).present);
  const psx::movie::AssembledFrame big = add(sector(299, 300, 9, 0));
  ASSERT_TRUE(big.present);
  EXPECT_EQ(big.byteCount, 260u * 2016);
  // Chunk 259 is the last one kept, and its fill is 259 & 0xFF = 3.
  EXPECT_EQ(big.bytes[259 * 2016], 259 & 0xFF);
}

}  // namespace
