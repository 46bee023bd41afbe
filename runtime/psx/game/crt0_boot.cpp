/*
 * Reads a guest program's start-up routine out of a live Core and carries out its effects from
 * native code. The Core overloads feed guest words to the reader-based scan and plan, and run
 * either ends the process on a refused plan or passes the plan to perform. Planning only reads
 * guest memory, so all writes to the machine happen in perform.
 */
#include "runtime/psx/game/crt0_boot.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executable_write_source.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"

namespace psx::game {
namespace {

constexpr const char* kChannel = "crt0";

}  // namespace

Crt0Scan scanCrt0(Core& core, std::uint32_t entry) {
  return scanCrt0([&core](std::uint32_t address) { return core.mem_r32(address); }, entry);
}

Crt0Plan planCrt0(Core& core, std::uint32_t entry, std::string_view label) {
  const Crt0Scan scan = scanCrt0(core, entry);
  // With a fact unresolved the stack addresses may be meaningless, so they are not read; the zeros
  // go unused because the plan refuses first.
  if (!scan.unresolved().empty()) return planCrt0(scan, 0, 0, label);
  for (const std::uint32_t word : {scan.stackTopBase, scan.stackTopBase2}) {
    if (!inMainRam(word, 4)) {
      brisel::error(kChannel, "{}: refusing: the stack word 0x{:08X} lies outside main RAM", label, word);
      return {};
    }
  }
  return planCrt0(scan, core.mem_r32(scan.stackTopBase), core.mem_r32(scan.stackTopBase2), label);
}

// Does not test plan.ok, so the caller must. The .bss clear comes first: a heap word lying inside
// .bss would otherwise be wiped after it was stored.
void Crt0Boot::perform(Core& core, const Crt0Plan& plan) {
  using psx::cpu::ExecutableWriteSource;
  for (std::uint32_t at = plan.bssBegin; at < plan.bssEnd; at += 4) core.mem_w32(at, 0, ExecutableWriteSource::mapped_store);
  if (plan.heapSizeStorePresent) core.mem_w32(plan.heapSizeStore, plan.a1, ExecutableWriteSource::mapped_store);
  if (plan.heapBaseStorePresent) {
    core.mem_w32(plan.heapBaseStore, plan.heapBase | 0x80000000, ExecutableWriteSource::mapped_store);
  }
  core.gpr[psx::cpu::kGp] = plan.gp;
  core.gpr[psx::cpu::kSp] = plan.stackTop;
  core.gpr[psx::cpu::kFp] = plan.stackTop;
  core.gpr[psx::cpu::kA0] = plan.a0;
  core.gpr[psx::cpu::kA1] = plan.a1;
  core.gpr[psx::cpu::kRa] = plan.returnAddress;
  // a0 and a1 are already in their registers, hence the empty argument list.
  psx::cpu::dispatchGuestWithArgumentsToReturn(core, plan.libcInit, {}, psx::cpu::ExecutionBudget::currentTurn(core),
                                               "native crt0 libc initialization");
}

void Crt0Boot::run(Core& core) const {
  const Crt0Plan plan = planCrt0(core, entry, "Crt0Boot");
  if (!plan.ok) {
    brisel::last_words(kChannel, fmt::format("boot aborted at crt0 0x{:08X}; no guest state was modified", entry));
    std::exit(1);
  }
  perform(core, plan);
}

}  // namespace psx::game
