#pragma once
// A headless machine (a Game with its Core) with the exec fixture loaded at 0x80010000 and
// published as one code image, and helpers to call its routines.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "support/test_support.h"

namespace kestrun::test {

// Offsets of the routines in tests/runtime/psx/machine/exec/mips/exec.S.
enum ExecRoutine : std::uint32_t {
  kHalt = 0x000,
  kAddTwo = 0x020,
  kCountDown = 0x040,
  kSpin = 0x080,
  kVSync = 0x0C0,
  kWaitTwice = 0x100,
  kDoubled = 0x180,
  kCallsDoubled = 0x1C0,
  kGp0Write = 0x240,
  kBreakHere = 0x2C0,
  kReadTimer = 0x300,
  kSyscallThree = 0x340,
  kStoreWord = 0x380,
  kLoadWord = 0x3C0,
  kSmcTwice = 0x400,
  kTimerSteps = 0x440,
  kPatched = 0x480,
  kPatchIt = 0x4A0,
  kTailDoubled = 0x4C0,
  kLatchWalk = 0x500,
  kWalkTable = 0x600,
  kWalkWords = 0x610,
};

inline constexpr std::uint32_t kExecBase = 0x80010000;

class LoadedMachineTest : public MachineTest {
 public:
  LoadedMachineTest() {
    const std::vector<std::uint8_t> exe = readFile(EXEC_EXE);
    std::uint32_t size = 0;
    std::memcpy(&size, exe.data() + 0x1C, 4);
    core.mem_write(kExecBase, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    imageSize = size;
    image = core.imageCatalog().activate("exec", {kExecBase & 0x1FFFFFFF, (kExecBase & 0x1FFFFFFF) + size}, 0x1234);
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
  }

  static std::uint32_t at(std::uint32_t offset) { return kExecBase + offset; }

  static psx::cpu::ExecutionBudget budget(std::uint64_t cycles, std::uint64_t dispatches = 1000) {
    return {cycles, dispatches};
  }

  // Calls a routine with ra at the halt sentinel.
  psx::cpu::ExecutionResult call(std::uint32_t offset, std::initializer_list<std::uint32_t> arguments = {},
                                 psx::cpu::ExecutionBudget limit = budget(1'000'000)) {
    core.gpr[psx::cpu::kRa] = at(kHalt);
    const std::vector<std::uint32_t> args(arguments);
    return psx::cpu::dispatchGuestWithArguments(core, at(offset), args, limit);
  }

  std::uint64_t counter(std::size_t index) const { return core.executor->counters()[index]; }

  void TestBody() override {}

  bool countsInstructions() {
    core.gpr[psx::cpu::kRa] = at(kHalt);
    return core.executor->executeFunction(at(kAddTwo), at(kHalt), budget(100)).cycles == 2;
  }

  psx::cpu::ImageIdentity image;
  std::uint32_t imageSize = 0;
};

// Runs guest code: slices count only instructions the recompiler counts. Every build has a
// translator that counts them; one that does not is a fault, asked once of a machine of its own.
class ExecutionTest : public LoadedMachineTest {
 protected:
  void SetUp() override {
    static const bool counted = [] {
      LoadedMachineTest probe;
      return probe.countsInstructions();
    }();
    ASSERT_TRUE(counted) << "the recompiler counted no executed instructions";
  }
};

}  // namespace kestrun::test
