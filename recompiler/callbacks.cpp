// Memory and coprocessor callbacks. dynarec_rw resolves a guest address through the map, picks the
// region's callbacks or plain memory, builds the partial-word instructions on word accesses and
// learns each load/store's I/O mode on its first execution.
#include "recompiler/callbacks.h"

#include <cstring>
#include <initializer_list>

#include "recompiler/blockcache.h"
#include "recompiler/mips.h"

namespace {

// Indices into regs.cp0 of the MIPS status and cause registers, which dynarec_mtc0 and dynarec_rfe
// compare to find pending interrupts.
constexpr uint32_t kSR = 12, kCause = 13;

// Stores through the built-in callbacks invalidate code when they land in RAM or a mirror: every
// word their bytes reach (a misaligned one reaches into the next word).
void invalidate_store(dynarec_state* s, uint32_t addr, uint32_t bytes) {
  // With this option set no built-in store touches the block cache; dynarec_memset tests the same
  // flag.
  if (s->opt_flags & DYNAREC_OPT_NO_STORE_INVALIDATION) return;
  // The length is counted from the start of the word holding addr. A halfword at offset 3 gives 3
  // + 2 = 5, which is more than one word, so the second word it touches is covered too.
  dynarec_invalidate(s, addr, (addr & 3) + bytes);
}

// The copy through memcpy lets host be misaligned and of any type, which the lwu and swu callbacks
// rely on for unaligned words.
template <typename T>
T load_host(const void* host) {
  T v;
  std::memcpy(&v, host, sizeof(T));
  return v;
}
template <typename T>
void store_host(void* host, T v) {
  std::memcpy(host, &v, sizeof(T));
}

// Widens bit 15 over the top half: 0x8000 becomes 0xFFFF8000, while 0x7FFF stays as it is.
uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(v))); }

// Coprocessor 2 control registers that hold one signed 16-bit value. dynarec_mfc extends them on
// reading and dynarec_mtc replaces just their low half, so both depend on this one list.
bool is_signed16_ctrl(uint32_t reg) {
  return reg == 4 || reg == 12 || reg == 20 || reg == 26 || reg == 27 || reg == 29 || reg == 30;
}

// The partial-word instructions fall under the default because dynarec_rw performs them as
// accesses to the whole aligned word.
uint32_t access_bytes(uint32_t word) {
  switch (op_major(word)) {
    case OP_LB: case OP_LBU: case OP_SB:
      return 1;
    case OP_LH: case OP_LHU: case OP_SH:
      return 2;
    default:
      return 4;
  }
}

// Records the mode in the opcode's flags and asks for the block to be rebuilt with it. The mode is
// ORed in, so this may be called only while it still reads as DYNAREC_IO_UNKNOWN; flags must not
// be null.
void learn_io_mode(dynarec_state* s, uint32_t* flags, block* b, uint32_t mode) {
  *flags |= DYNAREC_IO_MODE(mode);
  // The mode is kept even when there is no block to rebuild or the block may not be compiled.
  if (!b || (b->flags & BLOCK_NEVER_COMPILE)) return;
  // A block already marked has had its entries cleared, so further accesses learnt in the same run
  // skip the scan.
  if (!(b->flags & BLOCK_SHOULD_RECOMPILE)) {
    b->flags |= BLOCK_SHOULD_RECOMPILE;
    const uint32_t slot = dynarec_code_slot(b->pc);
    dynarec_lut_set(s, slot, 0);
    // Entries into the block's branch targets lead into the same code: they go too, so that no
    // way back into the block runs it as it was.
    const uintptr_t code = uintptr_t(b->function);
    // Slot 0 of the block was cleared above, so the scan starts at 1. It stops at the table's end
    // for a block that reaches the last slots, and does nothing for a block without code.
    for (uint32_t k = 1; code && k < b->nb_ops && slot + k < DYNAREC_CODE_SLOTS; ++k) {
      const uintptr_t entry = dynarec_lut_get(s, slot + k);
      // Another block may overlap these slots, so an entry goes only if it points inside this
      // block's own code.
      if (entry >= code && entry < code + b->code_size) dynarec_lut_set(s, slot + k, 0);
    }
  }
}

