#pragma once
// BIOS state held by the Game: the interrupt status and mask registers, the critical-section
// flag, and BIOS events owed to the guest. Kernel calls and interrupt delivery arrive with the
// BIOS emulation; owed events are delivered by its interrupt poll at the next boundary, so that
// no device path runs guest code from inside a memory access.

#include <cstdint>
#include <vector>

class Core;

class Hle {
 public:
  struct OwedEvent {
    std::uint32_t eventClass = 0;
    std::uint32_t spec = 0;
  };

  // Delivers pending interrupts into the guest's handlers; none are registered yet.
  void irqPoll(Core&) {}
  void oweEvent(std::uint32_t eventClass, std::uint32_t spec) { owedEvents.push_back({eventClass, spec}); }

  std::uint32_t iStat = 0;
  std::uint32_t iMask = 0;
  bool criticalSection = false;
  std::vector<OwedEvent> owedEvents;
};
