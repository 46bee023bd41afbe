#pragma once
// The game's start-up code from its first instruction to the head of its process loop, done
// natively: the game's own initialisation routines are called as guest calls in the same order,
// with the same arguments and return addresses, and the registers, stack and memory are left as
// the start-up code leaves them at the loop head. It never returns into the guest; the frame
// driver owns the loop.

#include <cstdint>
#include <span>

class Core;

namespace jostleton {

// The process-state word and the record the loop head leaves in it.
inline constexpr std::uint32_t kProcessStateWord = 0x8005B648;
inline constexpr std::uint32_t kFirstProcessState = 0x8004E0B8;
inline constexpr std::uint32_t kBootModuleBase = 0x80078C90;

// One guest call of the prefix: what is set up first, the guest instructions charged, the
// routine and the return address it is called with.
struct BootPrefixStep {
  void (*setUp)(Core& core);  // null: nothing
  std::uint32_t charge;
  std::uint32_t routine;
  std::uint32_t returnAddress;
};

std::span<const BootPrefixStep> bootPrefixSteps();

void runBootPrefix(Core& core);

}  // namespace jostleton