// Hands over a loaded value. While in_delay_slot_n is 0 the value is parked in temp_reg instead of
// its register, and the 0xFF set then makes a further load write its register directly.
void deliver_load(dynarec_state* s, uint32_t word, uint32_t value) {
  if (s->in_delay_slot_n == 0) {
    s->temp_reg = value;
    s->in_delay_slot_n = 0xFF;
  } else if (op_rt(word)) {
    // A load into register 0 is dropped, because that register must keep reading as zero.
    s->regs.gpr[op_rt(word)] = value;
  }
}

}  // namespace

// ---- Built-in region callbacks ----

void dynarec_default_sb(dynarec_state* s, uint32_t, void* host, uint32_t addr, uint8_t v) {
  // Built-in callbacks need a host pointer; dynarec_rw raises a fault before choosing them for a
  // region that has none.
  store_host(host, v);
  invalidate_store(s, addr, 1);
}
void dynarec_default_sh(dynarec_state* s, uint32_t, void* host, uint32_t addr, uint16_t v) {
  store_host(host, v);
  invalidate_store(s, addr, 2);
}
void dynarec_default_sw(dynarec_state* s, uint32_t, void* host, uint32_t addr, uint32_t v) {
  store_host(host, v);
  invalidate_store(s, addr, 4);
}
void dynarec_default_swu(dynarec_state* s, uint32_t, void* host, uint32_t addr, uint32_t v) {
  // addr may be misaligned here. At offset 1 the invalidated length is 1 + 4 = 5, so both words
  // the store touches are covered.
  store_host(host, v);
  invalidate_store(s, addr, 4);
}
// Returns the byte zero-extended. Sign extension is left to dynarec_rw, so one callback serves
// both LB and LBU; the halfword callback works the same way.
uint32_t dynarec_default_lb(dynarec_state*, uint32_t, void* host, uint32_t) {
  return load_host<uint8_t>(host);
}
uint32_t dynarec_default_lh(dynarec_state*, uint32_t, void* host, uint32_t) {
  return load_host<uint16_t>(host);
}
uint32_t dynarec_default_lw(dynarec_state*, uint32_t, void* host, uint32_t) {
  return load_host<uint32_t>(host);
}
uint32_t dynarec_default_lwu(dynarec_state*, uint32_t, void* host, uint32_t) {
  return load_host<uint32_t>(host);
}

// The initializers are positional, and lb, lh, lw and lwu share one type, as do sw and swu. A
// swapped pair would compile without complaint, so the order must follow dynarec_region_ops.
const dynarec_region_ops dynarec_default_ops = {
    dynarec_default_sb, dynarec_default_sh, dynarec_default_sw,  dynarec_default_lb,
    dynarec_default_lh, dynarec_default_lw, dynarec_default_lwu, dynarec_default_swu,
};

// ---- Memory access ----

