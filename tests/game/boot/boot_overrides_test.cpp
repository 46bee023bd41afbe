// The start-up overrides: each transcription against a plain C reference of the same routine on
// random guest states, the edge cases the references share, and the logo skip.
#include "game/boot/boot_overrides.h"

#include "game/reference_machine.h"

namespace kestrun::test {
namespace {

// Builds a guest object with its model, animation, linked elements and keyframes at fixed
// addresses, stubs the routines that the tested code calls, then runs the overrides through
// callGame. The seeded tests fill this memory with random but bounded values and leave the
// comparison to compareOnSeeds. The edge tests set exact values and check the result, the stack
// pointer and the traced calls with their return addresses. Writing zero to kTrace clears the
// trace between calls.
constexpr std::uint32_t kObject = 0x80120000;
constexpr std::uint32_t kModel = 0x80120100;
constexpr std::uint32_t kAnimation = 0x80121000;
constexpr std::uint32_t kElements = 0x80122000;  // three, 0x100 apart
constexpr std::uint32_t kLookup = 0x80123000;    // what the keyframe lookup returns
constexpr std::uint32_t kKeyframeBase = 0x80124000;
constexpr std::uint32_t kOutput = 0x80125000;
constexpr std::uint32_t kEndSlot = 0x80126000;
// With 44 here and a nonzero kLogoEnded the object update returns that word straight away. The
// tests write 12 to get past this check.
constexpr std::uint32_t kProcess = 0x8005A648;
constexpr std::uint32_t kLogoEnded = 0x8009E194;

class BootOverridesTest : public ReferenceMachineTest {
 public:
  void SetUp() override {
    ReferenceMachineTest::SetUp();
    enterReference(jostleton::kMemoryCardStartup, 0x80180100);
    enterReference(jostleton::kBootObjectUpdate, 0x80181000);
    // Return addresses of the calls made inside the routines. Some reappear in the trace checks,
    // such as 0x80048744 and 0x8008C26C.
    returnsToReference({0x800486F8, 0x80048708, 0x80048710, 0x80048724, 0x8004872C, 0x80048734, 0x8004873C,
                        0x80048744, 0x80048758, 0x8008BC50, 0x8008BCE0, 0x8008BE10, 0x8008BCA8, 0x8008BCC0,
                        0x8008C26C, 0x8008C284, 0x8008C29C});
    // stub gives back the guest address of the word that the stubbed routine returns, so a test
    // sets the result with w32(cardProbe, value).
    cardProbe = stub(0x8004B9B8, 0);
    for (const std::uint32_t routine : {0x8003B17Cu, 0x8003B19Cu, 0x8004BC3Cu, 0x8004BE2Cu, 0x8004BD28u, 0x8004BDBCu,
                                        0x8004BC4Cu}) {
      stub(routine, 1);
    }
    stub(0x8003B15C, 0);
    lookup = stub(0x80021DD4, 3);
    stub(0x80020344, 4);
    stub(0x800110A8, 2);
    objectEnd = stub(0x800270B0, 1);
    stub(0x8001F604, 3);
    random15590 = stub(0x80015590, 1);
    stub(0x8002147C, 3);
  }

