#pragma once
// The BIOS kernel, emulated at the level of its calls. Guest code calls the BIOS by jumping to
// 0xA0, 0xB0 or 0xC0 with the function number in t1; the native dispatcher hands those calls to
// `dispatchBios`, which serves them on guest memory and returns to ra. `Hle` keeps the kernel
// state the served functions need: event slots, the interrupt chain, the heap, the device table,
// the kernel work area and the pad work area, plus the interrupt status and mask registers that
// the devices and the I/O dispatch write.
//
// One Hle is a member of each Game. Only the emulation thread touches it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/core/guest_span.h"

class Core;
namespace psx {
struct MachineParts;
}

namespace psx::hle {
class InterruptDelivery;
}

class Hle {
 public:
  static constexpr std::uint32_t kEventSlots = 16;
  static constexpr std::uint32_t kEventHandleBase = 0xF1000000;
  static constexpr std::uint32_t kEventModeCallback = 0x1000;
  static constexpr std::uint32_t kEventModeReady = 0x2000;
  static constexpr std::uint32_t kHeapBlocks = 4096;
  static constexpr std::uint32_t kMaxDevices = 4;
  static constexpr std::uint32_t kDeviceTable = 0x8000F900;
  static constexpr std::uint32_t kDeviceBlockBytes = 80;
  static constexpr std::uint32_t kDeviceNames = 0x8000FA40;
  static constexpr std::uint32_t kPadServiceWord = 0x000074B8;
  static constexpr std::uint32_t kWorkAreaMarkerAddress = 0x8000F16C;
  static constexpr std::uint32_t kWorkAreaMarker = 0x8000E000;
  static constexpr std::uint32_t kChainCapacity = 8;
  static constexpr std::uint32_t kExceptionStack = 0x8000E000;
  static constexpr std::uint32_t kInterruptReturn = 0xDEAD0000;

  struct EventSlot {
    std::uint32_t open = 0;
    std::uint32_t enabled = 0;
    std::uint32_t ready = 0;
    std::uint32_t eventClass = 0;
    std::uint32_t spec = 0;
    std::uint32_t mode = 0;
    std::uint32_t handler = 0;
  };

  struct HeapBlock {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint32_t used = 0;
  };

  // Reads a named file of the disc into the bytes; false when it cannot.
  using DiscReader = std::function<bool(const char* path, std::vector<std::uint8_t>& bytes)>;
  // 0: the pad work-area entry at 0xE884, 1: the one at 0xE894.
  using PadWorkAreaAction = std::uint8_t;

  // Work owed to the guest by a device path that must not run guest code itself (inside a guest
  // store); the interrupt poll delivers it.
  struct OwedEvent {
    std::uint32_t eventClass = 0;
    std::uint32_t spec = 0;
  };

  // Enters interrupt context for its lifetime: the register file is set aside and put back, also
  // when the guest run inside ends by an exception.
  class InterruptScope {
   public:
    InterruptScope(Hle& hle, Core& core);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

   private:
    Hle& hle;
    Core& core;
    std::array<std::uint32_t, 35> registers;  // r0-r31, hi, lo, pc
    std::uint32_t wasInInterrupt;
  };

  Hle() = default;
  Hle(const Hle&) = delete;
  Hle& operator=(const Hle&) = delete;

  // --- calls (hle.cpp) ---
  // Serves one call of vector 'A', 'B' or 'C'; false when the function is not served.
  bool dispatchBios(Core& core, char letter, std::uint32_t function);
  // False only for the C library leaves of vector A, which touch nothing but guest memory.
  bool biosCallKeepsHostState(char letter, std::uint32_t function) const;

  // --- events ---
  void deliverEvent(std::uint32_t eventClass, std::uint32_t spec);
  void unDeliverEvent(std::uint32_t eventClass, std::uint32_t spec);
  void oweEvent(std::uint32_t eventClass, std::uint32_t spec) { owedEvents.push_back({eventClass, spec}); }