uint32_t dynarec_rw(dynarec_state* s, uint32_t word, uint32_t base, uint32_t rt_value,
                    uint32_t* flags, block* b) {
  // The sum wraps at 32 bits before the segment bits are removed, so the rest of the function
  // works on the physical address.
  const uint32_t addr = dynarec_kunseg(base + op_simm(word));
  void* host = nullptr;
  const uint32_t entry = dynarec_map_lookup(s, addr, &host);
  if (entry == DYNAREC_MAP_NONE) {
    // A fault is reported through the exit flags; the caller still gets a value, 0, and carries on
    // until the run ends.
    __segfault_cb(s, addr, b);
    return 0;
  }
  // A mirror is served by the callbacks of the region it mirrors, while the bounds below come from
  // the entry that was actually hit.
  const dynarec_region* root = dynarec_map_root(&s->maps[entry]);
  const dynarec_region_ops* ops = root->ops;
  const uint32_t m = op_major(word);
  const bool partial = m == OP_LWL || m == OP_LWR || m == OP_SWL || m == OP_SWR;
  // Partial-word instructions are checked from the start of their aligned word: LWL at offset 3
  // touches the three bytes before its address as well.
  const uint32_t first = (partial ? addr & ~3u : addr) - s->maps[entry].pc;
  const uint32_t bytes = access_bytes(word);
  // A fused unaligned word that runs from the last bytes of its region into the next (the end of
  // RAM into its mirror) is made as the pair it came from, each half within one word. Any other
  // access that would run past the end of its region is a fault, not one beyond the host buffer.
  if ((m == OP_META_LWU || m == OP_META_SWU) && s->maps[entry].length - first < bytes) {
    // With two bytes left in the region, SWR at offset 2 stores the low half there and SWL at at +
    // 3 stores the high half at the start of the next region. Each half looks up its own address.
    // Only the first half gets flags, so the opcode's mode is learnt once.
    const uint32_t at = base + op_simm(word), rs = op_rs(word), rt = op_rt(word);
    if (m == OP_META_SWU) {
      dynarec_rw(s, mips_itype(OP_SWR, rs, rt, 0), at, rt_value, flags, b);
      dynarec_rw(s, mips_itype(OP_SWL, rs, rt, 0), at + 3, rt_value, nullptr, b);
      return 0;
    }
    // The low part goes in as the second load's rt_value, so LWL merges its bytes into it.
    const uint32_t low = dynarec_rw(s, mips_itype(OP_LWR, rs, rt, 0), at, rt_value, flags, b);
    return dynarec_rw(s, mips_itype(OP_LWL, rs, rt, 0), at + 3, low, nullptr, b);
  }
  // The length is compared with bytes first so that the subtraction cannot wrap. Comparing first
  // with length - bytes also avoids the overflow that first + bytes could have.
  if (s->maps[entry].length < bytes || first > s->maps[entry].length - bytes) {
    __segfault_cb(s, addr, b);
    return 0;
  }
  if (flags) {
    uint32_t mode = dynarec_get_io_mode(*flags);
    if (ops) {
      // The opcode was classified as able to go straight to memory, so the region's own callbacks
      // are skipped.
      if (mode == DYNAREC_IO_DIRECT_HW) {
        ops = &dynarec_default_ops;
      } else if (mode == DYNAREC_IO_UNKNOWN) {
        // Learning affects later executions; this one still goes through the region's callbacks.
        learn_io_mode(s, flags, b, dynarec_guarded_entry(s, entry) ? DYNAREC_IO_DIRECT : DYNAREC_IO_HW);
      }
    } else {
      if (mode == DYNAREC_IO_UNKNOWN) {
        // Without callbacks an access counts as plain memory unless it hits the callbacks entry or
        // its base register, other than register 0, holds zero. An absolute address built on
        // register 0 therefore stays direct.
        bool hw = root == &s->maps[DYNAREC_MAP_CALLBACKS] || (op_rs(word) != 0 && base == 0);
        learn_io_mode(s, flags, b, hw ? DYNAREC_IO_HW : DYNAREC_IO_DIRECT);
      }
      ops = &dynarec_default_ops;
    }
  } else if (!ops) {
    ops = &dynarec_default_ops;
  }
  if (!host) {
    // A region without host memory can only be served by its callbacks.
    if (ops == &dynarec_default_ops) {
      __segfault_cb(s, addr, b);
      return 0;
    }
  }

  // k is the byte offset within the word, and whost steps back by k to the word's start. The
  // partial-word cases pass waddr and whost together so callbacks see an aligned access.
  const uint32_t k = addr & 3;
  const uint32_t waddr = addr & ~3u;
  void* whost = host ? static_cast<uint8_t*>(host) - k : nullptr;
  switch (op_major(word)) {
    case OP_META_LWU:
      return ops->lwu(s, word, host, addr);
    case OP_META_SWU:
      ops->swu(s, word, host, addr, rt_value);
      return 0;
    case OP_LB:
      // The cast drops whatever the callback returned above bit 7, then extends the sign: 0x80
      // becomes 0xFFFFFF80.
      return uint32_t(int32_t(int8_t(ops->lb(s, word, host, addr))));
    case OP_LBU:
      return ops->lb(s, word, host, addr) & 0xFF;
    case OP_LH:
      return sext16(ops->lh(s, word, host, addr));
    case OP_LHU:
      return ops->lh(s, word, host, addr) & 0xFFFF;
    case OP_LWL: {
      // Memory is little-endian. For k = 1 the shift is 16: the word's low two bytes become the
      // top half and rt keeps its low half. For k = 3 the whole register is replaced.
      uint32_t w = ops->lw(s, word, whost, waddr);
      uint32_t sh = 24 - 8 * k;
      return (rt_value & ~(0xFFFFFFFFu << sh)) | (w << sh);
    }
    case OP_LWR: {
      uint32_t w = ops->lw(s, word, whost, waddr);
      // k = 0 needs its own case because a shift by 32 is undefined in C++. For k = 1 the mask is
      // 0xFF000000: rt keeps its top byte and takes the word's upper three.
      uint32_t mask = k ? 0xFFFFFFFFu << (32 - 8 * k) : 0;
      return (rt_value & mask) | (w >> (8 * k));
    }
    case OP_SB:
      ops->sb(s, word, host, addr, uint8_t(rt_value));
      return 0;
    case OP_SH:
      ops->sh(s, word, host, addr, uint16_t(rt_value));
      return 0;
    case OP_SW:
      ops->sw(s, word, host, addr, rt_value);
      return 0;
    case OP_SWL: {
      // The partial stores read the word, merge and write it back, so a region with callbacks sees
      // an lw followed by an sw. For k = 1 the mask is 0xFFFF0000 and rt's top half lands in the
      // low two bytes.
      uint32_t w = ops->lw(s, word, whost, waddr);
      uint32_t mask = k == 3 ? 0 : 0xFFFFFF00u << (8 * k);
      ops->sw(s, word, whost, waddr, (w & mask) | (rt_value >> (24 - 8 * k)));
      return 0;
    }
    case OP_SWR: {
      uint32_t w = ops->lw(s, word, whost, waddr);
      // For k = 1 the word keeps its low byte and receives rt's low three bytes above it.
      ops->sw(s, word, whost, waddr, (w & ~(0xFFFFFFFFu << (8 * k))) | (rt_value << (8 * k)));
      return 0;
    }
    case OP_LWC2: {
      // rt names a coprocessor register here, so the value goes to dynarec_mtc and 0 is returned,
      // leaving the callers no general register to write.
      uint32_t v = ops->lw(s, word, host, addr);
      dynarec_mtc(s, word, uint8_t(op_rt(word)), v);
      return 0;
    }
    case OP_SWC2:
      // Reading through dynarec_mfc2 rather than dynarec_mfc means cop2_notify is not called for
      // this transfer.
      ops->sw(s, word, host, addr, dynarec_mfc2(s, uint8_t(op_rt(word))));
      return 0;
    default:
      return ops->lw(s, word, host, addr);
  }
}

