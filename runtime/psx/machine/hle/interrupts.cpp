// Interrupts, exceptions and system calls. The guest registers handlers in the BIOS interrupt
// chain; `irqPoll` runs owed DMA callbacks and then at most one claiming handler per poll, each as
// a guest call in interrupt context on the exception stack, with the interrupted register file
// put back afterwards whatever way the call ends. The interrupt status register is never cleared
// here: acknowledging is the handler's job.

#include "runtime/psx/machine/hle/interrupts.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/platform/dma_callbacks.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/hle/interrupt_delivery.h"

namespace {

namespace reg = psx::cpu;

const brisel::Channel kIrq{"irq"};
const brisel::Channel kInterruptsChannel{"bios"};
const brisel::Channel kDmaIrq{"dmairq"};

constexpr std::uint32_t kSr = 12, kCause = 13, kEpc = 14;

// The custom exit's continuation: the guest from ra, which must leave through B0 0x17.
void dispatchCustomExceptionExit(Core& core, std::uint32_t ra) {
  // If the guest run from ra simply returns, so does this function, and
  // dispatchInterruptCustomExit then reports 2, which the poll treats as fatal.
  psx::cpu::dispatchGuestWithArgumentsToReturn(core, ra, {}, psx::cpu::ExecutionBudget::currentTurn(core),
                                               "BIOS custom exception exit");
}

// Reports a verifier or handler outside every loaded code image; the call is made all the same.
void reportUnloaded(Core& core, std::uint32_t element, const char* what, std::uint32_t address, std::uint32_t offset) {
  // This check affects the log alone. offset is where in the element the address was read: 4 for a
  // handler, 8 for a verifier.
  if (core.imageCatalog().resolve(address)) return;
  brisel::error(kIrq.name(), "interrupt element 0x{:08X} has {} 0x{:08X} at [0x{:08X}] in no loaded code image; mask=0x{:08X}",
                element, what, address, element + offset, core.mem_r32(element));
}

// While alive, the CD controller's owed data-ready completions are held back instead of
// delivered; the outermost hold releases them and services the controller, so held work is
// delivered. The poll holds one for its whole run.
class OwedCompletionHold {
 public:
  // timing stays null when there is no clock or the clock declines the hold, so the destructor
  // releases exactly what was taken here.
  explicit OwedCompletionHold(psx::frame::Timing* clock)
      : timing(clock != nullptr && clock->holdCdcCompletions() ? clock : nullptr) {}
  ~OwedCompletionHold() {
    if (timing != nullptr) timing->releaseCdcCompletions();
  }
  // A copy would release the same hold a second time.
  OwedCompletionHold(const OwedCompletionHold&) = delete;
  OwedCompletionHold& operator=(const OwedCompletionHold&) = delete;

 private:
  psx::frame::Timing* timing;
};

}  // namespace

// --- interrupt context ---

Hle::InterruptScope::InterruptScope(Hle& owner, Core& machine)
    : hle(owner), core(machine), wasInInterrupt(owner.inInterrupt) {
  // Slots 0 to 31 hold the general registers, then hi, lo and pc. The destructor reads them back
  // in the same order, so change both together.
  std::copy(core.gpr.begin(), core.gpr.end(), registers.begin());
  registers[32] = core.hi;
  registers[33] = core.lo;
  registers[34] = core.pc;
  hle.inInterrupt = 1;
  // A nested scope stays on the stack already in use; resetting sp here would overwrite the frames
  // of the handler it interrupted.
  if (wasInInterrupt == 0) enterExceptionStack(core);
}

Hle::InterruptScope::~InterruptScope() {
  // Restores the flag to what it was on entry, so closing a nested scope does not make the outer
  // handler look finished.
  hle.inInterrupt = wasInInterrupt != 0 ? 1 : 0;
  std::copy(registers.begin(), registers.begin() + 32, core.gpr.begin());
  core.hi = registers[32];
  core.lo = registers[33];
  core.pc = registers[34];
}

