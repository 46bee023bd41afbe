// Sampling, shadow runs and judging of the override differential.

#include "runtime/psx/machine/exec/override_differential.h"

#include <algorithm>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/guest_address.h"

namespace psx::cpu {

namespace {

const brisel::Channel kCallsChannel{"override-diff-calls"};
// Limits the differences kept besides the first, so one outcome holds at most nine. The totals for
// registers, ranges and bytes keep counting past that.
constexpr std::size_t kMaxFurtherDifferences = 8;

std::string hex32(std::uint32_t value) { return fmt::format("0x{:08X}", value); }

// A GTE register as the guest reads it: some data registers are 16-bit, sign- or zero-extended.
std::uint32_t gteAsRead(const GteRawState& gte, unsigned index) {
  // Comparing the values as read keeps stray upper halves from counting as differences. A raw
  // 0x00018000 becomes 0xFFFF8000 for register 1 and 0x00008000 for register 7. Indexes from 32 up
  // are the control registers and pass through unchanged.
  const std::uint32_t raw = gte.registers[index];
  if (index < 32) {
    if (index == 1 || index == 3 || index == 5 || (index >= 8 && index <= 11)) {
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(raw & 0xFFFF)));
    }
    if (index == 7 || (index >= 16 && index <= 19)) return raw & 0xFFFF;
  }
  return raw;
}

// The offset is relative to the area, not a guest address, and the range must lie inside it. A
// range of 20 bytes prints the first 16 followed by the note "16 of 20".
std::string bytesShown(const std::vector<std::uint8_t>& area, std::uint32_t offset, std::uint32_t length) {
  std::string text;
  const std::uint32_t shown = std::min<std::uint32_t>(16, length);
  for (std::uint32_t i = 0; i < shown; ++i) text += fmt::format("{:02X}", area[offset + i]);
  if (length > 16) text += fmt::format("... ({} of {} bytes shown)", 16, length);
  return text;
}

// Collects differences into an outcome it holds by reference, so that outcome has to outlive it.
class Judge {
 public:
  explicit Judge(DifferentialOutcome& result) : outcome(result) {}

  void note(std::string what, std::string original, std::string native) {
    DifferentialDifference d{std::move(what), std::move(original), std::move(native)};
    // The first difference is kept apart from the rest because its presence alone decides the
    // mismatch verdict.
    if (!outcome.first) {
      outcome.first = std::move(d);
    } else if (outcome.differences.size() < kMaxFurtherDifferences) {
      outcome.differences.push_back(std::move(d));
    }
  }

  void range(const CallObservation& original, const CallObservation& native, std::uint32_t begin, std::uint32_t end) {
    // Drops empty or reversed ranges, so a caller can cut a range around a window without checking
    // which pieces remain.
    if (end <= begin) return;
    outcome.rangesDiffering += 1;
    outcome.bytesDiffering += end - begin;
    // The address picks the area: 0x1F800010 lies in the scratchpad at offset 0x10, while an
    // address below the scratchpad base is used directly as a RAM offset.
    const bool ram = begin < Core::kScratchpadBase;
    const std::uint32_t offset = ram ? begin : begin - Core::kScratchpadBase;
    const auto& a = ram ? original.snapshot.ram : original.snapshot.scratchpad;
    const auto& b = ram ? native.snapshot.ram : native.snapshot.scratchpad;
    note(fmt::format("{} [0x{:08X},0x{:08X})", ram ? "ram" : "scratchpad", begin, end), bytesShown(a, offset, end - begin),
         bytesShown(b, offset, end - begin));
  }

  DifferentialOutcome& outcome;
};

}  // namespace

std::string_view differentialVerdictName(DifferentialVerdict verdict) {
  switch (verdict) {
    case DifferentialVerdict::match: return "match";
    case DifferentialVerdict::mismatch: return "mismatch";
    case DifferentialVerdict::incomparable: return "incomparable";
  }
  return "unknown";
}