void dynarec_rw_cb(dynarec_state* s, uint32_t word) {
  // No flags are passed, so nothing is learnt about the instruction.
  uint32_t v = dynarec_rw(s, word, s->regs.gpr[op_rs(word)], s->regs.gpr[op_rt(word)], nullptr,
                          nullptr);
  uint32_t m = op_major(word);
  // The MIPS load opcodes from LB to LWR are contiguous, which makes the range test valid. LWC2
  // lies outside it and has already delivered its value.
  if (m == OP_META_LWU || (m >= OP_LB && m <= OP_LWR)) deliver_load(s, word, v);
}

void dynarec_rw_generic_cb(dynarec_state* s, uint32_t arg) {
  // arg packs the lookup-table bucket in its high half and the opcode's index in the block in its
  // low half. next_pc must still hold the block's start, since it is the key of the search.
  block* b = dynarec_find_block_from_lut(s->block_cache, arg >> 16, s->next_pc);
  if (!b || !b->opcode_list || (arg & 0xFFFF) >= b->nb_ops) {
    dynarec_error("recompiler error: generic memory access: no block in the lookup table for "
                  "0x%08x (offset 0x%x)\n",
                  s->next_pc, arg & 0xFFFF);
    dynarec_set_exit_flags(s, DYNAREC_EXIT_SEGFAULT);
    return;
  }
  opcode* op = &b->opcode_list[arg & 0xFFFF];
  uint32_t word = op->c;
  // With DYNAREC_MOVI set the immediate is cleared, so the access goes to the address in rs with
  // no offset.
  if (op->flags & DYNAREC_MOVI) word &= 0xFFFF0000u;
  // Sampled before the access, because dynarec_rw may set the flag while learning the mode.
  const bool was_recompiling = b->flags & BLOCK_SHOULD_RECOMPILE;
  uint32_t v = dynarec_rw(s, word, s->regs.gpr[op_rs(word)], s->regs.gpr[op_rt(word)], &op->flags, b);
  uint32_t m = op_major(word);
  if (m == OP_META_LWU || (m >= OP_LB && m <= OP_LWR)) deliver_load(s, word, v);
  // The access was classified just now: end the translated run at the block's next exit (the
  // cycle target drops to now), so the run goes on in the block recompiled with what was learnt
  // rather than in this one, which may loop inside itself for long.
  if (!was_recompiling && (b->flags & BLOCK_SHOULD_RECOMPILE)) s->target_cycle = s->current_cycle;
}

