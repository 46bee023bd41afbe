// Encoders of the MIPS instructions that tests place in guest RAM word by word, with the
// register numbers native code uses.
#pragma once

#include <cstdint>

#include "recompiler/mips_fields.h"
#include "runtime/psx/machine/exec/registers.h"

namespace kestrun::test::mips {

using namespace psx::cpu;  // NOLINT: register numbers

// The masks in this group keep an immediate inside the low 16 bits of the instruction word, clear
// of the register and opcode fields. A full address takes two words: lui with addr >> 16, then ori
// with addr, whose upper half the mask drops.
constexpr std::uint32_t lui(std::uint32_t rt, std::uint32_t imm) { return mips_itype(OP_LUI, 0, rt, imm & 0xFFFF); }
constexpr std::uint32_t ori(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) { return mips_itype(OP_ORI, rs, rt, imm & 0xFFFF); }
// The cast and mask turn a negative immediate into its 16-bit two's complement, so -4 is encoded
// as 0xFFFC. The CPU sign-extends it, unlike ori's, so values outside -32768 to 32767 come out as
// a different number.
constexpr std::uint32_t addiu(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {
  return mips_itype(OP_ADDIU, rs, rt, static_cast<std::uint32_t>(imm) & 0xFFFF);
}
// Loads and stores take their arguments in assembly order, rt, offset(rs), while mips_itype wants
// the base register first.
constexpr std::uint32_t lw(std::uint32_t rt, std::int32_t offset, std::uint32_t rs) {
  return mips_itype(OP_LW, rs, rt, static_cast<std::uint32_t>(offset) & 0xFFFF);
}
constexpr std::uint32_t sw(std::uint32_t rt, std::int32_t offset, std::uint32_t rs) {
  return mips_itype(OP_SW, rs, rt, static_cast<std::uint32_t>(offset) & 0xFFFF);
}
// For an unaligned word on this little-endian CPU, swl takes the offset of the last byte (offset +
// 3) and swr that of the first.
constexpr std::uint32_t swl(std::uint32_t rt, std::int32_t offset, std::uint32_t rs) {
  return mips_itype(OP_SWL, rs, rt, static_cast<std::uint32_t>(offset) & 0xFFFF);
}
constexpr std::uint32_t swr(std::uint32_t rt, std::int32_t offset, std::uint32_t rs) {
  return mips_itype(OP_SWR, rs, rt, static_cast<std::uint32_t>(offset) & 0xFFFF);
}
// The distance counts instructions from the delay slot, not from the branch: -1 branches to
// itself, 1 skips just the delay slot. The word after the branch runs either way.
constexpr std::uint32_t bne(std::uint32_t rs, std::uint32_t rt, std::int32_t words) {
  return mips_itype(OP_BNE, rs, rt, static_cast<std::uint32_t>(words) & 0xFFFF);
}
constexpr std::uint32_t sll(std::uint32_t rd, std::uint32_t rt, std::uint32_t sa) { return mips_rtype(OP_SPECIAL_SLL, 0, rt, rd, sa); }
constexpr std::uint32_t srl(std::uint32_t rd, std::uint32_t rt, std::uint32_t sa) { return mips_rtype(OP_SPECIAL_SRL, 0, rt, rd, sa); }
constexpr std::uint32_t addu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) { return mips_rtype(OP_SPECIAL_ADDU, rs, rt, rd); }
constexpr std::uint32_t subu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) { return mips_rtype(OP_SPECIAL_SUBU, rs, rt, rd); }
constexpr std::uint32_t or_(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) { return mips_rtype(OP_SPECIAL_OR, rs, rt, rd); }
constexpr std::uint32_t sltu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) { return mips_rtype(OP_SPECIAL_SLTU, rs, rt, rd); }
constexpr std::uint32_t jr(std::uint32_t rs) { return mips_rtype(OP_SPECIAL_JR, rs, 0, 0); }
constexpr std::uint32_t brk() { return OP_SPECIAL_BREAK; }
// The low 26 bits hold the word address, so 0x80010000 gives the field 0x4000. The top four
// address bits come from the delay slot's own address, so caller and target must share a 256 MiB
// region.
constexpr std::uint32_t jal(std::uint32_t target) { return (OP_JAL << 26) | ((target >> 2) & 0x03FFFFFF); }

}  // namespace kestrun::test::mips
