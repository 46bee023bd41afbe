// Known-bits analysis: per GPR the bits whose value is certain and the bits certain to copy bit 31.
// Every rule here must be sound: "unknown" is always an acceptable answer.
#include "recompiler/constprop.h"

#include "recompiler/instruction_rules.h"
#include "recompiler/mips.h"

namespace {

using cp = dynarec_constprop_data;

// The fields are value, known mask and sign mask, and the rules below keep a value bit at 0
// wherever its known bit is 0. A sign mask of 0 still leaves bit 31 trivially equal to itself,
// which is why some users add 0x80000000 back in.
constexpr cp kUnknown{0, 0, 0};
cp known(uint32_t v) { return cp{v, 0xFFFFFFFFu, 0}; }

uint32_t ones(const cp& a) { return a.value & a.known; }
uint32_t zeros(const cp& a) { return ~a.value & a.known; }

// Sum of two known-bits values with a known carry-in.
cp add_bits(const cp& a, const cp& b, bool carry) {
  const uint32_t a_max = ~zeros(a), b_max = ~zeros(b);
  const uint32_t a_min = ones(a), b_min = ones(b);
  const uint32_t sum_zero = a_max + b_max + (carry ? 1 : 0);  // unknown bits all ones
  const uint32_t sum_one = a_min + b_min + (carry ? 1 : 0);    // unknown bits all zeros
  // XOR of a sum with its two addends leaves the carry into each bit; the zero masks stand in for
  // a_max and b_max because the two complements cancel.
  const uint32_t carry_known_zero = ~(sum_zero ^ zeros(a) ^ zeros(b));
  const uint32_t carry_known_one = sum_one ^ ones(a) ^ ones(b);
  const uint32_t k = a.known & b.known & (carry_known_zero | carry_known_one);
  return cp{sum_one & k, k, 0};
}

// Complementing every bit keeps copies of bit 31 equal to it, so the sign mask carries over
// unchanged.
cp invert(const cp& a) { return cp{~a.value & a.known, a.known, a.sign}; }

bool bit31_known(const cp& a) { return a.known & 0x80000000u; }

// Signed or unsigned comparison of two known-bits values (1 when a < b).
cp slt_bits(const cp& a, const cp& b, bool is_signed) {
  if (is_signed && bit31_known(a) && bit31_known(b) &&
      ((a.value ^ b.value) & 0x80000000u))
    return known((a.value & 0x80000000u) ? 1 : 0);
  for (int i = 31; i >= 0; --i) {
    const uint32_t m = 1u << i;
    // All higher bits were equal and known, so an unknown bit here leaves the outcome open. The
    // result is still 0 or 1, hence bits 31 to 1 are known zero.
    if (!(a.known & m) || !(b.known & m)) return cp{0, 0xFFFFFFFEu, 0};
    if ((a.value ^ b.value) & m) {
      bool a_less = !(a.value & m);
      // In a signed compare a set bit 31 means the smaller value, the reverse of the other bits:
      // 0xFFFFFFFF against 0 gives 1 signed and 0 unsigned.
      if (is_signed && i == 31) a_less = !a_less;
      return known(a_less ? 1 : 0);
    }
  }
  return known(0);
}

// Needs s below 32. Vacated low bits become known zeros, and the sign mask moves up with the bits:
// 0xFFFF8000 shifted by 4 becomes 0xFFF80000.
cp shift_left(const cp& a, uint32_t s) {
  if (s == 0) return a;
  return cp{a.value << s, (a.known << s) | ((1u << s) - 1), a.sign << s};
}
cp shift_right_logical(const cp& a, uint32_t s) {
  // A shift by zero must keep the sign mask; a larger one clears bit 31, so the copies no longer
  // match it.
  if (s == 0) return a;
  return cp{a.value >> s, (a.known >> s) | ~(0xFFFFFFFFu >> s), 0};
}
cp shift_right_arith(const cp& a, uint32_t s) {
  // An unknown bit 31 is itself smeared downwards, so it seeds the sign mask: a fully unknown
  // value shifted by 24 gets sign 0xFFFFFF80. If bit 31 is known, the arithmetic shift of value
  // and known spreads it as ordinary known bits.
  const uint32_t sign = ((bit31_known(a) ? 0 : 0x80000000u) | a.sign);
  return cp{uint32_t(int32_t(a.value) >> s), uint32_t(int32_t(a.known) >> s),
            uint32_t(int32_t(sign) >> s)};
}

// MIPS variable shifts use only the low five bits of the amount, so the rest may stay unknown.
bool low5_known(const cp& a) { return (a.known & 31) == 31; }

cp sign_extend_from(const cp& a, uint32_t bits) {
  const uint32_t top = 1u << (bits - 1);
  const uint32_t low_mask = (1u << bits) - 1;
  if (a.known & top) {
    uint32_t v = a.value & low_mask;
    if (v & top) v |= ~low_mask;
    return cp{v, (a.known & low_mask) | ~low_mask, 0};
  }
  // The source's top bit is unknown, yet that bit and everything above it will agree. For 8 bits,
  // only the low 7 can stay known and sign becomes 0xFFFFFF80.
  return cp{a.value & (top - 1), a.known & (top - 1), ~(top - 1)};
}

// Sign mask of ORI/XORI: the upper half keeps copying bit 31 only when the low half is untouched.
uint32_t or_sign(const cp& rs) { return (rs.sign & 0xFFFF) ? 0xFFFF0000u : rs.sign; }

// Records what must hold when the branch was not taken, so each fact is the opposite of the branch
// condition: falling past BLTZ means bit 31 is clear, and falling past BNE against register 0
// means the other register is zero.
void learn_from_branch(const uint32_t w, cp v[32]) {
  const uint32_t m = op_major(w);
  const uint32_t rs = op_rs(w), rt = op_rt(w);
  auto set31 = [&](uint32_t reg, bool one) {
    if (!reg) return;
    v[reg].known |= 0x80000000u;
    v[reg].value = one ? v[reg].value | 0x80000000u : v[reg].value & 0x7FFFFFFFu;
  };
  if (m == OP_REGIMM) {
    if (rt == OP_REGIMM_BLTZ || rt == OP_REGIMM_BLTZAL) set31(rs, false);
    if (rt == OP_REGIMM_BGEZ || rt == OP_REGIMM_BGEZAL) set31(rs, true);
  } else if (m == OP_BLEZ) {
    set31(rs, false);
  } else if (m == OP_BNE) {
    if (rs == 0 && rt)
      v[rt] = known(0);
    else if (rt == 0 && rs)
      v[rs] = known(0);
  }
}

// Applies one instruction to the state in v. Results are computed by value before being stored, so
// a destination may also be a source.
void transfer(const opcode& op, cp v[32]) {
  const uint32_t w = op.c;
  const uint32_t rs = op_rs(w), rt = op_rt(w), rd = op_rd(w), sa = op_sa(w);
  auto set = [&](uint32_t reg, cp value) {
    if (reg) v[reg] = value;
  };
  switch (op_major(w)) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_SLL:
          if (w) set(rd, shift_left(v[rt], sa));
          break;
        case OP_SPECIAL_SRL:
          set(rd, shift_right_logical(v[rt], sa));
          break;
        case OP_SPECIAL_SRA:
          set(rd, shift_right_arith(v[rt], sa));
          break;
        case OP_SPECIAL_SLLV:
          set(rd, low5_known(v[rs]) ? shift_left(v[rt], v[rs].value & 31) : kUnknown);
          break;
        case OP_SPECIAL_SRLV:
          set(rd, low5_known(v[rs]) ? shift_right_logical(v[rt], v[rs].value & 31) : kUnknown);
          break;
        case OP_SPECIAL_SRAV:
          set(rd, low5_known(v[rs]) ? shift_right_arith(v[rt], v[rs].value & 31) : kUnknown);
          break;
        case OP_SPECIAL_MFHI:
        case OP_SPECIAL_MFLO:
          set(rd, kUnknown);
          break;
        case OP_SPECIAL_JALR:
          set(rd, known(op.pc + 8));
          break;
        case OP_SPECIAL_MULT:
        case OP_SPECIAL_MULTU:
        case OP_SPECIAL_DIV:
        // rd and sa can name destination registers here, as in the META_MULT2 case. When they are
        // 0, set ignores them.
        case OP_SPECIAL_DIVU:
          set(rd, kUnknown);
          set(sa, kUnknown);
          break;
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU:
          // Adding zero is a plain copy, which keeps the sign mask that add_bits would lose.
          if (dynarec_is_known_zero(v, rs))
            set(rd, v[rt]);
          else if (dynarec_is_known_zero(v, rt))
            set(rd, v[rs]);
          else
            set(rd, add_bits(v[rs], v[rt], false));
          break;
        case OP_SPECIAL_SUB:
        case OP_SPECIAL_SUBU:
          dynarec_propagate_sub(rs, rt, rd, v);
          break;
        case OP_SPECIAL_AND: {
          const cp a = v[rs], b = v[rt];
          // One known zero on either side settles a bit even if the other side is unknown: unknown
          // AND 0xFF gives known zeros in 0xFFFFFF00.
          const uint32_t z = zeros(a) | zeros(b);
          const uint32_t o = ones(a) & ones(b);
          set(rd, cp{o, z | o, a.sign & b.sign});
          break;
        }
        case OP_SPECIAL_OR: {
          const cp a = v[rs], b = v[rt];
          const uint32_t o = ones(a) | ones(b);
          const uint32_t z = zeros(a) & zeros(b);
          set(rd, cp{o, o | z, a.sign & b.sign});
          break;
        }
        case OP_SPECIAL_XOR: {
          const cp a = v[rs], b = v[rt];
          set(rd, cp{(a.value ^ b.value) & a.known & b.known, a.known & b.known, a.sign & b.sign});
          break;
        }
        case OP_SPECIAL_NOR: {
          const cp a = v[rs], b = v[rt];
          const uint32_t o = ones(a) | ones(b);
          const uint32_t z = zeros(a) & zeros(b);
          set(rd, cp{z, o | z, a.sign & b.sign});
          break;
        }
        case OP_SPECIAL_SLT:
          set(rd, slt_bits(v[rs], v[rt], true));
          break;
        case OP_SPECIAL_SLTU:
          set(rd, slt_bits(v[rs], v[rt], false));
          break;
        default:
          break;
      }
      break;
    case OP_JAL:
      v[REG_RA] = known(op.pc + 8);
      break;
    case OP_REGIMM:
      // BLTZAL/BGEZAL link whether taken or not.
      if (rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL) v[REG_RA] = known(op.pc + 8);
      break;
    case OP_ADDI:
    case OP_ADDIU: {
      const cp imm = known(op_simm(w));
      dynarec_propagate_addi(rs, rt, &imm, v);
      break;
    }
    case OP_SLTI: {
      const cp imm = known(op_simm(w));
      dynarec_propagate_slt(rs, rt, true, &imm, v);
      break;
    }
    case OP_SLTIU: {
      // SLTIU also sign-extends its immediate and only then compares unsigned, so -1 acts as
      // 0xFFFFFFFF.
      const cp imm = known(op_simm(w));
      dynarec_propagate_slt(rs, rt, false, &imm, v);
      break;
    }
    case OP_ANDI: {
      const uint32_t imm = op_imm(w);
      set(rt, cp{imm & v[rs].value & v[rs].known, v[rs].known | ~imm, 0});
      break;
    }
    case OP_ORI: {
      const uint32_t imm = op_imm(w);
      set(rt, cp{v[rs].value | imm, v[rs].known | imm, or_sign(v[rs])});
      break;
    }
    case OP_XORI: {
      const uint32_t imm = op_imm(w);
      set(rt, cp{(v[rs].value ^ imm) & v[rs].known, v[rs].known, or_sign(v[rs])});
      break;
    }
    case OP_LUI:
      set(rt, known(op_imm(w) << 16));
      break;
    case OP_CP0:
      if (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC) set(rt, kUnknown);
      break;
    case OP_CP2:
      if (op_funct(w) == 0 && op_rs(w) == OP_CP_MFC) {
        switch (rd) {
          // These registers are modelled as sign-extended 16-bit reads, so bits 31 to 15 agree;
          // the next group is zero-extended, so its upper half is known zero.
          case 1: case 3: case 5: case 8: case 9: case 10: case 11:
            set(rt, cp{0, 0, 0xFFFF8000u});
            break;
          case 7: case 16: case 17: case 18: case 19:
            set(rt, cp{0, 0xFFFF0000u, 0});
            break;
          default:
            set(rt, kUnknown);
        }
      } else if (op_funct(w) == 0 && op_rs(w) == OP_CP_CFC) {
        const bool s16 = rd == 4 || rd == 12 || rd == 20 || rd == 26 || rd == 27 || rd == 29 ||
                         rd == 30;
        set(rt, s16 ? cp{0, 0, 0xFFFF8000u} : kUnknown);
      }
      break;
    case OP_LB:
      set(rt, cp{0, 0, 0xFFFFFF80u});
      break;
    case OP_LH:
      set(rt, cp{0, 0, 0xFFFF8000u});
      break;
    case OP_LBU:
      set(rt, cp{0, 0xFFFFFF00u, 0});
      break;
    case OP_LHU:
      set(rt, cp{0, 0xFFFF0000u, 0});
      break;
    case OP_LW:
    case OP_META_LWU:
    case OP_LWL:  // Decision: partial loads make rt unknown (always sound).
    case OP_LWR:
      set(rt, kUnknown);
      break;
    case OP_META_MULT2:
    // Models rs times 2^s as a 64-bit result, low word to rd and high word to sa. With s = 4, lo
    // is a << 4 and hi is a >> 28; from s = 32 on, lo is 0 and hi is a << (s - 32). Zero has its
    // own case because 32 - s would be an invalid shift count.
    case OP_META_MULTU2: {
      const uint32_t s = w & 63;
      const cp a = v[rs];
      cp lo, hi;
      if (s >= 32) {
        lo = known(0);
        hi = shift_left(a, s - 32);
      } else {
        lo = shift_left(a, s);
        hi = s == 0 ? (op_major(w) == OP_META_MULT2 ? shift_right_arith(a, 31) : known(0))
                    : (op_major(w) == OP_META_MULT2 ? shift_right_arith(a, 32 - s)
                                                     : shift_right_logical(a, 32 - s));
      }
      set(rd, lo);
      set(sa, hi);
      break;
    }
    case OP_META: {
      const cp a = v[rs];
      switch (w & 31) {
        case OP_META_MOV:
          set(rd, a);
          break;
        case OP_META_EXTC:
          set(rd, sign_extend_from(a, 8));
          break;
        case OP_META_EXTS:
          set(rd, sign_extend_from(a, 16));
          break;
        case OP_META_COM:
          set(rd, invert(a));
          break;
        default:
          set(rd, kUnknown);
      }
      break;
    }
    // Opcodes without a case leave v untouched, so a new one that writes a register needs its own
    // rule or stale facts survive.
    default:
      break;
  }
}

}  // namespace