  // Keyframes with strictly rising times, so no interval is zero.
  void keyframes(std::mt19937& random, std::uint32_t at) {
    std::uint32_t time = pick(random, 0, 4);
    for (std::uint32_t k = 0; k < 6; ++k, time += pick(random, 1, 12)) {
      // Records are 80 bytes and start 36 bytes into the block: the second one is at +116. The
      // first word is the time.
      const std::uint32_t kf = at + 36 + 80 * k;
      w32(kf, time);
      // The subtraction wraps in unsigned arithmetic, so the guest sees signed values from -0x1000
      // to 0x2000.
      for (std::uint32_t offset = 4; offset < 80; offset += 4) w32(kf + offset, pick(random, 0, 0x3000) - 0x1000);
    }
  }
  // A record of the channel animation (the lookup's result + 20), its divisors never zero.
  void channelRecord(std::mt19937& random, std::uint32_t rec, std::uint32_t f) {
    w32(rec + 16, pick(random, 0, 4) - 1);
    w32(rec + 20, pick(random, 0, 3));
    w32(rec + 24, f);
    w32(rec + 28, pick(random, 0, 30));
    for (std::uint32_t offset = 88; offset <= 108; offset += 4) {
      std::uint32_t value = pick(random, 0, 2) == 0 ? 0 : pick(random, 1, 40);
      // A value equal to f at these two offsets is moved on by one, so 12 against an f of 12
      // becomes 13 and their difference cannot be zero.
      if ((offset == 92 || offset == 100) && value == f) ++value;
      w32(rec + offset, value);
    }
  }
  void elements(std::mt19937& random) {
    for (std::uint32_t e = 0; e < 3; ++e) {
      const std::uint32_t at = kElements + 0x100 * e;
      for (std::uint32_t offset = 0; offset < 128; offset += 4) w32(at + offset, random());
      // This replaces the random first word, so it has to follow the fill. The mask keeps bit 30
      // and the low half and clears the other high bits.
      w32(at, random() & 0x4000FFFF);
      core.mem_w8(at + 81, pick(random, 0, 1) * 3, psx::cpu::ExecutableWriteSource::mapped_store);
      // The word at +92 links to the next element, and zero ends the list after the third.
      w32(at + 92, e < 2 ? at + 0x100 : 0);
    }
  }
  void animation(std::mt19937& random) {
    // Small values fill the whole block first. The writes below then narrow the words that need
    // their own range, so they must stay after this loop.
    for (std::uint32_t offset = 0; offset < 960; offset += 4) w32(kAnimation + offset, pick(random, 0, 64));
    w32(kAnimation + 20, pick(random, 0, 40 * 256));
    w32(kAnimation + 24, pick(random, 0, 512));
    w32(kAnimation + 28, pick(random, 1, 40));
    w32(kAnimation + 32, pick(random, 0, 1));
    w32(kAnimation + 36, pick(random, 0, 3));
    w32(kAnimation + 40, pick(random, 0, 3));
    const std::uint32_t channels = pick(random, 0, 3);
    w32(kAnimation + 940, channels);
    for (std::uint32_t i = 0; i < channels; ++i) {
      // Channels are 56 bytes each from +44. The edge tests use the sums directly: +76, +88, +92
      // and +96 are words +32, +44, +48 and +52 of channel 0.
      const std::uint32_t c = kAnimation + 44 + 56 * i;
      w32(c, pick(random, 0, 2));
      w32(c + 8, pick(random, 0, 3));
      w32(c + 12, pick(random, 1, 5));
      w32(c + 32, pick(random, 0, 40));
      w32(c + 44, pick(random, 0, 3));
      // The two buffers: released when the object ends, keyframe base and output of a channel animation.
      w32(c + 48, pick(random, 0, 3) == 0 ? 0 : kKeyframeBase + 0x100 * i);
      w32(c + 52, kOutput + 0x40 * i);
    }
    for (std::uint32_t d = 0; d < 0x400; d += 4) w32(kKeyframeBase + d, pick(random, 0, 40));
  }

