// Frostrink's contact update: the disk and threshold arithmetic, the transcription against a plain
// C reference on random arenas, and the edge cases of one call.
#include "game/gameplay/frostrink_contact.h"

#include "game/reference_machine.h"

namespace kestrun::test {
namespace {

using jostleton::polar::kFrostrinkContactUpdate;

// These checks call the helpers directly on plain numbers, so each expected value follows from
// 32-bit arithmetic alone.
TEST(ContactArithmetic, DiskAndThresholdWrapAsTheGuestDoes) {
  struct Disk {
    std::int32_t dx, dz;
    bool within;
  };
  // The limit is strict: 329 squared is 108241, below 330 squared (108900), while 330 lands on the
  // limit and fails. On the diagonal, 233 gives 108578 and passes, 234 gives 109512 and fails.
  for (const Disk d : {Disk{329, 0, true}, Disk{330, 0, false}, Disk{0, -329, true}, Disk{233, 233, true},
                       Disk{234, 234, false}, Disk{331, 1, false}}) {
    SCOPED_TRACE(d.dx);
    const auto squared = static_cast<std::uint32_t>(d.dx * d.dx + d.dz * d.dz);
    EXPECT_EQ(jostleton::polar::isWithinContactDisk(d.dx, d.dz, squared), d.within);
  }
  // |-2^31| wraps to itself and counts as within 330; the squared distance decides.
  EXPECT_TRUE(jostleton::polar::isWithinContactDisk(INT32_MIN, 0, 0));
  EXPECT_FALSE(jostleton::polar::isWithinContactDisk(0, 0, 0x80000000u - 1));
  EXPECT_TRUE(jostleton::polar::isWithinContactDisk(0, 0, 0x80000000u));  // negative as a signed value

  // The threshold is the low 32 bits of value * 98304, shifted right by 8 as a signed number. That
  // equals value * 384 while the product fits: 21845 gives 2147450880, but 21846 gives 2147549184,
  // which is past 2^31 and turns negative.
  EXPECT_EQ(jostleton::polar::contactThreshold(21845), 21845 * 384);
  EXPECT_EQ(jostleton::polar::contactThreshold(21846), static_cast<std::int32_t>(21846u * 98304u) >> 8);
  EXPECT_LT(jostleton::polar::contactThreshold(30000), 0);
  // At 65535 the product has wrapped past 2^32 and is positive again: 2147385344, or 8388224 after
  // the shift.
  EXPECT_GT(jostleton::polar::contactThreshold(0xFFFF), 0);
  // The product must exceed the threshold, not just meet it: 10 * 384 is 3840, so 3841 crosses and
  // 3840 does not.
  EXPECT_TRUE(jostleton::polar::crossesContactThreshold(10, 3841, 1));
  EXPECT_FALSE(jostleton::polar::crossesContactThreshold(10, 3840, 1));
  EXPECT_TRUE(jostleton::polar::crossesContactThreshold(21846, 0, 0)) << "a wrapped threshold is crossed at rest";
}

constexpr std::uint32_t kPlayer = 0x80131000;
constexpr std::uint32_t kObjects = 0x80130000;  // 0x40 apart
constexpr std::uint32_t kBody = 0x80132000;
constexpr std::uint32_t kMotion = 0x80132100;
constexpr std::uint32_t kThresholds = 0x80133000;
constexpr std::uint32_t kEffect = 0x80134000;
constexpr std::uint32_t kEffectRecord = 0x80135000;
constexpr std::uint32_t kAttached = 0x80136000;

class ContactTest : public ReferenceMachineTest {
 public:
  void SetUp() override {
    ReferenceMachineTest::SetUp();
    // Binding takes the identity that activation returns, so the overlay has to be activated
    // first.
    const psx::cpu::ImageIdentity overlay = core.imageCatalog().activate("dat22510", {0xB32B4, 0xD0000}, 3);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::dat22510, overlay, {0xB32B4, 0xD0000});
    enterReference(kFrostrinkContactUpdate, 0x80185000);
    // These are the return addresses that ref_frostrink_contact hands to gcall and gcall_stack. A
    // call added there with a new return address needs an entry here, or control would not come
    // back to the reference.
    returnsToReference({0x800C0930, 0x800C0944, 0x800C0988, 0x800C09B8, 0x800C0A24, 0x800C0A5C, 0x800C0B20,
                        0x800C0B44, 0x800C0BE8, 0x800C0C14, 0x800C0C40, 0x800C0C80, 0x800C0D58});
    magnitude = stub(0x80032F3C, 1);
    angle = stub(0x8001463C, 2);
    root = stub(0x80032490, 1);
    spawn = stub(0x80022A3C, 4, 1, 0x100);  // three spawns, three effect objects
    variant = stub(0x80015590, 1);
    stub(0x80022660, 4, 2);
  }

