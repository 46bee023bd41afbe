// Instruction rewriting (simplification and meta-instructions), I/O flags for loads and stores,
// multiply/divide result flags and early register unloads. Every rewrite must leave each register
// value that is observed later unchanged; where a rule's conditions are open, the narrower one is
// taken.
#include "recompiler/rewrite.h"

#include <vector>

#include "recompiler/constprop.h"
#include "recompiler/instruction_rules.h"
#include "recompiler/mips.h"

namespace {

using cp = dynarec_constprop_data;

constexpr uint64_t reg_bit(uint32_t r) { return uint64_t(1) << r; }

uint32_t set_rs(uint32_t w, uint32_t r) { return (w & ~(31u << 21)) | r << 21; }
uint32_t set_rt(uint32_t w, uint32_t r) { return (w & ~(31u << 16)) | r << 16; }

uint32_t beq_always(uint32_t w) { return 0x10000000u | (w & 0xFFFF); }

bool is_special(uint32_t w, uint32_t funct) {
  return op_major(w) == OP_SPECIAL && op_funct(w) == funct;
}

bool is_mult_div(uint32_t w) {
  const uint32_t m = op_major(w);
  if (m == OP_META_MULT2 || m == OP_META_MULTU2) return true;
  return m == OP_SPECIAL && op_funct(w) >= OP_SPECIAL_MULT && op_funct(w) <= OP_SPECIAL_DIVU;
}

bool is_power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// BREAK and SYSCALL hand the registers to the host mid-block: rewrites that move or drop a
// register write must not reach across one.
bool trap_between(const block* b, uint32_t from, uint32_t to) {
  for (uint32_t k = from; k < to && k < b->nb_ops; ++k) {
    const uint32_t w = b->opcode_list[k].c;
    if (is_special(w, OP_SPECIAL_BREAK) || is_special(w, OP_SPECIAL_SYSCALL)) return true;
  }
  return false;
}

// 1. Known-zero sources become r0.
uint32_t zero_operands(uint32_t w, const cp v[32]) {
  auto zero = [&](uint32_t r) { return r && dynarec_is_known_zero(v, r); };
  const uint32_t m = op_major(w);
  switch (m) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_JR:
        case OP_SPECIAL_JALR:
        case OP_SPECIAL_MTHI:
        case OP_SPECIAL_MTLO:
          return zero(op_rs(w)) ? set_rs(w, 0) : w;
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA:
          return zero(op_rt(w)) ? set_rt(w, 0) : w;
        case OP_SPECIAL_SYSCALL:
        case OP_SPECIAL_BREAK:
        case OP_SPECIAL_MFHI:
        case OP_SPECIAL_MFLO:
          return w;
        default:
          if (zero(op_rs(w))) w = set_rs(w, 0);
          if (zero(op_rt(w))) w = set_rt(w, 0);
          return w;
      }
    case OP_BEQ:
    case OP_BNE:
      if (zero(op_rt(w))) w = set_rt(w, 0);
      if (zero(op_rs(w))) w = set_rs(w, 0);
      return w;
    case OP_CP0:
    case OP_CP2:
      if (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC) return zero(op_rt(w)) ? set_rt(w, 0) : w;
      return w;
    default:
      break;
  }
  if (m == OP_REGIMM || m == OP_BLEZ || m == OP_BGTZ || (m >= OP_ADDI && m <= OP_XORI) ||
      m == OP_META_MULT2 || m == OP_META_MULTU2 || m == OP_META)
    return zero(op_rs(w)) ? set_rs(w, 0) : w;
  if (m == OP_META_SWU || (m >= 40 && m <= 43) || m == 46) {
    if (zero(op_rt(w))) w = set_rt(w, 0);
  }
  if (dynarec_is_memory_access(w)) {
    const uint32_t rs = op_rs(w);
    if (rs && dynarec_is_known(v, rs) &&
        (v[rs].value == 0 || v[rs].value == 0x80000000u || v[rs].value == 0xA0000000u))
      w = set_rs(w, 0);
  }
  return w;
}

// The physical form of a LUI's upper half.
uint32_t physical_upper(uint32_t imm) {
  if (imm >= 0xA000) imm -= 0x2000;
  return imm & 0x7FFF;
}

