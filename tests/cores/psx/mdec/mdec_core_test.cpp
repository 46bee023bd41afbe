#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cores/psx/mdec/mdec.h"
#include "cores/psx/mdec/mdec_internal.h"
#include "cores/psx/state/state_stream.h"

namespace {

constexpr uint32_t kData = 0x1F801820;
constexpr uint32_t kControl = 0x1F801824;

// A fresh state bound for one test, with the SSE2 or the plain kernels.
class MdecCore : public ::testing::Test {
 protected:
  MdecCore() {
    state = MDEC_NewState();
    MDEC_BindState(state);
    MDEC_Power();
  }
  ~MdecCore() override {
    mdec_core::setScalarKernels(false);
    MDEC_FreeState(state);
  }

  static void write(uint32_t v) { MDEC_Write(0, kData, v); }
  static void control(uint32_t v) { MDEC_Write(0, kControl, v); }
  static uint32_t status() { return MDEC_Read(0, kControl); }
  // A command word, with clocks to start it.
  static void command(uint32_t v) {
    write(v);
    MDEC_Run(0x40000000);
  }
  // Reset, both DMA requests on, the cosine matrix and flat quantisation tables.
  static void resetWithTables(uint8_t luma, uint8_t chroma) {
    control(0x80000000);
    control(0x60000000);
    uploadCosineMatrix();
    uploadTables(luma, chroma);
  }

  // The cosine matrix the movie path uploads: row i is frequency i.
  static void uploadCosineMatrix() {
    std::array<int16_t, 64> m{};
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) {
        const double s = i == 0 ? 0.7071067811865475 : 1.0;
        const long v = std::lround(std::cos((2 * j + 1) * i * M_PI / 16) * s * 32768);
        m[8 * i + j] = static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
      }
    }
    command(0x60000000);
    for (int w = 0; w < 32; ++w) write(static_cast<uint16_t>(m[2 * w]) | static_cast<uint32_t>(static_cast<uint16_t>(m[2 * w + 1])) << 16);
  }

  // Both quantisation tables, every entry `luma` or `chroma`.
  static void uploadTables(uint8_t luma, uint8_t chroma) {
    command(0x40000001);
    for (int w = 0; w < 32; ++w) write((w < 16 ? luma : chroma) * 0x01010101u);
  }

  // Drains through DMA channel 1, each word placed at its offset.
  static std::vector<uint32_t> drain(size_t words) {
    std::vector<uint32_t> out(words, 0xDEADBEEF);
    MDEC_Run(0x40000000);
    for (size_t i = 0; i < words && (status() & 0x80000000u) == 0; ++i) {
      uint32_t offset = 0;
      const uint32_t v = MDEC_DMARead(&offset);
      const int64_t at = static_cast<int64_t>(i) + static_cast<int32_t>(offset);  // offsets run backwards too
      if (at >= 0 && static_cast<size_t>(at) < words) out[static_cast<size_t>(at)] = v;
    }
    return out;
  }

  MDEC_State* state = nullptr;
};

uint32_t dcCode(int c) { return (1u << 10) | (static_cast<uint32_t>(c) & 0x3FF); }

// Flat blocks: a DC term of 300 (luma), -100 (Cb), 150 (Cr) with a DC quantiser of 2 and the
// cosine matrix (2896 after upload) gives coefficients 9592, -3192, 4792, first-pass values 848,
// -282, 424 and samples Y 75, Cb -25, Cr 37. Then R = 75 + 52 = 127, G = 75 + ((2176 - 6776 +
// 128) >> 8) = 75 - 18 = 57, B = 75 + ((-11350 + 128) >> 8) = 75 - 44 = 31.
TEST_F(MdecCore, DcOnlyBlocksGiveHandComputedFlatColoursInEveryDepth) {
  struct Case {
    const char* name;
    uint32_t commandBits;  // depth, signed and bit-15 fields
    size_t words;
    std::vector<uint8_t> pattern;  // the output bytes, repeated
  };
  const Case cases[] = {
      {"4-bit unsigned: (75 + 8) >> 4 = 5, xor 8", 0u << 27, 8, {0xDD}},
      {"4-bit signed", 0u << 27 | 1u << 26, 8, {0x55}},
      {"8-bit unsigned: 75 xor 0x80", 1u << 27, 16, {0xCB}},
      {"8-bit signed", 1u << 27 | 1u << 26, 16, {0x4B}},
      {"24-bit unsigned: 127, 57, 31 xor 0x80", 2u << 27, 4 * 48, {0xFF, 0xB9, 0x9F}},
      {"24-bit signed", 2u << 27 | 1u << 26, 4 * 48, {0x7F, 0x39, 0x1F}},
      {"15-bit: 31 | 23 << 5 | 20 << 10", 3u << 27, 4 * 32, {0xFF, 0x52}},
      {"15-bit with bit 15", 3u << 27 | 1u << 25, 4 * 32, {0xFF, 0xD2}},
      {"15-bit signed: xor 0x4210", 3u << 27 | 1u << 26, 4 * 32, {0xEF, 0x10}},
  };
  for (const bool scalar : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (scalar ? " (plain)" : " (SSE2)"));
      mdec_core::setScalarKernels(scalar);
      resetWithTables(2, 2);
      if ((c.commandBits & (1u << 28)) != 0) {
        // Colour: Cr, Cb, then four luma blocks, each DC then end of block.
        command(0x20000000 | c.commandBits | 6);
        for (const int dc : {150, -100, 300, 300, 300, 300}) write(dcCode(dc) | 0xFE00u << 16);
      } else {
        command(0x20000000 | c.commandBits | 1);
        write(dcCode(300) | 0xFE00u << 16);
      }
      const std::vector<uint32_t> out = drain(c.words);
      std::vector<uint8_t> bytes(4 * out.size());
      std::memcpy(bytes.data(), out.data(), bytes.size());
      for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], c.pattern[i % c.pattern.size()]) << "byte " << i;
      EXPECT_EQ(status() & 0xA0000000u, 0x80000000u) << "output empty, command over";
    }
  }
}

