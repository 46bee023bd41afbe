// The recompiler executor: machine set-up, the memory and COP2 callbacks, register transfer, and
// the slice loop that turns every way the recompiler can return into an ExecutionResult.
//
// Time: each slice asks the recompiler for twice its length in cycles (the recompiler counts two
// cycles per instruction) and charges the instructions it actually executed, one tick each. An
// I/O-register access first commits the instructions executed so far in the slice, so a device
// sees the exact guest time of the instruction that touches it; the slice end charges the rest.
#include "runtime/psx/machine/exec/executor.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "brisel/zeroed.h"
#include "recompiler/dynarec.h"
#include "recompiler/messages.h"
#include "recompiler/mips_fields.h"
#include "runtime/psx/machine/exec/function_reach.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/cpu/vertex_places.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/platform/watchdog.h"

namespace psx::cpu {

// The recompiler state and the bookkeeping around it, kept behind a pointer because the
// recompiler, the watchdog and the callbacks hold addresses inside this object, which must
// therefore not move. executeWithBoundary drives it slice by slice: registers are copied in,
// translated code runs and calls back into the functions below, then registers and statistics are
// copied out.
class DynarecExecutor::Impl {
 public:
  // The exchange between one executeWithBoundary call and its callbacks. It lives on that call's
  // stack and is reached through active. blockBoundary and fallbackAdmission write down why they
  // stopped the run, and the slice loop reads it once dynarec_execute has returned.
  struct BoundaryContext {
    std::optional<std::uint32_t> returnAddress;
    bool skipPendingOnce = false;
    std::uint8_t action = 0;  // 0 none, 1 return address reached, 2 host service, 3 pending work
    std::uint32_t targetPc = 0;
    FallbackPolicy policy;
    // Counted over the whole call, not per slice, because the context outlives the slices.
    std::uint64_t admittedFallbacks = 0;
    std::uint32_t refusedPc = 0;
    std::uint32_t refusedReason = 0;
  };

  static constexpr std::uint32_t kBiosBytes = 0x80000;
  static constexpr std::uint32_t kMaxLiveMachines = 8;

  Impl(Core& owner, FallbackPolicySource policy);
  ~Impl();

  bool ensureInitialized();
  void copyIn();
  void copyOut(std::uint32_t pc);
  void copyGteOut();
  std::uint64_t executedNow() const;
  void copyStats();
  void beforeAccess(std::uint32_t address);
  void afterAccess(std::uint32_t address) {
    if (!inIoWindow(address)) return;
    refreshInterest();
    refreshHook();
  }
  void refreshInterest();
  void refreshHook();
  void armReturnStack(BoundaryContext& context);
  void recordBudgetExit(std::uint32_t pc);
  ExecutionResult fault(std::uint32_t pc, std::uint64_t cycles, std::string text) {
    ++counters[kFaults];
    return {ExecutionExitReason::fault, pc, cycles, std::move(text)};
  }

  static const dynarec_region_ops kMemoryOps;
  // Serialises creating and destroying recompiler states across machines, together with the
  // watchdog registration that points into them.
  static std::mutex lifecycleMutex_;
  static std::atomic<std::uint32_t> liveMachines;

