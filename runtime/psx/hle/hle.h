#pragma once
// BIOS state held by the Game: the interrupt status and mask registers, the critical-section
// flag, and BIOS events owed to the guest. Kernel calls and interrupt delivery arrive with the
// BIOS emulation; owed events are delivered by its interrupt poll at the next boundary, so that
// no device path runs guest code from inside a memory access.
//
// Until the BIOS emulation lands, the hooks the execution engine calls are the least they can be:
// no kernel call is served, the pad work area has no entries, and the interrupt poll only clears
// the pending bit (no handler chain exists to deliver into).

#include <cstdint>
#include <optional>
#include <vector>

class Core;

class Hle {
 public:
  struct OwedEvent {
    std::uint32_t eventClass = 0;
    std::uint32_t spec = 0;
  };

  void oweEvent(std::uint32_t eventClass, std::uint32_t spec) { owedEvents.push_back({eventClass, spec}); }

  // Delivers pending interrupts into the guest's handlers.
  void irqPoll(Core& machine);
  // Serves a BIOS call of table 'A', 'B' or 'C'; false when the call is not implemented.
  bool dispatchBios(Core& machine, char table, std::uint32_t function);
  // Whether a BIOS call keeps host-side state a discarded run cannot undo.
  bool biosCallKeepsHostState(char table, std::uint32_t function) const;
  bool isPadWorkAreaEntry(std::uint32_t pc) const;
  std::optional<std::uint8_t> padWorkAreaAction(std::uint32_t pc) const;
  void applyPadWorkAreaAction(Core& machine, std::uint8_t action);

  std::uint32_t iStat = 0;
  std::uint32_t iMask = 0;
  bool criticalSection = false;
  std::vector<OwedEvent> owedEvents;
};

namespace psx::cpu {
// SYSCALL at pc: 0 serviced (the executor continues at pc + 4), 1 unsupported selector, 2 no Game.
std::uint8_t handleSyscall(Core& machine, std::uint32_t pc);
}  // namespace psx::cpu