bool lui_upper_can_be_physical(const block* b, uint32_t i, uint32_t reg) {
  const opcode* list = b->opcode_list;
  int stop_after = -1;
  for (uint32_t k = i + 1; k < b->nb_ops; ++k) {
    const uint32_t w = list[k].c;
    const uint32_t m = op_major(w);
    const bool partial = m == OP_LWL || m == OP_LWR;
    if (trap_between(b, k, k + 1)) return false;
    if (opcode_reads(w, reg)) {
      // Only a load may see the changed upper half, and only as its base.
      if (!dynarec_is_load(w) || partial || (op_rt(w) == reg && m != OP_LW && m != OP_LB &&
                                              m != OP_LBU && m != OP_LH && m != OP_LHU))
        return false;
    }
    if (opcode_writes(w, reg)) return !partial;
    if (stop_after >= 0 && int(k) >= stop_after) return false;
    if (dynarec_has_delay_slot(w)) {
      if (list[k].flags & DYNAREC_NO_DS) return false;
      stop_after = int(k) + 1;
    }
  }
  return false;
}

// Rewrites the reader of a removed LUI rt, 0 to read r0; false when the reader reads the register
// through a field that cannot be redirected.
bool redirect_zero_reader(uint32_t* word, uint32_t reg) {
  uint32_t w = *word;
  const uint32_t m = op_major(w);
  if (m == OP_SPECIAL) {
    if (op_rs(w) == reg) w = set_rs(w, 0);
    if (op_rt(w) == reg) w = set_rt(w, 0);
    *word = w;
    return true;
  }
  const bool rs_only = m == OP_REGIMM || m == OP_BLEZ || m == OP_BGTZ ||
                       (m >= OP_ADDI && m <= OP_XORI) || m == OP_META_MULT2 ||
                       m == OP_META_MULTU2 || m == OP_META ||
                       (dynarec_is_load(w) && m != OP_LWL && m != OP_LWR && m != OP_META_LWU) ||
                       m == OP_LWC2 || m == OP_SWC2;
  const bool rt_data = m == OP_BEQ || m == OP_BNE || m == OP_META_SWU || (m >= 40 && m <= 43) ||
                       m == 46 || m == OP_LWL || m == OP_LWR || m == OP_META_LWU;
  if (!rs_only && !rt_data) return false;
  if (rt_data && op_rt(w) == reg) return false;
  if (op_rs(w) == reg) w = set_rs(w, 0);
  *word = w;
  return true;
}

// SLL rd, rt, 16/24 followed (as the next reader of rd) by SRA by the same amount: a sign
// extension, or a signed load when the source comes straight from LBU/LHU. Returns true when an
// earlier record (the load) changed, so that the known bits must be computed again.
bool fuse_sign_extension(block* b, uint32_t i) {
  opcode* list = b->opcode_list;
  const uint32_t sll = list[i].c;
  const uint32_t k = op_sa(sll), rd = op_rd(sll), src = op_rt(sll);
  if ((k != 16 && k != 24) || !rd || dynarec_in_delay_slot(b, i)) return false;
  const int j = find_next_reader(b, i + 1, rd);
  if (j < 0) return false;
  const uint32_t sra = list[j].c;
  if (!is_special(sra, OP_SPECIAL_SRA) || op_sa(sra) != k || op_rt(sra) != rd) return false;
  const uint32_t d = op_rd(sra);
  if (!d || trap_between(b, i, uint32_t(j))) return false;
  if (d != rd && (!reg_is_dead(b, uint32_t(j), rd) || reg_is_read_or_written(b, i + 1, uint32_t(j), d)))
    return false;

  const int p = find_prev_writer(b, i, src);
  if (p >= 0 && !reg_is_read_or_written(b, i + 1, uint32_t(j), src) &&
      !trap_between(b, uint32_t(p), i)) {
    const uint32_t load = list[p].c;
    const uint32_t want = k == 24 ? OP_LBU : OP_LHU;
    if (op_major(load) == want && !(list[p].flags & DYNAREC_LOAD_DELAY)) {
      const uint32_t signed_major = k == 24 ? OP_LB : OP_LH;
      uint32_t signed_load = (load & 0x03FFFFFFu) | signed_major << 26;
      bool done = false;
      if (src == d) {
        done = true;
      } else if (reg_is_dead(b, uint32_t(j), src) &&
                 !reg_is_read_or_written(b, uint32_t(p) + 1, uint32_t(j), d) &&
                 op_rs(load) != src) {
        signed_load = set_rt(signed_load, d);
        done = true;
      }
      if (done) {
        list[p].c = signed_load;
        list[i].c = 0;
        list[j].c = 0;
        return true;
      }
    }
  }
  list[i].c = mips_meta(k == 24 ? OP_META_EXTC : OP_META_EXTS, d, src);
  list[j].c = 0;
  return false;
}

