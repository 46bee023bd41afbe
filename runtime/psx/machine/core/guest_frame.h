#pragma once
// A guest stack frame opened by native code that replaces a guest routine: the stack pointer moves
// down by Size and the listed registers are saved at their offsets, exactly as the routine's own
// prologue would; closing reloads them (with any value the routine changed in the slot) and moves
// the stack pointer back.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/psx/machine/exec/executable_write_source.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"

struct GuestFrameSpill {
  std::uint32_t reg = 0;    // register number 0-31
  std::int32_t offset = 0;  // from the new stack pointer
};

template <std::uint32_t Size, std::size_t Count>
class GuestFrame {
 public:
  GuestFrame(Core* machine, const std::array<GuestFrameSpill, Count>& spill) : core(machine), spills(&spill) {
    std::uint32_t& sp = core->gpr[psx::cpu::kSp];
    sp -= Size;
    for (const GuestFrameSpill& s : *spills) {
      core->mem_w32(sp + static_cast<std::uint32_t>(s.offset), core->gpr[s.reg],
                    psx::cpu::ExecutableWriteSource::mapped_store);
    }
  }

  // The spill records must outlive the frame.
  GuestFrame(Core*, const std::array<GuestFrameSpill, Count>&&) = delete;

  ~GuestFrame() {
    const std::uint32_t sp = core->gpr[psx::cpu::kSp];
    for (const GuestFrameSpill& s : *spills) core->gpr[s.reg] = core->mem_r32(sp + static_cast<std::uint32_t>(s.offset));
    core->gpr[psx::cpu::kSp] = sp + Size;
  }

  GuestFrame(const GuestFrame&) = delete;
  GuestFrame& operator=(const GuestFrame&) = delete;

 private:
  Core* core;
  const std::array<GuestFrameSpill, Count>* spills;
};
