// The SPU device bridge: catch-up to the guest clock, key-write spacing, field runs, the
// interrupt line into the machine, and the field-run record with a save in the middle of a note.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

#include "cores/psx/spu/spu.h"
#include "cores/psx/state/state_stream.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/game/game.h"

namespace {

// Drives the sound bridge with register writes, guest time and field calls, then checks the state
// of the bound core. The psx::audio::spu functions take no device, so they and s() follow
// whichever game was bound last. A field opens with beginField, register accesses during it bring
// the core up to the guest clock, and finishField closes it and returns the clocks run beyond the
// budget. The last test saves the core's state and the bridge's own record together and resumes
// both in a second game.
class Bare final : public psx::game::GameRuntime {};

constexpr std::int32_t kBudget = 566'206;  // one NTSC field

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : game(makeGame()) {}
  // This body runs before the members are destroyed, so the core lets go of the state while the
  // game that holds it still exists.
  ~BridgeTest() override { SPU_BindState(nullptr); }

  std::unique_ptr<Game> makeGame() {
    auto g = std::make_unique<Game>(runtime);
    g->spu.core = &g->core;
    // init takes no argument and works on the bound state, so binding has to come first.
    g->spu.bind();
    psx::audio::spu::init();
    return g;
  }
  void w(std::uint32_t offset, std::uint16_t value) { psx::audio::spu::write(0x1F801C00 + offset, value); }
  std::uint16_t r(std::uint32_t offset) { return psx::audio::spu::read(0x1F801C00 + offset); }
  // Time is passed on in 32-bit steps, so a longer span is cut into pieces of at most 2^30 ticks.
  void run(std::uint64_t ticks) {
    while (ticks > 0) {
      const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, 1u << 30));
      game->timing.advanceGuestInstructionTicks(step);
      ticks -= step;
    }
  }
  std::uint64_t now() const { return game->timing.emulatedCpuTicks(); }
  SpuState& s() { return *spu_current; }

  // Must stay declared before game: makeGame runs in the initializer list and hands runtime to the
  // new Game, and members are built in declaration order.
  Bare runtime;
  std::unique_ptr<Game> game;
};

TEST_F(BridgeTest, KeyOnWritesInOneSampleStartTheirVoicesInSuccessiveSamples) {
  w(0x1AA, 0x8000);
  w(0x188, 0x0001);
  EXPECT_EQ(s().OutputBufferPos, 0u) << "the first key write waits for its sample";
  // No field is open, so this write and not the clock makes the sample. Voice 0 starts in it with
  // a delay of 4, while voice 1 stays pending at 0 until the next sample.
  w(0x188, 0x0002);
  EXPECT_EQ(s().OutputBufferPos, 1u) << "the second one first lets the core make that sample";
  EXPECT_EQ(s().Voices[0].DecodePlayDelay, 4u);
  EXPECT_EQ(s().Voices[1].DecodePlayDelay, 0u);
  SPU_UpdateFromCDC(kSpuClocksPerSample);
  EXPECT_EQ(s().Voices[0].DecodePlayDelay, 3u);
  EXPECT_EQ(s().Voices[1].DecodePlayDelay, 4u);

  // A key off naming a pending key on lands one sample later, where the core ignores it.
  w(0x188, 0x0004);
  w(0x18C, 0x0004);
  EXPECT_EQ(s().Voices[2].DecodePlayDelay, 4u);
  SPU_UpdateFromCDC(kSpuClocksPerSample);
  EXPECT_NE(s().Voices[2].ADSR.Phase, 3u);
  // Unrelated key writes share a sample.
  const std::uint32_t made = s().OutputBufferPos;
  // These are the upper halves of the key masks: bit 0 here is voice 16, bit 4 of the key off
  // below is voice 20. The voices differ, so neither write has to wait for the other.
  w(0x18A, 0x0001);
  w(0x18E, 0x0010);
  EXPECT_EQ(s().OutputBufferPos, made);
}