namespace {

// The access of a load or store instruction on plain host memory; a load's value sign-extended to
// 64 bits, as generated code keeps it.
uint64_t access_host(uint32_t word, uint8_t* host, uint32_t value) {
  // Nothing is invalidated here, unlike in the built-in callbacks, so stores may come this way
  // only after the page's interest was checked. Any opcode not listed is stored as a word.
  switch (op_major(word)) {
    case OP_LB: return uint64_t(int64_t(int8_t(*host)));
    case OP_LBU: return *host;
    case OP_LH: return uint64_t(int64_t(int16_t(load_host<uint16_t>(host))));
    case OP_LHU: return load_host<uint16_t>(host);
    case OP_LW: return uint64_t(int64_t(int32_t(load_host<uint32_t>(host))));
    case OP_SB: *host = uint8_t(value); return 0;
    case OP_SH: store_host(host, uint16_t(value)); return 0;
    default: store_host(host, value); return 0;
  }
}

bool is_load_word(uint32_t word) { return op_major(word) >= OP_LB && op_major(word) <= OP_LWR; }

}  // namespace

uint64_t dynarec_direct_access(dynarec_state* s, uint32_t base, uint64_t word_and_progress) {
  const auto word = uint32_t(word_and_progress);
  // Published before the access, so that a callback reached from here sees the current progress.
  s->block_progress = uint32_t(word_and_progress >> 32);
  const bool load = is_load_word(word);
  const uint32_t bytes = access_bytes(word);
  const uint32_t addr = base + op_simm(word);
  // The pages' interest bits that send an access to the callbacks.
  const uint8_t stops = load ? DYNAREC_INTEREST_HOST : 0xFF;
  if ((addr & (bytes - 1)) == 0) {
    // A window is a bias added to the full guest address to get the host address; zero means there
    // is no window.
    if (const intptr_t window = s->ram_windows[addr >> DYNAREC_RAM_WINDOW_SHIFT]) {
      // Reached when the page's interest (or, for a load, any page's host interest) stopped the
      // inline access: only a page that asks for it calls back.
      if (dynarec_guarded_entry(s, DYNAREC_MAP_RAM) &&
          !(s->interest[(addr & 0x1FFFFFu) >> DYNAREC_INTEREST_SHIFT] & stops)) {
        return access_host(word, reinterpret_cast<uint8_t*>(window + intptr_t(addr)), s->access_value);
      }
    }
  }
  if (!s->ram_windows[addr >> DYNAREC_RAM_WINDOW_SHIFT]) {
    // The scratchpad and (for loads) a plain BIOS are read and written in place.
    const uint32_t phys = dynarec_kunseg(addr);
    for (uint32_t entry : {DYNAREC_MAP_SCRATCH, DYNAREC_MAP_BIOS}) {
      if (s->nb_maps <= entry) continue;
      const dynarec_region& r = s->maps[entry];
      const bool plain = !r.ops && r.address && r.length;
      // A store to the BIOS is not taken here and falls to dynarec_rw. The scratchpad may also be
      // a guarded region, whose interest is then checked below.
      const bool usable = entry == DYNAREC_MAP_BIOS ? plain && load
                                                    : plain || (dynarec_guarded_entry(s, entry) && r.length);
      // An address below the region wraps to a huge offset and fails the test. For a length of
      // 0x400 and a word the limit is 0x3FD, so 0x3FC is the last offset accepted.
      if (!usable || r.length < bytes || phys - r.pc >= r.length - (bytes - 1)) continue;
      // The scratchpad's interest is kept in the last interest page; when it applies, the break
      // leads to the callbacks.
      if (!plain && (s->interest[DYNAREC_INTEREST_PAGES - 1] & stops)) break;
      return access_host(word, static_cast<uint8_t*>(r.address) + (phys - r.pc), s->access_value);
    }
  }
  const uint32_t v = dynarec_rw(s, word, base, s->access_value, nullptr, nullptr);
  // dynarec_rw has already extended bytes and halfwords to 32 bits, so widening the sign once
  // suits every load.
  return uint64_t(int64_t(int32_t(v)));
}

