// A small guest machine for recompiler tests: 2 MiB RAM with three mirrors, BIOS, scratchpad and a
// hardware region served by callbacks, all on heap memory (a "sub-par" map).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "recompiler/dynarec.h"
#include "recompiler/mips.h"
#include "recompiler/state.h"

namespace kestrun::test {

class GuestMachine {
 public:
  // guarded_ram: RAM has callbacks (plain host accesses) that translated code skips inline under
  // the interest test, as the product's machine has.
  explicit GuestMachine(const dynarec_ops* extra = nullptr, bool with_hw_callbacks = true,
                        bool guarded_ram = false);
  ~GuestMachine();
  GuestMachine(const GuestMachine&) = delete;
  GuestMachine& operator=(const GuestMachine&) = delete;

  dynarec_state* state() const { return state_; }
  dynarec_registers& regs() const { return *dynarec_get_registers(state_); }
  uint32_t& gpr(uint32_t r) const { return regs().gpr[r]; }

  // Guest RAM access by guest address (KUSEG, KSEG0 or KSEG1), bypassing the recompiler.
  uint32_t read32(uint32_t addr) const;
  void write32(uint32_t addr, uint32_t value);
  uint8_t* ram() { return ram_.data(); }
  uint8_t* scratch() { return scratch_.data(); }
  uint8_t* bios() { return bios_.data(); }
  // Writes code words starting at addr (no invalidation: the test decides).
  void load(uint32_t addr, const std::vector<uint32_t>& words);

  // Runs from pc with the cycle count reset to 0, for at most `cycles` cycles.
  uint32_t run(uint32_t pc, uint32_t cycles = 0xFFFFFFFFu);
  uint32_t flags() const { return dynarec_exit_flags(state_); }
  uint32_t cycles() const { return state_->current_cycle; }

  std::vector<uint32_t> hw_writes;      // words stored through the hardware callbacks
  std::vector<uint32_t> ram_callbacks;  // addresses of RAM accesses that called back (guarded RAM)
  uint32_t hw_read_value = 0xCAFEF00D;
  int cop2_ops = 0;
  int ram_toggles = 0;

 private:
  std::vector<uint8_t> ram_, bios_, scratch_, hw_;
  dynarec_region map_[DYNAREC_MAP_ENTRIES]{};
  dynarec_region_ops hw_ops_{};
  dynarec_state* state_ = nullptr;
};

// Code addresses used by the tests.
constexpr uint32_t kCode = 0x80010000;
constexpr uint32_t kData = 0x80100000;
constexpr uint32_t kExit = 0x80000F00;  // holds BREAK: a clean end for test programs

// Assemblers for common words.
constexpr uint32_t NOP = 0;
constexpr uint32_t BREAK = 0x0000000D;
constexpr uint32_t SYSCALL = 0x0000000C;
inline uint32_t ADDIU(uint32_t rt, uint32_t rs, int32_t imm) { return mips_itype(OP_ADDIU, rs, rt, uint32_t(imm)); }
inline uint32_t ORI(uint32_t rt, uint32_t rs, uint32_t imm) { return mips_itype(OP_ORI, rs, rt, imm); }
inline uint32_t LUI(uint32_t rt, uint32_t imm) { return mips_itype(OP_LUI, 0, rt, imm); }
inline uint32_t LW(uint32_t rt, uint32_t rs, int32_t off) { return mips_itype(OP_LW, rs, rt, uint32_t(off)); }
inline uint32_t SW(uint32_t rt, uint32_t rs, int32_t off) { return mips_itype(OP_SW, rs, rt, uint32_t(off)); }
inline uint32_t BEQ(uint32_t rs, uint32_t rt, int32_t off) { return mips_itype(OP_BEQ, rs, rt, uint32_t(off)); }
inline uint32_t BNE(uint32_t rs, uint32_t rt, int32_t off) { return mips_itype(OP_BNE, rs, rt, uint32_t(off)); }
inline uint32_t ADDU(uint32_t rd, uint32_t rs, uint32_t rt) { return mips_rtype(OP_SPECIAL_ADDU, rs, rt, rd); }
inline uint32_t J(uint32_t target) { return OP_J << 26 | ((target >> 2) & 0x3FFFFFF); }
inline uint32_t JAL(uint32_t target) { return OP_JAL << 26 | ((target >> 2) & 0x3FFFFFF); }
inline uint32_t JR(uint32_t rs) { return mips_rtype(OP_SPECIAL_JR, rs, 0, 0); }

}  // namespace kestrun::test