// ra is set along with sp so that a handler's ordinary return goes to kInterruptReturn and not
// into the interrupted code.
void Hle::enterExceptionStack(Core& core) {
  core.gpr[reg::kSp] = kExceptionStack;
  core.gpr[reg::kRa] = kInterruptReturn;
}

// irqPoll has already tested the first two conditions when it asks, so a refusal there comes from
// the host-leaf fields, and countDecline files it as transient.
bool Hle::canDispatchInterrupt(const Core& core) const {
  return irqEnabled != 0 && inInterrupt == 0 && core.hostLeafPc == 0 && core.hostLeafMarker == 0;
}

psx::cpu::ExecutionResult Hle::runAsInterrupt(Core& machine, std::uint32_t function) {
  // The scope closes after the result is formed, so the callback's register changes, v0 included,
  // are undone and just the execution result reaches the caller.
  InterruptScope scope(*this, machine);
  return psx::cpu::dispatchGuestWithArguments(machine, function, {}, psx::cpu::ExecutionBudget::currentTurn(machine));
}

// --- the chain ---

void Hle::irqEnq(std::uint32_t priority, std::uint32_t element) {
  if (element == 0) return;
  // Removing the element first turns a repeated registration into a move, keeps elements unique,
  // and lets a full chain accept an element it already holds.
  irqDeq(element);
  if (chainCount >= static_cast<std::int32_t>(kChainCapacity)) {
    brisel::warn(kIrq.name(),
                 "interrupt chain full ({}) — dropping elem 0x{:08X}. Raise IRQ_CHAIN_MAX; a silently dropped handler "
                 "is an interrupt that never gets serviced.",
                 kChainCapacity, element);
    return;
  }
  // Lower numbers come first, and equal ones keep registration order: adding priority 1 to 0, 1,
  // 1, 3 skips three entries and lands at index 3.
  std::int32_t at = 0;
  while (at < chainCount && chainPriorities[static_cast<std::size_t>(at)] <= priority) ++at;
  // Shifts from the end down so that no entry is overwritten before it has been copied.
  for (std::int32_t i = chainCount; i > at; --i) {
    chainElements[static_cast<std::size_t>(i)] = chainElements[static_cast<std::size_t>(i) - 1];
    chainPriorities[static_cast<std::size_t>(i)] = chainPriorities[static_cast<std::size_t>(i) - 1];
  }
  chainElements[static_cast<std::size_t>(at)] = element;
  chainPriorities[static_cast<std::size_t>(at)] = priority;
  chainCount += 1;
  brisel::info(kIrq.name(), "registered interrupt element 0x{:08X} prio={} (chain now {})", element, priority, chainCount);
}

// Stops at the first match, which suffices because irqEnq admits no duplicates. An element that is
// not in the chain changes nothing.
void Hle::irqDeq(std::uint32_t element) {
  for (std::int32_t i = 0; i < chainCount; ++i) {
    if (chainElements[static_cast<std::size_t>(i)] != element) continue;
    for (std::int32_t j = i; j + 1 < chainCount; ++j) {
      chainElements[static_cast<std::size_t>(j)] = chainElements[static_cast<std::size_t>(j) + 1];
      chainPriorities[static_cast<std::size_t>(j)] = chainPriorities[static_cast<std::size_t>(j) + 1];
    }
    chainCount -= 1;
    chainElements[static_cast<std::size_t>(chainCount)] = 0;
    chainPriorities[static_cast<std::size_t>(chainCount)] = 0;
    return;
  }
}

void Hle::countDecline() {
  if (!kIrq.enabled()) return;
  if (irqEnabled == 0) {
    declinedCritical += 1;
  } else if (inInterrupt != 0) {
    declinedNested += 1;
  } else {
    declinedTransient += 1;
  }
  const std::uint32_t sum = declinedCritical + declinedNested + declinedTransient;
  // One report per 200,000 declines and six at most, since a long critical section can decline a
  // great many polls in a row.
  if (sum % 200'000 == 0 && declineReports < 6) {
    declineReports += 1;
    brisel::info(kIrq.name(), "delivery declined {} times: critical-section={} nested={} transient={} (irq_enabled={} now)",
                 sum, declinedCritical, declinedNested, declinedTransient, irqEnabled);
  }
}