// ---- Coprocessors ----

uint32_t dynarec_mfc2(dynarec_state* s, uint8_t reg) {
  const uint32_t* d = s->regs.cp2d;
  // Some data registers read differently from how they are stored: sign-extended, zero-extended,
  // as another register, or packed from three others.
  switch (reg) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11:
      return sext16(d[reg]);
    case 7: case 16: case 17: case 18: case 19:
      return d[reg] & 0xFFFF;
    case 15:
      return d[14];
    case 28:
    case 29: {
      // Each component is clamped to 0..31 and divided by 128: 0x280 gives 5, a negative value 0
      // and anything from 0xF80 up 31.
      auto part = [](uint32_t v) -> uint32_t {
        int32_t x = int16_t(v);
        if (x < 0) return 0;
        if (x >= 0xF80) return 31;
        return uint32_t(x) >> 7;
      };
      return part(d[9]) | part(d[10]) << 5 | part(d[11]) << 10;
    }
    default:
      return d[reg & 31];
  }
}

uint32_t dynarec_mfc(dynarec_state* s, uint32_t word) {
  uint32_t v;
  uint32_t m = op_major(word);
  if (m == OP_SWC2) {
    v = dynarec_mfc2(s, uint8_t(op_rt(word)));
  } else if (m == OP_CP0) {
    // Coprocessor 0 reads return here, before cop2_notify.
    return s->regs.cp0[op_rd(word)];
  } else if (op_rs(word) != 0) {
    uint32_t reg = op_rd(word);
    v = is_signed16_ctrl(reg) ? sext16(s->regs.cp2c[reg]) : s->regs.cp2c[reg];
  } else {
    v = dynarec_mfc2(s, uint8_t(op_rd(word)));
  }
  if (s->ops.cop2_notify) s->ops.cop2_notify(s, word, v);
  return v;
}

void dynarec_mfc_cb(dynarec_state* s, uint32_t word) {
  uint32_t v = dynarec_mfc(s, word);
  // For a coprocessor store the value is left in temp_reg rather than in a general register.
  if (op_major(word) == OP_SWC2)
    s->temp_reg = v;
  else
    deliver_load(s, word, v);
}