void dynarec_consts_init(dynarec_constprop_data v[32]) {
  for (int i = 0; i < 32; ++i) v[i] = kUnknown;
  v[0] = known(0);
}

void dynarec_propagate_addi(uint32_t rs, uint32_t rd, const dynarec_constprop_data* operand,
                            dynarec_constprop_data v[32]) {
  if (!rd) return;
  if (operand->known == 0xFFFFFFFFu && operand->value == 0) {
    v[rd] = v[rs];
    return;
  }
  v[rd] = add_bits(v[rs], *operand, false);
}

void dynarec_propagate_sub(uint32_t rs, uint32_t rt, uint32_t rd, dynarec_constprop_data v[32]) {
  if (!rd) return;
  // Equal registers give zero even when their contents are unknown, which bit-by-bit tracking
  // cannot discover.
  if (rs == rt) {
    v[rd] = known(0);
    return;
  }
  // Uses a - b = a + ~b + 1, with the carry-in supplying the 1.
  v[rd] = add_bits(v[rs], invert(v[rt]), true);
}

void dynarec_propagate_slt(uint32_t rs, uint32_t rd, bool is_signed,
                           const dynarec_constprop_data* operand, dynarec_constprop_data v[32]) {
  if (!rd) return;
  v[rd] = slt_bits(v[rs], *operand, is_signed);
}

