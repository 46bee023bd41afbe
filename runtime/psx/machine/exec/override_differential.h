#pragma once
// The override differential: a development tool that checks native overrides against the game
// routines they replace. Armed by its knobs, it is handed every override call by the native
// dispatcher; for the selected overrides and sampled calls it runs the game's routine under an
// original journal and the override under a native journal from the same machine state, judges
// what the two left behind, keeps statistics per override key and writes a JSON report. The
// machine always continues from the game's routine's outcome.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/machine_snapshot.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/config/override_differential_config.h"

class Core;

namespace psx::cpu {

enum class DifferentialVerdict : std::uint8_t { match = 0, mismatch = 1, incomparable = 2 };
std::string_view differentialVerdictName(DifferentialVerdict verdict);

struct DifferentialDifference {
  std::string what;
  std::string original;
  std::string native;
};

struct DifferentialOutcome {
  DifferentialVerdict verdict = DifferentialVerdict::match;
  std::optional<DifferentialDifference> first;
  std::vector<DifferentialDifference> differences;  // after `first`, at most 8
  std::string reason;
  std::uint32_t registersDiffering = 0;
  std::uint32_t rangesDiffering = 0;
  std::uint64_t bytesDiffering = 0;
  std::uint64_t deadStackBytesIgnored = 0;
  std::uint64_t originalEffects = 0;
  std::uint64_t nativeEffects = 0;
};

// What one run left behind.
struct CallObservation {
  MachineSnapshot snapshot;
  ExecutionResult result;
  std::span<const SideEffect> effects;
};

// The window below the entry sp whose bytes are not judged: the callee's dead stack.
struct DeadStack {
  std::uint32_t sp = 0;
  std::uint32_t bytes = 0;
};

// Registers a routine must leave as the caller expects: results and callee-saved.
inline constexpr std::array<unsigned, 14> kO32PreservedOrResultRegisters = {2,  3,  16, 17, 18, 19, 20,
                                                                            21, 22, 23, 28, 29, 30, 31};

DifferentialOutcome judgeCompletedCall(const CallObservation& original, const CallObservation& native, DeadStack dead,
                                       NativeReturn returns);

struct DifferentialKeyStats {
  NativeKey key;
  std::string name;
  std::uint64_t calls = 0;
  std::uint64_t sampled = 0;
  std::uint64_t matches = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t incomparable = 0;
  std::map<std::string, std::uint64_t> incomparableReasons;
  std::uint64_t deadStackBytesIgnored = 0;
  std::uint64_t restoredRanges = 0;
  std::optional<std::uint64_t> firstMismatchCall;
  std::optional<DifferentialOutcome> firstMismatch;
  std::optional<DifferentialVerdict> lastVerdict;
  std::uint64_t largestEffects = 0;
  std::uint64_t largestEffectsCall = 0;
  std::uint64_t boundFaults = 0;
  std::optional<JournalBoundViolation> firstBoundViolation;
};

class OverrideDifferential {
 public:
  // Logs the arming line and writes the first report.
  OverrideDifferential(Core& machine, OverrideDifferentialConfig configuration);
  // Logs the summary and writes the final report.
  ~OverrideDifferential();
  OverrideDifferential(const OverrideDifferential&) = delete;
  OverrideDifferential& operator=(const OverrideDifferential&) = delete;

  // Empty when the call is not sampled; otherwise the game's routine's result, which the
  // dispatcher returns in place of running the override.
  std::optional<ExecutionResult> intercept(NativeKey key, std::string_view name, NativeFunction function,
                                           NativeReturn returns);
  DifferentialKeyStats& statsFor(NativeKey key, std::string_view name);
  std::uint64_t sampledFor(const DifferentialSelector& selector) const;
  ExecutionResult shadow(DifferentialKeyStats& stats, NativeFunction function, NativeReturn returns);
  void record(DifferentialKeyStats& stats, DifferentialOutcome outcome);

  std::string reportJson(bool complete) const;
  bool writeReport(bool complete) const;
  void logSummary() const;

  const OverrideDifferentialConfig& config() const { return configuration; }
  const std::deque<DifferentialKeyStats>& keys() const { return keyStats; }

  Core& core;

 private:
  bool matches(const DifferentialSelector& selector, const DifferentialKeyStats& stats) const;
  std::uint64_t keysMatched(const DifferentialSelector& selector) const;
  std::vector<std::string> failures() const;
  DifferentialOutcome journalBoundFault(const DifferentialKeyStats& stats, const SideEffectJournal& journal) const;

  OverrideDifferentialConfig configuration;
  std::deque<DifferentialKeyStats> keyStats;  // stable references while a shadow run holds one
  bool shadowing = false;
};

}  // namespace psx::cpu
