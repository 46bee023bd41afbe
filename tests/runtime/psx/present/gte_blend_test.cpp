/*
 * Checks how GTE rotations, view translations and whole control files are blended between two
 * states at a fraction t. The helpers at the top build a matrix as five packed words and take
 * signed halves back out, so the tests can set raw register words against elements worked out by
 * hand, with 4096 standing for 1.0. The tests before the last one call the blend functions on
 * plain values. The last one needs a machine, because it writes live GTE registers and relies on
 * the end of a guard's scope to put them back.
 */
#include "runtime/psx/present/gte_blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "runtime/psx/machine/core/machine_fixture.h"

namespace {

using psx::present::RotationWords;

// The low half is masked because a negative value is sign-extended to 32 bits and would otherwise
// overwrite the high half: pack(-1, 0) must give 0x0000FFFF, not 0xFFFFFFFF.
std::uint32_t pack(std::int32_t lo, std::int32_t hi) {
  return static_cast<std::uint32_t>(hi) << 16 | (static_cast<std::uint32_t>(lo) & 0xFFFF);
}

// Rows [a b c; d e f; g h i] in the GTE's five-word layout.
RotationWords words(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e, std::int32_t f,
                    std::int32_t g, std::int32_t h, std::int32_t i) {
  // The ninth element has a word to itself and bypasses pack, so a negative i fills the high half
  // with ones.
  return {pack(a, b), pack(c, d), pack(e, f), pack(g, h), static_cast<std::uint32_t>(i)};
}

// The 16-bit cast brings back the sign that the packing cut off: 0xF000 reads as -4096, not 61440.
std::int32_t lo(std::uint32_t w) { return static_cast<std::int16_t>(w & 0xFFFF); }
std::int32_t hi(std::uint32_t w) { return static_cast<std::int32_t>(w) >> 16; }

const RotationWords kIdentity = words(4096, 0, 0, 0, 4096, 0, 0, 0, 4096);
const RotationWords kQuarterTurnZ = words(0, -4096, 0, 4096, 0, 0, 0, 0, 4096);

TEST(GteBlend, RotationTurnsAlongTheArcNotThroughTheElements) {
  // Half of a quarter turn is 45 degrees, so the four turning elements have the size 4096 * 0.7071
  // = 2896. The negative one is b, the high half of word 0.
  const RotationWords half = psx::present::rotationBetween(kIdentity, kQuarterTurnZ, 0.5f);
  EXPECT_NEAR(lo(half[0]), 2896, 1) << "cos 45 degrees, not the 2048 of a linear blend";
  EXPECT_NEAR(lo(half[2]), 2896, 1);
  EXPECT_NEAR(hi(half[0]), -2896, 1);
  EXPECT_NEAR(hi(half[1]), 2896, 1);
  EXPECT_EQ(lo(half[4]), 4096);
  EXPECT_EQ(hi(half[4]), 0) << "word 4's high half is R33 sign-extended";
  const RotationWords linear = psx::present::elementsBetween(kIdentity, kQuarterTurnZ, 0.5f);
  EXPECT_EQ(lo(linear[0]), 2048);
}

TEST(GteBlend, EndsAndEqualInputsComeBackBitForBit) {
  RotationWords odd = kQuarterTurnZ;
  odd[4] |= 0xABCD0000;  // a high half that encoding would not produce
  for (float t : {0.0f, -1.0f, 1.0f, 2.0f}) {
    // Whole words are compared, so an end that was decoded and encoded again would fail at odd[4].
    // Fractions outside 0 to 1 count as the nearer end.
    EXPECT_EQ(psx::present::rotationBetween(kIdentity, odd, t), t <= 0 ? kIdentity : odd) << t;
    EXPECT_EQ(psx::present::scaledRowsBetween(kIdentity, odd, t), t <= 0 ? kIdentity : odd) << t;
  }
  EXPECT_EQ(psx::present::rotationBetween(odd, odd, 0.5f), odd);
}

TEST(GteBlend, SingularMatricesFallBackToElementsWithTiesToEven) {
  const RotationWords zero = words(0, 0, 0, 0, 0, 0, 0, 0, 0);
  // Halfway from zero these give 0.5, 1.5 and -0.5, three ties that tell rounding to even from
  // rounding away from zero.
  const RotationWords ones = words(1, 3, -1, 0, 0, 0, 0, 0, 0);
  const RotationWords blended = psx::present::rotationBetween(zero, ones, 0.5f);
  EXPECT_EQ(lo(blended[0]), 0) << "0.5 rounds to even";
  EXPECT_EQ(hi(blended[0]), 2) << "1.5 rounds to even";
  EXPECT_EQ(lo(blended[1]), 0) << "-0.5 rounds to even";
  EXPECT_EQ(psx::present::scaledRowsBetween(zero, kIdentity, 0.25f),
            psx::present::elementsBetween(zero, kIdentity, 0.25f))
      << "a zero row has no direction to turn";
}

TEST(GteBlend, ScaledRowsKeepTheTargetsScale) {
  // A quarter turn with rows of length 8192. The rows must have that length at every t; a blended
  // scale would give 6144 at one half.
  const RotationWords doubled = words(0, -8192, 0, 8192, 0, 0, 0, 0, 8192);
  for (float t : {0.25f, 0.5f, 0.75f}) {
    const RotationWords r = psx::present::scaledRowsBetween(kIdentity, doubled, t);
    const double row0 = std::hypot(lo(r[0]), hi(r[0]), lo(r[1]));
    const double row1 = std::hypot(hi(r[1]), lo(r[2]), hi(r[2]));
    EXPECT_NEAR(row0, 8192, 2) << t;
    EXPECT_NEAR(row1, 8192, 2) << t;
  }
  const RotationWords big = words(32767, 0, 0, 0, 32767, 0, 0, 0, 32767);
  const RotationWords bigger = psx::present::scaledRowsBetween(big, words(0, -32767, 0, 32767, 0, 0, 0, 0, 32767), 0.5f);
  EXPECT_LE(lo(bigger[0]), 32767) << "elements past the 4.12 range clamp";
}

TEST(GteBlend, CameraThatOnlyTurnsStaysInPlace) {
  // A camera at C = (100, 200, 300): T = -R C.
  const auto translationFor = [](const RotationWords& r) {
    const std::array<double, 9> m = {lo(r[0]) / 4096.0, hi(r[0]) / 4096.0, lo(r[1]) / 4096.0,
                                     hi(r[1]) / 4096.0, lo(r[2]) / 4096.0, hi(r[2]) / 4096.0,
                                     lo(r[3]) / 4096.0, hi(r[3]) / 4096.0, lo(r[4]) / 4096.0};
    const double c[3] = {100, 200, 300};
    std::array<std::int32_t, 3> t{};
    // The cast truncates towards zero, which is why the comparison below allows a difference of 1.
    for (int k = 0; k < 3; ++k) t[k] = static_cast<std::int32_t>(-(m[3 * k] * c[0] + m[3 * k + 1] * c[1] + m[3 * k + 2] * c[2]));
    return t;
  };
  const psx::present::ViewTransform from{kIdentity, translationFor(kIdentity)};
  const psx::present::ViewTransform to{kQuarterTurnZ, translationFor(kQuarterTurnZ)};
  const RotationWords half = psx::present::rotationBetween(kIdentity, kQuarterTurnZ, 0.5f);
  // The translation has to fit the blended rotation. The ends are (-100, -200, -300) and (200,
  // -100, -300); their plain midpoint (50, -150, -300) would move the camera, while the 45 degree
  // matrix needs about (70, -212, -300).
  const std::array<std::int32_t, 3> moved = psx::present::viewTranslationBetween(from, to, half, 0.5f);
  const std::array<std::int32_t, 3> still = translationFor(half);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(moved[k], still[k], 1) << k;
  EXPECT_EQ(psx::present::viewTranslationBetween(from, to, half, 0.0f), from.translation);
  EXPECT_EQ(psx::present::viewTranslationBetween(from, to, half, 1.0f), to.translation);
}

TEST(GteBlend, ControlFileBlendsRotationAndTranslationOnly) {
  psx::present::GteControl from{}, to{};
  std::copy(kIdentity.begin(), kIdentity.end(), from.begin());
  std::copy(kQuarterTurnZ.begin(), kQuarterTurnZ.end(), to.begin());
  // A negative start shows that the blend is signed: -10 to 10 meets at 0, where an unsigned
  // midpoint would be 0x80000000.
  from[5] = static_cast<std::uint32_t>(-10);
  to[5] = 10;
  from[7] = 100;
  to[7] = 201;
  from[24] = 1;
  to[24] = 99;
  const psx::present::GteControl out = psx::present::blendGteControl(from, to, 0.5f);
  EXPECT_NEAR(lo(out[0]), 2896, 1);
  EXPECT_EQ(out[5], 0u);
  EXPECT_EQ(out[7], 150u) << "150.5 rounds to even";
  EXPECT_EQ(out[24], 99u) << "projection registers are the target's";
}

class GteStateTest : public kestrun::test::MachineTest {};

TEST_F(GteStateTest, WritingTheControlFileLeavesTheFlagsAndTheGuardUndoesIt) {
  psx::cpu::Gte& gte = core.gte;
  gte.writeControl(31, 0x80001000);
  const psx::present::GteControl before = psx::present::readGteControl(gte);
  {
    // The inner block ends the guard's life before the last comparison, which covers the whole
    // control file and not just the registers checked inside.
    const psx::present::GteGuard guard(gte);
    psx::present::GteControl control{};
    control.fill(0x00010001);
    psx::present::writeGteControl(gte, control);
    const psx::present::GteControl written = psx::present::readGteControl(gte);
    EXPECT_EQ(written[31], before[31]);
    EXPECT_EQ(written[0], 0x00010001u);
  }
  EXPECT_EQ(psx::present::readGteControl(gte), before);
}

}  // namespace
