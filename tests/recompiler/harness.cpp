/*
 * Builds a guest address space from heap vectors, opens a recompiler state on it and gives tests
 * direct access to its RAM. The constructor fills the region map and passes the machine itself as
 * the callback context; the callbacks recover it from there and record what the guest did in its
 * public counters and vectors. Direct writes reach RAM without telling the recompiler, so
 * replacing code that has already run calls for a separate invalidation. The destructor releases
 * the state while the memory behind the map still exists.
 */
#include "recompiler/harness.h"

namespace kestrun::test {
namespace {

void cop2_op(dynarec_state* s, uint32_t) {
  static_cast<GuestMachine*>(dynarec_get_context(s))->cop2_ops++;
}
void enable_ram(dynarec_state* s, bool) {
  static_cast<GuestMachine*>(dynarec_get_context(s))->ram_toggles++;
}
// The cast is valid because the constructor stores `this` as the context of every state it
// creates.
GuestMachine* self(dynarec_state* s) { return static_cast<GuestMachine*>(dynarec_get_context(s)); }
void hw_sb(dynarec_state* s, uint32_t, void*, uint32_t, uint8_t v) { self(s)->hw_writes.push_back(v); }
void hw_sh(dynarec_state* s, uint32_t, void*, uint32_t, uint16_t v) { self(s)->hw_writes.push_back(v); }
void hw_sw(dynarec_state* s, uint32_t, void*, uint32_t, uint32_t v) { self(s)->hw_writes.push_back(v); }
uint32_t hw_lb(dynarec_state* s, uint32_t, void*, uint32_t) { return self(s)->hw_read_value & 0xFF; }
uint32_t hw_lh(dynarec_state* s, uint32_t, void*, uint32_t) { return self(s)->hw_read_value & 0xFFFF; }
uint32_t hw_lw(dynarec_state* s, uint32_t, void*, uint32_t) { return self(s)->hw_read_value; }

// RAM with callbacks: plain host accesses, each address recorded.
template <typename T>
void ram_store(dynarec_state* s, uint32_t word, void* host, uint32_t addr, T v) {
  self(s)->ram_callbacks.push_back(addr);
  // The access width follows from T, so one template fills the three aligned store slots.
  if constexpr (sizeof(T) == 1) dynarec_default_ops.sb(s, word, host, addr, v);
  if constexpr (sizeof(T) == 2) dynarec_default_ops.sh(s, word, host, addr, v);
  if constexpr (sizeof(T) == 4) dynarec_default_ops.sw(s, word, host, addr, v);
}
// The value is an argument, so the RAM read has already happened when its address is recorded.
uint32_t recorded(dynarec_state* s, uint32_t addr, uint32_t value) {
  self(s)->ram_callbacks.push_back(addr);
  return value;
}
uint32_t ram_lb(dynarec_state* s, uint32_t w, void* h, uint32_t a) { return recorded(s, a, dynarec_default_ops.lb(s, w, h, a)); }
uint32_t ram_lh(dynarec_state* s, uint32_t w, void* h, uint32_t a) { return recorded(s, a, dynarec_default_ops.lh(s, w, h, a)); }
uint32_t ram_lw(dynarec_state* s, uint32_t w, void* h, uint32_t a) { return recorded(s, a, dynarec_default_ops.lw(s, w, h, a)); }
uint32_t ram_lwu(dynarec_state* s, uint32_t w, void* h, uint32_t a) {
  return recorded(s, a, dynarec_default_ops.lwu(s, w, h, a));
}
void ram_swu(dynarec_state* s, uint32_t word, void* host, uint32_t addr, uint32_t v) {
  self(s)->ram_callbacks.push_back(addr);
  dynarec_default_ops.swu(s, word, host, addr, v);
}
// Filled by position: three stores, three loads, then the unaligned load and store.
const dynarec_region_ops kRecordedRam = {ram_store<uint8_t>, ram_store<uint16_t>, ram_store<uint32_t>,
                                         ram_lb, ram_lh, ram_lw, ram_lwu, ram_swu};

}  // namespace

GuestMachine::GuestMachine(const dynarec_ops* extra, bool with_hw_callbacks, bool guarded_ram)
    : ram_(0x200000), bios_(0x80000), scratch_(0x400), hw_(0x2000) {
  // The last two slots reuse the word callbacks, so unaligned hardware accesses are recorded like
  // plain word ones.
  hw_ops_ = dynarec_region_ops{hw_sb, hw_sh, hw_sw, hw_lb, hw_lh, hw_lw, hw_lw, hw_sw};
  map_[DYNAREC_MAP_RAM] = {0x00000000, 0x200000, ram_.data(), guarded_ram ? &kRecordedRam : nullptr,
                           nullptr};
  map_[DYNAREC_MAP_BIOS] = {0x1FC00000, 0x80000, bios_.data(), nullptr, nullptr};
  map_[DYNAREC_MAP_SCRATCH] = {0x1F800000, 0x400, scratch_.data(), nullptr, nullptr};
  map_[DYNAREC_MAP_HW] = {0x1F801000, 0x2000, hw_.data(), with_hw_callbacks ? &hw_ops_ : nullptr,
                          nullptr};
  // Mirrors start at 0x200000, 0x400000 and 0x600000. They own no memory and refer to the RAM
  // entry instead, so a write through one is visible through all.
  for (uint32_t i = 0; i < 3; ++i)
    map_[DYNAREC_MAP_MIRROR1 + i] = {0x200000 * (i + 1), 0x200000, nullptr, nullptr,
                                     &map_[DYNAREC_MAP_RAM]};
  dynarec_ops ops{};
  // The caller's table is copied first and the harness's entries are set afterwards, so a cop2_op,
  // enable_ram or context in extra is replaced.
  if (extra) ops = *extra;
  ops.cop2_op = cop2_op;
  ops.enable_ram = enable_ram;
  ops.context = this;
  state_ = dynarec_init("test", map_, DYNAREC_MAP_ENTRIES, &ops);
  if (guarded_ram) dynarec_enable_direct_access(state_);
  // A BREAK at the exit address gives test programs a clean end (JR to it).
  load(kExit, {BREAK, J(kExit), NOP});
}

GuestMachine::~GuestMachine() { dynarec_destroy(state_); }

uint32_t GuestMachine::read32(uint32_t addr) const {
  uint32_t v;
  // The mask folds segments and mirrors onto one offset: 0x80100000 and 0xA0100000 both read RAM
  // at 0x100000.
  std::memcpy(&v, ram_.data() + (dynarec_kunseg(addr) & 0x1FFFFF), 4);
  return v;
}

void GuestMachine::write32(uint32_t addr, uint32_t value) {
  std::memcpy(ram_.data() + (dynarec_kunseg(addr) & 0x1FFFFF), &value, 4);
}

void GuestMachine::load(uint32_t addr, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) write32(addr + uint32_t(4 * i), words[i]);
}

uint32_t GuestMachine::run(uint32_t pc, uint32_t cycles) {
  // Without the reset, cycles spent by an earlier run would count against this run's limit.
  dynarec_reset_cycle_count(state_, 0);
  return dynarec_execute(state_, pc, cycles);
}

}  // namespace kestrun::test