// --- the poll ---

void Hle::irqPoll(Core& machine) {
  const OwedCompletionHold hold(parts != nullptr ? &parts->timing : nullptr);

  // Events owed by device paths that could not run guest code themselves.
  if (inInterrupt == 0 && !owedEvents.empty()) deliverOwedEvents();

  // One bit per DMA channel. This loop tests inInterrupt but not irqEnabled, so owed callbacks
  // also run while the guest has interrupts disabled.
  for (unsigned channel = 0; channel < 7; ++channel) {
    if ((machine.dma.owedCallbacks & (1u << channel)) == 0) continue;
    const std::uint32_t callback = parts->dmaCallbacks.current(channel);
    brisel::debug(kDmaIrq, "owed ch{} -> callback {:08X} ({}){}", channel, callback, "direct registry",
                  inInterrupt != 0 ? "  DEFERRED: a guest callback is running" : "");
    // The owed bit stays set, so a later poll outside the running callback picks the channel up
    // again.
    if (inInterrupt != 0) continue;
    // Both bits are cleared before the call, so a completion raised during the callback is
    // recorded anew and not wiped out afterwards. Channel 2, for example, has its DICR flag in bit
    // 26.
    machine.dma.owedCallbacks &= ~(1u << channel);
    machine.dma.dicr &= ~(1u << (24 + channel));
    if (callback == 0) continue;
    // When the run has to stop, the channels not yet reached keep their owed bits, and
    // kPendingInterrupt stays set for them.
    if (!psx::cpu::completeOrPropagate(machine, runAsInterrupt(machine, callback))) return;
  }

  // Leaving here does not touch kPendingInterrupt, so the interrupt is still on record for a later
  // poll.
  if (inInterrupt != 0 || irqEnabled == 0) {
    countDecline();
    return;
  }
  const psx::hle::InterruptDelivery* native = nativeDelivery;
  const bool delivers = native != nullptr && native->deliversOnInterrupt();
  std::uint32_t pending = machine.irqPendingEnabled();
  // Taken once before any handler runs and used again at the end, where it decides whether a still
  // pending status is worth another poll.
  const bool nothingToRun = customExitBuffer == 0 && chainCount == 0 && !delivers;
  if (pending != 0 && !nothingToRun) {
    if (!canDispatchInterrupt(machine)) {
      countDecline();
      return;
    }
    bool claimed = false;
    {
      // One scope spans the whole walk because a handler takes its argument from the verifier's
      // v0. The interrupted registers come back when this block closes, before native delivery and
      // the custom exit.
      InterruptScope scope(*this, machine);
      for (std::int32_t i = 0; i < chainCount && !claimed; ++i) {
        const std::uint32_t element = chainElements[static_cast<std::size_t>(i)];
        const std::uint32_t handler = machine.mem_r32(element + 4);
        const std::uint32_t verifier = machine.mem_r32(element + 8);
        // An element without a verifier counts as accepting. With one, v0 = 0 means the interrupt
        // is not its own, and the walk moves on.
        if (verifier != 0) {
          reportUnloaded(machine, element, "verifier", verifier, 8);
          const psx::cpu::ExecutionResult result = psx::cpu::dispatchGuestWithArguments(
              machine, verifier, {}, psx::cpu::ExecutionBudget::currentTurn(machine));
          if (!psx::cpu::completeOrPropagate(machine, result)) return;
          if (machine.gpr[reg::kV0] == 0) continue;
        }
        // A null handler claims nothing, even after its verifier accepted, so later elements still
        // get their turn.
        if (handler == 0) continue;
        machine.gpr[reg::kA0] = machine.gpr[reg::kV0];
        reportUnloaded(machine, element, "handler", handler, 4);
        brisel::debug(kIrq, "delivering: elem 0x{:08X} handler 0x{:08X} (I_STAT&I_MASK=0x{:03X})", element, handler,
                      pending);
        const psx::cpu::ExecutionResult result =
            psx::cpu::dispatchGuestWithArguments(machine, handler, {}, psx::cpu::ExecutionBudget::currentTurn(machine));
        if (!psx::cpu::completeOrPropagate(machine, result)) return;
        claimed = true;
      }
    }
    // A status that stays pending over many polls is logged once, until a different unclaimed
    // value appears.
    if (!claimed && pending != lastUnclaimed) {
      lastUnclaimed = pending;
      brisel::info(kIrq.name(), "pending I_STAT&I_MASK=0x{:03X}; no SysEnq element claimed it ({} in chain), custom exception exit {}",
                   pending, chainCount, customExitBuffer != 0 ? "installed" : "not installed");
    }
    // Bit 2 is the CD-ROM interrupt. Native delivery runs when nobody claimed, and for CD also
    // after a claim. pending is the value from before the walk, so a handler that acknowledged the
    // CD bit does not hide it: 0x005 with a claiming handler still delivers.
    if (delivers && (!claimed || (pending & (1u << 2)) != 0)) {
      if (native->deliverOnInterrupt(machine) == 3) return;
    }
    // Runs whether or not a chain element claimed the interrupt, in a fresh scope, because the
    // exit replaces sp, fp, gp and s0-s7 from its buffer.
    if (customExitBuffer != 0) {
      InterruptScope scope(*this, machine);
      machine.gpr[reg::kRa] = kInterruptReturn;
      customExitActive = 1;
      std::uint8_t outcome;
      try {
        // ReturnFromException is caught inside this call. Whatever else is thrown passes through
        // the handler below, which lowers the active flag before sending it on.
        outcome = psx::hle::dispatchInterruptCustomExit(&machine, customExitBuffer, dispatchCustomExceptionExit);
      } catch (...) {
        customExitActive = 0;
        throw;
      }
      customExitActive = 0;
      // Outcome 0, as from a buffer whose ra word is zero, is as fatal as a continuation that
      // returned.
      if (outcome != 1) {
        brisel::error(kIrq.name(), "custom exception exit violated B0:0x17 contract (result={})", outcome);
        std::abort();
      }
    }
    // Read again because the handlers may have acknowledged their source in the meantime.
    pending = machine.irqPendingEnabled();
  }
  // With a source still pending and someone to serve it, the flag stays set; that is how a second
  // source gets its turn although one element at most claims per poll.
  if (machine.dma.owedCallbacks == 0 && (pending == 0 || nothingToRun)) {
    machine.pendingWork &= ~psx::cpu::kPendingInterrupt;
  }
}