// Moves v from the state before instruction i - 1 to the state before instruction i, so call it
// with rising i on the same array after dynarec_consts_init.
void dynarec_consts_propagate(const block* b, uint32_t i, dynarec_constprop_data v[32]) {
  v[0] = known(0);
  if (i == 0) return;
  const opcode* list = b->opcode_list;
  // Nothing learned earlier is kept across a sync point; only register 0 stays known.
  if (list[i].flags & DYNAREC_SYNC) {
    for (int r = 1; r < 32; ++r) v[r] = kUnknown;
    return;
  }
  if (i >= 2 && !(list[i - 1].flags & DYNAREC_SYNC)) {
    const opcode& br = (list[i - 1].flags & DYNAREC_NO_DS) ? list[i - 1] : list[i - 2];
    const bool fallthrough =
        (br.flags & DYNAREC_NO_DS) ? &br == &list[i - 1] : !(list[i - 2].flags & DYNAREC_NO_DS);
    // Learned before the transfer below, because the branch tested its registers before the delay
    // slot could overwrite them. It waits until the slot has passed, since the slot also runs when
    // the branch is taken.
    if (fallthrough && dynarec_has_delay_slot(br.c)) learn_from_branch(br.c, v);
  }
  transfer(list[i - 1], v);
  v[0] = known(0);
}