void dynarec_mtc0(dynarec_state* s, uint8_t reg, uint32_t value) {
  uint32_t* cp0 = s->regs.cp0;
  const uint32_t old_sr = cp0[kSR];
  switch (reg) {
    case 1: case 4: case 8: case 14: case 15:
      // Writes to these registers are ignored.
      return;
    case kSR:
      // Bit 16 isolates the cache on the R3000. Only a change of the bit acts: setting it turns
      // RAM off, and clearing it turns RAM on again and invalidates all translated code.
      if ((old_sr & 0x10000) && !(value & 0x10000)) {
        s->ops.enable_ram(s, true);
        dynarec_invalidate_all(s);
      } else if (!(old_sr & 0x10000) && (value & 0x10000)) {
        s->ops.enable_ram(s, false);
      }
      cp0[kSR] = value;
      break;
    case kCause:
      // Only the two software interrupt bits, 8 and 9, can be written; the other cause bits keep
      // their state.
      cp0[kCause] = (cp0[kCause] & ~0x300u) | (value & 0x300u);
      break;
    default:
      cp0[reg & 31] = value;
      return;
  }
  const uint32_t sr = cp0[kSR];
  // An interrupt is due when bit 0 enables interrupts and a software bit is both pending and
  // unmasked: status 0x101 with cause 0x100 qualifies. The check covers writes to either register.
  if ((sr & 1) && (sr & cp0[kCause] & 0x300)) dynarec_set_exit_flags(s, DYNAREC_EXIT_CHECK_INTERRUPT);
  // 0x401 is the global enable plus mask bit 10. An exit is requested only when both become set
  // together for the first time, so rewriting the same status does not force another.
  if (reg == kSR && (sr & 0x401) == 0x401 && (old_sr & 0x401) != 0x401)
    dynarec_set_exit_flags(s, DYNAREC_EXIT_CHECK_INTERRUPT);
}

void dynarec_mtc(dynarec_state* s, uint32_t word, uint8_t reg, uint32_t value) {
  if (op_major(word) == OP_CP0) {
    dynarec_mtc0(s, reg, value);
    return;
  }
  uint32_t* d = s->regs.cp2d;
  uint32_t* c = s->regs.cp2c;
  reg &= 31;
  if (op_major(word) == OP_CP2 && op_rs(word) == OP_CP_CTC) {
    // The stored top half is kept; reads through dynarec_mfc ignore it and extend bit 15.
    if (is_signed16_ctrl(reg))
      c[reg] = (c[reg] & 0xFFFF0000u) | (value & 0xFFFF);
    else if (reg == 31)
      c[31] = (value & 0x7FFFF000u) | ((value & 0x7F87E000u) ? 0x80000000u : 0);
    else
      c[reg] = value;
  } else {
    switch (reg) {
      case 15:
        // Writing register 15 pushes onto a three-entry queue. The moves must run oldest first, or
        // one value would be copied through all three.
        d[12] = d[13];
        d[13] = d[14];
        d[14] = value;
        break;
      case 28:
        // Spreads three 5-bit fields into registers 9 to 11, each multiplied by 128: 0x0421 stores
        // 0x80 in all three. Register 28 is not stored, since dynarec_mfc2 rebuilds it from them.
        d[9] = (value & 0x1F) << 7;
        d[10] = (value << 2) & 0xF80;
        d[11] = (value >> 3) & 0xF80;
        break;
      case 30: {
        // Counts leading bits equal to the sign: 1 gives 31 and 0xFFFF0000 gives 16. Zero and
        // 0xFFFFFFFF both reach x = 0, for which the builtin is undefined, so 32 is set directly.
        uint32_t x = (value & 0x80000000u) ? ~value : value;
        d[31] = x ? uint32_t(__builtin_clz(x)) : 32;
        d[30] = value;
        break;
      }
      // The count is derived from register 30 and cannot be written.
      case 31:
        break;
      default:
        d[reg] = value;
    }
  }
  if (s->ops.cop2_notify) s->ops.cop2_notify(s, word, value);
}

void dynarec_mtc_cb(dynarec_state* s, uint32_t word) {
  // A coprocessor load takes its value from temp_reg and its target from rt; the other transfers
  // read general register rt and write rd.
  if (op_major(word) == OP_LWC2)
    dynarec_mtc(s, word, uint8_t(op_rt(word)), s->temp_reg);
  else
    dynarec_mtc(s, word, uint8_t(op_rd(word)), s->regs.gpr[op_rt(word)]);
}

void dynarec_rfe(dynarec_state* s) {
  uint32_t* cp0 = s->regs.cp0;
  const uint32_t old_sr = cp0[kSR];
  // Pops the interrupt-enable stack: bits 2 to 5 move down to 0 to 3 while bits 4 and 5 stay. 0x14
  // becomes 0x15.
  const uint32_t sr = (old_sr & ~0xFu) | ((old_sr >> 2) & 0xF);
  cp0[kSR] = sr;
  // Old bit 2 is the new enable bit 0, and the mask bits do not move, so this is the software
  // interrupt test of dynarec_mtc0 on the new status.
  if ((old_sr & 4) && (old_sr & cp0[kCause] & 0x300))
    dynarec_set_exit_flags(s, DYNAREC_EXIT_CHECK_INTERRUPT);
  if ((sr & 0x401) == 0x401 && (old_sr & 0x401) != 0x401)
    dynarec_set_exit_flags(s, DYNAREC_EXIT_CHECK_INTERRUPT);
}

