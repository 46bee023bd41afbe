/*
 * Logs the device accesses and host services of one run and decides, by mode, whether each may
 * really happen. An original run performs its effects and records them; a native run is answered
 * from that record, matched by position; a discarded run is stopped at an effect it may not have.
 * The original's log must therefore be finished before the native journal is built, and must
 * outlive it, since only a span is kept. Code about to cause an effect asks the active journal
 * first and obeys the answer.
 */
#include "runtime/psx/machine/exec/side_effect_journal.h"

#include <algorithm>
#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executor.h"

namespace psx::cpu {

std::string_view sideEffectKindName(SideEffectKind kind) {
  switch (kind) {
    case SideEffectKind::DeviceRead: return "device-read";
    case SideEffectKind::DeviceWrite: return "device-write";
    case SideEffectKind::NestedOverride: return "nested-override";
    case SideEffectKind::PlatformService: return "platform-service";
    case SideEffectKind::BiosCall: return "bios-call";
    case SideEffectKind::PadWorkArea: return "pad-work-area";
    case SideEffectKind::Syscall: return "syscall";
    case SideEffectKind::PendingWork: return "pending-work";
  }
  return "unknown";
}

std::string_view sideEffectPathName(SideEffectMode mode) {
  switch (mode) {
    case SideEffectMode::Original: return "original";
    case SideEffectMode::Native: return "native";
    case SideEffectMode::Discard: return "discarded";
  }
  return "unknown";
}

std::string describeSideEffect(const SideEffect& effect) {
  switch (effect.kind) {
    case SideEffectKind::DeviceRead:
    case SideEffectKind::DeviceWrite:
      // Widths are held in bytes, so a width of 4 prints as 32-bit.
      return fmt::format("{} {}-bit @0x{:08X} = 0x{:08X}", sideEffectKindName(effect.kind), effect.width * 8,
                         effect.address, effect.value);
    case SideEffectKind::BiosCall:
    case SideEffectKind::Syscall:
      return fmt::format("{} @0x{:08X} function 0x{:X}", sideEffectKindName(effect.kind), effect.address, effect.value);
    case SideEffectKind::NestedOverride:
    case SideEffectKind::PlatformService:
    case SideEffectKind::PadWorkArea:
    case SideEffectKind::PendingWork:
      return fmt::format("{} @0x{:08X}", sideEffectKindName(effect.kind), effect.address);
  }
  return "unknown";
}

std::string JournalBoundViolation::describe() const {
  return fmt::format(
      "{} path reached the {}-effect per-call side-effect journal bound at {} after {} journaled effect(s); {} further "
      "effect(s) were refused and are NOT in the log; the call {}stopped and the run continues from the original. A "
      "call that reaches this bound is a gate failure, not a comparison",
      sideEffectPathName(mode), kMaxSideEffectsPerCall, describeSideEffect(effect), journaledCount, refusedCount,
      stopped ? "was " : "could not be ");
}

// The previous journal is remembered so that scopes can nest; they must end in reverse order for
// the right one to come back.
SideEffectJournal::Scope::Scope(Core& owner, SideEffectJournal& journal) : machine(owner), previous(owner.activeJournal) {
  machine.activeJournal = &journal;
  journal.core = &owner;
}

SideEffectJournal::Scope::~Scope() { machine.activeJournal = previous; }

// The journal is captured here, so the destructor lowers the same counter it raised even if
// another journal has become active meanwhile.
SideEffectJournal::TranslatedExecutionScope::TranslatedExecutionScope(Core& machine) : journal(machine.activeJournal) {
  if (journal != nullptr) ++journal->translatedDepth;
}

SideEffectJournal::TranslatedExecutionScope::~TranslatedExecutionScope() {
  if (journal != nullptr) --journal->translatedDepth;
}

SideEffectJournal::SideEffectJournal(Mode mode, std::span<const SideEffect> recordedEffects)
    : journalMode(mode), recorded(recordedEffects) {}

// Beyond the bound nothing more is stored. The first refused effect is kept with a refused count
// of 1, and later ones only raise the count. This may throw, so callers must not have begun the
// effect yet.
void SideEffectJournal::append(const SideEffect& effect) {
  if (journaled.size() < kMaxSideEffectsPerCall) {
    journaled.push_back(effect);
    return;
  }
  if (!violation) {
    violation = JournalBoundViolation{journalMode, effect, journaled.size(), 1, false};
  } else {
    ++violation->refusedCount;
  }
  // Only a native run outside translated code can be unwound here.
  if (journalMode == Mode::Native && translatedDepth == 0) {
    violation->stopped = true;
    throw JournalBoundExceeded{};
  }
}

// Outside translated code the run is unwound by an exception at once. Inside it, the executor is
// asked to stop, and stopDeferredDiscardedRun throws once translated code has been left.
void SideEffectJournal::stopDiscardedRun(const SideEffect& effect) {
  if (journalMode != Mode::Discard) return;
  if (!stopEffect) {
    stopEffect = effect;
    if (core != nullptr) {
      const GuestWriterLatch& latch = core->writerLatch;
      // The latch's frames form a ring of 64 indexed by depth, read newest first. At depth 70, 64
      // frames are held and the newest is at 69 & 63 = 5.
      const std::uint64_t held = std::min<std::uint64_t>(latch.depth, 64);
      stopCallerCount = static_cast<std::size_t>(std::min<std::uint64_t>(held, stopCallers.size()));
      for (std::size_t i = 0; i < stopCallerCount; ++i) {
        stopCallers[i] = latch.frames[(latch.depth - 1 - i) & 63].ra;
      }
    }
  }
  if (translatedDepth == 0) throw DiscardedRunTouchedDevice{};
  // More effects can arrive before the executor stops, so the request is made only once.
  if (!stopRequested && core != nullptr) {
    stopRequested = true;
    core->dynarecExecutor().requestStop();
  }
}

// The first reason is kept, as later effects may merely follow from it.
void SideEffectJournal::markUnreplayable(const SideEffect& effect) {
  if (unreplayableReason) return;
  unreplayableReason = fmt::format("{} path performed {}", sideEffectPathName(journalMode), describeSideEffect(effect));
}

// The log's length is the position of the next effect, so this must be called before append. Null
// means the run has gone past the end of the record.
const SideEffect* SideEffectJournal::recordedAtPosition() const {
  const std::size_t i = journaled.size();
  return i < recorded.size() ? &recorded[i] : nullptr;
}

// An empty result tells the caller to do the real read. The other modes supply a value, so the
// device is not touched and reads with side effects do not happen twice.
std::optional<std::uint32_t> SideEffectJournal::replayDeviceRead(std::uint32_t address, std::uint32_t width) {
  switch (journalMode) {
    case Mode::Original: return std::nullopt;
    case Mode::Discard: {
      const SideEffect effect{SideEffectKind::DeviceRead, address, width, 0};
      append(effect);
      stopDiscardedRun(effect);
      // Reached only inside translated code, where the stop is deferred; the zero is a filler
      // until then.
      return 0;
    }
    case Mode::Native: break;
  }
  std::uint32_t answer = 0;
  const SideEffect* here = recordedAtPosition();
  if (here != nullptr && here->kind == SideEffectKind::DeviceRead && here->address == address && here->width == width) {
    answer = here->value;
  } else {
    // Once the runs diverge, the original's last read of the register is the best answer.
    for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
      if (it->kind == SideEffectKind::DeviceRead && it->address == address && it->width == width) {
        answer = it->value;
        break;
      }
    }
  }
  // The answer given is logged even if nothing matched, which moves the position on for the next
  // lookup.
  append({SideEffectKind::DeviceRead, address, width, answer});
  return answer;
}