// Compares two calls that both returned to the guest. The order of the checks decides which
// difference is reported first: continuation pc, registers, COP0 status, GTE, memory, then side
// effects. The hi and lo registers are not compared.
DifferentialOutcome judgeCompletedCall(const CallObservation& original, const CallObservation& native, DeadStack dead,
                                       NativeReturn returns) {
  DifferentialOutcome outcome;
  outcome.originalEffects = original.effects.size();
  outcome.nativeEffects = native.effects.size();
  Judge judge(outcome);

  if (original.result.pc != native.result.pc) {
    outcome.registersDiffering += 1;
    judge.note("continuation pc", hex32(original.result.pc), hex32(native.result.pc));
  }
  for (unsigned r : kO32PreservedOrResultRegisters) {
    // A void routine promises nothing in v0 and v1, so leftovers there are no difference.
    if ((r == kV0 || r == kV1) && returns == NativeReturn::Void) continue;
    const std::uint32_t a = original.snapshot.registers.gpr[r];
    const std::uint32_t b = native.snapshot.registers.gpr[r];
    if (a == b) continue;
    outcome.registersDiffering += 1;
    judge.note(fmt::format("register {}", gprName(r)), hex32(a), hex32(b));
  }
  if (original.snapshot.cop0[12] != native.snapshot.cop0[12]) {
    outcome.registersDiffering += 1;
    judge.note("cop0 status", hex32(original.snapshot.cop0[12]), hex32(native.snapshot.cop0[12]));
  }
  // Covers 32 data registers followed by 32 control registers, so index 40 is reported as control
  // register 8.
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint32_t a = gteAsRead(original.snapshot.gte, i);
    const std::uint32_t b = gteAsRead(native.snapshot.gte, i);
    if (a == b) continue;
    outcome.registersDiffering += 1;
    judge.note(fmt::format("gte {} register {}", i < 32 ? "data" : "control", i % 32), hex32(a), hex32(b));
  }

  // The dead-stack window below the entry sp.
  std::uint32_t windowBegin = 0, windowEnd = 0;
  // Bytes below the entry sp are scratch once the routine has returned, and native code need not
  // leave the same ones there. With sp 0x801FFF00 and 0x100 bytes the window is [0x1FFE00,
  // 0x1FFF00). Limiting the size to q keeps it from going below address 0. An sp outside RAM and
  // scratchpad leaves the window empty, and nothing is ignored.
  const std::uint32_t p = psx::physicalAddress(dead.sp);
  if (p <= 0x7FFFFF) {
    // Folds the 8 MiB RAM region onto the 2 MiB that snapshots hold, so the window uses the same
    // addresses as differingRanges().
    const std::uint32_t q = dead.sp & 0x1FFFFF;
    windowBegin = q - std::min(q, dead.bytes);
    windowEnd = q;
  } else if (p >= Core::kScratchpadBase && p <= Core::kScratchpadBase + Core::kScratchpadSize) {
    // An sp just past the end of the scratchpad is accepted, since a stack starting there grows
    // down into it.
    windowBegin = p - std::min(p - Core::kScratchpadBase, dead.bytes);
    windowEnd = p;
  }
  for (const GuestAddressRange& r : differingRanges(original.snapshot, native.snapshot)) {
    // Both ranges exclude their end, so one that merely touches the window is judged whole.
    if (r.end <= windowBegin || r.begin >= windowEnd) {
      judge.range(original, native, r.begin, r.end);
      continue;
    }
    // A range that overlaps the window is split, and the parts on either side still count. For a
    // window [0x1FFE00, 0x1FFF00), the range [0x1FFDF0, 0x1FFE10) has 0x10 bytes ignored and
    // [0x1FFDF0, 0x1FFE00) judged; the upper part comes out reversed and range() drops it.
    outcome.deadStackBytesIgnored += std::min(r.end, windowEnd) - std::max(r.begin, windowBegin);
    judge.range(original, native, r.begin, std::min(r.end, windowBegin));
    judge.range(original, native, std::max(r.begin, windowEnd), r.end);
  }

  const std::size_t n = std::min(original.effects.size(), native.effects.size());
  bool effectsDiffer = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (original.effects[k] == native.effects[k]) continue;
    judge.note(fmt::format("side effect #{}", k), describeSideEffect(original.effects[k]),
               describeSideEffect(native.effects[k]));
    effectsDiffer = true;
    // Stops at the first pair that differs, because one extra or missing effect shifts all that
    // follow.
    break;
  }
  // Reached when one log is a prefix of the other. With 3 and 5 entries, effect #3 is reported as
  // "none" for the shorter log.
  if (!effectsDiffer && original.effects.size() != native.effects.size()) {
    auto entry = [n](std::span<const SideEffect> effects) {
      return n < effects.size() ? describeSideEffect(effects[n]) : std::string("(none: log ended)");
    };
    judge.note(fmt::format("side effect #{} (logs of {} and {} effects)", n, original.effects.size(),
                           native.effects.size()),
               entry(original.effects), entry(native.effects));
  }
  outcome.verdict = outcome.first ? DifferentialVerdict::mismatch : DifferentialVerdict::match;
  return outcome;
}

