// Translated against interpreted guest code: instructions per second on an ALU loop, a memory
// loop and a branchy loop, the time to translate one block and the host bytes it takes per guest
// instruction.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "recompiler/blockcache.h"
#include "recompiler/dynarec.h"
#include "recompiler/execution.h"
#include "recompiler/mips.h"
#include "recompiler/state.h"
#include "recompiler/translate.h"

namespace {

constexpr uint32_t kCode = 0x80010000;
constexpr uint32_t kData = 0x80100000;

uint32_t rtype(uint32_t funct, uint32_t rd, uint32_t rs, uint32_t rt, uint32_t sa = 0) {
  return mips_rtype(funct, rs, rt, rd, sa);
}
uint32_t itype(uint32_t op, uint32_t rt, uint32_t rs, uint32_t imm) { return mips_itype(op, rs, rt, imm); }

void nop_cop2(dynarec_state*, uint32_t) {}
void nop_ram(dynarec_state*, bool) {}

// RAM with its mirrors, BIOS and scratchpad on heap memory, as the executor maps them.
class MappedMachine {
 public:
  explicit MappedMachine(bool translate) : ram_(0x200000), bios_(0x80000), scratch_(0x400) {
    map_[DYNAREC_MAP_RAM] = {0, 0x200000, ram_.data(), nullptr, nullptr};
    map_[DYNAREC_MAP_BIOS] = {0x1FC00000, 0x80000, bios_.data(), nullptr, nullptr};
    map_[DYNAREC_MAP_SCRATCH] = {0x1F800000, 0x400, scratch_.data(), nullptr, nullptr};
    for (uint32_t i = 0; i < 3; ++i)
      map_[DYNAREC_MAP_MIRROR1 + i] = {0x200000 * (i + 1), 0x200000, nullptr, nullptr, &map_[0]};
    dynarec_ops ops{};
    ops.cop2_op = nop_cop2;
    ops.enable_ram = nop_ram;
    const bool saved = dynarec_translation_enabled;
    dynarec_translation_enabled = translate;
    state_ = dynarec_init("bench", map_, DYNAREC_MAP_ENTRIES, &ops);
    dynarec_translation_enabled = saved;
  }
  ~MappedMachine() { dynarec_destroy(state_); }
  dynarec_state* handle() { return state_; }

  void place(uint32_t addr, const std::vector<uint32_t>& words) {
    std::memcpy(ram_.data() + (addr & 0x1FFFFF), words.data(), words.size() * 4);
  }
  // Runs `cycles` guest cycles of the program at kCode; returns the instructions executed.
  uint64_t runCycles(uint32_t cycles) {
    dynarec_reset_cycle_count(state_, 0);
    dynarec_execute(state_, kCode, cycles);
    return state_->current_cycle / state_->cycles_per_opcode;
  }