TEST_F(MdecCore, TwentyFourBitMacroblockLandsInQuadrantsThroughPlacementOffsets) {
  resetWithTables(2, 2);
  // Luma DCs 0, 100, 200, 300 for the top-left, top-right, bottom-left and bottom-right blocks;
  // grey chroma so each block is a flat grey of its own.
  command(0x30000000 | 6);
  for (const int dc : {0, 0, 0, 100, 200, 300}) write(dcCode(dc) | 0xFE00u << 16);
  const std::vector<uint32_t> out = drain(192);

  std::array<uint8_t, 4> grey{};
  for (int q = 0; q < 4; ++q) {
    const size_t row = q < 2 ? 0 : 8, col = (q & 1) != 0 ? 6 : 0;
    uint8_t bytes[4];
    std::memcpy(bytes, &out[row * 12 + col], 4);
    grey[q] = bytes[0];
    EXPECT_TRUE(bytes[0] == bytes[1] && bytes[1] == bytes[2]) << "quadrant " << q;
  }
  EXPECT_LT(grey[0], grey[1]);
  EXPECT_LT(grey[1], grey[2]);
  EXPECT_LT(grey[2], grey[3]);
  for (size_t row = 0; row < 16; ++row) {
    for (size_t w = 0; w < 12; ++w) {
      const int q = (row >= 8 ? 2 : 0) + (w >= 6 ? 1 : 0);
      ASSERT_EQ(out[row * 12 + w], grey[q] * 0x01010101u) << "row " << row << " word " << w;
    }
  }
}

TEST_F(MdecCore, PlacementOffsetsOfA24BitTransfer) {
  // Transfer word index -> position: rows of 12 words, blocks 8 rows of 6 words each.
  const std::pair<uint32_t, uint32_t> expected[] = {
      {0, 0}, {5, 5}, {6, 12}, {47, 89}, {48, 6}, {53, 11}, {54, 18}, {95, 95},
      {96, 96}, {143, 185}, {144, 102}, {191, 191}};
  resetWithTables(2, 2);
  command(0x30000000 | 6);
  for (int b = 0; b < 6; ++b) write(dcCode(0) | 0xFE00u << 16);
  MDEC_Run(0x40000000);
  std::vector<uint32_t> position(192);
  for (uint32_t i = 0; i < 192; ++i) {
    uint32_t offset = 0;
    MDEC_DMARead(&offset);
    position[i] = static_cast<uint32_t>(static_cast<int32_t>(i) + static_cast<int32_t>(offset));
  }
  for (const auto& [index, at] : expected) EXPECT_EQ(position[index], at) << "word " << index;
}