void SideEffectJournal::recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value) {
  append({SideEffectKind::DeviceRead, address, width, value});
}

// The write is logged before the run can be stopped, so the journal still shows what ended it.
// Only the original run gets true.
bool SideEffectJournal::admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value) {
  const SideEffect effect{SideEffectKind::DeviceWrite, address, width, value};
  append(effect);
  stopDiscardedRun(effect);
  return journalMode == Mode::Original;
}

bool SideEffectJournal::admitHostService(SideEffectKind kind, std::uint32_t pc, std::uint32_t value, HostState state) {
  const SideEffect effect{kind, pc, 0, value};
  // Looked up before append, which would move the position past the entry to compare.
  const SideEffect* here = recordedAtPosition();
  const bool sameAsOriginal = here != nullptr && *here == effect;
  append(effect);
  if (journalMode == Mode::Discard) {
    // Withheld services are refused without ending the run, and this comes first so that it holds
    // even for services without host state.
    if (std::find(withheldPcs.begin(), withheldPcs.end(), pc) != withheldPcs.end()) return false;
    if (state == HostState::None) return true;
    stopDiscardedRun(effect);
    return false;
  }
  // A native run may enter a nested override only where the original logged the same one at the
  // same position.
  if (kind == SideEffectKind::NestedOverride) return journalMode == Mode::Original || sameAsOriginal;
  markUnreplayable(effect);
  return journalMode == Mode::Original;
}

bool SideEffectJournal::admitSyscall(std::uint32_t function, std::uint32_t pc) {
  // Entering and leaving critical sections keeps no host state a discarded run could leak.
  if (journalMode == Mode::Discard && function <= 2) return true;
  const SideEffect effect{SideEffectKind::Syscall, pc, 0, function};
  append(effect);
  stopDiscardedRun(effect);
  markUnreplayable(effect);
  return journalMode == Mode::Original;
}

// Native and discarded runs refuse without logging, so interrupts cannot land in them. In an
// original run the interrupt's effects mix with the routine's, which makes the call unreplayable.
bool SideEffectJournal::admitPendingWork() {
  if (journalMode != Mode::Original) return false;
  append({SideEffectKind::PendingWork, 0, 0, 0});
  if (!unreplayableReason) {
    unreplayableReason = "original path serviced asynchronous pending work (interrupt or host turn)";
  }
  return true;
}

// Only the Discard branch of admitHostService consults this list, so in another mode it would be
// silently ignored; hence the abort.
void SideEffectJournal::withhold(std::span<const std::uint32_t> pcs) {
  if (journalMode != Mode::Discard) {
    brisel::error("side-effect-journal", "withheld host services need a Discard journal");
    std::abort();
  }
  withheldPcs.insert(withheldPcs.end(), pcs.begin(), pcs.end());
}

// Does nothing while translated code is still active, so it has to be called after the outermost
// translated scope has ended.
void SideEffectJournal::stopDeferredDiscardedRun() const {
  if (stopRequested && translatedDepth == 0) throw DiscardedRunTouchedDevice{};
}

}  // namespace psx::cpu