// --- custom exception exit ---

namespace psx::hle {

// The word order matches saveJmpBuf: ra at 0, sp at 4, fp at 8, s0-s7 at 12 to 40, gp at 44.
// Registers 16 to 23 are s0-s7.
bool enterInterruptHandlerContext(Core* core, std::uint32_t buffer) {
  if (buffer == 0) return false;
  core->gpr[reg::kSp] = core->mem_r32(buffer + 4);
  core->gpr[reg::kFp] = core->mem_r32(buffer + 8);
  for (std::uint32_t i = 0; i < 8; ++i) core->gpr[16 + i] = core->mem_r32(buffer + 12 + 4 * i);
  core->gpr[reg::kGp] = core->mem_r32(buffer + 44);
  return true;
}

// A zero buffer or zero ra is refused before registers change, whereas a null continuation returns
// 0 with the buffer already loaded. Callers need a scope around this to get their registers back.
std::uint8_t dispatchInterruptCustomExit(Core* core, std::uint32_t buffer, CustomExitContinuation continuation) {
  if (buffer == 0) return 0;
  const std::uint32_t ra = core->mem_r32(buffer);
  if (ra == 0) return 0;
  enterInterruptHandlerContext(core, buffer);
  core->gpr[reg::kV0] = 1;  // as if the guest's setjmp had returned 1
  if (continuation == nullptr) return 0;
  try {
    continuation(*core, ra);
  } catch (const ReturnFromException&) {
    return 1;
  }
  return 2;
}

void returnFromException(bool active) {
  // The throw unwinds the host frames between the guest's call and dispatchInterruptCustomExit.
  if (active) throw ReturnFromException{};
  brisel::error(kIrq.name(), "B0:0x17 ReturnFromException called without an active custom exit");
  std::abort();
}

void traceInterruptCustomExit(Core* core, std::uint32_t buffer) {
  if (buffer == 0 || !kInterruptsChannel.enabled()) return;
  brisel::debug(kInterruptsChannel, "B0:0x19 custom-exit buf=0x{:08X}: ra=0x{:08X} sp=0x{:08X} fp=0x{:08X} gp=0x{:08X}", buffer,
                core->mem_r32(buffer), core->mem_r32(buffer + 4), core->mem_r32(buffer + 8), core->mem_r32(buffer + 44));
  for (std::uint32_t i = 0; i < 8; ++i) brisel::debug(kInterruptsChannel, "  s{} = 0x{:08X}", i, core->mem_r32(buffer + 12 + 4 * i));
}

}  // namespace psx::hle

