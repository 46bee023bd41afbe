// The override differential's judge and report, on snapshots made by hand.

#include "runtime/psx/machine/exec/override_differential.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/machine_fixture.h"
#include "support/scoped_env.h"

namespace kestrun::test {
namespace {

using psx::cpu::CallObservation;
using psx::cpu::DifferentialVerdict;
using psx::cpu::MachineSnapshot;
using psx::cpu::NativeReturn;
using psx::cpu::SideEffect;
using psx::cpu::SideEffectKind;

// Plays both sides of a differential without running guest code. The untouched snapshot stands for
// the original run, and a test edits a copy of it to stand for the native run, so the edits are
// the whole difference the judge can see.
class JudgeTest : public MachineTest {
 protected:
  // The MachineTest part is built first, so core is ready to be captured here.
  JudgeTest() : base(MachineSnapshot::capture(core)) {}

  // Returns the judge's outcome for base against the given snapshot. The spans are views, so the
  // effects behind them must live through the call.
  psx::cpu::DifferentialOutcome judge(const MachineSnapshot& native, NativeReturn returns = NativeReturn::Value,
                                      std::span<const SideEffect> originalEffects = {},
                                      std::span<const SideEffect> nativeEffects = {}) {
    const CallObservation a{base, {}, originalEffects};
    const CallObservation b{native, {}, nativeEffects};
    // The window of dead stack is 8192 bytes below kSp: in RAM offsets 0x1FD000 up to, but not
    // including, 0x1FF000.
    return psx::cpu::judgeCompletedCall(a, b, {kSp, 8192}, returns);
  }