TEST_F(MdecCore, FifoAndCommandEdges) {
  // A word written into a full input FIFO is lost; the status reports the FIFO full.
  write(0x20000000 | 40);  // a decode of 40 words that waits for clocks to start
  for (int i = 0; i < 33; ++i) write(0xFE00FE00);
  EXPECT_EQ(state->in_fifo.in_count, 32u);
  EXPECT_NE(status() & 0x40000000u, 0u);
  EXPECT_NE(status() & 0x20000000u, 0u);

  // A decode with count 0 takes 65,536 words; a count of n ends after n words.
  control(0x80000000);
  command(0x28000000);  // 8-bit luma, count 0
  EXPECT_EQ(status() & 0xFFFF, 0xFFFFu);
  for (int i = 0; i < 65535; ++i) {
    write(0xFE00FE00);
    MDEC_Run(1000);
  }
  EXPECT_NE(status() & 0x20000000u, 0u);
  write(0xFE00FE00);
  MDEC_Run(1000);
  EXPECT_EQ(status() & 0x20000000u, 0u);

  // Other commands end at once and leave their low bits as the parameter count.
  write(0x00001234);
  EXPECT_EQ(status() & 0x2000FFFFu, 0x1234u);
}

// DMA channel 1 may move a block once the output FIFO holds all of it; the status bit is the
// request for a block of 32.
using MdecFinishesCore = MdecCore;
TEST_F(MdecFinishesCore, TheOutputRequestFollowsTheBlockSize) {
  struct Case {
    uint32_t blocks;   // 4-bit luma blocks of 8 words decoded
    uint32_t control;  // the request enables after the decode
    uint32_t blockWords;
    bool request;
  };
  const Case cases[] = {
      {1, 0x60000000, 8, true},   {1, 0x60000000, 16, false}, {2, 0x60000000, 16, true},
      {3, 0x60000000, 32, false}, {4, 0x60000000, 32, true},  {4, 0x60000000, 64, true},
      {1, 0x40000000, 8, false},  {4, 0x40000000, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " block(s), control " +
                 std::to_string(c.control >> 28) + ", DMA block of " +
                 std::to_string(c.blockWords));
    resetWithTables(2, 2);
    command(0x20000000 | c.blocks);
    for (uint32_t b = 0; b < c.blocks; ++b) write(dcCode(100) | 0xFE00u << 16);
    MDEC_Run(0x40000000);
    control(c.control);
    EXPECT_EQ(MDEC_DMACanReadWords(c.blockWords), c.request);
    EXPECT_EQ(MDEC_DMACanRead(), MDEC_DMACanReadWords(32));
    EXPECT_EQ((status() & 0x08000000u) != 0, MDEC_DMACanRead());
  }
}

// Words written while the decoder waits for room in its output are decoded once the reader makes
// room, and a decode stays busy until its last word has been read, whether the port or DMA
// channel 1 reads it, in every depth.
TEST_F(MdecFinishesCore, ADecodeIsBusyUntilItsLastBlockIsRead) {
  struct Case {
    const char* name;
    uint32_t commandBits;
    uint32_t blockWords;
  };
  const Case cases[] = {{"4-bit", 0u << 27, 8},
                        {"8-bit", 1u << 27, 16},
                        {"24-bit", 2u << 27, 48},
                        {"15-bit", 3u << 27, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twelve luma blocks either way (three colour macroblocks), each a flat block of its own.
    const bool colour = (c.commandBits & (1u << 28)) != 0;
    std::vector<uint32_t> words;
    for (int b = 0; b < (colour ? 18 : 12); ++b)
      words.push_back(dcCode(25 * b - 200) | 0xFE00u << 16);
    const size_t outWords = 12 * c.blockWords;

    std::vector<uint32_t> byPort, byDma;
    for (const bool port : {true, false}) {
      std::vector<uint32_t>& out = port ? byPort : byDma;
      resetWithTables(2, 2);
      command(0x20000000 | c.commandBits | static_cast<uint32_t>(words.size()));
      for (const uint32_t w : words) write(w);
      EXPECT_GT(state->in_fifo.in_count, 0u) << "words wait while the output is full";
      while ((status() & 0x20000000u) != 0 && out.size() <= outWords) {
        MDEC_Run(0);  // as every register access does before the read
        ASSERT_EQ(status() & 0x80000000u, 0u) << "busy with nothing to read after " << out.size();
        uint32_t offset = 0;
        out.push_back(port ? MDEC_Read(0, kData) : MDEC_DMARead(&offset));
      }
      EXPECT_EQ(out.size(), outWords) << (port ? "port" : "DMA");
      EXPECT_EQ(status() & 0xE000FFFFu, 0x8000FFFFu) << "over once the last word is read";
    }
    EXPECT_EQ(byPort, byDma);
  }
}

TEST_F(MdecCore, ResetKeepsTablesAndRunPastTheBlockEndStoresNothing) {
  resetWithTables(3, 5);
  const std::vector<int16_t> matrix(state->idct_matrix, state->idct_matrix + 64);
  control(0x80000000 | 0x123);
  EXPECT_EQ(state->Control, 0x123u);
  EXPECT_EQ(state->in_fifo.in_count, 0u);
  EXPECT_EQ(state->quant_matrices[0], 3);
  EXPECT_EQ(state->quant_matrices[127], 5);
  EXPECT_EQ(std::vector<int16_t>(state->idct_matrix, state->idct_matrix + 64), matrix);

  // DC, then a run of 63 with a value: the run fills the block, the value is not stored.
  for (int16_t& c : state->coefficients) c = 0x55;
  command(0x28000000 | 1);
  write(dcCode(0) | static_cast<uint32_t>(63 << 10 | 0x1FF) << 16);
  MDEC_Run(0x40000000);
  EXPECT_EQ(state->CoeffIndex, 0u);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(state->coefficients[i], 0) << i;
  EXPECT_EQ(state->PixelBufferCount32, 16u);
}

TEST_F(MdecCore, LumaOnlyDecodeNeverReadsTheChromaTable) {
  const auto decode = [&](uint8_t chroma) {
    resetWithTables(7, chroma);
    command(0x28000000 | 2);
    write(dcCode(40) | static_cast<uint32_t>(0 << 10 | 20) << 16);
    write(static_cast<uint32_t>(2 << 10 | 0x3F0) | 0xFE00u << 16);
    MDEC_Run(0x40000000);
    std::vector<uint32_t> out;
    while ((status() & 0x80000000u) == 0) out.push_back(MDEC_Read(0, kData));
    return out;
  };
  const std::vector<uint32_t> a = decode(1), b = decode(200);
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a, b);
}