TEST_F(BridgeTest, AccessesCatchUpWithTheGuestClockUpToTwiceTheBudget) {
  psx::audio::spu::beginField(now(), kBudget);
  run(338'688);  // 10 ms
  // The value read is of no interest; the access triggers the catch-up. 338,688 clocks at 768 a
  // sample make exactly 441 samples.
  r(0x1AE);
  EXPECT_EQ(game->spu.clocksRun, 338'688);
  EXPECT_EQ(s().OutputBufferPos, 441u);
  // Far past the cap: the core stops at 2 * 566,206 = 1,132,412 clocks, and finishing takes one
  // budget off and leaves 566,206.
  run(50'000'000);
  r(0x1AE);
  EXPECT_EQ(game->spu.clocksRun, 2 * kBudget) << "never more than two fields ahead";
  EXPECT_EQ(psx::audio::spu::finishField(kBudget), kBudget) << "the run beyond the budget is carried";
  EXPECT_EQ(game->spu.clocksRun, kBudget);
  EXPECT_FALSE(game->spu.inField);
  // Outside a run nothing is caught up.
  const std::uint32_t made = s().OutputBufferPos;
  run(1'000'000);
  r(0x1AE);
  EXPECT_EQ(s().OutputBufferPos, made);
}

TEST_F(BridgeTest, FieldRunsContinueAndResynchroniseWhenTheClockDrifted) {
  run(1000);
  psx::audio::spu::beginField(now(), kBudget);
  EXPECT_EQ(game->spu.fieldStart, 1000u);
  EXPECT_EQ(psx::audio::spu::finishField(kBudget), 0);
  EXPECT_EQ(game->spu.clocksRun, 0);
  // The next run starts where the budget ended, even when the guest is a little off.
  psx::audio::spu::beginField(1000 + kBudget + 5000, kBudget);
  // The guest time passed in was 572,206, but the last run ended at 567,206. The 5,000 clocks
  // between are less than a budget, so the runs stay joined without a gap.
  EXPECT_EQ(game->spu.fieldStart, 1000u + kBudget);
  psx::audio::spu::finishField(kBudget);
  // More than a budget away: the run starts at the guest time.
  const std::uint64_t far = 1000 + 2 * kBudget + kBudget + 1;
  // The last run ended at 1000 + 2 * kBudget, and this time is a budget and one clock later, the
  // smallest distance that forces a new start.
  psx::audio::spu::beginField(far, kBudget);
  EXPECT_EQ(game->spu.fieldStart, far);

  // Catch-ups 1,000 clocks beyond the budget are carried into the next run.
  psx::audio::spu::finishField(kBudget);
  // The times given to beginField above never moved the guest clock, which still stands at 1000.
  // This brings it to the end of the last run, so the next one begins without drift.
  run(far + kBudget - now());
  psx::audio::spu::beginField(now(), kBudget);
  run(kBudget + 1000);
  r(0x1AE);
  EXPECT_EQ(game->spu.clocksRun, kBudget + 1000);
  EXPECT_EQ(psx::audio::spu::finishField(kBudget), 1000);
  psx::audio::spu::beginField(now(), kBudget);
  EXPECT_EQ(game->spu.clocksRun, 1000);
}

TEST_F(BridgeTest, TheInterruptLineSetsStatusBit9Once) {
  constexpr std::uint32_t kBit9 = 1u << 9;
  IRQ_Assert(0, true);
  IRQ_Assert(1, true);
  EXPECT_EQ(game->hle.iStat & kBit9, 0u);
  // Cleared by hand so that the checks can tell a new raise from work left over from an earlier
  // one.
  game->core.pendingWork = 0;
  IRQ_Assert(9, true);
  EXPECT_NE(game->hle.iStat & kBit9, 0u);
  EXPECT_NE(game->core.pendingWork, 0u);
  game->core.pendingWork = 0;
  IRQ_Assert(9, true);
  EXPECT_EQ(game->core.pendingWork, 0u) << "the bit was already set: no second raise";
  IRQ_Assert(9, false);
  EXPECT_EQ(game->hle.iStat & kBit9, 0u);

  // Through the registers: a data-port store on the interrupt address.
  w(0x1A4, 0x0100);
  // The interrupt address counts 8-byte units, so 0x100 is halfword 0x400; the transfer address
  // 0xFF is halfword 0x3FC. The stores below fill 0x3FC to 0x3FF, and only after the fourth does
  // the address reach 0x400.
  w(0x1A6, 0x00FF);
  w(0x1AA, 0x0040);
  w(0x1A8, 1);
  w(0x1A8, 2);
  w(0x1A8, 3);
  EXPECT_EQ(game->hle.iStat & kBit9, 0u);
  w(0x1A8, 4);  // at 0x3FF; the test after it meets 0x400
  EXPECT_NE(game->hle.iStat & kBit9, 0u);
  // Clearing the enable bit 0x0040 lowers the line, and the status bit goes with it.
  w(0x1AA, 0x0000);
  EXPECT_EQ(game->hle.iStat & kBit9, 0u);
}

TEST_F(BridgeTest, FieldRunRecordRoundTripsAndRefusesWhatDoesNotDecode) {
  SpuDevice& d = game->spu;
  d.pending = {1, 2, 3, 4};
  d.inField = true;
  d.fieldContinues = true;
  d.fieldStart = 0x0123456789ABCDEFull;
  d.clockBudget = kBudget;
  d.clocksRun = 1234;
  d.clocksToNextSample = 55;
  psx::platform::BlobWriter out;
  d.saveField(out);
  // Ten bytes for pending and the two flags, eight for fieldStart, then four each for the budget,
  // the clocks run and the countdown. Byte 10 is thus the low byte of fieldStart, stored
  // little-endian.
  ASSERT_EQ(out.bytes.size(), 30u);
  EXPECT_EQ(out.bytes[10], 0xEF);

  SpuDevice fresh;
  std::string error;
  psx::platform::BlobReader in(out.bytes);
  ASSERT_TRUE(fresh.loadField(in, error)) << error;
  EXPECT_EQ(fresh.pending, d.pending);
  EXPECT_EQ(fresh.fieldStart, d.fieldStart);
  EXPECT_EQ(fresh.clocksRun, 1234);
  EXPECT_EQ(fresh.clocksToNextSample, 55);
  EXPECT_TRUE(fresh.inField && fresh.fieldContinues);

  std::vector<std::uint8_t> cut(out.bytes.begin(), out.bytes.begin() + 9);
  psx::platform::BlobReader shortIn(cut);
  EXPECT_FALSE(fresh.loadField(shortIn, error));
  EXPECT_EQ(error, "spu section: the SPU's field run does not decode");
  // A negative budget, run or sample countdown is refused, and the device keeps what it held.
  for (const std::size_t topByte : {std::size_t{21}, std::size_t{25}, std::size_t{29}}) {
    std::vector<std::uint8_t> negative = out.bytes;
    // The last byte of a little-endian 32-bit value holds its sign, so 0x80 there makes the number
    // negative.
    negative[topByte] = 0x80;
    psx::platform::BlobReader negativeIn(negative);
    error.clear();
    EXPECT_FALSE(fresh.loadField(negativeIn, error)) << topByte;
    EXPECT_EQ(error, "spu section: the SPU's field run does not decode") << topByte;
    // With byte 29 changed, everything before the countdown decodes well, so this holds only if
    // loading checks the whole record before it stores anything.
    EXPECT_EQ(fresh.clocksToNextSample, 55) << topByte;
    EXPECT_EQ(fresh.clocksRun, 1234) << topByte;
  }
}

// A looping ADPCM block of a square-ish wave, keyed on voice 0.
void playNote(const std::function<void(std::uint32_t, std::uint16_t)>& w) {
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Two ADPCM blocks of eight halfwords. Each header has shift 2 in its low byte and flags in
    // its high byte: 0x06 marks the loop start, 0x03 ends the block and jumps back there.
    const std::uint16_t header = i % 8 == 0 ? static_cast<std::uint16_t>((i == 0 ? 0x0600 : 0x0300) | 0x02) : 0;
    // The nibbles are 3 in the first block and -4 in the second, which gives the wave its high and
    // low halves.
    spu_current->SPURAM[0x2000 + i] = i % 8 == 0 ? header : static_cast<std::uint16_t>(i < 8 ? 0x3333 : 0xCCCC);
  }
  w(0x1AA, 0xC000);
  w(0x180, 0x3FFF);
  w(0x182, 0x3FFF);
  w(0x000, 0x3FFF);
  w(0x002, 0x2000);
  w(0x004, 0x0C00);
  // The start address counts 8-byte units, four halfwords each, so halfword 0x2000 is divided by
  // 4.
  w(0x006, 0x2000 / 4);
  w(0x008, 0x00FF);
  w(0x00A, 0x1FC0);
  w(0x188, 0x0001);
}

TEST_F(BridgeTest, SaveAndContinueMidNoteSoundsLikeTheUninterruptedRun) {
  // The game passed in supplies only the clock; the sound comes from the bound device, so the
  // right game must be bound before each call. Frame count and an FNV-1a hash of the samples stand
  // for the field's sound.
  auto field = [&](Game& g) {
    psx::audio::spu::finishField(kBudget);
    psx::audio::spu::beginField(g.timing.emulatedCpuTicks(), kBudget);
    std::array<std::int16_t, 2 * 4096> pcm{};
    const int n = psx::audio::spu::render(pcm.data(), -1);
    std::uint32_t hash = 0x811C9DC5u;
    for (int i = 0; i < 2 * n; ++i) hash = (hash ^ static_cast<std::uint16_t>(pcm[i])) * 16'777'619u;
    return std::pair{n, hash};
  };
  playNote([&](std::uint32_t o, std::uint16_t v) { w(o, v); });
  for (int i = 0; i < 5; ++i) field(*game);
  // A note that had already died away would make both runs silent and the comparison empty.
  ASSERT_GT(s().Voices[0].ADSR.EnvLevel, 0);

  StateBuffer sm{};
  ASSERT_EQ(SPU_StateAction(&sm, 0, 0), 1);
  psx::platform::BlobWriter record;
  // Both halves are taken at the same point, before the uninterrupted run moves this game on.
  game->spu.saveField(record);

  std::vector<std::pair<int, std::uint32_t>> uninterrupted;
  for (int i = 0; i < 8; ++i) uninterrupted.push_back(field(*game));

  Bare otherRuntime;
  auto other = std::make_unique<Game>(otherRuntime);
  other->spu.core = &other->core;
  other->spu.bind();
  psx::audio::spu::init();
  // Shares the memory of sm and reads it from the start, so sm may be freed only after this load,
  // and only once.
  StateBuffer in{sm.data, 0, sm.length, sm.capacity, 0};
  ASSERT_EQ(SPU_StateAction(&in, 1, 0), 1);
  std::string error;
  psx::platform::BlobReader reader(record.bytes);
  ASSERT_TRUE(other->spu.loadField(reader, error)) << error;
  PSXSS_FreeBuffer(&sm);
  std::vector<std::pair<int, std::uint32_t>> resumed;
  for (int i = 0; i < 8; ++i) resumed.push_back(field(*other));
  EXPECT_EQ(resumed, uninterrupted);
  // A budget of 566,206 clocks holds 737 whole samples, so a field of hardly any sound cannot pass
  // as a match.
  EXPECT_GT(uninterrupted[7].first, 700);
  // other is destroyed at the end of this test, before the fixture's destructor runs, so the core
  // is pointed back at a state that outlives it.
  game->spu.bind();
}

}  // namespace
