/*
 * Decides whether a guest address is served by the host and, if so, runs the native code in place
 * of the guest routine. A pc is resolved to an override, a platform routine, a BIOS vector or a
 * pad action, and the chosen one runs inside a scope that sends the guest back to the ra it had on
 * entry. Overrides sit in a registry keyed by image and address; changing it advances the Core's
 * catalog generation, which makes cached classes stale. Suppressing an override hides it without
 * removing it, so the guest routine can run in its place.
 */
#include "runtime/psx/machine/exec/native_dispatcher.h"

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/override_differential.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/hle/platform_hle.h"

namespace psx::cpu {
namespace {

constexpr std::string_view kDispatchChannel = "native-dispatch";

// What resolving a pc found.
struct HostDispatch {
  DispatchClass kind = DispatchClass::guest_code;
  NativeKey overrideKey;
  PlatformHle::Routine platformService = nullptr;
  std::uint8_t padAction = 0;
  bool isPadAction = false;
  char biosTable = 0;
};

// The order of the tests sets the priority: an installed override wins over a platform routine at
// the same pc, then come the BIOS vectors and the pad entries. At most one service field is filled
// in, and dispatchGuestHostService and journalKind rely on that to tell the kinds apart.
HostDispatch resolveHostDispatch(Core& machine, std::uint32_t pc) {
  const std::uint32_t physical = psx::physicalAddress(pc);
  const std::optional<ImageIdentity> owner = machine.imageCatalog().resolve(pc);
  // Address 0 is kept out, so an override registered there does not take effect; a jump to 0 is
  // left to the later tests.
  if (physical != 0 && owner && machine.nativeDispatcher->intercepts({*owner, pc})) {
    HostDispatch found{DispatchClass::host_service};
    found.overrideKey = {*owner, pc};
    return found;
  }
  if (machine.parts != nullptr) {
    if (PlatformHle::Routine routine = machine.parts->platformHle.lookup(pc)) {
      HostDispatch found{DispatchClass::host_service};
      found.platformService = routine;
      return found;
    }
    if (physical == 0xA0 || physical == 0xB0 || physical == 0xC0) {
      HostDispatch found{DispatchClass::host_service};
      // Maps the vector to its table letter: 0xB0 gives (0xB0 - 0xA0) / 0x10 = 1, hence 'B'.
      found.biosTable = static_cast<char>('A' + (physical - 0xA0) / 0x10);
      return found;
    }
    if (const std::optional<std::uint8_t> action = machine.parts->hle.padWorkAreaAction(pc)) {
      HostDispatch found{DispatchClass::host_service};
      found.padAction = *action;
      found.isPadAction = true;
      return found;
    }
  }
  // A host service with no service field set. dispatchGuestHostService treats it as a plain return
  // to ra.
  if (physical == 0) return {DispatchClass::host_service};
  return {owner ? DispatchClass::guest_code : DispatchClass::outside_images};
}

// One native routine standing in for a guest routine: it runs at the routine's pc and returns to
// the ra the guest had when the leaf began, whatever the routine did to ra.
class NativeExecutionScope {
 public:
  // Captures ra and the previous pc before the routine can change them, then makes the leaf's
  // address the current pc.
  NativeExecutionScope(Core& owner, std::uint32_t leafPc)
      : machine(owner), previousPc(owner.pc), previousLeafPc(owner.hostLeafPc), entryRa(owner.gpr[kRa]) {
    machine.hostLeafPc = leafPc;
    machine.pc = leafPc;
  }
  ~NativeExecutionScope() {
    machine.hostLeafPc = previousLeafPc;
    // When this leaf ran inside another one, the outer leaf gets its pc back. The outermost leaf
    // leaves the pc that complete() chose, because that is where the guest goes on.
    if (previousLeafPc != 0) machine.pc = previousPc;
  }
  NativeExecutionScope(const NativeExecutionScope&) = delete;
  NativeExecutionScope& operator=(const NativeExecutionScope&) = delete;