  Core& machine;
  dynarec_ops ops{};
  brisel::ZeroedTable<std::uint8_t> bios{kBiosBytes};
  std::array<dynarec_region, DYNAREC_MAP_ENTRIES> map{};
  dynarec_state* state = nullptr;
  // Set by followBoundary, and also handed to translated code by armReturnStack. The watchdog
  // keeps its address from ensureInitialized until the destructor withdraws it.
  volatile std::uint32_t lastBoundaryPc = 0;
  // Makes a failed initialization final: later calls report failure at once and do not try again.
  bool initializationTried = false;
  FallbackPolicySource policySource;
  // Null while no translated code runs; blockBoundary, noteJump and fallbackAdmission abort if
  // they find it so.
  BoundaryContext* active = nullptr;
  ExecutorCounters counters{};
  SegmentClockLedger segmentClock;
  StoreObserverReport observer;
  StoreObservationCallback observerCallback = nullptr;
  void* observerUser = nullptr;
  std::unique_ptr<FunctionReach> reach;
  // The last value given to the recompiler, so that refreshInterest calls it only on a change.
  // hookEverywhere plays the same part for refreshHook.
  bool shadowsInterested = false;
  // The catalog generation under which the current block links were made; a different one at the
  // start of a slice drops them all.
  std::uint64_t linkedGeneration = 0;
  bool hookEverywhere = false;
};

std::mutex DynarecExecutor::Impl::lifecycleMutex_;
std::atomic<std::uint32_t> DynarecExecutor::Impl::liveMachines{0};

namespace {

using Impl = DynarecExecutor::Impl;
const brisel::Channel kExecutorChannel{"executor"};
const brisel::Channel kBlockStatsChannel{"blockstats"};
const brisel::Channel kDynarecChannel{"dynarec"};
const brisel::Channel kBreakChannel{"break"};

Impl& implOf(dynarec_state* state) { return *static_cast<Impl*>(dynarec_get_context(state)); }

[[noreturn]] void callbackOutsideRun() {
  brisel::error(kExecutorChannel.name(), "Dynarec callback reached outside dynarec_execute");
  std::abort();
}

// The store callbacks share one order. beforeAccess first brings device time up to this
// instruction, then the machine performs the store, and afterAccess looks again at shadow interest
// and pending work, since touching an I/O register can change them in the middle of a slice.
void storeByte(dynarec_state* state, std::uint32_t, void*, std::uint32_t address, std::uint8_t value) {
  Impl& impl = implOf(state);
  impl.beforeAccess(address);
  impl.machine.mem_w8(address, value, ExecutableWriteSource::cpu);
  impl.afterAccess(address);
}

void storeHalf(dynarec_state* state, std::uint32_t, void*, std::uint32_t address, std::uint16_t value) {
  Impl& impl = implOf(state);
  impl.beforeAccess(address);
  impl.machine.mem_w16(address, value, ExecutableWriteSource::cpu);
  impl.afterAccess(address);
}

void storeWord(dynarec_state* state, std::uint32_t word, void*, std::uint32_t address, std::uint32_t value) {
  Impl& impl = implOf(state);
  impl.beforeAccess(address);
  Core& machine = impl.machine;
  machine.mem_w32(address, value, ExecutableWriteSource::cpu);
  // Place tracking follows the store itself and is done for whole words only; the byte and
  // halfword callbacks have no such step.
  if (machine.vertexPlaces.tracking) {
    storedPlace(machine.vertexPlaces, machine.gte, machine.writerLatch.current(), word, address, value);
  }
  impl.afterAccess(address);
}

// Shared body of the three load callbacks. The reader is passed in so that the access runs between
// beforeAccess and afterAccess, and the tracked place is recorded with the value that was really
// read. Byte and halfword reads arrive here already widened to 32 bits.
template <typename Read>
std::uint32_t load(dynarec_state* state, std::uint32_t word, std::uint32_t address, Read read) {
  Impl& impl = implOf(state);
  impl.beforeAccess(address);
  Core& machine = impl.machine;
  const std::uint32_t value = read(machine);
  if (machine.vertexPlaces.tracking) {
    loadedPlace(machine.vertexPlaces, machine.writerLatch.current(), word, address, value);
  }
  impl.afterAccess(address);
  return value;
}

std::uint32_t loadByte(dynarec_state* state, std::uint32_t word, void*, std::uint32_t address) {
  return load(state, word, address, [address](Core& m) -> std::uint32_t { return m.mem_r8(address); });
}

std::uint32_t loadHalf(dynarec_state* state, std::uint32_t word, void*, std::uint32_t address) {
  return load(state, word, address, [address](Core& m) -> std::uint32_t { return m.mem_r16(address); });
}

std::uint32_t loadWord(dynarec_state* state, std::uint32_t word, void*, std::uint32_t address) {
  return load(state, word, address, [address](Core& m) { return m.mem_r32(address); });
}

void cop2Transfer(dynarec_state* state, std::uint32_t word, std::uint32_t value) {
  Core& machine = implOf(state).machine;
  transferredPlace(machine.vertexPlaces, machine.gte, machine.writerLatch.current(), word, value);
}

// Runs a GTE command on the machine's own GTE. The recompiler's register copy is the current one
// during a slice, so it is copied out first; afterwards both register banks are copied back, or
// translated code would go on with the operands and miss the results.
void cop2Operation(dynarec_state* state, std::uint32_t word) {
  Impl& impl = implOf(state);
  dynarec_registers* regs = dynarec_get_registers(state);
  impl.copyGteOut();
  Gte& gte = impl.machine.gte;
  gte.execute(word);
  std::copy(std::begin(gte.block.DR), std::end(gte.block.DR), regs->cp2d);
  std::copy(std::begin(gte.block.CR), std::end(gte.block.CR), regs->cp2c);
}

void enableRam(dynarec_state*, bool) {}

// What every boundary the run goes on at keeps: the watchdog's pc, the writer latch, function reach.
void followBoundary(Impl& impl, dynarec_state* state, std::uint32_t pc) {
  Core& machine = impl.machine;
  impl.lastBoundaryPc = pc;
  const dynarec_registers* regs = dynarec_get_registers(state);
  const std::uint32_t ra = regs->gpr[31];
  GuestWriterLatch& latch = machine.writerLatch;
  std::uint32_t callWord = 0;
  // A MIPS call leaves the address after its delay slot in ra, so the call instruction sits 8
  // bytes before: a call at 0x80010000 sets ra to 0x80010008. The word is read only when ra has
  // changed, and only from main RAM, so a stray ra cannot cause a read elsewhere.
  if (ra != latch.lastRa && inMainRam(ra - 8)) callWord = machine.mem_r32(ra - 8);
  latch.enterBlock(pc, ra, regs->gpr, callWord);
  if (impl.reach) impl.reach->observe(pc);
}

// Decides at a block entry whether the run goes on. Returning 1 ends dynarec_execute, with action
// and targetPc telling the slice loop why; returning 0 lets the block run. The bookkeeping comes
// first so that it also covers the entries at which the run stops.
int blockBoundary(dynarec_state* state, std::uint32_t pc, std::uint32_t*, void* user) {
  Impl& impl = *static_cast<Impl*>(user);
  Core& machine = impl.machine;
  followBoundary(impl, state, pc);

  Impl::BoundaryContext* context = impl.active;
  if (context == nullptr) callbackOutsideRun();
  // The return address is tested ahead of pending work, so a finished call returns to its caller
  // and leaves that work pending.
  if (context->returnAddress && *context->returnAddress == pc) {
    context->action = 1;
  } else if (context->skipPendingOnce) {
    // The loop has just serviced the pending work and some is left. Stopping again on the same pc
    // would go round without executing an instruction, so this one boundary is let through.
    context->skipPendingOnce = false;
  } else if (machine.parts != nullptr && machine.hostLeafPc == 0 && machine.pendingWork != 0) {
    context->action = 3;
  }
  if (context->action != 0) {
    context->targetPc = pc;
    return 1;
  }
  // Still reached after a skipped pending check, so an override or host service at this pc is
  // dispatched and not run as plain guest code.
  if (machine.nativeDispatcher->classify(pc) != DispatchClass::guest_code) {
    context->action = 2;
    context->targetPc = pc;
    return 1;
  }
  return 0;
}

// A call or an exit through a register entering linked code without the hook: the hook would have
// let the run go on there (no return address, no pending work, plain guest code), so only its
// bookkeeping is left to do.
void noteJump(dynarec_state* state, std::uint32_t pc, void* user) {
  Impl& impl = *static_cast<Impl*>(user);
  followBoundary(impl, state, pc);
  if (impl.active == nullptr) callbackOutsideRun();
  // This entry counts as the one boundary that was to be let through, just as in blockBoundary.
  impl.active->skipPendingOnce = false;
}

// A known exit target may skip the hook when the hook would let the run go on there anyway: plain
// guest code (no override, host service or foreign image) while no override is suppressed.
bool linkTarget(dynarec_state*, std::uint32_t pc, void* user) {
  Core& machine = static_cast<Impl*>(user)->machine;
  return !machine.nativeDispatcher->suppressing() && machine.nativeDispatcher->classify(pc) == DispatchClass::guest_code;
}

// Returns 0 to let the interpreter take a block the recompiler would not run, 1 to refuse.
// Load-delay hazards are admitted without being counted. With a limit of 2, two other blocks pass
// and the third stores its pc and reason for the fault text that the slice loop builds.
int fallbackAdmission(dynarec_state*, const dynarec_fallback_event* event, void* user) {
  Impl& impl = *static_cast<Impl*>(user);
  Impl::BoundaryContext* context = impl.active;
  if (context == nullptr) callbackOutsideRun();
  if (event->reason == DYNAREC_FALLBACK_LOAD_DELAY_HAZARD) return 0;
  if (context->admittedFallbacks < context->policy.limit) {
    ++context->admittedFallbacks;
    return 0;
  }
  context->refusedPc = event->pc;
  context->refusedReason = event->reason;
  return 1;
}

// Called for a selected store, before and after it executes. The instruction is read back from
// guest memory and decoded, so address and value come from the registers as they stand in that
// phase. The report is updated first, then the optional callback gets the full register view.
void observeStore(const dynarec_registers* registers, std::uint32_t pc, dynarec_store_observer_phase phase,
                  std::uint32_t cycle, void* user) {
  Impl& impl = *static_cast<Impl*>(user);
  StoreObserverReport& report = impl.observer;
  StoreObserverReport::Target* target = nullptr;
  for (std::size_t i = 0; i < report.storePcs && i < report.targets.size(); ++i) {
    if (report.targets[i].pc == pc) target = &report.targets[i];
  }
  if (target == nullptr) return;
  const std::uint32_t instruction = impl.machine.mem_r32(pc);
  const std::uint32_t base = op_rs(instruction);
  const std::uint32_t source = op_rt(instruction);
  const auto displacement = static_cast<std::int32_t>(op_simm(instruction));
  // The displacement is signed and the addition wraps at 32 bits: a base of 0x80010000 with
  // displacement -4 gives 0x8000FFFC.
  const std::uint32_t address = registers->gpr[base] + static_cast<std::uint32_t>(displacement);
  const std::uint32_t value = registers->gpr[source];
  const bool after = phase == DYNAREC_STORE_OBSERVER_AFTER;
  if (after) {
    ++target->after;
  } else {
    ++target->before;
    const StoreObserverReport::Write write{address, value, base, source, displacement, true};
    // The write history is kept in the before phase alone, so one store is not counted twice.
    // Addresses A, A, B, A give two changes; first keeps the earliest write and last the newest.
    if (target->last.present && target->last.address != address) ++target->addressChanges;
    if (!target->last.present) target->first = write;
    target->last = write;
  }
  const StoreObservation observation{pc,
                                     after,
                                     cycle,
                                     instruction,
                                     address,
                                     value,
                                     base,
                                     source,
                                     displacement,
                                     {registers->gpr, 32},
                                     {registers->cp0, 32},
                                     {registers->cp2d, 32},
                                     {registers->cp2c, 32}};
  ++report.observations;
  if (impl.observerCallback != nullptr) impl.observerCallback(observation, impl.observerUser);
}

}  // namespace

const dynarec_region_ops Impl::kMemoryOps = {storeByte, storeHalf, storeWord, loadByte,
                                             loadHalf,  loadWord,  loadWord,  storeWord};

Impl::Impl(Core& owner, FallbackPolicySource policy) : machine(owner), policySource(policy) {
  // RAM and scratchpad are backed by the machine's own arrays, so translated code and native code
  // see the same bytes and nothing is copied between slices.
  map[DYNAREC_MAP_RAM] = {0x00000000, Core::kRamSize, machine.ram.data(), &kMemoryOps, nullptr};
  map[DYNAREC_MAP_BIOS] = {0x1FC00000, kBiosBytes, bios.data(), nullptr, nullptr};
  map[DYNAREC_MAP_SCRATCH] = {Core::kScratchpadBase, Core::kScratchpadSize, machine.scratchpad.data(), &kMemoryOps,
                              nullptr};
  // Every access to the I/O window goes through the callbacks; the backing is a placeholder.
  map[DYNAREC_MAP_HW] = {kIoPhysical, kIoBytes, machine.ram.data(), &kMemoryOps, nullptr};
  // The mirrors have no backing of their own and point at the RAM entry, so 0x00200010 reaches the
  // same byte as 0x00000010.
  map[DYNAREC_MAP_MIRROR1] = {0x00200000, Core::kRamSize, nullptr, nullptr, &map[DYNAREC_MAP_RAM]};
  map[DYNAREC_MAP_MIRROR2] = {0x00400000, Core::kRamSize, nullptr, nullptr, &map[DYNAREC_MAP_RAM]};
  map[DYNAREC_MAP_MIRROR3] = {0x00600000, Core::kRamSize, nullptr, nullptr, &map[DYNAREC_MAP_RAM]};
  ops.cop2_notify = cop2Transfer;
  ops.cop2_op = cop2Operation;
  ops.enable_ram = enableRam;
  ops.block_boundary = blockBoundary;
  ops.block_boundary_user = this;
  ops.fallback_admission = fallbackAdmission;
  ops.fallback_admission_user = this;
  // implOf gets this pointer back from the state; the boundary and fallback callbacks receive it
  // as their user argument.
  ops.context = this;
}

Impl::~Impl() {
  {
    const std::lock_guard lock(lifecycleMutex_);
    // The watchdog holds pointers to lastBoundaryPc and to registers inside the recompiler state,
    // so it must let go before the state is destroyed.
    psx::platform::Watchdog::forgetGuest(&lastBoundaryPc);
    if (state != nullptr) {
      dynarec_destroy(state);
      state = nullptr;
      liveMachines.fetch_sub(1);
    }
  }
  reach.reset();  // writes its final report
}

bool Impl::ensureInitialized() {
  const std::lock_guard lock(lifecycleMutex_);
  if (state != nullptr || initializationTried) return state != nullptr;
  initializationTried = true;
  // The place is taken before it is checked, and every failure path below gives it back. With
  // eight machines live, previous is 8, so the ninth is refused and the count returns to 8.
  const std::uint32_t previous = liveMachines.fetch_add(1);
  if (previous >= kMaxLiveMachines) {
    liveMachines.fetch_sub(1);
    brisel::error(kExecutorChannel.name(), "refusing to initialize a {}. Dynarec machine in one process ({} already live)",
                  previous + 1, previous);
    return false;
  }
  dynarec_set_info_sink([](const char* line) { brisel::debug(kDynarecChannel, "{}", line); });
  state = dynarec_init("kestrun", map.data(), map.size(), &ops);
  if (state == nullptr) {
    liveMachines.fetch_sub(1);
    brisel::error(kExecutorChannel.name(), "Dynarec initialization failed");
    return false;
  }
  // Block entries and dispatcher hits are counted only when the block-statistics channel asks.
  if (dynarec_set_entry_statistics(state, kBlockStatsChannel.enabled()) != 0) {
    dynarec_destroy(state);
    state = nullptr;
    liveMachines.fetch_sub(1);
    brisel::error(kExecutorChannel.name(), "Dynarec initialization failed");
    return false;
  }
  psx::platform::Watchdog::watchGuest(&lastBoundaryPc, dynarec_get_registers(state)->gpr);
  // RAM and scratchpad are reached inline unless a shadow watches them (refreshInterest) or the
  // store lands on translated code (the recompiler calls back for those words, so the write is
  // notified).
  dynarec_enable_direct_access(state);
  // Start from no interest, so that refreshInterest tells the new state at once if shadows are
  // already watching.
  shadowsInterested = false;
  refreshInterest();
  // From here on exits may enter linked blocks without blockBoundary. linkTarget decides which
  // exits qualify, and noteJump keeps the latch and the watchdog's pc up to date for register
  // jumps that take this way.
  dynarec_link_past_hook(state, linkTarget, this);
  dynarec_set_jump_note(state, noteJump, this);
  linkedGeneration = machine.catalogGeneration;
  return true;
}

// Whether the hook must run at every block boundary: pending work waits for the next boundary,
// function reach observes every block, the writer latch must follow every block for the shadows,
// and a suppressed override must not be linked past.
void Impl::refreshHook() {
  const bool everywhere = (machine.parts != nullptr && machine.hostLeafPc == 0 && machine.pendingWork != 0) ||
                          reach != nullptr || shadowsInterested || machine.nativeDispatcher->suppressing();
  if (everywhere == hookEverywhere) return;
  hookEverywhere = everywhere;
  dynarec_set_hook_everywhere(state, everywhere);
}

// Where the jump note would only change the writer latch's frames and pcs, translated code does
// it itself: a return to the top frame pops it, and an exit whose ra the latch has seen already
// (so no guest word is read) pushes a call or changes nothing, as enterBlock decides there.
// Function reach observes every boundary, so it keeps every exit going through the note.
void Impl::armReturnStack(BoundaryContext& context) {
  GuestWriterLatch& latch = machine.writerLatch;
  // Translated code reaches the latch frames through raw pointers, not through the type, so a
  // change to the layout of Frame must stop the build here.
  static_assert(sizeof(GuestWriterLatch::Frame) == 8 && offsetof(GuestWriterLatch::Frame, entry) == 0 &&
                offsetof(GuestWriterLatch::Frame, ra) == 4);
  // The index mask passed below is the frame count minus one, which wraps correctly only for a
  // power of two: 64 frames would give mask 63.
  static_assert((std::tuple_size_v<decltype(latch.frames)> & (std::tuple_size_v<decltype(latch.frames)> - 1)) == 0);
  if (reach != nullptr) {
    dynarec_set_return_stack(state, nullptr);
    return;
  }
  // These pointers lead into the writer latch and into context, which sits on the caller's stack.
  // The slice loop therefore arms the stack just before dynarec_execute and removes it right
  // after.
  const dynarec_return_stack stack{&latch.frames[0].ra,
                                   2,
                                   static_cast<std::uint32_t>(latch.frames.size() - 1),
                                   &latch.depth,
                                   {const_cast<std::uint32_t*>(&lastBoundaryPc), &latch.blockPc},
                                   reinterpret_cast<std::uint8_t*>(&context.skipPendingOnce),
                                   &latch.frames[0].entry,
                                   &latch.lastRa,
                                   &latch.lastCallWord};
  dynarec_set_return_stack(state, &stack);
}

// Turns memory callbacks for RAM and scratchpad on while shadows watch accesses and off again when
// they stop, since direct accesses would pass the shadows by.
void Impl::refreshInterest() {
  const bool interested = machine.shadowsWatchAccesses();
  if (interested == shadowsInterested) return;
  shadowsInterested = interested;
  dynarec_set_interest(state, 0, Core::kRamSize, interested);
  dynarec_set_interest(state, Core::kScratchpadBase, Core::kScratchpadSize, interested);
}

void Impl::copyIn() {
  dynarec_registers* regs = dynarec_get_registers(state);
  std::copy(machine.gpr.begin(), machine.gpr.end(), regs->gpr);
  // lo and hi have slots of their own in the recompiler's gpr array, beyond the 32 general
  // registers, so the copy above does not cover them.
  regs->gpr[REG_LO] = machine.lo;
  regs->gpr[REG_HI] = machine.hi;
  std::copy(machine.cop0.begin(), machine.cop0.end(), regs->cp0);
  Gte& gte = machine.gte;
  gte.bind();
  std::copy(std::begin(gte.block.DR), std::end(gte.block.DR), regs->cp2d);
  std::copy(std::begin(gte.block.CR), std::end(gte.block.CR), regs->cp2c);
}

void Impl::copyGteOut() {
  const dynarec_registers* regs = dynarec_get_registers(state);
  machine.gte.bind();
  machine.gte.adoptRegisters(regs->cp2d, regs->cp2c);
}

// Makes the machine current again after a slice. Syscalls, host dispatches and pending work
// operate on the machine's registers and pc, not on the recompiler's, so this has to come before
// any of them.
void Impl::copyOut(std::uint32_t pc) {
  const dynarec_registers* regs = dynarec_get_registers(state);
  std::copy(regs->gpr, regs->gpr + 32, machine.gpr.begin());
  // Register zero reads as 0 on MIPS whatever was written to it.
  machine.gpr[0] = 0;
  machine.lo = regs->gpr[REG_LO];
  machine.hi = regs->gpr[REG_HI];
  machine.pc = pc;
  std::copy(regs->cp0, regs->cp0 + machine.cop0.size(), machine.cop0.begin());
  copyGteOut();
}

// A running total over translated, fallback and interpreted instructions; callers use differences
// of it. Progress inside the current block is not included, which is why beforeAccess adds
// dynarec_block_progress.
std::uint64_t Impl::executedNow() const {
  const dynarec_execution_stats* stats = dynarec_get_execution_stats(state);
  return stats->recompiled_instructions + stats->fallback_instructions + stats->interpreted_instructions;
}

// Overwrites these counters with the recompiler's totals and does not add to them, so it can run
// after each slice without counting twice. The counters the executor raises itself, such as calls
// and budget exits, are left alone.
void Impl::copyStats() {
  const dynarec_execution_stats& stats = *dynarec_get_execution_stats(state);
  counters[kTranslatedBlocks] = stats.compiled_blocks;
  counters[kExecutedBlocks] = stats.block_entries;
  counters[kExecutedInstructions] =
      stats.recompiled_instructions + stats.fallback_instructions + stats.interpreted_instructions;
  counters[kCacheHits] = stats.dispatcher_hits;
  counters[kCacheMisses] = stats.next_block_lookups;
  counters[kDynarecInvalidateCalls] = stats.invalidate_calls;
  counters[kWordsExamined] = stats.invalidate_words;
  counters[kGuardedCalls] = stats.invalidate_guarded;
  counters[kBlockScans] = stats.invalidate_block_scans;
  counters[kRevokedBlocks] = stats.invalidate_revoked;
  counters[kFallbackCalls] = stats.fallback_blocks;
  counters[kFallbackInstructions] = stats.fallback_instructions;
  counters[kRefusedFallbackCalls] = stats.refusals;
  // Ledger order: compilation, self-modifying code, unsupported flow, load delay, unsafe fetch.
  static constexpr std::array<std::size_t, 5> kReasonOrder = {3, 1, 2, 4, 5};
  for (std::size_t i = 0; i < kReasonOrder.size(); ++i) {
    // Recompiler reason 3 lands in slot 0 and reason 1 in slot 1; the refusals use the same order,
    // so the two groups can be compared slot by slot.
    counters[kFallbackBlocksByReason + i] = stats.fallback_blocks_by_reason[kReasonOrder[i]];
    counters[kRefusedFallbacksByReason + i] = stats.refusals_by_reason[kReasonOrder[i]];
  }
}

// Brings the device clocks up to the instruction making this access. Addresses outside the I/O
// window cost only the counter, and nothing is committed while the active journal withholds guest
// time.
void Impl::beforeAccess(std::uint32_t address) {
  ++counters[kMemoryCallbacks];
  if (!inIoWindow(address) || machine.parts == nullptr) return;
  if (machine.activeJournal != nullptr && machine.activeJournal->withholdsGuestTime()) return;
  // A slice that began at 1000 executed instructions and has reached 1045 has 45 ticks to account
  // for, less what an earlier access in the slice committed. A second access at the same count
  // leaves nothing to advance.
  const std::uint32_t ticks = segmentClock.commitThrough(executedNow() + dynarec_block_progress(state));
  if (ticks == 0) return;
  ++counters[kDeviceClockCommits];
  counters[kDeviceClockCommitInstructions] += ticks;
  machine.parts->timing.advanceGuestInstructionTicks(ticks);
}

// Sorts budget exits by whether the resume pc lies in a known code image. A pc outside every image
// is logged with the running totals but does not fail the run; the caller still gets an ordinary
// budget exit.
void Impl::recordBudgetExit(std::uint32_t pc) {
  ++counters[kBudgetExits];
  if (machine.imageCatalog().resolve(pc)) {
    ++counters[kBudgetExitsInImage];
    return;
  }
  ++counters[kBudgetExitsOutsideImages];
  brisel::error(kDynarecChannel.name(),
                "budget exit reported resume pc 0x{:08X}, which is NOT in any loaded code image; guest execution will "
                "resume there. {} of {} budget exit(s) so far reported a pc outside every code image",
                pc, counters[kBudgetExitsOutsideImages], counters[kBudgetExits]);
}

DynarecExecutor::DynarecExecutor(Core& machine, FallbackPolicySource policy)
    : impl(std::make_unique<Impl>(machine, policy)) {}

DynarecExecutor::~DynarecExecutor() {
  // Any use of the interpreter, admitted or refused, raises the closing ledger from info to a
  // warning.
  const bool fellBack = impl->counters[kFallbackCalls] != 0 || impl->counters[kRefusedFallbackCalls] != 0;
  logLedger(impl->counters, "shutdown", fellBack ? brisel::Level::Warn : brisel::Level::Info);
  reportStoreObserver(impl->observer);
  impl.reset();
}

void DynarecExecutor::requestStop() {
  // Before the first run there is no state and so nothing to stop. Otherwise the flag ends the
  // current dynarec_execute, and the slice loop finds any filed request when it looks at
  // pending().
  if (impl->state != nullptr) dynarec_set_exit_flags(impl->state, DYNAREC_EXIT_CHECK_INTERRUPT);
}

void DynarecExecutor::invalidate(GuestAddressRange range, ExecutableWriteSource source) {
  ++impl->counters[kInvalidations];
  ++impl->counters[kInvalidationsBySource + static_cast<std::size_t>(source)];
  // The counters above rise even without a state, but then no block has been translated that could
  // be stale. The end is exclusive, so the difference is the byte length.
  if (impl->state != nullptr && range.begin < range.end) {
    dynarec_invalidate(impl->state, range.begin, range.end - range.begin);
  }
}

void DynarecExecutor::invalidateAll(ExecutableWriteSource source) {
  ++impl->counters[kInvalidations];
  ++impl->counters[kInvalidationsBySource + static_cast<std::size_t>(source)];
  if (impl->state != nullptr) dynarec_invalidate_all(impl->state);
}

const ExecutorCounters& DynarecExecutor::counters() const { return impl->counters; }

void DynarecExecutor::attachFunctionReach(std::unique_ptr<FunctionReach> reach) { impl->reach = std::move(reach); }

const FunctionReach* DynarecExecutor::functionReach() const { return impl->reach.get(); }

const StoreObserverReport& DynarecExecutor::storeObserverReport() const { return impl->observer; }

std::uint32_t DynarecExecutor::lastBoundaryPc() const { return impl->lastBoundaryPc; }

// Runs guest code from pc until it reaches returnAddress, spends its budget, is asked to exit or
// faults. Each turn of the loop executes one slice, charges its time to the devices, then works
// out from the exit flags and context.action why it stopped. Services and pending work are handled
// between slices, on the machine's own registers, and the next slice starts at the pc they leave.
ExecutionResult DynarecExecutor::executeWithBoundary(std::uint32_t pc, std::optional<std::uint32_t> returnAddress,
                                                     ExecutionBudget budget) {
  Impl& run = *impl;
  Core& machine = run.machine;
  ++run.counters[kCalls];
  if (!run.ensureInitialized()) return run.fault(pc, 0, "Dynarec initialization failed");
  const FallbackPolicy policy = run.policySource();
  run.counters[kMaxBlocksPerExecution] = static_cast<std::uint64_t>(policy.configured);
  if (!policy.enabled) {
    // Counted before the ledger is written, so that the ledger includes this fault.
    ++run.counters[kFaults];
    logLedger(run.counters, "invalid-policy", brisel::Level::Error);
    return {ExecutionExitReason::fault, pc, 0,
            fmt::format("KESTRUN_DYNAREC_FALLBACK_BLOCK_LIMIT={} is invalid; expected a non-negative integer",
                        policy.configured)};
  }
  Impl::BoundaryContext context{returnAddress, false, 0, 0, policy, 0, 0, 0};
  // With no cycles to spend, the call returns before any guest instruction runs.
  if (budget.cycles == 0) return {ExecutionExitReason::budget_exhausted, pc, 0, "cycle budget exhausted"};

  std::uint64_t consumed = 0;
  std::uint64_t dispatched = 0;
  const auto exhausted = [&](std::uint32_t at) {
    return ExecutionResult{ExecutionExitReason::budget_exhausted, at, consumed, "cycle budget exhausted"};
  };
  ExecutionControl& control = machine.executionControl();
  for (;;) {
    // One slice: one dynarec_execute.
    context.action = 0;
    context.targetPc = 0;
    run.copyIn();
    // The cycle count starts at 0 in each slice because the target passed to dynarec_execute is
    // the length of this slice alone.
    dynarec_reset_cycle_count(run.state, 0);
    const std::uint64_t before = run.executedNow();
    const std::uint64_t recompiledBefore = dynarec_get_execution_stats(run.state)->recompiled_instructions;
    const std::uint64_t fallbackBefore = dynarec_get_execution_stats(run.state)->fallback_instructions;
    run.segmentClock.beginSegment(before);
    // Cannot wrap: the loop returns as soon as consumed reaches the budget, even when a slice
    // overshoots it.
    std::uint64_t length = budget.cycles - consumed;
    if (machine.parts != nullptr) {
      const std::optional<std::uint64_t> event = machine.parts->timing.ticksUntilDeviceEvent();
      // End the slice at the next device event, so the device is not served late. With a budget of
      // 1000, 400 consumed and an event in 250 ticks, the slice is 250 ticks and asks for 500
      // cycles. An event at 0 is ignored, as it would give an empty slice.
      if (event && *event != 0 && *event < length) length = *event;
    }
    const std::uint32_t sliceStart = pc;
    run.refreshInterest();
    if (machine.catalogGeneration != run.linkedGeneration) {
      // Images or overrides changed: linked exits were decided on the old classification.
      run.linkedGeneration = machine.catalogGeneration;
      dynarec_unlink_all(run.state);
    }
    // Without a return address the hook pc is 1, which matches no block because MIPS instructions
    // are aligned to four bytes.
    dynarec_set_hook_pc(run.state, returnAddress.value_or(1));
    run.refreshHook();
    {
      // A callback inside dynarec_execute may start another run on this executor. Saving and
      // restoring active gives the outer run its own context back.
      Impl::BoundaryContext* outer = run.active;
      run.active = &context;
      run.armReturnStack(context);
      SideEffectJournal::TranslatedExecutionScope translated(machine);
      // The clamp keeps the doubled length within 32 bits: 2 * 0x7FFFFFFF is 0xFFFFFFFE. Whatever
      // the clamp cuts off is left to later slices.
      pc = dynarec_execute(run.state, pc, static_cast<std::uint32_t>(2 * std::min<std::uint64_t>(length, 0x7FFFFFFF)));
      dynarec_set_return_stack(run.state, nullptr);
      run.active = outer;
    }
    run.copyOut(pc);
    if (machine.activeJournal != nullptr) machine.activeJournal->stopDeferredDiscardedRun();
    run.copyStats();
    const std::uint64_t executed = run.executedNow() - before;
    if (run.observer.armed) {
      const dynarec_execution_stats& stats = *dynarec_get_execution_stats(run.state);
      run.observer.jitInstructions += stats.recompiled_instructions - recompiledBefore;
      run.observer.fallbackInstructions += stats.fallback_instructions - fallbackBefore;
    }
    if (machine.parts != nullptr) {
      // Charges what the I/O accesses in the slice have not committed yet: of 200 executed
      // instructions with 45 committed, 155 remain. The loop splits the amount because
      // accountGuestInstructions is given 32 bits at a time.
      for (std::uint64_t left = run.segmentClock.uncommitted(executed); left > 0;) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 0xFFFFFFFF));
        accountGuestInstructions(machine, piece);
        left -= piece;
      }
      // Comes after the charge, so the display is judged against the guest time at the end of the
      // slice.
      machine.parts->host.showDisplayIfDue();
    }
    consumed += executed;

    const std::uint32_t flags = dynarec_exit_flags(run.state);
    if ((flags & DYNAREC_EXIT_FALLBACK_REFUSED) != 0) {
      ++run.counters[kFaults];
      logLedger(run.counters, "threshold-exceeded", brisel::Level::Error);
      return {ExecutionExitReason::fault, context.refusedPc, consumed,
              fmt::format("Dynarec fallback refused before interpreter execution: reason={}, admitted_blocks={}, limit={}",
                          dynarec_fallback_reason_name(context.refusedReason), context.admittedFallbacks,
                          context.policy.limit)};
    }
    if ((flags & DYNAREC_EXIT_OBSERVER_UNSUPPORTED) != 0) {
      return run.fault(pc, consumed, "Dynarec selected-store observer rejected unsupported translated PC");
    }
    // A filed exit goes ahead of the flags below, because asking for it raised the interrupt flag
    // as well. consume adds the cycles of this run to those already in the request.
    if (control.pending()) return *control.consume(machine.pc, consumed);
    if ((flags & (DYNAREC_EXIT_SEGFAULT | DYNAREC_EXIT_NOMEM | DYNAREC_EXIT_UNKNOWN_OP)) != 0) {
      return run.fault(pc, consumed, "Dynarec execution fault");
    }
    if ((flags & DYNAREC_EXIT_IN_DELAY_SLOT) != 0) {
      return run.fault(pc, consumed, "delay-slot exception continuation is unsupported");
    }
    if ((flags & DYNAREC_EXIT_SYSCALL) != 0) {
      const std::uint8_t outcome = handleSyscall(machine, pc);
      if (outcome == 1) return run.fault(pc, consumed, "unsupported syscall selector");
      if (outcome == 2) return run.fault(pc, consumed, "syscall without game context");
      // Step over the four-byte syscall; resuming on it would raise the same syscall again.
      pc += 4;
      machine.pc = pc;
    } else if ((flags & DYNAREC_EXIT_BREAK) != 0) {
      // The break code is the 20-bit field above the low six bits of the instruction: 0x0000040D
      // carries code 0x10. Unlike a syscall, a break ends the run, with pc already past the
      // instruction.
      handleBreak(machine, (machine.mem_r32(pc) >> 6) & 0xFFFFF);
      pc += 4;
      machine.pc = pc;
      return {ExecutionExitReason::host_service, pc, consumed, "break"};
    } else if ((flags & DYNAREC_EXIT_BOUNDARY_STOP) != 0) {
      switch (context.action) {
        case 1: return {ExecutionExitReason::guest_return, context.targetPc, consumed, {}};
        case 2: {
          // Checked before dispatching: with a limit of 3, the fourth target is left undone and
          // returned as the resume pc, so a later run can take it up there.
          if (dispatched >= budget.hostDispatches) {
            run.recordBudgetExit(context.targetPc);
            return {ExecutionExitReason::budget_exhausted, context.targetPc, consumed, "host dispatch budget exhausted"};
          }
          ++run.counters[kHostDispatches];
          ExecutionResult result = dispatchGuestHostService(machine, context.targetPc);
          result.cycles += consumed;
          if (!result.returned()) {
            if (result.reason == ExecutionExitReason::fault) {
              brisel::error(kExecutorChannel.name(),
                            "host dispatch to 0x{:08X} FAILED ({}); the block that produced this target began at 0x{:08X}",
                            context.targetPc, result.text, sliceStart);
            }
            return result;
          }
          ++dispatched;
          pc = result.pc;
          break;
        }
        case 3:
          servicePendingWork(machine);
          if (control.pending()) return *control.consume(machine.pc, consumed);
          // Work that is still pending would stop the next slice at its first boundary before an
          // instruction has run, so that boundary is told to let it through.
          if (machine.pendingWork != 0) context.skipPendingOnce = true;
          // Servicing may send the guest elsewhere, so the run resumes from the machine's pc and
          // not from targetPc.
          pc = machine.pc;
          break;
        default: return run.fault(pc, consumed, "unclassified Dynarec boundary stop");
      }
    } else if ((flags & DYNAREC_EXIT_CHECK_INTERRUPT) != 0) {
      if (machine.parts != nullptr) servicePendingWork(machine);
      if (control.pending()) return *control.consume(machine.pc, consumed);
      pc = machine.pc;
    } else if (consumed >= budget.cycles) {
      // The slice ended without an exit flag of its own and the budget is spent: an ordinary
      // budget exit, and the one whose resume pc is checked against the code images.
      run.recordBudgetExit(pc);
      return exhausted(pc);
    } else if (executed == 0) {
      // Nothing was counted and nothing stopped the slice: going round again would never end.
      return run.fault(pc, consumed, "Dynarec made no progress");
    } else if (machine.parts != nullptr && machine.hostLeafPc == 0 && machine.pendingWork != 0) {
      // The slice ran out without a boundary stop, and charging its time may have made work
      // pending. It is serviced now, under the same conditions blockBoundary uses.
      servicePendingWork(machine);
      if (control.pending()) return *control.consume(machine.pc, consumed);
      if (machine.pendingWork != 0) context.skipPendingOnce = true;
      pc = machine.pc;
    }
    // A slice that stopped for a service or for pending work can have used up the budget as well;
    // this ends the run before another slice is set up.
    if (consumed >= budget.cycles) return exhausted(pc);
  }
}

