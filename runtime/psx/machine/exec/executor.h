#pragma once
// The machine's guest CPU: runs guest MIPS code through the recompiler against the Core's
// registers and memory, in budgeted slices bounded by the next device event. Device accesses are
// callbacks into the Core. RAM and scratchpad are read and written inline by translated code while
// no shadow watches them (store watch, vertex places, write rollback, ordering-table attribution:
// Core::shadowsWatchAccesses, looked at when a slice starts and after every device access); while
// one does, and for stores onto words of translated code, they are callbacks too, so that store
// booking, vertex places and code invalidation see every access they need (a store beside code,
// on the same page, stays inline). The interpreter always calls back. Host services and native
// overrides met at block boundaries are dispatched in place and the run continues behind them.
//
// The block-boundary hook (writer latch, function reach, the run's return address, pending work,
// classification of the target) runs where it can matter; translated blocks are linked past it
// elsewhere, and a loop whose backward branch goes to plain guest code turns inside its block
// (with its registers kept in host registers) while the hook is asked for neither everywhere nor
// at the loop head. Calls (JAL, JALR, BLTZAL, BGEZAL) and exits through a register (JR, JALR: jump
// tables, function pointers, returns) enter their target's code directly when its translation was
// linked (plain guest code in RAM), after a lookup of the code table in translated code. The hook's
// bookkeeping there (the watchdog's pc, the writer latch's frames and block pc) is done inline
// where it touches the latch alone: a return to the latch's top frame pops it, and a jump whose ra
// the latch has already checked (so the guest word before ra need not be read) pushes the call it
// makes or changes nothing; otherwise a jump note, a small call, does what the hook would. So latch
// frames, the latch's block pc and the watchdog's pc come out as the hook leaves them. A jump
// through a register other than ra that changed nothing is remembered by target (jump tables), and
// the next jump there with the same ra is entered after a few compares, until anything it relied on
// may have changed: any call into C, a new slice, a code-table write or a frame pushed or popped.
// Exits that still reach the hook, and why:
// - every entry into a slice (the slice's start is classified and may be pending work);
// - a call or register exit whose target has no linked translation yet (its first entry builds
//   and translates it), lies in the BIOS or is anything but plain guest code (an override, host
//   service, guest-call return or foreign image is found and dispatched there);
// - a known target the recompiler was told not to link when it translated the block (the same
//   kinds, or any target while an override is suppressed; blocks are dropped when images or
//   overrides change);
// - the run's return address (the run ends there);
// - every exit while pending work waits, a shadow watches guest memory (the shadows want the
//   latch at every block) or function reach is attached (it observes every block); this is
//   looked at when a slice starts and after every device access.
// A jump once the slice's cycles are spent (the next device event or the budget's end) goes round
// the dispatcher, which ends the slice before any of this. The watchdog's last boundary pc is the
// last hooked, noted or inline-kept one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executable_write_source.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/config/fallback_policy.h"
#include "runtime/psx/machine/exec/function_reach.h"
#include "runtime/psx/machine/core/core.h"

struct dynarec_registers;

