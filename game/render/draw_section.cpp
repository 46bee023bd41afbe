/*
 * Redraws the scene by dispatching the root scene's routine at +8 with the stack at the
 * scratchpad's top, yielding no list when the dispatch fails, and recognises the list's starting
 * entries.
 */
#include "game/render/draw_section.h"

#include "game/frame/display_frame.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/present/guest_redraw.h"

namespace jostleton {
namespace {

constexpr std::uint32_t kDrawRootScene = 0x8004E0DC;
constexpr std::uint32_t kScratchpadTop = 0x1F8003FC;
constexpr std::uint32_t kLastEntry = 0x3FFC;

}  // namespace

std::optional<std::uint32_t> DrawSection::draw(Core& core, psx::present::GuestRedraw& redraw) const {
  const std::uint32_t present = core.mem_r32(core.mem_r32(kDrawRootScene) + 8);
  core.gpr[psx::cpu::kSp] = kScratchpadTop;
  if (!redraw.dispatch(present, {})) return std::nullopt;
  return core.mem_r32(kCurrentOrderingTable) + kLastEntry;
}

bool DrawSection::linked(std::uint32_t address) const {
  // Drops the segment and byte bits, so 0x80012344 and 0xA0012344 both compare as 0x12344.
  const std::uint32_t entry = address & 0x1FFFFC;
  return entry == ((kOrderingTableA + kLastEntry) & 0x1FFFFC) || entry == ((kOrderingTableB + kLastEntry) & 0x1FFFFC);
}

}  // namespace jostleton
