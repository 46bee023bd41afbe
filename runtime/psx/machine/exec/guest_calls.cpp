/*
 * Lets host code run guest routines through the dynarec executor, each run wrapped in a CallFrame
 * that restores the Core's bookkeeping on exit. The dispatch functions start a routine by address,
 * the callOriginal pair starts the guest code behind an override, and the resume functions
 * continue either kind from a saved pc. ResumableGuestCall builds on them: begin() records the
 * call, then each advance() runs one turn, saving registers on suspension and restoring them
 * before the next. Completed calls are tallied in the Core's GuestCallCensus.
 */
#include "runtime/psx/machine/exec/guest_calls.h"

#include <cstdlib>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"

namespace psx::cpu {
namespace {

constexpr std::string_view kChannel = "guest-call";

// The Core state one guest call pushes, undone on every path out of the call.
class CallFrame {
 public:
  // The initializers capture latch depth and pc before the body pushes anything; the destructor
  // relies on those older values.
  CallFrame(Core& owner, std::uint32_t entry, std::uint32_t returnAddress, bool pushDispatchPc,
            std::optional<NativeKey> suppress)
      : machine(owner),
        latchDepth(owner.writerLatch.depth),
        insideLeaf(owner.hostLeafPc != 0),
        pc(owner.pc),
        pushedPc(pushDispatchPc),
        suppressed(suppress.has_value()) {
    if (suppressed) machine.nativeDispatcher->pushSuppression(*suppress);
    if (pushedPc) pushHostDispatchPc(machine, entry);
    machine.writerLatch.push(entry, returnAddress);
  }
  ~CallFrame() {
    // Resets to the saved depth instead of popping once, so latch entries that the guest routine
    // pushed and left behind go too.
    machine.writerLatch.depth = latchDepth;
    if (pushedPc) popHostDispatchPc(machine);
    if (suppressed) machine.nativeDispatcher->popSuppression();
    // Only a call made from inside a host leaf gets its old pc back. Otherwise pc stays where the
    // executor left it.
    if (insideLeaf) machine.pc = pc;
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

 private:
  Core& machine;
  std::uint64_t latchDepth;
  bool insideLeaf;
  std::uint32_t pc;
  bool pushedPc;
  bool suppressed;
};

}  // namespace

// Starts a routine by address. An entry not classified as guest code goes to the host service
// instead, without a CallFrame and without the budget. An entry that no image owns is logged first
// but still takes that path.
ExecutionResult dispatchGuest(Core& machine, std::uint32_t entry, ExecutionBudget budget, std::string_view caller) {
  if (machine.nativeDispatcher->classify(entry) != DispatchClass::guest_code) {
    if (!machine.imageCatalog().resolve(entry)) {
      brisel::error("native-dispatch",
                    "dispatchGuest was handed 0x{:08X}, which is in no loaded code image, via the entry classify path "
                    "(not a host-dispatch boundary); caller: {}",
                    entry, caller);
    }
    return dispatchGuestHostService(machine, entry);
  }
  // Read once up front: the routine may overwrite ra with calls of its own, while the stop address
  // must stay the one the caller set.
  const std::uint32_t ra = machine.gpr[kRa];
  const CallFrame frame(machine, entry, ra, true, std::nullopt);
  return machine.dynarecExecutor().executeFunction(entry, ra, budget);
}

ExecutionResult dispatchGuestWithArguments(Core& machine, std::uint32_t entry, std::span<const std::uint32_t> arguments,
                                           ExecutionBudget budget) {
  // Only a0 to a3 carry arguments here, and the check comes before any register is written, so a
  // refused call leaves the guest state untouched.
  if (arguments.size() > 4) {
    brisel::error(kChannel, "refused {} guest arguments; R3000 call ABI supports at most four", arguments.size());
    return {ExecutionExitReason::fault, entry, 0, "too many guest arguments"};
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) machine.gpr[kA0 + i] = arguments[i];
  return dispatchGuest(machine, entry, budget, "dispatchGuestWithArguments");
}

ExecutionResult dispatchGuestWithArgumentsToReturn(Core& machine, std::uint32_t entry,
                                                   std::span<const std::uint32_t> arguments, ExecutionBudget budget,
                                                   std::string_view what) {
  ExecutionResult result = dispatchGuestWithArguments(machine, entry, arguments, budget);
  if (!requireGuestReturn(result, what)) std::abort();
  return result;
}

// Goes straight to the executor, skipping the classification in dispatchGuest, and suppresses the
// key for as long as the frame lives. Unlike resumeOriginal it pushes no dispatch pc.
ExecutionResult callOriginal(Core& machine, const NativeKey& key, ExecutionBudget budget) {
  const std::uint32_t ra = machine.gpr[kRa];
  const CallFrame frame(machine, key.address, ra, false, key);
  return machine.dynarecExecutor().executeFunction(key.address, ra, budget);
}

ExecutionResult callOriginal(Core& machine, std::uint32_t address, ExecutionBudget budget) {
  // The key needs the identity of the activation now resident at the address, so an address
  // without an owner faults before anything runs.
  const std::optional<ImageIdentity> owner = machine.imageCatalog().resolve(address);
  if (!owner) return {ExecutionExitReason::fault, address, 0, "ambiguous code-image identity"};
  return callOriginal(machine, NativeKey{*owner, address}, budget);
}

// Execution starts at pc, but the frame still records the original entry. The stop address comes
// from the call site because the current ra may belong to a nested call that was cut off.
ExecutionResult resumeGuestToReturn(Core& machine, const GuestCallSite& site, std::uint32_t pc, ExecutionBudget budget) {
  const CallFrame frame(machine, site.entry, site.returnAddress, true, std::nullopt);
  return machine.dynarecExecutor().executeFunction(pc, site.returnAddress, budget);
}

ExecutionResult resumeOriginal(Core& machine, const NativeKey& key, std::uint32_t pc, std::uint32_t returnAddress,
                               ExecutionBudget budget) {
  // The suppression of the previous turn ended with its frame, so each resumed turn has to push it
  // again.
  const CallFrame frame(machine, key.address, returnAddress, true, key);
  return machine.dynarecExecutor().executeFunction(pc, returnAddress, budget);
}

// Cycles and depth cover only calls that took two turns or more. Calls of 1, 3 and 2 turns give
// completed 3, resumed 2, deepest 3.
void GuestCallCensus::recordCompleted(std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t turns,
                                      std::uint64_t cycles) {
  ++completed;
  if (turns < 2) return;
  ++resumed;
  resumedCycles += cycles;
  deepest = std::max(deepest, turns);
  brisel::info(kChannel,
               "guest call 0x{:08X} to return address 0x{:08X} outlived one host turn: {} turn(s), {} guest cycles. "
               "Denominator so far: {} of {} completed guest call(s) needed a resume; deepest {} turn(s)",
               entry, returnAddress, turns, cycles, resumed, completed, deepest);
}

// Separates a run with no completed call from one where no call needed a resume; both would
// otherwise read as zero. Refused and still suspended calls are not in these counts.
void GuestCallCensus::log(std::string_view label) const {
  if (completed == 0) {
    brisel::info(kChannel, "run-end ({}): NO resumable guest call completed, so this run measured nothing", label);
  } else if (resumed == 0) {
    brisel::info(kChannel,
                 "run-end ({}): {} resumable guest call(s) completed, 0 needed a resume - every call returned inside the "
                 "one display field its host turn allows",
                 label, completed);
  } else {
    brisel::info(kChannel,
                 "run-end ({}): {} resumable guest call(s) completed, {} needed a resume (deepest {} host turn(s), {} "
                 "guest cycles over those calls); the other {} finished inside one field",
                 label, completed, resumed, deepest, resumedCycles, completed - resumed);
  }
}

// Prepares a call without running any of it. Both checks come before the first assignment. The
// caller loads the argument registers itself before the first advance(), which starts from the
// live registers.
std::uint32_t ResumableGuestCall::begin(Core& owner, std::string_view callName, GuestCallSite callSite,
                                        std::uint32_t cap) {
  if (pending) {
    brisel::error(kChannel, "{} began a second call at 0x{:08X} while 0x{:08X} is still suspended at 0x{:08X}", callName,
                  callSite.entry, site.entry, resumePc);
    std::abort();
  }
  if (!owner.imageCatalog().resolve(callSite.entry)) {
    brisel::error(kChannel,
                  "{}: guest entry 0x{:08X} is in NO loaded code image, so it is not a guest address at all: it is a "
                  "value this owner passed through unexamined. Refused here, where the owner can still be named, rather "
                  "than at the dispatcher",
                  callName, callSite.entry);
    std::abort();
  }
  machine = &owner;
  name = callName;
  site = callSite;
  resumePc = callSite.entry;
  turnCap = cap;
  // Zero turns is what makes advance() start at the entry and skip restoring savedRegisters, which
  // may still hold an earlier call's values.
  turns = 0;
  cycles = 0;
  pending = true;
  // The first turn takes its return address from ra, in dispatchGuest or callOriginal, so it must
  // be in the register by then.
  owner.gpr[kRa] = callSite.returnAddress;
  return callSite.entry;
}

// Runs one turn. A caller that passes an override key must pass it on every turn, since
// suppression lasts for one turn only. A refusal does not clear the pending flag, so begin() on
// the same object would then abort.
CallStep ResumableGuestCall::advance(std::optional<NativeKey> behindOverride, std::optional<ExecutionBudget> given) {
  if (machine == nullptr || !pending) {
    return {CallStep::refused, 0, turns, cycles, 0, "resumed a guest call that is not pending",
            ExecutionExitReason::budget_exhausted};
  }
  Core& core = *machine;
  const ExecutionBudget budget = given ? *given : ExecutionBudget::currentTurn(core);
  // Tested before running: with a cap of 8, eight turns may run and the ninth advance is refused.
  // A cap of 0 means no limit.
  if (turnCap != 0 && turns >= turnCap) {
    return {CallStep::refused, resumePc, turns, cycles, 0, "the call reached its turn cap",
            ExecutionExitReason::budget_exhausted};
  }
  // Host work or other guest code may have used the registers since the last turn. The layout is
  // 32 registers of 4 bytes, then hi at 128, lo at 132 and pc at 136, 140 bytes in all. Any other
  // Core state and guest memory carry over as they are now.
  if (turns > 0) {
    std::memcpy(core.gpr.data(), savedRegisters.data(), 128);
    std::memcpy(&core.hi, savedRegisters.data() + 128, 4);
    std::memcpy(&core.lo, savedRegisters.data() + 132, 4);
    std::memcpy(&core.pc, savedRegisters.data() + 136, 4);
  }
  ExecutionResult result;
  if (turns == 0) {
    result = behindOverride ? callOriginal(core, *behindOverride, budget) : dispatchGuest(core, site.entry, budget, name);
  } else {
    result = behindOverride ? resumeOriginal(core, *behindOverride, resumePc, site.returnAddress, budget)
                            : resumeGuestToReturn(core, site, resumePc, budget);
  }
  cycles += result.cycles;
  ++turns;
  switch (result.reason) {
    case ExecutionExitReason::budget_exhausted:
      // A turn that used up its budget without a single cycle made no progress, and repeating it
      // could loop forever. The two cases below are valid suspensions even at zero cycles.
      if (result.cycles == 0) {
        return {CallStep::refused, result.pc, turns, cycles, 0,
                "the guest call exhausted a host turn having consumed no guest cycles", result.reason};
      }
      [[fallthrough]];
    case ExecutionExitReason::frame_boundary:
    case ExecutionExitReason::cooperative_yield:
      brisel::debug(kChannel, "{} suspended after turn {} at pc=0x{:08X} ra=0x{:08X}", name, turns, result.pc,
                    core.gpr[kRa]);
      // The resume address comes from the result, not from core.pc, which the CallFrame has
      // already put back if the call was made inside a host leaf.
      resumePc = result.pc;
      std::memcpy(savedRegisters.data(), core.gpr.data(), 128);
      std::memcpy(savedRegisters.data() + 128, &core.hi, 4);
      std::memcpy(savedRegisters.data() + 132, &core.lo, 4);
      std::memcpy(savedRegisters.data() + 136, &core.pc, 4);
      return {CallStep::suspended, result.pc, turns, cycles, 0, {}, result.reason};
    case ExecutionExitReason::guest_return:
      // Clearing this lets the object begin another call.
      pending = false;
      core.guestCallCensus.recordCompleted(site.entry, site.returnAddress, turns, cycles);
      return {CallStep::completed, result.pc, turns, cycles, core.gpr[kV0], {}, ExecutionExitReason::guest_return};
    default:
      return {CallStep::refused, result.pc, turns, cycles, 0,
              fmt::format("the guest call exited as {}: {}", executionExitName(result.reason), result.text),
              result.reason};
  }
}

// Only budget exits are continued. A frame boundary or a yield ends the loop and its reason goes
// back to the caller, with the suspended state dropped along with the local object. The cap stops
// a routine that never returns after 65 turns, reported as budget_exhausted. The cycles returned
// are the sum over all turns.
ExecutionResult callOriginalResumingToExit(Core& machine, std::string_view name, const NativeKey& key) {
  ResumableGuestCall call;
  call.begin(machine, name, {key.address, machine.gpr[kRa]}, 65);
  CallStep step = call.advance(key);
  while (step.status == CallStep::suspended && step.reason == ExecutionExitReason::budget_exhausted) {
    step = call.advance(key);
  }
  const ExecutionExitReason reason = step.status == CallStep::completed ? ExecutionExitReason::guest_return : step.reason;
  return {reason, step.pc, step.cycles, step.text};
}

}  // namespace psx::cpu