  // --- kernel device table and work area ---
  void deviceAdd(std::string_view name);
  std::uint32_t deviceFind(std::string_view name);
  void deviceUnhook(std::uint32_t controlBlock);
  void workAreaInit();

  // --- pad work area ---
  bool dispatchPadBios(std::uint32_t function);
  bool isPadWorkAreaEntry(std::uint32_t address) const;
  std::optional<PadWorkAreaAction> padWorkAreaAction(std::uint32_t address) const;
  void applyPadWorkAreaAction(Core& core, PadWorkAreaAction action);
  bool biosPadShouldService() const;

  // --- heap (libc.cpp) ---
  void heapInit(GuestSpan span);
  std::uint32_t heapAlloc(std::uint32_t bytes);
  void heapFree(std::uint32_t address);
  std::uint32_t heapBlockSize(std::uint32_t address) const;

  // --- interrupts (interrupts.cpp) ---
  void irqEnq(std::uint32_t priority, std::uint32_t element);
  void irqDeq(std::uint32_t element);
  void irqPoll(Core& core);
  psx::cpu::ExecutionResult runAsInterrupt(Core& core, std::uint32_t function);
  static void enterExceptionStack(Core& core);
  bool canDispatchInterrupt(const Core& core) const;

  // --- members, in this order ---
  psx::MachineParts* parts = nullptr;
  std::array<EventSlot, kEventSlots> events{};
  std::uint32_t deliveringEvent = 0;
  std::array<HeapBlock, kHeapBlocks> heapBlocks{};
  std::int32_t heapBlockCount = 0;
  std::uint32_t heapBase = 0;
  std::uint32_t heapSize = 0;
  std::uint32_t heapReady = 0;
  std::uint32_t heapRefusals = 0;
  std::uint32_t workAreaReady = 0;
  std::uint8_t padInitialised = 0;
  std::uint8_t padStarted = 0;
  std::int32_t deviceCount = 0;
  std::uint32_t customExitBuffer = 0;
  std::uint32_t irqEnabled = 1;
  DiscReader discReader;
  std::uint32_t iStat = 0;
  std::uint32_t iMask = 0;
  std::array<std::uint32_t, kChainCapacity> chainElements{};
  std::array<std::uint32_t, kChainCapacity> chainPriorities{};
  std::int32_t chainCount = 0;
  std::uint32_t inInterrupt = 0;
  std::uint32_t customExitActive = 0;
  std::uint32_t declinedCritical = 0;
  std::uint32_t declinedNested = 0;
  std::uint32_t declinedTransient = 0;
  std::uint32_t declineReports = 0;
  std::uint32_t lastUnclaimed = 0xFFFFFFFF;
  std::vector<OwedEvent> owedEvents;
  // A native library the poll asks after the guest's own handlers, when one is installed.
  const psx::hle::InterruptDelivery* nativeDelivery = nullptr;

 private:
  Core& core() const;
  bool dispatchA0(Core& core, std::uint32_t function);
  bool dispatchB0(Core& core, std::uint32_t function);
  bool dispatchC0(Core& core, std::uint32_t function);
  void openEvent(Core& core);
  EventSlot* eventSlot(std::uint32_t handle);
  std::uint32_t readDeviceName(std::uint32_t controlBlock, char (&name)[16]);
  void countDecline();
  void deliverOwedEvents();
};

namespace psx::hle {

// A0 0x51: always served; loads the named PS-X EXE or refuses with v0 = -1.
bool dispatchLoadExec(Core& core, const Hle::DiscReader& reader);

}  // namespace psx::hle

namespace psx::cpu {
// SYSCALL at pc: 0 serviced (the executor continues at pc + 4), 1 unsupported selector, 2 no Game.
std::uint8_t handleSyscall(Core& machine, std::uint32_t pc);
}  // namespace psx::cpu
