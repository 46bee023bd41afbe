// Guest instructions per second of the recompiler's execution path on three endless loops: ALU
// work, memory traffic and branchy code. Items are guest instructions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "recompiler/dynarec.h"
#include "recompiler/mips.h"
#include "recompiler/translate.h"

namespace {

void cop2(dynarec_state*, uint32_t) {}
void ram(dynarec_state*, bool) {}

// A guest with its own RAM, BIOS and scratchpad buffers and one loop loaded. The region map points
// into those vectors, so they must neither be resized nor freed while the core's state exists.
class Machine {
 public:
  explicit Machine(const std::vector<uint32_t>& loop) : ram_(0x200000) {
    map_[0] = {0, 0x200000, ram_.data(), nullptr, nullptr};
    map_[1] = {0x1FC00000, 0x80000, bios_.data(), nullptr, nullptr};
    map_[2] = {0x1F800000, 0x400, scratch_.data(), nullptr, nullptr};
    dynarec_ops ops{};
    ops.cop2_op = cop2;
    ops.enable_ram = ram;
    // These cases measure the interpreter; translated ones are in translate_bench.cpp.
    const bool translate = dynarec_translation_enabled;
    dynarec_translation_enabled = false;
    // All 18 map entries are passed; the 15 not filled above are zero from the member's
    // initializer.
    state_ = dynarec_init("bench", map_, 18, &ops);
    // The flag is global, so the caller's setting is put back once this state has been created.
    dynarec_translation_enabled = translate;
    // RAM offset 0x10000 is guest address 0x80010000, where run() enters.
    std::memcpy(ram_.data() + 0x10000, loop.data(), loop.size() * 4);
    // Register 16 is S0, the base address of the memory loop. It points 1 MiB into RAM, well away
    // from the code, so the loop's stores do not overwrite its instructions.
    dynarec_get_registers(state_)->gpr[16] = 0x80100000;
  }
  ~Machine() { dynarec_destroy(state_); }
  // Runs `cycles` guest cycles from the loop start; returns instructions executed.
  uint64_t run(uint32_t cycles) {
    // Zeroing the counter makes the value read afterwards belong to this call alone. The start
    // address is given afresh, while nothing here resets the general registers.
    dynarec_reset_cycle_count(state_, 0);
    dynarec_execute(state_, 0x80010000, cycles);
    // Two cycles are taken for each instruction, so a count of 2,000,000 cycles is returned as
    // 1,000,000 instructions.
    return dynarec_current_cycle_count(state_) / 2;
  }

 private:
  std::vector<uint8_t> ram_;
  std::vector<uint8_t> bios_ = std::vector<uint8_t>(0x80000);
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(0x400);
  dynarec_region map_[18]{};
  dynarec_state* state_;
};

constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, S0 = 16;

// Comparing register 0 with itself makes the branch unconditional. The offset counts instructions
// from the delay slot, hence the extra -1: from index 32 to 0 it is -33.
uint32_t beq_back(size_t from, size_t to) {
  return mips_itype(OP_BEQ, 0, 0, uint32_t(int32_t(to) - int32_t(from) - 1));
}

std::vector<uint32_t> alu_loop() {
  std::vector<uint32_t> l;
  for (int i = 0; i < 8; ++i) {
    // Each result feeds the next instruction, T2 to T3 to T4 to T1, and T1 feeds the next group's
    // addition, so the work forms one dependency chain.
    l.push_back(mips_rtype(OP_SPECIAL_ADDU, T0, T1, T2));
    l.push_back(mips_itype(OP_XORI, T2, T3, 0x5A5A));
    l.push_back(mips_rtype(OP_SPECIAL_SLL, 0, T3, T4, 3));
    l.push_back(mips_rtype(OP_SPECIAL_SUBU, T4, T0, T1));
  }
  l.push_back(beq_back(l.size(), 0));
  l.push_back(mips_itype(OP_ADDIU, T5, T5, 1));
  return l;
}

std::vector<uint32_t> memory_loop() {
  std::vector<uint32_t> l;
  for (int i = 0; i < 8; ++i) {
    // Each group covers 8 bytes: it loads the first word, stores a rising counter in the second
    // and reads back byte 1 of the first. Eight groups span 64 bytes.
    l.push_back(mips_itype(OP_LW, S0, T0, uint32_t(8 * i)));
    l.push_back(mips_itype(OP_ADDIU, T1, T1, 1));
    l.push_back(mips_itype(OP_SW, S0, T1, uint32_t(8 * i + 4)));
    l.push_back(mips_itype(OP_LBU, S0, T2, uint32_t(8 * i + 1)));
  }
  l.push_back(beq_back(l.size(), 0));
  // A zero word is a MIPS no-op, filling the branch's delay slot.
  l.push_back(0);
  return l;
}

std::vector<uint32_t> branchy_loop() {
  // Short blocks: a counter, a conditional skip, and a jump back every few instructions.
  std::vector<uint32_t> l;
  l.push_back(mips_itype(OP_ADDIU, T0, T0, 1));            // 0
  l.push_back(mips_itype(OP_ANDI, T0, T1, 1));             // 1
  // Taken when the counter T0 is even, skipping index 4; the slot at 3 runs either way.
  l.push_back(mips_itype(OP_BEQ, T1, 0, 2));               // 2 -> 5
  l.push_back(mips_itype(OP_ADDIU, T2, T2, 1));            // 3 (slot)
  l.push_back(mips_itype(OP_ADDIU, T3, T3, 1));            // 4
  l.push_back(mips_itype(OP_ANDI, T0, T4, 2));             // 5
  // Taken when bit 1 of T0 is set. With the branch at 2, counter values 1 to 4 run through all
  // four taken and not-taken pairs, using 11, 9, 10 and 10 instructions.
  l.push_back(mips_itype(OP_BNE, T4, 0, 2));               // 6 -> 9
  l.push_back(0);                                          // 7 (slot)
  l.push_back(mips_itype(OP_ADDIU, T5, T5, 1));            // 8
  l.push_back(beq_back(9, 0));                             // 9
  l.push_back(0);                                          // 10
  return l;
}

void run_loop(benchmark::State& state, const std::vector<uint32_t>& loop) {
  Machine m(loop);
  uint64_t instructions = 0;
  for (auto _ : state) instructions += m.run(2'000'000);
  state.SetItemsProcessed(int64_t(instructions));
}

void BM_InterpreterAluLoop(benchmark::State& s) { run_loop(s, alu_loop()); }
void BM_InterpreterMemoryLoop(benchmark::State& s) { run_loop(s, memory_loop()); }
void BM_InterpreterBranchyLoop(benchmark::State& s) { run_loop(s, branchy_loop()); }
BENCHMARK(BM_InterpreterAluLoop);
BENCHMARK(BM_InterpreterMemoryLoop);
BENCHMARK(BM_InterpreterBranchyLoop);

}  // namespace
