// R3000 instruction fields, the primary, SPECIAL, REGIMM and coprocessor codes, the register
// numbers the library names and word encoders: the one place every part of the runtime decodes
// and builds guest instructions with.
#pragma once

#include <cstdint>

// For 0x10A00006 the fields give major 4 (OP_BEQ), rs 5, rt 0 and immediate 6.
constexpr uint32_t op_major(uint32_t w) { return w >> 26; }
constexpr uint32_t op_rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t op_rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t op_rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t op_sa(uint32_t w) { return (w >> 6) & 31; }
constexpr uint32_t op_funct(uint32_t w) { return w & 63; }
constexpr uint32_t op_imm(uint32_t w) { return w & 0xFFFF; }
// Sign-extended into a u32, so plain unsigned addition also subtracts: 0xFFFC becomes 0xFFFFFFFC,
// which adds -4 by wrapping.
constexpr uint32_t op_simm(uint32_t w) { return uint32_t(int32_t(int16_t(w & 0xFFFF))); }
// A word index within a 256 MiB region: users shift it left by 2 and take the top four address
// bits from the PC.
constexpr uint32_t op_target(uint32_t w) { return w & 0x3FFFFFF; }
// A branch's signed offset, in words, from its delay slot.
constexpr int32_t branch_offset(uint32_t w) { return int32_t(int16_t(w & 0xFFFF)); }

enum mips_op : uint32_t {
  OP_SPECIAL = 0x00, OP_REGIMM = 0x01, OP_J = 0x02, OP_JAL = 0x03, OP_BEQ = 0x04, OP_BNE = 0x05,
  OP_BLEZ = 0x06, OP_BGTZ = 0x07, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_SLTI = 0x0A,
  OP_SLTIU = 0x0B, OP_ANDI = 0x0C, OP_ORI = 0x0D, OP_XORI = 0x0E, OP_LUI = 0x0F, OP_CP0 = 0x10,
  OP_CP2 = 0x12, OP_LB = 0x20, OP_LH = 0x21, OP_LWL = 0x22, OP_LW = 0x23, OP_LBU = 0x24, OP_LHU = 0x25,
  OP_LWR = 0x26, OP_SB = 0x28, OP_SH = 0x29, OP_SWL = 0x2A, OP_SW = 0x2B, OP_SWR = 0x2E,
  OP_LWC2 = 0x32, OP_SWC2 = 0x3A,
};

// Function codes, valid only under OP_SPECIAL; in an OP_ADDIU word the same low bits belong to the
// immediate.
enum mips_special : uint32_t {
  OP_SPECIAL_SLL = 0x00, OP_SPECIAL_SRL = 0x02, OP_SPECIAL_SRA = 0x03, OP_SPECIAL_SLLV = 0x04,
  OP_SPECIAL_SRLV = 0x06, OP_SPECIAL_SRAV = 0x07, OP_SPECIAL_JR = 0x08, OP_SPECIAL_JALR = 0x09,
  OP_SPECIAL_SYSCALL = 0x0C, OP_SPECIAL_BREAK = 0x0D, OP_SPECIAL_MFHI = 0x10,
  OP_SPECIAL_MTHI = 0x11, OP_SPECIAL_MFLO = 0x12, OP_SPECIAL_MTLO = 0x13, OP_SPECIAL_MULT = 0x18,
  OP_SPECIAL_MULTU = 0x19, OP_SPECIAL_DIV = 0x1A, OP_SPECIAL_DIVU = 0x1B, OP_SPECIAL_ADD = 0x20,
  OP_SPECIAL_ADDU = 0x21, OP_SPECIAL_SUB = 0x22, OP_SPECIAL_SUBU = 0x23, OP_SPECIAL_AND = 0x24,
  OP_SPECIAL_OR = 0x25, OP_SPECIAL_XOR = 0x26, OP_SPECIAL_NOR = 0x27, OP_SPECIAL_SLT = 0x2A,
  OP_SPECIAL_SLTU = 0x2B,
};

// These codes sit in the rt field; bit 4 marks the forms that also write the link register.
enum mips_regimm : uint32_t {
  OP_REGIMM_BLTZ = 0x00, OP_REGIMM_BGEZ = 0x01, OP_REGIMM_BLTZAL = 0x10, OP_REGIMM_BGEZAL = 0x11,
};

// Coprocessor sub-operations (bits 25-21).
enum mips_cp : uint32_t {
  // The rs field selects these; OP_CP0_RFE under OP_CP0 gives words from 0x42000000 up.
  OP_CP_MFC = 0x00, OP_CP_CFC = 0x02, OP_CP_MTC = 0x04, OP_CP_CTC = 0x06, OP_CP0_RFE = 0x10,
};

constexpr uint32_t REG_ZERO = 0, REG_AT = 1, REG_V0 = 2, REG_A0 = 4, REG_A1 = 5, REG_GP = 28,
                   REG_SP = 29, REG_RA = 31;

// Word encoders.
constexpr uint32_t mips_itype(uint32_t major, uint32_t rs, uint32_t rt, uint32_t imm) {
  // The mask keeps a negative imm from spilling into rt; the other fields are not masked and must
  // fit.
  return major << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t mips_rtype(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd,
                              uint32_t sa = 0) {
  // OP_SPECIAL is 0, so no primary code is merged: funct 0x21 with rs 4, rt 5 and rd 2 gives
  // 0x00851021.
  return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
