/*
 * Tells the Core where the game's two ordering tables are, and moves the guest's draw pointer
 * across when the other table takes over.
 */
#include "game/render/ordering_tables.h"

#include "game/frame/display_frame.h"
#include "runtime/psx/machine/exec/executable_write_source.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton::render {

void nameOrderingTables(Core& core) {
  constexpr psx::gpu::OtWalk kDescending = 0;
  core.otTables.name(0, kOrderingTableA, kOrderingTableSlots, 4, kDescending);
  core.otTables.name(0, kOrderingTableB, kOrderingTableSlots, 4, kDescending);
}

void followDrawBase(Core& core, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t word = core.mem_r32(kDrawBase);
  const std::uint32_t offset = word - from;
  // The subtraction wraps, so a pointer below `from` fails too; 4096 slots of 4 bytes end at
  // offset 0x3FFF.
  if (offset > 0x3FFF) return;
  core.mem_w32(kDrawBase, to + offset, psx::cpu::ExecutableWriteSource::mapped_store);
}

}  // namespace jostleton::render
