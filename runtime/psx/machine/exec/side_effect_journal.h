#pragma once
// The side-effect journal lets the machine run one stretch of guest code more than once without
// the devices and the host seeing the repeated effects. Every effect a guest run has outside main
// RAM and the scratchpad passes through the journal active on the Core:
//   - an original run performs every effect and records it;
//   - a native run performs no device write and no host service (except nested overrides the
//     original reached at the same position) and answers device reads from the original's record;
//   - a discarded run is stopped by the first effect that would touch a device or host state.
// A discarded run's stop is an exception; inside translated code it cannot cross the translated
// frames, so it is deferred until the executor has returned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Core;

namespace psx::cpu {

enum class SideEffectKind : std::uint8_t {
  DeviceRead = 0,
  DeviceWrite = 1,
  NestedOverride = 2,
  PlatformService = 3,
  BiosCall = 4,
  PadWorkArea = 5,
  Syscall = 6,
  PendingWork = 7,
};

enum class SideEffectMode : std::uint8_t { Original = 0, Native = 1, Discard = 2 };

std::string_view sideEffectKindName(SideEffectKind kind);
std::string_view sideEffectPathName(SideEffectMode mode);

struct SideEffect {
  SideEffectKind kind = SideEffectKind::DeviceRead;
  std::uint32_t address = 0;
  std::uint32_t width = 0;
  std::uint32_t value = 0;

  friend bool operator==(const SideEffect&, const SideEffect&) = default;
};

std::string describeSideEffect(const SideEffect& effect);

inline constexpr std::size_t kMaxSideEffectsPerCall = std::size_t{1} << 20;

struct JournalBoundViolation {
  SideEffectMode mode = SideEffectMode::Original;
  SideEffect effect;
  std::uint64_t journaledCount = 0;
  std::uint64_t refusedCount = 0;
  bool stopped = false;

  std::string describe() const;
};

// Thrown by value; no base on purpose, so nothing catches them by accident.
class JournalBoundExceeded {};
class DiscardedRunTouchedDevice {};

class SideEffectJournal {
 public:
  using Mode = SideEffectMode;
  enum class HostState : std::uint8_t { None = 0, Kept = 1 };

  // Makes a journal the Core's active one for its lifetime; scopes nest.
  class Scope {
   public:
    Scope(Core& machine, SideEffectJournal& journal);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Core& machine;
    SideEffectJournal* previous;
  };

  // Open around each entry into translated guest code.
  class TranslatedExecutionScope {
   public:
    explicit TranslatedExecutionScope(Core& machine);
    ~TranslatedExecutionScope();
    TranslatedExecutionScope(const TranslatedExecutionScope&) = delete;
    TranslatedExecutionScope& operator=(const TranslatedExecutionScope&) = delete;

   private:
    SideEffectJournal* journal;
  };

  // `recorded` (a native run's answers) must outlive the journal.
  explicit SideEffectJournal(Mode mode, std::span<const SideEffect> recorded = {});

  std::optional<std::uint32_t> replayDeviceRead(std::uint32_t address, std::uint32_t width);
  void recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value);
  bool admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value);
  bool admitHostService(SideEffectKind kind, std::uint32_t pc, std::uint32_t value, HostState state);
  bool admitSyscall(std::uint32_t function, std::uint32_t pc);
  bool admitPendingWork();
  bool withholdsGuestTime() const { return journalMode != Mode::Original; }
  // Host services a discarded run skips instead of being stopped by them.
  void withhold(std::span<const std::uint32_t> pcs);
  // Throws the stop a discarded run deferred while translated code was on the host stack.
  void stopDeferredDiscardedRun() const;

  Mode mode() const { return journalMode; }
  std::span<const SideEffect> effects() const { return journaled; }
  const std::optional<std::string>& unreplayable() const { return unreplayableReason; }
  const std::optional<JournalBoundViolation>& boundViolation() const { return violation; }
  const std::optional<SideEffect>& discardStop() const { return stopEffect; }
  std::span<const std::uint32_t> discardStopCallers() const { return {stopCallers.data(), stopCallerCount}; }

 private:
  void append(const SideEffect& effect);
  void stopDiscardedRun(const SideEffect& effect);
  void markUnreplayable(const SideEffect& effect);
  // The entry of the original run at this journal's current position, if any.
  const SideEffect* recordedAtPosition() const;

  Mode journalMode;
  std::span<const SideEffect> recorded;
  std::vector<SideEffect> journaled;
  std::optional<std::string> unreplayableReason;
  std::vector<std::uint32_t> withheldPcs;
  std::optional<JournalBoundViolation> violation;
  int translatedDepth = 0;
  Core* core = nullptr;
  bool stopRequested = false;
  std::optional<SideEffect> stopEffect;
  std::array<std::uint32_t, 6> stopCallers{};
  std::size_t stopCallerCount = 0;
};

}  // namespace psx::cpu