  std::uint32_t cardProbe = 0, lookup = 0, objectEnd = 0, random15590 = 0;
};

TEST_F(BootOverridesTest, MemoryCardStartupNativeVsCReference) {
  compareOnSeeds("Jostleton::MemoryCardStartup", 64, [&](std::mt19937& random) {
    // Three seeds in four, on average, return a small status from 0 to 2. The rest return any
    // 32-bit word.
    w32(cardProbe, pick(random, 0, 3) == 3 ? random() : pick(random, 0, 2));
    core.gpr[psx::cpu::kS0] = random();
    core.gpr[psx::cpu::kS1] = random();
    callGame(jostleton::kMemoryCardStartup, random(), random(), random(), random());
    const auto calls = trace();
    // Stops here if the trace is too short, because calls[7] is read below.
    ASSERT_GE(calls.size(), 8u);
    EXPECT_EQ(calls[0].routine, 0x8003B17Cu);
    EXPECT_EQ(calls[3].routine, 0x8004BC3Cu);
    EXPECT_EQ(calls[7].ra, 0x80048744u);
  });
}

TEST_F(BootOverridesTest, BootObjectUpdateNativeVsCReference) {
  compareOnSeeds("Jostleton::BootObjectUpdate", 300, [&](std::mt19937& random) {
    // Half of the seeds take the logo scene and a quarter have its end flag set, so about one in
    // eight returns early. Null animations and failed lookups are mixed in below at lower odds.
    w32(kProcess, pick(random, 0, 1) == 0 ? 44 : 12);
    w32(kLogoEnded, pick(random, 0, 3) == 0 ? 1 : 0);
    w32(kObject + 80, pick(random, 0, 1));
    w32(kObject + 84, kModel);
    w32(kObject + 88, pick(random, 0, 7) == 0 ? 0 : kAnimation);
    w32(kModel + 108, kElements);
    w32(lookup, pick(random, 0, 4) == 0 ? 0 : kLookup);
    w32(objectEnd, random());
    w32(random15590, random());
    animation(random);
    elements(random);
    keyframes(random, kLookup);
    channelRecord(random, kLookup + 20, pick(random, 1, 40));
    callGame(jostleton::kBootObjectUpdate, kObject, random(), random(), random());
  });
}

TEST_F(BootOverridesTest, BootAnimateChannelsNativeVsCReference) {
  enterReference(jostleton::kBootAnimateChannels, 0x80183000);
  returnsToReference({0x8008AE18, 0x8008AE80, 0x8008AFD8, 0x8008B170});
  compareOnSeeds("Jostleton::BootAnimateChannels", 300, [&](std::mt19937& random) {
    w32(lookup, pick(random, 0, 5) == 0 ? 0 : kLookup);
    w32(random15590, random());
    animation(random);
    elements(random);
    channelRecord(random, kLookup + 20, pick(random, 1, 40));
    w32(kEndSlot, pick(random, 0, 2));
    // Called directly rather than through the object update, with the first channel and a separate
    // word for the end result as its last two arguments.
    callGame(jostleton::kBootAnimateChannels, kAnimation, kElements, kAnimation + 44, kEndSlot);
  });
}

class BootEdgeTest : public BootOverridesTest {
 public:
  // One channel keyframed at an element, the lookup finding the keyframes.
  void keyframedObject() {
    // The fixed seed gives the same data on each run. The writes after the generators pin down one
    // channel of type 0 and clear the first element's flags, so their order matters.
    std::mt19937 random(7);
    animation(random);
    elements(random);
    keyframes(random, kLookup);
    w32(kObject + 84, kModel);
    w32(kObject + 88, kAnimation);
    w32(kModel + 108, kElements);
    w32(lookup, kLookup);
    w32(kAnimation + 940, 1);
    w32(kAnimation + 44, 0);
    w32(kAnimation + 52, 0);
    w32(kAnimation + 56, 3);
    w32(kElements, 0);
    core.mem_w8(kElements + 81, 0, psx::cpu::ExecutableWriteSource::mapped_store);
  }
};

TEST_F(BootEdgeTest, ObjectUpdateEdges) {
  core.gpr[psx::cpu::kSp] = kStack;
  // The logo scene has ended: the word is returned without a frame.
  w32(kProcess, 44);
  w32(kLogoEnded, 5);
  callGame(jostleton::kBootObjectUpdate, kObject, 0, 0, 0);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 5u);
  EXPECT_EQ(core.gpr[psx::cpu::kSp], kStack);
  // A zero first word in the trace means that no stubbed routine was called.
  EXPECT_EQ(core.mem_r32(kTrace), 0u);

  // A repeating animation past its limit ends the object, freeing every channel's two buffers with
  // the second release sites.
  w32(kProcess, 12);
  keyframedObject();
  w32(kAnimation + 940, 2);
  w32(kAnimation + 44 + 56, 2);  // the second channel is idle but still has buffers
  for (std::uint32_t i = 0; i < 2; ++i) {
    w32(kAnimation + 92 + 56 * i, 0x80130000 + 0x10 * i);
    w32(kAnimation + 96 + 56 * i, 0x80130008 + 0x10 * i);
  }
  // The position is far beyond the limit of 10 written to the channel below, so the animation is
  // over on this update.
  w32(kAnimation + 20, 100 * 256);
  w32(kAnimation + 24, 0);
  w32(kAnimation + 76, 10);  // the channel has ended
  w32(kAnimation + 32, 1);
  w32(kAnimation + 36, 3);
  w32(kAnimation + 40, 3);
  w32(objectEnd, 0x77);
  w32(kTrace, 0);
  callGame(jostleton::kBootObjectUpdate, kObject, 0, 0, 0);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 0x77u);
  EXPECT_EQ(core.gpr[psx::cpu::kSp], kStack);
  const auto calls = trace();
  // One call comes first, then two buffers for each of two channels, then the object's end: 1 + 4
  // + 1 = 6.
  ASSERT_EQ(calls.size(), 6u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[1 + i].routine, 0x800110A8u);
    // Each channel frees its first buffer from one call site and its second from the next, so the
    // return addresses alternate.
    EXPECT_EQ(calls[1 + i].ra, i % 2 == 0 ? 0x8008C26Cu : 0x8008C284u);
  }
  EXPECT_EQ(calls[5].routine, 0x800270B0u);
  EXPECT_EQ(calls[5].ra, 0x8008C29Cu);
}

