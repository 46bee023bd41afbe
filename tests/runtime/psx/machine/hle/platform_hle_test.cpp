/*
 * Maps guest addresses to host routines and checks the rules for registering them, with VSync as
 * the one entry that cannot be replaced. A StockVSync is bound into the table first, which
 * satisfies the frame loop's requirement. Serving it then reads a0 and either answers a query in
 * v0 or also leaves a frame-boundary exit pending on the Core. Ordinary conflicts are refused with
 * a log line, while conflicting VSync bindings end the process.
 */
#include "runtime/psx/machine/hle/platform_hle.h"

#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace kestrun::test {
namespace {

// Two empty routines, told apart only by their addresses; the table tests never run them.
void serviceA(Core&) {}
void serviceB(Core&) {}

class PlatformHleTest : public MachineTest {
 protected:
  PlatformHle& table() { return game->platformHle; }
};

TEST_F(PlatformHleTest, ReRegisteringAnAddressReplacesItsRoutineAndMovesTheGeneration) {
  const std::uint64_t generation = core.catalogGeneration;
  EXPECT_TRUE(table().insert(0x80020000, serviceA));
  EXPECT_TRUE(table().insert(0x80020000, serviceA));
  // Registering the same routine again still moves the generation, so two inserts count as two.
  EXPECT_EQ(core.catalogGeneration, generation + 2);
  EXPECT_TRUE(table().insert(0x80020000, serviceB));
  EXPECT_EQ(table().lookup(0x80020000), serviceB);
  // 0x00020000 and 0x80020000 reach the same RAM on this machine, yet the table does not treat
  // them as one.
  EXPECT_EQ(table().lookup(0x00020000), nullptr) << "addresses match in full";
  EXPECT_EQ(table().lookup(0x8001FFFC), nullptr) << "below the lowest";
}

TEST_F(PlatformHleTest, TheTableHoldsThirtyTwoAddresses) {
  for (std::uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(table().insert(0x80020000 + 4 * i, serviceA));
  LogCapture log;
  EXPECT_FALSE(table().insert(0x80030000, serviceA));
  EXPECT_TRUE(log.contains("hardware-service table is full while registering 0x80030000"));
}

TEST_F(PlatformHleTest, TheVSyncBindingIsKeptAgainstConflicts) {
  const psx::hle::StockVSync vsync{0x80020000, 0x80030000};
  const psx::hle::StockVSync uncached{0xA0020000, 0x80030000};
  vsync.bind(game->platformHle);
  vsync.bind(game->platformHle);
  // Binding the uncached alias of the same address is no conflict. The binding now goes by
  // 0xA0020000, which is the address the messages below name.
  uncached.bind(game->platformHle);
  {
    LogCapture log;
    EXPECT_FALSE(table().insert(0xA0020000, serviceA)) << "the frame boundary is not replaced";
    EXPECT_TRUE(log.contains("refused replacement of the VSync frame boundary at 0xA0020000"));
  }
  const psx::hle::StockVSync elsewhere{0x80024000, 0x80030000};
  EXPECT_DEATH(elsewhere.bind(game->platformHle), "conflicting VSync addresses 0xA0020000 and 0x80024000");
  // The address matches the bound one apart from its segment, so the counter is what conflicts
  // here.
  const psx::hle::StockVSync counter{0x80020000, 0x80030004};
  EXPECT_DEATH(counter.bind(game->platformHle), "conflicting VSync query counters 0x80030000 and 0x80030004");
}

TEST_F(PlatformHleTest, TheFrameLoopNeedsAVSync) {
  EXPECT_DEATH(table().requireNativeFrameLoopContract(), "no measured VSync address; refusing guest execution");
  // A query counter of 0 means none is known. The frame loop accepts that, as it needs only the
  // address.
  const psx::hle::StockVSync vsync{0x80020000, 0};
  vsync.bind(game->platformHle);
  table().requireNativeFrameLoopContract();
}

TEST_F(PlatformHleTest, VSyncWaitsEndTheSliceAndQueriesDoNot) {
  psx::hle::StockVSync vsync{0x80020000, 0x80030000};
  core.mem_w32(0x80030000, 1234, psx::cpu::ExecutableWriteSource::debugger);

  // An argument of 1 is a query: it answers at once and leaves no exit pending.
  core.gpr[psx::cpu::kA0] = 1;
  vsync.serve(core);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 0u);
  EXPECT_FALSE(core.executionControl().pending());

  // A negative argument reads the guest's field counter, the word written above.
  core.gpr[psx::cpu::kA0] = 0xFFFFFFFF;
  vsync.serve(core);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 1234u);

  core.gpuDevice->gp1(0x08000008, 0);  // PAL
  // An argument of 0 waits for the next frame, so the slice must end here. The expected 314 goes
  // with the PAL mode set just before.
  core.gpr[psx::cpu::kA0] = 0;
  vsync.serve(core);
  EXPECT_EQ(core.gpr[psx::cpu::kV0], 314u);
  ASSERT_TRUE(core.executionControl().pending());
  EXPECT_EQ(core.executionControl().pending()->reason, psx::cpu::ExecutionExitReason::frame_boundary);

  // Without a counter there is no value to answer a negative query with, so the process ends
  // instead of returning a made-up count.
  vsync.queryCounter = 0;
  core.gpr[psx::cpu::kA0] = 0xFFFFFFFF;
  EXPECT_DEATH(vsync.serve(core), "VSync negative query at 0x80020000 has no measured libetc field counter");
}

}  // namespace
}  // namespace kestrun::test