OverrideDifferential::OverrideDifferential(Core& machine, OverrideDifferentialConfig configured)
    : core(machine), configuration(std::move(configured)) {
  std::string texts;
  for (const DifferentialSelector& s : configuration.selectors) texts += (texts.empty() ? "" : ", ") + s.text;
  brisel::info("override-diff",
               "ARMED for {} selector(s) [{}]: sampling the first {} call(s) of each override and every {}th after; "
               "report {}",
               configuration.selectors.size(), texts, configuration.firstCalls, configuration.everyKth,
               configuration.reportPath);
  // Writes a report at once, so a file is asked for even if no selected override is ever called.
  writeReport(false);
}

OverrideDifferential::~OverrideDifferential() {
  logSummary();
  writeReport(true);
}

bool OverrideDifferential::matches(const DifferentialSelector& selector, const DifferentialKeyStats& stats) const {
  return selector.isAddress ? selector.address == stats.key.address : selector.text == stats.name;
}

// Finds the entry by key and adds one on the first call, keeping the name seen then. While
// shadow() holds the returned reference, intercept() returns early, so no entry is added
// meanwhile.
DifferentialKeyStats& OverrideDifferential::statsFor(NativeKey key, std::string_view name) {
  for (DifferentialKeyStats& stats : keyStats) {
    if (stats.key == key) return stats;
  }
  DifferentialKeyStats& fresh = keyStats.emplace_back();
  fresh.key = key;
  fresh.name = std::string(name);
  return fresh;
}

// A key matched by two selectors, say one by address and one by name, counts towards both sums.
std::uint64_t OverrideDifferential::sampledFor(const DifferentialSelector& selector) const {
  std::uint64_t sum = 0;
  for (const DifferentialKeyStats& stats : keyStats) {
    if (matches(selector, stats)) sum += stats.sampled;
  }
  return sum;
}

std::uint64_t OverrideDifferential::keysMatched(const DifferentialSelector& selector) const {
  return static_cast<std::uint64_t>(
      std::count_if(keyStats.begin(), keyStats.end(), [&](const auto& stats) { return matches(selector, stats); }));
}

// An empty return tells NativeDispatcher::invoke() to run the override as usual. Calls are counted
// for selected overrides even when they are not sampled, since the sampling rule works on that
// count.
std::optional<ExecutionResult> OverrideDifferential::intercept(NativeKey key, std::string_view name,
                                                               NativeFunction function, NativeReturn returns) {
  // Overrides reached from inside either shadow run are not compared themselves; a nested
  // comparison would rewind memory under the outer one.
  if (shadowing) return std::nullopt;
  const bool selected = std::any_of(configuration.selectors.begin(), configuration.selectors.end(), [&](const auto& s) {
    return s.isAddress ? s.address == key.address : s.text == name;
  });
  if (!selected) return std::nullopt;
  DifferentialKeyStats& stats = statsFor(key, name);
  stats.calls += 1;
  // With firstCalls 3 and everyKth 100, calls 1, 2, 3, 100 and 200 are sampled. An everyKth of 0
  // turns the periodic part off and is tested first to avoid dividing by zero.
  const bool sampled = stats.calls <= configuration.firstCalls ||
                       (configuration.everyKth != 0 && stats.calls % configuration.everyKth == 0);
  if (!sampled) return std::nullopt;
  stats.sampled += 1;
  return shadow(stats, function, returns);
}