void fuse_partial_pair(block* b, uint32_t i) {
  opcode* list = b->opcode_list;
  const uint32_t w = list[i].c;
  const uint32_t m = op_major(w);
  if (dynarec_in_delay_slot(b, i)) return;
  const uint32_t rs = op_rs(w), rt = op_rt(w);
  int j;
  if (m == OP_LWL || m == OP_LWR) {
    if (!rt || rs == rt) return;  // a pair whose first half changes its own base is no pair
    j = find_next_reader(b, i + 1, rt);
  } else {
    j = int(i) + 1;
    if (uint32_t(j) >= b->nb_ops || (list[j].flags & DYNAREC_SYNC)) return;
  }
  if (j < 0 || trap_between(b, i, uint32_t(j))) return;
  const uint32_t x = list[j].c;
  const uint32_t partner = m == OP_LWL ? OP_LWR : m == OP_LWR ? OP_LWL : m == OP_SWL ? OP_SWR : OP_SWL;
  if (op_major(x) != partner || op_rs(x) != rs || op_rt(x) != rt) return;
  // Little-endian: the left half sits 3 bytes above the right half.
  const bool left_first = m == OP_LWL || m == OP_SWL;
  const int32_t left = int16_t(left_first ? w : x), right = int16_t(left_first ? x : w);
  if (left - right != 3) return;
  const bool is_load = m == OP_LWL || m == OP_LWR;
  list[i].c = mips_itype(is_load ? OP_META_LWU : OP_META_SWU, rs, rt, uint32_t(right));
  list[j].c = 0;
}

void transform_lui(block* b, uint32_t i, const cp v[32]) {
  opcode* list = b->opcode_list;
  opcode& op = list[i];
  const uint32_t rt = op_rt(op.c);
  if (!rt || dynarec_in_delay_slot(b, i)) return;
  uint32_t imm = op_imm(op.c);
  if (lui_upper_can_be_physical(b, i, rt)) {
    imm = physical_upper(imm);
    op.c = mips_itype(OP_LUI, 0, rt, imm);
  }
  if (!(op.flags & DYNAREC_SYNC) && dynarec_is_known(v, rt) && v[rt].value == imm << 16) {
    op.c = 0;
    return;
  }
  const int j = find_next_reader(b, i + 1, rt);
  if (imm == 0) {
    if (j >= 0 && !trap_between(b, i, uint32_t(j)) &&
        (opcode_writes(list[j].c, rt) || reg_is_dead(b, uint32_t(j), rt)) &&
        redirect_zero_reader(&list[j].c, rt))
      op.c = 0;
    return;
  }
  if (j < 0) return;
  opcode& reader = list[j];
  const uint32_t rm = op_major(reader.c);
  const bool imm_op = rm == OP_ADDI || rm == OP_ADDIU || rm == OP_ORI;
  const bool load = (rm == OP_META_LWU || (rm >= 32 && rm <= 38)) &&
                    !(reader.flags & DYNAREC_LOAD_DELAY);
  if ((imm_op || load) && op_imm(reader.c) && op_rs(reader.c) == rt && op_rt(reader.c) == rt) {
    op.flags |= DYNAREC_MOVI;
    reader.flags |= DYNAREC_MOVI;
  }
}

bool branch_known_taken(uint32_t w, const cp v[32], bool* removable) {
  // Returns true when always taken; *removable when never taken.
  *removable = false;
  const uint32_t m = op_major(w);
  const cp& a = v[op_rs(w)];
  const bool a_sign_known = a.known & 0x80000000u;
  const bool a_negative = a_sign_known && (a.value & 0x80000000u);
  if (m == OP_REGIMM && (op_rt(w) == OP_REGIMM_BLTZ || op_rt(w) == OP_REGIMM_BGEZ) && a_sign_known) {
    const bool taken = (op_rt(w) == OP_REGIMM_BLTZ) == a_negative;
    *removable = !taken;
    return taken;
  }
  if (m == OP_BEQ || m == OP_BNE) {
    const cp& c = v[op_rt(w)];
    const bool differ = ((a.value ^ c.value) & a.known & c.known) != 0;
    const bool equal = dynarec_is_known(v, op_rs(w)) && dynarec_is_known(v, op_rt(w)) &&
                       a.value == c.value;
    if (m == OP_BEQ) {
      if (op_rs(w) == op_rt(w) || equal) return true;
      *removable = differ;
    } else {
      if (differ) return true;
      *removable = equal;
    }
    return false;
  }
  if (m == OP_BLEZ && a_negative) return true;
  if (m == OP_BGTZ && a_negative) *removable = true;
  return false;
}

}  // namespace