void dynarec_cp(dynarec_state* s, uint32_t word) {
  if (op_major(word) == OP_CP0) {
    dynarec_error("recompiler error: coprocessor 0 has no such operation\n");
    return;
  }
  // Unlike cop2_notify, cop2_op is called without a test and must be set.
  s->ops.cop2_op(s, word);
}

void dynarec_cp_cb(dynarec_state* s, uint32_t word) { dynarec_cp(s, word); }

uint32_t dynarec_memset(dynarec_state* s) {
  // The guest passes the address in a0 and a count of words in a1.
  uint32_t addr = dynarec_kunseg(s->regs.gpr[REG_A0]);
  uint32_t n = s->regs.gpr[REG_A1];
  void* host = nullptr;
  uint32_t entry = dynarec_map_lookup(s, addr, &host);
  if (entry == DYNAREC_MAP_NONE || !host) {
    dynarec_error("recompiler error: memset target 0x%08x lies in no memory-map entry\n", addr);
    return 0;
  }
  // Never clear past the end of the region that holds the start.
  const dynarec_region& m = s->maps[entry];
  uint64_t room = m.length - (addr - m.pc);
  // The product needs 64 bits: a count of 0x40000000 is 4 GiB and would wrap to 0 in 32.
  uint64_t bytes = uint64_t(n) * 4;
  if (bytes > room) bytes = room;
  std::memset(host, 0, size_t(bytes));
  // Going through the root makes a clear through a RAM mirror invalidate code as well.
  if (dynarec_map_root(&m) == &s->maps[DYNAREC_MAP_RAM] &&
      !(s->opt_flags & DYNAREC_OPT_NO_STORE_INVALIDATION))
    dynarec_invalidate(s, addr, uint32_t(bytes));
  // The cycle cost follows the requested count, even when the clear was cut short at the region's
  // end.
  return 8 + 20 * n;
}

void __segfault_cb(dynarec_state* s, uint32_t address, const block* b) {
  // This only requests the exit and returns, so callers must finish without touching the bad
  // address. The block serves the message alone and may be null.
  dynarec_set_exit_flags(s, DYNAREC_EXIT_SEGFAULT);
  dynarec_error("recompiler error: recompiled code made a bad load or store at 0x%08x\n", address);
  if (b) dynarec_error("recompiler error: the fault came from the block at 0x%08x\n", b->pc);
}

bool dynarec_read_opcode_checked(dynarec_state* s, uint32_t pc, uint32_t* word) {
  void* host = nullptr;
  // A misaligned pc is treated like an unmapped one. In the test below, a failed lookup
  // short-circuits before maps is indexed with DYNAREC_MAP_NONE.
  uint32_t entry = (pc & 3) ? DYNAREC_MAP_NONE : dynarec_map_lookup(s, dynarec_kunseg(pc), &host);
  if (entry == DYNAREC_MAP_NONE || !host || s->maps[entry].length - (dynarec_kunseg(pc) - s->maps[entry].pc) < 4) {
    // Decision: a fetch outside the map ends the run as an access fault and reads nothing.
    __segfault_cb(s, pc, nullptr);
    *word = 0;
    return false;
  }
  *word = load_host<uint32_t>(host);
  return true;
}

uint32_t dynarec_read_opcode(dynarec_state* s, uint32_t pc) {
  uint32_t w;
  // After a failed fetch this returns 0, which is also a valid instruction word; the exit flag
  // tells them apart.
  dynarec_read_opcode_checked(s, pc, &w);
  return w;
}

// Every instruction costs the same, so the word is not examined.
uint32_t dynarec_cycles_of_opcode(const dynarec_state* s, uint32_t) { return s->cycles_per_opcode; }
