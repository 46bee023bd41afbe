// Native overrides bound to a code image: they replace the guest routine, the routine behind them
// can still be called, and a changed image retires them.
#include "runtime/psx/machine/exec/native_dispatcher.h"

#include "runtime/psx/machine/exec/execution_fixture.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutionExitReason;
using psx::cpu::NativeKey;
using psx::cpu::NativeReturn;

// Tripling stands apart from the guest routine's doubling: for an argument of 5 the override
// leaves 15 and the guest code 10, so the result in v0 tells which of them ran.
void nativeTripled(Core* machine) { machine->gpr[psx::cpu::kV0] = machine->gpr[psx::cpu::kA0] * 3; }

// The override of `doubled` that runs the routine behind it and adds 1000.
NativeKey g_behind;
// An override is a plain function that receives nothing but the machine, so the test passes the
// key in and gets the pc out through globals.
std::uint32_t g_pcAfterOriginal = 0;
// Needs g_behind set before the guest can reach the override. The replaced routine leaves its
// result in v0, and 1000 is added on top when that call has returned normally, so a call that
// stopped early shows as a missing 1000.
void aroundOriginal(Core* machine) {
  const auto result = psx::cpu::callOriginal(*machine, g_behind, {100'000, 100});
  g_pcAfterOriginal = machine->pc;
  if (result.returned()) machine->gpr[psx::cpu::kV0] += 1000;
}

using NativeDispatchTest = ExecutionTest;
using NativeRegistryTest = LoadedMachineTest;

TEST_F(NativeDispatchTest, AnOverrideBoundToTheImageReplacesTheGuestRoutine) {
  // The baseline without an override: the routine doubles 5 to 10 and its guest caller adds 100,
  // which gives 110.
  ASSERT_EQ(call(kCallsDoubled, {5}).reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 110u);
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "tripled", nativeTripled, NativeReturn::Value));
  const auto result = call(kCallsDoubled, {5});
  ASSERT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  // The guest caller still runs and adds its 100, now to the override's 15.
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 115u);
  EXPECT_EQ(counter(psx::cpu::kHostDispatches), 1u);
  // The dispatch must unwind its own bookkeeping: a depth or leaf pc left behind would make later
  // code believe a host routine is still running.
  EXPECT_EQ(core.hostDispatchDepth, 0);
  EXPECT_EQ(core.hostLeafPc, 0u);
}

TEST_F(NativeDispatchTest, CallingAnOverriddenAddressRunsTheOverrideWithoutGuestCode) {
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "tripled", nativeTripled, NativeReturn::Value));
  // Here the overridden address is the entry of the call itself, not the target of a guest jump.
  // The override is found before any guest instruction runs, hence zero cycles, and pc ends at the
  // return address as if the routine had returned.
  const auto result = call(kDoubled, {7});
  EXPECT_EQ(result.reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(result.cycles, 0u);
  EXPECT_EQ(result.pc, at(kHalt));
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 21u);
}

TEST_F(NativeDispatchTest, TheOriginalBehindAnOverrideRunsTheReplacedRoutine) {
  const auto key = psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "around", aroundOriginal, NativeReturn::Value);
  ASSERT_TRUE(key);
  // The key exists once the install has succeeded, and aroundOriginal reads it during the call
  // below, so it has to be stored in between.
  g_behind = *key;
  const auto result = call(kCallsDoubled, {5});
  ASSERT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  // The replaced routine gives 10, the override adds 1000 and the guest caller 100, so 1110 in
  // all. Without the suppression during callOriginal the override would enter itself again.
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 10u + 1000 + 100);
  EXPECT_EQ(g_pcAfterOriginal, at(kDoubled)) << "a call from inside an override leaves pc at the override";
  EXPECT_TRUE(core.nativeDispatcher->intercepts(*key)) << "the suppression ended with the call";
}

TEST_F(NativeDispatchTest, AChangedImageRetiresItsOverrides) {
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "tripled", nativeTripled, NativeReturn::Value));
  // The old activation has to go before the same range is activated again. The guest code in RAM
  // is left as it was, so what changes is the identity of the image, and the override's key names
  // the old one.
  ASSERT_TRUE(core.imageCatalog().deactivate(image));
  // Image ranges are physical: the mask strips the segment bits, turning 0x80010000 into
  // 0x00010000. The end is exclusive.
  core.imageCatalog().activate("exec again", {kExecBase & 0x1FFFFFFF, (kExecBase & 0x1FFFFFFF) + imageSize}, 0x5678);
  const auto result = call(kCallsDoubled, {5});
  ASSERT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 110u) << "the new activation runs its own code";
  EXPECT_EQ(counter(psx::cpu::kHostDispatches), 0u);
}

TEST_F(NativeDispatchTest, ANativeRunSkipsANestedOverrideTheOriginalDidNotReachThere) {
  const auto key = psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "tripled", nativeTripled, NativeReturn::Value);
  ASSERT_TRUE(key);
  // This journal is given no original effects, so a nested override has nothing to match at any
  // position and is not admitted.
  psx::cpu::SideEffectJournal native(psx::cpu::SideEffectMode::Native);
  psx::cpu::ExecutionResult result;
  {
    psx::cpu::SideEffectJournal::Scope scope(core, native);
    // A skipped override writes no result, so v0 keeps what it held before. Starting from 0, the
    // caller's addition makes exactly 100; a stale value would blur the check.
    core.gpr[psx::cpu::kV0] = 0;
    result = call(kCallsDoubled, {5});
  }
  ASSERT_EQ(result.reason, ExecutionExitReason::guest_return) << result.text;
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 100u) << "the override was skipped as if it had returned";
  // The refused override is still journaled, which lets a later comparison see that the native run
  // tried to call it.
  ASSERT_EQ(native.effects().size(), 1u);
  EXPECT_EQ(native.effects()[0].kind, psx::cpu::SideEffectKind::NestedOverride);
  EXPECT_EQ(native.effects()[0].address, at(kDoubled));
}

