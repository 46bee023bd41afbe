// Guest programs calling the BIOS through its vectors, run by the execution engine: printf and
// puts, the heap, events, an interrupt handler, SYSCALL, a custom exception exit, the memory card,
// LoadExec, and the override differential judging overrides of a guest routine.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/exec/override_differential.h"
#include "runtime/psx/machine/hle/bios_fixture.h"
#include "support/mips/fixture.h"
#include "support/scoped_env.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutionExitReason;
namespace reg = psx::cpu;

enum BiosRoutine : std::uint32_t {
  kHalt = 0x000,
  kHello = 0x020,
  kHeap = 0x080,
  kEvents = 0x140,
  kInstallIrq = 0x280,
  kSyscalls = 0x340,
  kCustomExit = 0x3C0,
  kCard = 0x480,
  kLoadExec = 0x540,
  kSum = 0x580,
  kSumAgain = 0x5A0,
  kCallSum = 0x5C0,
  kDmaCallback = 0x680,
  kElementDeclines = 0x6C0,
  kElementClaims = 0x6D0,
  kSelfDeliveringHandler = 0x700,
  kCardBlock = 0x740,
};

constexpr std::uint32_t kBase = 0x80010000;

std::uint32_t at(std::uint32_t offset) { return kBase + offset; }

