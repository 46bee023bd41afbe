#pragma once
// Guest addresses served by the host: native overrides the title installs over game routines
// (keyed by the code image that owns the address), the platform services, the BIOS call vectors
// and the pad work-area entries. The dispatcher decides for any pc which kind of service it is,
// caches that per dispatch generation, and runs the service as a host leaf that returns to ra.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/image_catalog.h"

class Core;

namespace psx::cpu {

class OverrideDifferential;

struct NativeKey {
  ImageIdentity image;
  std::uint32_t address = 0;

  friend bool operator==(const NativeKey&, const NativeKey&) = default;
};

// Whether an override's routine returns a value (the differential compares v0/v1 only then).
enum class NativeReturn : std::uint8_t { Void = 0, Value = 1 };

using NativeFunction = void (*)(Core*);

struct NativeRegistration {
  NativeKey key;
  std::string_view name;
  NativeFunction function = nullptr;
  NativeReturn returns = NativeReturn::Void;
};

enum class DispatchClass : std::uint8_t { guest_code = 0, host_service = 1, outside_images = 2 };

class NativeDispatcher {
 public:
  struct Entry {
    std::string name;
    NativeFunction function = nullptr;
    NativeReturn returns = NativeReturn::Void;
  };
  struct NativeKeyHash {
    std::size_t operator()(const NativeKey& key) const {
      const std::uint64_t id = key.image.id;
      const std::uint64_t generation = key.image.generation;
      return static_cast<std::size_t>((id >> 32) ^ (std::uint64_t{key.address} * 4) ^ id ^
                                      ((generation ^ (generation >> 32)) * 2));
    }
  };
  struct CacheEntry {
    std::uint64_t generation = 0;
    std::uint32_t pc = 0;
    DispatchClass kind = DispatchClass::guest_code;
    std::uint8_t padWorkArea = 0;
  };
  static constexpr std::size_t kCacheEntries = 16'384;

  explicit NativeDispatcher(Core& machine);
  ~NativeDispatcher();
  NativeDispatcher(const NativeDispatcher&) = delete;
  NativeDispatcher& operator=(const NativeDispatcher&) = delete;

  bool install(const NativeRegistration& registration);
  bool remove(const NativeKey& key);
  bool isInstalled(const NativeKey& key) const;
  // Installed and not suppressed.
  bool intercepts(const NativeKey& key) const;
  // Runs the override as a host leaf; nothing when it is not installed or is suppressed.
  std::optional<ExecutionResult> invoke(const NativeKey& key);
  // The cached class of a pc when it is current, else resolves it and fills the cache.
  DispatchClass classify(std::uint32_t pc) {
    const CacheEntry& entry = cache[(pc >> 2) & (kCacheEntries - 1)];
    if (entry.generation == generation && entry.pc == pc && entry.padWorkArea == 0) return entry.kind;
    return classifyUncached(pc);
  }
  DispatchClass classifyUncached(std::uint32_t pc);
  // The override differential, when configured, is asked first at every invoke.
  void attachDifferential(std::unique_ptr<OverrideDifferential> checker);
  // Switches an override off while the guest routine it replaces runs.
  void pushSuppression(const NativeKey& key);
  void popSuppression();
  bool suppressing() const { return !suppressions.empty(); }
  const Entry* find(const NativeKey& key) const;

 private:
  void changed(std::uint32_t address);
  void forgetCached(std::uint32_t address);

  Core& machine;
  std::uint64_t& generation;
  std::unordered_map<NativeKey, Entry, NativeKeyHash> registry;
  std::vector<NativeKey> suppressions;
  std::unique_ptr<std::array<CacheEntry, kCacheEntries>> cacheStorage;
  std::array<CacheEntry, kCacheEntries>& cache;

 public:
  std::unique_ptr<OverrideDifferential> differential;
};

// The Core's host-dispatch pc stack (read by the draw-ownership ledger): a push stores the pc
// while there is room and always counts; a pop never goes below 0.
void pushHostDispatchPc(Core& machine, std::uint32_t pc);
void popHostDispatchPc(Core& machine);

// The title's way to install: attributes the address to the active image that owns it.
std::optional<NativeKey> tryInstallNativeOverride(Core& machine, std::uint32_t address, std::string_view name,
                                                  NativeFunction function, NativeReturn returns);
// Runs the host service at pc (an override, a platform service, a BIOS vector, a pad action).
ExecutionResult dispatchGuestHostService(Core& machine, std::uint32_t pc);
// Runs any routine as a host leaf at pc.
ExecutionResult invokeNativeFunction(Core& machine, std::uint32_t pc, NativeFunction function);

}  // namespace psx::cpu