 private:
  std::vector<uint8_t> ram_, bios_, scratch_;
  dynarec_region map_[DYNAREC_MAP_ENTRIES]{};
  dynarec_state* state_ = nullptr;
};

// Endless loops: each iteration is one block with a backward branch.
const std::vector<uint32_t> kAluLoop = {
    rtype(OP_SPECIAL_ADDU, 8, 8, 9),  rtype(OP_SPECIAL_XOR, 10, 10, 8), rtype(OP_SPECIAL_SLL, 11, 0, 10, 3),
    rtype(OP_SPECIAL_SUBU, 12, 11, 9), itype(OP_ADDIU, 9, 9, 1),        rtype(OP_SPECIAL_OR, 13, 12, 8),
    itype(OP_ANDI, 14, 13, 0xFF),      rtype(OP_SPECIAL_SLT, 15, 14, 9), itype(OP_BEQ, 0, 0, 0xFFF7),
    rtype(OP_SPECIAL_ADDU, 16, 16, 15),
};
const std::vector<uint32_t> kMemoryLoop = {
    itype(OP_LUI, 4, 0, kData >> 16),  itype(OP_LW, 8, 4, 0),    itype(OP_LW, 9, 4, 4),
    rtype(OP_SPECIAL_ADDU, 10, 8, 9),  itype(OP_SW, 10, 4, 8),   itype(OP_LBU, 11, 4, 9),
    itype(OP_SH, 11, 4, 12),           itype(OP_ADDIU, 12, 12, 1), itype(OP_BEQ, 0, 0, 0xFFF7),
    itype(OP_SW, 12, 4, 16),
};
const std::vector<uint32_t> kBranchyLoop = {
    itype(OP_ADDIU, 8, 8, 1),   itype(OP_ANDI, 9, 8, 1),    itype(OP_BEQ, 0, 9, 2),    0,
    itype(OP_ADDIU, 10, 10, 3), itype(OP_ANDI, 11, 8, 2),   itype(OP_BNE, 0, 11, 1),   itype(OP_ADDIU, 12, 12, 1),
    itype(OP_ADDIU, 13, 13, 5), itype(OP_BEQ, 0, 0, 0xFFF6), 0,
};

constexpr uint32_t kCyclesPerRun = 4000000;

void runLoop(benchmark::State& state, const std::vector<uint32_t>& program, bool translate) {
  MappedMachine m(translate);
  m.place(kCode, program);
  m.runCycles(1000);  // build and translate outside the measurement
  const uint64_t translated_before = dynarec_get_execution_stats(m.handle())->recompiled_instructions;
  uint64_t instructions = 0;
  for (auto _ : state) instructions += m.runCycles(kCyclesPerRun);
  state.SetItemsProcessed(int64_t(instructions));
  if (translate && instructions) {
    // Share of the counted instructions that really ran as translated code (1 when none was
    // skipped by an idle-loop shortcut or run by the interpreter).
    const uint64_t translated = dynarec_get_execution_stats(m.handle())->recompiled_instructions;
    state.counters["translated_share"] = double(translated - translated_before) / double(instructions);
  }
}

void BM_AluLoopTranslated(benchmark::State& s) { runLoop(s, kAluLoop, true); }
void BM_AluLoopInterpreted(benchmark::State& s) { runLoop(s, kAluLoop, false); }
void BM_MemoryLoopTranslated(benchmark::State& s) { runLoop(s, kMemoryLoop, true); }
void BM_MemoryLoopInterpreted(benchmark::State& s) { runLoop(s, kMemoryLoop, false); }
void BM_BranchyLoopTranslated(benchmark::State& s) { runLoop(s, kBranchyLoop, true); }
void BM_BranchyLoopInterpreted(benchmark::State& s) { runLoop(s, kBranchyLoop, false); }
BENCHMARK(BM_AluLoopTranslated);
BENCHMARK(BM_AluLoopInterpreted);
BENCHMARK(BM_MemoryLoopTranslated);
BENCHMARK(BM_MemoryLoopInterpreted);
BENCHMARK(BM_BranchyLoopTranslated);
BENCHMARK(BM_BranchyLoopInterpreted);

// One block of 32 mixed instructions translated again and again (built outside the timing).
void BM_CompileBlock(benchmark::State& state) {
  std::vector<uint32_t> program;
  for (int i = 0; i < 3; ++i) {
    program.insert(program.end(), kAluLoop.begin(), kAluLoop.end() - 2);
    program.insert(program.end(), kMemoryLoop.begin() + 1, kMemoryLoop.end() - 3);
  }
  program.resize(30);
  program.push_back(rtype(OP_SPECIAL_JR, 0, 31, 0));
  program.push_back(0);
  MappedMachine m(true);
  m.place(kCode, program);
  dynarec_state* s = m.handle();
  double bytes = 0, ops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (block* old = dynarec_find_block(s->block_cache, kCode)) {
      dynarec_unregister_block(s->block_cache, old);
      dynarec_free_block(s, old);
    }
    block* b = dynarec_get_block(s, kCode);
    state.ResumeTiming();
    if (!b || dynarec_compile_block(s->cstate, b) != 0) {
      state.SkipWithError("translation failed");
      break;
    }
    bytes += b->code_size;
    ops += b->nb_ops;
  }
  state.SetItemsProcessed(state.iterations());
  if (ops > 0) state.counters["host_bytes_per_guest_instruction"] = bytes / ops;
}
BENCHMARK(BM_CompileBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
