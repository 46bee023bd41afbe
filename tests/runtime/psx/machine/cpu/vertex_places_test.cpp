/*
 * Follows projected vertices from the GTE through CPU registers and guest memory, so that a plain
 * 32-bit screen word can still be matched to its sub-pixel position. A place is noted for a memory
 * word or carried for a register together with the value it belongs to, and it counts only while
 * that value matches. The first tests call VertexPlaces directly with its own WriteRollback; the
 * VertexPlaceFlow tests use a whole machine and feed instruction words to the transfer hooks or
 * store through the Core. Tracking must be switched on first, since notes and carries are ignored
 * while it is off.
 */
#include "runtime/psx/machine/cpu/vertex_places.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/machine/core/write_rollback.h"
#include "runtime/psx/machine/cpu/gte.h"

namespace {

using psx::WriteRollback;
using psx::cpu::Gte;
using psx::cpu::NotedPlace;
using psx::cpu::VertexPlaces;

NotedPlace placeAt(float x, float y, float depth = 100.0f) {
  NotedPlace p;
  p.x = x;
  p.y = y;
  p.depth = depth;
  return p;
}

struct Tracker {
  Tracker() : places(std::make_unique<VertexPlaces>(&rollback)) { places->track(true); }
  // Declared before places, which is given a pointer to it: members are destroyed in reverse
  // order, so the log outlives its user.
  WriteRollback rollback;
  std::unique_ptr<VertexPlaces> places;
};

constexpr uint32_t kWord = 0x80010000u;
constexpr uint32_t kOther = 0x80010004u;

TEST(VertexPlaces, WordIndexCoversRamMirrorsAndScratchpadOnly) {
  struct Case {
    uint32_t address;
    std::optional<uint32_t> index;
  };
  // RAM takes indices 0 to 0x7FFFF, its 0x200000 bytes divided by 4, and the scratchpad follows
  // directly: 0x9F8003FC gives 0x80000 + 0x3FC / 4 = 0x800FF.
  const Case cases[] = {
      {0x00000000u, 0u},         {0x80000004u, 1u},         {0xA01FFFFCu, 0x7FFFFu},
      {0x00600010u, 4u},         {0x1F800000u, 0x80000u},   {0x9F8003FCu, 0x800FFu},
      {0x1F800400u, std::nullopt}, {0x1F801810u, std::nullopt}, {0x00800000u, std::nullopt},
      {0xBFC00000u, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VertexPlaces::wordIndex(c.address), c.index) << std::hex << c.address;
}

TEST(VertexPlaces, NotedPlaceIsFoundOnlyWithItsValue) {
  Tracker t;
  auto& vp = *t.places;
  EXPECT_FALSE(vp.at(kWord, 7));  // nothing allocated yet
  vp.note(kWord, 0x00910042u, placeAt(66.25f, 145.5f));
  auto p = vp.at(kWord, 0x00910042u);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 66.25f);
  EXPECT_EQ(p->y, 145.5f);
  EXPECT_FALSE(vp.at(kWord, 0x00910043u));
  EXPECT_TRUE(vp.at(0x00010000u, 0x00910042u));  // another segment of the same word
  EXPECT_FALSE(vp.at(kOther, 0x00910042u));

  vp.note(0x1F801810u, 1, placeAt(1, 1));  // device words have no place
  EXPECT_FALSE(vp.at(0x1F801810u, 1));
  vp.note(0x1F800010u, 2, placeAt(2, 2));
  EXPECT_TRUE(vp.at(0x1F800010u, 2));
}

TEST(VertexPlaces, StoresOverPlacedWordsForgetThem) {
  Tracker t;
  auto& vp = *t.places;
  vp.note(kWord, 1, placeAt(1, 1));
  vp.note(kOther, 2, placeAt(2, 2));
  vp.note(kOther + 4, 3, placeAt(3, 3));
  vp.forgetSpan(kWord + 2, 4);  // unaligned word store touches two words
  EXPECT_FALSE(vp.at(kWord, 1));
  EXPECT_FALSE(vp.at(kOther, 2));
  EXPECT_TRUE(vp.at(kOther + 4, 3));
  vp.unplace(*VertexPlaces::wordIndex(kOther + 4));  // a byte store inside it
  EXPECT_FALSE(vp.at(kOther + 4, 3));
  // Start plus length wraps to 2 in 32 bits, so the end lies below the start; the check is that
  // the call returns.
  vp.forgetSpan(0xFFFFFFFEu, 4);  // a span at the top of the address space ends
}

TEST(VertexPlaces, StoppingTrackingDropsEveryPlace) {
  Tracker t;
  auto& vp = *t.places;
  vp.note(kWord, 1, placeAt(1, 1));
  vp.carry(5, 1, placeAt(1, 1));
  vp.track(false);
  EXPECT_TRUE(vp.wordBits.empty());
  EXPECT_EQ(vp.carriedMask, 0u);
  vp.note(kWord, 1, placeAt(1, 1));  // ignored while off
  vp.carry(5, 1, placeAt(1, 1));
  EXPECT_EQ(vp.carriedMask, 0u);
  vp.track(true);
  EXPECT_FALSE(vp.at(kWord, 1));
}

// MIPS register 0 reads as zero whatever is written to it, so a place attached to it could never
// describe its value.
TEST(VertexPlaces, RegisterZeroNeverCarries) {
  Tracker t;
  auto& vp = *t.places;
  vp.carry(0, 1, placeAt(1, 1));
  EXPECT_EQ(vp.carriedMask, 0u);
  vp.loadedPlaced(0, placeAt(1, 1), 1);
  EXPECT_EQ(vp.carriedMask, 0u);
  // A load sets the register's bit in both masks; a later carry clears the loaded bit, and a load
  // without a place clears the carry.
  vp.loadedPlaced(4, placeAt(1, 1), 1);
  EXPECT_EQ(vp.carriedMask, 1u << 4);
  EXPECT_EQ(vp.loadedMask, 1u << 4);
  vp.carry(4, 1, placeAt(1, 1));
  EXPECT_EQ(vp.loadedMask, 0u);
  vp.loadedPlaced(4, std::nullopt, 1);
  EXPECT_EQ(vp.carriedMask, 0u);
}

TEST(VertexPlaces, RollbackUndoesNotesCarriesAndForgets) {
  Tracker t;
  auto& vp = *t.places;
  vp.note(kWord, 1, placeAt(1, 1));
  vp.carry(3, 9, placeAt(9, 9));

  t.rollback.arm();
  vp.note(kWord, 2, placeAt(2, 2));  // overwrites a record
  vp.note(kOther, 3, placeAt(3, 3));
  vp.forgetSpan(kWord, 4);
  vp.note(kWord, 4, placeAt(4, 4));
  vp.drop(3);
  vp.carry(6, 6, placeAt(6, 6));
  // kWord was overwritten, forgotten and noted again, so the undo must step back through all of it
  // to the first record. The register side returns too: 3 is carried again and 6 is not.
  t.rollback.rollBack();

  ASSERT_TRUE(vp.at(kWord, 1));
  EXPECT_EQ(vp.at(kWord, 1)->x, 1.0f);
  EXPECT_FALSE(vp.at(kWord, 4));
  EXPECT_FALSE(vp.at(kOther, 3));
  EXPECT_EQ(vp.carriedMask, 1u << 3);
  EXPECT_EQ(vp.carried[3].place.x, 9.0f);
}

TEST(VertexPlaces, NestedRollbackKeepsWhatTheInnerRunKeepsUntilTheOuterOneEnds) {
  Tracker t;
  auto& vp = *t.places;
  t.rollback.arm();
  vp.note(kWord, 1, placeAt(1, 1));  // outer run

  t.rollback.arm();
  vp.note(kWord, 2, placeAt(2, 2));   // inner, not kept
  vp.note(kOther, 3, placeAt(3, 3));  // inner, kept below
  // Here the keep comes after the note it protects. It covers memory places only: the carry into
  // register 7 is undone by the same rollback.
  vp.keepPlaces(kOther, 4);
  vp.carry(7, 7, placeAt(7, 7));
  t.rollback.rollBack();

  ASSERT_TRUE(vp.at(kWord, 1));  // the outer note is back
  EXPECT_FALSE(vp.at(kWord, 2));
  ASSERT_TRUE(vp.at(kOther, 3));  // kept by the inner run
  EXPECT_EQ(vp.at(kOther, 3)->x, 3.0f);
  EXPECT_EQ(vp.carriedMask, 0u);

  vp.note(kOther + 8, 5, placeAt(5, 5));  // the outer run logs a bitmap word again
  t.rollback.rollBack();
  EXPECT_FALSE(vp.at(kWord, 1));
  EXPECT_FALSE(vp.at(kOther, 3));  // the outer run does not keep it
  EXPECT_FALSE(vp.at(kOther + 8, 5));

  // A later run starts a fresh epoch: its first change of a bitmap word is logged again.
  vp.note(kWord, 8, placeAt(8, 8));
  t.rollback.arm();
  vp.forgetSpan(kWord, 4);
  t.rollback.rollBack();
  EXPECT_TRUE(vp.at(kWord, 8));
}

// The GTE's screen word SXY2 = (210, 145) with a sub-pixel shadow.
void projectOne(Gte& gte) {
  gte.bind();
  // The word holds y 0x91 = 145 over x 0xD2 = 210. The fractions exist only in the shadow, so
  // finding 210.25 later shows that the place came from there.
  gte.block.DR[GTE_SXY2] = 0x009100D2u;
  gte.block.shadow[2] = GTE_Shadow{210.25f, 145.75f, 512.0f, 0.0f, 0};
}

// Builders for instruction words with rt at bit 16 and rd at bit 11: mfc2(8, 15) is 0x48087800.
// The load and store forms leave base and offset zero, because the address is handed to the hooks
// separately.
constexpr uint32_t mfc2(uint32_t rt, uint32_t rd) { return 0x48000000u | (rt << 16) | (rd << 11); }
constexpr uint32_t cfc2(uint32_t rt, uint32_t rd) { return 0x48400000u | (rt << 16) | (rd << 11); }
constexpr uint32_t ctc2(uint32_t rt, uint32_t rd) { return 0x48C00000u | (rt << 16) | (rd << 11); }
constexpr uint32_t sw(uint32_t rt) { return (0x2Bu << 26) | (rt << 16); }
constexpr uint32_t swc2(uint32_t rt) { return (0x3Au << 26) | (rt << 16); }
constexpr uint32_t lw(uint32_t rt) { return (0x23u << 26) | (rt << 16); }
constexpr uint32_t lh(uint32_t rt) { return (0x21u << 26) | (rt << 16); }

using VertexPlaceFlow = kestrun::test::MachineTest;

TEST_F(VertexPlaceFlow, ProjectedWordsTravelThroughRegistersAndMemory) {
  auto& vp = core.vertexPlaces;
  vp.track(true);
  Gte* gte = &core.gte;
  projectOne(*gte);
  const uint32_t sxy = 0x009100D2u;
  constexpr uint32_t kWriter = 0x80040000u;

  psx::cpu::transferredPlace(vp, *gte, kWriter, mfc2(8, GTE_SXYP), sxy);  // SXYP reads SXY2
  ASSERT_TRUE(vp.carriedMask & (1u << 8));
  EXPECT_EQ(vp.carried[8].place.x, 210.25f);
  EXPECT_EQ(vp.carried[8].place.function, kWriter);

  // The hooks only track places and are given address and value by hand, so no guest memory is
  // written here.
  psx::cpu::storedPlace(vp, *gte, kWriter, sw(8), kWord, sxy);
  psx::cpu::loadedPlace(vp, kWriter, lw(9), kWord, sxy);
  ASSERT_TRUE(vp.loadedMask & (1u << 9));
  psx::cpu::storedPlace(vp, *gte, kWriter, sw(9), kOther, sxy);
  ASSERT_TRUE(vp.at(kOther, sxy));
  EXPECT_EQ(vp.at(kOther, sxy)->y, 145.75f);
  EXPECT_EQ(vp.at(kOther, sxy)->depth, 512.0f);

  psx::cpu::storedPlace(vp, *gte, kWriter, swc2(GTE_SXY2), kOther + 4, sxy);
  EXPECT_TRUE(vp.at(kOther + 4, sxy));
  psx::cpu::storedPlace(vp, *gte, kWriter, swc2(GTE_SXY2), kOther + 8, sxy + 1);  // not the word
  EXPECT_FALSE(vp.at(kOther + 8, sxy + 1));
  psx::cpu::storedPlace(vp, *gte, kWriter, sw(9), kOther + 12, sxy + 1);  // register changed
  EXPECT_FALSE(vp.at(kOther + 12, sxy + 1));

  psx::cpu::loadedPlace(vp, kWriter, lh(9), kWord, sxy & 0xFFFF);  // narrower loads drop
  EXPECT_FALSE(vp.carriedMask & (1u << 9));
  psx::cpu::loadedPlace(vp, kWriter, lw(9), kWord + 64, 0);  // unplaced word: nothing carried
  EXPECT_FALSE(vp.carriedMask & (1u << 9));
  psx::cpu::transferredPlace(vp, *gte, kWriter, mfc2(8, GTE_SXY1), sxy);  // word mismatch
  EXPECT_FALSE(vp.carriedMask & (1u << 8));
  // Carried again first, so that the control register move has something to drop.
  psx::cpu::transferredPlace(vp, *gte, kWriter, mfc2(8, GTE_SXY2), sxy);
  psx::cpu::transferredPlace(vp, *gte, kWriter, cfc2(8, 3), 0);
  EXPECT_FALSE(vp.carriedMask & (1u << 8));
}

TEST_F(VertexPlaceFlow, GuestStoresOverPlacedWordsForgetThem) {
  auto& vp = core.vertexPlaces;
  vp.track(true);
  vp.note(kWord, 1, placeAt(1, 1));
  vp.note(kOther, 2, placeAt(2, 2));
  vp.note(kOther + 4, 3, placeAt(3, 3));
  // A byte store anywhere in the word is enough; the unaligned word store below covers 0x80010006
  // to 0x80010009 and so hits two words.
  core.mem_w8(kWord + 3, 0, psx::cpu::ExecutableWriteSource::cpu);
  EXPECT_FALSE(vp.at(kWord, 1));
  core.mem_w32(kOther + 2, 0, psx::cpu::ExecutableWriteSource::cpu);
  EXPECT_FALSE(vp.at(kOther, 2));
  EXPECT_FALSE(vp.at(kOther + 4, 3));
}

TEST_F(VertexPlaceFlow, TrzMoveInstallsACarriedOverrideOrClearsIt) {
  auto& vp = core.vertexPlaces;
  vp.track(true);
  Gte* gte = &core.gte;
  projectOne(*gte);
  NotedPlace p = placeAt(1, 2, 300.0f);
  p.overrideScale = 0.5f;
  p.overrideOffset = 10.0f;
  p.overrideW = 2.0f;
  p.overrideTag = 44;
  p.overrideActive = 1;
  vp.carry(10, 0x1234, p);
  psx::cpu::transferredPlace(vp, *gte, 0, ctc2(10, GTE_TRZ), 0x1234);
  EXPECT_EQ(gte->overrideActive, 1u);
  EXPECT_EQ(gte->projected(2).tag, 44u);
  // The override is applied to the GTE's own shadow depth 512, not to the 300 carried with the
  // place: 512 * 0.5 - 10 = 246.
  EXPECT_FLOAT_EQ(gte->projected(2).depth, 512.0f * 0.5f - 10.0f);

  // With a value that doesn't match, the carried place is not used, so the move acts as a plain
  // TRZ write and clears the override.
  psx::cpu::transferredPlace(vp, *gte, 0, ctc2(10, GTE_TRZ), 0x1235);  // value differs
  EXPECT_EQ(gte->overrideActive, 0u);
  EXPECT_EQ(gte->projected(2).tag, 0u);
}

} // namespace