DifferentialOutcome OverrideDifferential::journalBoundFault(const DifferentialKeyStats& stats,
                                                            const SideEffectJournal& journal) const {
  DifferentialOutcome outcome;
  outcome.verdict = DifferentialVerdict::mismatch;
  const JournalBoundViolation violation = journal.boundViolation().value_or(JournalBoundViolation{});
  outcome.reason = fmt::format("{} @0x{:08X}: {}", stats.name, stats.key.address, violation.describe());
  outcome.originalEffects = journal.effects().size();
  return outcome;
}

// Runs the guest's original routine, rewinds the machine, runs the native function from the same
// start, and compares the two. Whatever the verdict, the caller gets the original's result and the
// machine is left in the state the original produced, so a faulty override does not affect the
// game on a sampled call.
ExecutionResult OverrideDifferential::shadow(DifferentialKeyStats& stats, NativeFunction function,
                                             NativeReturn returns) {
  // Clears the flag on each way out, including the early returns and an exception.
  struct Shadowing {
    explicit Shadowing(bool& f) : flag(f) { flag = true; }
    ~Shadowing() { flag = false; }
    bool& flag;
  } inShadow(shadowing);

  // Read before either run, because the dead-stack window is measured from the sp at entry.
  const std::uint32_t entrySp = core.gpr[kSp];
  const MachineSnapshot before = MachineSnapshot::capture(core);

  SideEffectJournal original(SideEffectJournal::Mode::Original);
  ExecutionResult result{ExecutionExitReason::fault, 0, 0, {}};
  {
    SideEffectJournal::Scope scope(core, original);
    result = callOriginalResumingToExit(core, stats.name, stats.key);
  }
  // Without a completed original there is nothing to compare against. The native function is not
  // run, and the machine stays where the original stopped.
  if (result.reason != ExecutionExitReason::guest_return) {
    DifferentialOutcome outcome;
    outcome.verdict = DifferentialVerdict::incomparable;
    outcome.reason = fmt::format("original did not return: {} at 0x{:08X}", executionExitName(result.reason), result.pc);
    record(stats, std::move(outcome));
    return result;
  }
  // A host leaf that returns normally reports 0 cycles, so the sampled call does the same.
  result.cycles = 0;
  // An effect that cannot be replayed rules out a second run, which would perform it again; the
  // original's outcome simply stands.
  if (original.unreplayable()) {
    DifferentialOutcome outcome;
    outcome.verdict = DifferentialVerdict::incomparable;
    outcome.reason = *original.unreplayable();
    record(stats, std::move(outcome));
    return result;
  }
  if (original.boundViolation()) {
    record(stats, journalBoundFault(stats, original));
    return result;
  }
  // Ties keep the earlier call, since just a larger log replaces the record.
  if (original.effects().size() > stats.largestEffects) {
    stats.largestEffects = original.effects().size();
    stats.largestEffectsCall = stats.calls;
  }

  // Taken before the rewind on the next line, which overwrites the original's end state; this copy
  // is later both compared and put back.
  CallObservation afterOriginal{MachineSnapshot::capture(core), result, original.effects()};
  stats.restoredRanges += before.restoreInto(core).ranges;

  // The native run gets the original's effect log as its reference.
  SideEffectJournal native(SideEffectJournal::Mode::Native, original.effects());
  ExecutionResult nativeResult{ExecutionExitReason::fault, 0, 0, {}};
  try {
    // The scope lies inside the try block, so the journal is detached before the handler starts
    // restoring memory.
    SideEffectJournal::Scope scope(core, native);
    nativeResult = invokeNativeFunction(core, stats.key.address, function);
  } catch (const JournalBoundExceeded&) {
    // The native function was cut off partway, so the original's end state replaces whatever it
    // had written.
    stats.restoredRanges += afterOriginal.snapshot.restoreInto(core).ranges;
    stats.boundFaults += 1;
    if (!stats.firstBoundViolation) {
      stats.firstBoundViolation = native.boundViolation().value_or(JournalBoundViolation{});
    }
    record(stats, journalBoundFault(stats, native));
    return result;
  }
  CallObservation afterNative{MachineSnapshot::capture(core), nativeResult, native.effects()};
  // Has to follow the capture above, which needs the native run's memory. From here on the guest
  // sees the original's results.
  stats.restoredRanges += afterOriginal.snapshot.restoreInto(core).ranges;

  DifferentialOutcome outcome;
  // Tested ahead of the exit reason, because a run that could not be replayed says nothing about
  // the native function.
  if (native.unreplayable()) {
    outcome.verdict = DifferentialVerdict::incomparable;
    outcome.reason = *native.unreplayable();
  } else if (nativeResult.reason != ExecutionExitReason::guest_return) {
    outcome.verdict = DifferentialVerdict::mismatch;
    // The registers and memory of a native run that did not return are not compared, so this one
    // difference stands for the whole call.
    outcome.first = DifferentialDifference{
        "exit", "guest-return",
        fmt::format("{} at 0x{:08X}", executionExitName(nativeResult.reason), nativeResult.pc)};
  } else {
    outcome = judgeCompletedCall(afterOriginal, afterNative, {entrySp, configuration.deadStackBytes}, returns);
  }
  record(stats, std::move(outcome));
  return result;
}

