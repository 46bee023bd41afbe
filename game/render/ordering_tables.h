#pragma once
// The game's two ordering tables of 4096 entries, swapped every displayed frame, and the guest
// pointer into the table being filled that has to follow the swap.

#include <cstdint>

class Core;

namespace jostleton::render {

inline constexpr std::uint32_t kOrderingTableSlots = 4096;
inline constexpr std::uint32_t kDrawBase = 0x800569D8;

// Names both tables for the GPU front end, so the record can tell their slots apart.
void nameOrderingTables(Core& core);
// Moves the draw-base pointer from the table at `from` to the same place in the table at `to`,
// when it points into the 16 KiB of the old one.
void followDrawBase(Core& core, std::uint32_t from, std::uint32_t to);

}  // namespace jostleton::render