bool is_nop(uint32_t w) {
  if (!w) return true;
  const uint32_t m = op_major(w);
  const uint32_t rs = op_rs(w), rt = op_rt(w), rd = op_rd(w);
  if (dynarec_has_delay_slot(w)) {
    if (m == OP_BNE) return int16_t(w) == 1 || rs == rt;
    if (m == OP_BGTZ) return int16_t(w) == 1 || rs == 0;
    return false;
  }
  if (dynarec_opcode_write_mask(w) == 1 && !dynarec_is_load(w) &&
      !(m == OP_CP0 && rs == OP_CP_MFC))
    return true;
  if (m == OP_SPECIAL) {
    switch (op_funct(w)) {
      case OP_SPECIAL_SLL:
      case OP_SPECIAL_SRL:
      case OP_SPECIAL_SRA:
        return op_sa(w) == 0 && rd == rt;
      case OP_SPECIAL_ADD:
      case OP_SPECIAL_ADDU:
        return (rd == rs && rt == 0) || (rd == rt && rs == 0);
      case OP_SPECIAL_SUB:
      case OP_SPECIAL_SUBU:
        return rt == 0 && rd == rs;
      case OP_SPECIAL_AND:
        return rd == rs && rs == rt;
      case OP_SPECIAL_OR:
        return (rd == rt && (rs == 0 || rs == rd)) || (rt == 0 && rd == rs);
      default:
        return false;
    }
  }
  if (m == OP_ADDI || m == OP_ADDIU || m == OP_ORI) return rs == rt && op_imm(w) == 0;
  return false;
}