  ExecutionResult complete() {
    ExecutionControl& control = machine.executionControl();
    // Noted before consume() takes the request. An exit requested with pc 0 names no place to go
    // on, so the machine is then set to the entry ra.
    const bool withoutPc = control.pending() && control.pending()->pc == 0;
    if (std::optional<ExecutionResult> requested = control.consume(entryRa, 0)) {
      if (withoutPc) machine.pc = entryRa;
      return *requested;
    }
    machine.pc = entryRa;
    return {ExecutionExitReason::guest_return, entryRa, 0, {}};
  }

 private:
  Core& machine;
  std::uint32_t previousPc;
  std::uint32_t previousLeafPc;
  std::uint32_t entryRa;
};

template <typename Routine>
ExecutionResult runHostLeaf(Core& machine, std::uint32_t pc, Routine&& routine) {
  NativeExecutionScope scope(machine, pc);
  routine();
  return scope.complete();
}

// Platform service is the fallback, so this must be called just for a dispatch that has something
// to run.
SideEffectKind journalKind(const HostDispatch& found) {
  if (found.overrideKey.image.id != 0) return SideEffectKind::NestedOverride;
  if (found.biosTable != 0) return SideEffectKind::BiosCall;
  if (found.isPadAction) return SideEffectKind::PadWorkArea;
  return SideEffectKind::PlatformService;
}

// Pushes a pc on the Core's host-dispatch stack for the scope's life.
class HostDispatchPush {
 public:
  HostDispatchPush(Core& owner, std::uint32_t pc) : machine(owner) { pushHostDispatchPc(machine, pc); }
  ~HostDispatchPush() { popHostDispatchPc(machine); }
  HostDispatchPush(const HostDispatchPush&) = delete;
  HostDispatchPush& operator=(const HostDispatchPush&) = delete;

