// The executor's ledger lines and the store observer's configuration and report.
#include <cstdlib>

#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/config/config.h"

namespace psx::cpu {
namespace {

const brisel::Channel kObserverChannel{"store-observe"};
const brisel::Channel kGuestChannel{"guest"};

// Passed to the executor as the observer callback. The second argument is the context pointer,
// which configureStoreObserver gives as nullptr, so it goes unused here. The after flag tells the
// two phases of one store apart, so a pair of lines with the same pc shows the registers on both
// sides of the write.
void logObservation(const StoreObservation& o, void*) {
  brisel::debug(kObserverChannel,
                "guest_pc=0x{:08X} phase={} cycle={} a0=0x{:08X} t0=0x{:08X} t1=0x{:08X} sp=0x{:08X} ra=0x{:08X}", o.pc,
                o.after ? "after" : "before", o.cycle, o.gpr[kA0], o.gpr[kT0], o.gpr[kT1], o.gpr[kSp], o.gpr[kRa]);
}

}  // namespace

// Reads the counters by bare index, so the numbers here must stay in step with the layout of
// ExecutorCounters. A new line also needs the array size of 5 raised, and a counter that moves
// must be moved here too, as nothing checks that a label fits its index.
std::array<std::string, 5> ledgerLines(const ExecutorCounters& c) {
  std::string sources = "invalidations_by_source:";
  // Treats the source enum as running from 0 without gaps, with one counter per value starting at
  // kInvalidationsBySource.
  for (std::size_t i = 0; i < kExecutableWriteSourceCount; ++i) {
    sources += fmt::format(" {}={}", executableWriteSourceName(static_cast<ExecutableWriteSource>(i)),
                           c[kInvalidationsBySource + i]);
  }
  // The indexes do not follow the print order: c[21] to c[23] sit between c[6] and c[7]. The walks
  // figure is not stored but derived as calls minus guarded calls, so 10 calls with 4 guarded
  // print walks=6. c[40] alone is printed as a signed number.
  return {
      fmt::format("guest: calls={} translated_blocks={} executed_blocks={} executed_instructions={} host_dispatches={} "
                  "cache_hits={} cache_misses={} memory_callbacks={} device_clock_commits={} "
                  "device_clock_commit_instructions={} invalidations={} faults={}",
                  c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[21], c[22], c[23], c[7], c[15]),
      std::move(sources),
      fmt::format("invalidation_work: dynarec_calls={} words_examined={} guarded_calls={} walks={} block_scans={} "
                  "revoked_blocks={}",
                  c[16], c[17], c[18], c[16] - c[18], c[19], c[20]),
      fmt::format("budget_exit: exits={} pc_in_code_image={} pc_outside_code_image={}", c[24], c[25], c[26]),
      fmt::format("fallback: max_blocks_per_execution={} calls={} instructions={} refused_calls={} compilation_failed={} "
                  "self_modifying_code={} unsupported_block={} load_delay_hazard={} unsafe_instruction_fetch={} "
                  "refused_compilation_failed={} refused_self_modifying_code={} refused_unsupported_block={} "
                  "refused_load_delay_hazard={} refused_unsafe_instruction_fetch={}",
                  static_cast<std::int64_t>(c[40]), c[27], c[28], c[29], c[30], c[31], c[32], c[33], c[34], c[35], c[36],
                  c[37], c[38], c[39]),
  };
}

// Writes one log record per ledger line, each with the label in front, so a single line can still
// be attributed when records are filtered or interleaved.
void logLedger(const ExecutorCounters& counters, std::string_view label, brisel::Level level) {
  for (const std::string& line : ledgerLines(counters)) {
    brisel::log(level, kGuestChannel.name(), fmt::format("{}: {}", label, line));
  }
}

// Arms the observer or leaves it cleared: each early return calls clear() first, so an observer
// set up by an earlier call does not survive a refused or empty setting.
void configureStoreObserver(Core& machine) {
  DynarecExecutor& executor = machine.dynarecExecutor();
  const auto clear = [&] { executor.configureStoreObserver({}, nullptr, nullptr); };
  const std::optional<std::vector<std::uint32_t>> pcs = psx::config::store_observe_pcs();
  // A missing value means the setting could not be parsed and is reported as an error. An empty
  // list means observation is off and is handled silently below.
  if (!pcs) {
    brisel::error(kObserverChannel.name(), "refusing KESTRUN_STORE_OBSERVE: not a list of hex store PCs");
    clear();
    return;
  }
  if (pcs->empty()) {
    clear();
    return;
  }
  // The limit itself is accepted; one more refuses the whole list instead of watching just part of
  // it.
  if (pcs->size() > kMaxObservedStoreTargets) {
    brisel::error(kObserverChannel.name(), "refusing KESTRUN_STORE_OBSERVE: more than {} store PCs", kMaxObservedStoreTargets);
    clear();
    return;
  }
  const StoreObserverStatus status = executor.configureStoreObserver(*pcs, logObservation, nullptr);
  // Clearing after a failed call means the outcome does not depend on how far the executor got.
  if (status != StoreObserverStatus::Done) {
    brisel::error(kObserverChannel.name(), "could not arm the store observer (status {})", static_cast<int>(status));
    clear();
    return;
  }
  brisel::info(kObserverChannel.name(), "watching {} store-instruction PC(s)", pcs->size());
  for (std::size_t i = 0; i < pcs->size(); ++i) brisel::info(kObserverChannel.name(), "  [{}] store PC 0x{:08X}", i, (*pcs)[i]);
}

void reportStoreObserver(const StoreObserverReport& report) {
  // Stays quiet when nothing was configured. An observer that is no longer armed but still has
  // store PCs is reported.
  if (!report.armed && report.storePcs == 0) return;
  brisel::info(kObserverChannel.name(), "report: armed={} store_pcs={} jit_instructions={} fallback_instructions={} observations={}",
               report.armed ? "yes" : "no", report.storePcs, report.jitInstructions, report.fallbackInstructions,
               report.observations);
  // Bounded by the target array as well as by the count, so a storePcs larger than the array
  // cannot read past its end.
  for (std::size_t i = 0; i < report.storePcs && i < report.targets.size(); ++i) {
    const StoreObserverReport::Target& t = report.targets[i];
    if (t.before == 0 && t.after == 0) {
      brisel::info(kObserverChannel.name(), "  [{}] store PC 0x{:08X} never executed in {} JIT instruction(s)", i, t.pc,
                   report.jitInstructions);
      continue;
    }
    // The count comes from the before phase alone, so a store seen in both phases counts once.
    brisel::info(kObserverChannel.name(), "  [{}] store PC 0x{:08X} executed {} time(s)", i, t.pc, t.before);
    if (t.last.present) {
      const std::string moves =
          t.addressChanges != 0 ? fmt::format("; {} further address change(s)", t.addressChanges) : std::string();
      brisel::info(kObserverChannel.name(), "      last write: address=0x{:08X} value=0x{:08X} (base $r{}, disp {:+d}, from $r{}){}",
                   t.last.address, t.last.value, t.last.baseRegister, t.last.displacement, t.last.sourceRegister, moves);
    }
    // Printed when the store's first address differs from its last. A store that went from A to B
    // and back to A prints no first-write line; its moves show up just in the address change count
    // above.
    if (t.first.present && t.first.address != t.last.address) {
      brisel::info(kObserverChannel.name(), "      first write: address=0x{:08X} value=0x{:08X} (the store moved)", t.first.address,
                   t.first.value);
    }
  }
}

}  // namespace psx::cpu
