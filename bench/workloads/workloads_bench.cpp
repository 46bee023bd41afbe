// Guest programs run to completion through the product path: a Game's Core, dispatchGuest and the
// recompiler executor, translated and interpreted, on a fresh machine (first run: every block is
// translated on the way) and on a warm one. Items are guest instructions. Each program's result is
// checked against the same source built for the host, and the counter host_ratio is the guest
// run's time over the host -O2 build's. Times are the thread's CPU time, so that other work on a
// shared machine does not take part in the ratios.
//
// Every program runs in two layouts: as usual (its stack at the top of RAM, away from its code) and,
// in the benchmarks named .../shared, linked so that its stack and data share 1 KiB pages with its
// code, as a game's data often follows its code (cmake/MipsFixtures.cmake).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/workloads/programs/workload.h"
#include "recompiler/translate.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/game/game.h"

// The host builds of the programs, one namespace each (workload.h is already included above).
namespace host_checksum {
#include "bench/workloads/programs/checksum.c"
}
namespace host_sort {
#include "bench/workloads/programs/sort.c"
}
namespace host_vertex {
#include "bench/workloads/programs/vertex.c"
}
namespace host_copy {
#include "bench/workloads/programs/copy.c"
}
namespace host_bytecode {
#include "bench/workloads/programs/bytecode.c"
}
namespace host_decompress {
#include "bench/workloads/programs/decompress.c"
}
namespace host_switch {
#include "bench/workloads/programs/switch.c"
}
namespace host_fnptr {
#include "bench/workloads/programs/fnptr.c"
}