// Selects the store instructions to observe, or turns observation off when the list is empty. The
// recompiler is asked first and the report is replaced only after it agrees, so a refused request
// leaves the previous observation and its counts untouched.
StoreObserverStatus DynarecExecutor::configureStoreObserver(std::span<const std::uint32_t> pcs,
                                                            StoreObservationCallback callback, void* user) {
  Impl& run = *impl;
  if (pcs.empty()) {
    if (callback != nullptr || user != nullptr) return StoreObserverStatus::BadArguments;
    if (run.state != nullptr) {
      const int status = dynarec_set_store_observer(run.state, nullptr, 0, nullptr, nullptr);
      if (status == -16) return StoreObserverStatus::Executing;
      if (status != 0) return StoreObserverStatus::RecompilerError;
    }
    // Only the arming ends here; the collected counts stay readable and are still reported by the
    // destructor.
    run.observer.armed = false;
    run.observerCallback = nullptr;
    run.observerUser = nullptr;
    return StoreObserverStatus::Done;
  }
  // The report has a fixed number of targets, and the loop below fills one for each pc.
  if (pcs.size() > kMaxObservedStoreTargets) return StoreObserverStatus::BadArguments;
  if (!run.ensureInitialized()) return StoreObserverStatus::NoMachine;
  const int status = dynarec_set_store_observer(run.state, pcs.data(), pcs.size(), observeStore, impl.get());
  if (status == -22) return StoreObserverStatus::BadArguments;
  if (status == -16) return StoreObserverStatus::Executing;
  if (status != 0) return StoreObserverStatus::RecompilerError;
  run.observer = StoreObserverReport{};
  for (std::size_t i = 0; i < pcs.size(); ++i) run.observer.targets[i].pc = pcs[i];
  run.observer.storePcs = pcs.size();
  run.observer.armed = true;
  run.observerCallback = callback;
  run.observerUser = user;
  return StoreObserverStatus::Done;
}