namespace psx::cpu {


// Where the executor reads its interpreter-fallback policy (a knob getter).
using FallbackPolicySource = FallbackPolicy (*)();

// The executor's counters, in the ledger's order.
enum ExecutorCounter : std::size_t {
  kCalls = 0,
  kTranslatedBlocks = 1,
  kExecutedBlocks = 2,
  kExecutedInstructions = 3,
  kHostDispatches = 4,
  kCacheHits = 5,
  kCacheMisses = 6,
  kInvalidations = 7,
  kInvalidationsBySource = 8,  // 8-14, one per ExecutableWriteSource
  kFaults = 15,
  kDynarecInvalidateCalls = 16,
  kWordsExamined = 17,
  kGuardedCalls = 18,
  kBlockScans = 19,
  kRevokedBlocks = 20,
  kMemoryCallbacks = 21,
  kDeviceClockCommits = 22,
  kDeviceClockCommitInstructions = 23,
  kBudgetExits = 24,
  kBudgetExitsInImage = 25,
  kBudgetExitsOutsideImages = 26,
  kFallbackCalls = 27,
  kFallbackInstructions = 28,
  kRefusedFallbackCalls = 29,
  kFallbackBlocksByReason = 30,  // 30-34
  kRefusedFallbacksByReason = 35,  // 35-39
  kMaxBlocksPerExecution = 40,
  kExecutorCounterCount = 41,
};

using ExecutorCounters = std::array<std::uint64_t, kExecutorCounterCount>;

// One notification of an observed store instruction.
struct StoreObservation {
  std::uint32_t pc = 0;
  bool after = false;
  std::uint32_t cycle = 0;
  std::uint32_t instruction = 0;
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::uint32_t baseRegister = 0;
  std::uint32_t sourceRegister = 0;
  std::int32_t displacement = 0;
  std::span<const std::uint32_t> gpr;
  std::span<const std::uint32_t> cop0;
  std::span<const std::uint32_t> gteData;
  std::span<const std::uint32_t> gteControl;
};

using StoreObservationCallback = void (*)(const StoreObservation& observation, void* user);

// What arming or clearing the store observer came to.
enum class StoreObserverStatus : std::uint8_t {
  Done = 0,
  BadArguments = 1,     // no pcs but a callback or user pointer, or the recompiler refused the set
  Executing = 2,        // the recompiler machine is running guest code
  NoMachine = 3,        // the recompiler machine could not be made
  RecompilerError = 4,  // any other recompiler error
};

inline constexpr std::size_t kMaxObservedStoreTargets = 8;

struct StoreObserverReport {
  struct Write {
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    std::uint32_t baseRegister = 0;
    std::uint32_t sourceRegister = 0;
    std::int32_t displacement = 0;
    bool present = false;
  };
  struct Target {
    std::uint32_t pc = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    Write last;
    Write first;
    std::uint64_t addressChanges = 0;
  };

  std::array<Target, kMaxObservedStoreTargets> targets{};
  std::uint64_t storePcs = 0;
  bool armed = false;
  std::uint64_t jitInstructions = 0;
  std::uint64_t fallbackInstructions = 0;
  std::uint64_t observations = 0;
};

class DynarecExecutor {
 public:
  class Impl;

  DynarecExecutor(Core& machine, FallbackPolicySource policy);
  ~DynarecExecutor();
  DynarecExecutor(const DynarecExecutor&) = delete;
  DynarecExecutor& operator=(const DynarecExecutor&) = delete;

  // Runs guest code from pc until a block at the return address is about to run, the budget is
  // spent, or something stops the run.
  ExecutionResult executeWithBoundary(std::uint32_t pc, std::optional<std::uint32_t> returnAddress,
                                      ExecutionBudget budget);
  ExecutionResult executeUntilExit(std::uint32_t pc, ExecutionBudget budget) {
    return executeWithBoundary(pc, std::nullopt, budget);
  }
  ExecutionResult executeFunction(std::uint32_t pc, std::uint32_t returnAddress, ExecutionBudget budget) {
    return executeWithBoundary(pc, returnAddress, budget);
  }

  // Makes a running dynarec_execute return at its next check.
  void requestStop();
  void invalidate(GuestAddressRange range, ExecutableWriteSource source);
  void invalidateAll(ExecutableWriteSource source);
  const ExecutorCounters& counters() const;
  void attachFunctionReach(std::unique_ptr<FunctionReach> reach);
  const FunctionReach* functionReach() const;
  StoreObserverStatus configureStoreObserver(std::span<const std::uint32_t> pcs, StoreObservationCallback callback,
                                      void* user);
  const StoreObserverReport& storeObserverReport() const;
  // The guest pc of the last block entered (what the watchdog reports).
  std::uint32_t lastBoundaryPc() const;

  // The write range last notified, as given (a diagnostic of the notification path).
  GuestAddressRange lastInvalidated;

 private:
  std::unique_ptr<Impl> impl;
};

// Entry point of every write that may touch code.
void notifyExecutableWrite(Core& machine, GuestAddressRange range, ExecutableWriteSource source);
// A guest BREAK: logs its 20-bit code.
void handleBreak(Core& machine, std::uint32_t code);

// The counters as the five ledger lines.
std::array<std::string, 5> ledgerLines(const ExecutorCounters& counters);
void logLedger(const ExecutorCounters& counters, std::string_view label, brisel::Level level);

// Reads KESTRUN_STORE_OBSERVE and arms (or clears) the store observer of the machine's executor.
void configureStoreObserver(Core& machine);
void reportStoreObserver(const StoreObserverReport& report);

}  // namespace psx::cpu