  // An arena around a player at the origin: objects within a few hundred units, a body, a motion
  // record or none, thresholds, a sine table and the routines' answers.
  void arena(std::mt19937& random, std::uint32_t index) {
    w16(0x8005A648, pick(random, 0, 7) == 0 ? 18 : 19);
    w32(kPlayer, pick(random, 0, 1000) - 500);
    w32(kPlayer + 8, pick(random, 0, 1000) - 500);
    const std::uint32_t objects = pick(random, 0, 4);
    for (std::uint32_t i = 0; i < objects; ++i) {
      const std::uint32_t o = kObjects + 0x40 * i;
      // Bit 0x8000 marks an object as active; random low bits set it about half the time.
      w32(o, random() & 0xFFFF);
      // Offsets run from -350 to 350, so objects fall on both sides of the 330 limit.
      w32(o + 4, core.mem_r32(kPlayer) + pick(random, 0, 700) - 350);
      w32(o + 8, random());
      w32(o + 12, core.mem_r32(kPlayer + 8) + pick(random, 0, 700) - 350);
      w32(0x800D6010 + 4 * i, o);
    }
    // The update walks the list until a zero pointer, so it has to be closed even when it holds no
    // objects.
    w32(0x800D6010 + 4 * objects, 0);
    w32(0x8009D530 + 108 * index, kBody);
    w32(0x8009D544 + 108 * index, pick(random, 0, 4) == 0 ? 0 : kMotion);
    w16(0x8009D55A + 108 * index, pick(random, 0, 3));
    w32(0x8009D6F4, kThresholds);
    // About a quarter of the thresholds take 16 random bits, which reaches the values above 21845
    // whose product wraps. Selectors 0 to 3 read 6 bytes apart, so the last one used is at offset
    // 18.
    for (std::uint32_t i = 0; i < 24; i += 2) w16(kThresholds + i, pick(random, 0, 3) == 0 ? random() : pick(random, 0, 60));
    for (const std::uint32_t offset : {16u, 24u, 32u, 64u}) w32(kBody + offset, random());
    w32(kMotion + 32, pick(random, 0, 4000) - 2000);
    w32(kMotion + 64, pick(random, 0, 4000) - 2000);
    w16(kMotion + 78, pick(random, 0, 64) - 8);
    // The table holds noise rather than sines, so a wrong index very likely gives a different
    // product and shows up in the comparison.
    for (std::uint32_t k = 0; k < 4096; ++k) w32(0x80068BD4 + 4 * k, random());
    // The answer is independent of the object's real offset, so an object that passes this test
    // can still be refused by the update's own check of both axes.
    w32(magnitude, pick(random, 0, 400));
    w32(angle, random());
    // After the update's shift by 6 this is 0 to 468, so the push, 330 minus that, runs from 330
    // down to -138.
    w32(root, pick(random, 0, 30000));
    w32(spawn, pick(random, 0, 3) == 0 ? 0 : kEffect);
    // Answers 0 to 2 each lead to a further call; 3 covers the path that makes none.
    w32(variant, pick(random, 0, 3));
    for (std::uint32_t j = 0; j < 4; ++j) {
      w32(kEffect + 0x100 * j + 84, pick(random, 0, 2) == 0 ? 0 : kAttached + 0x100 * j);
      w32(kEffect + 0x100 * j + 88, pick(random, 0, 2) == 0 ? 0 : kEffectRecord + 0x100 * j);
      w32(kAttached + 0x100 * j + 108, pick(random, 0, 1));
    }
  }
  jostleton::polar::ContactStatistics& statistics() { return jostleton::session(core).contact; }