TEST_F(BootEdgeTest, AZeroKeyframeIntervalRaisesTheGameDivideTrap) {
  core.gpr[psx::cpu::kSp] = kStack;
  w32(kProcess, 12);
  keyframedObject();
  w32(kAnimation + 20, 5 * 256);
  w32(kAnimation + 24, 0);
  w32(kLookup + 36, 2);
  // The first two records both have time 2, so interpolating between them would divide by 2 - 2 =
  // 0.
  w32(kLookup + 36 + 80, 2);  // the next keyframe at the same time
  LogCapture log;
  callGame(jostleton::kBootObjectUpdate, kObject, 0, 0, 0);
  // 7168 is 7 << 10, the MIPS "break 7" that compilers place after a division to report a zero
  // divisor. The stack pointer must be restored on this path too.
  EXPECT_TRUE(log.contains("code 7168"));
  EXPECT_EQ(core.gpr[psx::cpu::kSp], kStack);
}

TEST_F(BootEdgeTest, VisibleElementsAreNotStartedAndDoNotCount) {
  core.gpr[psx::cpu::kSp] = kStack;
  std::mt19937 random(3);
  animation(random);
  const std::uint32_t rec = kLookup + 20;
  channelRecord(random, rec, 30);
  w32(lookup, kLookup);
  w32(rec + 16, 0);  // no element is walked afterwards
  w32(rec + 20, 2);  // two elements to start
  for (std::uint32_t offset = 88; offset <= 108; offset += 4) w32(rec + offset, 0);
  w32(kAnimation + 44 + 44, 0);  // none started yet
  for (std::uint32_t e = 0; e < 3; ++e) {
    // 0x8000 in the first word marks element 0 as visible. With two to start, the walk has to pass
    // over it and take elements 1 and 2.
    w32(kElements + 0x100 * e, e == 0 ? 0x8000 : 0);
    w32(kElements + 0x100 * e + 92, e < 2 ? kElements + 0x100 * (e + 1) : 0);
  }
  w32(kEndSlot, 0);
  w32(kTrace, 0);
  callGame(jostleton::kBootAnimateChannels, kAnimation, kElements, kAnimation + 44, kEndSlot);
  std::vector<std::uint32_t> started;
  for (const TracedCall& call : trace()) {
    if (call.routine == 0x8001F604) started.push_back(call.a0);
  }
  EXPECT_EQ(started, (std::vector<std::uint32_t>{kElements + 0x100, kElements + 0x200}));
  // This is the channel's count of started elements. It goes from 0 to 2, which shows that the
  // visible element was left out.
  EXPECT_EQ(core.mem_r32(kAnimation + 88), 2u);
}

TEST_F(BootEdgeTest, StartOrCrossHandsTheLogoOverUnlessTheSceneHasATarget) {
  enterReference(jostleton::kBootLogoSkip, 0x80040100);
  stub(0x80040100, 0);  // stands for the game's logo update
  stub(0x8001E588, 3);
  struct Case {
    std::uint16_t pressed;
    std::uint32_t target;
    bool handed;
  };
  // In the pad word 0x0008 is Start and 0x4000 is Cross. The third case presses both but has a
  // target set, and the last presses another button, so neither is handed over.
  for (const Case c : {Case{0x0008, 0, true}, Case{0x4000, 0, true}, Case{0x4008, 0x80000001, false},
                       Case{0x0010, 0, false}}) {
    SCOPED_TRACE(c.pressed);
    w32(kTrace, 0);
    w32(0x8009F65C, c.target);
    game->pad.pressed = c.pressed;
    LogCapture log;
    callGame(jostleton::kBootLogoSkip, 1, 2, 3, 4);
    const auto calls = trace();
    // There is exactly one call either way: the handoff replaces the logo update for that frame.
    ASSERT_EQ(calls.size(), 1u);
    if (c.handed) {
      EXPECT_EQ(calls[0].routine, 0x8001E588u);
      EXPECT_EQ(calls[0].ra, 0x80092B28u);
      EXPECT_EQ(calls[0].a0, 0x8009F658u);
      EXPECT_EQ(calls[0].a1, 0x800A00DCu);
      EXPECT_EQ(calls[0].a2, 18u);
      EXPECT_TRUE(log.contains("Start or Cross requested the BOOT logo handoff through the scene lifecycle"));
    } else {
      EXPECT_EQ(calls[0].routine, 0x80040100u);
      // The update receives the caller's own return address, so it goes straight back to the
      // caller as if the override were not there.
      EXPECT_EQ(calls[0].ra, kReturn);
    }
  }
}

}  // namespace
}  // namespace kestrun::test