class BiosProgramTest : public BiosTest {
 protected:
  BiosProgramTest() {
    exe = readFile(BIOS_EXE);
    std::uint32_t size = 0;
    std::memcpy(&size, exe.data() + 0x1C, 4);
    core.mem_write(kBase, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    image = core.imageCatalog().activate("bios-fixture", {kBase & 0x1FFFFFFF, (kBase & 0x1FFFFFFF) + size}, 1);
    core.gpr[reg::kSp] = 0x801FFF00;
  }

  psx::cpu::ExecutionResult run(std::uint32_t offset, std::initializer_list<std::uint32_t> arguments = {}) {
    core.gpr[reg::kRa] = at(kHalt);
    const std::vector<std::uint32_t> args(arguments);
    return psx::cpu::dispatchGuestWithArguments(core, at(offset), args, {2'000'000, 10'000});
  }

  std::uint32_t result(unsigned n) const { return word(FIXTURE_RESULTS + 4 * n); }

  std::vector<std::uint8_t> exe;
  psx::cpu::ImageIdentity image;
};

TEST_F(BiosProgramTest, PrintfAndPutsReachTheGuestChannel) {
  LogCapture log;
  DebugChannels channels("guest");
  EXPECT_EQ(run(kHello).reason, ExecutionExitReason::guest_return);
  EXPECT_TRUE(log.has("guest", "hello 42 guest"));
  EXPECT_TRUE(log.has("guest", "line two"));
}

TEST_F(BiosProgramTest, HeapAllocatesFreesAndReuses) {
  EXPECT_EQ(run(kHeap).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(result(0), 0x80180000u);
  EXPECT_EQ(result(1), 0x80180068u);  // 100 rounded to 104
  EXPECT_EQ(result(2), result(0));    // the freed block is reused
}

TEST_F(BiosProgramTest, EventsAreMarkedTestedAndRunTheirHandlers) {
  EXPECT_EQ(run(kEvents).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(result(0), 1u);
  EXPECT_EQ(result(1), 0u);
  EXPECT_EQ(result(2), 1u);  // the callback-mode handler ran once
  EXPECT_EQ(core.gpr[reg::kSp], 0x801FFF00u);
}

TEST_F(BiosProgramTest, AHandlerDeliveringItsOwnEventIsNotRunAgain) {
  LogCapture log;
  const std::uint32_t handle = call('B', 0x08, 0xF0000012, 4, 0x1000, at(kSelfDeliveringHandler));
  call('B', 0x0C, handle);
  hle().deliverEvent(0xF0000012, 4);
  EXPECT_EQ(result(2), 1u);
  EXPECT_TRUE(log.contains("nested delivery of class=0xF0000012 spec=0x00000004 dropped (handler 0x80010700)"));
  EXPECT_EQ(hle().deliveringEvent, 0u);
  EXPECT_EQ(call('B', 0x0B, handle), 1u);  // the inner delivery still marked it
}

TEST_F(BiosProgramTest, InterruptHandlerRunsOnARaisedIrqAndLeavesEveryRegister) {
  ASSERT_EQ(run(kInstallIrq).reason, ExecutionExitReason::guest_return);
  for (unsigned r = 1; r < 32; ++r) core.gpr[r] = 0x01010101u * r;
  core.hi = 0x1234;
  core.lo = 0x5678;
  core.pc = 0x80010200;
  const auto gprs = core.gpr;
  core.raiseInterrupt(IrqBit::vblank);
  hle().irqPoll(core);
  EXPECT_EQ(result(3), 1u);
  EXPECT_EQ(result(4), gprs[reg::kV0]);  // no verifier: a0 is the v0 the handler found
  EXPECT_EQ(core.gpr, gprs);
  EXPECT_EQ(core.hi, 0x1234u);
  EXPECT_EQ(core.lo, 0x5678u);
  EXPECT_EQ(core.pc, 0x80010200u);
  EXPECT_EQ(hle().iStat & 1, 0u);  // the handler acknowledged
  EXPECT_EQ(core.pendingWork & psx::cpu::kPendingInterrupt, 0u);

  hle().irqEnabled = 0;  // inside a critical section nothing is delivered
  core.raiseInterrupt(IrqBit::vblank);
  hle().irqPoll(core);
  EXPECT_EQ(result(3), 1u);
}

TEST_F(BiosProgramTest, VerifiersPassOrClaimAndUnclaimedInterruptsAreReportedOnce) {
  LogCapture log;
  hle().irqEnq(0, at(kElementDeclines));
  hle().iMask = 1;
  core.raiseInterrupt(IrqBit::vblank);
  hle().irqPoll(core);
  hle().irqPoll(core);
  EXPECT_EQ(result(3), 0u);  // the declining element's handler never ran
  EXPECT_EQ(occurrences(log.all(), "pending I_STAT&I_MASK=0x001; no SysEnq element claimed it (1 in chain)"), 1u);

  hle().irqEnq(1, at(kElementClaims));
  hle().irqPoll(core);
  EXPECT_EQ(result(6), 5u);  // the verifier's result reaches the handler in a0
  EXPECT_EQ(hle().iStat & 1, 0u);
  EXPECT_EQ(core.pendingWork & psx::cpu::kPendingInterrupt, 0u);
}

TEST_F(BiosProgramTest, OwedDmaCallbacksRunUnlessAHandlerIsRunning) {
  DebugChannels channels("irq");
  game->dmaCallbacks.callbacks[2] = at(kDmaCallback);
  core.dma.owedCallbacks = 1u << 2;
  core.dma.dicr = 1u << 26;
  hle().inInterrupt = 1;  // a poll from inside a handler defers the callback
  hle().irqPoll(core);
  EXPECT_EQ(result(7), 0u);
  EXPECT_EQ(core.dma.owedCallbacks, 1u << 2);
  EXPECT_EQ(hle().declinedNested, 1u);
  hle().inInterrupt = 0;
  hle().irqPoll(core);
  EXPECT_EQ(result(7), 1u);
  EXPECT_EQ(core.dma.owedCallbacks, 0u);
  EXPECT_EQ(core.dma.dicr & (1u << 26), 0u);
}

TEST_F(BiosProgramTest, SyscallEntersAndLeavesCriticalSections) {
  EXPECT_EQ(run(kSyscalls).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(result(0), 1u);
  EXPECT_EQ(result(1), 0u);
  EXPECT_EQ(result(2), 0u);
  EXPECT_EQ(hle().irqEnabled, 1u);
}

TEST_F(BiosProgramTest, CustomExitResumesAfterSetjmpAndLeavesThroughReturnFromException) {
  ASSERT_EQ(run(kCustomExit).reason, ExecutionExitReason::guest_return);
  EXPECT_NE(hle().customExitBuffer, 0u);
  const auto gprs = core.gpr;
  hle().iMask = 1;
  core.raiseInterrupt(IrqBit::vblank);
  hle().irqPoll(core);
  EXPECT_EQ(result(5), 0xE817u);
  EXPECT_EQ(hle().customExitActive, 0u);
  EXPECT_EQ(hle().inInterrupt, 0u);
  EXPECT_EQ(core.gpr, gprs);
}

TEST_F(BiosProgramTest, CardFileIsCreatedWrittenAndReadBack) {
  TempWorkingDirectory cwd;
  psx::config::clear_runtime("KESTRUN_CARD");
  game->memcard.install();
  EXPECT_EQ(run(kCard).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(result(0), 3u);
  EXPECT_EQ(text(FIXTURE_RESULTS + 32, 6), std::string("guest\0", 6));
  const auto image = readFile(cwd.path() / "scratch/saves/card.mcr");
  ASSERT_EQ(image.size(), 131'072u);
  EXPECT_EQ(image[128], 0x51);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[128 + 10])), "SAVE1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[64 * 128])), "guest");
}

// A one-block file holds the block's 64 frames: the first, the title frame, is file data too.
TEST_F(BiosProgramTest, CardFileOfAWholeBlockIsWrittenReadBackAndListed) {
  TempWorkingDirectory cwd;
  psx::config::clear_runtime("KESTRUN_CARD");
  game->memcard.install();
  std::string block(8192, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 128);
  put(0x80120000, block, false);
  EXPECT_EQ(run(kCardBlock).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(result(0), 3u);
  EXPECT_EQ(text(0x80140000, block.size()), block);
  EXPECT_EQ(result(1), FIXTURE_RESULTS + 64) << "firstfile lists the file";
  EXPECT_EQ(text(FIXTURE_RESULTS + 64, 6), std::string("BLOCK\0", 6));
  EXPECT_EQ(result(16 + 6), 8192u) << "the listed size";
  game->memcard.commit();
  const auto image = readFile(cwd.path() / "scratch/saves/card.mcr");
  ASSERT_EQ(image.size(), 131'072u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[64 * 128]), block.size()), block);
}

// The guest saves its card file again and again, each time with a new generation stamp, while the
// writing process is killed at random points: the image on disk is always a whole card holding
// the previous or a newer save, and the next start removes what the killed saves left.
TEST_F(BiosProgramTest, KilledCardSavesLeaveTheOldOrTheNewCardWhole) {
  TempWorkingDirectory cwd;
  psx::config::clear_runtime("KESTRUN_CARD");
  game->memcard.install();
  const std::string_view guestText("guest\0", 6);
  const auto found = std::search(exe.begin() + 2048, exe.end(), guestText.begin(), guestText.end());
  ASSERT_NE(found, exe.end());
  const std::uint32_t stampAddress = kBase + static_cast<std::uint32_t>(found - exe.begin() - 2048);
  const std::filesystem::path card = cwd.path() / Memcard::kDefaultPath;

  std::uint32_t seen = 0;  // the generation the card last held
  const auto save = [&](int round, int step) {
    const std::uint32_t generation = (std::uint32_t(round) << 20) + std::uint32_t(step);
    const char stamp[6] = {'g', char(generation), char(generation >> 8), char(generation >> 16),
                           char(generation >> 24), '!'};
    put(stampAddress, std::string_view(stamp, 6), false);
    run(kCard);  // open, write the stamp, read it back, close: the card is saved
  };
  const auto check = [&](int round) {
    const auto image = readFile(card);
    ASSERT_EQ(image.size(), 131'072u) << "round " << round;
    ASSERT_EQ(image[0], 'M');
    ASSERT_EQ(image[1], 'C');
    ASSERT_EQ(image[128], 0x51) << "round " << round;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&image[128 + 10])), "SAVE1");
    const std::uint8_t* saved = &image[64 * 128];
    ASSERT_EQ(saved[0], 'g');
    ASSERT_EQ(saved[5], '!');
    std::uint32_t generation = 0;
    std::memcpy(&generation, saved + 1, 4);
    ASSERT_GE(generation, seen) << "round " << round;
    seen = generation;
  };
  // A hundred kills land before, inside and after saves; a sanitizer build on a busy machine runs
  // them all well inside the test's time limit.
  killAtRandomPoints(100, 20261213, save, check);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(seen, 1u << 20) << "no save of a killed child ever finished";

  LogCapture log;
  game->memcard.init();  // the next start
  ASSERT_TRUE(game->memcard.isOpen());
  for (const auto& entry : std::filesystem::directory_iterator(card.parent_path()))
    EXPECT_EQ(entry.path().filename(), "card.mcr") << "left behind: " << entry.path();
}

TEST_F(BiosProgramTest, LoadExecEndsTheRunAtTheNewEntry) {
  hle().discReader = [this](const char* path, std::vector<std::uint8_t>& bytes) {
    if (std::string(path) != "\\NEXT.EXE;1") return false;
    bytes = exe;
    return true;
  };
  const auto ended = run(kLoadExec);
  EXPECT_EQ(ended.reason, ExecutionExitReason::guest_return);
  std::uint32_t entry = 0;
  std::memcpy(&entry, exe.data() + 0x10, 4);
  EXPECT_EQ(ended.pc, entry);
}

// Overrides of `sum` and `sum_again`: one equal to the routine, one that also leaves s0 changed.
void goodSum(Core* core) { core->gpr[reg::kV0] = core->gpr[reg::kA0] + core->gpr[reg::kA1]; }
void badSum(Core* core) {
  goodSum(core);
  core->gpr[reg::kS0] = 0xBAD;
}

TEST_F(BiosProgramTest, DifferentialReportsAMatchAndAMismatchNamingTheRegister) {
  TempWorkingDirectory cwd;
  psx::cpu::OverrideDifferentialConfig config =
      psx::cpu::overrideDifferentialConfigFrom("good_sum bad_sum", 16, 64, 8192, "report.json");
  ASSERT_FALSE(config.refusal);
  core.nativeDispatcher->attachDifferential(std::make_unique<psx::cpu::OverrideDifferential>(core, config));
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kSum), "good_sum", goodSum, psx::cpu::NativeReturn::Value));
  ASSERT_TRUE(
      psx::cpu::tryInstallNativeOverride(core, at(kSumAgain), "bad_sum", badSum, psx::cpu::NativeReturn::Value));
  core.gpr[reg::kS0] = 0x1111;
  EXPECT_EQ(run(kCallSum, {2, 3}).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[reg::kV0], 6u);
  EXPECT_EQ(core.gpr[reg::kS0], 0x1111u);  // the machine continues from the game's routine

  const auto& keys = core.nativeDispatcher->differential->keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].matches, 1u);
  EXPECT_EQ(keys[1].mismatches, 1u);
  ASSERT_TRUE(keys[1].firstMismatch && keys[1].firstMismatch->first);
  EXPECT_EQ(keys[1].firstMismatch->first->what, "register s0");

  core.nativeDispatcher->attachDifferential(nullptr);  // the final report
  const std::string report = readText(cwd.path() / "report.json");
  EXPECT_NE(report.find("\"complete\": true"), std::string::npos);
  EXPECT_NE(report.find("\"name\": \"good_sum\""), std::string::npos);
  EXPECT_NE(report.find("\"match\": 1"), std::string::npos);
  EXPECT_NE(report.find("\"what\": \"register s0\""), std::string::npos);
  EXPECT_NE(report.find("bad_sum @0x800105A0: 1 of 1 sampled call(s) mismatched"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::test

namespace kestrun::test {
namespace {

void quietHello(Core*) {}

// The routine reaches the BIOS, which a native run may not replay; the call is sampled 1st and
// every 2nd time and the machine always continues from the routine.
TEST_F(BiosProgramTest, DifferentialSamplesByCountAndCallsHostStateIncomparable) {
  TempWorkingDirectory cwd;
  auto config = psx::cpu::overrideDifferentialConfigFrom("0x80010020", 1, 2, 8192, "report.json");
  core.nativeDispatcher->attachDifferential(std::make_unique<psx::cpu::OverrideDifferential>(core, config));
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kHello), "hello", quietHello, psx::cpu::NativeReturn::Void));
  LogCapture log;
  DebugChannels channels("guest");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(kHello).reason, ExecutionExitReason::guest_return);
  const auto& stats = core.nativeDispatcher->differential->keys().at(0);
  EXPECT_EQ(stats.calls, 3u);
  EXPECT_EQ(stats.sampled, 2u);
  EXPECT_EQ(stats.incomparable, 2u);
  ASSERT_EQ(stats.incomparableReasons.size(), 1u);
  EXPECT_NE(stats.incomparableReasons.begin()->first.find("original path performed"), std::string::npos);
  EXPECT_EQ(occurrences(log.all(), "hello 42 guest"), 2u);  // the sampled calls ran the game's routine
  core.nativeDispatcher->attachDifferential(nullptr);  // the final report, inside the working directory
}

}  // namespace
}  // namespace kestrun::test