  std::uint32_t magnitude = 0, angle = 0, root = 0, spawn = 0, variant = 0;
};

TEST_F(ContactTest, FrostrinkContactUpdateNativeVsCReference) {
  compareOnSeeds("Jostleton::FrostrinkArenaContactUpdate", 400, [&](std::mt19937& random) {
    const std::uint32_t index = pick(random, 0, 1);
    arena(random, index);
    // The reference takes just the player and the index, so the last two arguments can hold
    // anything.
    callGame(kFrostrinkContactUpdate, kPlayer, index, random(), random());
  });
}

class ContactEdgeTest : public ContactTest {
 public:
  // One active object at (dx, dz) from the player; the routines answer what the arithmetic says.
  void single(std::int32_t dx, std::int32_t dz) {
    std::mt19937 random(11);
    arena(random, 0);
    w16(0x8005A648, 19);
    w32(kPlayer, 1000);
    w32(kPlayer + 8, 2000);
    w32(kObjects, 0x8000);
    w32(kObjects + 4, static_cast<std::uint32_t>(1000 + dx));
    w32(kObjects + 12, static_cast<std::uint32_t>(2000 + dz));
    w32(0x800D6010, kObjects);
    // arena() may have listed more objects, so the list is cut after the first.
    w32(0x800D6014, 0);
    w32(magnitude, static_cast<std::uint32_t>(std::abs(dx)));
    w32(0x8009D544, kMotion);
    // compareOnSeeds resets the trace and the stack pointer for its rounds; these tests call the
    // update directly and do it here.
    w32(kTrace, 0);
    core.gpr[psx::cpu::kSp] = kStack;
  }
  std::uint32_t call() {
    callGame(kFrostrinkContactUpdate, kPlayer, 0, 0, 0);
    EXPECT_EQ(core.gpr[psx::cpu::kSp], kStack);
    return core.gpr[psx::cpu::kV0];
  }
};

TEST_F(ContactEdgeTest, TheDiskEdgeAndWhatAnUpdateCounts) {
  single(330, 0);
  w32(kStack - 72 + 24, 0xDEADBEEF);
  w16(0x8005A648, 18);
  EXPECT_EQ(call(), 0u);
  EXPECT_EQ(core.mem_r32(kStack - 72 + 24), 0xDEADBEEFu) << "no scan-line sample outside mode 19";
  EXPECT_EQ(statistics().updates, 1u);
  EXPECT_EQ(statistics().totals.scanned, 0u);

  w16(0x8005A648, 19);
  EXPECT_EQ(call(), 0u);
  EXPECT_EQ(statistics().totals.active, 1u);
  EXPECT_EQ(statistics().totals.diskPass, 0u) << "330 away is outside the disk";

  single(329, 0);
  w32(0x8009D544, 0);  // no motion record: pushed, retained
  const std::uint32_t bodyX = core.mem_r32(kBody + 16);
  w32(angle, 1024);  // the push acts along x: T[1024 + 3072] = T[0]
  w32(0x80068BD4 + 2, 0x1000);
  // A root of 0 makes the push 330 - 0, and 0x1000 * 330 >> 12 is exactly 330.
  w32(root, 0);
  LogCapture log;
  brisel::enable_channels("jostleton-polar");
  EXPECT_EQ(call(), 1u);
  brisel::enable_channels("");
  EXPECT_EQ(core.mem_r32(kBody + 16), bodyX - 330u) << "pushed by the whole disk radius";
  EXPECT_EQ(statistics().totals.retained, 1u);
  // The counters carry over from the calls above: the mode 18 call counts as an update but scans
  // nothing, hence update #3 with two objects scanned in total.
  EXPECT_TRUE(log.contains("contact update #3: scanned=1 active=1 disk-pass=1 retained=1 consumed=0 effects=0 (total "
                           "scanned=2 active=2 disk-pass=1 retained=1 consumed=0 effects=0)"));
}

TEST_F(ContactEdgeTest, OnlyTheFirstContactIsConsumedAndItsEffectsSteered) {
  struct Case {
    std::uint32_t redirect;
    bool steered;
  };
  for (const Case c : {Case{1023, true}, Case{1024, false}, Case{3072, false}, Case{3073, true}}) {
    SCOPED_TRACE(c.redirect);
    single(10, 10);
    w32(0x800D6014, kObjects + 0x40);  // a second object in contact
    w32(kObjects + 0x40, 0x8000);
    w32(kObjects + 0x44, 1010);
    w32(kObjects + 0x4C, 2010);
    w32(0x800D6018, 0);
    w16(kThresholds, 0);
    w16(kMotion + 78, 1);
    w32(root, 64 * 100);  // speed 100 crosses a zero threshold
    // This answer serves both angle calls of the update; steering uses the second, masked to 12
    // bits.
    w32(angle, c.redirect);
    w32(spawn, kEffect);
    w32(kEffect + 84, kAttached);
    w32(kAttached + 108, 1);
    // arena() leaves this halfword alone, so without the reset the 512 from case 1023 would still
    // be there in case 1024.
    w16(kAttached + 104, 0);
    EXPECT_EQ(call(), 1u);
    EXPECT_EQ(core.mem_r32(kObjects) & 0x8000, 0u) << "the first object is consumed";
    EXPECT_EQ(core.mem_r32(kObjects + 0x40) & 0x8000, 0x8000u) << "the second waits for the next update";
    EXPECT_EQ(core.mem_r16(kAttached + 104), c.steered ? 512u : 0u);
  }
}

}  // namespace
}  // namespace kestrun::test