// Returns the index of the first map that holds the access for every address the register may
// have, or DYNAREC_MAP_NONE when that cannot be shown.
uint32_t dynarec_get_constprop_map(const dynarec_state* s, const dynarec_constprop_data v[32],
                                   uint32_t reg, int16_t offset, uint32_t bytes) {
  const cp& r = v[reg];
  const uint32_t top = bit31_known(r) ? 0 : 0x80000000u;
  // With bit 31 known and no sign bits, high sets unknown bits to 0 and is the lowest address,
  // while low sets them to 1 and is the highest. For known upper half 0x8001 and offset 4 they are
  // 0x80010004 and 0x80020003.
  const uint32_t high = uint32_t(offset) + ((r.value & r.known) | r.sign | top);
  const uint32_t low = uint32_t(offset) + ~(r.sign | (r.known & ~r.value));
  // The ends must share their top three address bits; an unknown bit 31 makes them differ and ends
  // the search here.
  if ((high ^ low) & 0xE0000000u) return DYNAREC_MAP_NONE;
  const uint32_t ph = dynarec_kunseg(high), pl = dynarec_kunseg(low);
  for (uint32_t i = 0; i < s->nb_maps; ++i) {
    const dynarec_region& m = s->maps[i];
    // Every byte of the access, from either end of the range.
    const auto holds = [&](uint32_t p) {
      // Comparing the space left in the map with bytes avoids p + bytes, which could wrap around.
      return p >= m.pc && p - m.pc < m.length && m.length - (p - m.pc) >= bytes;
    };
    if (holds(ph) && holds(pl)) return i;
  }
  return DYNAREC_MAP_NONE;
}