TEST_F(NativeRegistryTest, InstallsAreRefusedWithoutAnOwnerTwiceOrIncomplete) {
  LogCapture log;
  // The address lies outside the loaded image, so there is no activation to bind the override to.
  EXPECT_FALSE(psx::cpu::tryInstallNativeOverride(core, 0x80100000, "nowhere", nativeTripled, NativeReturn::Void));
  EXPECT_TRUE(log.contains("cannot install 'nowhere' at 0x80100000: no active image owns that address"));
  EXPECT_FALSE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "empty", nullptr, NativeReturn::Void));
  EXPECT_TRUE(log.contains("cannot install 'empty' at 0x80010180: it has no native implementation"));
  ASSERT_TRUE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "first", nativeTripled, NativeReturn::Void));
  // One address in one activation takes a single override. The second install leaves the first in
  // place and names its owner in the log.
  EXPECT_FALSE(psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "second", nativeTripled, NativeReturn::Void));
  EXPECT_TRUE(log.contains("refused duplicate override 'second' at image 1:1 address 0x80010180; owned by 'first'"));
  // Goes to the dispatcher directly, past the image lookup of tryInstallNativeOverride, to show
  // that install itself refuses a key with a zero image identity.
  EXPECT_FALSE(core.nativeDispatcher->install({{{0, 0}, 0x80010000}, "zero", nativeTripled, NativeReturn::Void}));
  EXPECT_TRUE(log.contains("refused incomplete native override registration"));
}

TEST_F(NativeRegistryTest, InstallingAndRemovingMovesTheDispatchGenerationAndTheCachedClass) {
  using psx::cpu::DispatchClass;
  EXPECT_EQ(core.nativeDispatcher->classify(at(kDoubled)), DispatchClass::guest_code);
  // Compared after the install: the generation must move by exactly one, the sign that classes
  // cached for an address are out of date.
  const std::uint64_t generation = core.catalogGeneration;
  const auto key = psx::cpu::tryInstallNativeOverride(core, at(kDoubled), "tripled", nativeTripled, NativeReturn::Void);
  ASSERT_TRUE(key);
  EXPECT_EQ(core.catalogGeneration, generation + 1);
  EXPECT_EQ(core.nativeDispatcher->classify(at(kDoubled)), DispatchClass::host_service);
  // Suppression hides the override without removing it, which is how callOriginal reaches the
  // routine behind it. The class has to follow at once in both directions, so an answer cached
  // earlier must not survive the push or the pop.
  core.nativeDispatcher->pushSuppression(*key);
  EXPECT_EQ(core.nativeDispatcher->classify(at(kDoubled)), DispatchClass::guest_code);
  core.nativeDispatcher->popSuppression();
  EXPECT_EQ(core.nativeDispatcher->classify(at(kDoubled)), DispatchClass::host_service);
  EXPECT_TRUE(core.nativeDispatcher->remove(*key));
  // Removing an absent key changes nothing and reports false.
  EXPECT_FALSE(core.nativeDispatcher->remove(*key));
  EXPECT_EQ(core.nativeDispatcher->classify(at(kDoubled)), DispatchClass::guest_code);
  EXPECT_EQ(core.nativeDispatcher->classify(0x80100000), DispatchClass::outside_images);
}

TEST_F(NativeRegistryTest, HostDispatchToAddressZeroReturnsAtOnceAndGuestCodeHasNoService) {
  // A dispatch to address zero returns to the caller, so ra must hold a known address for the pc
  // check below.
  core.gpr[psx::cpu::kRa] = at(kHalt);
  // 0x80000000 is the KSEG0 alias of physical address 0, so the check for zero has to ignore the
  // segment bits.
  const auto zero = psx::cpu::dispatchGuestHostService(core, 0x80000000);
  EXPECT_EQ(zero.reason, ExecutionExitReason::guest_return);
  EXPECT_EQ(zero.pc, at(kHalt));
  // Ordinary guest code is answered with a fault and a text, not run: this entry point serves host
  // services alone.
  const auto guest = psx::cpu::dispatchGuestHostService(core, at(kDoubled));
  EXPECT_EQ(guest.reason, ExecutionExitReason::fault);
  EXPECT_EQ(guest.text, "guest address has no host service");
  LogCapture log;
  const auto bios = psx::cpu::dispatchGuestHostService(core, 0xA0);
  EXPECT_EQ(bios.text, "unimplemented BIOS service");
}

TEST_F(NativeRegistryTest, TheHostDispatchStackKeepsTheFirst256PcsAndCountsThemAll) {
  for (std::uint32_t i = 0; i < 300; ++i) psx::cpu::pushHostDispatchPc(core, 0x80010000 + 4 * i);
  EXPECT_EQ(core.hostDispatchDepth, 300);
  // The array has 256 slots, so push number 256 fills the last one with 0x800103FC. The 44 pushes
  // after it raise the depth but store nothing, and this slot must keep its value.
  EXPECT_EQ(core.hostDispatchPcs[255], 0x80010000u + 4 * 255);
  // One pop more than there were pushes: the depth must stop at 0 and not go negative.
  for (int i = 0; i < 301; ++i) psx::cpu::popHostDispatchPc(core);
  EXPECT_EQ(core.hostDispatchDepth, 0);
}

}  // namespace
}  // namespace kestrun::test