 private:
  Core& machine;
};

}  // namespace

// The generation is a reference to the Core's own counter, so a change made to it elsewhere also
// makes this cache stale. The cache reference is bound to the heap array, so cacheStorage has to
// stay declared ahead of cache.
NativeDispatcher::NativeDispatcher(Core& owner)
    : machine(owner),
      generation(owner.catalogGeneration),
      cacheStorage(std::make_unique<std::array<CacheEntry, kCacheEntries>>()),
      cache(*cacheStorage) {
  registry.max_load_factor(1.0f);
}

NativeDispatcher::~NativeDispatcher() = default;

void NativeDispatcher::attachDifferential(std::unique_ptr<OverrideDifferential> checker) {
  differential = std::move(checker);
}

void NativeDispatcher::changed(std::uint32_t address) {
  // Makes all cached classes stale at once, since classify() compares each entry's generation with
  // this one.
  ++generation;
  const std::uint32_t physical = psx::physicalAddress(address);
  // Drops translated code covering the one instruction word at the address, so code built under
  // the old registration is not reused.
  machine.dynarecExecutor().invalidate({physical, physical + 4}, ExecutableWriteSource::native);
}

// The slot comes from the word address modulo 16384, so addresses 64 KiB apart share one. Clearing
// a neighbour's entry this way does no harm beyond a fresh lookup.
void NativeDispatcher::forgetCached(std::uint32_t address) { cache[(address >> 2) & (kCacheEntries - 1)].generation = 0; }

// Refuses an incomplete registration or a key already taken; replacing an override means removing
// the old one first. Nothing is invalidated when it refuses.
bool NativeDispatcher::install(const NativeRegistration& registration) {
  const NativeKey& key = registration.key;
  if (key.image.id == 0 || key.image.generation == 0 || registration.function == nullptr || registration.name.empty()) {
    brisel::error(kDispatchChannel, "refused incomplete native override registration");
    return false;
  }
  if (const auto existing = registry.find(key); existing != registry.end()) {
    brisel::error(kDispatchChannel, "refused duplicate override '{}' at image {}:{} address 0x{:08X}; owned by '{}'",
                  registration.name, key.image.id, key.image.generation, key.address, existing->second.name);
    return false;
  }
  // The name is copied into the entry, since the registration holds just a view of it.
  registry.emplace(key, Entry{std::string(registration.name), registration.function, registration.returns});
  changed(key.address);
  return true;
}

bool NativeDispatcher::remove(const NativeKey& key) {
  if (registry.erase(key) == 0) return false;
  changed(key.address);
  return true;
}

bool NativeDispatcher::isInstalled(const NativeKey& key) const { return registry.contains(key); }

// The pointer stays valid until that key is removed, because unordered_map does not move its
// elements on rehash.
const NativeDispatcher::Entry* NativeDispatcher::find(const NativeKey& key) const {
  const auto it = registry.find(key);
  return it != registry.end() ? &it->second : nullptr;
}

// Suppressions form a stack that may hold the same key twice. The override comes back after the
// last matching entry is popped.
bool NativeDispatcher::intercepts(const NativeKey& key) const {
  if (!isInstalled(key)) return false;
  for (const NativeKey& suppressed : suppressions) {
    if (suppressed == key) return false;
  }
  return true;
}

std::optional<ExecutionResult> NativeDispatcher::invoke(const NativeKey& key) {
  if (!intercepts(key)) return std::nullopt;
  // The lookup needs no check, since intercepts() has just found the key installed.
  const Entry& entry = registry.find(key)->second;
  if (differential) {
    // An empty answer means the differential did not take this call, and the native function runs
    // directly.
    if (std::optional<ExecutionResult> shadowed = differential->intercept(key, entry.name, entry.function, entry.returns)) {
      return shadowed;
    }
  }
  return invokeNativeFunction(machine, key.address, entry.function);
}

DispatchClass NativeDispatcher::classifyUncached(std::uint32_t pc) {
  const DispatchClass kind = resolveHostDispatch(machine, pc).kind;
  const bool pad = machine.parts != nullptr && machine.parts->hle.isPadWorkAreaEntry(pc);
  // Pad entries are stored with their flag set, which classify() does not accept as a hit, so they
  // are resolved afresh on each query.
  cache[(pc >> 2) & (kCacheEntries - 1)] = {generation, pc, kind, static_cast<std::uint8_t>(pad ? 1 : 0)};
  return kind;
}

void NativeDispatcher::pushSuppression(const NativeKey& key) {
  suppressions.push_back(key);
  // Clears one slot and leaves the generation alone, so the other cached classes survive.
  forgetCached(key.address);
}

void NativeDispatcher::popSuppression() {
  if (suppressions.empty()) return;
  // Copied out before pop_back() destroys the element, as the address is still needed.
  const NativeKey key = suppressions.back();
  suppressions.pop_back();
  forgetCached(key.address);
}

void pushHostDispatchPc(Core& machine, std::uint32_t pc) {
  // Beyond 256 nested dispatches the pc is dropped but the depth still grows, so later pops stay
  // paired with their pushes. A reader has to limit the depth to the array size.
  if (machine.hostDispatchDepth <= 255) machine.hostDispatchPcs[static_cast<std::size_t>(machine.hostDispatchDepth)] = pc;
  ++machine.hostDispatchDepth;
}

void popHostDispatchPc(Core& machine) {
  if (machine.hostDispatchDepth > 0) --machine.hostDispatchDepth;
}

std::optional<NativeKey> tryInstallNativeOverride(Core& machine, std::uint32_t address, std::string_view name,
                                                  NativeFunction function, NativeReturn returns) {
  if (function == nullptr) {
    brisel::error(kDispatchChannel, "cannot install '{}' at 0x{:08X}: it has no native implementation", name, address);
    return std::nullopt;
  }
  // The key carries the owning image's identity, so the override does not apply to another image
  // later loaded at the same address.
  const std::optional<ImageIdentity> owner = machine.imageCatalog().resolve(address);
  if (!owner) {
    brisel::error(kDispatchChannel,
                  "cannot install '{}' at 0x{:08X}: no active image owns that address, so it cannot be attributed to "
                  "whichever module happens to be resident",
                  name, address);
    return std::nullopt;
  }
  const NativeKey key{*owner, address};
  if (!machine.nativeDispatcher->install({key, name, function, returns})) return std::nullopt;
  return key;
}

ExecutionResult invokeNativeFunction(Core& machine, std::uint32_t pc, NativeFunction function) {
  return runHostLeaf(machine, pc, [&] { function(&machine); });
}

// Runs whatever resolveHostDispatch finds, after asking the active journal, and reports an exit to
// the caller. A pc with no host service or no owning image comes back as a fault rather than being
// run.
ExecutionResult dispatchGuestHostService(Core& machine, std::uint32_t pc) {
  const HostDispatch found = resolveHostDispatch(machine, pc);
  if (found.kind == DispatchClass::outside_images) {
    const bool claimed = machine.imageCatalog().resolve(pc).has_value();
    brisel::error(kDispatchChannel, "guest address 0x{:08X} resolves to zero or multiple active code images; image identity lookup: {}",
                  pc, claimed ? "CLAIMED by an active image" : "claimed by none");
    return {ExecutionExitReason::fault, pc, 0, "ambiguous code-image identity"};
  }
  if (found.kind == DispatchClass::guest_code) return {ExecutionExitReason::fault, pc, 0, "guest address has no host service"};

  // False for the jump to address 0, which has no effects to journal.
  const bool runsSomething = found.platformService != nullptr || found.isPadAction || found.biosTable != 0 ||
                             found.overrideKey.image.id != 0;
  // The BIOS function number is the low byte of t1, so 0x13F selects 0x3F. It is read before the
  // service runs and may change the register.
  const std::uint32_t function = found.biosTable != 0 ? (machine.gpr[kT1] & 0xFF) : 0;
  if (runsSomething && machine.activeJournal != nullptr) {
    bool keepsState = false;
    // The parts pointer is not tested again: a BIOS table is set just when it was non-null.
    if (found.biosTable != 0) keepsState = machine.parts->hle.biosCallKeepsHostState(found.biosTable, function);
    if (found.isPadAction) keepsState = true;
    const auto state = keepsState ? SideEffectJournal::HostState::Kept : SideEffectJournal::HostState::None;
    if (!machine.activeJournal->admitHostService(journalKind(found), pc, function, state)) {
      // Skipped: the guest goes on as if the service had returned.
      const std::uint32_t ra = machine.gpr[kRa];
      machine.pc = ra;
      return {ExecutionExitReason::guest_return, ra, 0, {}};
    }
  }
  if (found.platformService != nullptr) {
    return runHostLeaf(machine, pc, [&] { found.platformService(machine); });
  }
  if (found.isPadAction) {
    return runHostLeaf(machine, pc, [&] { machine.parts->hle.applyPadWorkAreaAction(machine, found.padAction); });
  }
  if (found.biosTable != 0) {
    bool implemented = true;
    ExecutionResult result =
        runHostLeaf(machine, pc, [&] { implemented = machine.parts->hle.dispatchBios(machine, found.biosTable, function); });
    // The leaf has already finished by now; its result is discarded for a fault that names the
    // called pc.
    if (!implemented) {
      brisel::error(kDispatchChannel, "unimplemented BIOS {}0:0x{:02X}", found.biosTable, function);
      return {ExecutionExitReason::fault, pc, 0, "unimplemented BIOS service"};
    }
    return result;
  }
  if (found.overrideKey.image.id != 0) {
    std::optional<ExecutionResult> result;
    {
      // The inner block pops the pc before the result is looked at. Overrides alone go on this
      // stack, not the other services.
      HostDispatchPush push(machine, pc);
      result = machine.nativeDispatcher->invoke(found.overrideKey);
    }
    // invoke() checks the registration again, so an override removed or suppressed since it was
    // resolved ends here.
    if (!result) return {ExecutionExitReason::fault, pc, 0, "native override disappeared during dispatch"};
    return *result;
  }
  // Reached for address 0: a jump there with ra 0x80012340 simply goes on at 0x80012340.
  const std::uint32_t ra = machine.gpr[kRa];
  machine.pc = ra;
  return {ExecutionExitReason::guest_return, ra, 0, {}};
}

}  // namespace psx::cpu