  static constexpr std::uint32_t kSp = 0x801FF000;
  MachineSnapshot base;
};

TEST_F(JudgeTest, EqualOutcomesMatch) {
  const SideEffect read{SideEffectKind::DeviceRead, 0x1F801070, 4, 1};
  const SideEffect effects[] = {read};
  // Both sides get the same log, so the effects are compared and found equal rather than skipped
  // for being empty.
  const auto outcome = judge(base, NativeReturn::Value, effects, effects);
  EXPECT_EQ(outcome.verdict, DifferentialVerdict::match);
  EXPECT_EQ(outcome.originalEffects, 1u);
}

TEST_F(JudgeTest, RegistersAreComparedByRoleAndVoidSkipsResults) {
  MachineSnapshot native = base;
  native.registers.gpr[psx::cpu::kV0] = 5;
  native.registers.gpr[psx::cpu::kT0] = 9;  // caller-saved: never compared
  // v0 already differs here. It passes because a void routine promises nothing in its result
  // registers.
  EXPECT_EQ(judge(native, NativeReturn::Void).verdict, DifferentialVerdict::match);
  native.registers.gpr[psx::cpu::kS0] = 7;
  const auto outcome = judge(native, NativeReturn::Value);
  EXPECT_EQ(outcome.verdict, DifferentialVerdict::mismatch);
  ASSERT_TRUE(outcome.first);
  // The first difference is kept in its own field and the later ones in the list, so v0 stands
  // here and s0 in differences. The count of 2 covers both and leaves out t0.
  EXPECT_EQ(outcome.first->what, "register v0");
  ASSERT_EQ(outcome.differences.size(), 1u);
  EXPECT_EQ(outcome.differences[0].what, "register s0");
  EXPECT_EQ(outcome.differences[0].native, "0x00000007");
  EXPECT_EQ(outcome.registersDiffering, 2u);
}

TEST_F(JudgeTest, DeadStackBytesAreIgnoredAndCounted) {
  MachineSnapshot native = base;
  // 0x1FF000 - 0x2000 = 0x1FD000, so the lower bound is inclusive. The next line sets 0x1FEFFF,
  // the highest byte of the window.
  native.ram[(kSp & 0x1FFFFF) - 8192] = 1;  // the lowest byte of the window
  native.ram[(kSp & 0x1FFFFF) - 1] = 1;
  auto outcome = judge(native);
  EXPECT_EQ(outcome.verdict, DifferentialVerdict::match);
  EXPECT_EQ(outcome.deadStackBytesIgnored, 2u);
  // Offset 0x1FCFFF. The two bytes inside the window are still set, so the mismatch must name this
  // byte alone.
  native.ram[(kSp & 0x1FFFFF) - 8193] = 1;  // one byte below the window
  outcome = judge(native);
  EXPECT_EQ(outcome.verdict, DifferentialVerdict::mismatch);
  EXPECT_EQ(outcome.first->what, "ram [0x001FCFFF,0x001FD000)");
}

TEST_F(JudgeTest, LongRangesShowTheirFirstSixteenBytes) {
  MachineSnapshot native = base;
  // Forty equal neighbours make one range. The text is cut after 16 bytes, which is 32 hex digits,
  // while the count still covers all 40.
  for (std::uint32_t i = 0; i < 40; ++i) native.ram[0x1000 + i] = 0xAB;
  const auto outcome = judge(native);
  ASSERT_TRUE(outcome.first);
  EXPECT_EQ(outcome.first->native, "ABABABABABABABABABABABABABABABAB... (16 of 40 bytes shown)");
  EXPECT_EQ(outcome.bytesDiffering, 40u);
}

TEST_F(JudgeTest, AllDifferencesAreCountedButNineAreKept) {
  MachineSnapshot native = base;
  // Registers 16 to 23 are s0 to s7; with gp and fp that makes ten registers a callee must
  // preserve.
  for (unsigned r = 16; r <= 23; ++r) native.registers.gpr[r] = r;
  native.registers.gpr[psx::cpu::kGp] = 1;
  native.registers.gpr[psx::cpu::kFp] = 1;
  const auto outcome = judge(native);
  EXPECT_EQ(outcome.registersDiffering, 10u);
  // Nine are kept: one as the first difference and eight in the list. The tenth appears in the
  // count alone.
  EXPECT_EQ(outcome.differences.size(), 8u);
}

TEST_F(JudgeTest, EffectLogsOfDifferentLengths) {
  const SideEffect a{SideEffectKind::DeviceWrite, 0x1F801810, 4, 1};
  const SideEffect shorter[] = {a, a, a};
  const SideEffect longer[] = {a, a, a, a, a};
  const auto outcome = judge(base, NativeReturn::Value, shorter, longer);
  ASSERT_TRUE(outcome.first);
  // Positions count from zero. Effects 0 to 2 agree, so the logs part at 3, where the shorter one
  // has already ended.
  EXPECT_EQ(outcome.first->what, "side effect #3 (logs of 3 and 5 effects)");
  EXPECT_EQ(outcome.first->original, "(none: log ended)");
  EXPECT_EQ(outcome.first->native, psx::cpu::describeSideEffect(a));
}

TEST_F(MachineTest, ArmedReportListsSelectorsAndTheirFailures) {
  TempDir dir;
  const std::string path = (dir / "diff.json").string();
  // The list is split at the comma and the space after it is dropped. One selector is a name and
  // the other an address, because the report shows them differently.
  auto config = psx::cpu::overrideDifferentialConfigFrom("Foo, 0x80012340", 16, 64, 8192, path);
  {
    LogCapture log;
    psx::cpu::OverrideDifferential differential(core, config);
    // The constructor has already written a report, marked incomplete, so a run that dies early
    // still leaves a file that says what was armed.
    const std::string armed = readText(path);
    EXPECT_EQ(armed.substr(0, 56), "{\n  \"schema\": \"kestrun.override-differential/1\",\n  \"comp");
    EXPECT_NE(armed.find("\"complete\": false"), std::string::npos);
    EXPECT_NE(armed.find("\"config\": {\"first_calls\": 16, \"every_kth\": 64, \"dead_stack_bytes\": 8192},"),
              std::string::npos);
    // A selector given by name has no address until an installed override matches it, hence the
    // null.
    EXPECT_NE(armed.find("    {\"selector\": \"Foo\", \"address\": null, \"keys_matched\": 0, \"sampled\": 0},\n"
                         "    {\"selector\": \"0x80012340\", \"address\": \"0x80012340\", \"keys_matched\": 0, "
                         "\"sampled\": 0}\n  ],"),
              std::string::npos);
    EXPECT_NE(armed.find("\"keys\": [],"), std::string::npos);
    EXPECT_NE(armed.find("\"selector 'Foo' sampled 0 calls (0 installed override(s) matched it and were called)\""),
              std::string::npos);
    EXPECT_TRUE(log.contains("ARMED for 2 selector(s) [Foo, 0x80012340]: sampling the first 16 call(s) of each "
                             "override and every 64th after; report " + path));
  }
  // Read again after the inner scope, because the destructor rewrites the report as complete.
  const std::string final = readText(path);
  EXPECT_NE(final.find("\"complete\": true"), std::string::npos);
  EXPECT_EQ(final.back(), '\n');
}

TEST_F(MachineTest, UnwritableReportIsLoggedAndTheRunGoesOn) {
  TempDir dir;
  // A regular file where the report's path needs a directory makes each attempt to write fail.
  writeFile(dir / "file", {1});
  auto config = psx::cpu::overrideDifferentialConfigFrom("Foo", 16, 64, 8192, (dir / "file" / "diff.json").string());
  LogCapture log;
  {
    psx::cpu::OverrideDifferential differential(core, config);
    EXPECT_FALSE(differential.writeReport(false));
  }
  // Three attempts, each logged: the one on construction, the explicit call and the one on
  // destruction. The capture is declared outside the block so that it still listens during the
  // last.
  EXPECT_EQ(occurrences(log.all(), "could not write the report"), 3u);
}

}  // namespace
}  // namespace kestrun::test