// Translates a guest write into invalidations of physical words. The range is widened to whole
// words because an instruction changes even if one of its bytes does: 0x80010002 to 0x80010005
// becomes physical 0x10000 to 0x10008. An empty or reversed range is dropped, and one as long as
// the physical span clears everything.
void notifyExecutableWrite(Core& machine, GuestAddressRange range, ExecutableWriteSource source) {
  if (range.end <= range.begin) return;
  DynarecExecutor& executor = machine.dynarecExecutor();
  executor.lastInvalidated = range;
  const std::uint64_t length = std::uint64_t{range.end} - range.begin;
  if (length >= kPhysicalSpan) {
    executor.invalidateAll(source);
    return;
  }
  const std::uint32_t physical = physicalAddress(range.begin);
  // A range may run past the end of the physical span. The part that fits is invalidated first,
  // and the rest starts again at physical address 0.
  const std::uint64_t first = std::min<std::uint64_t>(length, kPhysicalSpan - physical);
  executor.invalidate({physical & ~3u, static_cast<std::uint32_t>((physical + first + 3) & 0x7FFFFFFC)}, source);
  const std::uint64_t rest = length - first;
  if (rest > 0) executor.invalidate({0, static_cast<std::uint32_t>((rest + 3) & ~std::uint64_t{3})}, source);
}

void handleBreak(Core&, std::uint32_t code) { brisel::info(kBreakChannel.name(), "code {}", code); }

}  // namespace psx::cpu