// --- SYSCALL ---

namespace psx::syscall_exception {

void enter(std::array<std::uint32_t, 16>& cop0, std::uint32_t epc) {
  cop0[kEpc] = epc;
  // The low six SR bits are three pairs of interrupt enable and mode. Entry pushes them up by one
  // pair, drops the oldest and leaves the current pair zero: 0x05 becomes 0x14.
  cop0[kSr] = (cop0[kSr] & ~0x3Fu) | ((cop0[kSr] << 2) & 0x3Cu);
  // Keeps the interrupt pending bits 8 to 15 and sets exception code 8, syscall, which sits at bit
  // 2 and up.
  cop0[kCause] = (cop0[kCause] & 0xFF00u) | 0x20u;
}

void setReturnInterruptEnabled(std::array<std::uint32_t, 16>& cop0, bool enabled) {
  // Bit 2 is the previous interrupt enable, which leave() makes current.
  cop0[kSr] = enabled ? cop0[kSr] | 0x4u : cop0[kSr] & ~0x4u;
}

// Pops one pair while the oldest, bits 4 and 5, stays in place: 0x14 becomes 0x15. It must follow
// enter() and setReturnInterruptEnabled(), whose bit 2 lands in bit 0 here.
void leave(std::array<std::uint32_t, 16>& cop0) { cop0[kSr] = (cop0[kSr] & ~0xFu) | ((cop0[kSr] >> 2) & 0xFu); }

}  // namespace psx::syscall_exception

namespace psx::cpu {

std::uint8_t handleSyscall(Core& machine, std::uint32_t pc) {
  if (machine.parts == nullptr) return 2;
  const std::uint32_t selector = machine.gpr[kA0];
  // A call the journal does not admit returns 0, the same as a handled one, with no register or
  // COP0 change.
  if (machine.activeJournal != nullptr && !machine.activeJournal->admitSyscall(selector, pc)) return 0;
  // Tested before enter(), so an unknown selector leaves COP0 as it was.
  if (selector > 2) return 1;
  Hle& hle = machine.parts->hle;
  psx::syscall_exception::enter(machine.cop0, pc);
  if (selector == 1) {
    // v0 reports whether interrupts were enabled before this call, so it has to be read before the
    // flag is cleared. irqEnabled and SR are changed together, as the poll looks at the former.
    machine.gpr[kV0] = hle.irqEnabled != 0 ? 1 : 0;
    hle.irqEnabled = 0;
    psx::syscall_exception::setReturnInterruptEnabled(machine.cop0, false);
  } else if (selector == 2) {
    hle.irqEnabled = 1;
    psx::syscall_exception::setReturnInterruptEnabled(machine.cop0, true);
    machine.gpr[kV0] = 0;
  } else {
    machine.gpr[kV0] = 0;
  }
  psx::syscall_exception::leave(machine.cop0);
  return 0;
}

}  // namespace psx::cpu