TEST(MdecKernels, SimdEqualsPlainOnRandomBlocks) {
  std::mt19937 rng(0x5EED1234);
  std::uniform_int_distribution<int> any16(-32768, 32767);
  std::uniform_int_distribution<int> coefficient(-16384, 16383);
  std::uniform_int_distribution<int> small(-300, 300);
  std::uniform_int_distribution<int> byte(-128, 127);
  std::array<int16_t, 64> cosine{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      cosine[8 * j + i] = static_cast<int16_t>(
          std::lround(std::cos((2 * j + 1) * i * M_PI / 16) * (i == 0 ? 0.7071067811865475 : 1.0) * 32768) >> 3);

  alignas(16) int16_t coefficients[64];
  alignas(16) int16_t matrix[64];
  for (int n = 0; n < 100000; ++n) {
    const int kind = n % 4;  // realistic, full-range coefficients, full-range matrix, sparse
    for (int i = 0; i < 64; ++i) {
      coefficients[i] = static_cast<int16_t>(kind == 0 ? small(rng) : kind == 3 ? (rng() % 8 == 0 ? coefficient(rng) : 0)
                                                                      : kind == 1 ? coefficient(rng) : any16(rng));
      matrix[i] = kind == 2 ? static_cast<int16_t>(any16(rng)) : cosine[i];
    }
    int8_t plain[64], simd[64];
    mdec_core::idctScalar(coefficients, matrix, plain);
    mdec_core::idctSse2(coefficients, matrix, simd);
    ASSERT_EQ(std::memcmp(plain, simd, 64), 0) << "IDCT block " << n;

    int8_t y[64], cb[64], cr[64];
    for (int i = 0; i < 64; ++i) {
      y[i] = static_cast<int8_t>(byte(rng));
      cb[i] = static_cast<int8_t>(byte(rng));
      cr[i] = static_cast<int8_t>(byte(rng));
    }
    const uint32_t command = static_cast<uint32_t>(rng()) & 0x1E000000u;
    const uint32_t quadrant = static_cast<uint32_t>(n) & 3;
    uint32_t a[48] = {}, b[48] = {};
    const uint32_t wa = mdec_core::packScalar(y, cb, cr, command, quadrant, a);
    const uint32_t wb = mdec_core::packSse2(y, cb, cr, command, quadrant, b);
    ASSERT_EQ(wa, wb);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "pack block " << n << " command " << std::hex << command;
  }
}

TEST(MdecKernels, PlainColourFollowsTheWrapAndClampOfEachChannel) {
  // Y 120 with Cr 127: R = 120 + 178 = 298, whose low nine bits read -214, clamped to -128.
  int8_t y[64], cb[64], cr[64];
  std::memset(y, 120, 64);
  std::memset(cb, 0, 64);
  std::memset(cr, 127, 64);
  uint32_t out[48];
  EXPECT_EQ(mdec_core::packScalar(y, cb, cr, 2u << 27 | 1u << 26, 0, out), 48u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(out);
  EXPECT_EQ(static_cast<int8_t>(bytes[0]), -128);
  // G = 120 + ((0 + (-23241 & ~7) + 128) >> 8) = 120 - 91 = 29; B = 120 + (128 >> 8) = 120.
  EXPECT_EQ(static_cast<int8_t>(bytes[1]), 29);
  EXPECT_EQ(static_cast<int8_t>(bytes[2]), 120);
}

class MdecState : public MdecCore {
 protected:
  StateBuffer save() {
    StateBuffer sm{};
    EXPECT_EQ(MDEC_StateAction(&sm, 0, 0), 1);
    sm.position = 0;
    return sm;
  }
  // Starts a colour decode and leaves it mid-block with output waiting.
  void midDecode() {
    resetWithTables(2, 2);
    command(0x30000000 | 8);
    for (const int dc : {10, -20, 30, 40}) write(dcCode(dc) | static_cast<uint32_t>(1 << 10 | 5) << 16);
    MDEC_Run(0x40000000);
  }
};

TEST_F(MdecState, SavedMidDecodeResumesIdentically) {
  midDecode();
  StateBuffer sm = save();
  const MDEC_State saved = *state;
  const auto finish = [&] {
    for (const int dc : {50, 60, 70, 80}) write(dcCode(dc) | 0xFE00u << 16);
    MDEC_Run(0x40000000);
    std::vector<uint32_t> out;
    for (int i = 0; i < 400 && (status() & 0x80000000u) == 0; ++i) {
      uint32_t offset;
      out.push_back(MDEC_DMARead(&offset));
    }
    return out;
  };
  const std::vector<uint32_t> first = finish();

  MDEC_State* other = MDEC_NewState();
  MDEC_BindState(other);
  ASSERT_EQ(MDEC_StateAction(&sm, 1, 0), 1);
  EXPECT_EQ(std::memcmp(other, &saved, sizeof saved), 0);
  const std::vector<uint32_t> second = finish();
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first.empty());
  MDEC_BindState(state);
  MDEC_FreeState(other);
  PSXSS_FreeBuffer(&sm);
}

TEST_F(MdecState, CorruptFieldsRefuseTheLoadAndLeaveTheCoreUntouched) {
  struct Case {
    const char* name;
    void (*corrupt)(MDEC_State&);
  };
  const Case cases[] = {
      {"odd phase", [](MDEC_State& s) { s.MDRPhase = 5; }},
      {"phase past 12", [](MDEC_State& s) { s.MDRPhase = 14; }},
      {"coefficient index", [](MDEC_State& s) { s.CoeffIndex = 64; }},
      {"block number", [](MDEC_State& s) { s.DecodeWB = 6; }},
      {"words per row", [](MDEC_State& s) { s.RAMOffsetWWS = 5; }},
      {"words left past the row", [](MDEC_State& s) { s.RAMOffsetWWS = 4; s.RAMOffsetCounter = 5; }},
      {"pixel count", [](MDEC_State& s) { s.PixelBufferCount32 = 49; }},
      {"read offset past count", [](MDEC_State& s) { s.PixelBufferCount32 = 8; s.PixelBufferReadOffset = 9; }},
      {"quantisation index", [](MDEC_State& s) { s.QMIndex = 128; }},
      {"IDCT index", [](MDEC_State& s) { s.IDCTMIndex = 64; }},
      {"input read position", [](MDEC_State& s) { s.in_fifo.read_pos = 32; }},
      {"input count", [](MDEC_State& s) { s.in_fifo.in_count = 33; }},
      {"output positions disagree with count", [](MDEC_State& s) { s.out_fifo.write_pos = (s.out_fifo.write_pos + 1) & 31; }},
  };
  midDecode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MDEC_State good = *state;
    MDEC_State bad = good;
    c.corrupt(bad);
    *state = bad;
    StateBuffer sm = save();
    *state = good;
    EXPECT_EQ(MDEC_StateAction(&sm, 1, 0), 0);
    EXPECT_EQ(std::memcmp(state, &good, sizeof good), 0);
    PSXSS_FreeBuffer(&sm);
  }
}

TEST(MdecBinding, NullBindsTheFallbackAndFreeingTheCurrentStateUnbindsIt) {
  MDEC_State* s = MDEC_NewState();
  EXPECT_EQ(MDEC_BindState(s), s);
  EXPECT_EQ(MDEC_BindState(nullptr), &mdec_fallback_state);
  MDEC_BindState(s);
  MDEC_FreeState(s);
  EXPECT_EQ(mdec_current, &mdec_fallback_state);
  EXPECT_EQ(MDEC_Read(0, kControl) & 0x80000000u, 0x80000000u);
}

}  // namespace