int dynarec_transform_ops(dynarec_state*, block* b) {
  opcode* list = b->opcode_list;
  cp v[32];
  dynarec_consts_init(v);
  for (uint32_t i = 0; i < b->nb_ops; ++i) {
    dynarec_consts_propagate(b, i, v);
    opcode& op = list[i];
    uint32_t w = op.c;
    if (!w) continue;
    const uint32_t m = op_major(w);
    const bool cop2_command = m == OP_CP2 && op_funct(w) != 0;
    if (!cop2_command) {
      w = op.c = zero_operands(w, v);
      if (is_nop(w)) {
        if (dynarec_has_delay_slot(w))
          nullify_branch(b, i);
        else
          op.c = 0;
        continue;
      }
    }
    if (m >= 47) continue;
    const uint32_t rs = op_rs(w), rt = op_rt(w), rd = op_rd(w);
    switch (m) {
      case OP_SPECIAL:
        switch (op_funct(w)) {
          case OP_SPECIAL_SLLV:
          case OP_SPECIAL_SRLV:
          case OP_SPECIAL_SRAV:
            if ((v[rs].known & 31) == 31) {
              const uint32_t f = op_funct(w) - OP_SPECIAL_SLLV;  // SLL, -, SRL, SRA order
              op.c = mips_rtype(f, 0, rt, rd, v[rs].value & 31);
              if (op_sa(op.c) == 0) op.c = mips_meta(OP_META_MOV, rd, rt);
            }
            break;
          case OP_SPECIAL_SLL:
          case OP_SPECIAL_SRL:
          case OP_SPECIAL_SRA:
            if (op_sa(w) == 0)
              op.c = mips_meta(OP_META_MOV, rd, rt);
            else if (op_funct(w) == OP_SPECIAL_SLL && fuse_sign_extension(b, i)) {
              // The load before this record changed: what is known here must be derived again.
              dynarec_consts_init(v);
              for (uint32_t k = 0; k <= i; ++k) dynarec_consts_propagate(b, k, v);
            }
            break;
          case OP_SPECIAL_MULT:
          case OP_SPECIAL_MULTU: {
            const bool is_signed = op_funct(w) == OP_SPECIAL_MULT;
            auto pow2 = [&](uint32_t r) {
              return dynarec_is_known(v, r) && is_power_of_two(v[r].value) &&
                     !(is_signed && v[r].value == 0x80000000u);
            };
            uint32_t other, p;
            if (pow2(rs)) {
              other = rt;
              p = v[rs].value;
            } else if (pow2(rt)) {
              other = rs;
              p = v[rt].value;
            } else {
              break;
            }
            const uint32_t major = is_signed ? OP_META_MULT2 : OP_META_MULTU2;
            op.c = major << 26 | other << 21 | (w & 0x001FFFC0u) | uint32_t(__builtin_ctz(p));
            break;
          }
          case OP_SPECIAL_ADD:
          case OP_SPECIAL_ADDU:
          case OP_SPECIAL_OR:
            if (rs == 0)
              op.c = mips_meta(OP_META_MOV, rd, rt, rt);
            else if (rt == 0)
              op.c = mips_meta(OP_META_MOV, rd, rs, rt);
            break;
          case OP_SPECIAL_SUB:
          case OP_SPECIAL_SUBU:
            if (rt == 0) op.c = mips_meta(OP_META_MOV, rd, rs, rt);
            break;
          case OP_SPECIAL_NOR:
            if (rs == 0)
              op.c = mips_meta(OP_META_COM, rd, rt);
            else if (rt == 0)
              op.c = mips_meta(OP_META_COM, rd, rs);
            break;
          default:
            break;
        }
        break;
      case OP_REGIMM:
      case OP_BEQ:
      case OP_BNE:
      case OP_BLEZ:
      case OP_BGTZ: {
        if (op.flags & DYNAREC_EMULATE_BRANCH) break;
        bool removable;
        if (branch_known_taken(w, v, &removable)) {
          op.c = beq_always(w);
        } else if (removable) {
          nullify_branch(b, i);
        } else if ((m == OP_BEQ || m == OP_BNE) && rs == 0 && rt != 0) {
          op.c = set_rt(set_rs(w, rt), 0);
        }
        break;
      }
      case OP_ADDI:
      case OP_ADDIU:
      case OP_ORI:
        if (op_imm(w) == 0) op.c = mips_meta(OP_META_MOV, rt, rs);
        break;
      case OP_ANDI: {
        const uint32_t outside = ~op_imm(w);
        if ((v[rs].known & outside) == outside && !(v[rs].value & outside))
          op.c = rs == rt ? 0 : mips_meta(OP_META_MOV, rt, rs);
        break;
      }
      case OP_LUI:
        transform_lui(b, i, v);
        break;
      case OP_LWL:
      case OP_LWR:
      case OP_SWL:
      case OP_SWR:
        fuse_partial_pair(b, i);
        break;
      default:
        break;
    }
  }
  return 0;
}