// Updates the totals, builds one line of detail and logs it. Each sample goes to the calls channel
// at debug level; a changed verdict also goes to the main channel and rewrites the report.
void OverrideDifferential::record(DifferentialKeyStats& stats, DifferentialOutcome outcome) {
  switch (outcome.verdict) {
    case DifferentialVerdict::match: stats.matches += 1; break;
    case DifferentialVerdict::mismatch:
      stats.mismatches += 1;
      if (!stats.firstMismatch) {
        // Copied rather than moved, because the detail text below still reads the outcome.
        stats.firstMismatch = outcome;
        stats.firstMismatchCall = stats.calls;
      }
      break;
    case DifferentialVerdict::incomparable:
      stats.incomparable += 1;
      stats.incomparableReasons[outcome.reason] += 1;
      break;
  }
  stats.deadStackBytesIgnored += outcome.deadStackBytesIgnored;

  std::string detail;
  if (outcome.verdict == DifferentialVerdict::incomparable) {
    detail = outcome.reason;
  } else if (outcome.first) {
    detail = fmt::format("first difference {}: original {} native {} ({} register(s), {} memory range(s) / {} byte(s) "
                         "differ)",
                         outcome.first->what, outcome.first->original, outcome.first->native,
                         outcome.registersDiffering, outcome.rangesDiffering, outcome.bytesDiffering);
    for (const DifferentialDifference& d : outcome.differences) {
      detail += fmt::format("; {}: original {} native {}", d.what, d.original, d.native);
    }
  } else {
    detail = fmt::format("{} side effect(s) replayed, {} dead-stack byte(s) ignored", outcome.originalEffects,
                         outcome.deadStackBytesIgnored);
  }
  const std::string_view verdict = differentialVerdictName(outcome.verdict);
  brisel::debug(kCallsChannel, "{} @0x{:08X} call {}: {} — {}", stats.name, stats.key.address, stats.calls, verdict, detail);
  // Compared with an empty last verdict this does not return, so the first sample is announced.
  // For match, match, mismatch the info line appears on the first and third samples, and the
  // report is not rewritten here for the second.
  if (stats.lastVerdict == outcome.verdict) return;
  brisel::info("override-diff", "{} @0x{:08X} call {} (sample {}): verdict {} -> {} — {}", stats.name,
               stats.key.address, stats.calls, stats.sampled,
               stats.lastVerdict ? differentialVerdictName(*stats.lastVerdict) : "none", verdict, detail);
  stats.lastVerdict = outcome.verdict;
  writeReport(false);
}

}  // namespace psx::cpu
