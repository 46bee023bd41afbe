#include "game/boot/boot_prefix.h"

#include <initializer_list>
#include <utility>

#include "game/execution/guest_calls.h"
#include "game/execution/guest_words.h"
#include "runtime/psx/machine/exec/executable_write_source.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton {
namespace {

using namespace psx::cpu;  // NOLINT: register numbers
constexpr unsigned kRegS2 = 18;

// Moves sp down and saves the registers at their offsets, as a routine's prologue does; the
// frame stays open.
void openFrame(Core& core, std::uint32_t size, std::initializer_list<std::pair<unsigned, std::uint32_t>> saves) {
  core.gpr[kSp] -= size;
  for (const auto& [reg, offset] : saves) w32(core, core.gpr[kSp] + offset, core.gpr[reg]);
}

constexpr BootPrefixStep kSteps[] = {
    {[](Core& c) { openFrame(c, 24, {{kRa, 20}, {kS0, 16}}); }, 4, 0x8002E7A8, 0x8002719C},
    {[](Core& c) { c.gpr[kS0] = 0x80060000; }, 2, 0x800318EC, 0x800271A4},
    {[](Core& c) { c.gpr[kA0] = 0; }, 2, 0x8002E9EC, 0x800271AC},
    {nullptr, 2, 0x8002D488, 0x800271B4},
    {[](Core& c) { c.gpr[kA0] = 0; }, 2, 0x8002EB60, 0x800271BC},
    {nullptr, 2, 0x80033494, 0x800271C4},
    {nullptr, 2, 0x8003342C, 0x800271CC},
    {[](Core& c) { w32(c, 0x800637A8, 0); }, 2, 0x80027F00, 0x800271D4},
    {[](Core& c) { c.gpr[kA0] = c.mem_r32(0x800637A8); }, 3, 0x8003351C, 0x800271E0},
    {[](Core& c) { c.gpr[kA0] = 0; }, 2, 0x8002ED68, 0x800271E8},
    {[](Core& c) {
       c.gpr[kA0] = 0x8005B640;
       c.gpr[kA1] = c.gpr[kA2] = c.gpr[kA3] = 0;
     },
     6, 0x8002EF7C, 0x80027200},
    {[](Core& c) { c.gpr[kA0] = 0; }, 2, 0x8002ED68, 0x80027208},
    {nullptr, 2, 0x8002AABC, 0x80027210},
    {nullptr, 2, 0x80028C94, 0x80027218},
    {[](Core& c) {
       c.gpr[kRa] = 0x80027220;
       accountGuestInstructions(c, 2);
       openFrame(c, 24, {{kRa, 20}, {kS0, 16}});
       w32(c, 0x8004E0E0, 2);
       c.gpr[kS0] = kBootModuleBase;
       c.gpr[kA0] = 0x8004E0F0;
       c.gpr[kA1] = kBootModuleBase;
       c.gpr[kA2] = 0x186370;
     },
     15, 0x80011BF8, 0x80010194},
    {nullptr, 2, 0x80012E90, 0x8001019C},
    {nullptr, 2, 0x80013CA4, 0x800101A4},
    {nullptr, 2, 0x800138A4, 0x800101AC},
    {[](Core& c) {
       c.gpr[kA0] = 0x80050008;
       c.gpr[kA1] = kBootModuleBase;
     },
     4, 0x800134FC, 0x800101BC},
};

}  // namespace

std::span<const BootPrefixStep> bootPrefixSteps() { return kSteps; }

void runBootPrefix(Core& core) {
  for (const BootPrefixStep& step : kSteps) {
    if (step.setUp != nullptr) step.setUp(core);
    accountGuestInstructions(core, step.charge);
    core.gpr[kRa] = step.returnAddress;
    runtime::runGuestCallToReturn(core, step.routine, step.returnAddress, "Jostleton guest call");
  }
  // The loop head.
  core.gpr[kA0] = kFirstProcessState;
  core.gpr[kRa] = 0x800101D0;
  w32(core, 0x8004E0DC, kBootModuleBase);
  accountGuestInstructions(core, 5);
  w32(core, kProcessStateWord, kFirstProcessState);
  core.gpr[kSp] -= 32;
  w32(core, core.gpr[kSp] + 16, core.gpr[kS0]);
  core.gpr[kS0] = kFirstProcessState;
  w32(core, core.gpr[kSp] + 28, core.gpr[kRa]);
  w32(core, core.gpr[kSp] + 24, core.gpr[kRegS2]);
  w32(core, core.gpr[kSp] + 20, core.gpr[kS1]);
  accountGuestInstructions(core, 7);
  core.gpr[kRegS2] = 0x80060000;
  accountGuestInstructions(core, 1);
}

}  // namespace jostleton