int dynarec_flag_io(dynarec_state* s, block* b) {
  opcode* list = b->opcode_list;
  const bool ram_plain = s->nb_maps > 0 && !dynarec_map_root(&s->maps[DYNAREC_MAP_RAM])->ops;
  const uint32_t start = dynarec_kunseg(b->pc);
  cp v[32];
  dynarec_consts_init(v);
  for (uint32_t i = 0; i < b->nb_ops; ++i) {
    dynarec_consts_propagate(b, i, v);
    opcode& op = list[i];
    const uint32_t w = op.c;
    if (!w || !dynarec_is_memory_access(w)) continue;
    const uint32_t m = op_major(w);
    const uint32_t rs = op_rs(w);
    const bool store = dynarec_is_store(w) || m == OP_SWC2;
    // Bytes from the address on (a partial word's stay within its aligned word).
    const bool one_byte = m == OP_LB || m == OP_LBU || m == OP_SB || m == OP_LWL || m == OP_LWR ||
                          m == OP_SWL || m == OP_SWR;
    const uint32_t bytes = one_byte ? 1 : (m == OP_LH || m == OP_LHU || m == OP_SH) ? 2 : 4;
    if (store) {
      if ((rs == REG_SP || rs == REG_GP) && ram_plain) op.flags |= DYNAREC_NO_INVALIDATE;
      if (dynarec_is_known(v, rs)) {
        const uint32_t addr = dynarec_kunseg(v[rs].value + op_simm(w));
        if (addr < start + 4u * b->nb_ops && start < addr + bytes) {
          op.flags |= DYNAREC_SMC;
          b->flags |= BLOCK_NEVER_COMPILE;
        }
      }
    }
    if (v[rs].known || v[rs].sign) {
      op.flags &= ~(DYNAREC_IO_MODE_MASK | DYNAREC_NO_MASK | DYNAREC_NEXT_WORD);
      cp addr[32];
      addr[1] = v[rs];
      const cp imm{op_simm(w), 0xFFFFFFFFu, 0};
      dynarec_propagate_addi(1, 2, &imm, addr);
      const bool bounded = (addr[2].known & 0xE0000000u) == 0xE0000000u &&
                           !(addr[2].value & 0xE0000000u);
      // A word or halfword not known to be aligned may run into the next word.
      const uint32_t low_bits = bytes - 1;
      if (store && (m == OP_SW || m == OP_SH) &&
          ((addr[2].known & low_bits) != low_bits || (addr[2].value & low_bits)))
        op.flags |= DYNAREC_NEXT_WORD;
      const uint32_t entry = dynarec_get_constprop_map(s, v, rs, int16_t(op_imm(w)), bytes);
      uint32_t mode = DYNAREC_IO_UNKNOWN;
      bool no_mask = false;
      if (entry < s->nb_maps) {
        const bool callbacks = dynarec_map_root(&s->maps[entry])->ops != nullptr;
        if (dynarec_guarded_entry(s, entry)) {
          mode = DYNAREC_IO_DIRECT;  // inline under the interest test
        } else if (store && callbacks && entry != DYNAREC_MAP_HW) {
          mode = DYNAREC_IO_UNKNOWN;
        } else if (entry == DYNAREC_MAP_RAM) {
          mode = DYNAREC_IO_RAM;
          no_mask = bounded;
        } else if (entry == DYNAREC_MAP_BIOS) {
          mode = DYNAREC_IO_BIOS;
          no_mask = bounded;
        } else if (entry == DYNAREC_MAP_SCRATCH) {
          mode = DYNAREC_IO_SCRATCH;
          op.flags |= DYNAREC_NO_INVALIDATE;
          no_mask = bounded;
        } else if (entry == DYNAREC_MAP_HW) {
          const uint32_t width = (m == OP_LB || m == OP_LBU || m == OP_SB)    ? 8
                                 : (m == OP_LH || m == OP_LHU || m == OP_SH) ? 16
                                                                              : 32;
          const bool known_addr = dynarec_is_known(v, rs);
          if (s->ops.hw_direct && known_addr &&
              s->ops.hw_direct(v[rs].value + op_simm(w), store, uint8_t(width))) {
            mode = DYNAREC_IO_DIRECT_HW;
            no_mask = bounded;
          } else {
            mode = DYNAREC_IO_HW;
          }
        } else if (entry == DYNAREC_MAP_MIRROR1 || entry == DYNAREC_MAP_MIRROR2 ||
                   entry == DYNAREC_MAP_MIRROR3) {
          mode = DYNAREC_IO_RAM;
          no_mask = bounded && s->mirrors_contiguous;
        }
      }
      op.flags |= DYNAREC_IO_MODE(mode) | (no_mask ? DYNAREC_NO_MASK : 0);
    }
    if (dynarec_get_io_mode(op.flags) == DYNAREC_IO_UNKNOWN && rs == REG_SP && ram_plain) {
      op.flags |= DYNAREC_IO_MODE((s->opt_flags & DYNAREC_OPT_SP_IN_RAM) ? DYNAREC_IO_RAM
                                                                         : DYNAREC_IO_DIRECT);
    }
    // With direct access the region of any access can be chosen at run time: an access whose
    // region is not known here is translated in direct mode at once, with no first run to
    // classify it (and no second translation of its block).
    if (dynarec_get_io_mode(op.flags) == DYNAREC_IO_UNKNOWN && s->direct_access)
      op.flags |= DYNAREC_IO_MODE(DYNAREC_IO_DIRECT);
  }
  return 0;
}

