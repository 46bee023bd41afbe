#pragma once
// Guest calls: native code calls guest routines as if they were host functions (set the
// arguments, run until the routine returns to ra, read v0), including the routine behind a native
// override, and resumable calls that run a routine one host turn at a time.
//
// Every call keeps the Core's host-dispatch pc stack, writer latch and (inside a host leaf) pc
// balanced on every path, exceptions included.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"

class Core;

namespace psx::cpu {

struct GuestCallSite {
  std::uint32_t entry = 0;
  std::uint32_t returnAddress = 0;
};

// Runs the routine at entry until execution reaches the address ra holds at the call.
ExecutionResult dispatchGuest(Core& machine, std::uint32_t entry, ExecutionBudget budget, std::string_view caller);
// Arguments go to a0..a3 (at most four); the caller sets ra.
ExecutionResult dispatchGuestWithArguments(Core& machine, std::uint32_t entry, std::span<const std::uint32_t> arguments,
                                           ExecutionBudget budget);
// The same; a call that does not return aborts the process.
ExecutionResult dispatchGuestWithArgumentsToReturn(Core& machine, std::uint32_t entry,
                                                   std::span<const std::uint32_t> arguments, ExecutionBudget budget,
                                                   std::string_view what);
// Runs the guest routine behind an override, with the override suppressed while it runs.
ExecutionResult callOriginal(Core& machine, const NativeKey& key, ExecutionBudget budget);
ExecutionResult callOriginal(Core& machine, std::uint32_t address, ExecutionBudget budget);
// Continue a call that was cut at a budget exit.
ExecutionResult resumeGuestToReturn(Core& machine, const GuestCallSite& site, std::uint32_t pc, ExecutionBudget budget);
ExecutionResult resumeOriginal(Core& machine, const NativeKey& key, std::uint32_t pc, std::uint32_t returnAddress,
                               ExecutionBudget budget);

// Counts of resumable guest calls, kept in the Core.
struct GuestCallCensus {
  std::uint64_t completed = 0;
  std::uint64_t resumed = 0;
  std::uint64_t resumedCycles = 0;
  std::uint32_t deepest = 0;

  void recordCompleted(std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t turns, std::uint64_t cycles);
  void log(std::string_view label) const;
};

inline constexpr std::uint32_t kDefaultCallTurns = 8;

struct CallStep {
  enum Status : std::uint8_t { completed = 0, suspended = 1, refused = 2 };

  std::uint8_t status = refused;
  std::uint32_t pc = 0;
  std::uint32_t turns = 0;
  std::uint64_t cycles = 0;
  std::uint32_t v0 = 0;
  std::string text;
  ExecutionExitReason reason = ExecutionExitReason::budget_exhausted;
};

// A guest routine run one host turn at a time: each advance completes the call, suspends it
// (saving the guest registers so the host can finish its frame) or refuses it.
class ResumableGuestCall {
 public:
  // Aborts when a call is pending or the entry is in no active code image.
  std::uint32_t begin(Core& machine, std::string_view name, GuestCallSite site, std::uint32_t turnCap);
  CallStep advance(std::optional<NativeKey> behindOverride = std::nullopt, std::optional<ExecutionBudget> budget = std::nullopt);
  bool isPending() const { return pending; }
  std::uint32_t nextPc() const { return resumePc; }

 private:
  static constexpr std::size_t kRegisterFileBytes = 140;

  Core* machine = nullptr;
  std::string name;
  GuestCallSite site;
  std::uint32_t resumePc = 0;
  std::uint32_t turnCap = kDefaultCallTurns;
  std::uint32_t turns = 0;
  std::uint64_t cycles = 0;
  std::array<std::uint8_t, kRegisterFileBytes> savedRegisters{};
  bool pending = false;
};

// Runs the routine behind an override to its exit, turn after turn while turns run out of budget.
ExecutionResult callOriginalResumingToExit(Core& machine, std::string_view name, const NativeKey& key);

}  // namespace psx::cpu
