/*
 * Primitives of an in-between frame are given their colour tables: from the shown record if it has
 * the same one, otherwise from VRAM, or as a blend of two records' palettes. index() must run
 * first, since it tells the resolver which record is shown and, for a fade, the previous record,
 * the fraction and the declared rows. resolve() then sets the primitive's CLUT index, and the
 * tests read the colours back through the in-between record. A fade needs a row declared as
 * cycling at that exact place.
 */
#include "runtime/psx/present/record_cluts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/psx/gpu/frame_record.h"

namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::RecordCluts;

// The low six bits count columns in steps of 16 and the row sits above them, so 2 means column 32.
constexpr std::uint16_t kRowWord = (10 << 6) | 2;  // CLUT at column 32, row 10

// Mode 0 uses 16 entries, mode 1 uses 256, and mode 2 is direct colour without a CLUT. The default
// index leaves the lookup to resolve().
DrawPrimitive paletted(std::uint16_t clutWord, std::int32_t mode, std::uint32_t clutIndex = psx::present::kNoClut) {
  DrawPrimitive p;
  p.textured = true;
  p.state.textureMode = mode;
  p.clutWord = clutWord;
  p.clutIndex = clutIndex;
  return p;
}

std::vector<std::uint16_t> palette(std::uint16_t base) {
  std::vector<std::uint16_t> out(16);
  for (std::uint16_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint16_t>(base + i);
  return out;
}

// A record holding one primitive with the given 16-entry CLUT at kRowWord.
FrameRecord recordWith(std::uint64_t sequence, const std::vector<std::uint16_t>& clut) {
  FrameRecord record(sequence);
  const std::uint32_t index = record.appendClut(clut);
  record.append(paletted(kRowWord, 0, index));
  return record;
}

// Stands for a declared cycle. Tests move it to another column to get a row that does not match
// the primitive's CLUT.
class CycledRowsFixture : public psx::present::CycledRows {
 public:
  // One row at (32, 10) cycling through palettes 0..5, palette k = 0x0421 * (k + 1) + i.
  explicit CycledRowsFixture(std::uint16_t x = 32, std::uint16_t y = 10) {
    rows.push_back({x, y, 0, 6});
    for (std::uint16_t k = 0; k < 6; ++k) {
      // 0x0421 is one step in each of red, green and blue, so palette k starts at level k + 1. The
      // entry number adds to red only, at most 6 + 15 = 21, which never carries into green.
      const std::vector<std::uint16_t> p = palette(static_cast<std::uint16_t>(0x0421 * (k + 1)));
      halfwords.insert(halfwords.end(), p.begin(), p.end());
    }
  }
};

TEST(RecordCluts, PrimitivesShareTheShownRecordsClutAndReadMissingOnesFromVram) {
  std::vector<std::uint16_t> vram(1024 * 512, 0);
  // The run starts at column 1008 of row 5 and spills into row 6, while column 0 of row 5 stays 0.
  // A read that ran on linearly would give 16 at entry 16, and a wrapped read gives 0.
  for (std::uint32_t i = 0; i < 1024; ++i) vram[63 * 16 + 5 * 1024 + (i & 1023)] = static_cast<std::uint16_t>(i);
  const FrameRecord shown = recordWith(1, palette(0x100));
  FrameRecord inBetween = shown;
  RecordCluts cluts;
  cluts.index(shown);
  DrawPrimitive a = paletted(kRowWord, 0);
  DrawPrimitive b = paletted(kRowWord, 0);
  DrawPrimitive eightBit = paletted(kRowWord, 1);
  ASSERT_TRUE(cluts.resolve(inBetween, a, vram));
  ASSERT_TRUE(cluts.resolve(inBetween, b, vram));
  ASSERT_TRUE(cluts.resolve(inBetween, eightBit, vram));
  EXPECT_EQ(a.clutIndex, 0u) << "the shown record's CLUT";
  EXPECT_EQ(b.clutIndex, a.clutIndex);
  EXPECT_NE(eightBit.clutIndex, a.clutIndex) << "another mode at the same place has its own CLUT";

  DrawPrimitive wrapped = paletted((5 << 6) | 63, 1);  // column 1008, row 5
  ASSERT_TRUE(cluts.resolve(inBetween, wrapped, vram));
  const std::span<const std::uint16_t> read = inBetween.clut(wrapped);
  ASSERT_EQ(read.size(), 256u);
  EXPECT_EQ(read[15], vram[5 * 1024 + 1023]);
  EXPECT_EQ(read[16], vram[5 * 1024 + 0]) << "an 8-bit CLUT wraps within its row";
  // Direct colour counts as resolved, but the primitive keeps kNoClut.
  DrawPrimitive direct = paletted(kRowWord, 2);
  EXPECT_TRUE(cluts.resolve(inBetween, direct, vram));
  EXPECT_EQ(direct.clutIndex, psx::present::kNoClut);
}

TEST(RecordCluts, CycledRowsCrossFadeOnlyBetweenTheirOwnPalettes) {
  // These are palettes 3 and 4 of the fixture's six, so both ends of the fade belong to the
  // declared cycle.
  const std::vector<std::uint16_t> third = palette(0x0421 * 4);
  const std::vector<std::uint16_t> fourth = palette(0x0421 * 5);
  const FrameRecord previous = recordWith(1, third);
  const FrameRecord shown = recordWith(2, fourth);
  const std::vector<std::uint16_t> vram(1024 * 512, 0);
  // Each call builds a fresh resolver and in-between record, so no blend from an earlier call can
  // be reused. VRAM is all zero, so a palette wrongly read from there would show at once.
  const auto fadeAt = [&](const psx::present::CycledRows* rows, float t) {
    FrameRecord inBetween = shown;
    RecordCluts cluts;
    cluts.index(shown, {&previous, t, rows});
    DrawPrimitive p = paletted(kRowWord, 0);
    EXPECT_TRUE(cluts.resolve(inBetween, p, vram));
    const std::span<const std::uint16_t> c = inBetween.clut(p);
    return std::vector<std::uint16_t>(c.begin(), c.end());
  };
  const CycledRowsFixture rows;
  const std::vector<std::uint16_t> half = fadeAt(&rows, 0.5f);
  const std::uint16_t p = third[1], c = fourth[1];
  const auto channel = [](std::uint16_t v, int s) { return (v >> s) & 0x1F; };
  // Entry 1 has red 5 and 6, and the middle 5.5 rounds to the even 6, the same as the shown
  // palette. Green and blue go from 4 and 5 to 4, which is why the next check still finds a
  // difference.
  EXPECT_EQ(channel(half[1], 0), static_cast<int>(std::nearbyint((channel(p, 0) + channel(c, 0)) / 2.0)));
  EXPECT_NE(half, fourth);

  const CycledRowsFixture elsewhere(48, 10);
  EXPECT_EQ(fadeAt(&elsewhere, 0.5f), fourth) << "an undeclared row is not faded";
  EXPECT_EQ(fadeAt(nullptr, 0.5f), fourth) << "no cycles, no fade";
}

TEST(RecordCluts, FadedEntriesNeverTurnTransparent) {
  std::vector<std::uint16_t> from = palette(0x0421);
  std::vector<std::uint16_t> to = palette(0x0842);
  from[0] = 0;       // transparent on one side: the shown value
  from[1] = 0x0001;  // red 1 to green 1 blends to black at one half: the shown value
  to[1] = 0x0020;
  psx::present::CycledRows rows;
  rows.rows.push_back({32, 10, 0, 2});
  // The cycle is filled only after the entries above were changed, so its palettes equal those in
  // the two records. Unchanged copies would not match them.
  rows.halfwords = from;
  rows.halfwords.insert(rows.halfwords.end(), to.begin(), to.end());
  const FrameRecord previous = recordWith(1, from);
  const FrameRecord shown = recordWith(2, to);
  FrameRecord inBetween = shown;
  RecordCluts cluts;
  cluts.index(shown, {&previous, 0.5f, &rows});
  DrawPrimitive p = paletted(kRowWord, 0);
  ASSERT_TRUE(cluts.resolve(inBetween, p, std::vector<std::uint16_t>(1024 * 512, 0)));
  const std::span<const std::uint16_t> c = inBetween.clut(p);
  EXPECT_EQ(c[0], to[0]);
  EXPECT_EQ(c[1], to[1]) << "a blend never makes a new transparent entry";
  EXPECT_EQ(c[3], 0x0844) << "red 4.5 rounds to even, green and blue 1.5 to 2";
}

}  // namespace