namespace {

// Whether the LO (or HI) result of the multiply/divide at `from` can be read afterwards.
bool mfhi_mflo_used(const block* b, uint32_t from, uint32_t reg, int depth = 0) {
  const opcode* list = b->opcode_list;
  const uint32_t n = b->nb_ops;
  const uint32_t mf = reg == REG_LO ? OP_SPECIAL_MFLO : OP_SPECIAL_MFHI;
  if (depth > 8) return true;
  for (uint32_t i = from + 1; i < n; ++i) {
    const opcode& op = list[i];
    const uint32_t w = op.c;
    if (!w) continue;
    if (is_special(w, mf)) return true;
    if (opcode_writes(w, reg)) return false;
    if (!dynarec_has_delay_slot(w)) continue;
    // The delay slot runs before control leaves.
    const bool has_slot = !(op.flags & DYNAREC_NO_DS) && i + 1 < n;
    if (has_slot) {
      const uint32_t ds = list[i + 1].c;
      if (is_special(ds, mf)) return true;
      if (ds && opcode_writes(ds, reg)) return false;
    }
    if (is_special(w, OP_SPECIAL_JR)) {
      // Returning: the ABI gives LO and HI no meaning across a return.
      return op_rs(w) != REG_RA;
    }
    if (is_special(w, OP_SPECIAL_JALR) || op_major(w) == OP_JAL || op_major(w) == OP_J) return true;
    const int off = int16_t(w & 0xFFFF);
    if (!(op.flags & DYNAREC_LOCAL_BRANCH) || off < 0) return true;
    const uint32_t t = i + 1 + uint32_t(off) - ((op.flags & DYNAREC_NO_DS) ? 1 : 0);
    const bool always = op_major(w) == OP_BEQ && op_rs(w) == op_rt(w);
    if (t >= n || mfhi_mflo_used(b, t - 1, reg, depth + 1)) return true;
    if (always) return false;
    i = has_slot ? i + 1 : i;
  }
  return true;
}

}  // namespace

int dynarec_flag_mults_divs(block* b) {
  opcode* list = b->opcode_list;
  const uint32_t n = b->nb_ops;
  // Results always go to LO and HI; no later pass folds MFLO/MFHI into these fields, and a guest
  // word with stray bits there must not write a GPR.
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (is_mult_div(list[i].c)) {
      list[i].c &= ~0x0000FFC0u;
      any = true;
    }
  }
  if (n < 2 || !any) return 0;
  cp v[32];
  dynarec_consts_init(v);
  for (uint32_t i = 0; i + 1 < n; ++i) {
    dynarec_consts_propagate(b, i, v);
    opcode& op = list[i];
    const uint32_t w = op.c;
    if (!is_mult_div(w)) continue;
    if ((is_special(w, OP_SPECIAL_DIV) || is_special(w, OP_SPECIAL_DIVU)) &&
        (v[op_rt(w)].known & v[op_rt(w)].value))
      op.flags |= DYNAREC_NO_DIV_CHECK;
    if (dynarec_in_delay_slot(b, i) || (op.flags & DYNAREC_NO_DS)) continue;
    const bool lo_unused = !mfhi_mflo_used(b, i, REG_LO);
    const bool hi_unused = !mfhi_mflo_used(b, i, REG_HI);
    if (lo_unused != hi_unused) op.flags |= lo_unused ? DYNAREC_NO_LO : DYNAREC_NO_HI;
  }
  return 0;
}

namespace {

// Records the operation in the operand field that names reg: rd for SPECIAL and meta records
// when it matches, else rs, else rt. Registers no field names (LO, HI, a JAL's ra) get none.
void mark_unload(opcode& op, uint32_t reg, uint32_t operation) {
  const uint32_t w = op.c;
  const uint32_t m = op_major(w);
  if ((m == OP_SPECIAL || m == OP_META) && op_rd(w) == reg)
    op.flags |= DYNAREC_REG_RD(operation);
  else if (op_rs(w) == reg)
    op.flags |= DYNAREC_REG_RS(operation);
  else if (op_rt(w) == reg)
    op.flags |= DYNAREC_REG_RT(operation);
}

struct reg_track {
  int last_read = -1, last_write = -1;
  int write_pos = -1;  // where the last write takes effect (after the slot for a delayed load)
  bool read_pending = false, write_pending = false;
  int last() const { return last_read > last_write ? last_read : last_write; }
};

}  // namespace