namespace {

constexpr std::uint32_t kSeed = 0x5EED1234;

struct Program {
  const char* name;
  const char* exe;
  const char* sharedExe;  // the shared-page layout
  u32 (*host)(u32);
};

const Program kPrograms[] = {
    {"checksum", WORKLOAD_CHECKSUM_EXE, WORKLOAD_CHECKSUM_SHARED_EXE, host_checksum::workload_main},
    {"sort", WORKLOAD_SORT_EXE, WORKLOAD_SORT_SHARED_EXE, host_sort::workload_main},
    {"vertex", WORKLOAD_VERTEX_EXE, WORKLOAD_VERTEX_SHARED_EXE, host_vertex::workload_main},
    {"copy", WORKLOAD_COPY_EXE, WORKLOAD_COPY_SHARED_EXE, host_copy::workload_main},
    {"bytecode", WORKLOAD_BYTECODE_EXE, WORKLOAD_BYTECODE_SHARED_EXE, host_bytecode::workload_main},
    {"decompress", WORKLOAD_DECOMPRESS_EXE, WORKLOAD_DECOMPRESS_SHARED_EXE, host_decompress::workload_main},
    {"switch", WORKLOAD_SWITCH_EXE, WORKLOAD_SWITCH_SHARED_EXE, host_switch::workload_main},
    {"fnptr", WORKLOAD_FNPTR_EXE, WORKLOAD_FNPTR_SHARED_EXE, host_fnptr::workload_main},
};

class NullRuntime final : public psx::game::GameRuntime {};

std::vector<std::uint8_t> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t headerWord(const std::vector<std::uint8_t>& exe, std::size_t offset) {
  std::uint32_t word = 0;
  std::memcpy(&word, exe.data() + offset, 4);
  return word;
}

// One machine with one program loaded as its header says: where, its entry and its stack.
struct Machine {
  explicit Machine(const std::vector<std::uint8_t>& exe)
      : game(std::make_unique<Game>(runtime)),
        core(game->core),
        halt(headerWord(exe, 0x10)),  // entry.S: the program's start is the return sentinel
        entry(halt + 8),              // entry.S: jump to workload_main
        stack(headerWord(exe, 0x30)) {
    const std::uint32_t load = headerWord(exe, 0x18), size = headerWord(exe, 0x1C);
    core.mem_write(load, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    core.imageCatalog().activate("workload", {load & 0x1FFFFFFF, (load & 0x1FFFFFFF) + size}, 1);
    // Sets the machine's recompiler up (a call that returns at once): a first run measures the
    // program's translation, not the machine's creation.
    core.gpr[psx::cpu::kRa] = halt;
    psx::cpu::dispatchGuest(core, halt, {1000, 10}, "workload setup");
  }

  // Runs the program once; returns false when it did not come back.
  bool run(std::uint32_t& result, std::uint64_t& instructions) {
    core.gpr[psx::cpu::kSp] = stack;
    core.gpr[psx::cpu::kRa] = halt;
    core.gpr[psx::cpu::kA0] = kSeed;
    const std::uint64_t before = core.executor->counters()[psx::cpu::kExecutedInstructions];
    const psx::cpu::ExecutionResult r = psx::cpu::dispatchGuest(core, entry, {4'000'000'000, 1'000'000}, "workload");
    instructions = core.executor->counters()[psx::cpu::kExecutedInstructions] - before;
    result = core.gpr[psx::cpu::kV0];
    return r.returned();
  }

  NullRuntime runtime;
  std::unique_ptr<Game> game;
  Core& core;
  std::uint32_t halt, entry, stack;
};

// The calling thread's CPU time in seconds.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds per run of the host build (the fastest of a few runs).
double hostSeconds(const Program& program) {
  volatile u32 seed = kSeed;
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double start = threadSeconds();
    benchmark::DoNotOptimize(program.host(seed));
    best = std::min(best, threadSeconds() - start);
  }
  return best;
}

// Translation is chosen when a machine's recompiler is created; the switch is held for the run.
struct TranslationSwitch {
  explicit TranslationSwitch(bool on) : saved(dynarec_translation_enabled) { dynarec_translation_enabled = on; }
  ~TranslationSwitch() { dynarec_translation_enabled = saved; }
  bool saved;
};

void runWorkload(benchmark::State& state, const Program& program, bool shared, bool translated, bool warm) {
  const TranslationSwitch translation(translated);
  const std::vector<std::uint8_t> exe = readFile(shared ? program.sharedExe : program.exe);
  if (exe.size() < 2048) {
    state.SkipWithError("workload program missing");
    return;
  }
  const u32 expected = program.host(kSeed);
  std::unique_ptr<Machine> machine;
  std::uint64_t instructions = 0;
  double seconds = 0;
  std::uint64_t runs = 0;
  std::uint32_t result = 0;
  std::uint64_t count = 0;
  if (warm) {
    machine = std::make_unique<Machine>(exe);
    if (!machine->run(result, count)) {  // translate everything once
      state.SkipWithError("workload did not return");
      return;
    }
  }
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      machine.reset();
      machine = std::make_unique<Machine>(exe);
      state.ResumeTiming();
    }
    const double start = threadSeconds();
    const bool returned = machine->run(result, count);
    seconds += threadSeconds() - start;
    if (!returned || result != expected) {
      state.SkipWithError(returned ? "guest result differs from the host build" : "workload did not return");
      return;
    }
    instructions += count;
    ++runs;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
  state.counters["guest_instructions"] = static_cast<double>(count);
  if (runs != 0) state.counters["host_ratio"] = seconds / static_cast<double>(runs) / hostSeconds(program);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Program& program : kPrograms) {
    for (const bool shared : {false, true}) {
      for (const bool translated : {true, false}) {
        for (const bool warm : {true, false}) {
          const std::string name = std::string("BM_Workload/") + program.name +
                                   (translated ? "/translated" : "/interpreted") + (warm ? "/warm" : "/first") +
                                   (shared ? "/shared" : "");
          benchmark::RegisterBenchmark(name.c_str(), [&program, shared, translated, warm](benchmark::State& state) {
            runWorkload(state, program, shared, translated, warm);
          })->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  return true;
}();

}  // namespace