int dynarec_early_unload(block* b) {
  opcode* list = b->opcode_list;
  const int n = b->nb_ops;
  reg_track t[34];
  uint64_t touched = 0;  // registers whose track is not at rest
  auto flush = [&]() {
    for (uint64_t m = touched; m; m &= m - 1) {
      const uint32_t r = uint32_t(__builtin_ctzll(m));
      if (t[r].last() >= 0) mark_unload(list[t[r].last()], r, DYNAREC_REG_UNLOAD);
      t[r] = reg_track{};
    }
    touched = 0;
  };
  // A loop head that only backward branches reach keeps the registers cached on the way in, and
  // the branch back brings them again: around it nothing is unloaded early (what is cached stays
  // cached, and a value is written back when the block leaves).
  auto forget = [&]() {
    for (uint64_t m = touched; m; m &= m - 1) t[__builtin_ctzll(m)] = reg_track{};
    touched = 0;
  };
  // Records that a forward branch from an earlier record jumps to.
  std::vector<bool> forward_targets(size_t(n), false);
  for (int k = 0; k < n; ++k) {
    const opcode& br = list[k];
    if (!(br.flags & DYNAREC_LOCAL_BRANCH) || !dynarec_has_delay_slot(br.c) || int16_t(br.c & 0xFFFF) < 0) continue;
    const int at = k + 1 + int16_t(br.c & 0xFFFF) - ((br.flags & DYNAREC_NO_DS) ? 1 : 0);
    if (at > k && at < n) forward_targets[size_t(at)] = true;
  }
  auto forward_target = [&](int at) { return bool(forward_targets[size_t(at)]); };
  int stretch = 0;  // first record after the delay slot of the most recent branch
  int loop_end = -1;  // the last record of a loop's branch back (its delay slot)
  for (int i = 0; i < n; ++i) {
    opcode& op = list[i];
    if (i == loop_end + 1) forget();
    const bool emulated = dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_EMULATE_BRANCH);
    if ((op.flags & DYNAREC_SYNC) || emulated) {
      if (!emulated && i > 0 && !forward_target(i)) {
        forget();
      } else {
        flush();
      }
      stretch = i;
    }
    if (dynarec_has_delay_slot(op.c) && (op.flags & DYNAREC_LOCAL_BRANCH) && int16_t(op.c & 0xFFFF) < 0) {
      loop_end = (op.flags & DYNAREC_NO_DS) ? i : i + 1;
    }
    if (emulated) {
      stretch = i + 2;
      ++i;  // the interpreter runs the branch and its slot
      continue;
    }
    const uint32_t w = op.c;
    if (!w) continue;
    const uint64_t rmask = dynarec_opcode_read_mask(w), wmask = dynarec_opcode_write_mask(w);
    for (uint64_t m = rmask & (reg_bit(34) - 2); m; m &= m - 1) {  // r1..HI
      const uint32_t r = uint32_t(__builtin_ctzll(m));
      reg_track& x = t[r];
      if (x.write_pending && x.write_pos < stretch) {
        mark_unload(list[x.last_write], r, DYNAREC_REG_CLEAN);
        x.write_pending = false;
      }
      x.last_read = i;
      x.read_pending = true;
    }
    touched |= (rmask | wmask) & (reg_bit(34) - 2);
    // A delayed load's value lands after the next record.
    const int write_at = opcode_has_load_delay(w) && (op.flags & DYNAREC_LOAD_DELAY) ? i + 1 : i;
    for (uint64_t m = wmask & (reg_bit(34) - 2); m; m &= m - 1) {
      const uint32_t r = uint32_t(__builtin_ctzll(m));
      reg_track& x = t[r];
      const bool before = (x.write_pending && x.write_pos < stretch) ||
                          (x.read_pending && x.last_read < stretch);
      const bool inside = (x.write_pending && x.write_pos >= stretch) ||
                          (x.read_pending && x.last_read >= stretch);
      if (x.last() >= 0 && x.last() < i) {
        if (before) {
          mark_unload(list[x.last()], r, DYNAREC_REG_UNLOAD);
          x.read_pending = x.write_pending = false;
        } else if (inside && !(rmask & reg_bit(r))) {
          mark_unload(list[x.last()], r, DYNAREC_REG_DISCARD);
          x.read_pending = x.write_pending = false;
        }
      }
      x.last_write = i;
      x.write_pos = write_at;
      x.write_pending = true;
    }
    if (dynarec_has_delay_slot(w)) stretch = (op.flags & DYNAREC_NO_DS) ? i + 1 : i + 2;
  }
  if (loop_end == n - 1) forget();
  flush();
  return 0;
}
